// The SLAM descriptor tracker made through the factory's hook, on small hand-made maps and
// frames: start, the lifecycle slots, key-frame hand-over, the pose stages, the tracking
// decisions, the external-pose bridge, the target offset, pose smoothing and the results.

#include <gtest/gtest.h>

#include "engine/slam/slam_descriptor_tracker_test_support.h"

namespace velmar {
namespace {

using namespace slam_descriptor_tracker_test;

// Builds a pose from a rotation vector in radians, whose length is the angle, followed by the
// translation.
TooN::SE3<float> poseOf(float rx, float ry, float rz, float tx, float ty, float tz) {
  return TooN::SE3<float>(TooN::SO3<float>::exp(makeVector(rx, ry, rz)), makeVector(tx, ty, tz));
}

// Compares a published column-major matrix element by element, so a failure names the element that
// differs.
void expectPoseNear(const std::array<float, 16>& matrix, const TooN::SE3<float>& pose,
                    float tolerance = 1e-5f) {
  const std::array<float, 16> expected = columnMajorFromSe3(pose);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(matrix[i], expected[i], tolerance) << "element " << i;
}

// Covers what a tracker holds right after construction and start. The name joins the map's name,
// or "instant" for an unnamed map, with the owner number 7.
TEST_F(TrackerFixture, NamesCoverageGridAndStartPose) {
  HandMap unnamed;
  auto tracker = make(&unnamed.map);
  ASSERT_NE(tracker, nullptr);
  EXPECT_EQ(tracker->name, "instant_7");
  EXPECT_EQ(tracker->kind, kSlamTrackerAfterInitialization);
  EXPECT_FALSE(tracker->isTracking());

  HandMap named;
  MapWriter(named.map).setName("hall");
  EXPECT_EQ(make(&named.map)->name, "hall_7");

  struct GridCase {
    int width, height, cols, rows;
  };
  // The longer image side gets 12 cells and the other is rounded to nearly square ones: 12 * 480 /
  // 600 = 9.6 gives 10 rows, and 12 * 720 / 1280 = 6.75 gives 7.
  for (const GridCase& c : {GridCase{640, 480, 12, 9}, GridCase{480, 640, 9, 12},
                            GridCase{600, 480, 12, 10}, GridCase{1280, 720, 12, 7}}) {
    HandMap map;
    auto t = make(&map.map);
    InitResult init = planeStart();
    t->start(camera(c.width, c.height), init);
    EXPECT_EQ(t->coverageGrid.width, c.cols) << c.width << "x" << c.height;
    EXPECT_EQ(t->coverageGrid.height, c.rows) << c.width << "x" << c.height;
    // The scale is cells per pixel: with 12 columns on 640 pixels it is 0.01875, which puts pixel
    // 320 in column 6.
    EXPECT_FLOAT_EQ(t->coverageScaleX, static_cast<float>(c.cols) / c.width);
    // A zero-size camera leaves the grid as it was.
    t->start(CameraModel_<float>(), init);
    EXPECT_EQ(t->coverageGrid.width, c.cols);
  }

  // Status 5 starts at the second key frame's pose, others at the result's.
  const TooN::SE3<float> resultPose = poseOf(0.1f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f);
  const TooN::SE3<float> secondPose = poseOf(0.0f, 0.2f, 0.0f, 0.5f, 0.0f, 2.0f);
  for (int status : {kInitInstant, kInitGenericAfterCancel, kInitRecognition3d}) {
    HandMap map;
    map.addKeyFrame(0.0f);
    auto t = make(&map.map, {kSlamTrackerAfterInitialization, 14, status != kInitRecognition3d});
    InitResult init = planeStart(resultPose);
    init.mode = status;
    // Only the second key frame carries this pose, so the start pose shows which of the two
    // sources was used.
    init.secondKeyFrame.setCamFromWorld(secondPose);
    t->start(camera(), init);
    const TooN::SE3<float> expected = status == kInitGenericAfterCancel ? secondPose : resultPose;
    // The logarithm of one pose times the inverse of the other is zero for equal poses, so its
    // norm measures rotation and translation error together.
    EXPECT_LT(TooN::norm((t->currentPose() * expected.inverse()).ln()), 1e-5f) << status;
    EXPECT_TRUE(t->isTracking());
    EXPECT_TRUE(t->started);
    // A recognition start counts its publications towards the stable flags; others are stable.
    EXPECT_EQ(t->result()->valid, status != kInitRecognition3d) << status;
    EXPECT_EQ(t->result()->trackerNumber, 7);
  }
}

// Publishes by hand instead of processing frames, so the count of publications is the one thing
// that changes.
TEST_F(TrackerFixture, RecognitionStartIsStableAfterFourPublications) {
  HandMap map;
  map.addKeyFrame(0.0f);
  auto tracker = make(&map.map, {kSlamDescriptorTracker, 11, false});
  InitResult init = planeStart();
  init.mode = kInitRecognition3d;
  tracker->start(camera(), init);
  // The start has already published once, which is why the loop below begins with publication 2
  // and the fourth one turns the flags on.
  EXPECT_EQ(tracker->stableCount, 1);
  for (int publication = 2; publication <= 5; ++publication) {
    tracker->publishResult(init.firstKeyFrame);
    EXPECT_EQ(tracker->result()->valid, publication >= 4) << publication;
    EXPECT_EQ(tracker->result()->confirmed, publication >= 4) << publication;
  }
  // A lost publication drops the count and the first flag only.
  tracker->tracking = false;
  // The confirmed flag keeps its value because publishResult returns early when not tracking and
  // does not reach the line that sets it.
  tracker->publishResult(init.firstKeyFrame);
  EXPECT_EQ(tracker->stableCount, 0);
  EXPECT_FALSE(tracker->result()->valid);
  EXPECT_TRUE(tracker->result()->confirmed);
  EXPECT_EQ(tracker->result()->trackingState, -1);
}

// The size and the name come with the initialisation result: the size goes to the tracker and its
// published target, the name is written into the map.
TEST_F(TrackerFixture, ExtendedImageTargetTakesSizeAndName) {
  HandMap map;
  auto tracker = make(&map.map, {kSlamTrackerAfterInitialization, 15, true});
  InitResult init = planeStart();
  init.mode = kInitExtendedImageTarget;
  init.extendedTargetWidth = 300;
  init.extendedTargetHeight = 200;
  init.model->info.name = "poster";
  tracker->start(camera(), init);
  EXPECT_EQ(tracker->targetWidth, 300);
  EXPECT_EQ(tracker->targetHeight, 200);
  EXPECT_EQ(MapReader(map.map).name(), "poster");
  EXPECT_EQ(tracker->result()->target.width, 300);
  EXPECT_TRUE(tracker->result()->target.extended);
  // A plane start leaves the map uninitialised.
  EXPECT_FALSE(tracker->mapper.initialized.load());
}

// Only the manager's restart of a running extended target keeps the current candidates.
TEST_F(TrackerFixture, CandidateSelectionAtStart) {
  struct Case {
    bool extended;
    int status;
    bool buildMap;
    bool selects;
  };
  // The selection is skipped only when three things meet: an extended tracker, a recognition
  // status and no request to build a map. The last three rows each break at least one of them.
  for (const Case& c : {Case{true, kInitRecognition3d, false, false},
                        Case{true, kInitRecognition3dAlternative, false, false},
                        Case{true, kInitRecognition3d, true, true},
                        Case{false, kInitRecognition3d, false, true},
                        Case{false, kInitRecognition3dAlternative, true, true}}) {
    HandMap map;
    map.addKeyFrame(0.0f);
    // Twenty points from x = -0.5 to 0.45 at depth 3, each observed in the key frame, so a
    // selection has something to find and an empty list means that none ran.
    for (int i = 0; i < 20; ++i) {
      const MapPoint point = map.addPoint(makeVector(-0.5f + 0.05f * i, 0.1f, 3.0f));
      map.observe(map.keyFrames[0], point, slam_test::randomDescriptor(map.random));
    }
    auto tracker = make(&map.map, {kSlamDescriptorTracker, 11, c.extended});
    InitResult init = planeStart();
    init.mode = c.status;
    init.buildMap = c.buildMap;
    tracker->start(camera(), init);
    EXPECT_EQ(!tracker->trackedPoints.empty(), c.selects)
        << c.extended << " " << c.status << " " << c.buildMap;
    // The flags are expected in all rows, also in those where the start made no selection.
    EXPECT_EQ(tracker->selectionFlags, TakeWindowPoints | LevelQuotas | UpdateWindowPose);
  }
}

// Modes 2 and 10 take a pose from outside, and only while not tracking. Other modes and matrices
// containing a NaN must leave the result as it was.
TEST_F(TrackerFixture, InitializationPoseOnlyForInstantModesWhileNotTracking) {
  const TooN::SE3<float> given = poseOf(0.0f, 0.0f, 1.5707964f, 0.1f, 0.2f, 0.3f);
  // Row-major 4x4 of `given`: its m[0] is 0 (a quarter turn about z).
  float m[16] = {};
  const TooN::Matrix<3, 3, float> r = given.get_rotation().get_matrix();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) m[4 * i + j] = r(i, j);
    m[4 * i + 3] = given.get_translation()[i];
  }
  m[15] = 1.0f;
  // Makes sure the matrix really begins with a zero, so the accepted cases prove that a zero first
  // element does not make a pose count as missing.
  ASSERT_NEAR(m[0], 0.0f, 1e-6f);

