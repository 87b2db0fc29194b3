#pragma once

#include "api/component/runtime_object.h"
#include "api/error_interface.h"

namespace zentavio::sdk::api {

// Which build of the SDK the application runs: configuration, build number, build date and the
// three as a JSON document, fixed at construction. Made by the SDK class's statics from the
// core's build record, a new object at every read.
class BuildInformation final
    : public component::RuntimeClass<BuildInformation, IBuildInformationPublicNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kBuildInformationClassName;

  // Each string is kept as given (a null string stays null).
  BuildInformation(component::String buildConfiguration, component::String buildNumber,
                   component::String buildDate, component::String json);

  HResult get_BuildConfiguration(StringHandle* value) override;
  HResult get_BuildNumber(StringHandle* value) override;
  HResult get_BuildDate(StringHandle* value) override;
  HResult get_Json(StringHandle* value) override;

 private:
  const component::String buildConfiguration_;
  const component::String buildNumber_;
  const component::String buildDate_;
  const component::String json_;
};

class BuildInformationActivationFactory final
    : public component::ActivationFactory<BuildInformationActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__BuildInformationActivationFactory";
};

}  // namespace zentavio::sdk::api
