/*
 * Maps the public name of each runtime class listed here to a function that creates its activation
 * factory. The table is a constexpr array, so it is complete before any code runs and no lookup
 * depends on the order of static initialisation. Each row pairs a name with the address of a
 * createFactory instantiation, so building the table creates no factory object. Three factory
 * types are defined in the unnamed namespace; the others come in through the included headers.
 * activationTable() hands the rows to the component layer as a read-only span, so that layer needs
 * only the ActivationEntry type and none of the public classes.
 */
#include <array>
#include <span>

#include "api/build_information.h"
#include "api/camera.h"
#include "api/camera_manager.h"
#include "api/cloud_recognition_service.h"
#include "api/cloud_recognition_service_configuration.h"
#include "api/cloud_recognition_service_response.h"
#include "api/component/module.h"
#include "api/component/runtime_object.h"
#include "api/error.h"
#include "api/external_rendering_system.h"
#include "api/image_target.h"
#include "api/image_tracker.h"
#include "api/image_tracker_configuration.h"
#include "api/initialization_pose.h"
#include "api/instant_target.h"
#include "api/instant_target_restoration_configuration.h"
#include "api/instant_tracker.h"
#include "api/instant_tracker_configuration.h"
#include "api/internal_rendering_parameters.h"
#include "api/matrix.h"
#include "api/object_target.h"
#include "api/object_tracker.h"
#include "api/object_tracker_configuration.h"
#include "api/plane.h"
#include "api/plane_detection_configuration.h"
#include "api/plugin_manager.h"
#include "api/startup_configuration.h"
#include "api/target_collection_resource.h"
#include "api/tracker_manager.h"
#include "api/zentavio_native_sdk.h"

namespace zentavio::sdk::api {
namespace {

// Factories of classes that have no members of their own here; they only answer activation
// (which fails with E_NOTIMPL).
class CameraParametersActivationFactory final
    : public component::ActivationFactory<CameraParametersActivationFactory> {
 public:
  // The factory's own name, which is not the key it is found by: the table row uses
  // "zentavio.sdk.uwp.CameraParameters", while this one has a "__" prefix and an
  // "ActivationFactory" suffix. Swapping the two would make the factory pass for the class it
  // belongs to.
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__CameraParametersActivationFactory";
};

// Hands itself to the base as template argument, so the base can use this type without a virtual
// call. The unnamed namespace keeps the name local to this source file, so the table row below is
// the only way to reach the factory from elsewhere.
class ManagedCameraFrameActivationFactory final
    : public component::ActivationFactory<ManagedCameraFrameActivationFactory> {
 public:
  // Has to stay public: a base class gets no special access to the private members of the class
  // derived from it.
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__ManagedCameraFrameActivationFactory";
};

// Its row makes the name "zentavio.sdk.uwp.RuntimeParameters" known to the table although
// activation then fails. Without the row a search for the name would find nothing at all, which is
// a different outcome from a factory that refuses to activate.
class RuntimeParametersActivationFactory final
    : public component::ActivationFactory<RuntimeParametersActivationFactory> {
 public:
  // The view refers to a string literal, which lives as long as the program, so it can be copied
  // and kept freely.
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__RuntimeParametersActivationFactory";
};

using component::createFactory;

// One row per runtime class; every public class adds its own.
constexpr std::array kActivationTable{
    component::ActivationEntry{u"zentavio.sdk.uwp.BuildInformation",
                               &createFactory<BuildInformationActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.Camera", &createFactory<CameraActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.CameraFormat",
                               &createFactory<CameraFormatActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.CameraManager",
                               &createFactory<CameraManagerActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.CameraParameters",
                               &createFactory<CameraParametersActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.CloudRecognitionService",
                               &createFactory<CloudRecognitionServiceActivationFactory>},
    component::ActivationEntry{
        u"zentavio.sdk.uwp.CloudRecognitionServiceConfiguration",
        &createFactory<CloudRecognitionServiceConfigurationActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.CloudRecognitionServiceResponse",
                               &createFactory<CloudRecognitionServiceResponseActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.CloudServerRegion",
                               &createFactory<CloudServerRegionActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.Error", &createFactory<ErrorActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.ExternalRenderingSystem",
                               &createFactory<ExternalRenderingSystemActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.ImageTarget",
                               &createFactory<ImageTargetActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.ImageTracker",
                               &createFactory<ImageTrackerActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.ImageTrackerConfiguration",
                               &createFactory<ImageTrackerConfigurationActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.InitializationPose",
                               &createFactory<InitializationPoseActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.InstantTarget",
                               &createFactory<InstantTargetActivationFactory>},
    component::ActivationEntry{
        u"zentavio.sdk.uwp.InstantTargetRestorationConfiguration",
        &createFactory<InstantTargetRestorationConfigurationActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.InstantTracker",
                               &createFactory<InstantTrackerActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.InstantTrackerConfiguration",
                               &createFactory<InstantTrackerConfigurationActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.InternalRenderingParameters",
                               &createFactory<InternalRenderingParametersActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.ManagedCameraFrame",
                               &createFactory<ManagedCameraFrameActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.Matrix", &createFactory<MatrixActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.ObjectTarget",
                               &createFactory<ObjectTargetActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.ObjectTracker",
                               &createFactory<ObjectTrackerActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.ObjectTrackerConfiguration",
                               &createFactory<ObjectTrackerConfigurationActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.Plane", &createFactory<PlaneActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.PlaneDetectionConfiguration",
                               &createFactory<PlaneDetectionConfigurationActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.PluginManager",
                               &createFactory<PluginManagerActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.RuntimeParameters",
                               &createFactory<RuntimeParametersActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.StartupConfiguration",
                               &createFactory<StartupConfigurationActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.TargetCollectionResource",
                               &createFactory<TargetCollectionResourceActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.TargetInformations",
                               &createFactory<TargetInformationsActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.TrackerManager",
                               &createFactory<TrackerManagerActivationFactory>},
    component::ActivationEntry{u"zentavio.sdk.uwp.ZentavioNativeSDK",
                               &createFactory<ZentavioNativeSDKActivationFactory>},
};

}  // namespace
}  // namespace zentavio::sdk::api

namespace zentavio::component {

// The span points into an array with static storage, so it stays valid after the return and for
// the rest of the program. Its length comes from the array type, which is deduced from the rows; a
// new row needs no count changed. The rows stand in ascending order of name, for example
// PlaneDetectionConfiguration before PluginManager because "a" sorts before "u". Nothing here
// checks that order, so put a new row in its place by hand. The function must be defined in this
// source file, since the table has no linkage outside it.
std::span<const ActivationEntry> activationTable() { return sdk::api::kActivationTable; }

}  // namespace zentavio::component
