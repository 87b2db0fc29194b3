#pragma once

#include <cstdint>
#include <string_view>

#include "api/component/delegate.h"
#include "api/component/event_source.h"
#include "api/component/interface_id.h"
#include "api/component/result.h"
#include "api/component/runtime_string.h"
#include "api/component/unknown.h"
#include "api/error_interface.h"
#include "api/image_tracking_interface.h"
#include "api/matrix_interface.h"
#include "api/plane_interface.h"
#include "api/public_enums.h"

namespace zentavio::sdk::api {

inline constexpr std::u16string_view kInstantTrackerClassName = u"zentavio.sdk.uwp.InstantTracker";
inline constexpr std::u16string_view kInstantTrackerConfigurationClassName =
    u"zentavio.sdk.uwp.InstantTrackerConfiguration";
inline constexpr std::u16string_view kInstantTargetRestorationConfigurationClassName =
    u"zentavio.sdk.uwp.InstantTargetRestorationConfiguration";
inline constexpr std::u16string_view kInstantTargetClassName = u"zentavio.sdk.uwp.InstantTarget";
inline constexpr std::u16string_view kInitializationPoseClassName =
    u"zentavio.sdk.uwp.InitializationPose";

// Initializing: the tracker proposes a pose on the ground every frame; Tracking: a map runs.
enum class InstantTrackingState : int32_t { Initializing = 0, Tracking = 1 };

// Whether a loaded instant target may grow with further mapping.
enum class InstantTargetExpansionPolicy : int32_t { AllowExpansion = 0, DisallowExpansion = 1 };

// A point of the instant target's space.
struct Point3f {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

class IInstantTrackerPublicNonVirtuals;

// The pose of the ground the tracker proposes while it initializes.
class IInitializationPosePublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IInitializationPosePublicNonVirtuals");
  // A new matrix at every read, with equal values.
  virtual HResult get_Matrix(IMatrixPublicNonVirtuals** matrix) = 0;

 protected:
  ~IInitializationPosePublicNonVirtuals() = default;
};

// The instant target as one tracking event saw it.
class IInstantTargetPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IInstantTargetPublicNonVirtuals");
  // A new matrix at every read, with equal values.
  virtual HResult get_Matrix(IMatrixPublicNonVirtuals** matrix) = 0;

 protected:
  ~IInstantTargetPublicNonVirtuals() = default;
};

using ChangedStateEventHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.ChangedStateEventHandler",
                             IInstantTrackerPublicNonVirtuals*, InstantTrackingState>;
using StartedTrackingEventHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.StartedTrackingEventHandler",
                             IInstantTrackerPublicNonVirtuals*, IInstantTargetPublicNonVirtuals*>;
using StoppedTrackingEventHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.StoppedTrackingEventHandler",
                             IInstantTrackerPublicNonVirtuals*>;
using ChangedInitializationPoseEventHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.ChangedInitializationPoseEventHandler",
                             IInstantTrackerPublicNonVirtuals*,
                             IInitializationPosePublicNonVirtuals*>;
using DidTrackEventHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.DidTrackEventHandler",
                             IInstantTrackerPublicNonVirtuals*, IInstantTargetPublicNonVirtuals*>;
using InstantTrackerRecognizedPlaneEventHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.InstantTrackerRecognizedPlaneEventHandler",
                             IInstantTrackerPublicNonVirtuals*, IPlanePublicNonVirtuals*>;
using InstantTrackerTrackedPlaneEventHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.InstantTrackerTrackedPlaneEventHandler",
                             IInstantTrackerPublicNonVirtuals*, IPlanePublicNonVirtuals*>;
using InstantTrackerLostPlaneEventHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.InstantTrackerLostPlaneEventHandler",
                             IInstantTrackerPublicNonVirtuals*, IPlanePublicNonVirtuals*>;
using InstantTrackerFailedStateChangeHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.InstantTrackerFailedStateChangeHandler",
                             IInstantTrackerPublicNonVirtuals*, InstantTrackingState,
                             IErrorPublicNonVirtuals*>;
using ScreenCoordinateConversionHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.ScreenCoordinateConversionHandler",
                             IInstantTrackerPublicNonVirtuals*, bool, Point3f>;
using InstantTrackerSaveSuccessHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.InstantTrackerSaveSuccessHandler",
                             IInstantTrackerPublicNonVirtuals*, StringHandle>;
using InstantTrackerSaveErrorHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.InstantTrackerSaveErrorHandler",
                             IInstantTrackerPublicNonVirtuals*, IErrorPublicNonVirtuals*>;
using InstantTrackerLoadSuccessHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.InstantTrackerLoadSuccessHandler",
                             IInstantTrackerPublicNonVirtuals*, StringHandle>;
using InstantTrackerLoadErrorHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.InstantTrackerLoadErrorHandler",
                             IInstantTrackerPublicNonVirtuals*, IErrorPublicNonVirtuals*>;

