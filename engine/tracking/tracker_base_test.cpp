/*
 * Checks what a tracker and an initialisation result hold before anything has run. A minimal
 * tracker fills in the pure virtual methods with empty bodies or fixed answers, so the values seen
 * are the defaults of the base class and the plain structs.
 */
#include "engine/tracking/tracker_base.h"

#include <gtest/gtest.h>

#include <memory>

namespace velmar {
namespace {

// The least a tracker must do; it tracks nothing.
class IdleTracker : public TrackerBase {
 public:
  IdleTracker() : TrackerBase(kPatchTracker, 7) {}
  void start(const CameraModel_<float>&, const InitResult&) override {}
  bool processFrame(const MultiFrame&) override { return false; }
  void reset() override {}
  void writeStatistics(InternalStats::StatsCollection&) override {}
  TrackingResult* result() override { return &result_; }
  void setInitializationPose(const float*) override {}
  void stop() override {}
  // Returns the base-class field, so the test reads its default of false.
  bool isTracking() override { return tracking; }
  std::array<int32_t, 4> boundingBox() override { return {0, 0, 0, 0}; }

 private:
  TrackingResult result_;
};

TEST(TrackerBaseTest, TrackerThatProcessedNoFrameReportsNothing) {
  std::shared_ptr<TrackerBase> tracker = std::make_shared<IdleTracker>();
  EXPECT_FALSE(tracker->isTracking());
  EXPECT_EQ(tracker->frameIndex, -1);
  EXPECT_EQ(tracker->targetId, 7);
  // Refers to the tracker's own record, so `tracker` has to stay alive while it is read.
  const TrackingResult& result = *tracker->result();
  EXPECT_FALSE(result.valid);
  EXPECT_FALSE(result.confirmed);
  EXPECT_EQ(result.trackingState, -1);
  EXPECT_EQ(result.pointRatio, 1.0f);
  EXPECT_EQ(result.target.width, -1);
  EXPECT_EQ(result.target.height, -1);
  // The poses start as identity, never as uninitialised memory.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(result.cameraPose[i], i % 5 == 0 ? 1.0f : 0.0f);
}

TEST(TrackerBaseTest, DefaultInitResult) {
  const InitResult init;
  EXPECT_EQ(init.pose.get_translation(), TooN::makeVector(0.0f, 0.0f, 0.0f));
  // The logarithm of a rotation is its axis times its angle, so a zero vector means no rotation.
  EXPECT_EQ(init.pose.get_rotation().ln(), TooN::makeVector(0.0f, 0.0f, 0.0f));
  EXPECT_TRUE(init.points.empty());
  EXPECT_TRUE(init.keyFrameImage.empty());
  EXPECT_EQ(init.mode, kInitNone);
  EXPECT_EQ(init.model->info.width, -1);
  EXPECT_EQ(init.model->info.height, -1);
  EXPECT_TRUE(init.buildMap);
  // Two default results hold two models, not one shared one.
  const InitResult other;
  EXPECT_NE(init.model.data, other.model.data);
}

}  // namespace
}  // namespace velmar
