// End to end on a rendered room: the mapper alone, synchronous, grows a two-key-frame
// ground-truth start from key frames rendered at their true poses along a path; its points are
// checked against the rendered surfaces.

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/initialization/rendered_scene_test_support.h"
#include "engine/map/map_guards.h"
#include "engine/slam/sliding_window.h"
#include "engine/slam/trevalon.h"

namespace velmar {
namespace {

using rendered_scene_test::PreparedFrame;
using rendered_scene_test::Scene;
using rendered_scene_test::Vector3d;
using TooN::makeVector;

constexpr int kOwner = 6202;

CameraModel_<float> vgaCamera() {
  CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, {500.0f, 500.0f, 319.5f, 239.5f}, 0);
  return camera;
}

// A 3 m path along x, looking at the walls.
TooN::SE3<float> pathPose(double x) {
  const Vector3d centre = makeVector(x, -0.1, -0.6);
  return rendered_scene_test::lookAtPose(centre, makeVector(0.6 * x, 0.3, 3.0), 0.0,
                                         makeVector(0.0, -1.0, 0.0));
}

Vector3d centreOf(const TooN::SE3<float>& pose) {
  const TooN::Vector<3, float> c = -(pose.get_rotation().inverse() * pose.get_translation());
  return makeVector(static_cast<double>(c[0]), static_cast<double>(c[1]),
                    static_cast<double>(c[2]));
}

// The median rendered depth at the key frame's features, as the tracker measures it.
float medianFeatureDepth(const KeyFrame& keyFrame, const Layer<float>& depth) {
  std::vector<float> depths;
  for (const auto& feature : keyFrame->featurePoints) {
    const int u = static_cast<int>(std::lround(feature->coordsPixel[0]));
    const int v = static_cast<int>(std::lround(feature->coordsPixel[1]));
    if (u < 0 || v < 0 || u >= depth.width || v >= depth.height) continue;
    if (std::isfinite(depth.row(v)[u])) depths.push_back(depth.row(v)[u]);
  }
  if (depths.empty()) return 0.0f;
  std::nth_element(depths.begin(), depths.begin() + static_cast<std::ptrdiff_t>(depths.size() / 2),
                   depths.end());
  return depths[depths.size() / 2];
}

// A key frame as the tracker hands it over: true pose and the median depth of its features.
KeyFrame renderedKeyFrame(const Scene& scene, double x) {
  const TooN::SE3<float> pose = pathPose(x);
  Layer<float> depth;
  const Layer<unsigned char> image = rendered_scene_test::render(scene, vgaCamera(), pose, &depth);
  PreparedFrame frame = rendered_scene_test::prepareFrame(image, vgaCamera(), pose);
  frame.keyFrame.setCamFromWorld(pose);
  frame.keyFrame->sceneDepthMedian = medianFeatureDepth(frame.keyFrame, depth);
  return frame.keyFrame;
}

int keyFrameCount(Map& map) { return static_cast<int>(MapReader(map).keyFrames().size()); }
int pointCount(Map& map) { return static_cast<int>(MapReader(map).mapPoints().size()); }

TEST(TrevalonGrowthRendered, GrowsTheRoomAlongAPathWithPointsOnItsSurfaces) {
  Scene scene;
  std::string error;
  ASSERT_TRUE(rendered_scene_test::addRoom(scene, error)) << error;

  // The start: two key frames 0.1 m apart and the points they both see, initialised.
  Map map;
  std::vector<PreparedFrame> start;
  rendered_scene_test::buildGroundTruthMap(scene, vgaCamera(), {pathPose(-1.5), pathPose(-1.4)},
                                           map, start);
  {
    MapWriter writer(map);
    for (const MapPoint& point : writer.mapPoints()) point->isInitialized = true;
    writer.buildForest(writer.mapPoints(), 4, -1);
  }
  ASSERT_GT(pointCount(map), 200);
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
  Trevalon mapper(&map, &window, true, kOwner);
  mapper.firstKeyFrame = first;
  mapper.latestKeyFrame = second;
  mapper.initialized = true;

  int inserted = 0;
  int insertedWithoutPoints = 0;
  auto feed = [&](double x) {
    const KeyFrame frame = renderedKeyFrame(scene, x);
    const int pointsBefore = pointCount(map);
    mapper.addKeyFrame(frame);
    if (!MapReader(map).hasKeyFrame(frame)) return false;
    ++inserted;
    if (pointCount(map) <= pointsBefore) ++insertedWithoutPoints;
    return true;
  };
  for (int k = 0; k < 25; ++k) feed(-1.3 + 0.1 * k);
  const int insertedOnPath = inserted;
  const int keyFramesAfterPath = keyFrameCount(map);
  // 0.1 m is under 7 % of the walls' depth: a step that keeps the view's direction is not
  // novel enough, so about every other key frame enters.
  EXPECT_GE(insertedOnPath, 10);
  EXPECT_EQ(insertedWithoutPoints, 0);

  // Standing still adds nothing.
  for (int k = 0; k < 3; ++k) EXPECT_FALSE(feed(1.1)) << k;
  EXPECT_EQ(keyFrameCount(map), keyFramesAfterPath);

  // Points against the rendered surface along the ray from their first observer.
  std::vector<double> errors;
  {
    MapReader reader(map);
    for (const MapPoint& point : reader.mapPoints()) {
      if (point->bad || !point->isInitialized) continue;
      const auto& observations = reader.observationsOfPoint(point);
      if (observations.empty()) continue;
      const Vector3d centre = centreOf(observations.begin()->first.camFromWorld());
      const TooN::Vector<3, float> world = point.worldPos();
      const Vector3d ray = makeVector(static_cast<double>(world[0]), static_cast<double>(world[1]),
                                      static_cast<double>(world[2])) -
                           centre;
      const double distance = TooN::norm(ray);
      double value = 0.0;
      const double surface = scene.cast(centre, ray / distance, value);
      errors.push_back(std::isfinite(surface) ? std::fabs(distance - surface) / surface : 1.0);
    }
  }
  ASSERT_GT(errors.size(), 500u);
  std::sort(errors.begin(), errors.end());
  const double median = errors[errors.size() / 2];
  const auto within = std::count_if(errors.begin(), errors.end(), [](double e) { return e <= 0.02; });
  const double share = static_cast<double>(within) / static_cast<double>(errors.size());
  std::printf("inserted %d, key frames %d, initialised points %zu, within 2%% %.3f, median %.5f\n",
              insertedOnPath, keyFramesAfterPath, errors.size(), share, median);
  // Measured: 83 % within 2 %, median 0.44 %. The tail is points left with one or two
  // observations (removed key frames, dropped outlier observations) and points from coarse
  // pyramid levels; points seen four times or more are 93-99 % within 2 %.
  EXPECT_GE(share, 0.8);
  EXPECT_LE(median, 0.005);

  // The fixed start kept its poses bit for bit.
  EXPECT_TRUE(first.isFixed() && second.isFixed());
  EXPECT_EQ(first.camFromWorld().ln(), firstPose.ln());
  EXPECT_EQ(second.camFromWorld().ln(), secondPose.ln());

  // Going back over the first metre removes redundant key frames instead of piling them up.
  for (int k = 0; k < 10; ++k) feed(-1.45 + 0.1 * k);
  std::printf("key frames after the revisit %d\n", keyFrameCount(map));
  EXPECT_LE(keyFrameCount(map), keyFramesAfterPath + 3);
}

}  // namespace
}  // namespace velmar