  struct Case {
    int mode;
    bool nan;
    bool accepted;
  };
  for (const Case& c : {Case{2, false, true}, Case{10, false, true}, Case{11, false, false},
                        Case{14, false, false}, Case{2, true, false}}) {
    HandMap map;
    auto tracker = make(&map.map, {kSlamTrackerAfterInitialization, c.mode, true});
    float copy[16];
    std::copy(m, m + 16, copy);
    // One NaN in the middle of the rotation is enough for the whole matrix to be refused.
    if (c.nan) copy[5] = std::nanf("");
    const std::array<float, 16> before = tracker->result()->cameraPose;
    tracker->setInitializationPose(copy);
    if (c.accepted) {
      // An accepted pose is published as the camera pose with the target at the identity, as
      // publishResult does for these modes.
      expectPoseNear(tracker->result()->targetPose, TooN::SE3<float>());
      expectPoseNear(tracker->result()->cameraPose, given);
    } else {
      EXPECT_EQ(tracker->result()->cameraPose, before) << c.mode;
    }
  }

  // While tracking nothing changes; once stopped, an external pose on the start key frame
  // puts the pose under it.
  HandMap map;
  auto tracker = make(&map.map);
  InitResult init = planeStart();
  const TooN::SE3<float> external = poseOf(0.0f, 0.3f, 0.0f, 1.0f, 0.0f, 0.0f);
  // The external pose is set before start, so it belongs to the key frame the tracker keeps and is
  // still there after stop.
  init.firstKeyFrame.setExternalPose(external);
  tracker->start(camera(), init);
  const std::array<float, 16> before = tracker->result()->cameraPose;
  tracker->setInitializationPose(m);
  EXPECT_EQ(tracker->result()->cameraPose, before);
  tracker->stop();
  tracker->setInitializationPose(m);
  // With an external pose the camera takes that pose, and the target pose is what remains, so
  // their product is the given pose again.
  expectPoseNear(tracker->result()->targetPose, external.inverse() * given);
  expectPoseNear(tracker->result()->cameraPose, external);
}