// The default interface of InstantTrackerConfiguration: setters only, read when a tracker is
// created with it. Defaults: device height 1.4 m, plane orientation 0 degrees, tracker mode 0,
// no plane detection.
class IInstantTrackerConfigurationPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IInstantTrackerConfigurationPublicNonVirtuals");
  virtual HResult SetDeviceHeightAboveGround(float metres) = 0;
  virtual HResult SetTrackingPlaneOrientation(float degrees) = 0;
  virtual HResult SetTrackerMode(TrackerMode mode) = 0;
  // Null removes the stored configuration (no plane detection).
  virtual HResult SetPlaneDetectionConfiguration(
      IPlaneDetectionConfigurationPublicNonVirtuals* configuration) = 0;

 protected:
  ~IInstantTrackerConfigurationPublicNonVirtuals() = default;
};

// The default interface of InstantTargetRestorationConfiguration (DisallowExpansion by default).
class IInstantTargetRestorationConfigurationPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IInstantTargetRestorationConfigurationPublicNonVirtuals");
  virtual HResult SetExpansionPolicy(InstantTargetExpansionPolicy policy) = 0;

 protected:
  ~IInstantTargetRestorationConfigurationPublicNonVirtuals() = default;
};

// The default interface of InstantTracker. Events come on the thread the tracker works on
// (the frame's tick, or the caller of SetState). Once the SDK object that made the tracker is
// closed, every member answers RO_E_CLOSED.
class IInstantTrackerPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IInstantTrackerPublicNonVirtuals");
  virtual HResult add_ChangedState(ChangedStateEventHandler* handler, EventToken* token) = 0;
  virtual HResult remove_ChangedState(EventToken token) = 0;
  virtual HResult add_StartedTracking(StartedTrackingEventHandler* handler, EventToken* token) = 0;
  virtual HResult remove_StartedTracking(EventToken token) = 0;
  virtual HResult add_StoppedTracking(StoppedTrackingEventHandler* handler, EventToken* token) = 0;
  virtual HResult remove_StoppedTracking(EventToken token) = 0;
  virtual HResult add_ChangedInitializationPose(ChangedInitializationPoseEventHandler* handler,
                                                EventToken* token) = 0;
  virtual HResult remove_ChangedInitializationPose(EventToken token) = 0;
  virtual HResult add_DidTrack(DidTrackEventHandler* handler, EventToken* token) = 0;
  virtual HResult remove_DidTrack(EventToken token) = 0;
  virtual HResult add_RecognizedPlane(InstantTrackerRecognizedPlaneEventHandler* handler,
                                      EventToken* token) = 0;
  virtual HResult remove_RecognizedPlane(EventToken token) = 0;
  virtual HResult add_TrackedPlane(InstantTrackerTrackedPlaneEventHandler* handler,
                                   EventToken* token) = 0;
  virtual HResult remove_TrackedPlane(EventToken token) = 0;
  virtual HResult add_LostPlane(InstantTrackerLostPlaneEventHandler* handler,
                                EventToken* token) = 0;
  virtual HResult remove_LostPlane(EventToken token) = 0;
  virtual HResult add_FailedStateChange(InstantTrackerFailedStateChangeHandler* handler,
                                        EventToken* token) = 0;
  virtual HResult remove_FailedStateChange(EventToken token) = 0;
  // 0 or 1; other values are ignored. The answer is a ChangedState or FailedStateChange event.
  virtual HResult SetState(InstantTrackingState state) = 0;
  virtual HResult SetDeviceHeightAboveGround(float metres) = 0;
  virtual HResult CanStartTracking(bool* can) = 0;
  // Answers only while tracking; E_POINTER for a null handler.
  virtual HResult ConvertScreenCoordinate(Pointf point,
                                          ScreenCoordinateConversionHandler* handler) = 0;
  // Either handler may be null (that outcome goes unreported).
  virtual HResult SaveCurrentInstantTarget(StringHandle path,
                                           InstantTrackerSaveSuccessHandler* success,
                                           InstantTrackerSaveErrorHandler* failure) = 0;
  // E_POINTER for a null resource; a null restoration configuration keeps the default policy.
  virtual HResult LoadExistingInstantTarget(
      ITargetCollectionResourcePublicNonVirtuals* resource,
      IInstantTargetRestorationConfigurationPublicNonVirtuals* restoration,
      InstantTrackerLoadSuccessHandler* success, InstantTrackerLoadErrorHandler* failure) = 0;

 protected:
  ~IInstantTrackerPublicNonVirtuals() = default;
};

class IInstantTrackerProtectedNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IInstantTrackerProtectedNonVirtuals");

 protected:
  ~IInstantTrackerProtectedNonVirtuals() = default;
};

}  // namespace zentavio::sdk::api
