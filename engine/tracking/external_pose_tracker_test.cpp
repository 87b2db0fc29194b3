/*
 * Checks how the tracker turns delivered poses into results, and which key frames it passes on to
 * its mapper. The fixture starts a tracker on an unnamed map with a fake mapper, so each fixture
 * test begins with a running tracker at x = 1 and reads the mapper's counters and batches to see
 * what reached it. A parameterised test pushes single frames through processFrame and compares the
 * return value, the adopted pose and the mapping batch. The remaining tests cover the calls
 * forwarded to the mapper and the statistics, where pose records, reference entries and debug
 * points each behave differently when written repeatedly.
 */
#include "engine/tracking/external_pose_tracker.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/frame/debug_point_registry.h"
#include "engine/map/map_guards.h"
#include "engine/tracking/tracker_manager_test_support.h"

namespace velmar {
namespace {

using tracker_manager_test::FakeMapper;
using tracker_manager_test::keyFrameWith;

// The rotation is fixed and not the identity, so a transposed matrix in a result shows up; the
// translation comes back as given in elements 12 to 14 of a column-major pose.
TooN::SE3<float> poseAt(float x, float y, float z) {
  return TooN::SE3<float>(TooN::SO3<float>(TooN::makeVector(0.1f, 0.2f, 0.3f)),
                          TooN::makeVector(x, y, z));
}

// Without `withPose` the key frame gets no external pose at all, which is how the tests build a
// frame the platform did not locate.
KeyFrame keyFrameAt(const TooN::SE3<float>& pose, std::size_t points, bool withPose = true) {
  KeyFrame keyFrame = keyFrameWith(Layer<unsigned char>(64, 48), points);
  if (withPose) keyFrame.setExternalPose(pose);
  return keyFrame;
}

// Only the first key frame is filled in before start, so the pose the tests find afterwards, x =
// 1, can come from nowhere else.
class ExtPoseTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    collection.addMap();
    auto owned = std::make_unique<FakeMapper>();
    mapper = owned.get();
    // The tracker takes ownership of the mapper; the raw pointer kept just before stays usable for
    // as long as this tracker lives.
    tracker = std::make_unique<ExtPoseTracker>(6, &collection.currentMap(), 12, std::move(owned));
    CameraModel_<float> camera;
    camera.setFromFieldOfView(64, 48, 60.0f);
    InitResult init;
    init.mode = 2;
    init.firstKeyFrame = keyFrameAt(startPose, 30);
    // The tracker ignores start's camera argument, so the projection matrix depends on the camera
    // stored in the key frame.
    init.firstKeyFrame.setCameraModel(camera);
    tracker->start(camera, init);
  }

  // Declared before the tracker so that it is destroyed after it: the tracker holds a plain
  // pointer to the collection's current map.
  MapCollection collection;
  FakeMapper* mapper = nullptr;
  std::unique_ptr<ExtPoseTracker> tracker;
  TooN::SE3<float> startPose = poseAt(1.0f, 2.0f, 3.0f);
};

TEST_F(ExtPoseTrackerTest, MapWithoutNameGivesAnInstantTrackerThatNeverStops) {
  EXPECT_EQ(tracker->name, "instant_12");
  EXPECT_EQ(tracker->kind, kExternalPoseTracker);
  EXPECT_TRUE(tracker->extendedTracking);
  EXPECT_TRUE(mapper->enabled);
  EXPECT_EQ(mapper->starts, 1);
  const TrackingResult& result = *tracker->result();
  EXPECT_TRUE(result.valid);
  EXPECT_EQ(result.trackingState, 2);
  EXPECT_EQ(result.target.name, "instant");
  EXPECT_EQ(result.cameraPose[12], 1.0f);
  EXPECT_EQ(result.cameraPose[14], 3.0f);
  const TooN::Matrix<3, 3, float> rotation = startPose.get_rotation().get_matrix();
  // Element 4 is column 1, row 0. Since the rotation is not symmetric, a row-major result would
  // hold rotation(1, 0) here and fail.
  EXPECT_EQ(result.cameraPose[4], rotation(0, 1));  // column-major
  EXPECT_EQ(result.targetPose[0], 1.0f);
  EXPECT_EQ(result.targetPose[12], 0.0f);
  EXPECT_NE(result.projectionMatrix[0], 0.0f);  // the key frame camera's
  tracker->stop();
  EXPECT_TRUE(tracker->isTracking());

  collection.currentMap().setName("office");
  // This tracker is built after the map was named and is never started, so it shows both the name
  // prefix and the state before start: not tracking, with tracking state -1.
  ExtPoseTracker named(6, &collection.currentMap(), 13, nullptr);
  EXPECT_EQ(named.name, "office_13");
  EXPECT_FALSE(named.isTracking());
  EXPECT_EQ(named.result()->trackingState, -1);
}

