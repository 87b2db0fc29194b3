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

struct ThrowCase {
  const char* name;
  std::function<void()> thrower;
  HResult expected;
};

void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class AbiEntryTranslation : public ::testing::TestWithParam<ThrowCase> {};

ThrowCase rowCase(const char* name, HResult code) {
  return ThrowCase{name, [code] { throwResult(code); }, code};
}

INSTANTIATE_TEST_SUITE_P(
    Table, AbiEntryTranslation,
    ::testing::Values(
        rowCase("OutOfMemory", E_OUTOFMEMORY), rowCase("InvalidArgument", E_INVALIDARG),
        rowCase("AccessDenied", E_ACCESSDENIED), rowCase("Disconnected", RPC_E_DISCONNECTED),
        rowCase("WrongThread", RPC_E_WRONG_THREAD),
        rowCase("ClassNotRegistered", REGDB_E_CLASSNOTREG), rowCase("Failure", E_FAIL),
        rowCase("NotImplemented", E_NOTIMPL), rowCase("OutOfBounds", E_BOUNDS),
        rowCase("ChangedState", E_CHANGED_STATE), rowCase("ObjectDisposed", RO_E_CLOSED),
        rowCase("InvalidCast", E_NOINTERFACE), rowCase("NullReference", E_POINTER),
        rowCase("OperationCancelled", E_ABORT), rowCase("OtherCode", makeResult(0x80071234)),
        ThrowCase{"BadAlloc", [] { throw std::bad_alloc(); }, E_OUTOFMEMORY},
        ThrowCase{"StdInvalidArgument", [] { throw std::invalid_argument("x"); }, E_INVALIDARG},
        ThrowCase{"StdOutOfRange", [] { throw std::out_of_range("x"); }, E_BOUNDS},
        ThrowCase{"AnythingElse", [] { throw 5; }, E_FAIL}),
    [](const auto& info) { return std::string(info.param.name); });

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
