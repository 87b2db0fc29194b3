/*
 * Exercises the object model through a test widget: interface queries and identity, weak
 * references, closing, and the translation between exceptions and result codes. A typical test
 * builds a widget with makeObject, calls it and compares return codes and out-parameters. The
 * lifetime tests end a scope or reset a Ref to bring about the final release, and observe it
 * through Module::liveObjects or a counter handed to the widget. The parameterised suite stores a
 * throwing function in the widget, calls Compute and compares the code that comes back.
 */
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

// A recognisable non-null value that is only compared, never dereferenced. A failed query that
// wrote null or anything else to its out-parameter would change it.
void* const kSentinel = reinterpret_cast<void*>(0x1234);

TEST(RuntimeObjectTest, AnswersItsInterfacesWithOneIdentity) {
  Ref<TestWidget> widget = makeObject<TestWidget>();
  Ref<IUnknown> identity = Ref<ITestWidget>(widget).as<IUnknown>();
  for (const InterfaceId& iid : {IUnknown::kIid, IInspectable::kIid, IAgileObject::kIid,
                                 ITestWidget::kIid, IClosable::kIid, IWeakReferenceSource::kIid}) {
    Ref<IUnknown> answer;
    ASSERT_EQ(widget->QueryInterface(iid, answer.putVoid()), S_OK);
    // Interfaces of one object may sit at different addresses, so the raw answers cannot be
    // compared. Asking each answer for IUnknown first gives the pointer that stands for identity.
    EXPECT_EQ(answer.as<IUnknown>(), identity);
  }
  // The marshaler marker is one object, made on the first request and kept.
  Ref<IMarshal> first = widget.as<IMarshal>();
  Ref<IMarshal> second = widget.as<IMarshal>();
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(first.as<IUnknown>(), identity);
}

TEST(RuntimeObjectTest, UnknownInterfaceLeavesTheOutParameter) {
  Ref<TestWidget> widget = makeObject<TestWidget>();
  void* out = kSentinel;
  EXPECT_EQ(widget->QueryInterface(interfaceId("zentavio.test.Nothing"), &out), E_NOINTERFACE);
  EXPECT_EQ(out, kSentinel);
  // An interface that exists but that the widget does not implement is refused like an unknown
  // name. The sentinel has survived the first query, so the same variable serves again.
  EXPECT_EQ(widget->QueryInterface(IActivationFactory::kIid, &out), E_NOINTERFACE);
  EXPECT_EQ(out, kSentinel);
}

TEST(RuntimeObjectTest, DescribesItself) {
  Ref<TestWidget> widget = makeObject<TestWidget>();
  uint32_t count = 0;
  InterfaceId* iids = nullptr;
  ASSERT_EQ(widget->GetIids(&count, &iids), S_OK);
  // IUnknown, IInspectable and IAgileObject are answered by QueryInterface, as the identity test
  // shows, but are not listed here.
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(iids[0], ITestWidget::kIid);
  EXPECT_EQ(iids[1], IClosable::kIid);
  EXPECT_EQ(iids[2], IWeakReferenceSource::kIid);
  std::free(iids);

  String name;
  ASSERT_EQ(widget->GetRuntimeClassName(name.put()), S_OK);
  EXPECT_EQ(name.view(), u"zentavio.test.TestWidget");
  // Starts from a value other than the expected one, so a call that never wrote the level would
  // fail the check.
  TrustLevel level = TrustLevel::FullTrust;
  ASSERT_EQ(widget->GetTrustLevel(&level), S_OK);
  EXPECT_EQ(level, TrustLevel::BaseTrust);
}

TEST(RuntimeObjectTest, InterfaceIdsAreTheNameHashes) {
  // 128-bit FNV-1a of the empty text is the offset basis; of "a", one step from it.
  constexpr InterfaceId empty = interfaceId("");
  EXPECT_EQ(empty.high, 0x6c62272e07bb0142ULL);
  EXPECT_EQ(empty.low, 0x62b821756295c58dULL);
  constexpr InterfaceId a = interfaceId("a");
  EXPECT_EQ(a.high, 0xd228cb696f1a8cafULL);
  EXPECT_EQ(a.low, 0x78912b704e4a8964ULL);
  EXPECT_NE(interfaceId("IUnknown"), interfaceId("IInspectable"));
  // The two-part form supplies the closing bracket itself: "IVector<" and "String" give the id of
  // "IVector<String>".
  EXPECT_EQ(interfaceId("IVector<", "String"), interfaceId("IVector<String>"));
}

TEST(RuntimeObjectTest, WeakReferenceResolvesOnlyWhileTheObjectLives) {
  // Declared outside the block so that it outlives both strong references, the widget and the
  // resolved interface.
  Ref<IWeakReference> weak;
  {
    Ref<TestWidget> widget = makeObject<TestWidget>();
    ASSERT_EQ(widget->GetWeakReference(weak.put()), S_OK);
    Ref<ITestWidget> resolved;
    ASSERT_EQ(weak->Resolve(ITestWidget::kIid, resolved.putVoid()), S_OK);
    EXPECT_EQ(static_cast<ITestWidget*>(widget.get()), resolved.get());
  }
  Ref<ITestWidget> resolved;
  EXPECT_EQ(weak->Resolve(ITestWidget::kIid, resolved.putVoid()), S_OK);
  EXPECT_FALSE(resolved);
}

