#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/tracking/frame_result.h"
#include "sdk/core/plugin_module.h"
#include "sdk/core/types/call_status.h"
#include "sdk/core/types/matrix4.h"
#include "sdk/core/types/size.h"
#include "sdk/trackers/image_target_record.h"
#include "sdk/trackers/image_tracker_internal_handlers.h"
#include "sdk/trackers/result_conversion.h"
#include "sdk/trackers/tracking_module_common.h"

namespace zentavio::universal_sdk {

class CloudRecognitionData;
class CloudRecognitionServiceInterface;
class DovrelIrPlugin;
class ImageTrackerInternal;

// Connects image trackers to the engine: one engine dataset per tracker's target collection,
// activated, deactivated and destroyed with the tracker, extended-target choices and the tracker
// mode passed on, and every frame's image-target records kept (with their bounding boxes) for
// the computer-vision service.
//
// Threads: frames on the camera thread, engine results on the render loop, trackers come and go
// on the application's thread, collections finish loading on the loader's thread. trackerMutex_
// guards trackers_ and trackerDatasets_; resultsMutex_ guards results_ and lastCameraPose_;
// where both are held the results mutex comes first. Every command except the bounding-box one
// is enqueued, so it runs on the render loop in the order sent.
class DovrelIrImageTrackingPluginModule : public sdk::ImageTrackingPluginModule,
                                          public EngineUpdateReceiver,
                                          public TrackerResultsSource<ImageTargetRecord> {
 public:
  // Creates "<pluginDirectory>/dovrelir_image_tracking/" on disk (the loader unpacks
  // collections there). Disabled until the first tracker registers.
  DovrelIrImageTrackingPluginModule(DovrelIrPlugin* plugin, const std::string& pluginDirectory);
  // Cuts the lifeline: trackers still holding this module's handlers and state listener (a
  // tracker may outlive the plugin and the SDK) reach nothing from then on.
  ~DovrelIrImageTrackingPluginModule() override;

  // sdk::TrackingPluginModule
  void cameraFrameAvailable(std::vector<sdk::ManagedCameraFrame>& frames) override;
  std::string getIdentifier() const override { return kImageTrackingModuleIdentifier; }
  bool canRegisterTracker() override { return true; }
  void registerTracker(BaseTracker* tracker) override;
  void unregisterTracker(BaseTracker* tracker) override;
  sdk::Matrix4 getLastCameraPose() override;

  // TrackerResultsSource: the frame header and the records of the tracker's own dataset.
  ConvertedFrameResult<ImageTargetRecord> getTrackerResults(BaseTracker* tracker) override;

  // EngineUpdateReceiver: the first update after an activation keeps the previous results.
  void onEngineUpdate(const velmar::FrameResult& result) override;

  // The camera's frame size changed: the next frame re-decides HD recognition.
  void frameSizeChanged(sdk::Size<int> size);
  // The plugin's SDK option; 1 lets collections hold cylinder targets.
  void setLoadOption(int32_t option) { loadOption_.store(option); }
  const std::string& getWorkingDirectory() const { return workingDirectory_; }

  // The tracker handlers (bound into each tracker at registration).
  void loadTargetCollection(ImageTrackerInternal& tracker, const std::string& localPath,
                            const std::function<void(sdk::CallStatus)>& completion);
  void removeDataset(ImageTrackerInternal& tracker);
  void trackerEnabledChanged(ImageTrackerInternal& tracker, bool enabled);
  // Stops extended tracking in the tracker's own dataset.
  void stopExtendedTracking(ImageTrackerInternal& tracker);
  // A cloud-recognised target: loaded at once while nothing is tracked; otherwise, when it is
  // not the cloud target already loaded, a conflict whose resolve loads it when chosen. The
  // conflict keeps its own copy of the target, so it may be resolved later.
  std::unique_ptr<ImageTrackerInternalHandlers::CloudRecognitionTargetConflict>
  resolveCloudRecognitionConflict(const CloudRecognitionServiceInterface& service,
                                  const CloudRecognitionData& data);
  // Replaces every cloud dataset with one holding the target image.
  void loadCloudTarget(const CloudRecognitionServiceInterface* service, const std::string& name,
                       int32_t physicalHeight, const std::string& imageBytes);

 private:
  // The dataset of a registered tracker, or -1.
  int32_t datasetOf(const BaseTracker* tracker) const;  // under trackerMutex_
  void sendExtendedChange(int32_t datasetId, const std::string& name, bool extended);

  std::atomic<int32_t> loadOption_{0};
  std::atomic<bool> frameSizeChanged_{false};
  std::string workingDirectory_;
  mutable std::mutex trackerMutex_;
  DovrelIrPlugin* plugin_;  // the owner
  std::mutex resultsMutex_;
  ConvertedFrameResult<ImageTargetRecord> results_;
  sdk::Matrix4 lastCameraPose_;
  std::unordered_map<const BaseTracker*, int32_t> trackerDatasets_;
  // The dataset of the cloud target last loaded for a cloud client (by identity).
  std::unordered_map<const CloudRecognitionServiceInterface*, int32_t> cloudDatasets_;
  std::string lastCloudTargetName_;  // under trackerMutex_
  std::vector<BaseTracker*> trackers_;
  std::atomic<bool> skipNextResult_{false};
  // How the handlers bound into trackers reach this module: null once it is gone; the
  // destructor waits for the calls running on other threads.
  struct Lifeline {
    std::mutex mutex;  // guards module and running
    std::condition_variable idle;
    DovrelIrImageTrackingPluginModule* module = nullptr;
    std::vector<std::thread::id> running;  // one entry per call in progress
  };
  // Calls call(module) unless the module is gone.
  template <typename Call>
  static void callModule(const std::shared_ptr<Lifeline>& lifeline, Call&& call);

  std::shared_ptr<Lifeline> lifeline_;
};

}  // namespace zentavio::universal_sdk
