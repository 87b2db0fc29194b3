#pragma once

#include <TooN/se3.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/compute/level.h"
#include "engine/foundation/image/interest_point.h"
#include "engine/frame/frame_timer.h"
#include "engine/frame/multi_frame.h"
#include "engine/frame/service_settings.h"
#include "engine/recognition/dataset_base.h"
#include "engine/recognition/map_collection.h"
#include "engine/recognition/map_manager.h"
#include "engine/tracking/external_pose_mapper.h"
#include "engine/tracking/initializer.h"
#include "engine/tracking/slam_tracker_base.h"
#include "engine/tracking/tracker_base.h"
#include "engine/tracking/tracker_manager.h"

namespace velmar::tracker_manager_test {

// A column-major pose matrix with identity rotation and the given translation.
inline std::array<float, 16> translationMatrix(float x, float y, float z) {
  std::array<float, 16> m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  m[12] = x;
  m[13] = y;
  m[14] = z;
  return m;
}

// A scripted tracker: stays tracking until stopped, reports `reportedRuntimeMs` as its
// runtime and counts what the manager asks of it. Never of the patch-tracker kind: the manager
// reaches patch trackers as such.
class FakeTracker : public TrackerBase {
 public:
  FakeTracker(int32_t datasetId, std::string trackerName, int32_t trackerKind = kHybridTracker)
      : TrackerBase(trackerKind, datasetId) {
    name = std::move(trackerName);
    tracking = true;
  }

  void start(const CameraModel_<float>&, const InitResult& init) override {
    ++starts;
    startedWith = init;
    tracking = true;
  }
  bool processFrame(const MultiFrame& frame) override {
    processedFrames.push_back(frame.currentFrameId);
    runtimeMs = reportedRuntimeMs;
    return wantsNextFrame;
  }
  void reset() override {}
  void writeStatistics(InternalStats::StatsCollection&) override {}
  TrackingResult* result() override { return &trackingResult; }
  void setInitializationPose(const float*) override {}
  void stop() override {
    ++stops;
    tracking = false;
  }
  bool isTracking() override { return tracking; }
  std::array<int32_t, 4> boundingBox() override { return {0, 0, 0, 0}; }

  TrackingResult trackingResult;
  double reportedRuntimeMs = 1.0;
  bool wantsNextFrame = false;
  std::vector<int32_t> processedFrames;
  int starts = 0;
  int stops = 0;
  InitResult startedWith;
};

// A SLAM tracker at a fixed pose.
class FakeSlamTracker : public SlamTrackerBase {
 public:
  explicit FakeSlamTracker(const SlamTrackerRequest& request)
      : SlamTrackerBase(request.kind, request.datasetId), request(request) {
    tracking = true;
    name = (request.map != nullptr ? request.map->name() : std::string()) + "_" +
           std::to_string(request.number);
  }

  void start(const CameraModel_<float>&, const InitResult& init) override {
    ++starts;
    startedWith = init;
  }
  bool processFrame(const MultiFrame&) override { return false; }
  void reset() override {}
  void writeStatistics(InternalStats::StatsCollection&) override {}
  TrackingResult* result() override { return &trackingResult; }
  void setInitializationPose(const float*) override {}
  void stop() override { tracking = false; }
  bool isTracking() override { return tracking; }
  std::array<int32_t, 4> boundingBox() override { return {0, 0, 0, 0}; }
  TooN::SE3<float> currentPose() override { return pose; }
  void copyMapperState(MapScales& state) override { state.xAvg = copiedValue; }
  void setMapInfoCallback(std::function<void(CachedMapInfo&)> callback) override {
    mapInfoCallback = std::move(callback);
  }

  SlamTrackerRequest request;
  TrackingResult trackingResult;
  TooN::SE3<float> pose;
  double copiedValue = 7.0;
  int starts = 0;
  InitResult startedWith;
  std::function<void(CachedMapInfo&)> mapInfoCallback;
};

// A mapper that records what it was given.
class FakeMapper : public ExternalPoseMapper {
 public:
  void setEnabled(bool value) override { enabled = value; }
  void start(const InitResult&) override { ++starts; }
  void reset() override { ++resets; }
  bool readyForKeyFrame() override { return ready; }
  void addKeyFrames(const std::vector<KeyFrame>& keyFrames) override {
    batches.push_back(keyFrames);
  }
  void writeStatus(InternalStats::StatsCollection&) override {}
  void copyState(MapScales& state) override { state.zAvg = 3.0; }
  void pointCloud(std::vector<PointXYZ>&) override {}
  void setMapInfoCallback(std::function<void(CachedMapInfo&)> callback) override {
    mapInfoCallback = std::move(callback);
  }

