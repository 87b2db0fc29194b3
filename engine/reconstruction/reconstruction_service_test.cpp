/*
 * Drives a ReconstructionService through its setters, statistics writers, frame input, hit tests
 * and configuration refresh, and checks what each call leaves behind. The statistics tests share
 * three helpers: one fills entries with stale values, one gathers an entry's values for
 * comparison, and one checks an entry after a write, so a field that was not reset shows up as a
 * leftover. The tests that use frames build them with a helper that sets depth and pose but no
 * matrices. The configuration is read back through a free function rather than through the
 * service.
 */
#include "engine/reconstruction/reconstruction_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <tuple>

#include "engine/configuration/reconstruction_configuration.h"

namespace velmar {
namespace {

using zentavio::sdk::CameraFrame;
using zentavio::sdk::ManagedCameraFrame;

TEST(ReconstructionServiceTest, ModeAndFilter) {
  ReconstructionService service(true);
  EXPECT_EQ(service.getPlaneDetectionMode(), 0);
  EXPECT_EQ(service.getPlaneFilter(), 15);

  // The sequence goes back to 0 and ends on 3, so modes can be lowered as well as raised, and the
  // refusal below has a known value to preserve.
  for (uint8_t mode : {1, 3, 7, 0, 3}) {
    const ReturnStatus status = service.setPlaneDetectionMode(mode);
    EXPECT_TRUE(status.success);
    EXPECT_EQ(status.message, "");
    EXPECT_EQ(service.getPlaneDetectionMode(), mode);
  }
  // 5 lies between the accepted 3 and 7, so acceptance is not a plain upper limit.
  const ReturnStatus refused = service.setPlaneDetectionMode(5);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message,
            "unsupported plane detection mode set. currently no triangulation is supported by "
            "plane detection");
  EXPECT_EQ(service.getPlaneDetectionMode(), 3);  // the previous mode stays

