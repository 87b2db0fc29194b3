#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "api/component/delegate.h"
#include "api/component/event_source.h"
#include "api/component/runtime_object.h"

namespace zentavio::component::testing {

// A closable runtime class for the tests: a stored value, a member that throws what it is told
// to, and one event.
class ITestWidget : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr InterfaceId kIid = interfaceId("zentavio.test.ITestWidget");
  virtual HResult get_Value(int32_t* value) = 0;
  virtual HResult put_Value(int32_t value) = 0;
  // Runs the widget's thrower and hands out its result.
  virtual HResult Compute(int32_t* result) = 0;

 protected:
  ~ITestWidget() = default;
};

using TestHandler = TypedDelegate<"zentavio.test.TestHandler", ITestWidget*, int32_t>;

class TestWidget final : public RuntimeClass<TestWidget, ITestWidget, IClosable> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = u"zentavio.test.TestWidget";

  explicit TestWidget(std::atomic<int>* closes = nullptr) : closes_(closes) {}

  HResult get_Value(int32_t* value) override {
    return get(value, [this] { return value_; });
  }
  HResult put_Value(int32_t value) override {
    return invoke([&] { value_ = value; });
  }
  HResult Compute(int32_t* result) override {
    return get(result, [this] {
      if (thrower) thrower();
      return value_ * 2;
    });
  }
  HResult Close() override { return closeEntry(); }
  void close() {
    if (closes_ != nullptr) closes_->fetch_add(1);
  }

  // A member function for delegates.
  void record(ITestWidget* /*sender*/, int32_t value) { value_ += value; }
  int32_t value() const { return value_; }

  std::function<void()> thrower;

 private:
  std::atomic<int>* closes_;
  int32_t value_ = 0;
};

}  // namespace zentavio::component::testing