// Walks one tracker through start, postProcess, reset and the statistics. The steps share its
// state, so their order matters.
TEST_F(TrackerFixture, LifecycleSlots) {
  HandMap map;
  map.addKeyFrame(0.0f);
  auto tracker = make(&map.map, {kSlamDescriptorTracker, 11, false});
  InitResult init = planeStart();
  init.mode = kInitRecognition3d;
  tracker->start(camera(), init);
  const TooN::SE3<float> startPose = tracker->currentPose();
  // A prediction five units away would show clearly if postProcess copied it into the pose.
  tracker->predictedPose = poseOf(0.0f, 0.0f, 0.0f, 5.0f, 0.0f, 0.0f);
  // Right after start postProcess does nothing: the pose is not replaced by the prediction.
  tracker->postProcess(Layer<unsigned char>());
  EXPECT_LT(TooN::norm((tracker->currentPose() * startPose.inverse()).ln()), 1e-6f);

  // reset clears the offset state and tracking, not the stall count.
  tracker->stallCounter = 3;
  tracker->targetOffsetKnown = true;
  tracker->targetScale = 2.0;
  tracker->offsetStableFrames = 9;
  tracker->attempted[1] = 4;
  tracker->reset();
  EXPECT_FALSE(tracker->isTracking());
  EXPECT_FALSE(tracker->targetOffsetKnown);
  EXPECT_EQ(tracker->targetScale, -1.0);
  EXPECT_EQ(tracker->offsetStableFrames, 0);
  EXPECT_EQ(tracker->attempted[1], 0);
  EXPECT_TRUE(tracker->trackedPoints.empty());
  EXPECT_EQ(tracker->stallCounter, 3);

  // A lost tracker's statistics.
  InternalStats::StatsCollection statistics;
  // Written after reset, so the record must describe a lost target: quality and valid flag 0, but
  // still with name and owner number.
  tracker->writeStatistics(statistics);
  ASSERT_EQ(statistics.frameData.size(), 1u);
  ASSERT_EQ(statistics.frameData[0].targets3d.size(), 1u);
  const InternalStats::TargetStats_3d& record = statistics.frameData[0].targets3d[0];
  EXPECT_EQ(record.trackingQuality, 0);
  EXPECT_EQ(record.valid, 0);
  EXPECT_EQ(record.idString, tracker->name);
  EXPECT_EQ(record.uniqueID, 7);
  EXPECT_EQ(trackingStatusText(), "Tracking lost");
  int index = -1;
  EXPECT_TRUE(statistics.findRefInfoEntry(tracker->name, index));
  // The single key frame added at the top of the test is the one counted here.
  EXPECT_EQ(statistics.refInfoEntries[static_cast<std::size_t>(index)].refInfo3d.nbOfKeyFrames, 1);
}

