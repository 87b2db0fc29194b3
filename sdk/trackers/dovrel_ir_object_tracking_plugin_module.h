#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/frame/return_status.h"
#include "engine/recognition/resource_loader.h"
#include "engine/tracking/frame_result.h"
#include "sdk/core/plugin_module.h"
#include "sdk/core/types/call_status.h"
#include "sdk/core/types/matrix4.h"
#include "sdk/trackers/object_target_record.h"
#include "sdk/trackers/object_tracker.h"
#include "sdk/trackers/result_conversion.h"
#include "sdk/trackers/tracking_module_common.h"

namespace zentavio::universal_sdk {

class DovrelIrPlugin;
class ObjectTrackerInternal;

// Connects object trackers to the engine: each tracker's object-target file is read on a loader
// thread of its own (with edge models: the engine's model-based tracker follows them) into one
// engine dataset, which is activated, deactivated and destroyed with the tracker; extended
// targets, recognition kinds and the alignment pose are passed on, and every frame's object
// records are kept for the computer-vision service.
//
// Threads: frames on the camera thread, engine results on the render loop, trackers come and go
// on the application's thread, loads finish on their loader threads. trackerMutex_ (recursive:
// a load's completion may reach the module again through its tracker) guards trackers_ and
// datasetIds_ and is held while a load's completion runs; resultsMutex_ guards results_ and
// lastCameraPose_ and is never taken while trackerMutex_ is waited for. Every command is
// enqueued, so it runs on the render loop in the order sent.
class DovrelIrObjectTrackingPluginModule : public sdk::ObjectTrackingPluginModule,
                                           public EngineUpdateReceiver,
                                           public TrackerResultsSource<ObjectTargetRecord> {
 public:
  // Disabled until the first tracker registers (or the plugin starts).
  explicit DovrelIrObjectTrackingPluginModule(DovrelIrPlugin* plugin);
  // Cuts the lifeline (trackers that still hold this module's callables reach nothing from then
  // on), cancels the loads still running and joins every loader thread.
  ~DovrelIrObjectTrackingPluginModule() override;

  // sdk::PluginModule
  void start(int /*value*/) override { setEnabled(true); }

  // sdk::TrackingPluginModule
  void cameraFrameAvailable(std::vector<sdk::ManagedCameraFrame>& frames) override;
  std::string getIdentifier() const override { return kObjectTrackingModuleIdentifier; }
  bool canRegisterTracker() override { return true; }
  void registerTracker(BaseTracker* tracker) override;
  void unregisterTracker(BaseTracker* tracker) override;
  sdk::Matrix4 getLastCameraPose() override;

  // TrackerResultsSource: the frame header and the records of the tracker's own dataset.
  ConvertedFrameResult<ObjectTargetRecord> getTrackerResults(BaseTracker* tracker) override;

  // EngineUpdateReceiver
  void onEngineUpdate(const velmar::FrameResult& result) override;

  // The plugin's SDK option; kept, the object-target loader does not read it.
  void setLoadOption(int32_t option) { loadOption_.store(option); }

  // The tracker handlers (bound into each tracker at registration).
  void loadDataset(ObjectTrackerInternal& tracker, const std::string& path,
                   std::function<void(sdk::CallStatus)> completion);
  void removeDataset(ObjectTrackerInternal& tracker);
  void trackerEnabledChanged(ObjectTrackerInternal& tracker, bool enabled);
  void stopExtendedTracking();
  void changeRecognitionType(ObjectTrackerInternal& tracker, const std::string& targetName,
                             sdk::ObjectTrackerRecognitionType type,
                             std::function<void(sdk::CallStatus)> completion);
  void updateAlignmentPose(const sdk::Matrix4& pose);

  // The dataset of a tracker, or -1.
  int32_t datasetOf(const BaseTracker* tracker) const;

 private:
  void loaded(ObjectTrackerInternal& tracker, const std::string& path,
              std::shared_ptr<velmar::DatasetBase> dataset, bool hasEdgeModel,
              const std::function<void(sdk::CallStatus)>& completion);
  void loadFailed(ObjectTrackerInternal& tracker, const std::string& path, int code,
                  const std::string& message,
                  const std::function<void(sdk::CallStatus)>& completion);
  bool isRegistered(const BaseTracker* tracker) const;  // under trackerMutex_
  void sendProperties(int32_t datasetId, const std::string& name, bool extended,
                      int32_t recognitionKind, std::function<void(velmar::ReturnStatus)> done);

  DovrelIrPlugin* plugin_;  // the owner
  std::atomic<int32_t> loadOption_{0};
  std::mutex resultsMutex_;
  ConvertedFrameResult<ObjectTargetRecord> results_;
  sdk::Matrix4 lastCameraPose_;
  mutable std::recursive_mutex trackerMutex_;
  std::vector<BaseTracker*> trackers_;
  std::unordered_map<const BaseTracker*, int32_t> datasetIds_;
  std::mutex loaderMutex_;  // guards loadHandles_
  std::vector<std::unique_ptr<velmar::DovrelIrResourceLoader::LoadHandle>> loadHandles_;
  // How callables held by trackers and loader threads reach this module: null once it is gone.
  // The mutex is held for each call, so the destructor waits for the calls in progress.
  struct Lifeline {
    std::recursive_mutex mutex;
    DovrelIrObjectTrackingPluginModule* module = nullptr;  // guarded by mutex
  };
  template <typename Call>
  static void callModule(const std::shared_ptr<Lifeline>& lifeline, Call&& call) {
    std::lock_guard lock(lifeline->mutex);
    if (lifeline->module != nullptr) call(*lifeline->module);
  }
  std::shared_ptr<Lifeline> lifeline_;
};

}  // namespace zentavio::universal_sdk
