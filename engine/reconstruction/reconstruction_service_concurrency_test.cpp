/*
 * Exercises ReconstructionService from outside: mode and filter settings, statistics, depth
 * frames, hit tests, plane publishing, and the scheduling of detection runs on a shared thread
 * pool. Most inputs are synthetic: generated plane scenes become point lists or mapper summaries,
 * detection turns them into planes, and results are compared with values known from the scene.
 * Runs are started directly through detectPlanesFromPoints or queued by onMapUpdated on one pool
 * lane. Tests that queue runs observe that lane through small helpers and wait until it is idle
 * before reading results. The pool and the random engine are process-wide, so tests seed the
 * engine and leave the pool running for those that follow.
 */
#include "engine/reconstruction/reconstruction_service.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <TooN/TooN.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <iostream>
#include <set>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "engine/configuration/reconstruction_configuration.h"
#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/random_engine.h"
#include "engine/foundation/compute/thread_pool.h"
#include "engine/foundation/serialization/zip_bin_stream.h"
#include "engine/reconstruction/plane_scene_test_support.h"
#include "engine/tracking/cached_map_info.h"

namespace velmar {
namespace {

using plane_scene::clearScreenPoints;
using plane_scene::quarterDepth;
using plane_scene::SceneCamera;
using plane_scene::SceneHit;
using plane_scene::traceScene;

using zentavio::sdk::CameraFrame;
using zentavio::sdk::ManagedCameraFrame;

TEST(ReconstructionServiceTest, ModeAndFilter) {
  ReconstructionService service(true);
  EXPECT_EQ(service.getPlaneDetectionMode(), 0);
  EXPECT_EQ(service.getPlaneFilter(), 15);

  // The list ends with 3 rather than the initial 0, so the refusal below can show that the last
  // accepted mode is kept and not reset to the default.
  for (uint8_t mode : {1, 3, 7, 0, 3}) {
    const ReturnStatus status = service.setPlaneDetectionMode(mode);
    EXPECT_TRUE(status.success);
    EXPECT_EQ(status.message, "");
    EXPECT_EQ(service.getPlaneDetectionMode(), mode);
  }
  // 5 lies between the accepted values 3 and 7, so acceptance is decided per value and not by an
  // upper limit.
  const ReturnStatus refused = service.setPlaneDetectionMode(5);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message,
            "unsupported plane detection mode set. currently no triangulation is supported by "
            "plane detection");
  EXPECT_EQ(service.getPlaneDetectionMode(), 3);  // the previous mode stays

  service.setPlaneFilter(6);
  EXPECT_EQ(service.getPlaneFilter(), 6);
}

// Three point-cloud entries whose plane statistics hold stale values of an earlier run.
void fillThreeEntries(InternalStats::StatsCollection& statistics) {
  // Clearing before resizing gives three freshly built entries even when the caller passes a
  // collection that an earlier step already filled, as the statistics test does.
  statistics.pointCloudEvolution.clear();
  statistics.pointCloudEvolution.resize(3);
  for (InternalStats::PointCloudEvolutionEntry& entry : statistics.pointCloudEvolution) {
    InternalStats::PlanesStat& planes = entry.planesStats;
    planes.sceneTitle = "office";
    planes.time = 12.0;
    planes.gravity = {1.0f, 2.0f, 3.0f};
    planes.planes.resize(2);
    planes.positions = {1.0f, 2.0f, 3.0f};
    planes.owningPlane = {0};
    planes.used = {1.0f};
    planes.observationCounts = {4};
    planes.knnDistMean = 0.5;
    planes.inlierRatio = 0.9;
    planes.distMeanInliers = 0.01;
    planes.groundTruthDist = 1.0;
    planes.groundTruthCoverage = 1.0;
    planes.groundTruthDistThresh = 1.0;
    planes.groundTruthCoverageThresh = 1.0;
    planes.groundTruthInlierRatio = 0.75;  // not a key the writers touch
    planes.testValid = true;
    planes.cntPlaneIds = 2;
    planes.cntPointsValid = planes.cntPointsInitialized = planes.cntPointsValidParallax = 7;
    planes.cntPointsValidMeasurements = planes.cntPointsValidInBB = planes.cntPointsTotal = 7;
    planes.frameNbr = 9;
  }
}

// The values the writers set, side by side.
auto runValues(const InternalStats::PlanesStat& planes) {
  // Leaves out sceneTitle, the coverage fields and the remaining counts, and compares the inner
  // plane list by size alone. Time is enough to reveal a write: it starts at 12.0, while the
  // writers store 0.0 or -1.0.
  return std::make_tuple(planes.time, planes.gravity, planes.planes.size(), planes.positions,
                         planes.owningPlane, planes.used, planes.observationCounts,
                         planes.knnDistMean, planes.inlierRatio, planes.distMeanInliers,
                         planes.groundTruthDist, planes.testValid, planes.cntPlaneIds,
                         planes.cntPointsValid, planes.cntPointsTotal);
}

// Time and gravity are parameters because they are where the two writers differ; everything else
// from the stale entry must have been emptied or zeroed. It fits only an entry written when no run
// has left results.
void expectRunFields(const InternalStats::PlanesStat& planes, double time,
                     const std::vector<float>& gravity) {
  EXPECT_EQ(planes.time, time);
  EXPECT_EQ(planes.gravity, gravity);
  EXPECT_TRUE(planes.planes.empty());
  EXPECT_TRUE(planes.positions.empty());
  EXPECT_TRUE(planes.owningPlane.empty());
  EXPECT_TRUE(planes.used.empty());
  EXPECT_TRUE(planes.observationCounts.empty());
  EXPECT_EQ(planes.knnDistMean, 0.0);
  EXPECT_EQ(planes.inlierRatio, 0.0);
  EXPECT_EQ(planes.distMeanInliers, 0.0);
  EXPECT_EQ(planes.groundTruthDist, 0.0);
  EXPECT_EQ(planes.groundTruthCoverage, 0.0);
  EXPECT_EQ(planes.groundTruthDistThresh, 0.0);
  EXPECT_EQ(planes.groundTruthCoverageThresh, 0.0);
  EXPECT_FALSE(planes.testValid);
  EXPECT_EQ(planes.cntPlaneIds, 0);
  for (int count :
       {planes.cntPointsValid, planes.cntPointsInitialized, planes.cntPointsValidParallax,
        planes.cntPointsValidMeasurements, planes.cntPointsValidInBB, planes.cntPointsTotal}) {
    EXPECT_EQ(count, 0);
  }
  // Keys the writers leave alone.
  EXPECT_EQ(planes.sceneTitle, "office");
  // The values set by fillThreeEntries serve as sentinels here: a writer that replaced the whole
  // entry with a default one would lose 0.75 and 9.
  EXPECT_EQ(planes.groundTruthInlierRatio, 0.75);
  EXPECT_EQ(planes.frameNbr, 9);
}

TEST(ReconstructionServiceTest, StatisticsFillTheSelectedEntryOnly) {
  ReconstructionService service(true);
  using Write = void (ReconstructionService::*)(InternalStats::StatsCollection&, int32_t);
  // Both writers share one signature, so a member pointer puts them through the same out-of-range
  // checks.
  for (Write write :
       {&ReconstructionService::writeStatistics, &ReconstructionService::writeEmptyStatistics}) {
    // With three entries the valid indices are 0 to 2: 3 is the first one past the end and 5 lies
    // further out. Either must leave all three entries as they were.
    for (int32_t index : {3, 5}) {
      SCOPED_TRACE(index);
      InternalStats::StatsCollection statistics;
      InternalStats::StatsCollection before;
      fillThreeEntries(statistics);
      fillThreeEntries(before);
      (service.*write)(statistics, index);
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(runValues(statistics.pointCloudEvolution[i].planesStats),
                  runValues(before.pointCloudEvolution[i].planesStats));
      }
    }
    // A negative index means the last entry, which an empty collection does not have. The call
    // must return without computing a position from size 0 and without adding an entry.
    InternalStats::StatsCollection none;
    (service.*write)(none, -1);
    EXPECT_TRUE(none.pointCloudEvolution.empty());
  }

