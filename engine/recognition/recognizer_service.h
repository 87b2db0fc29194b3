#pragma once

#include <TooN/se3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/foundation/compute/thread_pool.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/sub_image.h"
#include "engine/frame/frame_grey_image.h"
#include "engine/frame/internal_stats.h"
#include "engine/map/key_frame.h"
#include "engine/recognition/base_classification.h"
#include "engine/recognition/map_localizer.h"
#include "engine/recognition/map_manager.h"
#include "engine/recognition/recognition_result.h"
#include "sdk/core/types/camera_frame.h"
#include "sdk/core/types/rectangle.h"

namespace velmar {

// What the recogniser needs of one running tracker; the tracker manager hands one per active
// tracker to resetTargetList (recognition sits below tracking and cannot see the trackers).
struct TrackedTargetState {
  int targetId = -1;
  bool isTracking = false;
  bool extendedTracking = false;
};

// Finds the targets of the active datasets that are not yet tracked in the latest camera
// frame and hands each to the recognition callbacks: image targets in 2D through the
// classification, maps in 3D through the localiser. The engine service owns one (shared),
// gives it every frame on the camera thread, queues a pass on lane 2 of the worker pool
// (queueRecognition) and tells it after each update which trackers run. One pass runs at a
// time (`busy`).
class RecognizerService {
 public:
  using DatasetRef = std::pair<long, std::shared_ptr<DatasetBase>>;
  static constexpr unsigned kRecognitionLane = 2;
  static constexpr int32_t kMaxFrameSide = ::velmar::kMaxFrameSide;  // larger frames are refused

  explicit RecognizerService(std::shared_ptr<MapManager> manager,
                             std::unique_ptr<MapLocalizer> mapLocalizer = nullptr);

  // Camera thread: keeps a copy of the frame (sharing its plane data) and its metadata. A
  // frame whose metadata gives only a field of view outside (0, 180) degrees (or none that
  // is finite) is not recognised: no camera model can be built from it. The first of a run of
  // such frames logs a warning.
  void setCameraFrame(const zentavio::sdk::ManagedCameraFrame& frame);
  // Whether a pass would have work: not busy or suspended, some active loaded dataset with
  // room for more tracked targets. Refreshes trackedCounts.
  bool shouldRun();
  // The body of a recognition pass.
  static void runRecognition(const std::shared_ptr<RecognizerService>& recognizer);
  // Drops waiting passes on lane 2 and queues a new one (owner 1, priority 16), or runs it
  // on the calling thread when synchronous.
  static void queueRecognition(const std::shared_ptr<RecognizerService>& recognizer,
                               bool synchronous);
  // Update thread: the trackers that ran, and a copy of the shared tracking mask.
  void resetTargetList(const std::vector<TrackedTargetState>& trackers, bool trackersActive);
  void setHDRecognition(bool enabled) { hdRecognition.store(enabled); }
  // Applied to the localiser at the start of the next pass.
  void setLowPowerMode(bool enabled);
  // Appends one record per stored result to the newest frame entry and empties the results.
  void collectStatistics(InternalStats::StatsCollection& statistics);

  // Feature budget of a level-0 image: 1536, 2048 above 1280 x 720.
  static int featureBudget(int width, int height);
  // Level-0 size of a w x h camera image, given whether the image is reduced at all.
  static std::array<int, 2> reducedSize(int width, int height, bool lowPower, bool reduce);

  std::shared_ptr<MapManager> mapManager;
  std::unique_ptr<MapLocalizer> localizer;  // null: maps are not recognised
  BaseClassification classification;        // used only by the running pass