TEST_F(ExtPoseTrackerTest, StartTakesThePoseOfTheKeyFrameItsModeNames) {
  struct Case {
    int32_t mode;
    float expectedX;
  };
  for (const Case& c : {Case{kInitGenericAfterCancel, 2.0f}, Case{kInitTwoView, 2.0f},
                        Case{kInitExtendedImageTarget, 1.0f}, Case{kInitInstant, 1.0f}}) {
    SCOPED_TRACE(c.mode);
    ExtPoseTracker fresh(6, &collection.currentMap(), 1, nullptr);
    InitResult init;
    init.mode = c.mode;
    // The key frames differ only in x, 1 for the first and 2 for the second, so the resulting x
    // tells which one start read. The null mapper also shows that start works without one.
    init.firstKeyFrame = keyFrameAt(poseAt(1.0f, 0.0f, 0.0f), 30);
    init.secondKeyFrame = keyFrameAt(poseAt(2.0f, 0.0f, 0.0f), 30);
    fresh.start(CameraModel_<float>(), init);
    EXPECT_FLOAT_EQ(fresh.pose().get_translation()[0], c.expectedX);
    EXPECT_FLOAT_EQ(fresh.result()->cameraPose[12], c.expectedX);
  }
}

// One frame and its expected outcome. `points` counts the interest points of the first key frame
// only; `returns`, `adoptsPose` and `mapped` are separate because a frame can succeed without a
// pose, and give a pose without being mapped.
struct FrameCase {
  const char* name;
  bool pyramidBuilt;
  bool withPose;
  std::size_t points;
  bool mapperReady;
  bool returns;
  bool adoptsPose;
  bool mapped;
};

// Lets GoogleTest print a case by its name instead of its raw bytes; it is found by
// argument-dependent lookup, so it must stay in the namespace of FrameCase.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class ExtPoseFrameTest : public ExtPoseTrackerTest,
                         public ::testing::WithParamInterface<FrameCase> {};

// A frame's delivered pose is adopted whenever the frame has one; only mapping needs more
// than 25 interest points and an idle mapper.
TEST_P(ExtPoseFrameTest, FrameIsTrackedAndMappedAsItsPoseAndPointsAllow) {
  const FrameCase& c = GetParam();
  mapper->ready = c.mapperReady;
  const TooN::SE3<float> framePose = poseAt(4.0f, 5.0f, 6.0f);
  MultiFrame frame;
  frame.pyramidBuilt = c.pyramidBuilt;
  // The first key frame alone carries points, so it decides whether the frame is mapped. The
  // second has a pose but no points and still joins the batch; the third has no pose and must be
  // left out.
  frame.levels.push_back(keyFrameAt(framePose, c.points, c.withPose));
  const TooN::SE3<float> secondPose = poseAt(7.0f, 0.0f, 0.0f);
  frame.levels.push_back(keyFrameAt(secondPose, 0));
  frame.levels.push_back(keyFrameAt(secondPose, 0, false));
  // Copied by value because result() points at the tracker's own object, which processFrame may
  // change.
  const TrackingResult before = *tracker->result();

  EXPECT_EQ(tracker->processFrame(frame), c.returns);
  const float expectedX = c.adoptsPose ? 4.0f : 1.0f;
  EXPECT_FLOAT_EQ(tracker->pose().get_translation()[0], expectedX);
  EXPECT_FLOAT_EQ(tracker->result()->cameraPose[12], expectedX);
  if (!c.adoptsPose) {
    EXPECT_EQ(tracker->result()->cameraPose, before.cameraPose);
  }
  ASSERT_EQ(mapper->batches.size(), c.mapped ? 1u : 0u);
  // The adopted pose is also written into the frame's own key frame, even when the frame is not
  // mapped.
  if (c.adoptsPose) {
    EXPECT_FLOAT_EQ(frame.levels.front().camFromWorld().get_translation()[0], 4.0f);
  }
  if (!c.mapped) return;
  // The first key frame and every other one with its own pose, at that pose.
  ASSERT_EQ(mapper->batches[0].size(), 2u);
  // Equal pointers show that the batch shares the frame's key frame instead of holding a
  // duplicate.
  EXPECT_EQ(mapper->batches[0][0].get(), frame.levels.front().get());
  EXPECT_FLOAT_EQ(mapper->batches[0][1].camFromWorld().get_translation()[0], 7.0f);
}

