#pragma once

// A rendered room the mapper grows along a camera path: the scene, the path, and a run that
// measures how far the new points lie from the rendered surfaces. The run may put the mapper
// on the worker pool with a tracker-like thread beside it.

#include <TooN/se3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/initialization/rendered_scene_test_support.h"
#include "engine/map/map_guards.h"
#include "engine/slam/slam_test_support.h"
#include "engine/slam/sliding_window.h"
#include "engine/slam/trevalon.h"

namespace velmar::trevalon_growth_rendered_test {

using rendered_scene_test::PreparedFrame;
using rendered_scene_test::Scene;
using rendered_scene_test::Vector3d;
using TooN::makeVector;

inline constexpr int kOwner = 6202;

// A VGA camera, or the same field of view at `scale` of its size.
inline CameraModel_<float> roomCamera(float scale = 1.0f) {
  CameraModel_<float> camera;
  const int width = static_cast<int>(std::lround(640 * scale));
  const int height = static_cast<int>(std::lround(480 * scale));
  camera.setIntrinsics(width, height,
                       {500.0f * scale, 500.0f * scale, 0.5f * static_cast<float>(width - 1),
                        0.5f * static_cast<float>(height - 1)},
                       0);
  return camera;
}

// A 3 m path along x, looking at the walls.
inline TooN::SE3<float> pathPose(double x) {
  const Vector3d centre = makeVector(x, -0.1, -0.6);
  return rendered_scene_test::lookAtPose(centre, makeVector(0.6 * x, 0.3, 3.0), 0.0,
                                         makeVector(0.0, -1.0, 0.0));
}

inline Vector3d centreOf(const TooN::SE3<float>& pose) {
  const TooN::Vector<3, float> c = -(pose.get_rotation().inverse() * pose.get_translation());
  return makeVector(static_cast<double>(c[0]), static_cast<double>(c[1]),
                    static_cast<double>(c[2]));
}

// The median rendered depth at the key frame's features, as the tracker measures it.
inline float medianFeatureDepth(const KeyFrame& keyFrame, const Layer<float>& depth) {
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

inline int keyFrameCount(Map& map) { return static_cast<int>(MapReader(map).keyFrames().size()); }
inline int pointCount(Map& map) { return static_cast<int>(MapReader(map).mapPoints().size()); }

// What one run along the path gives.
struct RoomRun {
  int insertedOnPath = 0;
  int insertedWithoutPoints = 0;
  int insertedStill = 0;
  int keyFramesAfterPath = 0;
  int keyFramesAfterRevisit = 0;
  int initialisedPoints = 0;
  double within2Percent = 0.0;
  double medianError = 1.0;
  bool fixedPosesKept = false;
};

// Initialised points against the rendered surface along the ray from their first observer:
// the share within 2 % of that depth and the median relative error.
inline void measureDepthErrors(const Scene& scene, Map& map, RoomRun& run) {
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
  run.initialisedPoints = static_cast<int>(errors.size());
  if (errors.empty()) return;
  std::sort(errors.begin(), errors.end());
  run.medianError = errors[errors.size() / 2];
  const auto within =
      std::count_if(errors.begin(), errors.end(), [](double e) { return e <= 0.02; });
  run.within2Percent = static_cast<double>(within) / static_cast<double>(errors.size());
}

using TrackerLoop = std::function<void(std::atomic<bool>&, Map&, SlidingWindow&)>;

// The room, the start map's two key frames 0.1 m apart at the start of the path, then
// `pathKeyFrames` key frames every 0.1 m, three at one place (the points are measured then),
// and `revisitKeyFrames` back over the first positions. `tracker` (may be empty) runs meanwhile
// on another thread.
inline RoomRun runRoom(const CameraModel_<float>& camera, int pathKeyFrames, int revisitKeyFrames,
                       bool synchronous, int owner, const TrackerLoop& tracker) {
  Scene scene;
  std::string error;
  EXPECT_TRUE(rendered_scene_test::addRoom(scene, error)) << error;

  Map map;
  std::vector<PreparedFrame> start;
  rendered_scene_test::buildGroundTruthMap(
      scene, camera, {pathPose(-1.5), pathPose(-1.4)}, map, start, 2,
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

  std::atomic<bool> stop{false};
  std::thread trackerThread;
  if (tracker) trackerThread = std::thread([&] { tracker(stop, map, window); });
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
  stop = true;
  if (trackerThread.joinable()) trackerThread.join();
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

// A tracker's loop: centre the window on the latest key frame, take its points, mark them
// inliers and publish their copies.
inline void trackerLoop(std::atomic<bool>& stop, Map& map, SlidingWindow& window) {
  while (!stop) {
    TooN::SE3<float> pose;
    {
      MapReader reader(map);
      if (!reader.keyFrames().empty()) pose = reader.keyFrames().back().camFromWorld();
    }
    window.updateAround(pose, window.inlierMapPoints());
    for (const std::shared_ptr<SDTrackingPoint>& point : window.trackingPointList()) {
      point->isInlier = true;
      point->publish();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace velmar::trevalon_growth_rendered_test
