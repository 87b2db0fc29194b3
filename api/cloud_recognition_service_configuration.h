#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "api/cloud_recognition_interface.h"
#include "api/component/ref.h"
#include "api/component/runtime_object.h"
#include "sdk/trackers/cloud_recognition_service_interface.h"

namespace zentavio::sdk::api {

// The application's settings for a cloud-recognition client: the server region (or address)
// and the target-conflict solver. Closable: Close releases both.
class CloudRecognitionServiceConfiguration final
    : public component::RuntimeClass<CloudRecognitionServiceConfiguration,
                                     ICloudRecognitionServiceConfigurationPublicNonVirtuals,
                                     component::IClosable> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      kCloudRecognitionServiceConfigurationClassName;

  HResult SetServerRegion(StringHandle region) override;
  HResult SetTargetConflictSolver(CloudRecognitionTargetConflictSolver* solver) override;
  HResult Close() override { return closeEntry(); }
  void close();

  // Copies the settings into the core configuration: a non-empty region, and a solver bridge
  // that holds the solver weakly when it offers weak references (strongly otherwise: the
  // component's own delegates have none).
  void applyTo(sdk::CloudRecognitionServiceConfiguration& core) const;

 private:
  mutable std::mutex mutex_;  // guards the settings
  std::optional<std::string> region_;
  component::Ref<CloudRecognitionTargetConflictSolver> solver_;
};

// The region values: no members of its own; its statics give the two region keys.
class CloudServerRegion final
    : public component::RuntimeClass<CloudServerRegion, ICloudServerRegionPublicNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kCloudServerRegionClassName;
};

class CloudRecognitionServiceConfigurationActivationFactory final
    : public component::ActivationFactory<CloudRecognitionServiceConfigurationActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__CloudRecognitionServiceConfigurationActivationFactory";
  component::Ref<IInspectable> activate();
};

class CloudServerRegionActivationFactory final
    : public component::ActivationFactory<CloudServerRegionActivationFactory,
                                          ICloudServerRegionStatics> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__CloudServerRegionActivationFactory";
  component::Ref<IInspectable> activate();
  HResult get_Europe(StringHandle* region) override;
  HResult get_Americas(StringHandle* region) override;
};

}  // namespace zentavio::sdk::api
