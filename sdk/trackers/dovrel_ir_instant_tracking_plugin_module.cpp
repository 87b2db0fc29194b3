/*
 * Bridges an instant tracker to the engine: it turns handler calls from the tracker into queued
 * engine commands and carries their completions back to the tracker or its callbacks. Registration
 * binds the handlers, after which starting a map, saving, loading, hit tests and point clouds meet
 * in one dataset id per tracker, kept in datasetIds_. Completions of state changes take
 * trackerMutex_ and look the tracker up again before they report, since it may have left while the
 * command waited. Camera frames and device height are stored in atomics that later commands read,
 * and engine updates fill a result that readers copy under resultsMutex_.
 */
#include "sdk/trackers/dovrel_ir_instant_tracking_plugin_module.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "engine/foundation/logging/logging.h"
#include "engine/recognition/resource_loader.h"
#include "engine/service/dv_command_factory.h"
#include "sdk/core/camera_parameters.h"
#include "sdk/core/runtime_parameters.h"
#include "sdk/core/surface_conversion.h"
#include "sdk/trackers/dovrel_ir_plugin.h"
#include "sdk/trackers/instant_tracker_internal.h"

namespace zentavio::universal_sdk {
namespace {

constexpr auto kInitializing = sdk::InstantTrackingState::Initializing;
constexpr auto kTracking = sdk::InstantTrackingState::Tracking;

// Engine points in the SDK's axes.
const sdk::Matrix4& pointRotation() {
  // A turn of -90 degrees about X makes y' = z and z' = -y, so the engine point (1, 2, 3) becomes
  // (1, 3, -2). The function-local static is built once, and its initialization is thread-safe, so
  // callbacks on different threads may share it.
  static const sdk::Matrix4 rotation = sdk::Matrix4().rotateX(-90.0f);
  return rotation;
}

std::string loadingMessage(const std::string& path, const std::string& engineMessage) {
  return "Internal error encountered when loading an instant target from '" + path + "':" +
         engineMessage;
}

// A saved map read on this thread; on failure the loader's code and message.
bool readSavedInstantTarget(const std::string& path, std::shared_ptr<velmar::DatasetBase>& out,
                            int& errorCode, std::string& errorMessage) {
  // The flag and the output references are written by the callbacks on the loader thread. They
  // live outside the inner scope so that they outlast the handle, whose destruction joins that
  // thread; reading the flag afterwards therefore needs no atomic.
  bool loaded = false;
  {
    velmar::DovrelIrResourceLoader::LoadHandle handle;
    velmar::DovrelIrResourceLoader::loadAsync(
        handle, path,
        [&](std::shared_ptr<velmar::DatasetBase> dataset, bool) {
          out = std::move(dataset);
          // A load may finish without an error and still bring a null dataset. That counts as a
          // failure too, with its own message, while errorCode keeps the value the caller put
          // there.
          loaded = out != nullptr;
          if (!loaded) errorMessage = "the file holds no map";
        },
        [&](int code, const std::string& message) {
          errorCode = code;
          errorMessage = message;
        },
        0);
  }  // joins the loader thread
  return loaded;
}

}  // namespace

DovrelIrInstantTrackingPluginModule::DovrelIrInstantTrackingPluginModule(
    DovrelIrPlugin* plugin, const sdk::RuntimeParameters* runtimeParameters,
    const sdk::CameraParameters* cameraParameters)
    : sdk::InstantTrackingPluginModule(true),
      plugin_(plugin),
      runtimeParameters_(runtimeParameters),
      cameraParameters_(cameraParameters) {
  datasetIds_.max_load_factor(1.0f);
  // With a load factor of 1, at least eight buckets let the first eight ids go in without a
  // rehash.
  datasetIds_.rehash(8);
}

bool DovrelIrInstantTrackingPluginModule::canRegisterTracker() {
  std::lock_guard lock(trackerMutex_);
  // The active slot decides, not the tracker list, so a disabled tracker that is still registered
  // does not block another one.
  return activeTracker_ == nullptr;
}

void DovrelIrInstantTrackingPluginModule::trackerEnabled(BaseTracker* tracker) {
  std::lock_guard lock(trackerMutex_);
  activeTracker_ = tracker;
}

void DovrelIrInstantTrackingPluginModule::trackerDisabled(BaseTracker* /*tracker*/) {
  std::lock_guard lock(trackerMutex_);
  // Frees the active slot but leaves the tracker in trackers_, so its pending state completions
  // still report. Until a tracker becomes active again, hit tests and point clouds ask for the
  // plugin's next id.
  activeTracker_ = nullptr;
}

bool DovrelIrInstantTrackingPluginModule::isRegistered(const BaseTracker* tracker) const {
  // Compares addresses without dereferencing them, so a completion may ask about a tracker that
  // has since been destroyed.
  return std::find(trackers_.begin(), trackers_.end(), tracker) != trackers_.end();
}

int32_t DovrelIrInstantTrackingPluginModule::datasetOf(const BaseTracker* tracker) const {
  std::lock_guard lock(trackerMutex_);
  const auto found = datasetIds_.find(tracker);
  return found == datasetIds_.end() ? -1 : found->second;
}

// Returns the tracker's id, taking a fresh one from the plugin on first use. Lookup and insertion
// must happen under one hold of trackerMutex_; otherwise two threads could each draw an id for the
// same tracker.
int32_t DovrelIrInstantTrackingPluginModule::takeDatasetId(const BaseTracker* tracker) {
  const auto found = datasetIds_.find(tracker);
  if (found != datasetIds_.end()) return found->second;
  const int32_t id = plugin_->nextDatasetId();
  datasetIds_.emplace(tracker, id);
  return id;
}

int32_t DovrelIrInstantTrackingPluginModule::queryDatasetId() const {
  std::lock_guard lock(trackerMutex_);
  if (activeTracker_ != nullptr) {
    const auto found = datasetIds_.find(activeTracker_);
    if (found != datasetIds_.end()) return found->second;
  }
  // Peeking does not use the id up, so a query made before a map starts leaves the numbering as it
  // was.
  return plugin_->peekNextDatasetId();
}

void DovrelIrInstantTrackingPluginModule::sendPlaneSettings(const InstantTrackerInternal& tracker) {
  // getTrackerState has no const form, hence the cast; the state is only read here.
  const InstantTrackerState& state = const_cast<InstantTrackerInternal&>(tracker).getTrackerState();
  int32_t mode = 0;
  // Extended detection counts only when plane detection itself is on: off gives 0, on gives 1, on
  // and extended gives 3.
  if (state.planeDetectionEnabled) mode = state.extendedDetection ? 3 : 1;
  // Keeps the low four bits, so 0x1F goes out as 15 and 0x06 as 6. The filter is sent even when
  // detection is off.
  const int32_t filter = state.planeFilter & 0x0F;
  velmar::DovrelIr3dInterface* service = plugin_->getService();
  velmar::DvCommandFactory* factory = service->commandFactory();
  service->enqueueCommand(factory->createSetPlaneFilterCommand(filter, nullptr));
  service->enqueueCommand(
      factory->createSetPlaneDetectionModeCommand(mode, [](velmar::ReturnStatus status) {
        // Nobody waits for this answer, so a failure is written to the log instead of being handed
        // to the tracker.
        if (status.success) return;
        const sdk::Error error = makeComputerVisionError(
            1011,
            "Internal error encountered during changing the plane detection mode: " +
                status.message,
            nullptr);
        velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::Tracking, "%s",
                           error.toString().c_str());
      }));
}

