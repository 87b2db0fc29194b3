#include "engine/tracking/external_pose_tracker.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/frame/debug_point_registry.h"
#include "engine/map/map_guards.h"
#include "engine/tracking/tracker_manager_test_support.h"

namespace velmar {
namespace {

using tracker_manager_test::FakeMapper;
using tracker_manager_test::keyFrameWith;

TooN::SE3<float> poseAt(float x, float y, float z) {
  return TooN::SE3<float>(TooN::SO3<float>(TooN::makeVector(0.1f, 0.2f, 0.3f)),
                          TooN::makeVector(x, y, z));
}

KeyFrame keyFrameAt(const TooN::SE3<float>& pose, std::size_t points, bool withPose = true) {
  KeyFrame keyFrame = keyFrameWith(Layer<unsigned char>(64, 48), points);
  if (withPose) keyFrame.setExternalPose(pose);
  return keyFrame;
}

class ExtPoseTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    collection.addMap();
    auto owned = std::make_unique<FakeMapper>();
    mapper = owned.get();
    tracker = std::make_unique<ExtPoseTracker>(6, &collection.currentMap(), 12, std::move(owned));
    CameraModel_<float> camera;
    camera.setFromFieldOfView(64, 48, 60.0f);
    InitResult init;
    init.mode = 2;
    init.firstKeyFrame = keyFrameAt(startPose, 30);
    init.firstKeyFrame.setCameraModel(camera);
    tracker->start(camera, init);
  }

  MapCollection collection;
  FakeMapper* mapper = nullptr;
  std::unique_ptr<ExtPoseTracker> tracker;
  TooN::SE3<float> startPose = poseAt(1.0f, 2.0f, 3.0f);
};

struct FrameCase {
  const char* name;
  bool pyramidBuilt;
  bool withPose;
  std::size_t points;
  bool mapperReady;
  bool returns;
  bool adoptsPose;
  bool mapped;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class ExtPoseFrameTest : public ExtPoseTrackerTest,
                         public ::testing::WithParamInterface<FrameCase> {};

INSTANTIATE_TEST_SUITE_P(
    Frames, ExtPoseFrameTest,
    ::testing::Values(FrameCase{"no_pyramid", false, true, 30, true, false, false, false},
                      FrameCase{"no_external_pose", true, false, 30, true, true, false, false},
                      FrameCase{"few_points", true, true, 25, true, true, true, false},
                      FrameCase{"mapped", true, true, 26, true, true, true, true},
                      FrameCase{"mapper_busy", true, true, 30, false, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The tracker fills its reference entry while other registrations grow the list (which may
// move the entries): the entry is written under the list's lock.
TEST(ExtPoseTrackerConcurrency, ReferenceEntryFilledWhileOtherEntriesAreAdded) {
  MapCollection collection;
  collection.addMap();
  ExtPoseTracker tracker(6, &collection.currentMap(), 3, nullptr);
  for (int round = 0; round < 20; ++round) {
    InternalStats::StatsCollection statistics;
    statistics.frameData.emplace_back();
    std::thread others([&statistics] {
      for (int i = 0; i < 64; ++i) statistics.findOrAddRefInfoEntry("other_" + std::to_string(i));
    });
    tracker.writeStatistics(statistics);
    others.join();
    int index = -1;
    ASSERT_TRUE(statistics.findRefInfoEntry("instant_3", index));
    EXPECT_EQ(statistics.refInfoEntries[static_cast<std::size_t>(index)].idString, "instant_3");
    EXPECT_EQ(statistics.refInfoEntries.size(), 65u);
  }
}

}  // namespace
}  // namespace velmar
