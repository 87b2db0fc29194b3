#include "engine/reconstruction/plane_detection.h"

#include <gtest/gtest.h>

#include "engine/reconstruction/plane_detection_test_support.h"

namespace velmar {
namespace {

using namespace plane_detection_test;

TEST(PlaneDetectionSharedStateTest, DebugValuesAndThePreviousCandidatesAcrossThreads) {
  EXPECT_EQ(planeDetectionDebugIntegers(), (std::array<int32_t, 3>{-1, -1, -1}));
  setPlaneDetectionDebugInteger(0, 2);
  setPlaneDetectionDebugInteger(3, 7);  // no fourth integer
  EXPECT_EQ(planeDetectionDebugIntegers(), (std::array<int32_t, 3>{2, -1, -1}));
  EXPECT_EQ(planeDetectionDebugInteger(3), -1);
  setPlaneDetectionDebugInteger(0, -1);

  // The stored candidates lose their cut half-spaces; the copy read back is independent.
  PlaneCandidate cut;
  cut.id = 5;
  cut.cutPointValid = 1;
  cut.cutNormalValid = 1;
  storePreviousCandidates({cut});
  std::vector<PlaneCandidate> previous = previousCandidates();
  ASSERT_EQ(previous.size(), 1u);
  EXPECT_EQ(previous[0].id, 5);
  EXPECT_FALSE(previous[0].hasCut());

  // Two writers and a reader at once (run under a thread sanitizer to see races).
  clearPlaneDetectionDebugPoints();
  std::thread writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = std::thread([w] {
      for (int i = 0; i < 500; ++i) {
        appendPlaneDetectionDebugPoint({static_cast<float>(w), static_cast<float>(i), 0.0f});
        PlaneCandidate candidate;
        candidate.id = i;
        storePreviousCandidates({candidate});
      }
    });
  }
  std::size_t seen = 0;
  for (int i = 0; i < 200; ++i) {
    seen = std::max(seen, planeDetectionDebugPoints().size());
    EXPECT_LE(previousCandidates().size(), 1u);
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(planeDetectionDebugPoints().size(), 1000u);
  EXPECT_LE(seen, 1000u);
  clearPlaneDetectionDebugPoints();
  clearPreviousCandidates();
  EXPECT_TRUE(planeDetectionDebugPoints().empty());
  EXPECT_TRUE(previousCandidates().empty());
}

// Two detection runs on two states at once while a third thread reads the debug list and the
// previous candidates and sets the debug integers that select no stage (run under a thread
// sanitizer to see races). Each run still finds its planes.
TEST(PlaneDetectionSharedStateTest, TwoRunsOnTwoThreadsWhileAThirdReads) {
  engineRandomEngine().seed(17);
  plane_scene::SceneOptions options;
  options.totalPoints = 2000;
  options.outlierFraction = 0.05;
  const plane_scene::PlaneScene scene = plane_scene::floorAndWall(options);
  PlaneDetectionState states[2];
  std::size_t found[2] = {0, 0};
  std::atomic<int> running{2};
  std::thread runs[2];
  for (int r = 0; r < 2; ++r) {
    runs[r] = std::thread([&, r] {
      setGravity(states[r], Eigen::Vector3f(0.0f, 0.0f, -1.0f));
      for (int k = 0; k < 2; ++k) {
        std::vector<int32_t> owning;
        std::vector<float> used;
        found[r] = detectPlanes(states[r], scene.input(), 0xff, 3, &owning, &used, nullptr,
                                nullptr);
      }
      running.fetch_sub(1);
    });
  }
  std::size_t reads = 0;
  while (running.load() > 0) {
    setPlaneDetectionDebugInteger(1, static_cast<int32_t>(reads % 7));
    setPlaneDetectionDebugInteger(2, -1);
    const std::vector<DebugPoint> points = planeDetectionDebugPoints();
    for (const DebugPoint& p : points) EXPECT_TRUE(std::isfinite(p[0]));
    for (const PlaneCandidate& candidate : previousCandidates()) EXPECT_FALSE(candidate.hasCut());
    ++reads;
    std::this_thread::yield();
  }
  for (std::thread& run : runs) run.join();
  setPlaneDetectionDebugInteger(1, -1);
  clearPreviousCandidates();
  EXPECT_GT(reads, 0u);
  for (int r = 0; r < 2; ++r) {
    EXPECT_GE(found[r], 2u) << r;
    EXPECT_EQ(found[r], states[r].planes.size());
  }
}

}  // namespace
}  // namespace velmar
