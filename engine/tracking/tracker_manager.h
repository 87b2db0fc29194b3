#pragma once

#include <TooN/se3.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/image/camera_model.h"
#include "engine/frame/frame_timer.h"
#include "engine/frame/internal_stats.h"
#include "engine/frame/multi_frame.h"
#include "engine/frame/service_settings.h"
#include "engine/map/map_scales.h"
#include "engine/recognition/map_localizer.h"
#include "engine/recognition/map_manager.h"
#include "engine/recognition/model2d.h"
#include "engine/recognition/recognizer_service.h"
#include "engine/tracking/frame_result.h"
#include "engine/tracking/initializer.h"
#include "engine/tracking/reconstruction_feed.h"
#include "engine/tracking/tracker_base.h"
#include "engine/tracking/tracker_factory.h"

namespace velmar {

// A tracker started by recognition, waiting for the next update to join the active list.
// With `reuseTracker` the entry holds no tracker: the update restarts the dataset's first
// active tracker from `init` and `camera` instead (an extended map target recognised again).
struct PendingTracker {
  int32_t targetId = 0;  // dataset id
  std::shared_ptr<TrackerBase> tracker;
  int32_t mode = -1;  // the dataset's tracking mode from activation on; -1 leaves it
  bool reuseTracker = false;
  InitResult init;
  CameraModel_<float> camera;
};

// One active tracker as the recognition thread may see it.
struct TrackerSnapshot {
  int32_t targetId = 0;
  std::string name;
  bool tracking = false;
  bool extended = false;
  TooN::SE3<float> targetPose;  // the target in the camera frame
  int32_t kind = kPatchTracker;
};

// Owner of all running trackers. The engine service embeds one and calls it once per update
// with the current frame: it activates the trackers that recognition queued, prepares the
// frame's key frames, runs every tracking tracker within the time budget, stops duplicates,
// retires lost trackers (destroyed on the worker pool), advances a map initialiser and hands
// out the results. Everything runs on the update thread except the recognition callbacks,
// which read only the published snapshot and queue their work in `pending`; `mutex` guards
// both. The snapshot must be current whenever a recognition can arrive: the owner publishes it
// after every change of the trackers or the dataset modes, idle or not.
class TrackerManager {
 public:
  using DatasetEntry = RecognizerService::DatasetRef;
  static constexpr int32_t kImageTargetMode = 15;
  static constexpr int32_t kExtendedMapMode = 2;
  static constexpr unsigned kDisposalLane = 1;
  static constexpr int kDisposalPriority = 1;

  TrackerManager(FrameTimer& budget, ServiceSettings& settings,
                 std::shared_ptr<MapManager>& mapManager,
                 std::shared_ptr<RecognizerService>& recognizer,
                 std::shared_ptr<ReconstructionFeed>& reconstruction);
  TrackerManager(const TrackerManager&) = delete;
  TrackerManager& operator=(const TrackerManager&) = delete;
  ~TrackerManager();

  void activatePendingTrackers();
  // `active` becomes true when a tracker asked for the next frame or was skipped for the
  // budget.
  void processFrame(const TooN::SE3<float>& alignmentPose, bool& active, bool hybridPresent);
  void collectResults(FrameResult& out);
  void postProcess(const Layer<unsigned char>& image);
  void enableModelRendering();
  void disableModelRendering();
  void writeStatistics(InternalStats::StatsCollection& statistics);
  void setInitializationPose(const float pose[16]);
  void stopTrackersOfTarget(int32_t targetId);
  void copyMapState(MapScales& state, int32_t targetId);
  std::vector<std::shared_ptr<TrackerBase>> trackersOfTarget(int32_t targetId) const;
  void cancelInitializer();
  // Copies what the recognition callbacks read (trackers, modes, flags, the first key frame's
  // camera) under `mutex`. Update thread, or a command's thread holding the service's lock.
  void publishSnapshot();
  // Tells the recogniser which trackers run and hands it a copy of the tracking mask. The
  // engine service calls it once per update, after the result is published.
  void handTrackersToRecognizer(bool active);
  std::size_t trackerCount() const { return trackers.size(); }
  int32_t hybridTrackerCount() const;
  // Under `mutex`, for the service's decision to queue recognition.
  std::size_t pendingCount();

  // Camera thread, for each prepared delivery: until an update has taken a frame's camera
  // into the snapshot, a map recognised on the delivery starts its tracker with this camera
  // (not an empty one).
  void noteDeliveredCamera(const CameraModel_<float>& camera);

  // Recognition thread (or the update thread when synchronous).
  void onTargetRecognized2D(const DatasetEntry& entry, const TooN::SE3<float>& pose,
                            const Model2d& model);
  void onTargetRecognized3D(const DatasetEntry& entry, const Result3D& result);
  // True: make no tracker. `targetType` is the image target's type value, null for maps.
  bool isAlreadyTracked(int32_t datasetId, const std::string& targetName,
                        const TooN::SE3<float>& pose, const int32_t* targetType);
  // Update thread, from inside a patch tracker's processFrame.
  void createExtendedInitializer(int32_t datasetId, int32_t trackerNumber, const Model2d& model,
                                 const TooN::SE3<float>& pose);

  FrameTimer& budget;
  std::mutex mutex;  // guards pending and the snapshot* members
  ServiceSettings& settings;
  std::shared_ptr<MapManager>& mapManager;
  std::shared_ptr<RecognizerService>& recognizer;
  std::shared_ptr<ReconstructionFeed>& reconstruction;
  MultiFrame frame;  // filled by the service before processFrame
  TrackerFactory factory;
  std::vector<std::shared_ptr<TrackerBase>> trackers;  // active, in run order
  std::vector<PendingTracker> pending;
  std::shared_ptr<Initializer> initializer;
  std::map<int32_t, int32_t> targetModes;  // dataset id -> tracking mode
  float smoothedPatchRuntimeMs = 0.0f;
  double patchRuntimeMs = 0.0;
  int32_t lastFrameId = -1;  // currentFrameId of the frame the trackers last ran on

 private:
  // (dataset id, requesting tracker number) of the last initialisation that no tracker could
  // follow: an extended target asks again every frame, and that is logged once. Update thread.
  std::pair<int32_t, int32_t> unfollowedInitialization{-1, -1};

  struct FrameParameters {
    bool needFeatures = false;
    bool useMask = true;
    int features = 700;
    int threshold = 0;
    int suppressionRadius = 6;
    int subSampling = 1;
  };

  void prepareFrame(bool hybridPresent);
  void selectFrameParameters(FrameParameters& parameters);
  bool runTrackers(const TooN::SE3<float>& alignmentPose);
  void suppressDuplicatePatchTrackers(std::size_t current);
  void suppressDuplicateSlamTrackers(std::size_t current);
  void retireLostTrackers();
  void advanceInitializer();
  // Destroys the trackers on the worker pool (inline when synchronous).
  void dispose(std::vector<std::shared_ptr<TrackerBase>>&& removed);
  // The tracker's mode, or -1 when the dataset has none.
  int32_t modeOf(int32_t targetId) const;

  std::vector<TrackerSnapshot> snapshot;
  std::map<int32_t, int32_t> snapshotModes;
  bool snapshotRecognitionOnly = false;
  TrackerFactory::Flags snapshotFlags;
  CameraModel_<float> snapshotCamera;  // of the first key frame
  bool snapshotHasExternalPose = false;
  TooN::SE3<float> snapshotExternalPose;
  std::vector<TrackedTargetState> targetStates;  // reused for the recogniser
  std::vector<int> fixedThresholds;              // reused by prepareFrame
};

}  // namespace velmar
