#pragma once

// The path of the long rendered sequence through the room: where the camera is and where it
// looks at each moment.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/compute/random_engine.h"
#include "engine/initialization/initializer_factory.h"
#include "engine/initialization/rendered_scene_test_support.h"
#include "engine/map/map_guards.h"
#include "engine/recognition/map_collection.h"
#include "engine/slam/slam_descriptor_tracker.h"
#include "engine/slam/slam_hooks.h"
#include "engine/slam/slam_rendered_test_support.h"
#include "engine/tracking/tracker_factory.h"
#include "engine/tracking/tracker_manager_test_support.h"

namespace velmar::slam_sequence_rendered_test {

using rendered_scene_test::PreparedFrame;
using rendered_scene_test::Scene;
using rendered_scene_test::Vector3d;
using slam_rendered_test::centreOf;
using slam_rendered_test::rotationErrorDeg;
using slam_rendered_test::trackingFrame;
using TooN::makeVector;

inline constexpr int kFrames = 300;
inline constexpr double kFrameSeconds = 1.0 / 30.0;
inline constexpr double kDegree = std::numbers::pi / 180.0;

// The path, in the room (y down, the floor at y = 1.2). The camera, 1.2 above the floor, looks
// down at it about 50 degrees, so the box and the walls stay out of the first view; it turns
// left and right about the vertical (at most 29 degrees a second) and nods a little (3.6
// degrees a second at most), drifting sideways at 0.2 m/s and at 0.55 m/s between 5.5 s and
// 8 s, over ground it has not seen before.
inline constexpr double kYawAmplitude = 29.0 * 5.0 / (2.0 * std::numbers::pi);  // degrees
inline constexpr double kFastStart = 5.5;
inline constexpr double kFastLength = 2.5;

inline double pathYaw(double t) {
  return -kYawAmplitude * kDegree * std::cos(2.0 * std::numbers::pi * t / 5.0);
}
inline double pathPitch(double t) { return (50.0 + 4.0 * std::sin(0.9 * t)) * kDegree; }

// Distance travelled sideways: 0.2 m/s plus 0.35 sin^2 over the fast stretch.
inline double pathTravel(double t) {
  double travel = 0.2 * t;
  const double inside = std::clamp(t - kFastStart, 0.0, kFastLength);
  travel += 0.35 * (inside / 2.0 - kFastLength / (4.0 * std::numbers::pi) *
                                       std::sin(2.0 * std::numbers::pi * inside / kFastLength));
  return travel;
}

inline Vector3d pathCentre(double t) {
  return makeVector(-1.4 + pathTravel(t), 0.03 * std::sin(1.3 * t), -0.6 + 0.1 * std::sin(0.7 * t));
}

inline Vector3d pathDirection(double t) {
  const double yaw = pathYaw(t);
  const double pitch = pathPitch(t);
  return makeVector(std::cos(pitch) * std::sin(yaw), std::sin(pitch),
                    std::cos(pitch) * std::cos(yaw));
}

inline TooN::SE3<float> pathPose(double t) {
  return rendered_scene_test::lookAtPose(pathCentre(t), pathCentre(t) + pathDirection(t), 0.0,
                                         makeVector(0.0, -1.0, 0.0));
}

}  // namespace velmar::slam_sequence_rendered_test