  struct Case {
    int32_t index;
    std::size_t filled;
  };
  // Negative indices do not count back from the end: -1 and -7 both select entry 2, while 0 and 1
  // select themselves.
  for (const Case& c : {Case{-1, 2}, Case{-7, 2}, Case{0, 0}, Case{1, 1}}) {
    SCOPED_TRACE(c.index);
    InternalStats::StatsCollection statistics;
    fillThreeEntries(statistics);
    service.writeStatistics(statistics, c.index);
    // No run has happened and no device gravity was set, so the lists are empty, the counts are
    // zero and gravity falls back to (0, 0, -1).
    expectRunFields(statistics.pointCloudEvolution[c.filled].planesStats, 0.0, {0.0f, 0.0f, -1.0f});
    for (std::size_t i = 0; i < 3; ++i) {
      if (i != c.filled) {
        // 12.0 is the stale time from fillThreeEntries; finding it still there shows that the
        // neighbouring entries were not written.
        EXPECT_EQ(statistics.pointCloudEvolution[i].planesStats.time, 12.0);
      }
    }
  }

  InternalStats::StatsCollection statistics;
  fillThreeEntries(statistics);
  // Device gravity reaches the statistics without a detection run in between, since the writer
  // takes the current value when it is called.
  service.setDeviceGravity({0.0f, 0.5f, -0.866f});
  service.writeStatistics(statistics, -1);
  EXPECT_EQ(statistics.pointCloudEvolution[2].planesStats.gravity,
            (std::vector<float>{0.0f, 0.5f, -0.866f}));

  // Refilled so that the stale values are back. The device gravity set above still holds, yet the
  // empty writer stores a zero vector and a time of -1.0.
  fillThreeEntries(statistics);
  service.writeEmptyStatistics(statistics, -1);
  expectRunFields(statistics.pointCloudEvolution[2].planesStats, -1.0, {0.0f, 0.0f, 0.0f});
}

// A delivered frame of a 640 x 480 camera (60 degrees across) whose depth buffers are kept the
// way the camera service keeps them for a consumer that retained the frame.
ManagedCameraFrame depthFrame(const float* depth, const uint8_t* confidence, int width,
                              int height, int32_t depthBytes, int32_t confidenceBytes,
                              bool cameraTransform, bool retained = true) {
  // Size and byte counts are separate arguments so that a caller can describe a buffer that does
  // not match its dimensions. Retaining comes first, then the copy between lock and unlock. With
  // retained false the frame carries just the raw pointers, and the service does not accept it as
  // a depth frame.
  CameraFrame frame;
  frame.id = 4;
  frame.metadata = zentavio::sdk::CameraFrameMetadata(
      60.0f, zentavio::sdk::Size<int>(640, 480), zentavio::sdk::CameraPosition::Back, 7, 0);
  frame.depthInfo = zentavio::sdk::CameraFrameDepthInfo(zentavio::sdk::Size<int>(width, height),
                                                        depthBytes, confidenceBytes);
  frame.depthData = depth;
  frame.depthAuxiliaryData = confidence;
  frame.hasCameraTransform = cameraTransform;
  ManagedCameraFrame managed(frame);
  if (retained) {
    managed.retainData();
    managed.lock();
    managed.copyRetainedData();
    managed.unlock();
  }
  return managed;
}

ManagedCameraFrame frameWith(const float* depth, bool cameraTransform, bool retained = true) {
  // Four floats for 2 x 2 pixels make 16 bytes. A null depth pointer is paired with 0 bytes, so
  // the frame then describes no depth at all instead of a missing buffer.
  return depthFrame(depth, nullptr, 2, 2, depth == nullptr ? 0 : 16, 0, cameraTransform,
                    retained);
}

TEST(ReconstructionServiceTest, DepthFrameNeedsRetainedDepthOfItsSizeAndACameraPose) {
  const float depth[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  const uint8_t confidence[4] = {255, 255, 255, 255};
  struct Case {
    const char* label;
    ManagedCameraFrame frame;
    bool expected;
  };
  // Depth needs width * height * 4 bytes and confidence width * height. For 2 x 2 that is 16 and
  // 4, so 12 and 3 are each one pixel short; 3 x 2 would need 24 bytes but has 16. Confidence may
  // be absent, but if present it must have the full size.
  const Case cases[] = {
      {"placeholder", ManagedCameraFrame(), false},
      {"no depth, no pose", frameWith(nullptr, false), false},
      {"depth only", frameWith(depth, false), false},
      {"pose only", frameWith(nullptr, true), false},
      {"depth and pose", frameWith(depth, true), true},
      {"depth and pose, not retained", frameWith(depth, true, false), false},
      {"fewer depth bytes than described", depthFrame(depth, nullptr, 2, 2, 12, 0, true), false},
      {"described larger than the buffer", depthFrame(depth, nullptr, 3, 2, 16, 0, true), false},
      {"with confidence", depthFrame(depth, confidence, 2, 2, 16, 4, true), true},
      {"fewer confidence bytes", depthFrame(depth, confidence, 2, 2, 16, 3, true), false},
  };
  ReconstructionService service(false);
  ReconstructionFeed& feed = service;
  EXPECT_FALSE(service.hasDepthFrame());
  // One service receives all the cases in turn, so order matters: "not retained" follows an
  // accepted frame and shows that an unusable frame replaces the earlier one instead of leaving it
  // in force.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    service.setCameraFrame(c.frame);
    EXPECT_EQ(service.hasDepthFrame(), c.expected);
    // The feed asks for target results exactly when a usable depth frame is present, so both
    // answers are checked against the same expectation.
    EXPECT_EQ(feed.wantsTargetResults(), c.expected);
  }
}

