#pragma once

// A rendered room with true camera poses, and whole runs of it through the tracker manager,
// the factory's hook, the external-pose tracker and its mapper.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/initialization/rendered_scene_test_support.h"
#include "engine/map/map_guards.h"
#include "engine/slam/ep_trevalon.h"
#include "engine/slam/external_pose_mapping.h"
#include "engine/tracking/external_pose_tracker.h"
#include "engine/tracking/tracker_manager_test_support.h"

namespace velmar::ep_trevalon_rendered_test {

using rendered_scene_test::PreparedFrame;
using rendered_scene_test::Scene;
using rendered_scene_test::Vector3d;
using TooN::makeVector;

// A VGA pinhole camera.
inline CameraModel_<float> vgaCamera() {
  CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, {500.0f, 500.0f, 319.5f, 239.5f}, 0);
  return camera;
}

// World y points down: a grass floor, two photo walls at z = 3.5 and a side wall at x = -3.
inline bool roomScene(Scene& scene, std::string& error) {
  return scene.add("grass.png", makeVector(-3.0, 1.2, -1.0), makeVector(6.0, 0.0, 0.0),
                   makeVector(0.0, 0.0, 4.5), error) &&
         scene.add("brick.png", makeVector(-3.0, -2.0, 3.5), makeVector(3.0, 0.0, 0.0),
                   makeVector(0.0, 3.2, 0.0), error) &&
         scene.add("motorcycle_left.png", makeVector(0.0, -2.0, 3.5), makeVector(3.0, 0.0, 0.0),
                   makeVector(0.0, 3.2, 0.0), error) &&
         scene.add("chelsea.png", makeVector(-3.0, -2.0, -1.0), makeVector(0.0, 0.0, 4.5),
                   makeVector(0.0, 3.2, 0.0), error);
}

inline TooN::SE3<float> lookingAt(const Vector3d& centre, const Vector3d& target) {
  return rendered_scene_test::lookAtPose(centre, target, 0.0, makeVector(0.0, -1.0, 0.0));
}

class EPTrevalonRenderedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    scene_ = new Scene;
    if (!roomScene(*scene_, error)) error_ = new std::string(error);
  }
  static void TearDownTestSuite() {
    delete scene_;
    delete error_;
    scene_ = nullptr;
    error_ = nullptr;
  }
  void SetUp() override {
    if (error_ != nullptr) GTEST_FAIL() << *error_;
  }

  inline static Scene* scene_ = nullptr;
  inline static std::string* error_ = nullptr;
};

// --- Whole runs through the tracker manager ---

// Starts the external-pose tracker at the first frame it sees, with that frame's key frame.
class PoseStartInitializer : public Initializer {
 public:
  explicit PoseStartInitializer(int32_t datasetId) : Initializer(datasetId), name_("instant") {
    initResult_.mode = kInitInstant;
  }
  void cancel() override { state_ = kIdle; }
  int32_t processFrame(const KeyFrame& frame) override {
    initResult_.firstKeyFrame = frame;
    return state_ = kInitialized;
  }
  void restart() override {}
  void writeStatistics(InternalStats::StatsCollection&) override {}
  TrackingResult* trackingResult() override { return &result_; }
  const std::string& name() const override { return name_; }

 private:
  std::string name_;
  TrackingResult result_;
};

// Keeps the point counts of the map summaries the mapper hands on.
class RecordingFeed : public ReconstructionFeed {
 public:
  void addTrackingResult(const TrackingResult&) override {}
  void scheduleDetection(CachedMapInfo& mapInfo) override {
    std::lock_guard<std::mutex> guard(mutex);
    counts.push_back(mapInfo.nPoints.load());
  }
  bool wantsTargetResults() override { return false; }

  std::mutex mutex;
  std::vector<int> counts;
};

inline constexpr int kRunDataset = 4;

// QVGA keeps the sanitizer build's runs short; the optimised tree's runs are VGA.
inline CameraModel_<float> qvgaCamera() {
  CameraModel_<float> camera;
  camera.setIntrinsics(320, 240, {250.0f, 250.0f, 159.5f, 119.5f}, 0);
  return camera;
}

