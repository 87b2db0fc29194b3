#pragma once

#include <cstdint>
#include <string_view>

#include "api/component/delegate.h"
#include "api/component/interface_id.h"
#include "api/component/result.h"
#include "api/component/runtime_string.h"
#include "api/component/unknown.h"
#include "api/error_interface.h"
#include "api/image_tracking_interface.h"

namespace zentavio::sdk::api {

using component::HResult;
using component::IInspectable;
using component::interfaceId;
using component::StringHandle;

inline constexpr std::u16string_view kCloudRecognitionServiceClassName =
    u"zentavio.sdk.uwp.CloudRecognitionService";
inline constexpr std::u16string_view kCloudRecognitionServiceResponseClassName =
    u"zentavio.sdk.uwp.CloudRecognitionServiceResponse";
inline constexpr std::u16string_view kTargetInformationsClassName =
    u"zentavio.sdk.uwp.TargetInformations";
inline constexpr std::u16string_view kCloudRecognitionServiceConfigurationClassName =
    u"zentavio.sdk.uwp.CloudRecognitionServiceConfiguration";
inline constexpr std::u16string_view kCloudServerRegionClassName =
    u"zentavio.sdk.uwp.CloudServerRegion";

class ICloudRecognitionServiceResponsePublicNonVirtuals;
class ITargetInformationsPublicNonVirtuals;

// A recognition's answer: (response or null, error or null); exactly one is null.
using RecognitionHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.RecognitionHandler",
                             ICloudRecognitionServiceResponsePublicNonVirtuals*,
                             IErrorPublicNonVirtuals*>;
// Continuous recognition dropped a frame: the suggested pause in milliseconds.
using InterruptionHandler =
    component::TypedDelegate<"zentavio.sdk.uwp.InterruptionHandler", int32_t>;
// The choice of the target to keep, given to a conflict solver.
using CloudRecognitionTargetConflictSolution =
    component::TypedDelegate<"zentavio.sdk.uwp.CloudRecognitionTargetConflictSolution",
                             ITargetInformationsPublicNonVirtuals*>;
// (cloud target, local target, solution): invoke the solution with the target to keep.
using CloudRecognitionTargetConflictSolver =
    component::TypedDelegate<"zentavio.sdk.uwp.CloudRecognitionTargetConflictSolver",
                             ITargetInformationsPublicNonVirtuals*,
                             ITargetInformationsPublicNonVirtuals*,
                             CloudRecognitionTargetConflictSolution*>;

// The default interface of TargetInformations: a snapshot of one target's description.
class ITargetInformationsPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__ITargetInformationsPublicNonVirtuals");

  virtual HResult get_Name(StringHandle* name) = 0;
  virtual HResult get_Rating(int32_t* rating) = 0;
  // Millimetres; -1 when the server gave none.
  virtual HResult get_PhysicalHeight(int32_t* millimetres) = 0;

 protected:
  ~ITargetInformationsPublicNonVirtuals() = default;
};

// The default interface of CloudRecognitionServiceResponse.
class ICloudRecognitionServiceResponsePublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__ICloudRecognitionServiceResponsePublicNonVirtuals");

  virtual HResult get_Recognized(bool* recognized) = 0;
  // The same object at every read.
  virtual HResult get_TargetInformations(ITargetInformationsPublicNonVirtuals** informations) = 0;
  // One-line JSON followed by a line feed, or empty.
  virtual HResult get_Metadata(StringHandle* metadata) = 0;

 protected:
  ~ICloudRecognitionServiceResponsePublicNonVirtuals() = default;
};

// The default interface of CloudRecognitionService. Handlers are called on the client's
// network threads.
class ICloudRecognitionServicePublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__ICloudRecognitionServicePublicNonVirtuals");

  virtual HResult get_ClientToken(StringHandle* token) = 0;
  virtual HResult get_GroupId(StringHandle* group) = 0;
  virtual HResult get_TargetCollectionId(StringHandle* collection) = 0;
  virtual HResult get_IsInitialized(bool* initialized) = 0;
  // A null handler hears nothing.
  virtual HResult Initialize(LoadCompletionHandler* handler) = 0;
  virtual HResult Recognize(RecognitionHandler* handler) = 0;
  virtual HResult StartContinuousRecognition(int32_t intervalMilliseconds,
                                             InterruptionHandler* interruptionHandler,
                                             RecognitionHandler* responseHandler) = 0;
  virtual HResult StopContinuousRecognition() = 0;

 protected:
  ~ICloudRecognitionServicePublicNonVirtuals() = default;
};

// The default interface of CloudRecognitionServiceConfiguration (closable).
class ICloudRecognitionServiceConfigurationPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__ICloudRecognitionServiceConfigurationPublicNonVirtuals");

  // A CloudServerRegion value or the base address of a recognition server; null clears it.
  virtual HResult SetServerRegion(StringHandle region) = 0;
  // Held weakly once applied: the application keeps its solver alive.
  virtual HResult SetTargetConflictSolver(CloudRecognitionTargetConflictSolver* solver) = 0;

 protected:
  ~ICloudRecognitionServiceConfigurationPublicNonVirtuals() = default;
};

// The statics of CloudServerRegion: new strings at every read.
class ICloudServerRegionStatics : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__ICloudServerRegionStatics");

  virtual HResult get_Europe(StringHandle* region) = 0;
  virtual HResult get_Americas(StringHandle* region) = 0;

 protected:
  ~ICloudServerRegionStatics() = default;
};

// The default interface of CloudServerRegion, which has no members of its own.
class ICloudServerRegionPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__ICloudServerRegionPublicNonVirtuals");

 protected:
  ~ICloudServerRegionPublicNonVirtuals() = default;
};

}  // namespace zentavio::sdk::api
