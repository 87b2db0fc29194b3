#pragma once

#include <cstdint>
#include <string_view>

#include "api/component/collections.h"
#include "api/component/delegate.h"
#include "api/component/event_source.h"
#include "api/component/interface_id.h"
#include "api/component/map.h"
#include "api/component/result.h"
#include "api/component/runtime_string.h"
#include "api/component/unknown.h"
#include "api/error_interface.h"
#include "api/matrix_interface.h"
#include "api/public_enums.h"

namespace zentavio::sdk::api {

using component::EventToken;
using component::HResult;
using component::IInspectable;
using component::interfaceId;
using component::StringHandle;

inline constexpr std::u16string_view kTrackerManagerClassName = u"zentavio.sdk.uwp.TrackerManager";
inline constexpr std::u16string_view kTargetCollectionResourceClassName =
    u"zentavio.sdk.uwp.TargetCollectionResource";
inline constexpr std::u16string_view kImageTrackerClassName = u"zentavio.sdk.uwp.ImageTracker";
inline constexpr std::u16string_view kImageTargetClassName = u"zentavio.sdk.uwp.ImageTarget";
inline constexpr std::u16string_view kImageTrackerConfigurationClassName =
    u"zentavio.sdk.uwp.ImageTrackerConfiguration";

// How well a target is tracked beyond its image: the core's codes.
enum class ExtendedTrackingQuality : int32_t { Bad = -1, Average = 0, Good = 1 };

// High-definition recognition on wide frames: on, off, or chosen by the frame size.
enum class HDRecognitionMode : int32_t { On = 0, Off = 1, Auto = 2 };

// Horizontal then vertical scale of a target image; the longer side has scale 1.
struct TargetScale {
  float x = 0.0f;
  float y = 0.0f;
};

class IImageTrackerPublicNonVirtuals;
class IImageTargetPublicNonVirtuals;
// Declared in api/instant_tracking_interface.h.
class IInstantTrackerPublicNonVirtuals;
class IInstantTrackerConfigurationPublicNonVirtuals;
// Declared in api/object_tracking_interface.h.
class IObjectTrackerPublicNonVirtuals;
class IObjectTrackerConfigurationPublicNonVirtuals;

using ImageTrackerRecognizedTargetEventHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.ImageTrackerRecognizedTargetEventHandler",
                             IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals*>;
using ImageTrackerTrackedTargetEventHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.ImageTrackerTrackedTargetEventHandler",
                             IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals*>;
using ImageTrackerLostTargetEventHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.ImageTrackerLostTargetEventHandler",
                             IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals*>;
using ImageTrackerUpdatedExtendedTrackingQualityEventHandler = component::TypedDelegate<
    "zentavio.sdk.uwp.ImageTrackerUpdatedExtendedTrackingQualityEventHandler",
    IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals*, ExtendedTrackingQuality,
    ExtendedTrackingQuality>;
using DistanceToTargetChangedHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.DistanceToTargetChangedHandler", int32_t,
                             IImageTargetPublicNonVirtuals*, IImageTargetPublicNonVirtuals*>;
// Completion of a load: (success, error or null).
using LoadCompletionHandler = component::TypedDelegate<"zentavio.sdk.uwp.LoadCompletionHandler",
                                                       bool, IErrorPublicNonVirtuals*>;

// The default interface of ImageTarget: one recognised image target, its values as of the
// tracker's last recognised or tracked notification for it.
class IImageTargetPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IImageTargetPublicNonVirtuals");
  virtual HResult get_Name(StringHandle* name) = 0;
  virtual HResult get_UniqueId(int64_t* id) = 0;
  virtual HResult get_TargetScale(TargetScale* scale) = 0;
  virtual HResult get_PhysicalTargetHeight(int32_t* millimetres) = 0;
  // The distance to the camera in millimetres; -1 until known.
  virtual HResult get_SecondMillimeterValue(int32_t* millimetres) = 0;
  // Millimetres between the two targets; -1 for the target itself or when unknown.
  virtual HResult DistanceTo(IImageTargetPublicNonVirtuals* other, int32_t* millimetres) = 0;
  // A new matrix at every read.
  virtual HResult get_Matrix(IMatrixPublicNonVirtuals** matrix) = 0;
  virtual HResult add_DistanceToTargetChanged(DistanceToTargetChangedHandler* handler,
                                              EventToken* token) = 0;
  virtual HResult remove_DistanceToTargetChanged(EventToken token) = 0;

 protected:
  ~IImageTargetPublicNonVirtuals() = default;
};

