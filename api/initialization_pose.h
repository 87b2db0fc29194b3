#pragma once

#include "api/component/runtime_object.h"
#include "api/instant_tracking_interface.h"
#include "sdk/core/types/matrix4.h"
#include "sdk/trackers/instant_target.h"

namespace zentavio::sdk::api {

// The proposed ground pose of one initializing frame, copied when its event is raised (the
// core pose lives only during its notification).
class InitializationPose final
    : public component::RuntimeClass<InitializationPose, IInitializationPosePublicNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kInitializationPoseClassName;

  explicit InitializationPose(const sdk::InitializationPose& core)
      : matrix_(core.getRotatedMatrix()) {}

  HResult get_Matrix(IMatrixPublicNonVirtuals** matrix) override;

 private:
  const sdk::Matrix4 matrix_;
};

class InitializationPoseActivationFactory final
    : public component::ActivationFactory<InitializationPoseActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__InitializationPoseActivationFactory";
};

}  // namespace zentavio::sdk::api
