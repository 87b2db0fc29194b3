// The SLAM descriptor tracker end to end on a rendered room, every frame through processFrame
// and postProcess as the tracker manager drives it, against the renderer's true poses: an
// object target on a map built from the truth, and an instant start on the floor that grows
// its own map (inline, and with the mapper on the worker pool).

#include <gtest/gtest.h>

#include "engine/slam/slam_tracker_rendered_test_support.h"

namespace velmar {
namespace {

using namespace slam_tracker_rendered_test;

// The same lens on frames of half the size.
CameraModel_<float> halfSizeCamera() {
  CameraModel_<float> camera;
  camera.setIntrinsics(320, 240, {250.0f, 250.0f, 159.5f, 119.5f}, 0);
  return camera;
}

PreparedFrame renderFrame(const Scene& scene, const TooN::SE3<float>& pose, std::mt19937& rng,
                          const CameraModel_<float>& camera = vgaCamera()) {
  return rendered_scene_test::prepareFrame(renderImage(scene, camera, pose, rng), camera, pose);
}

// Path of the object-target run: along the row of key frames, 0.06 below it.
Vector3d objectPathCentre(double s) {
  return makeVector(-1.2 + 2.2 * s, -0.04 + 0.08 * std::sin(5.0 * s), -0.55 + 0.1 * std::cos(4.0 * s));
}

TooN::SE3<float> objectPathPose(double s) {
  const Vector3d centre = objectPathCentre(s);
  return rendered_scene_test::lookAtPose(centre, makeVector(0.6 * centre[0], 0.3, 3.0), 0.0,
                                         makeVector(0.0, -1.0, 0.0));
}

TEST(SlamTrackerRenderedTest, ObjectTargetOnAMapFromTheTruth) {
  Scene scene;
  std::string error;
  ASSERT_TRUE(rendered_scene_test::addRoom(scene, error)) << error;
  std::vector<TooN::SE3<float>> keyPoses;
  for (int i = 0; i < 9; ++i) {
    const double s = static_cast<double>(i) / 8.0;
    const Vector3d centre = objectPathCentre(s) + makeVector(0.0, -0.06, 0.05);
    keyPoses.push_back(rendered_scene_test::lookAtPose(
        centre, makeVector(0.6 * centre[0], 0.3, 3.0), 0.0, makeVector(0.0, -1.0, 0.0)));
  }
  // The recognised map of a map collection without an edge model, as recognition reports it.
  auto collection = std::make_shared<MapCollection>();
  collection->addMap();
  Map& map = collection->currentMap();
  std::vector<PreparedFrame> keyFrames;
  rendered_scene_test::buildGroundTruthMap(scene, vgaCamera(), keyPoses, map, keyFrames);
  MapWriter(map).setName("room");

  ServiceSettings settings(true);
  std::shared_ptr<MapManager> mapManager;
  std::shared_ptr<ReconstructionFeed> feed;
  TrackerFactory factory(settings, mapManager, feed);
  installSlamTrackerHook(factory);
  Result3D recognised;
  recognised.found = true;
  recognised.mapIndex = 0;
  auto tracker = std::dynamic_pointer_cast<SlamDescriptorTracker>(
      factory.createSlamTracker({4, collection}, recognised, 11, factory.currentFlags()));
  ASSERT_NE(tracker, nullptr);
  EXPECT_EQ(tracker->kind, kSlamDescriptorTracker);
  EXPECT_FALSE(tracker->mapExtension());
  ASSERT_TRUE(tracker->poseFilterActive);

  // A device pose comes with every frame: the true pose in a world turned by `deviceWorld`
  // whose unit is half the map's (the map's physical size says so).
  map.setPhysicalSize(0.5);
  const TooN::SE3<float> deviceWorld = TooN::SE3<float>(
      TooN::SO3<float>::exp(makeVector(0.1f, -0.4f, 0.2f)), makeVector(0.3f, 1.0f, -0.2f));
  auto devicePose = [&](const TooN::SE3<float>& truth) {
    TooN::SE3<float> scaled = truth;
    scaled.get_translation() *= 0.5f;
    return scaled * deviceWorld;
  };

  std::mt19937 rng(3);
  constexpr int kFrames = 20;
  constexpr int kDarkFrame = 14;  // the camera sees nothing: the device pose carries it
  RunStats stats;
  for (int i = 0; i < kFrames; ++i) {
    const TooN::SE3<float> truth = objectPathPose(static_cast<double>(i) / (kFrames - 1));
    PreparedFrame prepared =
        i == kDarkFrame ? rendered_scene_test::prepareFrame(Layer<unsigned char>(640, 480),
                                                            vgaCamera(), truth)
                        : renderFrame(scene, truth, rng);
    prepared.keyFrame.setExternalPose(devicePose(truth));
    if (i == 0) {
      InitResult init;
      init.mode = kInitRecognition3d;
      init.pose = truth;
      init.firstKeyFrame = prepared.keyFrame;
      tracker->start(vgaCamera(), init);
      continue;
    }
    const bool tracked = tracker->processFrame(trackingFrame(prepared, i));
    // The frame's estimate; postProcess moves the pose on to the next frame's prediction.
    const TooN::SE3<float> estimate = tracker->currentPose();
    tracker->postProcess(prepared.keyFrame->levels[0].im);
    // The offset is learnt on the eleventh frame with a fine pose; the dark frame is carried,
    // the next one re-acquired around the carried pose.
    EXPECT_EQ(tracker->targetOffsetKnown, i >= 11) << i;
    EXPECT_EQ(tracker->externalPoseFrames, i == kDarkFrame ? 1 : 0) << i;
    if (i == kDarkFrame) {
      EXPECT_EQ(tracker->trackingStatus, -1);
    }
    if (i < kDarkFrame || i > kDarkFrame + 1) {
      EXPECT_EQ(tracker->trackingStatus, 1) << i;
    }
    ++stats.frames;
    if (!tracked) continue;
    ++stats.tracked;
    const double distance = TooN::norm(centreOf(truth) - makeVector(0.0f, 0.3f, 3.0f));
    stats.maxRelativeTranslation =
        std::max(stats.maxRelativeTranslation,
                 static_cast<double>(TooN::norm(centreOf(estimate) - centreOf(truth))) / distance);
    stats.maxRotationDeg = std::max(stats.maxRotationDeg, rotationErrorDeg(estimate, truth));
  }
  RecordProperty("max_relative_translation", std::to_string(stats.maxRelativeTranslation));
  RecordProperty("max_rotation_deg", std::to_string(stats.maxRotationDeg));
  EXPECT_EQ(stats.tracked, stats.frames);
  EXPECT_LE(stats.maxRelativeTranslation, 0.01);
  EXPECT_LE(stats.maxRotationDeg, 0.5);
  // The map was only read: no key frame was added.
  EXPECT_EQ(MapReader(map).keyFrames().size(), 9u);
  EXPECT_TRUE(tracker->result()->valid);
  EXPECT_EQ(tracker->result()->target.name, "room");
  EXPECT_EQ(tracker->targetScale, 0.5);
}

// The plane start fixes scale and frame, so the trajectory is compared without alignment.
TEST(SlamTrackerRenderedTest, InstantStartOnTheFloorGrowsItsMap) {
  int keyFrames = 0;
  bool initialized = false;
  const RunStats stats = runInstantStart(true, 30, keyFrames, initialized);
  ASSERT_GT(stats.frames, 0);
  const double rmse = std::sqrt(stats.sumSquaredTranslation / std::max(stats.tracked, 1));
  const double depth = stats.sumSceneDepth / stats.frames;
  RecordProperty("tracked", std::to_string(stats.tracked));
  RecordProperty("relative_rmse", std::to_string(rmse / depth));
  RecordProperty("max_rotation_deg", std::to_string(stats.maxRotationDeg));
  RecordProperty("key_frames", std::to_string(keyFrames));
  RecordProperty("initialized", initialized ? "1" : "0");
  EXPECT_GE(stats.tracked * 100, stats.frames * 98);
  // Measured: 0.43 % and 0.38 degrees, 7 key frames over 30 frames, the map initialised.
  EXPECT_LE(rmse / depth, 0.02);
  EXPECT_LE(stats.maxRotationDeg, 1.0);
  EXPECT_GE(keyFrames, 4);
  EXPECT_TRUE(initialized);
}

// The same start on frames of half the size. The plane start's first key frame pair has a
// short baseline and its plane points are not yet in the adjustment, so the adjustment's gauge
// rests on the two key frames: with only the first one held, it turned the second key frame by
// about 3 degrees here (a pixel is twice the angle of the full-size one), and the tracker
// followed (22 % of the depth, 14 degrees).
TEST(SlamTrackerRenderedTest, InstantStartOnHalfSizeFrames) {
  int keyFrames = 0;
  bool initialized = false;
  const RunStats stats = runInstantStart(true, 30, keyFrames, initialized, halfSizeCamera());
  ASSERT_GT(stats.frames, 0);
  const double rmse = std::sqrt(stats.sumSquaredTranslation / std::max(stats.tracked, 1));
  const double depth = stats.sumSceneDepth / stats.frames;
  RecordProperty("relative_rmse", std::to_string(rmse / depth));
  RecordProperty("max_rotation_deg", std::to_string(stats.maxRotationDeg));
  RecordProperty("key_frames", std::to_string(keyFrames));
  EXPECT_GE(stats.tracked * 100, stats.frames * 98);
  // Measured: 0.75 % and 0.65 degrees, 9 key frames, the map initialised.
  EXPECT_LE(rmse / depth, 0.02);
  EXPECT_LE(stats.maxRotationDeg, 1.0);
  EXPECT_GE(keyFrames, 4);
  EXPECT_TRUE(initialized);
}

// A two-view start through the tracker manager: the kind-10 initialiser on the camera frames,
// then the manager's SLAM tracker on the map the start left in the dataset. The start's scale
// and frame are its own (median depth 1, the dominant plane z = 0), so the trajectory is
// compared after a similarity alignment, and the floor must come out as z = 0.
TEST(SlamTrackerManagerTest, TwoViewStartOfTheFloorThroughTheManager) {
  Scene scene;
  std::string error;
  ASSERT_TRUE(rendered_scene_test::addRoom(scene, error)) << error;
  constexpr int kFrames = 60;
  std::mt19937 rng(13);
  auto frameAt = [&](int index) {
    const double s = static_cast<double>(index) / (kFrames - 1);
    slam_rendered_test::SequenceFrame frame;
    frame.truth = floorPathPose(s);
    frame.image = renderImage(scene, vgaCamera(), frame.truth, rng);
    frame.sceneDepth = TooN::norm(floorPathTarget(s) - floorPathCentre(s));
    return frame;
  };
  slam_rendered_test::ManagerStartRun run;
  ASSERT_NO_FATAL_FAILURE(
      slam_rendered_test::runTwoViewStartThroughTheManager(kFrames, vgaCamera(), frameAt, run));
  ASSERT_GE(run.startFrame, 0) << "no start within " << kFrames << " frames";
  RecordProperty("start_frame", run.startFrame);
  RecordProperty("tracked", std::to_string(run.tracked) + " of " + std::to_string(run.frames));
  ASSERT_GE(run.frames, 20);
  EXPECT_GE(run.tracked * 100, run.frames * 98);
  RecordProperty("relative_rmse", std::to_string(run.relativeRmse));
  EXPECT_LE(run.relativeRmse, 0.02);
  // The map's z axis is the floor's normal (room y).
  RecordProperty("floor_tilt_deg", std::to_string(run.floorTiltDeg));
  EXPECT_LE(run.floorTiltDeg, 2.0);
  EXPECT_GE(run.keyFrames, 3u);
}

// A synchronous run repeats bit for bit for a seed: the map orders its points and key frames
// by creation, not by heap address, so a second run in the same process, on a heap the first
// run and the allocations between have rearranged, gives the same poses and the same map.
TEST(SlamTrackerRenderedTest, SynchronousRunRepeatsBitForBit) {
  std::vector<std::vector<TooN::SE3<float>>> poses;
  std::vector<std::vector<std::string>> maps;
  std::vector<int> keyFrameCounts;
  std::vector<std::unique_ptr<char[]>> ballast;
  for (int run = 0; run < 2; ++run) {
    engineRandomEngine().seed(7);
    int keyFrames = 0;
    bool initialized = false;
    std::shared_ptr<MapCollection> collection;
    const RunStats stats = runInstantStart(true, 20, keyFrames, initialized, vgaCamera(), &collection);
    ASSERT_NE(collection, nullptr);
    poses.push_back(stats.estimatedPoses);
    keyFrameCounts.push_back(keyFrames);
    {
      MapReader reader(collection->currentMap());
      maps.push_back(map_test::contentLines(collection->currentMap()));
    }
    for (int i = 0; i < 5000; ++i) ballast.push_back(std::make_unique<char[]>(16 + 40 * (i % 13)));
    for (std::size_t i = 0; i < ballast.size(); i += 3) ballast[i].reset();
  }
  EXPECT_GE(keyFrameCounts[0], 3);
  EXPECT_EQ(keyFrameCounts[1], keyFrameCounts[0]);
  ASSERT_EQ(poses[0].size(), poses[1].size());
  for (std::size_t i = 0; i < poses[0].size(); ++i) {
    const TooN::Matrix<3, 3, float> a = poses[0][i].get_rotation().get_matrix();
    const TooN::Matrix<3, 3, float> b = poses[1][i].get_rotation().get_matrix();
    bool same = true;
    for (int r = 0; r < 3; ++r) {
      same = same && poses[0][i].get_translation()[r] == poses[1][i].get_translation()[r];
      for (int c = 0; c < 3; ++c) same = same && a(r, c) == b(r, c);
    }
    EXPECT_TRUE(same) << "frame " << i + 1;
  }
  const std::string difference = map_test::firstDifference(maps[0], maps[1]);
  EXPECT_TRUE(difference.empty()) << difference;
}

}  // namespace
}  // namespace velmar