// Attaches a tracker in a fixed order: property handlers, plane settings, the list entry, the
// bound handlers, and last the active slot. Adding the orientation handler delivers the current
// value at once, so the orientation command precedes the plane commands. A tracker of another type
// is ignored.
void DovrelIrInstantTrackingPluginModule::registerTracker(BaseTracker* tracker) {
  auto* instant = dynamic_cast<InstantTrackerInternal*>(tracker);
  if (instant == nullptr) return;
  velmar::DovrelIr3dInterface* service = plugin_->getService();
  InstantTrackerState& state = instant->getTrackerState();
  state.deviceHeightAboveGround.addHandler(this,
                                           [this](const float& height) { deviceHeight_.store(height); });
  state.trackingPlaneOrientation.addHandler(this, [this](const float& degrees) {
    velmar::DovrelIr3dInterface* engine = plugin_->getService();
    engine->enqueueCommand(engine->commandFactory()->createSetInstantTrackingPlaneOrientationCommand(
        static_cast<double>(degrees), nullptr));
  });
  sendPlaneSettings(*instant);
  {
    std::lock_guard lock(trackerMutex_);
    // Must come before setHandlers, which makes the tracker request its initial state. The reset
    // queued there may complete on the render loop straight away, and its completion is dropped if
    // the tracker is not in the list yet.
    trackers_.push_back(tracker);
  }
  instant->setHandlers(InstantTrackerInternalHandlers(
      [] { return sdk::CallStatus::makeSuccess(); },
      [this](InstantTrackerInternal& t, sdk::InstantTrackingState requested,
             InstantTrackerInternalHandlers::StateCompletion completion) {
        return changeState(t, requested, std::move(completion));
      },
      [this](InstantTrackerInternal& t, const std::string& path,
             InstantTrackerInternalHandlers::Success success,
             InstantTrackerInternalHandlers::Failure failure) {
        saveInstantTarget(t, path, std::move(success), std::move(failure));
      },
      [this](InstantTrackerInternal& t, const std::string& path,
             InstantTargetRestorationConfigurationInternal& restoration,
             InstantTrackerInternalHandlers::Success success,
             InstantTrackerInternalHandlers::Failure failure) {
        loadInstantTarget(t, path, restoration, std::move(success), std::move(failure));
      },
      [this](sdk::Point<float> point, std::function<void(bool, sdk::Point3D<float>)> callback) {
        convertScreenCoordinate(point, std::move(callback));
      },
      [this](std::function<void(const std::vector<sdk::Point3D<float>>&)> callback) {
        getPointCloud(std::move(callback));
      }));
  setEnabled(true);
  if (instant->getTrackerMode() == 1) {
    // Sent for mode 1 alone; other modes queue nothing here.
    service->enqueueCommand(service->commandFactory()->createSetLowPowerModeCommand(true, nullptr));
  }
  std::lock_guard lock(trackerMutex_);
  activeTracker_ = tracker;
}