// A camera frame's views: cameras 12 cm apart sliding along the back walls. The path is
// `pathFrames` frames long; a run may take only its first frames.
inline std::vector<TooN::SE3<float>> framePoses(int frame, int pathFrames, int views) {
  const double s = static_cast<double>(frame) / static_cast<double>(std::max(pathFrames - 1, 1));
  const Vector3d centre = makeVector(-2.0 + 3.6 * s, -0.3 + 0.1 * std::sin(6.0 * s), -0.2);
  const Vector3d target = makeVector(-1.6 + 2.8 * s, -0.9, 3.5);  // tilted up: no floor
  std::vector<TooN::SE3<float>> poses;
  for (int v = 0; v < views; ++v) {
    const Vector3d shift = makeVector(0.12 * v, 0.0, 0.0);
    poses.push_back(lookingAt(centre + shift, target + shift));
  }
  return poses;
}

// Every view of a run, rendered on three threads in frame order while the caller takes the
// frames: the manager works on one frame while the next ones render.
class RenderedRun {
 public:
  RenderedRun(const Scene& scene, int frames, int views,
              const CameraModel_<float>& camera = qvgaCamera(), int pathFrames = 0)
      : camera_(camera),
        views_(views),
        pathFrames_(pathFrames > 0 ? pathFrames : frames),
        promises_(static_cast<std::size_t>(frames)) {
    for (auto& promise : promises_) frames_.push_back(promise.get_future().share());
    for (int t = 0; t < 3; ++t) {
      workers_.push_back(std::async(std::launch::async, [this, &scene, frames, t] {
        for (int f = t; f < frames; f += 3) {
          std::vector<Layer<unsigned char>> images;
          for (const TooN::SE3<float>& pose : poses(f)) {
            images.push_back(rendered_scene_test::render(scene, camera_, pose, nullptr));
          }
          promises_[static_cast<std::size_t>(f)].set_value(std::move(images));
        }
      }));
    }
  }
  RenderedRun(const RenderedRun&) = delete;
  RenderedRun& operator=(const RenderedRun&) = delete;
  ~RenderedRun() {
    for (std::future<void>& worker : workers_) worker.wait();
  }

  int frames() const { return static_cast<int>(frames_.size()); }
  int views() const { return views_; }
  const CameraModel_<float>& camera() const { return camera_; }
  // The true poses of frame f's views.
  std::vector<TooN::SE3<float>> poses(int f) const { return framePoses(f, pathFrames_, views_); }
  // The views of frame f, waiting until they are rendered.
  const std::vector<Layer<unsigned char>>& frame(int f) const {
    return frames_[static_cast<std::size_t>(f)].get();
  }

 private:
  const CameraModel_<float> camera_;
  const int views_;
  const int pathFrames_;
  std::vector<std::promise<std::vector<Layer<unsigned char>>>> promises_;
  std::vector<std::shared_future<std::vector<Layer<unsigned char>>>> frames_;
  std::vector<std::future<void>> workers_;
};

struct ManagerRun {
  bool trackerMade = false;
  bool trackerTracking = false;
  bool mapperMade = false;
  std::size_t exported = 0;
  std::size_t cloud = 0;  // what the tracker's point cloud reports at the end
  double medianRelativeError = 0.0;
  double p95RelativeError = 0.0;
  bool duplicates = false;
  std::size_t maxPending = 0;
  std::vector<int> notified;
  float lastPoseX = 0.0f;
};

// How far a point lies from the nearest textured rectangle of the scene.
inline double distanceToSurfaces(const Scene& scene, const TooN::Vector<3, float>& point) {
  double nearest = std::numeric_limits<double>::infinity();
  const Vector3d x = makeVector<double>(point[0], point[1], point[2]);
  for (const rendered_scene_test::TexturedRectangle& r : scene.rectangles) {
    const Vector3d p = x - r.corner;
    const double a = std::clamp((p * r.edgeA) / (r.edgeA * r.edgeA), 0.0, 1.0);
    const double b = std::clamp((p * r.edgeB) / (r.edgeB * r.edgeB), 0.0, 1.0);
    const Vector3d d = p - a * r.edgeA - b * r.edgeB;
    nearest = std::min(nearest, std::sqrt(d * d));
  }
  return nearest;
}

