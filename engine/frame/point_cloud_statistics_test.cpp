/*
 * Checks the collector on small maps whose expected statistics can be worked out by hand. The
 * helpers build key frames at the identity pose, points straight ahead of them and measurements
 * shifted by a chosen number of pixels, so the reprojection errors are known in advance. Each test
 * fills a map through a writer, lets the writer go out of scope, and then reads the single
 * resulting entry through collect().
 */
#include "engine/frame/point_cloud_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "engine/map/map_guards.h"

namespace velmar {
namespace {

using InternalStats::PointCloudEvolutionEntry;
using InternalStats::StatsCollection;

CameraModel_<float> camera() {
  CameraModel_<float> model;
  model.setFromFieldOfView(640, 480, 60.0f);
  return model;
}

// A key frame at the identity pose looking along z.
KeyFrame keyFrame(int frameId) {
  KeyFrame frame;
  frame.setCamFromWorld(TooN::SE3<float>());
  frame.setCameraModel(camera());
  frame.data->frameId = frameId;
  return frame;
}

// The point lies on the optical axis of the identity pose, so it projects onto the projection
// centre and a measurement's offset from that centre is its whole error.
MapPoint pointAhead() {
  MapPoint point;
  point.setWorldPos(TooN::makeVector(0.0f, 0.0f, 1.0f));
  return point;
}

// A measurement of a point at (0, 0, 1) off by `error` pixels in both directions.
Measurement measurement(float error, int level) {
  const CameraModel_<float> lens = camera();
  Measurement m;
  m.level = level;
  m.rootPos = TooN::makeVector(lens.projCenter[0] + error, lens.projCenter[1] + error);
  return m;
}

// Holds the reader for as long as the collector runs, as the collector requires of its caller. The
// size check is an EXPECT because gtest's fatal assertions need a function returning void; the
// fallback to a default entry avoids indexing an empty list when that check fails.
PointCloudEvolutionEntry collect(const Map& map, const std::vector<int>& filter = {}) {
  StatsCollection stats;
  MapReader hold(map);
  PointCloudStatisticsCollector collector(map, stats, filter);
  EXPECT_EQ(stats.pointCloudEvolution.size(), 1u);
  return stats.pointCloudEvolution.empty() ? PointCloudEvolutionEntry()
                                           : stats.pointCloudEvolution[0];
}

TEST(PointCloudStatisticsTest, PointColoursSizesAndCounts) {
  Map map;
  const std::vector<KeyFrame> frames = {keyFrame(10), keyFrame(11), keyFrame(12)};
  std::vector<MapPoint> points(5);
  for (MapPoint& point : points) point = pointAhead();
  // Only the fourth component is non-zero, which is enough for the point to keep its own colour
  // instead of one chosen by observation count.
  points[2].color() = TooN::makeVector(0.0f, 0.0f, 0.0f, 0.5f);
  // The two scales lie on either side of the limit: 2.5 is below 3 and is replaced by 6, while
  // exactly 3 is kept.
  points[0].data->scale = 2.5f;
  points[1].data->scale = 3.0f;
  points[4].data->bad = true;
  std::vector<Observation> observations;
  for (const KeyFrame& frame : frames)
    observations.emplace_back(frame, points[0], measurement(0, 0));
  observations.emplace_back(frames[0], points[1], measurement(0, 1));
  observations.emplace_back(frames[0], points[2], measurement(0, 2));
  {
    // The inner block ends the writer's lifetime before collect() creates its reader on the same
    // map.
    MapWriter writer(map);
    for (const KeyFrame& frame : frames) writer.addKeyFrame(frame);
    writer.addMapPoints(points);
    writer.addObservations(observations);
  }
  // Selects the second key frame by its handle index; its frame id, 11, plays no part in the
  // filter.
  const PointCloudEvolutionEntry entry = collect(map, {frames[1].index()});
  EXPECT_EQ(entry.numberOfPoints, 5);
  // The bad point counts in numberOfPoints only; points[3], seen by no key frame, is not in
  // the observation index and is skipped as well.
  ASSERT_EQ(entry.pointColors.size(), 3u);
  EXPECT_EQ(entry.pointColors[0], std::vector<float>({0, 1, 0, 1}));     // seen 3 times
  EXPECT_EQ(entry.pointColors[1], std::vector<float>({0, 0, 0, 1}));     // seen once
  EXPECT_EQ(entry.pointColors[2], std::vector<float>({0, 0, 0, 0.5f}));  // its own colour
  EXPECT_EQ(entry.pointSizes[0], 6.0f);
  EXPECT_EQ(entry.pointSizes[1], 3.0f);
  EXPECT_EQ(entry.pointObservationCounts, std::vector<short>({3, 1, 1}));
  // Three key frames give four bins: two points were seen once and one was seen three times.
  EXPECT_EQ(entry.histogramMeasurements, std::vector<int>({0, 2, 0, 1}));
  ASSERT_EQ(entry.keyFrameStats.size(), 3u);
  EXPECT_EQ(entry.keyFrameStats[0].index, 10);
  EXPECT_EQ(entry.keyFrameStats[0].nMeasurements, 3);
  // The first key frame sees one point at each of the levels 0, 1 and 2, so only the last level
  // stays empty.
  EXPECT_EQ(entry.keyFrameStats[0].histogramLevel, std::vector<int>({1, 1, 1, 0}));
  EXPECT_EQ(entry.keyFrameStats[0].pose.size(), 7u);
  EXPECT_NEAR(entry.keyFrameStats[0].fov, 60.0, 1e-4);
  EXPECT_FALSE(entry.keyFrameStats[0].isSelected);
  EXPECT_TRUE(entry.keyFrameStats[1].isSelected);
  EXPECT_EQ(entry.rmse, 0.0);
}

// Each observation adds its error twice, once for u and once for v. Errors 1 to 11 give 22 values
// and a bin width of (11 - 1) / 10 = 1, so a bin receives 2 values, except the last, which takes
// both 10 and 11 and holds 4. Three equal errors give width 0, and all 6 values go to bin 0.
TEST(PointCloudStatisticsTest, ReprojectionErrorHistogram) {
  struct Case {
    const char* name;
    std::vector<float> errors;  // one observation each, off by the error in u and v
    std::vector<int> bins;
  };
  const Case cases[] = {
      {"errors 1 to 11", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {2, 2, 2, 2, 2, 2, 2, 2, 2, 4}},
      {"all equal", {2, 2, 2}, {6, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map map;
    const KeyFrame frame = keyFrame(1);
    std::vector<MapPoint> points;
    std::vector<Observation> observations;
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      points.push_back(pointAhead());
      // Level 4 is no measurement level: it counts in nMeasurements only.
      observations.emplace_back(frame, points.back(),
                                measurement(c.errors[i], static_cast<int>(i % 5)));
    }
    {
      MapWriter writer(map);
      writer.addKeyFrame(frame);
      writer.addMapPoints(points);
      writer.addObservations(observations);
    }
    const PointCloudEvolutionEntry entry = collect(map);
    EXPECT_EQ(entry.histogramReprojError, c.bins);
    ASSERT_EQ(entry.keyFrameStats.size(), 1u);
    const auto& stat = entry.keyFrameStats[0];
    EXPECT_EQ(stat.nMeasurements, static_cast<int>(c.errors.size()));
    const int levelled = std::accumulate(stat.histogramLevel.begin(), stat.histogramLevel.end(), 0);
    // The integer division counts the observations given level 4: with 11 errors those are i = 4
    // and i = 9, leaving 9 in the histogram; with 3 errors there are none.
    EXPECT_EQ(levelled, static_cast<int>(c.errors.size() - c.errors.size() / 5));
    const double sum = 2.0 * std::accumulate(c.errors.begin(), c.errors.end(), 0.0);
    EXPECT_NEAR(stat.reprojError, sum, 1e-3);
    double squares = 0.0;
    for (const float e : c.errors) squares += 2.0 * e * e;
    // For three errors of 2 the squares add up to 24 over 6 values, so the expected result is 2.
    EXPECT_NEAR(entry.rmse, std::sqrt(squares / (2.0 * c.errors.size())), 1e-3);
  }
}

TEST(PointCloudStatisticsTest, EmptyMapsAndMapsWithoutObservations) {
  Map withoutKeyFrames;
  {
    MapWriter writer(withoutKeyFrames);
    writer.addMapPoints({pointAhead(), pointAhead()});
  }
  const PointCloudEvolutionEntry bare = collect(withoutKeyFrames);
  EXPECT_EQ(bare.numberOfPoints, 2);
  EXPECT_TRUE(bare.keyFrameStats.empty());
  EXPECT_TRUE(bare.histogramMeasurements.empty());
  EXPECT_TRUE(bare.histogramReprojError.empty());
  EXPECT_TRUE(bare.pointColors.empty());
  // The collector returns before computing rmse here, so this NaN is the entry's initial value,
  // whereas the one for the unobserved map below comes from dividing zero by zero.
  EXPECT_TRUE(std::isnan(bare.rmse));

  Map unobserved;
  {
    MapWriter writer(unobserved);
    writer.addKeyFrame(keyFrame(3));
    writer.addMapPoints({pointAhead()});
  }
  const PointCloudEvolutionEntry entry = collect(unobserved);
  EXPECT_TRUE(std::isnan(entry.rmse));
  // One key frame in the map is enough for the histograms to be sized, so they hold zeros here
  // instead of being empty as above.
  EXPECT_EQ(entry.histogramReprojError, std::vector<int>(10, 0));
  // A key frame and a point outside the observation index are not counted.
  EXPECT_EQ(entry.histogramMeasurements, std::vector<int>({0, 0}));
  EXPECT_TRUE(entry.keyFrameStats.empty());
  EXPECT_TRUE(entry.pointColors.empty());
}

}  // namespace
}  // namespace velmar
