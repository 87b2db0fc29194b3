// End to end on a rendered room: the mapper grows a two-key-frame ground-truth start from key
// frames rendered at their true poses along a path; its points are checked against the
// rendered surfaces, the mapper running synchronously.

#include <gtest/gtest.h>

#include "engine/slam/trevalon_growth_rendered_test_support.h"

namespace velmar {
namespace {

using namespace trevalon_growth_rendered_test;

// The room, the start map's two key frames 0.1 m apart at the start of the path, then
// `pathKeyFrames` key frames every 0.1 m, three at one place (the points are measured then),
// and `revisitKeyFrames` back over the first positions.
RoomRun runRoom(const CameraModel_<float>& camera, int pathKeyFrames, int revisitKeyFrames,
                bool synchronous, int owner) {
  Scene scene;
  std::string error;
  EXPECT_TRUE(rendered_scene_test::addRoom(scene, error)) << error;

  Map map;
  std::vector<PreparedFrame> start;
  rendered_scene_test::buildGroundTruthMap(scene, camera, {pathPose(-1.5), pathPose(-1.4)}, map,
                                           start, 2,
                                           rendered_scene_test::GroundTruthMeasurements::kProjected);
  {
    MapWriter writer(map);
    for (const MapPoint& point : writer.mapPoints()) point->isInitialized = true;
    writer.buildForest(writer.mapPoints(), 4, -1);
  }
  EXPECT_GT(pointCount(map), 100);
  const KeyFrame first = start[0].keyFrame;
  const KeyFrame second = start[1].keyFrame;
  for (const PreparedFrame& frame : start) {
    frame.keyFrame->sceneDepthMedian = medianFeatureDepth(frame.keyFrame, frame.depth);
  }
  first.setFixed(true);
  second.setFixed(true);
  const TooN::SE3<float> firstPose = first.camFromWorld();
  const TooN::SE3<float> secondPose = second.camFromWorld();

  SlidingWindow window(&map);
  Trevalon mapper(&map, &window, synchronous, owner);
  mapper.firstKeyFrame = first;
  mapper.latestKeyFrame = second;
  mapper.initialized = true;

  auto owned = [owner](const PoolTaskData& task) { return task.ownerId == owner; };
  auto drain = [&] {
    while (slam_test::enginePool().anyQueuedTask(1, owned) ||
           slam_test::enginePool().anyUnfinishedCurrentTask(1, owned)) {
      std::this_thread::yield();
    }
  };

  RoomRun run;
  int inserted = 0;
  auto feed = [&](double x, bool onPath) {
    // A key frame as the tracker hands it over: true pose, median depth of its features.
    const TooN::SE3<float> pose = pathPose(x);
    Layer<float> depth;
    const Layer<unsigned char> image = rendered_scene_test::render(scene, camera, pose, &depth);
    PreparedFrame frame = rendered_scene_test::prepareFrame(image, camera, pose);
    frame.keyFrame.setCamFromWorld(pose);
    frame.keyFrame->sceneDepthMedian = medianFeatureDepth(frame.keyFrame, depth);
    const int pointsBefore = pointCount(map);
    drain();
    mapper.addKeyFrame(frame.keyFrame);
    drain();
    if (!MapReader(map).hasKeyFrame(frame.keyFrame)) return;
    ++inserted;
    if (onPath && pointCount(map) <= pointsBefore) ++run.insertedWithoutPoints;
  };
  for (int k = 0; k < pathKeyFrames; ++k) feed(-1.3 + 0.1 * k, true);
  run.insertedOnPath = inserted;
  run.keyFramesAfterPath = keyFrameCount(map);
  // Standing still.
  for (int k = 0; k < 3; ++k) feed(-1.3 + 0.1 * (pathKeyFrames - 1), false);
  run.insertedStill = inserted - run.insertedOnPath;
  measureDepthErrors(scene, map, run);
  // Back over the first positions, between the path's own.
  for (int k = 0; k < revisitKeyFrames; ++k) feed(-1.45 + 0.1 * k, false);
  run.keyFramesAfterRevisit = keyFrameCount(map);
  drain();

  run.fixedPosesKept = first.isFixed() && second.isFixed() &&
                       first.camFromWorld().ln() == firstPose.ln() &&
                       second.camFromWorld().ln() == secondPose.ln();
  std::printf("%s: inserted %d (without points %d, standing %d), key frames %d then %d, "
              "initialised points %d, within 2%% %.3f, median %.5f\n",
              synchronous ? "synchronous" : "pooled", run.insertedOnPath,
              run.insertedWithoutPoints, run.insertedStill, run.keyFramesAfterPath,
              run.keyFramesAfterRevisit, run.initialisedPoints, run.within2Percent,
              run.medianError);
  return run;
}

TEST(TrevalonGrowthRendered, GrowsTheRoomAlongAPathWithPointsOnItsSurfaces) {
  const RoomRun run = runRoom(roomCamera(), 25, 10, true, kOwner);
  // 0.1 m is under 7 % of the walls' depth: a step that keeps the view's direction is not
  // novel enough, so about every other key frame enters.
  EXPECT_GE(run.insertedOnPath, 10);
  EXPECT_EQ(run.insertedWithoutPoints, 0);
  EXPECT_EQ(run.insertedStill, 0);
  EXPECT_GT(run.initialisedPoints, 500);
  EXPECT_GE(run.within2Percent, 0.9);
  EXPECT_LE(run.medianError, 0.005);
  EXPECT_TRUE(run.fixedPosesKept);
  // Going back over the first metre removes redundant key frames instead of piling them up.
  EXPECT_LE(run.keyFramesAfterRevisit, run.keyFramesAfterPath + 3);
}

}  // namespace
}  // namespace velmar