// Detaches the tracker, which must still be alive because it is cast and its state is used. State
// completions hold the same mutex while reporting, so taking it waits for one running on another
// thread, and later ones no longer find the tracker. A repeated call has nothing left to erase.
void DovrelIrInstantTrackingPluginModule::unregisterTracker(BaseTracker* tracker) {
  auto* instant = dynamic_cast<InstantTrackerInternal*>(tracker);
  if (instant == nullptr) return;
  instant->getTrackerState().deviceHeightAboveGround.removeHandler(this);
  instant->getTrackerState().trackingPlaneOrientation.removeHandler(this);
  std::lock_guard lock(trackerMutex_);
  if (activeTracker_ == tracker) activeTracker_ = nullptr;
  trackers_.erase(std::remove(trackers_.begin(), trackers_.end(), tracker), trackers_.end());
}

// Queues the commands for a requested state. The returned success means no more than that they
// were queued; the outcome arrives through the completion when the render loop runs them.
sdk::CallStatus DovrelIrInstantTrackingPluginModule::changeState(
    InstantTrackerInternal& tracker, sdk::InstantTrackingState requested,
    InstantTrackerInternalHandlers::StateCompletion completion) {
  velmar::DovrelIr3dInterface* service = plugin_->getService();
  velmar::DvCommandFactory* factory = service->commandFactory();
  const BaseTracker* base = &tracker;
  // The deactivation and the reset can both report, so their callbacks share one completion object
  // instead of each moving it away.
  auto shared = std::make_shared<InstantTrackerInternalHandlers::StateCompletion>(
      std::move(completion));
  if (requested == kInitializing) {
    const int32_t id = datasetOf(base);
    // Without an id the tracker has had no map, so there is nothing to deactivate and the reset
    // goes alone.
    if (id >= 0) {
      service->enqueueCommand(factory->createDeactivateDatasetCommand(
          id, [this, base, shared](velmar::ReturnStatus status) {
            if (status.success) return;
            std::lock_guard lock(trackerMutex_);
            if (!isRegistered(base) || !*shared) return;
            (*shared)(sdk::CallStatus(
                          0, makeComputerVisionError(
                                 1008,
                                 "Internal error encountered during changing the instant target "
                                 "state: " + status.message,
                                 nullptr)),
                      kInitializing);
          }));
    }
    // Queued whether or not the deactivation succeeds. If that fails, the tracker first hears
    // error 1008 and then the successful change to initializing.
    service->enqueueCommand(factory->createResetCommand([this, base, shared] {
      std::lock_guard lock(trackerMutex_);
      if (isRegistered(base) && *shared) (*shared)(sdk::CallStatus::makeSuccess(), kInitializing);
    }));
  } else if (requested == kTracking) {
    int32_t id = -1;
    {
      std::lock_guard lock(trackerMutex_);
      id = takeDatasetId(base);
    }
    // The pose flag is sampled at the time of the request, not when the command runs; a frame
    // arriving in between does not alter the kind.
    const int32_t kind = cameraPose_.load() ? 5 : 2;
    service->enqueueCommand(factory->createStartMapCommand(id, kind, [this, base, shared] {
      std::lock_guard lock(trackerMutex_);
      if (isRegistered(base) && *shared) (*shared)(sdk::CallStatus::makeSuccess(), kTracking);
    }));
  }
  return sdk::CallStatus::makeSuccess();
}

