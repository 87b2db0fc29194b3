#pragma once

#include <cstdint>
#include <string_view>

#include "api/component/collections.h"
#include "api/component/delegate.h"
#include "api/component/event_source.h"
#include "api/component/interface_id.h"
#include "api/component/result.h"
#include "api/component/runtime_string.h"
#include "api/component/unknown.h"
#include "api/image_tracking_interface.h"
#include "api/matrix_interface.h"
#include "api/public_enums.h"

namespace zentavio::sdk::api {

inline constexpr std::u16string_view kObjectTrackerClassName = u"zentavio.sdk.uwp.ObjectTracker";
inline constexpr std::u16string_view kObjectTargetClassName = u"zentavio.sdk.uwp.ObjectTarget";
inline constexpr std::u16string_view kObjectTrackerConfigurationClassName =
    u"zentavio.sdk.uwp.ObjectTrackerConfiguration";

// The size of an object's bounding box along x, y and z, in the object's units.
struct ObjectTargetScale {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

class IObjectTrackerPublicNonVirtuals;
class IObjectTargetPublicNonVirtuals;

using ObjectTrackerRecognizedTargetEventHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.ObjectTrackerRecognizedTargetEventHandler",
                             IObjectTrackerPublicNonVirtuals*, IObjectTargetPublicNonVirtuals*>;
using ObjectTrackerLostTargetEventHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.ObjectTrackerLostTargetEventHandler",
                             IObjectTrackerPublicNonVirtuals*, IObjectTargetPublicNonVirtuals*>;
using ObjectTrackerTrackedTargetEventHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.ObjectTrackerTrackedTargetEventHandler",
                             IObjectTrackerPublicNonVirtuals*, IObjectTargetPublicNonVirtuals*>;
using ObjectTrackerUpdatedExtendedTrackingQualityEventHandler = component::TypedDelegate<
    "zentavio.sdk.uwp.ObjectTrackerUpdatedExtendedTrackingQualityEventHandler",
    IObjectTrackerPublicNonVirtuals*, IObjectTargetPublicNonVirtuals*, ExtendedTrackingQuality,
    ExtendedTrackingQuality>;

// The default interface of ObjectTarget: one recognised object, its values as of the
// tracker's last recognised or tracked notification for it.
class IObjectTargetPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IObjectTargetPublicNonVirtuals");
  virtual HResult get_Name(StringHandle* name) = 0;
  virtual HResult get_TargetScale(ObjectTargetScale* scale) = 0;
  // The object's pose for rendering; a new matrix at every read.
  virtual HResult get_Matrix(IMatrixPublicNonVirtuals** matrix) = 0;

 protected:
  ~IObjectTargetPublicNonVirtuals() = default;
};

// The default interface of ObjectTracker.
class IObjectTrackerPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IObjectTrackerPublicNonVirtuals");
  virtual HResult add_RecognizedTarget(ObjectTrackerRecognizedTargetEventHandler* handler,
                                       EventToken* token) = 0;
  virtual HResult remove_RecognizedTarget(EventToken token) = 0;
  virtual HResult add_LostTarget(ObjectTrackerLostTargetEventHandler* handler,
                                 EventToken* token) = 0;
  virtual HResult remove_LostTarget(EventToken token) = 0;
  virtual HResult add_TrackedTarget(ObjectTrackerTrackedTargetEventHandler* handler,
                                    EventToken* token) = 0;
  virtual HResult remove_TrackedTarget(EventToken token) = 0;
  virtual HResult add_UpdatedExtendedTrackingQuality(
      ObjectTrackerUpdatedExtendedTrackingQualityEventHandler* handler, EventToken* token) = 0;
  virtual HResult remove_UpdatedExtendedTrackingQuality(EventToken token) = 0;
  virtual HResult SetEnabled(bool enabled) = 0;
  // Duplicates collapse; E_POINTER for a null vector.
  virtual HResult SetExtendedTargets(component::IVectorView<component::String>* names) = 0;
  virtual HResult get_HasExtendedTargets(bool* has) = 0;
  virtual HResult StopExtendedTracking() = 0;

 protected:
  ~IObjectTrackerPublicNonVirtuals() = default;
};

// The member-less protected interfaces the runtime classes list.
class IObjectTrackerProtectedNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IObjectTrackerProtectedNonVirtuals");

 protected:
  ~IObjectTrackerProtectedNonVirtuals() = default;
};

// The default interface of ObjectTrackerConfiguration: setters only.
class IObjectTrackerConfigurationPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IObjectTrackerConfigurationPublicNonVirtuals");
  // Adds the names to those of earlier calls; E_POINTER for a null vector.
  virtual HResult SetExtendedTargets(component::IVectorView<component::String>* names) = 0;
  // E_INVALIDARG outside 0 and 1; nothing changes then.
  virtual HResult SetTrackerMode(TrackerMode mode) = 0;

 protected:
  ~IObjectTrackerConfigurationPublicNonVirtuals() = default;
};

}  // namespace zentavio::sdk::api
