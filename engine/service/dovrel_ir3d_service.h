#pragma once

#include <TooN/se3.h>

#include <array>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "engine/frame/frame_timer.h"
#include "engine/frame/multi_frame.h"
#include "engine/frame/service_settings.h"
#include "engine/recognition/recognizer_service.h"
#include "engine/reconstruction/reconstruction_service.h"
#include "engine/service/dovrel_ir3d_debug_interface.h"
#include "engine/service/dv_command_factory.h"
#include "engine/service/engine_hooks.h"
#include "engine/tracking/tracker_manager.h"
#include "sdk/core/types/matrix4.h"

namespace velmar {

// The one object through which the SDK side drives the engine. The engine plugin hands it every
// camera delivery (processCameraFrame, camera thread), calls update once per frame (update
// thread) and receives the per-frame result through its UpdateCallback; SDK modules send
// commands (enqueueCommand, executeCommand, any thread). It owns the dataset registry, the
// recogniser, plane detection, the tracker manager and the command queue.
//
// Threads and locks. The camera intake fills a buffer of the service's own (`intake_`) under
// `frameMutex_`; the update takes the waiting delivery over into the tracker manager's buffer
// under the same mutex, and from then on only the update thread touches that buffer, the shared
// tracking image and the initialiser. `commandMutex_` (recursive) is held by every command
// execution and by update from its start to its end, except while onUpdate runs, so a command
// run from another thread never overlaps the trackers; a completion may enqueue or execute
// further commands on its own thread. `queueMutex_` alone guards the queue, so enqueueing never
// waits for a command or for tracking. Values read across threads are atomics.
class DovrelIr3dService : public DovrelIr3dDebugInterface {
 public:
  // Tracking mode of image targets in the tracker manager's per-target modes.
  static constexpr int32_t kImageTargetMode = TrackerManager::kImageTargetMode;
  static constexpr int32_t kResultTimescale = 1000000000;  // nanoseconds per second

  // `synchronous`: recognition and plane detection run on the calling thread (tests and
  // tools); the engine plugin passes false.
  explicit DovrelIr3dService(bool synchronous);
  DovrelIr3dService(const DovrelIr3dService&) = delete;
  DovrelIr3dService& operator=(const DovrelIr3dService&) = delete;
  // Suspends recognition and waits for a running pass; queued commands are deleted without
  // running. The update callback must be removed and the camera stopped before.
  ~DovrelIr3dService() override;

  // --- DovrelIr3dInterface ---
  // Queues recognition on the worker pool; for a frame whose metadata says lock-step (an
  // offline source) it runs on the calling thread and has finished when this returns.
  void processCameraFrame(const std::vector<zentavio::sdk::ManagedCameraFrame>& frames) override;
  void setUpdateCallback(UpdateCallback* callback) override;
  void update() override;
  // Post-processing of every tracking tracker with the shared tracking image: the first in
  // post-process mode 0, the second in mode 1.
  void postProcessTrackers() override;
  void postProcessTrackersDeferred() override;
  void enableModelRendering() override;
  void disableModelRendering() override;
  DvCommandFactory* commandFactory() override { return commandFactory_.get(); }
  void enqueueCommand(std::unique_ptr<DvBaseCommand> command) override;
  void executeCommand(std::unique_ptr<DvBaseCommand> command) override;

  // --- DovrelIr3dDebugInterface ---
  void collectStatistics(InternalStats::StatsCollection& statistics) override;
  std::shared_ptr<MapManager> mapManager() override { return mapManager_; }
  ReconstructionDebugInterface* reconstructionDebugInterface() override {
    return reconstruction_.get();
  }
  void copyMapState(MapScales& state, int32_t datasetId) override;
  int32_t mappingDatasetId() override { return mappingDatasetId_.load(); }

  // Runs the front command of the queue; false when the queue was empty.
  bool executeNextCommand();