TEST(ReconstructionServiceTest, WithoutCameraMatricesNothingIsHitOrPublished) {
  ReconstructionService service(true);
  ASSERT_TRUE(service.setPlaneDetectionMode(3).success);
  const float depth[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  service.setCameraFrame(frameWith(depth, true));

  // A recognisable value that no hit would produce. The comparisons below show that a failed hit
  // test leaves the caller's point and normal untouched, so callers may keep their previous
  // values.
  const std::array<float, 3> marker{7.0f, 8.0f, 9.0f};
  std::array<float, 3> point = marker;
  EXPECT_FALSE(service.hitTest(0.5f, 0.5f, {{0.0f, 0.0f, 1.0f}, {0.1f, 0.0f, 1.0f}}, point));
  EXPECT_EQ(point, marker);
  std::optional<std::array<float, 3>> normal = marker;
  EXPECT_FALSE(service.hitTestDepth(0.5f, 0.5f, point, normal));
  EXPECT_EQ(point, marker);
  EXPECT_EQ(normal, marker);

  FrameResult result;
  // Prefilled so that the empty list afterwards proves getPlanes clears old content, even though
  // there is nothing to publish in mode 3.
  result.planes.resize(2);
  result.planes[0].id = 3;
  service.getPlanes(result);
  EXPECT_TRUE(result.planes.empty());

  // An invalid tracking result supplies no camera.
  ReconstructionFeed& feed = service;
  feed.addTrackingResult(TrackingResult());
  EXPECT_FALSE(service.hitTest(0.5f, 0.5f, {{0.0f, 0.0f, 1.0f}}, point));
  EXPECT_EQ(point, marker);
}

// The pool belongs to the process-wide compute engine, so every service in these tests shares it.
// Work left queued by one test would be seen by the next.
ThreadPool& pool() { return *cmp::ComputeEngine::instance()->pool; }

// Holds lane 2's single worker until unblocked.
class LaneBlocker {
 public:
  // Returns only once the task is executing. Without that wait the blocker could still be in the
  // queue, and a caller could not rely on the lane being occupied.
  LaneBlocker() {
    done_ = pool().enqueue(
        [this] {
          running_.set_value();
          release_.get_future().wait();
        },
        ReconstructionService::kRunLane);
    running_.get_future().wait();
  }
  ~LaneBlocker() { unblock(); }
  void unblock() {
    // Needed because a test may unblock explicitly and the destructor then calls again; setting
    // the same promise twice would throw std::future_error.
    if (released_) return;
    released_ = true;
    release_.set_value();
    // The task captures this and uses both promises, so it has to end before the members are
    // destroyed.
    done_.wait();
  }

 private:
  std::promise<void> running_;
  std::promise<void> release_;
  std::future<void> done_;
  bool released_ = false;
};

// Lane tasks carry no other mark that the helpers rely on: the priority alone tells a detection
// run from something like the blocker's task.
bool isRun(const PoolTaskData& task) { return task.priority == ReconstructionService::kRunPriority; }

std::size_t queuedRuns() {
  std::size_t count = 0;
  // The predicate returns false for each task so that the search does not stop at a match; the
  // counting is done as a side effect.
  pool().anyQueuedTask(ReconstructionService::kRunLane, [&count](const PoolTaskData& task) {
    count += isRun(task) ? 1 : 0;
    return false;
  });
  return count;
}

// Waits until no detection run waits or executes on lane 2.
void waitForRuns(const ReconstructionService& service) {
  // Three conditions are needed because a run passes through stages: waiting in the queue,
  // executing in the service, and finished there but not yet marked finished by the pool. The last
  // check also catches a run that left the queue after the first check. Queued and current runs
  // are counted for the whole lane, not for this service alone.
  while (service.runExecuting() || queuedRuns() > 0 ||
         pool().anyUnfinishedCurrentTask(ReconstructionService::kRunLane, isRun)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A mapper's summary of the first `count` points of a growing cloud.
void fillSummary(CachedMapInfo& info, const plane_scene::GrowingCloud& cloud, std::size_t count,
                 int ownerId = 3) {
  // Clears or reassigns every list, so one summary object can be reused for growing and shrinking
  // counts. count must not exceed the cloud's size, because positions are indexed and the other
  // lists are copied by iterator range. All the lists end up with the same length, which tests
  // then break on purpose.
  info.mapPoints.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const Eigen::Vector3f& p = cloud.positions[i];
    info.mapPoints.push_back(TooN::makeVector(p.x(), p.y(), p.z()));
  }
  info.pointInitialized.assign(count, true);
  info.maxParallax.assign(cloud.parallax.begin(), cloud.parallax.begin() + count);
  info.nMeasurements.assign(cloud.keyFrameCounts.begin(), cloud.keyFrameCounts.begin() + count);
  info.nKeyFrames = 40;
  info.nPoints = static_cast<int>(count);
  info.medianSceneDepthMean = 2.0f;
  // The owner id travels with the queued pool task, which lets a test tell which summary a waiting
  // run belongs to.
  info.ownerId = ownerId;
}

const plane_scene::PlaneScene& threePlaneScene() {
  // Built on the first call and shared by reference afterwards. The fixed seed keeps the points
  // the same from one execution to the next.
  static const plane_scene::PlaneScene scene = [] {
    plane_scene::SceneOptions options;
    options.totalPoints = 6000;
    options.outlierFraction = 0.05;
    options.seed = 5;
    return plane_scene::floorTableAndWall(options);
  }();
  return scene;
}

const plane_scene::PlaneScene& floorAndWallScene() {
  static const plane_scene::PlaneScene scene = [] {
    plane_scene::SceneOptions options;
    options.totalPoints = 3000;
    options.outlierFraction = 0.05;
    return plane_scene::floorAndWall(options);
  }();
  return scene;
}

std::vector<std::array<float, 3>> pointsOf(const plane_scene::PlaneScene& scene) {
  std::vector<std::array<float, 3>> points;
  // Keeps the scene's order, so index i still matches keyFrameCounts[i] and parallax[i] when the
  // lists are passed together.
  for (const Eigen::Vector3f& p : scene.positions) points.push_back({p.x(), p.y(), p.z()});
  return points;
}

TEST(ReconstructionServiceTest, CameraMatricesFromTrackingResults) {
  // An oblique axis gives a rotation with no convenient symmetry, so a transposed matrix or
  // swapped rows would miss the expected position and axis.
  const Eigen::Matrix3f r =
      Eigen::AngleAxisf(0.4f, Eigen::Vector3f(0.2f, 1.0f, 0.3f).normalized()).toRotationMatrix();
  Eigen::Matrix4f pose = Eigen::Matrix4f::Identity();
  pose.topLeftCorner<3, 3>() = r;
  pose.topRightCorner<3, 1>() = Eigen::Vector3f(0.3f, -0.2f, 1.5f);
  // With x_cam = R * x + t the camera centre is the point that maps to zero, hence x = -R^T * t.
  const Eigen::Vector3f centre = -r.transpose() * Eigen::Vector3f(0.3f, -0.2f, 1.5f);
  // The same transform is supplied once as target pose and once as camera pose, with identity for
  // the other. The service combines the two, so both ways must give the same centre and axis.
  for (bool asTarget : {true, false}) {
    SCOPED_TRACE(asTarget ? "target pose T, identity camera" : "identity target, camera C");
    ReconstructionService service(true);
    TrackingResult result;
    Eigen::Map<Eigen::Matrix4f>(result.targetPose.data()) =
        asTarget ? pose : Eigen::Matrix4f::Identity();
    Eigen::Map<Eigen::Matrix4f>(result.cameraPose.data()) =
        asTarget ? Eigen::Matrix4f::Identity() : pose;
    CameraModel camera;
    camera.setFromFieldOfView(640, 480, 60.0f);
    result.projectionMatrix = camera.oglProjectionMatrix;
    // The invalid result carries complete matrices, so a position still at zero shows that the
    // flag is respected and not merely that data was lacking. The same object is then sent again
    // as valid.
    result.valid = false;
    ReconstructionFeed& feed = service;
    feed.addTrackingResult(result);
    EXPECT_EQ(service.cameraPosition(), (std::array<float, 3>{0, 0, 0}));
    result.valid = true;
    feed.addTrackingResult(result);
    const std::array<float, 3> position = service.cameraPosition();
    const std::array<float, 3> axis = service.cameraAxis();
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(position[k], centre[k], 1e-5f);
      EXPECT_NEAR(axis[k], r(2, k), 1e-5f);  // the optical axis: R^T e3
    }
    // The centre of the screen looks along the axis.
    std::array<float, 3> point{};
    EXPECT_FALSE(service.hitTest(0.5f, 0.5f, {}, point));
    // A single point two units from the centre along the optical axis. It projects to the middle
    // of the screen, so the ray through (0.5, 0.5) has to pick it.
    std::vector<PointXYZ> cloud = {
        {centre.x() + 2 * r(2, 0), centre.y() + 2 * r(2, 1), centre.z() + 2 * r(2, 2)}};
    EXPECT_TRUE(service.hitTest(0.5f, 0.5f, cloud, point));
    EXPECT_NEAR(point[0], cloud[0].x, 1e-4f);
    EXPECT_NEAR(point[2], cloud[0].z, 1e-4f);
    EXPECT_NEAR(service.lastPickedPoint()[1], cloud[0].y, 1e-6f);
    const HitRay ray = service.lastHitRay();
    // Both vectors should have unit length, so a dot product of 1 means the directions agree in
    // sign as well as in line.
    EXPECT_NEAR(ray.direction.dot(r.row(2).transpose()), 1.0f, 1e-5f);
  }
}

// Follows one service through the modes in order; each step builds on the planes left by the one
// before, so the blocks cannot be rearranged freely.
TEST(ReconstructionServiceTest, SynchronousRunsPublishPlanesByMode) {
  engineRandomEngine().seed(29);
  const plane_scene::PlaneScene& scene = floorAndWallScene();
  ReconstructionService service(true);
  const std::vector<std::array<float, 3>> points = pointsOf(scene);
  const std::vector<bool> valid(points.size(), true);
  const std::array<float, 3> down{0.0f, 0.0f, -1.0f};
  // Mode 0 runs nothing.
  EXPECT_EQ(service.detectPlanesFromPoints(points, scene.keyFrameCounts, 40, scene.parallax, valid,
                                           2.0f, 15, &down),
            0u);
  ASSERT_TRUE(service.setPlaneDetectionMode(3).success);
  const std::size_t count = service.detectPlanesFromPoints(points, scene.keyFrameCounts, 40,
                                                           scene.parallax, valid, 2.0f, 15, &down);
  // The scene holds a floor and a wall, so at least two planes are expected; outliers may add
  // more, which is why the exact number is taken from the return value.
  ASSERT_GE(count, 2u);
  EXPECT_EQ(service.planeState().planes.size(), count);
  EXPECT_TRUE(service.planeState().gravityValid);

  FrameResult result;
  service.getPlanes(result);
  ASSERT_EQ(result.planes.size(), count);
  // A copy taken once, so that all the published planes are compared with the same snapshot of the
  // records.
  const PlaneDetectionState published = service.planeState();
  for (std::size_t k = 0; k < count; ++k) {
    const ReconstructedPlane& record = published.planes[k];
    EXPECT_EQ(result.planes[k].id, record.id);
    EXPECT_EQ(result.planes[k].secondaryId, -1);
    EXPECT_EQ(result.planes[k].type, record.type);
    EXPECT_EQ(result.planes[k].confidence, record.confidence);
    EXPECT_EQ(result.planes[k].axisZ[2], record.axisZ.z());
    EXPECT_EQ(result.planes[k].hullPoints.size(), record.hullPoints.size());
    EXPECT_FALSE(result.planes[k].hullPoints.empty());
  }
  // Mode 7 leaves the lists, mode 1 empties them, mode 0 publishes no plane; mode 0 also
  // returns the record count without a run.
  ASSERT_TRUE(service.setPlaneDetectionMode(7).success);
  // Changing the mode does not start a run. getPlanes shapes its output by the current mode from
  // the records already stored, so the same planes appear with or without hull lists.
  service.getPlanes(result);
  EXPECT_FALSE(result.planes[0].hullPoints.empty());
  ASSERT_TRUE(service.setPlaneDetectionMode(1).success);
  service.getPlanes(result);
  EXPECT_TRUE(result.planes[0].hullPoints.empty());
  EXPECT_TRUE(result.planes[0].hullPointsUVs.empty());
  ASSERT_TRUE(service.setPlaneDetectionMode(0).success);
  const std::vector<int32_t> ids = [&] {
    std::vector<int32_t> found;
    for (const ReconstructedPlane& record : service.planeState().planes) found.push_back(record.id);
    return found;
  }();
  EXPECT_EQ(service.detectPlanesFromPoints({}, {}, 0, {}, {}, 0.0f, 15, nullptr), count);
  EXPECT_EQ(service.planeState().planes.size(), count);
  EXPECT_FALSE(service.planeState().gravityValid);  // no gravity given: cleared
  service.getPlanes(result);
  EXPECT_TRUE(result.planes.empty());

  // Statistics of the run: every point, the planes and the counts.
  ASSERT_TRUE(service.setPlaneDetectionMode(3).success);
  service.detectPlanesFromPoints(points, scene.keyFrameCounts, 40, scene.parallax, valid, 2.0f, 15,
                                 &down);
  InternalStats::StatsCollection statistics;
  statistics.pointCloudEvolution.resize(1);
  service.writeStatistics(statistics, -1);
  // A reference into the collection: later writeStatistics calls change what it shows, which the
  // checks after the reset rely on. It stays valid as long as pointCloudEvolution is not resized.
  const InternalStats::PlanesStat& planes = statistics.pointCloudEvolution[0].planesStats;
  EXPECT_EQ(planes.time, 0.0);
  EXPECT_EQ(planes.gravity, (std::vector<float>{0.0f, 0.0f, -1.0f}));
  // Positions are stored flat, three floats per point, while owningPlane and used hold one value
  // per point.
  EXPECT_EQ(planes.positions.size(), 3 * points.size());
  EXPECT_EQ(planes.owningPlane.size(), points.size());
  EXPECT_EQ(planes.used.size(), points.size());
  EXPECT_EQ(planes.observationCounts, scene.keyFrameCounts);
  EXPECT_EQ(planes.planes.size(), service.planeState().planes.size());
  EXPECT_EQ(planes.cntPlaneIds, static_cast<int>(planes.planes.size()));
  EXPECT_EQ(planes.cntPointsTotal, static_cast<int>(points.size()));
  EXPECT_GT(planes.cntPointsValid, 0);
  EXPECT_LE(planes.cntPointsValid, planes.cntPointsTotal);
  EXPECT_GT(planes.knnDistMean, 0.0);
  EXPECT_GT(planes.inlierRatio, 0.5);
  EXPECT_GT(planes.distMeanInliers, 0.0);
  // The mean distance of inliers must be positive because the points are noisy, yet small enough
  // to show that they were assigned to the planes they lie on.
  EXPECT_LT(planes.distMeanInliers, 0.05);
  EXPECT_FALSE(planes.planes[0].hullPoints.empty());
  EXPECT_EQ(planes.planes[0].hullPoints.size(), planes.planes[0].hullPointsUVs.size());

  // A reset empties the planes and the counts; a new run starts at id 1.
  service.resetPlanes();
  EXPECT_TRUE(service.planeState().planes.empty());
  service.writeStatistics(statistics, -1);
  EXPECT_EQ(planes.cntPointsTotal, 0);
  EXPECT_TRUE(planes.planes.empty());
  // Filter 1 is passed with the call while the service's own filter is still 15, so the absence of
  // vertical planes shows that the argument decides for this run.
  service.detectPlanesFromPoints(points, scene.keyFrameCounts, 40, scene.parallax, valid, 2.0f, 1,
                                 &down);
  ASSERT_FALSE(service.planeState().planes.empty());
  EXPECT_EQ(service.planeState().planes.front().id, 1);
  for (const ReconstructedPlane& record : service.planeState().planes) {
    EXPECT_NE(record.type, kPlaneTypeVertical);  // the argument's filter
  }
  (void)ids;
  // Called without naming a service, so what it clears is not tied to this object and could
  // otherwise carry over into the next test's detection.
  clearPreviousCandidates();
}

TEST(ReconstructionServiceTest, InlierMeasuresOfThePlaneStatistics) {
  // Two planes: z = 0 (normal +z) and x = 1 (normal +x).
  InternalStats::PlaneStat floor;
  // The centre stays at the origin. A point's distance is measured along the plane's normal from
  // its centre, so for this plane it is simply |z|.
  floor.axisZ.z = 1.0f;
  InternalStats::PlaneStat wall;
  wall.center.x = 1.0f;
  wall.axisZ.x = 1.0f;
  // Three points: 0.1 above the floor, 0.3 before the wall, and one in no plane.
  const std::vector<float> positions = {0, 0, 0.1f, 0.7f, 0, 0, 5, 5, 5};
  struct Case {
    const char* name;
    std::vector<int32_t> owners;
    std::vector<float> used;
    std::size_t planeCount;
    double ratio;
    double distance;
  };
  // The ratio is owned and used points over used points, and the distance is the mean over those
  // owned ones. With all used, 2 of 3 points are owned and (0.1 + 0.3) / 2 = 0.2. Without the
  // second point, 1 of the 2 used points is owned, at 0.1. Owners are positions in the plane list,
  // and -1 means none.
  const Case cases[] = {
      {"all used", {0, 1, -1}, {1, 1, 1}, 2, 2.0 / 3.0, 0.2},
      {"unused point left out", {0, 1, -1}, {1, 0, 1}, 2, 0.5, 0.1},
      {"NaN used is not used", {0, 1, -1}, {1, std::nanf(""), 1}, 2, 0.5, 0.1},
      {"used list of another length: every point", {0, 1, -1}, {1}, 2, 2.0 / 3.0, 0.2},
      {"owners of another length", {0, 1}, {1, 1, 1}, 2, 0.0, 0.0},
      {"no owners", {}, {}, 2, 0.0, 0.0},
      {"no planes", {0, 1, -1}, {1, 1, 1}, 0, 0.0, 0.0},
      {"nothing owned", {-1, -1, -1}, {1, 1, 1}, 2, 0.0, 0.0},
      {"nothing used", {0, 1, -1}, {0, 0, 0}, 2, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InternalStats::PlanesStat planes;
    planes.positions = positions;
    planes.owningPlane = c.owners;
    planes.used = c.used;
    // In the "no planes" case the owners still name planes 0 and 1, so the function has to notice
    // the empty list before using them as indices.
    if (c.planeCount > 0) planes.planes = {floor, wall};
    // A stale ratio, so the cases expecting 0.0 pass only if the function really writes the zero
    // instead of returning early.
    planes.inlierRatio = 9.0;
    writeInlierMeasures(planes);
    EXPECT_NEAR(planes.inlierRatio, c.ratio, 1e-6);
    EXPECT_NEAR(planes.distMeanInliers, c.distance, 1e-6);
  }
}

TEST(ReconstructionServiceTest, SaveMapInfoWritesTheLastRunsInput) {
  ReconstructionService service(true);
  ASSERT_TRUE(service.setPlaneDetectionMode(1).success);
  // Two points are enough because only the stored input matters here, not whether a plane is
  // found. The second validity bit is false, so its parallax of 6.0 is saved as -1.0.
  service.detectPlanesFromPoints({{1, 2, 3}, {4, 5, 6}}, {2, 3}, 7, {5.0f, 6.0f}, {true, false},
                                 1.5f, 15, nullptr);
  // The process id in the name keeps test processes running at the same time from writing to one
  // another's file.
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("velmar_save_map_" + std::to_string(::getpid()) + ".zip");
  ASSERT_TRUE(service.saveMapInfo(path.string()));
  ZipBinInputStream input(path.string());
  ASSERT_TRUE(input.isValid());
  SerializedMapInfo read;
  input.readObject(read);
  EXPECT_EQ(read.mapPoints.size(), 2u);
  EXPECT_EQ(read.maxParallax, (std::vector<float>{5.0f, -1.0f}));  // the clear bit
  EXPECT_EQ(read.nKeyFrames, 7);
  EXPECT_EQ(read.nPoints, 2);
  EXPECT_TRUE(read.mapInitialized);
  EXPECT_EQ(read.medianSceneDepthMean, 1.5f);
  std::filesystem::remove(path);
  // No folder can be created under /proc, so opening the output fails and the failure must be
  // returned to the caller.
  EXPECT_FALSE(service.saveMapInfo("/proc/velmar-no-such-folder/map.zip"));
}

// Lane 2's worker held: the newest summary replaces the waiting run; parallax lists of another
// length than the validity bits are left alone.
TEST(ReconstructionServiceTest, MapUpdatesQueueOneRunOnTheNewestSummary) {
  engineRandomEngine().seed(31);
  const plane_scene::PlaneScene& scene = floorAndWallScene();
  const plane_scene::GrowingCloud cloud(scene, 7);
  ReconstructionService service(false);
  CachedMapInfo info;
  fillSummary(info, cloud, cloud.positions.size() / 2);
  service.onMapUpdated(info);  // mode 0: dropped
  EXPECT_EQ(queuedRuns(), 0u);
  ASSERT_TRUE(service.setPlaneDetectionMode(3).success);
  {
    // While the lane's worker is held, runs stay in the queue where they can be counted. The end
    // of this scope frees the worker and lets the one remaining run execute.
    LaneBlocker blocker;
    service.onMapUpdated(info);
    // Differs from the first summary in both size and owner, so the queued task and the later
    // statistics can each show which summary won.
    fillSummary(info, cloud, cloud.positions.size(), 9);
    // Every other point invalid, but the parallax list is one short: nothing is invalidated.
    for (std::size_t i = 0; i < info.pointInitialized.size(); i += 2) info.pointInitialized[i] = false;
    // One entry fewer than the validity bits. The lists can no longer be matched by index, so the
    // service leaves the parallax values as they are.
    info.maxParallax.pop_back();
    service.onMapUpdated(info);
    std::size_t runs = 0;
    pool().anyQueuedTask(ReconstructionService::kRunLane, [&runs](const PoolTaskData& task) {
      if (isRun(task)) {
        ++runs;
        // Owner 9 belongs to the second summary; the first was filled with the default 3, so the
        // waiting run was replaced and not merely kept.
        EXPECT_EQ(task.ownerId, 9);
        EXPECT_EQ(task.name, "UNNAMED");
      }
      return false;
    });
    EXPECT_EQ(runs, 1u);
  }
  waitForRuns(service);
  InternalStats::StatsCollection statistics;
  statistics.pointCloudEvolution.resize(1);
  service.writeStatistics(statistics, -1);
  const InternalStats::PlanesStat& planes = statistics.pointCloudEvolution[0].planesStats;
  EXPECT_EQ(planes.cntPointsTotal, static_cast<int>(cloud.positions.size()));  // the second
  // Had the cleared bits been applied, at most half of the points could be valid. Exceeding half
  // proves that they were ignored.
  EXPECT_GT(planes.cntPointsValid, static_cast<int>(cloud.positions.size() / 2));
  EXPECT_FALSE(service.planeState().planes.empty());

  // Parallax and validity of equal length: every clear bit gives -1.0 and is not used.
  fillSummary(info, cloud, cloud.positions.size());
  for (std::size_t i = 0; i < info.pointInitialized.size(); i += 2) info.pointInitialized[i] = false;
  service.onMapUpdated(info);
  waitForRuns(service);
  service.writeStatistics(statistics, -1);
  ASSERT_EQ(planes.used.size(), cloud.positions.size());
  for (std::size_t i = 0; i < planes.used.size(); i += 2) ASSERT_EQ(planes.used[i], 0.0f) << i;
  // Clearing the even indices leaves size / 2 points, rounded down: of 5 points, 0, 2 and 4 are
  // cleared and 2 remain.
  EXPECT_LE(planes.cntPointsValidParallax, static_cast<int>(cloud.positions.size() / 2));
  clearPreviousCandidates();
}

TEST(ReconstructionServiceConcurrencyTest, AnUpdateDuringARunIsDroppedAndTheNextSchedules) {
  engineRandomEngine().seed(37);
  const plane_scene::PlaneScene& scene = floorAndWallScene();
  const plane_scene::GrowingCloud cloud(scene, 7);
  ReconstructionService service(false);
  ASSERT_TRUE(service.setPlaneDetectionMode(3).success);
  CachedMapInfo info;
  fillSummary(info, cloud, cloud.positions.size());
  // The run is held at the service's lock by a frame assignment that waits for the frame's own
  // lock, which the test holds.
  const float depth[4] = {1, 1, 1, 1};
  ManagedCameraFrame frame = frameWith(depth, true);
  frame.lock();
  std::thread assign([&] { service.setCameraFrame(frame); });
  // Gives the assigning thread time to take the service's lock and block on the frame's lock
  // before the run is scheduled; otherwise the run could pass first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Has to return although the service's lock is held by the assignment, so scheduling must not
  // wait for that lock.
  service.onMapUpdated(info);
  while (!service.runExecuting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  service.onMapUpdated(info);  // dropped: a run executes
  EXPECT_EQ(queuedRuns(), 0u);
  // Releases the chain: the assignment completes and gives up the service's lock, and the held run
  // can then go on.
  frame.unlock();
  assign.join();
  waitForRuns(service);
  // An executing run causes updates to be dropped, so its end has to lift that state, or no later
  // update would ever start a run.
  service.onMapUpdated(info);  // schedules again
  waitForRuns(service);
  EXPECT_FALSE(service.planeState().planes.empty());
  clearPreviousCandidates();
}

TEST(ReconstructionServiceConcurrencyTest, DestructionRemovesWaitingRunsAndWaitsForARunningOne) {
  const plane_scene::PlaneScene& scene = floorAndWallScene();
  const plane_scene::GrowingCloud cloud(scene, 7);
  CachedMapInfo info;
  fillSummary(info, cloud, cloud.positions.size());
  {
    // A waiting run is removed, never run (its service is gone when the lane frees).
    LaneBlocker blocker;
    auto service = std::make_unique<ReconstructionService>(false);
    ASSERT_TRUE(service->setPlaneDetectionMode(3).success);
    service->onMapUpdated(info);
    EXPECT_EQ(queuedRuns(), 1u);
    // The blocker still occupies the worker, so this returns only because the destructor takes its
    // waiting run out of the queue; waiting for it to execute would hang here.
    service.reset();
    EXPECT_EQ(queuedRuns(), 0u);
  }
  {
    // A running one ends before the destructor returns.
    auto service = std::make_unique<ReconstructionService>(false);
    ASSERT_TRUE(service->setPlaneDetectionMode(3).success);
    service->onMapUpdated(info);
    // Also ends when the run has already left the queue, since a short run could start and finish
    // between two polls and never be seen executing.
    while (!service->runExecuting() && queuedRuns() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    service.reset();
    // The run released its ticket as its last step, so the destructor returned once the run no
    // longer touched the service (the sanitizers would see a late touch); the pool marks the
    // task finished just after.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Bounded by ten seconds so that a task never marked finished shows up as a failed expectation
    // below and not as a hanging test.
    while (pool().anyUnfinishedCurrentTask(ReconstructionService::kRunLane, isRun) &&
           std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(pool().anyUnfinishedCurrentTask(ReconstructionService::kRunLane, isRun));
  }
  {
    // A stopped pool dropped the waiting run: the destructor neither throws nor waits.
    auto service = std::make_unique<ReconstructionService>(false);
    ASSERT_TRUE(service->setPlaneDetectionMode(3).success);
    {
      LaneBlocker blocker;
      service->onMapUpdated(info);
      // Stopping happens on another thread because the worker is still held by the blocker, and
      // this thread has to stay free to release it.
      std::thread stopper([] { pool().stop(); });
      // Lets the stop request arrive while the run is still waiting; if the worker were freed
      // first, it could pick the run up instead.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      blocker.unblock();
      stopper.join();
    }
    EXPECT_EQ(queuedRuns(), 0u);
    service.reset();
    // The pool is shared by the whole process, so it is started again with its former number of
    // workers for the tests that follow.
    pool().start(pool().workerCount());
  }
  clearPreviousCandidates();
}

// Plays a mapper: ten growing summaries of the three-plane scene handed to onMapUpdated while
// the service runs on the pool; then the whole cloud once more until a run took it.
void playMapper(ReconstructionService& service, const plane_scene::GrowingCloud& cloud) {
  CachedMapInfo info;
  for (int step = 1; step <= 10; ++step) {
    // Step 10 asks for the fraction 1.0, so after the loop info holds the complete cloud. The loop
    // below resends that same summary.
    fillSummary(info, cloud, cloud.countFor(0.1 * step));
    service.onMapUpdated(info);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  InternalStats::StatsCollection statistics;
  statistics.pointCloudEvolution.resize(1);
  // Updates that arrive during a run are dropped, so the final summary may never have been
  // processed. After the lane is idle, the total of the last run is compared with the cloud's size
  // and the summary is sent again until they match. Callers can then rely on planes from the full
  // cloud.
  for (;;) {
    waitForRuns(service);
    service.writeStatistics(statistics, -1);
    if (statistics.pointCloudEvolution[0].planesStats.cntPointsTotal ==
        static_cast<int>(cloud.positions.size())) {
      break;
    }
    service.onMapUpdated(info);
  }
}

const SceneCamera& sceneCamera() {
  // Tests render depth, choose screen points and send tracking results from this one camera, so
  // all of them describe the same view.
  static const SceneCamera camera({-0.6f, 1.0f, 1.6f}, {2.1f, 0.0f, -1.0f});
  return camera;
}

// Needs a tracking result, finished detection and a depth frame set beforehand. The worst values
// are only ever raised, so the caller must initialise both.
void expectSceneHits(ReconstructionService& service, const plane_scene::PlaneScene& scene,
                     const std::vector<std::array<float, 2>>& screenPoints, double* worstPoint,
                     double* worstNormal) {
  const SceneCamera& camera = sceneCamera();
  std::vector<PointXYZ> cloud;
  for (const Eigen::Vector3f& p : scene.positions) cloud.push_back({p.x(), p.y(), p.z()});
  for (const std::array<float, 2>& screen : screenPoints) {
    SCOPED_TRACE(testing::Message() << screen[0] << ", " << screen[1]);
    // Screen positions are fractions of the image; multiplying by 640 and 480 turns (0.5, 0.5)
    // into pixel (320, 240).
    const Eigen::Vector3f ray = camera.ray(640 * screen[0], 480 * screen[1]);
    const SceneHit truth = traceScene(scene, camera.position, ray);
    const Eigen::Vector3f expected = camera.position + truth.t * ray;
    const float distance = (expected - camera.position).norm();
    std::array<float, 3> point{};
    ASSERT_TRUE(service.hitTest(screen[0], screen[1], cloud, point));
    const float error = (Eigen::Vector3f(point[0], point[1], point[2]) - expected).norm();
    // The tolerance grows with distance, at half a percent: a point 3 units away may be off by up
    // to 0.015.
    EXPECT_LT(error, 0.005f * distance) << "plane " << truth.plane;
    *worstPoint = std::max(*worstPoint, double(error / distance));

    std::optional<std::array<float, 3>> normal;
    ASSERT_TRUE(service.hitTestDepth(screen[0], screen[1], point, normal));
    const float depthError = (Eigen::Vector3f(point[0], point[1], point[2]) - expected).norm();
    EXPECT_LT(depthError, 0.005f * distance);
    ASSERT_TRUE(normal.has_value());
    const Eigen::Vector3f n((*normal)[0], (*normal)[1], (*normal)[2]);
    // The absolute value accepts a normal facing either side of the plane. Rounding can push the
    // product slightly above 1, where acos would return NaN, so it is capped first.
    const double angle =
        std::acos(std::min(1.0f, std::fabs(n.dot(scene.planes[truth.plane].normal())))) * 180.0 /
        M_PI;
    EXPECT_LT(angle, 2.0);
    *worstNormal = std::max(*worstNormal, angle);
  }
}

// The mapper, the camera, the plane and depth hit tests end to end on the three-plane scene.
TEST(ReconstructionServiceTest, ThreePlaneSceneFromMapUpdatesOnThePool) {
  engineRandomEngine().seed(41);
  const plane_scene::PlaneScene& scene = threePlaneScene();
  const plane_scene::GrowingCloud cloud(scene, 23);
  const SceneCamera& camera = sceneCamera();
  ReconstructionService service(false);
  ASSERT_TRUE(service.setPlaneDetectionMode(3).success);
  service.setDeviceGravity({0.0f, 0.0f, -1.0f});
  ReconstructionFeed& feed = service;
  // Supplies the camera matrices; without them the hit tests at the end would fail whatever planes
  // had been found.
  feed.addTrackingResult(camera.instantResult());
  playMapper(service, cloud);

  const std::vector<float> depth = quarterDepth(scene, camera);
  const std::vector<uint8_t> confidence(depth.size(), 255);
  // A quarter of 640 x 480 is 160 x 120, or 19200 pixels: 76800 bytes of depth and 19200 of
  // confidence. Any other byte count would make the service refuse the frame.
  service.setCameraFrame(depthFrame(depth.data(), confidence.data(), 160, 120,
                                    static_cast<int32_t>(depth.size() * sizeof(float)),
                                    static_cast<int32_t>(confidence.size()), true));
  ASSERT_TRUE(service.hasDepthFrame());
  const std::vector<std::array<float, 2>> screenPoints = clearScreenPoints(scene, camera, 9);
  ASSERT_EQ(screenPoints.size(), 9u);
  // Guards the test itself: nine points on a single plane would pass the hit checks without
  // covering the other two.
  std::set<int> planesHit;
  for (const std::array<float, 2>& screen : screenPoints) {
    planesHit.insert(traceScene(scene, camera.position, camera.ray(640 * screen[0], 480 * screen[1])).plane);
  }
  EXPECT_EQ(planesHit.size(), 3u);  // floor, table and wall
  double worstPoint = 0.0;
  double worstNormal = 0.0;
  expectSceneHits(service, scene, screenPoints, &worstPoint, &worstNormal);
  for (const ReconstructedPlane& record : service.planeState().planes) {
    std::cout << "record " << record.id << ": type " << int(record.type) << ", confidence "
              << record.confidence << ", normal " << record.axisZ.transpose() << "\n";
  }
  std::cout << "worst point error " << 100.0 * worstPoint << " % of the distance, worst normal "
            << worstNormal << " degrees\n";
  clearPreviousCandidates();
}

// The same with a camera thread setting frames and an update thread reading planes, hit tests
// and statistics while the mapper schedules runs (run under a thread sanitizer to see races).
TEST(ReconstructionServiceConcurrencyTest, CameraUpdateAndMapperThreadsTogether) {
  engineRandomEngine().seed(43);
  plane_scene::SceneOptions options;
  options.totalPoints = 3000;
  options.outlierFraction = 0.05;
  options.seed = 5;
  const plane_scene::PlaneScene scene = plane_scene::floorTableAndWall(options);
  const plane_scene::GrowingCloud cloud(scene, 23);
  const SceneCamera& camera = sceneCamera();
  ReconstructionService service(false);
  ASSERT_TRUE(service.setPlaneDetectionMode(3).success);
  ReconstructionFeed& feed = service;
  feed.addTrackingResult(camera.instantResult());
  const std::vector<float> depth = quarterDepth(scene, camera);
  const std::vector<uint8_t> confidence(depth.size(), 255);
  // Ends both helper threads. It is cleared only after the mapper has finished, so frames and
  // reads overlap with the runs for the whole mapping phase.
  std::atomic<bool> mapping{true};
  std::thread cameraThread([&] {
    while (mapping.load()) {
      service.setCameraFrame(depthFrame(depth.data(), confidence.data(), 160, 120,
                                        static_cast<int32_t>(depth.size() * sizeof(float)),
                                        static_cast<int32_t>(confidence.size()), true));
      feed.addTrackingResult(camera.instantResult());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<PointXYZ> points;
  for (const Eigen::Vector3f& p : scene.positions) points.push_back({p.x(), p.y(), p.z()});
  // A plain counter is enough: just the update thread changes it, and the main thread reads it
  // after the join.
  std::size_t reads = 0;
  std::thread updateThread([&] {
    InternalStats::StatsCollection statistics;
    statistics.pointCloudEvolution.resize(1);
    while (mapping.load()) {
      FrameResult result;
      service.getPlanes(result);
      for (const PlaneResult& plane : result.planes) EXPECT_GE(plane.confidence, 0.0f);
      std::array<float, 3> point{};
      // The result is ignored because a hit depends on whether a run has already produced planes;
      // here the call matters for its overlap with the other threads.
      service.hitTest(0.5f, 0.6f, points, point);
      std::optional<std::array<float, 3>> normal;
      service.hitTestDepth(0.5f, 0.6f, point, normal);
      service.writeStatistics(statistics, -1);
      ++reads;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  playMapper(service, cloud);
  mapping.store(false);
  // Both threads use locals of this test by reference, so they are joined before the final checks
  // and before those locals go out of scope.
  cameraThread.join();
  updateThread.join();
  EXPECT_GT(reads, 0u);
  EXPECT_FALSE(service.planeState().planes.empty());
  std::array<float, 3> point{};
  std::optional<std::array<float, 3>> normal;
  // No frames arrive any more, so this hit relies on the service having kept the last depth frame
  // and camera matrices.
  EXPECT_TRUE(service.hitTestDepth(0.5f, 0.6f, point, normal));
  clearPreviousCandidates();
}

TEST(ReconstructionServiceTest, RefreshConfigurationSelectsTheColumn) {
  ReconstructionService service(true);
  // The service was built with true in both halves, so the change in values comes from this
  // argument and not from the constructor. The configuration is read without naming a service, so
  // the selected column applies to the process and stays at the second choice after the test.
  service.refreshConfiguration(true);
  EXPECT_EQ(processReconstructionConfiguration().nPointsValidMin, 40);
  EXPECT_FALSE(processReconstructionConfiguration().filterPointsByGrid);
  service.refreshConfiguration(false);
  EXPECT_EQ(processReconstructionConfiguration().nPointsValidMin, 90);
  EXPECT_TRUE(processReconstructionConfiguration().filterPointsByGrid);
}

// The mapper rewrites the summary's point lists under its cloud lock; the service must take
// that lock to copy them, or it reads lists being reallocated.
TEST(ReconstructionServiceConcurrencyTest, MapUpdateCopiesThePointListsUnderTheCloudLock) {
  ReconstructionService service(true);
  ASSERT_TRUE(service.setPlaneDetectionMode(3).success);
  CachedMapInfo info;
  for (int i = 0; i < 20; ++i) {
    info.mapPoints.push_back(TooN::makeVector(0.1f * static_cast<float>(i), 0.0f, 2.0f));
    info.pointInitialized.push_back(true);
    info.maxParallax.push_back(5.0f);
    info.nMeasurements.push_back(2);
  }
  info.nPoints = 20;
  info.nKeyFrames = 3;

  std::atomic<bool> copied{false};
  // Taken before the other thread starts, so its update cannot reach the lists ahead of the lock.
  std::unique_lock<std::mutex> writer(info.cloudMutex);  // the mapper is writing
  std::thread update([&] {
    service.onMapUpdated(info);
    copied.store(true);
  });
  // Long enough for an unlocked copy of twenty points to have finished, so a flag that is still
  // false means the update is waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(copied.load()) << "the lists were read while the mapper held them";
  // Must come before the join: the update thread needs this mutex to finish, and joining while
  // holding it would never return.
  writer.unlock();
  update.join();
  EXPECT_TRUE(copied.load());
}

}  // namespace
}  // namespace velmar