// 25 and 26 points sit on either side of the mapping limit: 25 is still too few, 26 is enough.
// Only a missing pyramid makes processFrame return false. The names become part of the test names,
// so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Frames, ExtPoseFrameTest,
    ::testing::Values(FrameCase{"no_pyramid", false, true, 30, true, false, false, false},
                      FrameCase{"no_external_pose", true, false, 30, true, true, false, false},
                      FrameCase{"few_points", true, true, 25, true, true, true, false},
                      FrameCase{"mapped", true, true, 26, true, true, true, true},
                      FrameCase{"mapper_busy", true, true, 30, false, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExtPoseTrackerTest, MapperStateAndCallbacksGoThroughTheTracker) {
  MapScales state;
  tracker->copyMapperState(state);
  EXPECT_EQ(state.zAvg, 3.0);
  int calls = 0;
  tracker->setMapInfoCallback([&calls](CachedMapInfo&) { ++calls; });
  CachedMapInfo info;
  // An assertion that ends the test, since the next line calls the stored function.
  ASSERT_TRUE(mapper->mapInfoCallback);
  mapper->mapInfoCallback(info);
  EXPECT_EQ(calls, 1);
  tracker->reset();
  EXPECT_EQ(mapper->resets, 1);
  EXPECT_TRUE(tracker->isTracking());
}

// The map's points are projected with the latest key frame's pose and camera; only those in
// front of the camera and inside its image become debug points.
TEST_F(ExtPoseTrackerTest, StatisticsReportThePoseAndTheVisibleMapPoints) {
  CameraModel_<float> camera;
  camera.setFromFieldOfView(64, 48, 60.0f);
  KeyFrame keyFrame = keyFrameAt(TooN::SE3<float>(), 30);  // camera at the world origin
  keyFrame.setCameraModel(camera);
  MultiFrame frame;
  frame.pyramidBuilt = true;
  frame.levels.push_back(keyFrame);
  tracker->processFrame(frame);
  {
    // The inner scope ends the writer's life before writeStatistics reads the same map.
    MapWriter writer(collection.currentMap());
    std::vector<MapPoint> points(4);
    // With the camera at the origin, world and camera coordinates agree: x / z is 0 for the first
    // point, 0.1 for the second and 10 for the last, far past the image edge.
    points[0].setWorldPos(TooN::makeVector(0.0f, 0.0f, 2.0f));   // image centre
    points[1].setWorldPos(TooN::makeVector(0.1f, 0.05f, 1.0f));  // inside
    points[2].setWorldPos(TooN::makeVector(0.0f, 0.0f, -2.0f));  // behind
    points[3].setWorldPos(TooN::makeVector(10.0f, 0.0f, 1.0f));  // outside the image
    writer.addMapPoints(points);
    writer.addKeyFrame(keyFrame);
  }
  InternalStats::StatsCollection statistics;
  statistics.frameData.emplace_back();
  tracker->writeStatistics(statistics);
  // The second call separates what accumulates from what does not: the frame entry gains another
  // pose record, while the reference entry and the debug points stay single.
  tracker->writeStatistics(statistics);

  const auto& records = statistics.frameData.back().targets3d;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].idString, "instant_12");
  EXPECT_EQ(records[0].uniqueID, 12);
  EXPECT_EQ(records[0].valid, 1);
  EXPECT_EQ(records[0].trackingQuality, 2);
  EXPECT_EQ(records[0].trackerRuntime, 0.0);
  // The identity pose as seven numbers: a zero translation and a unit quaternion.
  EXPECT_EQ(records[0].pose, (std::vector<double>{0, 0, 0, 1, 0, 0, 0}));
  ASSERT_EQ(statistics.refInfoEntries.size(), 1u);  // registered once
  EXPECT_EQ(statistics.refInfoEntries[0].idString, "instant_12");
  // All four map points count here, including the two that are not visible.
  EXPECT_EQ(statistics.refInfoEntries[0].refInfo3d.nbOfPoints, 4);
  EXPECT_EQ(statistics.refInfoEntries[0].refInfo3d.nbOfKeyFrames, 1);

  // The key is the tracker's name, "instant_12", with "12" appended.
  const std::vector<DebugPoint> points = debugPointRegistry().copyOf("instant_1212");
  ASSERT_EQ(points.size(), 2u);  // refilled, not appended, by the second call
  EXPECT_NEAR(points[0].x, camera.projCenter[0], 1e-3);
  EXPECT_NEAR(points[0].y, camera.projCenter[1], 1e-3);
  EXPECT_GT(points[1].x, points[0].x);
  EXPECT_TRUE(points[0].found && points[0].inlier);
}

// Like the patch tracker and the recogniser, the tracker starts the frame entry when the
// collection has none yet.
TEST_F(ExtPoseTrackerTest, StatisticsStartTheFrameEntryWhenThereIsNone) {
  // No frame entry is added here, and the map is still empty; the pose record and the reference
  // entry must appear all the same.
  InternalStats::StatsCollection statistics;
  tracker->writeStatistics(statistics);
  ASSERT_EQ(statistics.frameData.size(), 1u);
  ASSERT_EQ(statistics.frameData.back().targets3d.size(), 1u);
  EXPECT_EQ(statistics.frameData.back().targets3d[0].idString, "instant_12");
  ASSERT_EQ(statistics.refInfoEntries.size(), 1u);
  EXPECT_EQ(statistics.refInfoEntries[0].idString, "instant_12");
}

}  // namespace
}  // namespace velmar