// The frames through a tracker manager whose factory has the mapper hook (or not), for a dataset
// in external-pose mode; the tracker's cloud and summary are read after every frame. Without
// `synchronous` the mapper's batches run on the worker pool; before each frame the caller waits
// for the running batch, reading the cloud and the summary meanwhile as a renderer would, so
// that the tracker hands the same batches as in a synchronous run. Each exported point's error
// is its distance to the room's surfaces over its depth in the view that sees it most
// centrally.
inline ManagerRun runThroughManager(const Scene& scene, const RenderedRun& images, bool withHook,
                                    bool synchronous = true) {
  tracker_manager_test::ManagerFixture fixture;
  fixture.settings.synchronous = synchronous;
  auto collection = std::make_shared<MapCollection>();
  collection->addMap();
  fixture.activate(kRunDataset, collection);
  auto feed = std::make_shared<RecordingFeed>();
  fixture.feed = feed;
  TrackerManager& manager = fixture.manager;
  manager.targetModes[kRunDataset] = 5;
  ExternalPoseMapping* mapping = nullptr;
  if (withHook) {
    installExternalPoseMapperHook(manager.factory);
    // Remembers what the installed hook made, to look at its pending list.
    manager.factory.externalPoseMapperHook = [installed = manager.factory.externalPoseMapperHook,
                                              &mapping](Map* map, bool synchronous,
                                                        int32_t number) {
      std::unique_ptr<ExternalPoseMapper> made = installed(map, synchronous, number);
      mapping = dynamic_cast<ExternalPoseMapping*>(made.get());
      return made;
    };
  }
  manager.initializer = std::make_shared<PoseStartInitializer>(kRunDataset);

  ManagerRun run;
  const int frames = images.frames();
  const CameraModel_<float>& camera = images.camera();
  std::vector<TooN::SE3<float>> allPoses;
  std::vector<PointXYZ> cloud;
  CachedMapInfo summary;
  for (int f = 0; f < frames; ++f) {
    if (mapping != nullptr) {
      while (!mapping->readyForKeyFrame()) {
        manager.trackers.front()->pointCloud(cloud);
        mapping->copyMapInfo(summary);
        std::this_thread::yield();
      }
      // No batch runs now: the pending list is the mapper's to read.
      run.maxPending = std::max(run.maxPending, mapping->mapper().pendingKeyFrames.size());
    }
    manager.activatePendingTrackers();
    manager.frame.levels.clear();
    const std::vector<TooN::SE3<float>> poses = images.poses(f);
    for (std::size_t v = 0; v < poses.size(); ++v) {
      KeyFrame keyFrame = tracker_manager_test::keyFrameWith(images.frame(f)[v]);
      keyFrame.setCameraModel(camera);
      keyFrame.setExternalPose(poses[v]);
      manager.frame.levels.push_back(keyFrame);
      allPoses.push_back(poses[v]);
    }
    ++manager.frame.currentFrameId;
    bool active = false;
    manager.processFrame(TooN::SE3<float>(), active, false);
    if (manager.trackers.empty()) continue;
    manager.trackers.front()->pointCloud(cloud);
    if (mapping != nullptr) mapping->copyMapInfo(summary);
  }
  if (mapping != nullptr) {
    while (!mapping->readyForKeyFrame()) std::this_thread::yield();
    run.maxPending = std::max(run.maxPending, mapping->mapper().pendingKeyFrames.size());
  }
  if (!manager.trackers.empty()) {
    manager.trackers.front()->pointCloud(cloud);
    run.cloud = cloud.size();
  }
  ExtPoseTracker* tracker = manager.trackers.empty()
                                ? nullptr
                                : dynamic_cast<ExtPoseTracker*>(manager.trackers.front().get());
  run.trackerMade = tracker != nullptr;
  if (tracker == nullptr) return run;
  run.trackerTracking = tracker->isTracking();
  run.lastPoseX = tracker->pose().get_translation()[0];
  run.mapperMade = mapping != nullptr;
  {
    std::lock_guard<std::mutex> guard(feed->mutex);
    run.notified = feed->counts;
  }
  if (mapping == nullptr) return run;

  const std::vector<ExportedPoint>& exported = mapping->mapper().exportedPoints;
  run.exported = exported.size();
  const float centreU = 0.5f * static_cast<float>(camera.cameraWidth - 1);
  const float centreV = 0.5f * static_cast<float>(camera.cameraHeight - 1);
  std::vector<double> errors;
  std::set<std::tuple<float, float, float>> seen;
  for (const ExportedPoint& point : exported) {
    if (!seen.insert({point.x, point.y, point.z}).second) run.duplicates = true;
    const TooN::Vector<3, float> world = makeVector(point.x, point.y, point.z);
    const TooN::SE3<float>* central = nullptr;
    float bestOffset = std::numeric_limits<float>::infinity();
    for (const TooN::SE3<float>& pose : allPoses) {
      const TooN::Vector<3, float> c = pose * world;
      float u = 0.0f;
      float v = 0.0f;
      if (!(c[2] > 0.1f) || !camera.project(c[0] / c[2], c[1] / c[2], u, v)) continue;
      const float offset = std::hypot(u - centreU, v - centreV);
      if (offset < bestOffset) {
        bestOffset = offset;
        central = &pose;
      }
    }
    double error = std::numeric_limits<double>::infinity();
    if (central != nullptr) error = distanceToSurfaces(scene, world) / ((*central) * world)[2];
    errors.push_back(error);
  }
  if (!errors.empty()) {
    std::sort(errors.begin(), errors.end());
    run.medianRelativeError = errors[errors.size() / 2];
    run.p95RelativeError = errors[errors.size() * 95 / 100];
  }
  return run;
}

