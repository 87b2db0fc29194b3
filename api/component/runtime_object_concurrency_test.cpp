#include "api/component/runtime_object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/component/component_test_support.h"

namespace zentavio::component {
namespace {

using testing::ITestWidget;
using testing::TestWidget;

void* const kSentinel = reinterpret_cast<void*>(0x1234);

// Resolving a weak reference while another thread drops the last strong one either gives a
// live object or null, never a destroyed one (the address sanitizer watches).
TEST(RuntimeObjectConcurrency, WeakResolveRacesFinalRelease) {
  for (int round = 0; round < 200; ++round) {
    Ref<TestWidget> widget = makeObject<TestWidget>();
    Ref<IWeakReference> weak;
    ASSERT_EQ(widget->GetWeakReference(weak.put()), S_OK);
    std::atomic<bool> go{false};
    std::thread releaser([&] {
      while (!go.load()) {
      }
      widget = nullptr;
    });
    go.store(true);
    for (int i = 0; i < 50; ++i) {
      Ref<ITestWidget> resolved;
      EXPECT_EQ(weak->Resolve(ITestWidget::kIid, resolved.putVoid()), S_OK);
      if (resolved) {
        int32_t value = -1;
        EXPECT_EQ(resolved->get_Value(&value), S_OK);
        EXPECT_EQ(value, 0);
      }
    }
    releaser.join();
    Ref<ITestWidget> resolved;
    ASSERT_EQ(weak->Resolve(ITestWidget::kIid, resolved.putVoid()), S_OK);
    EXPECT_FALSE(resolved);
  }
}

}  // namespace
}  // namespace zentavio::component