  // --- Operations of the commands ---
  // Tracker numbering from 0, both frame buffers reset, working sizes and feature thresholds
  // forgotten, plane detection reset. Trackers, datasets and the queue stay.
  void reset();
  void setHDTracking(bool enabled) { settings_.hdTracking.store(enabled); }
  void setRecognitionOnly(bool enabled) { settings_.recognitionOnly.store(enabled); }
  void setMappingDatasetId(int32_t datasetId) { mappingDatasetId_.store(datasetId); }
  void stopTrackersOfTarget(int32_t datasetId);
  // Marks the recogniser suspended and withdraws its queued passes (waits for a running one).
  void suspendRecognition();
  TooN::SE3<float> alignmentPose();
  // Stores the flag, tells the recogniser and resets tracking at once.
  void setLowPowerMode(bool enabled);
  // The plane instant tracking starts on, tilted by `degrees` about x from horizontal; sets
  // plane detection's gravity and tilts every later device pose.
  void setPlaneOrientation(double degrees);
  void setAlignmentPose(const TooN::SE3<float>& pose);
  // A device-orientation reading (column-major rotation, device height in translation z):
  // the gravity-aligned device pose, handed to the trackers and the initialiser as their
  // initialisation pose and kept for the frame result. A reading whose rotation is all zero
  // or not finite changes nothing.
  void updateDeviceOrientation(std::unique_ptr<zentavio::sdk::Matrix4> orientation);
  // Reporting views of the pose state.
  float planeOrientationDegrees() const { return settings_.planeOrientationDegrees; }
  bool devicePoseValid() const { return devicePoseValid_; }
  TooN::SE3<float> devicePose() const { return devicePose_; }

  // Floor of |cos(b - roll)| in the device height: finite when the view runs parallel to the
  // plane.
  static constexpr float kMinHeightCosine = 0.01f;

  // --- Parts the commands act on ---
  ServiceSettings& settings() { return settings_; }
  FrameTimer& frameTimer() { return frameTimer_; }
  TrackerManager& trackerManager() { return trackerManager_; }
  RecognizerService& recognizer() { return *recognizer_; }
  ReconstructionService& reconstruction() { return *reconstruction_; }
  // The tracker count as the update last published it (read by the camera intake).
  std::size_t publishedTrackerCount() const { return trackerCount_.load(); }

  // Installed by installEngineHooks; empty until the initialisation layer provides one.
  InitializerCreator initializerCreator;

 private:
  // Update thread, under frameMutex_: the waiting delivery becomes the tracker manager's
  // buffer; the shared tracking image follows its working size, and a changed size cancels
  // the pending initialiser and marks the frames prepared.
  void takeOverDelivery();
  void publishTrackerCount() { trackerCount_.store(trackerManager_.trackerCount()); }
  // Zeroes the shared tracking image (with `zeroPixels`) and sets its drawn region to
  // (w, h, -w, -h) from the first key frame's image size.
  void resetSharedTrackingImage(bool zeroPixels);
  // Runs onUpdate with commandMutex_ released.
  void publishFrameResult(int64_t timestamp, std::unique_lock<std::recursive_mutex>& commands);
  bool everyTargetIsImageTarget() const;

  std::atomic<UpdateCallback*> updateCallback_{nullptr};
  std::shared_ptr<MapManager> mapManager_;
  std::shared_ptr<RecognizerService> recognizer_;
  std::shared_ptr<ReconstructionService> reconstruction_;
  std::shared_ptr<ReconstructionFeed> reconstructionFeed_;  // aliases reconstruction_
  ServiceSettings settings_;
  FrameTimer frameTimer_;
  TrackerManager trackerManager_;
  std::shared_mutex poseLock_;  // guards alignmentPose_
  std::mutex frameMutex_;       // guards intake_, deliveryWaiting_, intakeSizeChanged_
  std::mutex queueMutex_;       // guards commandQueue_
  std::deque<std::unique_ptr<DvBaseCommand>> commandQueue_;
  std::recursive_mutex commandMutex_;  // command executions and the update
  TooN::SE3<float> alignmentPose_;
  TooN::SE3<float> devicePose_;  // gravity-aligned device pose; update thread
  bool devicePoseValid_ = false;
  std::atomic<int32_t> mappingDatasetId_{-1};
  int32_t postProcessMode_ = 0;

  MultiFrame intake_;               // the latest delivery, prepared
  bool deliveryWaiting_ = false;    // intake_ holds a delivery the update has not taken
  bool intakeSizeChanged_ = false;  // a delivery since the last take-over changed the size
  std::atomic<std::size_t> trackerCount_{0};  // published by the update
  // Made last, deleted first: before the command queue.
  std::unique_ptr<DvCommandFactory> commandFactory_;
};

// A rigid pose from a rotation given row by row, re-orthonormalised by Gram-Schmidt on its
// rows, and a translation.
TooN::SE3<float> rigidPoseFromRows(const std::array<float, 9>& rows,
                                   const std::array<float, 3>& translation);

}  // namespace velmar
