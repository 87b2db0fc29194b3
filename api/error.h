#pragma once

#include "api/component/runtime_object.h"
#include "api/error_interface.h"
#include "sdk/core/types/error.h"

namespace zentavio::sdk::api {

// The public Error: an owned copy of a core error with its whole chain (the copy never logs).
// Built by the runtime classes that hand core errors to application delegates.
class Error final : public component::RuntimeClass<Error, IErrorPublicNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kErrorClassName;

  explicit Error(const sdk::Error& error) : error_(error) {}

  HResult get_Code(int32_t* code) override;
  HResult get_Domain(StringHandle* domain) override;
  HResult get_Message(StringHandle* message) override;
  HResult get_UnderlyingError(IErrorPublicNonVirtuals** error) override;
  HResult get_FieldsDescription(StringHandle* description) override;
  HResult get_Description(StringHandle* description) override;

  const sdk::Error& coreError() const { return error_; }

 private:
  const sdk::Error error_;
};

// A new public Error over a copy of the core error.
component::Ref<IErrorPublicNonVirtuals> makeError(const sdk::Error& error);

class ErrorActivationFactory final : public component::ActivationFactory<ErrorActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__ErrorActivationFactory";
};

}  // namespace zentavio::sdk::api
