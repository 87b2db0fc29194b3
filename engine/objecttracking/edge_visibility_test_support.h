/*
 * Builds one box per test suite and hands out edge models made from it, each with its own copies
 * of the samples. A test picks the visibility sources it wants: a small seeded network, a
 * viewpoint table, the mesh or none. boxModel() needs the box to exist, which gtest arranges by
 * running the suite set-up before the tests.
 */
#pragma once

// The edge-visibility tests' fixture: a box object model shared by the suite.

#include <gtest/gtest.h>

#include <TooN/se3.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/map/object_model_test_support.h"
#include "engine/objecttracking/edge_visibility.h"
#include "engine/recognition/map_collection.h"
#include "engine/tracking/external_pose_tracker.h"
#include "engine/tracking/patch_tracker.h"
#include "engine/tracking/patch_tracker_test_support.h"

namespace velmar::edge_visibility_test {

using namespace object_model_test;

class EdgeVisibilityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    box_ = new BoxObject();
    std::string error;
    // A failed assertion returns from here with box_ still allocated; the suite tear-down deletes
    // it.
    ASSERT_TRUE(makeBox(*box_, error)) << error;
  }
  static void TearDownTestSuite() {
    delete box_;
    box_ = nullptr;
  }

  // The box's samples (copies, so tests may write their per-frame fields) with the chosen
  // visibility sources.
  static std::shared_ptr<EdgeModel> boxModel(bool withNet, bool withLut, bool withMesh) {
    auto model = std::make_shared<EdgeModel>();
    for (const auto& sample : box_->samples) {
      model->lineModel.push_back(std::make_shared<EdgeTrackingPoint>(*sample));
    }
    model->updateScale();
    // Read after the samples are in, since it sizes both the network's last layer and
    // numOutputFlags, which have to agree.
    const int edges = static_cast<int>(model->lineCount());
    if (withNet) {
      model->edgeVisibilityNet = std::make_shared<EdgeVisibilityNet>();
      model->edgeVisibilityNet->network = seededNetwork({7, 16, edges}, 5);
      model->edgeVisibilityNet->numOutputFlags = edges;
      // One mean and one deviation for each of the 7 network inputs.
      model->edgeVisibilityNet->normalizationMean = {0, 0, 1, 0, 0, 0, 50};
      model->edgeVisibilityNet->normalizationStddev = {0.5f, 0.5f, 0.5f, 1.5f, 1.5f, 1.5f, 10};
    }
    if (withLut) {
      auto table =
          std::make_shared<EdgeVisibilityLut>(analyticTable(*box_, sphereViewpoints(50, 1.0)));
      model->edgeVisibilityLut = std::move(table);
    }
    if (withMesh) model->mesh = box_->mesh;
    return model;
  }

  inline static BoxObject* box_ = nullptr;
};

}  // namespace velmar::edge_visibility_test