TEST(RuntimeObjectTest, LiveObjectCountFollowsObjectsAndWeakBlocks) {
  // The counter covers the whole module, so the test works from its starting value instead of
  // assuming zero.
  const int64_t before = Module::liveObjects();
  Ref<IWeakReference> weak;
  {
    Ref<TestWidget> widget = makeObject<TestWidget>();
    EXPECT_EQ(Module::liveObjects(), before + 1);
    ASSERT_EQ(widget->GetWeakReference(weak.put()), S_OK);
    // The weak reference's block is counted too. From a start of 10, the widget makes 11 and the
    // block 12; the widget's end leaves 11, and dropping the weak reference 10.
    EXPECT_EQ(Module::liveObjects(), before + 2);
  }
  EXPECT_EQ(Module::liveObjects(), before + 1);
  weak = nullptr;
  EXPECT_EQ(Module::liveObjects(), before);
}

TEST(RuntimeObjectTest, ClosedObjectRefusesItsMembers) {
  // Must be declared before the widget: locals are destroyed in reverse order, and the widget
  // holds this address and may still count a close during its final release.
  std::atomic<int> closes{0};
  Ref<TestWidget> widget = makeObject<TestWidget>(&closes);
  ASSERT_EQ(widget->put_Value(4), S_OK);
  ASSERT_EQ(widget->Close(), S_OK);
  EXPECT_EQ(closes.load(), 1);
  int32_t value = 7;
  EXPECT_EQ(widget->get_Value(&value), RO_E_CLOSED);
  EXPECT_EQ(widget->put_Value(5), RO_E_CLOSED);
  EXPECT_EQ(widget->Compute(&value), RO_E_CLOSED);
  EXPECT_EQ(widget->Close(), S_OK);
  EXPECT_EQ(closes.load(), 1);
  widget = nullptr;
  EXPECT_EQ(closes.load(), 1);  // the final release does not close again
}

TEST(RuntimeObjectTest, FinalReleaseClosesOnce) {
  std::atomic<int> closes{0};
  // The returned Ref is a temporary that dies at the end of this statement, taking the last
  // reference with it, so the close must have happened by the next line.
  makeObject<TestWidget>(&closes);
  EXPECT_EQ(closes.load(), 1);
}

TEST(RuntimeObjectTest, NullOutParameterIsRefused) {
  Ref<TestWidget> widget = makeObject<TestWidget>();
  EXPECT_EQ(widget->get_Value(nullptr), E_POINTER);
  EXPECT_EQ(widget->QueryInterface(IUnknown::kIid, nullptr), E_POINTER);
}

struct ThrowCase {
  // Also becomes the last part of the generated test's name, so it has to be unique in the table
  // and consist of letters, digits or underscores.
  const char* name;
  std::function<void()> thrower;
  HResult expected;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; a struct
// without a printer would be shown as raw bytes.
void PrintTo(const ThrowCase& c, std::ostream* os) { *os << c.name; }

class AbiEntryTranslation : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(AbiEntryTranslation, ExceptionComesBackAsItsCodeWithTheOutParameterCleared) {
  Ref<TestWidget> widget = makeObject<TestWidget>();
  ASSERT_EQ(widget->put_Value(21), S_OK);
  widget->thrower = GetParam().thrower;
  // Any non-zero start will do: reading 0 afterwards shows that the out-parameter was cleared
  // although the body threw.
  int32_t result = 99;
  EXPECT_EQ(widget->Compute(&result), GetParam().expected);
  EXPECT_EQ(result, 0);
}

// Builds a round-trip row: throwResult turns the code into an exception, and the call must turn
// that exception back into the same code.
ThrowCase rowCase(const char* name, HResult code) {
  return ThrowCase{name, [code] { throwResult(code); }, code};
}

// The last four rows throw directly, without throwResult. Three standard exceptions have codes of
// their own, while a thrown int, which is no exception class at all, must still end as E_FAIL.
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

TEST(RuntimeObjectTest, CheckThrowsTheTypeOfTheTable) {
  EXPECT_NO_THROW(check(S_OK));
  // S_FALSE is a success code although it differs from S_OK, so check has to test for failure, not
  // for inequality with S_OK.
  EXPECT_NO_THROW(check(S_FALSE));
  EXPECT_THROW(check(RPC_E_DISCONNECTED), DisconnectedError);
  EXPECT_THROW(check(RO_E_CLOSED), ObjectDisposedError);
  EXPECT_THROW(check(E_NOINTERFACE), InvalidCastError);
  // Written out because the exception's stored code is examined; FAIL is reached only if check
  // returns without throwing.
  try {
    check(makeResult(0x80071234));
    FAIL();
  } catch (const ComponentError& error) {
    EXPECT_EQ(error.result(), makeResult(0x80071234));
  }
}

}  // namespace
}  // namespace zentavio::component