  service.setPlaneFilter(6);
  EXPECT_EQ(service.getPlaneFilter(), 6);
}

// Three point-cloud entries whose plane statistics hold stale values of an earlier run.
void fillThreeEntries(InternalStats::StatsCollection& statistics) {
  // Without the clear, resize(3) on a collection that already has three entries would keep them,
  // along with whatever an earlier write left there. The last part of the statistics test refills
  // a used collection and relies on this.
  statistics.pointCloudEvolution.clear();
  statistics.pointCloudEvolution.resize(3);
  for (InternalStats::PointCloudEvolutionEntry& entry : statistics.pointCloudEvolution) {
    InternalStats::PlanesStat& planes = entry.planesStats;
    planes.sceneTitle = "office";
    planes.time = 12.0;
    planes.gravity = {1.0f, 2.0f, 3.0f};
    planes.planes.resize(2);
    planes.positions = {1.0f, 2.0f, 3.0f};
    planes.owningPlane = {0};
    planes.used = {1.0f};
    planes.observationCounts = {4};
    planes.knnDistMean = 0.5;
    planes.inlierRatio = 0.9;
    planes.distMeanInliers = 0.01;
    planes.groundTruthDist = 1.0;
    planes.groundTruthCoverage = 1.0;
    planes.groundTruthDistThresh = 1.0;
    planes.groundTruthCoverageThresh = 1.0;
    planes.groundTruthInlierRatio = 0.75;  // not a key the writers touch
    planes.testValid = true;
    planes.cntPlaneIds = 2;
    planes.cntPointsValid = planes.cntPointsInitialized = planes.cntPointsValidParallax = 7;
    planes.cntPointsValidMeasurements = planes.cntPointsValidInBB = planes.cntPointsTotal = 7;
    planes.frameNbr = 9;
  }
}

// The values the writers set, side by side.
auto runValues(const InternalStats::PlanesStat& planes) {
  // make_tuple copies the values, so one EXPECT_EQ compares a whole entry with its untouched twin.
  // The planes themselves are compared by count only.
  return std::make_tuple(planes.time, planes.gravity, planes.planes.size(), planes.positions,
                         planes.owningPlane, planes.used, planes.observationCounts,
                         planes.knnDistMean, planes.inlierRatio, planes.distMeanInliers,
                         planes.groundTruthDist, planes.testValid, planes.cntPlaneIds,
                         planes.cntPointsValid, planes.cntPointsTotal);
}

// Time and gravity are parameters because the two writers differ there: writeStatistics leaves
// time 0.0 and the current gravity, writeEmptyStatistics leaves time -1.0 and a zero vector. The
// remaining expectations hold for both. Exact comparison works because these values are assigned,
// not computed.
void expectRunFields(const InternalStats::PlanesStat& planes, double time,
                     const std::vector<float>& gravity) {
  EXPECT_EQ(planes.time, time);
  EXPECT_EQ(planes.gravity, gravity);
  EXPECT_TRUE(planes.planes.empty());
  EXPECT_TRUE(planes.positions.empty());
  EXPECT_TRUE(planes.owningPlane.empty());
  EXPECT_TRUE(planes.used.empty());
  EXPECT_TRUE(planes.observationCounts.empty());
  EXPECT_EQ(planes.knnDistMean, 0.0);
  EXPECT_EQ(planes.inlierRatio, 0.0);
  EXPECT_EQ(planes.distMeanInliers, 0.0);
  EXPECT_EQ(planes.groundTruthDist, 0.0);
  EXPECT_EQ(planes.groundTruthCoverage, 0.0);
  EXPECT_EQ(planes.groundTruthDistThresh, 0.0);
  EXPECT_EQ(planes.groundTruthCoverageThresh, 0.0);
  EXPECT_FALSE(planes.testValid);
  EXPECT_EQ(planes.cntPlaneIds, 0);
  for (int count :
       {planes.cntPointsValid, planes.cntPointsInitialized, planes.cntPointsValidParallax,
        planes.cntPointsValidMeasurements, planes.cntPointsValidInBB, planes.cntPointsTotal}) {
    EXPECT_EQ(count, 0);
  }
  // Keys the writers leave alone.
  EXPECT_EQ(planes.sceneTitle, "office");
  EXPECT_EQ(planes.groundTruthInlierRatio, 0.75);
  EXPECT_EQ(planes.frameNbr, 9);
}

TEST(ReconstructionServiceTest, StatisticsFillTheSelectedEntryOnly) {
  ReconstructionService service(true);
  using Write = void (ReconstructionService::*)(InternalStats::StatsCollection&, int32_t);
  // Pointers to members send both writers through the same out-of-range and empty-collection
  // checks.
  for (Write write :
       {&ReconstructionService::writeStatistics, &ReconstructionService::writeEmptyStatistics}) {
    // With three entries, 3 is the first index past the end and 5 lies further out. Both must
    // leave every entry as it was.
    for (int32_t index : {3, 5}) {
      SCOPED_TRACE(index);
      InternalStats::StatsCollection statistics;
      // Filled the same way but never passed to a writer, so it serves as the reference for the
      // comparison below.
      InternalStats::StatsCollection before;
      fillThreeEntries(statistics);
      fillThreeEntries(before);
      (service.*write)(statistics, index);
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(runValues(statistics.pointCloudEvolution[i].planesStats),
                  runValues(before.pointCloudEvolution[i].planesStats));
      }
    }
    // A negative index selects the last entry. An empty collection has none, and the writer must
    // not add one.
    InternalStats::StatsCollection none;
    (service.*write)(none, -1);
    EXPECT_TRUE(none.pointCloudEvolution.empty());
  }

  struct Case {
    int32_t index;
    std::size_t filled;
  };
  // Negative indices do not count back from the end: -1 and -7 both select entry 2, the last of
  // three. Indices 0 and 1 select their own entry.
  for (const Case& c : {Case{-1, 2}, Case{-7, 2}, Case{0, 0}, Case{1, 1}}) {
    SCOPED_TRACE(c.index);
    InternalStats::StatsCollection statistics;
    fillThreeEntries(statistics);
    service.writeStatistics(statistics, c.index);
    // No device gravity has been set on this service yet, so the default {0, 0, -1} is expected.
    // The setDeviceGravity call further down has to stay after this loop.
    expectRunFields(statistics.pointCloudEvolution[c.filled].planesStats, 0.0, {0.0f, 0.0f, -1.0f});
    for (std::size_t i = 0; i < 3; ++i) {
      if (i != c.filled) {
        // The fill sets time to 12.0 and a write changes it to 0.0, so this one field is enough to
        // tell that an entry was not written.
        EXPECT_EQ(statistics.pointCloudEvolution[i].planesStats.time, 12.0);
      }
    }
  }

  InternalStats::StatsCollection statistics;
  fillThreeEntries(statistics);
  service.setDeviceGravity({0.0f, 0.5f, -0.866f});
  service.writeStatistics(statistics, -1);
  EXPECT_EQ(statistics.pointCloudEvolution[2].planesStats.gravity,
            (std::vector<float>{0.0f, 0.5f, -0.866f}));

