/*
 * Builds the maps the bundle adjustment tests start from and measures what is left after a solve.
 * makeSyntheticMap fills a map with key frames, points and projected measurements and keeps the
 * truth beside it; perturb then moves the estimates, and worstReprojectionError and samePose judge
 * the result. The key frames and points in a scene are handles to the same objects the map holds,
 * so a change made through one is seen through the other. OutlierScene is the fixed alternative,
 * with observation errors chosen by hand.
 */
#pragma once

// Synthetic maps for the bundle adjustment: key frames around points with exact measurements,
// and a small map looking down the z axis.

#include <gtest/gtest.h>

#include <TooN/so3.h>
#include <atomic>
#include <climits>
#include <cmath>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/estimators/bundle_baal.h"
#include "engine/estimators/key_frame_reprojection_error.h"
#include "engine/estimators/pose_estimation_test_support.h"
#include "engine/estimators/reprojection_error_3d_with_points.h"
#include "engine/map/map.h"
#include "engine/map/map_guards.h"
#include "engine/solvers/minimizer.h"
#include "engine/solvers/schur_complement_solver.h"

namespace velmar::bundle_adjustment_test {

using testing::makeCamera;

// Key frames on an arc around a cloud of points near the origin, with exact (or noisy)
// observations at levels 0..3 whose scale factors differ per axis.
struct SyntheticMap {
  Map map;
  std::vector<KeyFrame> keyFrames;
  std::vector<MapPoint> points;
  // Entry i belongs to keyFrames[i], and truePositions[j] to points[j]; perturb leaves both alone.
  std::vector<TooN::SE3<float>> truePoses;
  std::vector<TooN::Vector<3, float>> truePositions;
};

// Expects an empty scene, since it appends to the vectors and then reads them by index from 0.
inline void makeSyntheticMap(SyntheticMap& scene, int keyFrameCount, int pointCount, unsigned seed,
                             float pixelNoise = 0.0f) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> coordinate(-1.5f, 1.5f);
  std::uniform_real_distribution<float> depth(-1.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  const CameraModel_<float> camera = makeCamera(500.0f, 520.0f);
  MapWriter writer(scene.map);
  for (int i = 0; i < keyFrameCount; ++i) {
    // Six key frames span -0.3 to 0.12 * 5 - 0.3 = 0.3 radians.
    const float angle = 0.12f * static_cast<float>(i) - 0.3f;
    const TooN::SO3<float> rotation(
        TooN::makeVector(0.05f * static_cast<float>(i % 3), angle, 0.02f * static_cast<float>(i)));
    // The z offset of 6 keeps every point in front of the camera: a point is at most sqrt(1.5 *
    // 1.5 + 1.5 * 1.5 + 1), about 2.35, from the origin, so its depth is at least about 3.65.
    const TooN::SE3<float> pose(rotation,
                                TooN::makeVector(0.1f * static_cast<float>(i), -0.05f, 6.0f));
    KeyFrame keyFrame;
    keyFrame.setCameraModel(camera);
    keyFrame.setCamFromWorld(pose);
    for (std::size_t level = 0; level < 4; ++level) {
      const float factor = static_cast<float>(1 << level);
      // Level 3 gets {8, 8.8}; unequal axes expose code that uses one factor for both.
      keyFrame.level(level).scaleFactors = {factor, 1.1f * factor};
    }
    scene.keyFrames.push_back(keyFrame);
    scene.truePoses.push_back(pose);
    writer.addKeyFrame(keyFrame);
  }
  std::vector<Observation> observations;
  for (int j = 0; j < pointCount; ++j) {
    const TooN::Vector<3, float> position =
        TooN::makeVector(coordinate(random), coordinate(random), depth(random));
    MapPoint point;
    point.setWorldPos(position);
    scene.points.push_back(point);
    scene.truePositions.push_back(position);
    for (int i = 0; i < keyFrameCount; ++i) {
      const TooN::Vector<3, float> p = scene.truePoses[static_cast<std::size_t>(i)] * position;
      float u = 0.0f, v = 0.0f;
      camera.project(p[0] / p[2], p[1] / p[2], u, v);
      Measurement measurement;
      // Point 3 in key frame 2 gets level (2 + 3) % 4 = 1, so neighbouring key frames see a point
      // at different levels.
      measurement.level = (i + j) % 4;
      // The noise is drawn even when pixelNoise is 0, so a seed gives the same points with and
      // without noise.
      measurement.rootPos =
          TooN::makeVector(u + pixelNoise * noise(random), v + pixelNoise * noise(random));
      observations.emplace_back(scene.keyFrames[static_cast<std::size_t>(i)], point, measurement);
    }
  }
  writer.addMapPoints(scene.points);
  writer.addObservations(observations);
}

// Moves every key frame but the first and every point away from the truth.
inline void perturb(SyntheticMap& scene, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> offset(-0.05f, 0.05f);
  for (std::size_t i = 1; i < scene.keyFrames.size(); ++i) {
    // Up to 0.05 per axis in translation and 0.05 * 0.3 = 0.015 radians in rotation, which alone
    // is about 7.5 pixels at a focal length of 500.
    const TooN::SE3<float> step(
        TooN::SO3<float>(TooN::makeVector(offset(random), offset(random), offset(random)) * 0.3f),
        TooN::makeVector(offset(random), offset(random), offset(random)));
    // Multiplying on the left applies the step in the camera's frame.
    scene.keyFrames[i].setCamFromWorld(step * scene.keyFrames[i].camFromWorld());
  }
  for (const MapPoint& point : scene.points) {
    point.setWorldPos(point.worldPos() +
                      TooN::makeVector(offset(random), offset(random), offset(random)));
  }
}

// Largest level-0 reprojection error over every observation of the map.
inline float worstReprojectionError(const Map& map) {
  // Opens its own reader, so the tests let go of their write hold before calling this. A map
  // without observations gives 0.
  MapReader reader(map);
  float worst = 0.0f;
  for (const MapPoint& point : reader.mapPoints()) {
    for (const auto& [keyFrame, measurement] : reader.observationsOfPoint(point)) {
      const std::array<float, 2> error = keyFrameReprojectionError(point, keyFrame, measurement);
      worst = std::max(worst, std::hypot(error[0], error[1]));
    }
  }
  return worst;
}

// Compares exactly, without a tolerance: it shows that a pose was not written, and even a round
// trip through ln and exp could make it false.
inline bool samePose(const TooN::SE3<float>& a, const TooN::SE3<float>& b) {
  const TooN::Matrix<3, 3, float>& ra = a.get_rotation().get_matrix();
  const TooN::Matrix<3, 3, float>& rb = b.get_rotation().get_matrix();
  for (int i = 0; i < 3; ++i) {
    if (a.get_translation()[i] != b.get_translation()[i]) return false;
    for (int j = 0; j < 3; ++j) {
      if (ra[i][j] != rb[i][j]) return false;
    }
  }
  return true;
}

inline std::set<KeyFrame> allKeyFrames(const SyntheticMap& scene) {
  return {scene.keyFrames.begin(), scene.keyFrames.end()};
}

inline std::set<MapPoint> allPoints(const SyntheticMap& scene) {
  return {scene.points.begin(), scene.points.end()};
}

// A small map whose key frames look down the z axis, so that points on the axis project to
// the principal point exactly and observations carry exact pixel offsets.
struct OutlierScene {
  Map map;
  // near keeps its default pose and far adds 2 to the depth, so the points at z = 5 lie at depths
  // 5 and 7 and project to the same pixel in both.
  KeyFrame near, far;
  MapPoint twoWithOutlier, singleInlier, atThreshold, fixedUnobserved, unobserved;