// Saves under the tracker's id, taking one if no map has been started yet. The answer comes from
// the command's completion: the path on success, error 1003 with the engine's text on failure.
// Either callback may be empty.
void DovrelIrInstantTrackingPluginModule::saveInstantTarget(
    InstantTrackerInternal& tracker, const std::string& path,
    InstantTrackerInternalHandlers::Success success,
    InstantTrackerInternalHandlers::Failure failure) {
  int32_t id = -1;
  {
    std::lock_guard lock(trackerMutex_);
    id = takeDatasetId(&tracker);
  }
  velmar::DovrelIr3dInterface* service = plugin_->getService();
  service->enqueueCommand(service->commandFactory()->createSaveDatasetCommand(
      id, path,
      [path, success = std::move(success),
       failure = std::move(failure)](velmar::ReturnStatus status) {
        if (status.success) {
          if (success) success(path);
          return;
        }
        if (!failure) return;
        failure(makeComputerVisionError(
            1003,
            "Internal error encountered when saving the current instant target: " + status.message,
            nullptr));
      }));
}

// Replaces the tracker's dataset with one read from a file. The file is read on the calling thread
// without trackerMutex_, so a slow read does not hold up completions on the render loop. Setting
// and activating the dataset are then queued under the tracker's id.
void DovrelIrInstantTrackingPluginModule::loadInstantTarget(
    InstantTrackerInternal& tracker, const std::string& path,
    InstantTargetRestorationConfigurationInternal& restoration,
    InstantTrackerInternalHandlers::Success success,
    InstantTrackerInternalHandlers::Failure failure) {
  velmar::DovrelIr3dInterface* service = plugin_->getService();
  velmar::DvCommandFactory* factory = service->commandFactory();
  const BaseTracker* base = &tracker;
  // Several command callbacks and the direct load error below can each report a failure, so they
  // share one function object.
  auto sharedFailure = std::make_shared<InstantTrackerInternalHandlers::Failure>(std::move(failure));
  auto report = [sharedFailure, path](int code, const std::string& engineMessage) {
    if (*sharedFailure) (*sharedFailure)(makeComputerVisionError(code, loadingMessage(path, engineMessage), nullptr));
  };
  int32_t id = -1;
  {
    std::lock_guard lock(trackerMutex_);
    const auto found = datasetIds_.find(base);
    if (found != datasetIds_.end()) {
      id = found->second;
      // The id is kept for the restored map, so the dataset already stored under it is destroyed
      // ahead of the set command in the queue.
      service->enqueueCommand(
          factory->createDestroyDatasetCommand(id, [report](velmar::ReturnStatus status) {
            if (!status.success) report(1009, status.message);
          }));
    } else {
      id = takeDatasetId(base);
    }
  }
  const int32_t policy = restoration.restorationPolicy;
  std::shared_ptr<velmar::DatasetBase> dataset;
  int errorCode = 0;
  std::string errorMessage;
  const bool loaded = readSavedInstantTarget(path, dataset, errorCode, errorMessage);
  std::lock_guard lock(trackerMutex_);
  // The lock was released during the read, so the tracker may have been unregistered meanwhile. In
  // that case neither callback is called and nothing more is queued.
  if (!isRegistered(base)) return;
  if (!loaded) {
    if (!*sharedFailure) return;
    // The loader's reason travels beneath the error.
    (*sharedFailure)(makeComputerVisionError(
        1004, "Unable to load instant target from path '" + path + "'.",
        std::make_unique<sdk::Error>(errorCode, kComputerVisionErrorDomain, errorMessage,
                                     nullptr, true)));
    return;
  }
  service->enqueueCommand(factory->createSetDatasetCommand(
      id, std::move(dataset),
      [report, path, success = std::move(success)](velmar::ReturnStatus status) {
        if (!status.success) {
          report(1010, status.message);
          return;
        }
        if (success) success(path);
      }));
  // Follows the set command in the queue, so the dataset is already in place under this id when
  // activation runs. Success is reported by the set command; a failed activation arrives through
  // the failure callback as 1005.
  service->enqueueCommand(
      factory->createActivateDatasetCommand(id, [report](velmar::ReturnStatus status) {
        if (!status.success) report(1005, status.message);
      }));
  if (policy == 0) {
    velmar::TargetTrackingProperties properties;
    properties.pyramidRequired = false;
    properties.extended = true;
    properties.auxiliaryFlag = false;
    properties.targetName = "*";
    properties.recognitionKind = 1;
    service->enqueueCommand(factory->createChangeDatasetPropertiesForTargetCommand(
        id, std::move(properties), nullptr));
  }
}