// One row of the pose stage test: how many points fit the true pose, how many cannot, and whether
// the stage should accept the estimate.
struct StageCase {
  int inliers;
  int outliers;
  bool succeeds;
  int mode = 14;  // 11: robust fit
};

// GoogleTest finds this function by argument lookup and uses it to print the parameter in place of
// its raw bytes.
void PrintTo(const StageCase& c, std::ostream* os) {
  *os << c.inliers << " inliers, " << c.outliers << " outliers, mode " << c.mode;
}

class PoseStageTest : public TrackerFixture, public ::testing::WithParamInterface<StageCase> {};

// Runs one fine stage on points with a known pose and checks the verdict, the pose, the flags of
// the points and the per-level counters together.
TEST_P(PoseStageTest, NeedsMoreThanSixteenInliersAtARatioAboveOneHalf) {
  const StageCase c = GetParam();
  const TooN::SE3<float> truth = poseOf(0.02f, -0.03f, 0.01f, 0.05f, -0.02f, 0.1f);
  PointScene scene(c.inliers, 0, truth);
  // The outliers lie behind the camera, so they count against the inlier ratio but can never fit
  // the pose.
  scene.addBehind(c.outliers);
  scene.frame.finish();
  auto tracker = make(&scene.hand.map, {kSlamDescriptorTracker, c.mode, true});
  // With an initialised map only points whose own flag is set count as established. The last
  // checks therefore also depend on the scene's points carrying that flag.
  tracker->mapper.initialized = true;
  // Every second point is marked as patch-tracked, so both kinds of counters are used: 17 points
  // give 9 patch and 8 descriptor points.
  for (std::size_t i = 0; i < scene.points.size(); i += 2) scene.points[i]->kltFound = true;
  // The start is off by 0.01 rad and 0.02 units, enough for a kept start pose and an improved one
  // to be told apart.
  const TooN::SE3<float> start = truth * poseOf(0.0f, 0.01f, 0.0f, 0.02f, 0.0f, 0.0f);
  TooN::SE3<float> pose = start;
  const bool ok = tracker->poseStage(scene.points, scene.frame.frame, pose, false, nullptr);
  EXPECT_EQ(ok, c.succeeds);
  EXPECT_EQ(tracker->poseEstimator.iterations, SlamDescriptorTracker::kFineIterations);
  int patch = 0;
  int descriptor = 0;
  for (const auto& point : scene.points) {
    if (ok) {
      EXPECT_EQ(point->confirmedInlier, point->isInlier);  // with map extension
    } else {
      EXPECT_FALSE(point->found || point->isInlier || point->kltFound || point->confirmedInlier);
    }
    // Recounts the inliers from the flags of the points, to be compared with the counters the
    // stage filled itself.
    if (point->isInlier) ++(point->kltFound ? patch : descriptor);
  }
  if (ok) {
    // On this narrow plane the robust fit (object targets; extended maps by default) converges
    // slowly (its steps stay damped at a trust radius of 10); in 30 iterations it closes about
    // 60 % of the start's error.
    const bool robust = c.mode == 11 || tracker->configuration.EXTEND_MAP_POSE_ADAPTIVE_SIGMA;
    const float startError = TooN::norm((start * truth.inverse()).ln());
    EXPECT_LT(TooN::norm((pose * truth.inverse()).ln()), robust ? 0.5f * startError : 1e-3f);
    EXPECT_EQ(patch + descriptor, c.inliers);
  } else {
    // A failed stage must leave the caller's pose alone, since twoStagePose goes on using it.
    EXPECT_LT(TooN::norm((pose * start.inverse()).ln()), 1e-7f);  // kept
  }
  EXPECT_EQ(tracker->patchInliers[0], patch);
  EXPECT_EQ(tracker->descInliers[0], descriptor);
  EXPECT_EQ(tracker->patchInliersEstablished[0], patch);
  EXPECT_EQ(tracker->descInliersEstablished[0], descriptor);
}

// The rows sit on both sides of each limit. 16 points fail even at a ratio of 1 and 17 pass; 17 of
// 34 is exactly 0.5 and fails, while 17 of 33 is about 0.515 and passes. The rows ending in 11
// repeat this with the robust fit.
INSTANTIATE_TEST_SUITE_P(Counts, PoseStageTest,
                         ::testing::Values(StageCase{16, 0, false}, StageCase{17, 0, true},
                                           StageCase{17, 17, false}, StageCase{17, 16, true},
                                           StageCase{60, 20, true}, StageCase{0, 0, false},
                                           StageCase{16, 0, false, 11}, StageCase{17, 17, false, 11},
                                           StageCase{60, 20, true, 11}));