// What every whole run with the hook must show: enough points, accurate ones, none exported
// twice, the pending list bounded, and the tracker's cloud and the summaries reaching the
// factory's callback growing with the export.
inline void expectSoundRun(const ManagerRun& run, std::size_t minExported, double maxMedian,
                           double maxP95) {
  EXPECT_GE(run.exported, minExported);
  EXPECT_EQ(run.cloud, run.exported);
  EXPECT_LE(run.medianRelativeError, maxMedian);
  EXPECT_LE(run.p95RelativeError, maxP95);
  EXPECT_FALSE(run.duplicates);
  EXPECT_LE(run.maxPending, EPTrevalon::kMaxPendingKeyFrames);
  ASSERT_FALSE(run.notified.empty());
  EXPECT_TRUE(std::is_sorted(run.notified.begin(), run.notified.end()));
  EXPECT_LE(run.exported - static_cast<std::size_t>(run.notified.back()), 1u);
  ::testing::Test::RecordProperty("exported", static_cast<int>(run.exported));
  ::testing::Test::RecordProperty("medianRelativeError", std::to_string(run.medianRelativeError));
  ::testing::Test::RecordProperty("p95RelativeError", std::to_string(run.p95RelativeError));
}

// A pool run's export is within 10 % of the synchronous run's on the same frames.
inline void expectPoolRunLike(const ManagerRun& pooled, const ManagerRun& synchronous) {
  EXPECT_TRUE(pooled.trackerTracking);
  const double difference =
      std::abs(static_cast<double>(pooled.exported) - static_cast<double>(synchronous.exported));
  EXPECT_LE(difference, 0.1 * static_cast<double>(synchronous.exported))
      << pooled.exported << " pooled, " << synchronous.exported << " synchronous";
  ::testing::Test::RecordProperty("synchronousExported", static_cast<int>(synchronous.exported));
}

}  // namespace velmar::ep_trevalon_rendered_test
