#pragma once

#include "api/component/runtime_object.h"
#include "api/instant_tracking_interface.h"
#include "sdk/core/types/matrix4.h"
#include "sdk/trackers/instant_target.h"

namespace zentavio::sdk::api {

// The instant target as one tracking event saw it. The core target lives only during its
// notification, so its pose is copied when the event is raised.
class InstantTarget final
    : public component::RuntimeClass<InstantTarget, IInstantTargetPublicNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kInstantTargetClassName;

  explicit InstantTarget(const sdk::InstantTarget& core) : matrix_(core.getRotatedMatrix()) {}

  HResult get_Matrix(IMatrixPublicNonVirtuals** matrix) override;

 private:
  const sdk::Matrix4 matrix_;
};

class InstantTargetActivationFactory final
    : public component::ActivationFactory<InstantTargetActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__InstantTargetActivationFactory";
};

}  // namespace zentavio::sdk::api
