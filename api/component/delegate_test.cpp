/*
 * Checks how delegates pass arguments on, turn exceptions into results and hold their targets. The
 * lifetime tests drop the test's own reference to a widget and then invoke the delegate: a strong
 * one still reaches the widget, a weak one reports that it is gone.
 */
#include "api/component/delegate.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "api/component/component_test_support.h"

namespace zentavio::component {
namespace {

using testing::ITestWidget;
using testing::TestHandler;
using testing::TestWidget;

TEST(DelegateTest, CallableReceivesTheArgumentsAndItsExceptionBecomesTheResult) {
  int32_t received = 0;
  Ref<TestHandler> handler =
      makeDelegate<TestHandler>([&](ITestWidget*, int32_t value) { received = value; });
  EXPECT_EQ(handler->Invoke(nullptr, 5), S_OK);
  EXPECT_EQ(received, 5);

  Ref<TestHandler> failing =
      makeDelegate<TestHandler>([](ITestWidget*, int32_t) { throw std::invalid_argument("bad"); });
  // The exception must not leave Invoke; std::invalid_argument is translated to E_INVALIDARG.
  EXPECT_EQ(failing->Invoke(nullptr, 1), E_INVALIDARG);
  EXPECT_TRUE(failing.tryAs<IAgileObject>());
  // A delegate derives from IUnknown directly, so asking it for IInspectable finds nothing.
  EXPECT_FALSE(failing.tryAs<IInspectable>());
}

TEST(DelegateTest, StrongTargetLivesWithTheDelegate) {
  Ref<IWeakReference> weak;
  Ref<TestHandler> handler;
  {
    Ref<TestWidget> widget = makeObject<TestWidget>();
    ASSERT_EQ(widget->GetWeakReference(weak.put()), S_OK);
    handler = makeDelegate<TestHandler>(widget, &TestWidget::record);
  }
  // The inner scope has released its reference, so the delegate alone keeps the widget alive;
  // record then adds 3 to the initial 0.
  EXPECT_EQ(handler->Invoke(nullptr, 3), S_OK);
  Ref<ITestWidget> alive;
  ASSERT_EQ(weak->Resolve(ITestWidget::kIid, alive.putVoid()), S_OK);
  ASSERT_TRUE(alive);
  int32_t value = 0;
  ASSERT_EQ(alive->get_Value(&value), S_OK);
  EXPECT_EQ(value, 3);
}

TEST(DelegateTest, WeakTargetGoneGivesDisconnected) {
  Ref<TestWidget> widget = makeObject<TestWidget>();
  Ref<TestHandler> handler = makeWeakDelegate<TestHandler>(widget.get(), &TestWidget::record);
  EXPECT_EQ(handler->Invoke(nullptr, 2), S_OK);
  EXPECT_EQ(widget->value(), 2);
  // Drops the last strong reference, since the delegate holds a weak one.
  widget = nullptr;
  EXPECT_EQ(handler->Invoke(nullptr, 2), RPC_E_DISCONNECTED);
}

TEST(DelegateTest, DelegatesCountAsLiveObjects) {
  // Compared as a difference, because other objects may already be alive.
  const int64_t before = Module::liveObjects();
  {
    Ref<TestHandler> handler = makeDelegate<TestHandler>([](ITestWidget*, int32_t) {});
    EXPECT_EQ(Module::liveObjects(), before + 1);
  }
  EXPECT_EQ(Module::liveObjects(), before);
}

}  // namespace
}  // namespace zentavio::component