  OutlierScene() {
    const CameraModel_<float> camera = makeCamera(500.0f, 500.0f);
    near.setCameraModel(camera);
    far.setCameraModel(camera);
    far.setCamFromWorld(TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, 2.0f)));
    for (const MapPoint* point :
         {&twoWithOutlier, &singleInlier, &atThreshold, &fixedUnobserved, &unobserved}) {
      point->setWorldPos(TooN::makeVector(0.0f, 0.0f, 5.0f));
    }
    fixedUnobserved->isFixed = true;
    MapWriter writer(map);
    writer.addKeyFrame(near);
    writer.addKeyFrame(far);
    writer.addMapPoints({twoWithOutlier, singleInlier, atThreshold, fixedUnobserved, unobserved});
    // (320, 240) is the exact projection. The errors are 5 pixels for twoWithOutlier in far, 0.5
    // for singleInlier and 3 for atThreshold in far; the rest are 0.
    writer.addObservations({{near, twoWithOutlier, at(320.0f, 240.0f)},
                            {far, twoWithOutlier, at(325.0f, 240.0f)},
                            {near, singleInlier, at(320.5f, 240.0f)},
                            {near, atThreshold, at(320.0f, 240.0f)},
                            {far, atThreshold, at(323.0f, 240.0f)},
                            {near, fixedUnobserved, at(320.0f, 240.0f)},
                            {near, unobserved, at(320.0f, 240.0f)}});
    // Observed once and no longer: the map keeps them with no observers.
    writer.removeObservations({{near, fixedUnobserved}, {near, unobserved}});
  }

  static Measurement at(float u, float v) {
    Measurement measurement;
    measurement.rootPos = TooN::makeVector(u, v);
    return measurement;
  }
};

}  // namespace velmar::bundle_adjustment_test