// All points lie on level 2 and none is marked as patch-tracked, so the 40 inliers must appear in
// the descriptor counter of that level.
TEST_F(TrackerFixture, CoarseStageRunsTenIterationsAndCountsByLevel) {
  PointScene scene(40, 2);
  scene.frame.finish();
  auto tracker = make(&scene.hand.map, {kSlamTrackerAfterInitialization, 2, true});
  TooN::SE3<float> pose = poseOf(0.0f, 0.0f, 0.0f, 0.01f, 0.0f, 0.0f);
  EXPECT_TRUE(tracker->poseStage(scene.points, scene.frame.frame, pose, true, nullptr));
  EXPECT_EQ(tracker->poseEstimator.iterations, SlamDescriptorTracker::kCoarseIterations);
  EXPECT_EQ(tracker->descInliers[2], 40);
  // Each level halves the image, so level 2 has a factor of 2 * 2 = 4.
  EXPECT_EQ(scene.points[0]->levelScaleFactors[0], 4.0f);
}

// The tracking rule of a frame by mode, extension and the two stages.
TEST_F(TrackerFixture, TrackingDecision) {
  struct Case {
    int mode;
    bool extended;
    bool firstFrame;
    bool coarse;
    bool fine;
    bool tracking;
  };
  // The columns are mode, extension, first frame, coarse result, fine result and the expected
  // flag. A coarse pose alone is enough for an object target without extension on its first frame,
  // and for mode 2 only after the first frame.
  const Case cases[] = {
      {2, true, true, true, false, false},   {2, true, true, false, true, true},
      {11, false, true, true, false, true},  {11, true, true, true, false, false},
      {11, true, false, true, false, false}, {11, true, false, false, true, true},
      {2, true, false, true, false, true},   {11, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    HandMap map;
    auto tracker = make(&map.map, {kSlamDescriptorTracker, c.mode, c.extended});
    tracker->started = c.firstFrame;
    tracker->coarsePoseFound = c.coarse;
    tracker->poseFound = c.fine;
    tracker->motionModel.update(TooN::SE3<float>());  // still: the stall rule may apply
    // This frame has no external pose, so the bridge in updateStatus cannot turn a lost result
    // back into tracking.
    KeyFrame frame;
    tracker->updateStatus(frame);
    EXPECT_EQ(tracker->tracking, c.tracking)
        << c.mode << " " << c.extended << " " << c.firstFrame << " " << c.coarse << c.fine;
    // The status reports the stages and not the decision: the first row has status 0 although
    // tracking is lost.
    EXPECT_EQ(tracker->trackingStatus, c.fine ? 1 : (c.coarse ? 0 : -1));
    EXPECT_FALSE(tracker->started);
    EXPECT_EQ(tracker->currentKeyFrame, frame);
  }
}

// The pose never changes between the calls, so the average motion stays under the stall speed.
// Four stalled frames keep tracking and the fifth ends it.
TEST_F(TrackerFixture, FiveStalledFramesLoseTracking) {
  HandMap map;
  auto tracker = make(&map.map, {kSlamDescriptorTracker, 11, false});
  KeyFrame frame;
  for (int i = 1; i <= 5; ++i) {
    tracker->coarsePoseFound = true;
    tracker->poseFound = false;
    tracker->updateStatus(frame);
    EXPECT_EQ(tracker->stallCounter, i);
    EXPECT_EQ(tracker->tracking, i < 5) << i;
  }
  // A fine pose ends the stall.
  tracker->poseFound = true;
  tracker->updateStatus(frame);
  EXPECT_EQ(tracker->stallCounter, 0);
  EXPECT_TRUE(tracker->tracking);
}

// Calls snapBack directly with prepared residuals. All flags start cleared, so each one set
// afterwards was set by the call.
TEST_F(TrackerFixture, SnapBackReacceptsCoarsePointsNearTheirProjection) {
  const TooN::SE3<float> truth;
  PointScene scene(4, 2, truth);
  scene.frame.finish();
  auto tracker = make(&scene.hand.map, {kSlamDescriptorTracker, 11, false});
  // Level-2 residuals of 0, 0.9, 1.1 and 0.5 level pixels (scale 4) against r = 1.
  const float offsets[] = {0.0f, 3.6f, 4.4f, 2.0f};
  for (std::size_t i = 0; i < 4; ++i) {
    scene.points[i]->pixFound += makeVector(offsets[i], 0.0f);
    scene.points[i]->isInlier = false;
    scene.points[i]->found = false;
  }
  // At factor 4 the shifts of 3.6 and 4.4 pixels are 0.9 and 1.1 level pixels, on either side of r
  // = 1. The fourth point would pass with 0.5, so only its mask entry keeps it out.
  tracker->snapBack(1.0f, scene.points, truth, {true, true, true, false}, scene.frame.frame);
  EXPECT_TRUE(scene.points[0]->isInlier && scene.points[0]->found);
  EXPECT_TRUE(scene.points[1]->isInlier);
  EXPECT_FALSE(scene.points[2]->isInlier);
  EXPECT_FALSE(scene.points[3]->isInlier);  // not in the mask
}

// The external pose bridges a loss once the target offset is known: one carried frame, then
// re-acquisition around the carried pose; failing twice in a row ends tracking.
TEST_F(TrackerFixture, ExternalPoseCarryAndFailedReacquisition) {
  HandMap map;
  map.addKeyFrame(0.0f);
  auto tracker = make(&map.map, {kSlamDescriptorTracker, 11, false});
  InitResult init = planeStart();
  init.mode = kInitRecognition3d;
  tracker->start(camera(), init);
  // Set by hand, because learning the offset would take eleven good frames first.
  tracker->targetOffsetKnown = true;
  tracker->targetScale = 2.0;
  tracker->targetOffset = poseOf(0.0f, 0.1f, 0.0f, 0.0f, 0.0f, 2.0f);
  const TooN::SE3<float> external = poseOf(0.0f, 0.0f, 0.05f, 0.2f, 0.0f, 0.0f);

  // A frame without usable points: no stage succeeds.
  auto frameWithExternalPose = [&]() {
    FeatureFrame empty;
    empty.finish();
    empty.frame.setExternalPose(external);
    MultiFrame frame;
    frame.levels.push_back(empty.frame);
    return frame;
  };
  struct Step {
    bool returns;
    int carried;
  };
  // The first frame takes the normal path, where both stages fail and updateStatus carries the
  // pose (count 1). The next two go through re-acquisition: the first failure keeps tracking at 2,
  // the second ends it at 3.
  const Step steps[] = {{true, 1}, {true, 2}, {false, 3}};
  for (const Step& step : steps) {
    const MultiFrame frame = frameWithExternalPose();
    EXPECT_EQ(tracker->processFrame(frame), step.returns);
    EXPECT_EQ(tracker->externalPoseFrames, step.carried);
    EXPECT_EQ(tracker->isTracking(), step.returns);
  }
  // The carried pose is E * offset with the translation in map units.
  TooN::SE3<float> expected = external * tracker->targetOffset;
  // The stored offset is in scaled units, so the product's translation is divided by the scale of
  // 2 to return to map units.
  expected.get_translation() /= 2.0f;
  EXPECT_LT(TooN::norm((tracker->poseFromExternal(external) * expected.inverse()).ln()), 1e-6f);
}

TEST_F(TrackerFixture, TargetOffsetAfterElevenFramesAndItsRoundTrip) {
  HandMap map;
  // A stored physical size makes the scale known from the first publication, so only the count of
  // good frames delays the offset.
  map.map.setPhysicalSize(0.25);
  map.addKeyFrame(0.0f);
  auto tracker = make(&map.map, {kSlamDescriptorTracker, 11, false});
  InitResult init = planeStart();
  init.mode = kInitRecognition3d;
  tracker->start(camera(), init);
  tracker->pose = poseOf(0.1f, -0.2f, 0.05f, 0.3f, 0.1f, 2.0f);
  tracker->poseFound = true;
  KeyFrame frame;
  const TooN::SE3<float> external = poseOf(0.2f, 0.0f, -0.1f, -1.0f, 0.5f, 0.2f);
  frame.setExternalPose(external);
  // The eleventh call is the first that finds ten good frames before it, and so the first to store
  // the offset.
  for (int i = 1; i <= 11; ++i) {
    tracker->publishResult(frame);
    EXPECT_EQ(tracker->targetOffsetKnown, i == 11) << i;
  }
  EXPECT_EQ(tracker->targetScale, 0.25);
  // Storing multiplies the translation by 0.25 and poseFromExternal divides by it again, so the
  // tracked pose must come back.
  EXPECT_LT(TooN::norm((tracker->poseFromExternal(external) * tracker->pose.inverse()).ln()),
            1e-5f);
  // A frame without a fine pose restarts the count.
  tracker->poseFound = false;
  tracker->publishResult(frame);
  EXPECT_EQ(tracker->offsetStableFrames, 0);
}

// Checks the fill level of the history and the effect on the pose around the nine-sample window.
TEST_F(TrackerFixture, PoseFilterRestartsAfterARotationJump) {
  HandMap map;
  auto tracker = make(&map.map, {kSlamDescriptorTracker, 11, false});
  ASSERT_TRUE(tracker->poseFilterActive);
  ASSERT_EQ(tracker->poseFilter.weights().size(), 9u);
  // Repeatable noise: the rotation steps through 0, 0.01 and 0.02 rad and the translation through
  // 0 to 0.03, small enough not to count as a jump.
  auto noisy = [](int i, float base) {
    return poseOf(base + 0.01f * ((i * 7) % 3), 0.0f, 0.0f, 0.01f * ((i * 5) % 4), 0.0f, 2.0f);
  };
  for (int i = 0; i < 12; ++i) {
    tracker->pose = noisy(i, 0.0f);
    tracker->filterObjectPose();
  }
  // Twelve frames went in, but once the window is full each new sample pushes out the oldest,
  // which leaves eight between calls.
  EXPECT_EQ(tracker->poseHistory.size(), 8u);
  // The jump frame empties the history; eight more frames pass unfiltered, the ninth is
  // smoothed.
  for (int i = 1; i <= 9; ++i) {
    // The new base angle of 2.5 rad is far from the earlier samples, so the first of these frames
    // starts a new history of size 1.
    const TooN::SE3<float> raw = noisy(i, 2.5f);
    tracker->pose = raw;
    tracker->filterObjectPose();
    const float change = TooN::norm((tracker->pose * raw.inverse()).ln());
    if (i < 9) {
      EXPECT_EQ(tracker->poseHistory.size(), static_cast<std::size_t>(i)) << i;
      EXPECT_LT(change, 1e-5f) << i;
    } else {
      // The smoothed pose must differ visibly from the raw one, which shows that the filter
      // replaced the pose and did not just run.
      EXPECT_GT(change, 1e-3f);
      EXPECT_EQ(tracker->poseHistory.size(), 8u);
    }
  }
  // Without the filter (map extension) the history stays empty.
  auto extended = make(&map.map, {kSlamDescriptorTracker, 11, true});
  extended->filterObjectPose();
  EXPECT_TRUE(extended->poseHistory.empty());
}

// Checks which of the two published matrices carries the pose in each mode, with and without an
// external pose.
TEST_F(TrackerFixture, ResultMatricesByMode) {
  const TooN::SE3<float> pose = poseOf(0.1f, 0.2f, -0.1f, 0.3f, -0.2f, 2.0f);
  const TooN::SE3<float> external = poseOf(0.0f, 0.4f, 0.0f, 1.0f, 0.0f, 0.5f);
  const TooN::SE3<float> turned =
      pose * TooN::SE3<float>(TooN::SO3<float>(), makeVector(0.0f, 0.0f, 1.0f)) *
      TooN::SE3<float>(TooN::SO3<float>::exp(makeVector(3.1415927f, 0.0f, 0.0f)),
                       makeVector(0.0f, 0.0f, 0.0f));
  struct Case {
    int mode;
    bool external;
    TooN::SE3<float> first;
    TooN::SE3<float> second;
  };
  const TooN::SE3<float> identity;
  const Case cases[] = {
      {15, false, turned, identity},
      {15, true, external.inverse() * turned, external},
      {2, false, identity, pose},
      {10, false, identity, pose},
      {14, false, pose, identity},
      {11, false, pose, identity},
      {2, true, external.inverse() * pose, external},
  };
  for (const Case& c : cases) {
    HandMap map;
    map.addKeyFrame(0.0f);
    map.addPoint(makeVector(1.0f, 2.0f, 3.0f));
    auto tracker = make(&map.map, {kSlamDescriptorTracker, c.mode, c.mode != 11});
    // Set directly, because publishResult leaves the matrices alone while not tracking.
    tracker->tracking = true;
    tracker->pose = pose;
    KeyFrame frame;
    frame.setCameraModel(camera());
    if (c.external) frame.setExternalPose(external);
    tracker->publishResult(frame);
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " external " << c.external);
    expectPoseNear(tracker->result()->targetPose, c.first);
    expectPoseNear(tracker->result()->cameraPose, c.second);
    EXPECT_EQ(tracker->result()->projectionMatrix, camera().oglProjectionMatrix);
  }

  // Mode 11 reports the extents copied at construction, later growth notwithstanding.
  HandMap map;
  map.addPoint(makeVector(-1.0f, -2.0f, 3.0f));
  map.addPoint(makeVector(1.0f, 2.0f, 5.0f));
  MapWriter(map.map).updateScales();
  auto tracker = make(&map.map, {kSlamDescriptorTracker, 11, false});
  // Added after the tracker exists, so x = 10 would appear in the box if the extents were read
  // from the live map.
  map.addPoint(makeVector(10.0f, 2.0f, 5.0f));
  MapWriter(map.map).updateScales();
  tracker->tracking = true;
  // An empty key frame is enough here: publishResult asks for its camera and external pose only if
  // it holds data.
  tracker->publishResult(KeyFrame());
  EXPECT_EQ(tracker->result()->target.boxMin, (std::array<float, 3>{-1.0f, -2.0f, 3.0f}));
  EXPECT_EQ(tracker->result()->target.boxMax, (std::array<float, 3>{1.0f, 2.0f, 5.0f}));
}

