#pragma once

#include <cstdint>
#include <string_view>

#include "api/component/collections.h"
#include "api/component/interface_id.h"
#include "api/component/result.h"
#include "api/component/unknown.h"
#include "api/matrix_interface.h"

namespace zentavio::sdk::api {

inline constexpr std::u16string_view kPlaneClassName = u"zentavio.sdk.uwp.Plane";
inline constexpr std::u16string_view kPlaneDetectionConfigurationClassName =
    u"zentavio.sdk.uwp.PlaneDetectionConfiguration";

// A point of a plane's outline, x then y.
struct Pointf {
  float x = 0.0f;
  float y = 0.0f;
  friend bool operator==(const Pointf&, const Pointf&) = default;
};

// The extent of a plane along one of its axes, in metres from its origin: the lower bound,
// then the upper one.
struct PlaneExtension {
  float minimum = 0.0f;
  float maximum = 0.0f;
};

// What the engine took a plane for: against gravity (HorizontalUpward also when no gravity
// is known); the codes pass unchanged.
enum class PlaneType : int32_t {
  HorizontalUpward = 0,
  HorizontalDownward = 1,
  Vertical = 2,
  Arbitrary = 3,
};

}  // namespace zentavio::sdk::api

namespace zentavio::component {

template <>
struct ElementTraits<sdk::api::Pointf> {
  using Abi = sdk::api::Pointf;
  static constexpr std::string_view kName = "zentavio.sdk.uwp.Pointf";
  static constexpr std::u16string_view kName16 = u"zentavio.sdk.uwp.Pointf";
};

}  // namespace zentavio::component

namespace zentavio::sdk::api {

// The default interface of Plane: one plane of the instant tracker's map, as it was when its
// event was raised (the object never changes afterwards).
class IPlanePublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IPlanePublicNonVirtuals");
  // The same matrix object at every read: the plane's pose with its normal along y.
  virtual HResult get_Matrix(IMatrixPublicNonVirtuals** matrix) = 0;
  virtual HResult get_UniqueId(int64_t* id) = 0;
  virtual HResult get_PlaneType(PlaneType* type) = 0;
  virtual HResult get_Confidence(float* confidence) = 0;
  virtual HResult get_ExtensionX(PlaneExtension* extension) = 0;
  virtual HResult get_ExtensionY(PlaneExtension* extension) = 0;
  // A new vector at every read.
  virtual HResult get_ConvexHull(component::IVectorView<Pointf>** hull) = 0;

 protected:
  ~IPlanePublicNonVirtuals() = default;
};

class IPlaneProtectedNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IPlaneProtectedNonVirtuals");

 protected:
  ~IPlaneProtectedNonVirtuals() = default;
};

// The default interface of PlaneDetectionConfiguration: whether and how an instant tracker
// looks for planes.
class IPlaneDetectionConfigurationPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IPlaneDetectionConfigurationPublicNonVirtuals");
  // The low byte selects the plane types reported (bits 1, 2, 4 and 8); 0 by default.
  virtual HResult SetDetectionEnabled(int32_t value) = 0;
  // Looks harder for planes; cannot be undone on this object.
  virtual HResult EnableExtendedDetection() = 0;

 protected:
  ~IPlaneDetectionConfigurationPublicNonVirtuals() = default;
};

}  // namespace zentavio::sdk::api
