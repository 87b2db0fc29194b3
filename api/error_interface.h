#pragma once

#include <cstdint>
#include <string_view>

#include "api/component/interface_id.h"
#include "api/component/result.h"
#include "api/component/runtime_string.h"
#include "api/component/unknown.h"

namespace zentavio::sdk::api {

using component::HResult;
using component::IInspectable;
using component::interfaceId;
using component::StringHandle;

inline constexpr std::u16string_view kErrorClassName = u"zentavio.sdk.uwp.Error";
inline constexpr std::u16string_view kBuildInformationClassName =
    u"zentavio.sdk.uwp.BuildInformation";

// The default interface of Error: a failure of the SDK as the application receives it, a
// snapshot of the core's error and of the chain beneath it.
class IErrorPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IErrorPublicNonVirtuals");
  virtual HResult get_Code(int32_t* code) = 0;
  virtual HResult get_Domain(StringHandle* domain) = 0;
  virtual HResult get_Message(StringHandle* message) = 0;
  // A new Error for the error beneath this one at every read; null when there is none.
  virtual HResult get_UnderlyingError(IErrorPublicNonVirtuals** error) = 0;
  // code: N, domain: "...", message: "..."
  virtual HResult get_FieldsDescription(StringHandle* description) = 0;
  // The whole chain in braces, nested under ", underlyingError: ".
  virtual HResult get_Description(StringHandle* description) = 0;

 protected:
  ~IErrorPublicNonVirtuals() = default;
};

// The default interface of BuildInformation: which build of the SDK the application runs.
class IBuildInformationPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IBuildInformationPublicNonVirtuals");
  virtual HResult get_BuildConfiguration(StringHandle* value) = 0;
  virtual HResult get_BuildNumber(StringHandle* value) = 0;
  virtual HResult get_BuildDate(StringHandle* value) = 0;
  virtual HResult get_Json(StringHandle* value) = 0;

 protected:
  ~IBuildInformationPublicNonVirtuals() = default;
};

}  // namespace zentavio::sdk::api