TEST_F(TrackerFixture, FrameWithoutImageChangesNothingAndStatusText) {
  HandMap map;
  auto tracker = make(&map.map);
  tracker->start(camera(), planeStart());
  // A value no frame would leave by chance; if it is still there afterwards, the frame returned
  // before the timing was stored.
  tracker->runtimeMs = 12.5;
  const TrackingResult before = *tracker->result();
  MultiFrame frame;
  frame.levels.emplace_back();  // a key frame without a level-0 image
  EXPECT_TRUE(tracker->processFrame(frame));
  EXPECT_EQ(tracker->runtimeMs, 12.5);
  EXPECT_EQ(tracker->result()->targetPose, before.targetPose);
  EXPECT_EQ(tracker->result()->cameraPose, before.cameraPose);
  // Such a frame does not use up the first-frame state, so the next frame with an image is still
  // treated as the first.
  EXPECT_TRUE(tracker->started);

  // The status text: the coarse line, a line break, the fine line.
  tracker->attempted = {10, 10, 4, 0};
  tracker->descFound = {5, 0, 2, 0};
  tracker->descInliers = {4, 0, 1, 0};
  tracker->updateStatus(KeyFrame());
  EXPECT_EQ(tracker->statusText,
            "klt-inl: 0/0, desc-inl: 1/2 (of 4 att.) , fnd-r: 0.5 inl-r: 0.5\n"
            "klt-inl: 0/0, desc-inl: 4/5 (of 20 att.) , fnd-r: 0.25 inl-r: 0.8");
}

