#pragma once

// Point clouds for the plane detection's tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "engine/foundation/compute/random_engine.h"
#include "engine/reconstruction/plane_detection.h"
#include "engine/reconstruction/plane_fitting.h"
#include "engine/reconstruction/plane_scene_test_support.h"
#include "engine/reconstruction/point_cloud.h"

namespace velmar::plane_detection_test {

// 100 points spread over [0, 1)^3 (the box extent L is 2 with bins of 1.0), 3 key frames and
// parallax 5 each, followed by `extra` points.
struct IntakeInput {
  std::vector<Eigen::Vector3f> positions;
  std::vector<int32_t> keyFrames;
  std::vector<float> parallax;

  explicit IntakeInput(int cube = 100) {
    for (int i = 0; i < cube; ++i) {
      add(Eigen::Vector3f(0.01f * i, 0.1f * (i % 10), 0.05f * (i % 20)), 3, 5.0f);
    }
  }
  void add(const Eigen::Vector3f& p, int32_t keyFrameCount, float parallaxValue) {
    positions.push_back(p);
    keyFrames.push_back(keyFrameCount);
    parallax.push_back(parallaxValue);
  }
  PlanePointInput view() const { return {positions, keyFrames, parallax}; }
};

}  // namespace velmar::plane_detection_test
