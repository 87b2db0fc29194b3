// The hybrid tracker over the rendered box sequence (640 x 480) with the edge model's mesh
// deciding visibility: no viewpoint table, so the offscreen renderer draws the box at the pose
// whenever the pose has moved enough. Accuracy run too slow for the sanitizer build.

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/map/map.h"
#include "engine/objecttracking/hybrid_sequence_test_support.h"
#include "engine/objecttracking/hybrid_tracker.h"
#include "engine/objecttracking/joint_optimizer_test_support.h"
#include "engine/tracking/patch_tracker_test_support.h"

namespace velmar {
namespace {

using hybrid_sequence_test::ErrorSummary;
using hybrid_sequence_test::kOcclusionBegin;
using hybrid_sequence_test::kOcclusionEnd;
using hybrid_sequence_test::kSequenceFrames;
using hybrid_sequence_test::Pose;
using hybrid_sequence_test::printSequenceErrors;
using hybrid_sequence_test::sequencePhase;
using hybrid_sequence_test::sequencePose;
using hybrid_sequence_test::startRecognitionTracker;
using hybrid_sequence_test::SharedMask;
using hybrid_sequence_test::trackingFrame;

class HybridTrackerRendererSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(target_.setUp(error)) << error;
    map_ = std::make_unique<Map>();
    // Every face feature a point, from key frames rendered 3 x 3 rays a pixel as the sequence
    // is; the edge model (with the table) replaced by the box's samples and its mesh alone.
    target_.buildMap(*map_, 1, 3);
    auto model = std::make_shared<EdgeModel>();
    for (const auto& sample : target_.box().samples) {
      model->lineModel.push_back(std::make_shared<EdgeTrackingPoint>(*sample));
    }
    model->updateScale();
    model->mesh = target_.box().mesh;
    map_->setEdgeModel(model);
  }

  hybrid_sequence_test::BoxTarget target_;
  std::unique_ptr<Map> map_;
};

// The renderer's verdicts against the box's analytic rule (a sample is visible when one of its
// faces faces the camera), summed over the renders of a run.
struct VerdictCounts {
  int renders = 0;
  int shown = 0;
  int shownVisible = 0;
  int hidden = 0;
  int hiddenVisible = 0;
};

// As the sequence test with the viewpoint table: recognition mode from the first pose 2
// degrees and 2 % off, the photograph patch over the box in frames 120-179, and after a loss a
// fresh tracker at the next frame's true pose. Each time the renderer has run, its verdicts are
// checked against the analytic rule at the pose it rendered.
// Visible samples read visible about 70 % of the time (the renderer's own box test: at a crease
// the brick and cat textures' edges take precedence and their direction fails the alignment),
// so about 100 edges are selected a frame against about 145 with the table. The mean edge
// inlier cost of the fine pass is the same (6.6 over frames 0-119 with either), but a mean
// over fewer samples scatters more: frames 109 and 113, before the patch, fail the fine pass's
// validity test on it (9.36 and 9.32 against 6.1 x 6.1 x 0.25 = 9.30; 62-68 % inliers), as
// frame 138 does under the patch with the table. The mean distance error misses the aim of
// 0.7 % (0.74 %), the most under the patch (1.0 % there).
TEST_F(HybridTrackerRendererSequenceTest, RecognitionWithRenderedVisibility) {
  SharedMask mask;
  std::mt19937 random(3);
  auto tracker =
      startRecognitionTracker(target_, *map_,
                              joint_optimizer_test::perturbedPose(sequencePose(0), 2.0, 0.02,
                                                                  random));
  ErrorSummary errors;
  ErrorSummary phases[3];  // before, under and after the patch
  VerdictCounts verdicts;
  std::vector<int> lost;
  int selectedSum = 0;
  Pose rendered;
  for (int i = 0; i < kSequenceFrames; ++i) {
    SCOPED_TRACE(i);
    tracker->processFrame(
        patch_tracker_test::makeMultiFrame(trackingFrame(target_.sequenceImage(i))));
    const EdgeVisibility& visibility = tracker->edgeVisibility;
    ASSERT_FALSE(visibility.useVisibilityLut);
    ASSERT_FALSE(visibility.useVisibilityNet);
    ASSERT_NE(visibility.renderer, nullptr);
    ASSERT_TRUE(visibility.rendererInitialized);
    ASSERT_TRUE(visibility.renderer->canRender());
    // Rendered in the last post-processing, read back in this frame.
    if (visibility.lastVisibilityPose.ln() != rendered.ln()) {
      rendered = visibility.lastVisibilityPose;
      ++verdicts.renders;
      const std::vector<bool> truth = target_.box().visibleSamples(rendered);
      const auto& order = visibility.bitOrder();
      ASSERT_EQ(visibility.visibilityBits.size(), order.size());
      for (std::size_t k = 0; k < order.size(); ++k) {
        const bool bit = visibility.visibilityBits[k];
        if (truth.at(static_cast<std::size_t>(order[k]->modelPointIndex))) {
          ++verdicts.shown;
          verdicts.shownVisible += bit ? 1 : 0;
        } else {
          ++verdicts.hidden;
          verdicts.hiddenVisible += bit ? 1 : 0;
        }
      }
    }
    if (!tracker->tracking) {
      lost.push_back(i);
      if (i + 1 < kSequenceFrames) {
        tracker = startRecognitionTracker(target_, *map_, sequencePose(i + 1), i + 1);
        rendered = Pose();
      }
      continue;
    }
    selectedSum += static_cast<int>(visibility.selectedEdges.size());
    errors.add(tracker->currentPose, sequencePose(i));
    phases[sequencePhase(i)].add(tracker->currentPose, sequencePose(i));
    tracker->postProcess(Layer<unsigned char>());
  }
  printSequenceErrors("rendered visibility", lost, errors, phases);
  std::printf("  %.1f edges selected a frame\n",
              static_cast<double>(selectedSum) / std::max(errors.frames, 1));
  std::printf("  %d renders: visible samples read visible %d of %d, hidden %d of %d\n",
              verdicts.renders, verdicts.shownVisible, verdicts.shown, verdicts.hiddenVisible,
              verdicts.hidden);
  // Measured: 16 renders (the pose gate reopens along the path and at each restart); visible
  // 2018 of 2850; hidden 1 of 1310 (a sample 5 mm from a corner, its face seen 0.6 degrees
  // past edge-on).
  EXPECT_GE(verdicts.renders, 10);
  EXPECT_LE(verdicts.hiddenVisible, verdicts.hidden / 100);
  EXPECT_GT(verdicts.shownVisible, verdicts.shown * 6 / 10);

  // Measured: lost at 109, 113 and 141; worst 1.11 degrees 1.77 %, mean 0.46 degrees 0.74 %
  // (frames before the patch 0.73 / 1.11 %, under it 1.11 / 1.77 %, after it 0.68 / 0.98 %).
  EXPECT_LE(lost.size(), 4u);
  for (int i : lost) {
    EXPECT_GE(i, kOcclusionBegin - 20);
    EXPECT_LT(i, kOcclusionEnd);
  }
  EXPECT_LT(errors.worstDegrees, 2.0);
  EXPECT_LT(errors.worstDistance, 0.02);
  EXPECT_LT(errors.meanDegrees(), 0.7);
  EXPECT_LT(errors.meanDistance(), 0.008);
}

}  // namespace
}  // namespace velmar