  std::function<void(const DatasetRef&, const TooN::SE3<float>&, const Model2d&)> onRecognized2D;
  std::function<void(const DatasetRef&, const Result3D&)> onRecognized3D;
  // When set, a 2D result counts (is recorded and handed on) only when this confirms its pose
  // on the key frame it was found in (level-0 image and camera model); it may correct the pose.
  // Called on the recognition thread; set before recognition starts.
  std::function<bool(const KeyFrame&, TooN::SE3<float>&, const Model2d&)> confirmRecognized2D;
  std::function<void(TooN::SE3<float>&)> alignmentPoseProvider;
  // Test seam: when set, sees each pass's key frame at the end of the pass, on its thread,
  // while the pass still holds its tracking mask.
  std::function<void(const KeyFrame&)> passObserver;

  // Tags this recogniser's passes on the pool: two engines in one process cancel only their
  // own.
  const int ownerId = ThreadPool::newOwnerId();

  std::atomic<bool> lowPowerMode{false};
  std::atomic<bool> hdRecognition{true};
  std::atomic<bool> suspended{false};
  std::atomic<bool> busy{false};
  std::atomic<bool> trackersActive{false};

  // Pass state: written and read only by the running pass.
  int32_t passCounter = 0;
  int32_t passMode = 0;  // 0 whole image, 1 central quarter
  bool hasMapCollection = false;
  bool hasTargetCollection = false;
  bool hasClassification = false;
  bool needsFrameImage = false;
  std::vector<int> detectionThresholds{6, 6, 6, 6};
  zentavio::sdk::Rectangle<int> region;

 private:
  // Key frame of the latest camera frame; `metadata` gets that frame's metadata.
  KeyFrame makeKeyFrame(zentavio::sdk::CameraFrameMetadata& metadata);
  void prepareKeyFrame(KeyFrame& keyFrame, const BaseLayer<unsigned char>& grey,
                       const zentavio::sdk::CameraFrameMetadata& metadata);
  void updateDatasetKinds(const std::map<int, std::shared_ptr<DatasetBase>>& active);
  // `featureFrame` shares level 0 with `keyFrame` and carries the classification features;
  // `textureFrame`, empty without a texture pass, has the texture image as its level 0.
  void recognizeDatasets(const KeyFrame& keyFrame, const KeyFrame& featureFrame,
                         const KeyFrame& textureFrame,
                         const std::map<int, std::shared_ptr<DatasetBase>>& active,
                         const zentavio::sdk::CameraFrameMetadata& metadata);
  void recognize3D(int id, const std::shared_ptr<DatasetBase>& dataset,
                   const std::shared_ptr<MapCollection>& collection, const KeyFrame& keyFrame);

  // Guards trackerStates, maskSource, spareMask, passMask, maskView, reducedMaskView,
  // trackedCounts.
  std::mutex mutex;
  std::vector<TrackedTargetState> trackerStates;
  // The trackers' mask as last handed over. While a pass holds it (passMask), a new mask goes
  // into a fresh image, so the pass reads pixels nobody rewrites or frees.
  std::shared_ptr<Image<unsigned char>> maskSource;
  std::shared_ptr<Image<unsigned char>> spareMask;  // the other of the two mask buffers
  // Set by the running pass: the mask it took and the views over it, released when it ends.
  std::shared_ptr<const Image<unsigned char>> passMask;
  ScaledSubImage<unsigned char> maskView;
  ScaledSubImage<unsigned char> reducedMaskView;
  std::map<int, int> trackedCounts;

  std::mutex resultsMutex;  // guards results3D and results2D
  std::unordered_map<int, Result3D> results3D;
  std::unordered_map<int, std::vector<RecognitionResult>> results2D;

  std::mutex frameMutex;  // guards cameraFrame, frameMetadata and the two flags below
  zentavio::sdk::ManagedCameraFrame cameraFrame;
  zentavio::sdk::CameraFrameMetadata frameMetadata;
  bool frameRefused = false;   // the frame's metadata cannot give a camera model
  bool refusalWarned = false;  // since the last frame that was not refused

  std::mutex localizerMutex;  // guards pendingLowPower
  int pendingLowPower = -1;   // -1 none, else the flag for the next pass
};

}  // namespace velmar