// Through a tracker manager with the real hook: a finished instant initialisation gives a
// started kind-3 tracker on the dataset's map, which the manager then drives.
TEST(SlamTrackerManagerTest, InstantInitialisationStartsASlamTracker) {
  using namespace tracker_manager_test;
  ManagerFixture fixture;
  installSlamTrackerHook(fixture.manager.factory);
  constexpr int kDataset = 12;
  auto collection = std::make_shared<MapCollection>();
  collection->addMap();
  fixture.fakeMapManager->collections[kDataset] = collection;
  fixture.activate(kDataset, collection);
  fixture.manager.targetModes[kDataset] = 2;
  fixture.manager.initializer = createInitializerForTest(kDataset, collection);
  ASSERT_NE(fixture.manager.initializer, nullptr);
  // The fixed seed gives the same image for every frame, so the manager sees a camera that stands
  // still.
  fixture.makeFrame = [] {
    KeyFrame frame = keyFrameWith(tracking_test::randomImage(320, 240, 5));
    frame.setCameraModel(patch_tracker_test::pinholeCamera(320, 240, 300.0f));
    return frame;
  };
  // One update is enough to finish the initialisation: the manager drops the initializer and holds
  // the new tracker in its place.
  fixture.update();
  EXPECT_EQ(fixture.manager.initializer, nullptr);
  ASSERT_EQ(fixture.manager.trackersOfTarget(kDataset).size(), 1u);
  auto tracker =
      std::dynamic_pointer_cast<SlamDescriptorTracker>(fixture.manager.trackersOfTarget(kDataset)[0]);
  ASSERT_NE(tracker, nullptr);
  EXPECT_EQ(tracker->kind, kSlamTrackerAfterInitialization);
  EXPECT_TRUE(tracker->isTracking());
  // Compares addresses, because the tracker must work on the collection's own map and not on a
  // copy.
  EXPECT_EQ(tracker->map, &collection->currentMap());
  EXPECT_TRUE(MapReader(collection->currentMap()).isEnabled());
  EXPECT_GT(MapReader(collection->currentMap()).mapPoints().size(), 0u);
  // The duplicate test reads the tracker's pose.
  EXPECT_LT(TooN::norm(tracker->currentPose().ln() - tracker->pose.ln()), 1e-7f);
  // Two more updates send frames through the running tracker. Nothing is checked after them; they
  // only have to complete.
  fixture.update();
  fixture.update();
}

}  // namespace
}  // namespace velmar