  bool enabled = false;
  bool ready = true;
  int starts = 0;
  int resets = 0;
  std::vector<std::vector<KeyFrame>> batches;
  std::function<void(CachedMapInfo&)> mapInfoCallback;
};

// An image-target dataset without content.
class FakeImageDataset : public DatasetBase {
 public:
  bool isLoaded() const override { return true; }
  int32_t version() const override { return 0; }
  int64_t size() const override { return 0; }
  void collectTargetInfos(DatasetDescription&) const override {}
  std::vector<std::string> targetNames() const override { return {}; }
  int32_t kind() const override { return kImageTargetKind; }
};

// A dataset registry with settable answers; safe to call from several threads.
class FakeMapManager : public MapManager {
 public:
  ReturnStatus activateDataset(int) override { return {}; }
  ReturnStatus deactivateDataset(int) override { return {}; }
  ReturnStatus destroyDataset(int) override { return {}; }
  void createMapCollection(int) override {}
  ReturnStatus addDataset(int, const std::shared_ptr<DatasetBase>&) override { return {}; }
  std::map<int, std::shared_ptr<DatasetBase>> activeDatasets() override {
    std::lock_guard<std::mutex> guard(mutex);
    return active;
  }
  std::shared_ptr<DatasetBase> dataset(int id) override {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = active.find(id);
    return found == active.end() ? nullptr : found->second;
  }
  ReturnStatus changeDatasetPropertiesForTarget(int, const TargetTrackingProperties&,
                                                std::function<void(bool, bool)>) override {
    return {};
  }
  TargetTrackingProperties targetProperties(int id, const std::string& name) override {
    std::lock_guard<std::mutex> guard(mutex);
    TargetTrackingProperties& entry = properties[{id, name}];
    entry.targetName = name;
    return entry;
  }
  bool isTargetExtended(int id, const std::string&) override {
    std::lock_guard<std::mutex> guard(mutex);
    return extendedDatasets.count(id) > 0;
  }
  bool isPyramidRequired(int, const std::string&) override { return false; }
  bool mapHasEdgeModel(int, const std::string&) override { return false; }
  TargetInfo targetInformation(int, const std::string&) override { return {}; }
  ReturnStatus resetExtendedCollection(int) override { return {}; }
  std::shared_ptr<MapCollection> extendedCollection(int id) override {
    std::lock_guard<std::mutex> guard(mutex);
    auto found = collections.find(id);
    return found == collections.end() ? nullptr : found->second;
  }
  std::array<bool, 3> activeKindFlags() override { return {false, false, false}; }

  std::mutex mutex;  // guards everything below
  std::map<int, std::shared_ptr<DatasetBase>> active;
  std::map<std::pair<int, std::string>, TargetTrackingProperties> properties;
  std::set<int> extendedDatasets;
  std::map<int, std::shared_ptr<MapCollection>> collections;
};

inline PendingTracker pendingEntry(int32_t datasetId, std::shared_ptr<TrackerBase> tracker) {
  PendingTracker entry;
  entry.targetId = datasetId;
  entry.tracker = std::move(tracker);
  return entry;
}

// A key frame with the level-0 image and `points` interest points.
inline KeyFrame keyFrameWith(const Layer<unsigned char>& image, std::size_t points = 0) {
  KeyFrame keyFrame;
  keyFrame->levels.resize(1);
  keyFrame->levels[0].im = image;
  keyFrame->features.resize(points);
  return keyFrame;
}

// A manager wired to fakes: synchronous (disposal inline), no recogniser or plane detection.
// Each update gets a new key frame from `makeFrame` (trackers keep the previous one); by
// default one without pixels, on which patch trackers keep their state.
// Not the engine service's update, which lies in a layer above this folder: unlike it, this
// one runs processFrame even while idle, so idle recognition is tested through the service.
struct ManagerFixture {
  ManagerFixture() : settings(true), manager(timer, settings, mapManager, recognizer, feed) {
    mapManager = fakeMapManager;
    manager.frame.levels.emplace_back();
    manager.frame.pyramidBuilt = true;
    manager.frame.hasFrames = true;
  }

  // One update, timed from its start as the engine service times it: activation, then the
  // trackers on a new frame.
  bool update() {
    timer.start();
    manager.activatePendingTrackers();
    manager.frame.levels.front() = makeFrame();
    ++manager.frame.currentFrameId;
    bool active = false;
    manager.processFrame(TooN::SE3<float>(), active, false);
    return active;
  }

  std::shared_ptr<FakeTracker> addTracker(int32_t datasetId, const std::string& name) {
    auto tracker = std::make_shared<FakeTracker>(datasetId, name);
    manager.trackers.push_back(tracker);
    return tracker;
  }

  void activate(int id, std::shared_ptr<DatasetBase> dataset) {
    std::lock_guard<std::mutex> guard(fakeMapManager->mutex);
    fakeMapManager->active[id] = std::move(dataset);
  }

  FrameTimer timer;
  ServiceSettings settings;
  std::shared_ptr<FakeMapManager> fakeMapManager = std::make_shared<FakeMapManager>();
  std::shared_ptr<MapManager> mapManager;
  std::shared_ptr<RecognizerService> recognizer;
  std::shared_ptr<ReconstructionFeed> feed;
  TrackerManager manager;
  std::function<KeyFrame()> makeFrame = [] { return KeyFrame(); };
};

}  // namespace velmar::tracker_manager_test