void DovrelIrInstantTrackingPluginModule::convertScreenCoordinate(
    sdk::Point<float> point, std::function<void(bool, sdk::Point3D<float>)> callback) {
  const sdk::Size<int> surface =
      runtimeParameters_ != nullptr ? runtimeParameters_->getSurfaceSize() : sdk::Size<int>{};
  const sdk::Size<int> frame =
      cameraParameters_ != nullptr ? cameraParameters_->getFrameSize() : sdk::Size<int>{};
  const float angle =
      runtimeParameters_ != nullptr ? runtimeParameters_->getCameraToSurfaceAngle() : 0.0f;
  // No camera frame yet: nothing to hit.
  if (frame.width <= 0 || frame.height <= 0) {
    if (callback) callback(false, sdk::Point3D<float>(0.0f, 0.0f, 0.0f));
    return;
  }
  // The coordinates are cut to whole pixels before the conversion, so 10.9 is treated as 10.
  const sdk::Point<int> pixel = sdk::convertScreenToCameraFramePoint(
      sdk::Point<int>(static_cast<int>(point.x), static_cast<int>(point.y)), surface, frame, angle);
  // The engine is given fractions of the camera frame instead of pixels: pixel (320, 240) in a
  // 640x480 frame becomes (0.5, 0.5). The size check above also keeps these divisions from
  // dividing by zero.
  const float x = static_cast<float>(pixel.x) / static_cast<float>(frame.width);
  const float y = static_cast<float>(pixel.y) / static_cast<float>(frame.height);
  velmar::DovrelIr3dInterface* service = plugin_->getService();
  service->enqueueCommand(service->commandFactory()->createGetPoint3dCommand(
      queryDatasetId(), x, y,
      [callback = std::move(callback)](std::optional<sdk::Point3D<float>> hit,
                                       std::optional<sdk::Point3D<float>> /*normal*/) {
        if (!callback) return;
        // A miss still answers, with false and the origin, so the caller gets a reply either way.
        if (!hit) {
          callback(false, sdk::Point3D<float>(0.0f, 0.0f, 0.0f));
          return;
        }
        sdk::Point3D<float> converted = *hit;
        converted.transform(pointRotation());
        callback(true, converted);
      }));
}

