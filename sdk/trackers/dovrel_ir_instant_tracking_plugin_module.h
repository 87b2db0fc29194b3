#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/tracking/frame_result.h"
#include "sdk/core/plugin_module.h"
#include "sdk/core/sensor_event.h"
#include "sdk/core/types/call_status.h"
#include "sdk/trackers/instant_result_conversion.h"
#include "sdk/trackers/instant_tracker_internal_handlers.h"
#include "sdk/trackers/tracking_module_common.h"

namespace zentavio::sdk {
class CameraParameters;
class RuntimeParameters;
}  // namespace zentavio::sdk

namespace zentavio::universal_sdk {

class DovrelIrPlugin;
class InstantTrackerInternal;

// What the computer-vision service reads from the instant-tracking module each update.
class InstantResultsSource {
 public:
  virtual ~InstantResultsSource() = default;
  virtual InstantFrameResult getInstantResults() = 0;
};

// Connects the one instant tracker to the engine: initializing and tracking become an engine
// reset and a started map, the tracker's map is saved to a file and a saved one restored,
// plane detection, plane orientation and device height are passed on, screen points are hit
// against the map and the point cloud is handed out. Every frame's instant results are kept
// for the computer-vision service. Every command is enqueued: it runs on the render loop.
//
// A tracker's engine dataset id is taken when its first map starts (or its first save or
// restoration), and the map, the save, hit tests and the point cloud all use it.
//
// Threads: handlers on the caller's thread (a restoration reads its file there), command
// completions and results on the render loop, rotations on the sensor thread, frames on the
// camera thread. trackerMutex_ (recursive: a completion reports to a tracker whose observer
// may call the tracker again) guards the tracker list, the active tracker and the dataset ids,
// and is held while a completion reports, so an unregistered tracker hears nothing more.
// resultsMutex_ guards the kept results.
class DovrelIrInstantTrackingPluginModule : public sdk::InstantTrackingPluginModule,
                                            public EngineUpdateReceiver,
                                            public InstantResultsSource {
 public:
  DovrelIrInstantTrackingPluginModule(DovrelIrPlugin* plugin,
                                      const sdk::RuntimeParameters* runtimeParameters,
                                      const sdk::CameraParameters* cameraParameters);

  // sdk::TrackingPluginModule
  void cameraFrameAvailable(std::vector<sdk::ManagedCameraFrame>& frames) override;
  std::string getIdentifier() const override { return kInstantTrackingModuleIdentifier; }
  bool canRegisterTracker() override;
  void trackerEnabled(BaseTracker* tracker) override;
  void trackerDisabled(BaseTracker* tracker) override;
  void registerTracker(BaseTracker* tracker) override;
  void unregisterTracker(BaseTracker* tracker) override;

  // InstantResultsSource: a copy of the last frame's results.
  InstantFrameResult getInstantResults() override;
  // EngineUpdateReceiver
  void onEngineUpdate(const velmar::FrameResult& result) override;
  // The rotation with the device height as translation (0, 0, h), to the engine.
  void processDeviceRotation(const sdk::DeviceRotationEvent& event);

  // The six handlers, bound into the tracker at registration.
  sdk::CallStatus changeState(InstantTrackerInternal& tracker, sdk::InstantTrackingState state,
                              InstantTrackerInternalHandlers::StateCompletion completion);
  void saveInstantTarget(InstantTrackerInternal& tracker, const std::string& path,
                         InstantTrackerInternalHandlers::Success success,
                         InstantTrackerInternalHandlers::Failure failure);
  void loadInstantTarget(InstantTrackerInternal& tracker, const std::string& path,
                         InstantTargetRestorationConfigurationInternal& restoration,
                         InstantTrackerInternalHandlers::Success success,
                         InstantTrackerInternalHandlers::Failure failure);
  void convertScreenCoordinate(sdk::Point<float> point,
                               std::function<void(bool, sdk::Point3D<float>)> callback);
  void getPointCloud(std::function<void(const std::vector<sdk::Point3D<float>>&)> callback);

  float getDeviceHeight() const { return deviceHeight_.load(); }
  // The dataset id of a tracker, -1 when it has none.
  int32_t datasetOf(const BaseTracker* tracker) const;

 private:
  bool isRegistered(const BaseTracker* tracker) const;  // under trackerMutex_
  int32_t takeDatasetId(const BaseTracker* tracker);     // under trackerMutex_
  // The id hit tests and the point cloud ask for: the active tracker's, else the next one.
  int32_t queryDatasetId() const;
  void sendPlaneSettings(const InstantTrackerInternal& tracker);

  DovrelIrPlugin* plugin_;  // the owner
  const sdk::RuntimeParameters* runtimeParameters_;  // not owned, may be null
  const sdk::CameraParameters* cameraParameters_;    // not owned, may be null
  std::atomic<float> deviceHeight_{0.0f};
  std::atomic<bool> cameraPose_{false};
  std::mutex resultsMutex_;
  InstantFrameResult results_;
  mutable std::recursive_mutex trackerMutex_;
  BaseTracker* activeTracker_ = nullptr;
  std::vector<BaseTracker*> trackers_;
  std::unordered_map<const BaseTracker*, int32_t> datasetIds_;
};

}  // namespace zentavio::universal_sdk