  // Entry 2 holds the values of the previous write, so stale ones are put back first. The service
  // still holds the device gravity set above, yet the empty write must store zeros.
  fillThreeEntries(statistics);
  service.writeEmptyStatistics(statistics, -1);
  expectRunFields(statistics.pointCloudEvolution[2].planesStats, -1.0, {0.0f, 0.0f, 0.0f});
}

ManagedCameraFrame frameWith(const float* depth, bool cameraTransform) {
  CameraFrame frame;
  frame.id = 4;
  frame.depthData = depth;
  frame.hasCameraTransform = cameraTransform;
  return ManagedCameraFrame(frame);
}

TEST(ReconstructionServiceTest, DepthFrameNeedsDepthAndACameraPose) {
  // Declared before the frames that are given its address, so it outlives them. The cases differ
  // in whether the pointer is null, not in the depth values.
  const float depth[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  struct Case {
    const char* label;
    ManagedCameraFrame frame;
    bool expected;
  };
  // After the default frame come the four combinations of depth and pose. Just the one with both
  // may count as a depth frame.
  const Case cases[] = {
      {"placeholder", ManagedCameraFrame(), false},
      {"no depth, no pose", frameWith(nullptr, false), false},
      {"depth only", frameWith(depth, false), false},
      {"pose only", frameWith(nullptr, true), false},
      {"depth and pose", frameWith(depth, true), true},
  };
  ReconstructionService service(false);
  // The same object seen through its feed interface, to check that wantsTargetResults gives the
  // same answer as hasDepthFrame.
  ReconstructionFeed& feed = service;
  EXPECT_FALSE(service.hasDepthFrame());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    service.setCameraFrame(c.frame);
    EXPECT_EQ(service.hasDepthFrame(), c.expected);
    EXPECT_EQ(feed.wantsTargetResults(), c.expected);
  }
}

TEST(ReconstructionServiceTest, WithoutCameraMatricesNothingIsHitOrPublished) {
  ReconstructionService service(true);
  ASSERT_TRUE(service.setPlaneDetectionMode(3).success);
  const float depth[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  // This frame has both depth and pose, which the previous test shows is enough for hasDepthFrame.
  // The failures below therefore cannot come from a missing depth frame.
  service.setCameraFrame(frameWith(depth, true));

  // A recognisable value no call here should produce; finding it again proves that a failed hit
  // test leaves its output alone.
  const std::array<float, 3> marker{7.0f, 8.0f, 9.0f};
  std::array<float, 3> point = marker;
  EXPECT_FALSE(service.hitTest(0.5f, 0.5f, {{0.0f, 0.0f, 1.0f}, {0.1f, 0.0f, 1.0f}}, point));
  EXPECT_EQ(point, marker);
  // Starts with a value rather than empty, so a failing call that cleared the optional would be
  // noticed too.
  std::optional<std::array<float, 3>> normal = marker;
  EXPECT_FALSE(service.hitTestDepth(0.5f, 0.5f, point, normal));
  EXPECT_EQ(point, marker);
  EXPECT_EQ(normal, marker);

  FrameResult result;
  // Planes left from an earlier result must disappear: getPlanes replaces the list even when it
  // has nothing to report.
  result.planes.resize(2);
  result.planes[0].id = 3;
  service.getPlanes(result);
  EXPECT_TRUE(result.planes.empty());

  // Map updates and tracking results through the tracker manager's feed are accepted and
  // dropped.
  std::shared_ptr<ReconstructionFeed> feed = std::make_shared<ReconstructionService>(true);
  CachedMapInfo info;
  info.mapPoints.push_back(TooN::makeVector(0.0f, 0.0f, 1.0f));
  feed->scheduleDetection(info);
  feed->addTrackingResult(TrackingResult());
  service.resetPlanes();
  service.getPlanes(result);
  EXPECT_TRUE(result.planes.empty());
}

// The service is built with true and then refreshed both ways, so the argument of the refresh
// decides the values, not the constructor's. The second call also shows that a refresh overwrites
// the one before it.
TEST(ReconstructionServiceTest, RefreshConfigurationSelectsTheColumn) {
  ReconstructionService service(true);
  service.refreshConfiguration(true);
  EXPECT_EQ(processReconstructionConfiguration().nPointsValidMin, 40);
  EXPECT_FALSE(processReconstructionConfiguration().filterPointsByGrid);
  service.refreshConfiguration(false);
  EXPECT_EQ(processReconstructionConfiguration().nPointsValidMin, 90);
  EXPECT_TRUE(processReconstructionConfiguration().filterPointsByGrid);
}

}  // namespace
}  // namespace velmar
