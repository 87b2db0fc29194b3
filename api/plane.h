#pragma once

#include <cstdint>
#include <vector>

#include "api/component/ref.h"
#include "api/component/runtime_object.h"
#include "api/plane_interface.h"
#include "sdk/trackers/instant_target.h"

namespace zentavio::sdk::api {

// One plane as a plane event saw it: every value copied from the core plane when the event is
// raised (the core plane lives only during its notification). Immutable afterwards, except
// that the application may Scale the matrix object it reads.
class Plane final
    : public component::RuntimeClass<Plane, IPlanePublicNonVirtuals, IPlaneProtectedNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kPlaneClassName;

  explicit Plane(const sdk::Plane& core);

  HResult get_Matrix(IMatrixPublicNonVirtuals** matrix) override;
  HResult get_UniqueId(int64_t* id) override;
  HResult get_PlaneType(PlaneType* type) override;
  HResult get_Confidence(float* confidence) override;
  HResult get_ExtensionX(PlaneExtension* extension) override;
  HResult get_ExtensionY(PlaneExtension* extension) override;
  HResult get_ConvexHull(component::IVectorView<Pointf>** hull) override;

 private:
  const component::Ref<IMatrixPublicNonVirtuals> matrix_;
  const int64_t uniqueId_;
  const int32_t planeType_;
  const float confidence_;
  const PlaneExtension extensionX_;
  const PlaneExtension extensionY_;
  const std::vector<Pointf> convexHull_;
};

class PlaneActivationFactory final : public component::ActivationFactory<PlaneActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__PlaneActivationFactory";
};

}  // namespace zentavio::sdk::api