void DovrelIrInstantTrackingPluginModule::getPointCloud(
    std::function<void(const std::vector<sdk::Point3D<float>>&)> callback) {
  velmar::DovrelIr3dInterface* service = plugin_->getService();
  service->enqueueCommand(service->commandFactory()->createGetPointCloudCommand(
      queryDatasetId(), [callback = std::move(callback)](std::vector<velmar::PointXYZ>& points) {
        // The points are turned into a new vector, which leaves the engine's own list unchanged.
        // It lives only for the duration of the callback, so a receiver that needs the points
        // later must copy them.
        std::vector<sdk::Point3D<float>> converted;
        converted.reserve(points.size());
        for (const velmar::PointXYZ& point : points) {
          sdk::Point3D<float> p(point.x, point.y, point.z);
          p.transform(pointRotation());
          converted.push_back(p);
        }
        if (callback) callback(converted);
      }));
}

void DovrelIrInstantTrackingPluginModule::processDeviceRotation(
    const sdk::DeviceRotationEvent& event) {
  if (event.getMatrix() == nullptr) return;
  sdk::Matrix4 rotation;
  for (int i = 0; i < 16; ++i) rotation.elementAt(i) = event.getMatrix()[i];
  sdk::Matrix4 translation;
  // The height is read afresh for each rotation event. The height handler only stores its value,
  // so a changed height reaches the engine with the next rotation.
  translation.translate(0.0f, 0.0f, deviceHeight_.load());
  auto orientation = std::make_unique<sdk::Matrix4>(translation.multiply(rotation));
  velmar::DovrelIr3dInterface* service = plugin_->getService();
  service->enqueueCommand(
      service->commandFactory()->createUpdateOrientationCommand(std::move(orientation), nullptr));
}

void DovrelIrInstantTrackingPluginModule::cameraFrameAvailable(
    std::vector<sdk::ManagedCameraFrame>& frames) {
  // An empty batch leaves the last pose flag standing; otherwise the first frame speaks for the
  // whole batch. The flag is used when the next map starts.
  if (frames.empty()) return;
  cameraPose_.store(frames.front().hasCameraTransform());
}

void DovrelIrInstantTrackingPluginModule::onEngineUpdate(const velmar::FrameResult& result) {
  std::lock_guard lock(resultsMutex_);
  convertInstantResults(results_, result);
}

InstantFrameResult DovrelIrInstantTrackingPluginModule::getInstantResults() {
  // Returning a copy made under the lock keeps a reader from seeing a result that onEngineUpdate
  // is halfway through writing.
  std::lock_guard lock(resultsMutex_);
  return results_;
}

}  // namespace zentavio::universal_sdk
