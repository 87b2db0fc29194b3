#pragma once

// The fixture of the hybrid tracker's alignment-mode runs on the rendered box: the tracker
// started through the tracker manager at an alignment pose, checked frame by frame.

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "engine/objecttracking/hybrid_sequence_test_support.h"
#include "engine/objecttracking/hybrid_tracker.h"
#include "engine/objecttracking/hybrid_tracker_factory.h"
#include "engine/objecttracking/joint_optimizer_test_support.h"
#include "engine/recognition/map_collection.h"
#include "engine/recognition/recognition_test_support.h"
#include "engine/tracking/tracker_manager.h"

namespace velmar::hybrid_sequence_test {

class HybridAlignmentTest : public ::testing::Test {
 protected:
  static constexpr int kDataset = 6;
  static constexpr int kVerification = 5;

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(target_.setUp(error)) << error;
  }

  // The camera sees `image(i)` in frame i, whose true pose is `truth(i)`; frames in
  // [occludedBegin, occludedEnd) are fully occluded. The tracker is started, as the manager
  // starts it for a target of the alignment initialiser, at an alignment pose 3 degrees off
  // the first true pose. Checks the alignment-mode course: five matched frames
  // unreported, then tracked until the occlusion, unreported and waiting at the alignment pose
  // while occluded, then five unreported frames and tracked again.
  void runAlignmentSequence(int frames, int occludedBegin, int occludedEnd,
                            const std::function<Layer<unsigned char>(int)>& image,
                            const std::function<Pose(int)>& truth) {
    std::mt19937 random(5);
    const Pose alignment = joint_optimizer_test::perturbedPose(truth(0), 3.0, 0.0, random);

    // Recognition kind 0: the target is tracked with the alignment initialiser.
    ManagedBox box(target_.denseMap(), kDataset, 0);
    TrackerManager& manager = box.manager();
    const auto update = [&](const Layer<unsigned char>& picture) {
      KeyFrame frame;
      frame->levels[0].im = picture;
      frame.setCameraModel(vgaCamera());
      box.update(frame, alignment);
    };
    const Layer<unsigned char> first = image(0);
    update(first);  // publishes the frame's camera

    box.recognise(alignment);
    ASSERT_EQ(manager.pendingCount(), 1u);
    update(first);  // activation; the post-processing prepares the alignment pose
    ASSERT_EQ(manager.trackers.size(), 1u);
    auto* tracker = dynamic_cast<HybridTracker*>(manager.trackers[0].get());
    ASSERT_NE(tracker, nullptr);
    ASSERT_TRUE(tracker->alignmentMode);

    const Layer<unsigned char> occluded = blankImage();
    std::string reported;
    std::string expected;
    ErrorSummary errors;
    for (int i = 0; i < frames; ++i) {
      SCOPED_TRACE(i);
      const bool occluding = i >= occludedBegin && i < occludedEnd;
      update(occluding ? occluded : image(i));
      ASSERT_EQ(manager.trackers.size(), 1u);
      EXPECT_TRUE(tracker->isTracking());
      EXPECT_EQ(tracker->result()->valid, tracker->tracking);
      reported += tracker->tracking ? '1' : '0';
      const int sinceShown = i < occludedBegin ? i : i - occludedEnd;
      expected += !occluding && sinceShown >= kVerification ? '1' : '0';
      if (tracker->tracking) {
        errors.add(tracker->currentPose, truth(i));
        EXPECT_EQ(tracker->result()->trackingState, 2);
      }
      if (i == occludedEnd - 1) {
        // Lost: verification reset and the prediction back at the alignment pose.
        EXPECT_EQ(tracker->verificationCount, 0);
        EXPECT_TRUE(tracker->needsReinitialization);
        const TooN::Vector<6, float> waiting = tracker->predictedPose.ln();
        const TooN::Vector<6, float> target = alignment.ln();
        for (int k = 0; k < 6; ++k) EXPECT_EQ(waiting[k], target[k]);
      }
    }
    EXPECT_EQ(reported, expected);
    std::printf("alignment: reported %s, worst %.3f degrees %.3f %%, mean %.3f degrees %.3f %%\n",
                reported.c_str(), errors.worstDegrees, 100.0 * errors.worstDistance,
                errors.meanDegrees(), 100.0 * errors.meanDistance());
    EXPECT_LT(errors.worstDegrees, 1.0);
    EXPECT_LT(errors.worstDistance, 0.01);
  }

  Layer<unsigned char> render(const Pose& pose) {
    Layer<unsigned char> image;
    std::string error;
    EXPECT_TRUE(target_.box().render(vgaCamera(), pose, image, nullptr, error)) << error;
    return image;
  }

  BoxTarget target_;
};

}  // namespace velmar::hybrid_sequence_test