// The default interface of ImageTracker.
class IImageTrackerPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IImageTrackerPublicNonVirtuals");
  virtual HResult add_RecognizedTarget(ImageTrackerRecognizedTargetEventHandler* handler,
                                       EventToken* token) = 0;
  virtual HResult remove_RecognizedTarget(EventToken token) = 0;
  virtual HResult add_TrackedTarget(ImageTrackerTrackedTargetEventHandler* handler,
                                    EventToken* token) = 0;
  virtual HResult remove_TrackedTarget(EventToken token) = 0;
  virtual HResult add_LostTarget(ImageTrackerLostTargetEventHandler* handler,
                                 EventToken* token) = 0;
  virtual HResult remove_LostTarget(EventToken token) = 0;
  virtual HResult add_UpdatedExtendedTrackingQuality(
      ImageTrackerUpdatedExtendedTrackingQualityEventHandler* handler, EventToken* token) = 0;
  virtual HResult remove_UpdatedExtendedTrackingQuality(EventToken token) = 0;
  virtual HResult SetEnabled(bool enabled) = 0;
  // Duplicates collapse; E_POINTER for a null vector.
  virtual HResult SetExtendedTargets(component::IVectorView<component::String>* names) = 0;
  virtual HResult StopExtendedTracking() = 0;
  virtual HResult get_HasExtendedTargets(bool* has) = 0;
  virtual HResult SetDistanceChangedThreshold(int32_t millimetres) = 0;

 protected:
  ~IImageTrackerPublicNonVirtuals() = default;
};

// The member-less protected interfaces the runtime classes list.
class IImageTrackerProtectedNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IImageTrackerProtectedNonVirtuals");

 protected:
  ~IImageTrackerProtectedNonVirtuals() = default;
};
class IImageTargetProtectedNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IImageTargetProtectedNonVirtuals");

 protected:
  ~IImageTargetProtectedNonVirtuals() = default;
};

// The default interface of ImageTrackerConfiguration: setters only; a setting never set leaves
// the core's default.
class IImageTrackerConfigurationPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IImageTrackerConfigurationPublicNonVirtuals");
  virtual HResult SetMaxTrackedTargets(int32_t count) = 0;
  // E_POINTER for a null vector.
  virtual HResult SetExtendedTargets(component::IVectorView<component::String>* names) = 0;
  // E_POINTER for a null map.
  virtual HResult SetPhysicalTargetHeights(
      component::IMapView<component::String, int32_t>* heights) = 0;
  // E_INVALIDARG outside 0 and 1; nothing changes then.
  virtual HResult SetTrackerMode(TrackerMode mode) = 0;
  // Values outside 0 to 2 are ignored.
  virtual HResult SetHDRecognitionMode(HDRecognitionMode mode) = 0;
  virtual HResult SetDistanceChangedThreshold(int32_t millimetres) = 0;

 protected:
  ~IImageTrackerConfigurationPublicNonVirtuals() = default;
};

// The default interface of TargetCollectionResource.
class ITargetCollectionResourcePublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__ITargetCollectionResourcePublicNonVirtuals");
  virtual HResult get_Url(StringHandle* url) = 0;
  virtual HResult get_IsLoading(bool* loading) = 0;
  // The handler is invoked once, on the loader thread, when the load ends.
  virtual HResult Load(LoadCompletionHandler* handler) = 0;
  virtual HResult CancelLoading() = 0;

 protected:
  ~ITargetCollectionResourcePublicNonVirtuals() = default;
};

class ICloudRecognitionServicePublicNonVirtuals;
class ICloudRecognitionServiceConfigurationPublicNonVirtuals;

// The default interface of TrackerManager.
class ITrackerManagerPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__ITrackerManagerPublicNonVirtuals");
  virtual HResult CreateTargetCollectionResource(
      StringHandle url, ITargetCollectionResourcePublicNonVirtuals** resource) = 0;
  // A cloud-recognition client; the configuration may be null (the Europe region).
  virtual HResult CreateCloudRecognitionService(
      StringHandle clientToken, StringHandle groupId, StringHandle targetCollectionId,
      ICloudRecognitionServiceConfigurationPublicNonVirtuals* configuration,
      ICloudRecognitionServicePublicNonVirtuals** service) = 0;
  // The configuration may be null (the core's defaults).
  virtual HResult CreateImageTracker(ITargetCollectionResourcePublicNonVirtuals* resource,
                                     IImageTrackerConfigurationPublicNonVirtuals* configuration,
                                     IImageTrackerPublicNonVirtuals** tracker) = 0;
  // An image tracker over a cloud-recognition client: it tracks the targets the client
  // recognises.
  virtual HResult CreateCloudImageTracker(
      ICloudRecognitionServicePublicNonVirtuals* service,
      IImageTrackerConfigurationPublicNonVirtuals* configuration,
      IImageTrackerPublicNonVirtuals** tracker) = 0;
  // The configuration may be null (the core's defaults). One instant tracker at a time: a
  // second one is handed out without a core tracker and does nothing.
  virtual HResult CreateInstantTracker(IInstantTrackerConfigurationPublicNonVirtuals* configuration,
                                       IInstantTrackerPublicNonVirtuals** tracker) = 0;
  // Over a resource holding an object target (api/object_tracking_interface.h); the
  // configuration may be null (the core's defaults).
  virtual HResult CreateObjectTracker(ITargetCollectionResourcePublicNonVirtuals* resource,
                                      IObjectTrackerConfigurationPublicNonVirtuals* configuration,
                                      IObjectTrackerPublicNonVirtuals** tracker) = 0;

 protected:
  ~ITrackerManagerPublicNonVirtuals() = default;
};

}  // namespace zentavio::sdk::api
