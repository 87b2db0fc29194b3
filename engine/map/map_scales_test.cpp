/*
 * Checks that map bounds are clamped to three sigma and that the scales and the content summary
 * survive serialization. The round-trip tests fill one object, pass it through map_test::roundTrip
 * into a second one and compare that field by field. The tests share no state, so their order does
 * not matter.
 */
#include "engine/map/map_scales.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/foundation/serialization/variant.h"
#include "engine/map/map_content_info.h"
#include "engine/map/map_test_support.h"

namespace velmar {
namespace {

TEST(MapScalesTest, RobustBoundsClampToThreeSigma) {
  MapScales scales;
  scales.xMin = -10.0;
  scales.xMax = 10.0;
  scales.xAvg = 0.0;
  scales.xSigma = 1.0;
  scales.yMin = -1.0;  // inside mean -/+ 3 sigma: kept
  scales.yMax = 2.0;
  scales.yAvg = 0.5;
  scales.ySigma = 1.0;
  scales.zMin = -4.0;
  scales.zMax = 4.0;
  scales.zAvg = std::nan("");  // NaN: the comparisons fail and the bounds stay
  scales.zSigma = 1.0;
  scales.medianDepth = 3.0;

  // The x limits are 0 -/+ 3, so -10 and 10 become -3 and 3. The y limits are 0.5 -/+ 3, that is
  // -2.5 and 3.5, so -1 and 2 stay.
  const MapScales robust = scales.robust();
  EXPECT_EQ(robust.xMin, -3.0);
  EXPECT_EQ(robust.xMax, 3.0);
  EXPECT_EQ(robust.yMin, -1.0);
  EXPECT_EQ(robust.yMax, 2.0);
  EXPECT_EQ(robust.zMin, -4.0);
  EXPECT_EQ(robust.zMax, 4.0);
  EXPECT_EQ(robust.xSigma, 1.0);
  EXPECT_EQ(robust.medianDepth, 3.0);
}

TEST(MapScalesTest, RecordRoundTripAndDefaults) {
  const MapScales fresh;
  EXPECT_EQ(fresh.xMin, std::numeric_limits<double>::max());
  EXPECT_EQ(fresh.zMax, -std::numeric_limits<double>::max());
  EXPECT_EQ(fresh.medianDepth, -1.0);

  MapScales written;
  // Each field gets its own power of two, so two swapped keys would show up. The twelfth field,
  // zSigma, gets 2^11 = 2048 and the thirteenth, medianDepth, 2^12 = 4096.
  double value = 1.0;
  for (double* field : {&written.xMin, &written.xMax, &written.yMin, &written.yMax, &written.zMin,
                        &written.zMax, &written.xAvg, &written.xSigma, &written.yAvg,
                        &written.ySigma, &written.zAvg, &written.zSigma, &written.medianDepth}) {
    *field = value;
    value *= 2.0;
  }
  MapScales read;
  ASSERT_TRUE(map_test::roundTrip(written, read));
  EXPECT_EQ(read.xMin, 1.0);
  EXPECT_EQ(read.zSigma, 2048.0);
  EXPECT_EQ(read.medianDepth, 4096.0);

  // Absent keys keep what the receiver had.
  VariantMap partial;
  partial["yAvg"].setDouble(-5.0);
  SerializerCache cache;
  read.deserialize(partial, cache);
  EXPECT_EQ(read.yAvg, -5.0);
  EXPECT_EQ(read.xMin, 1.0);
}

TEST(MapContentInfoTest, RecordRoundTrip) {
  MapContentInfo written;
  written.mapName = "hall";
  written.mapVersion = 80;
  written.nbOfKeyframes = 3;
  written.nbOfPoints = 2;
  written.nbOfEdges = 7;
  written.physicalSize = 0.25;
  // 255 does not fit a signed byte, so a sign error on the way would change it.
  written.thumbnail = {1, 2, 255};
  written.points = {TooN::makeVector(1.0f, 2.0f, 3.0f), TooN::makeVector(-1.0f, 0.5f, 4.0f)};
  written.pointNormals = {TooN::makeVector(0.0f, 0.0f, 1.0f), TooN::makeVector(0.0f, 1.0f, 0.0f)};
  written.useUnifiedCoordSystem = true;

  MapContentInfo read;
  ASSERT_TRUE(map_test::roundTrip(written, read));
  EXPECT_EQ(read.mapName, "hall");
  EXPECT_EQ(read.mapVersion, 80);
  EXPECT_EQ(read.nbOfKeyframes, 3);
  EXPECT_EQ(read.nbOfPoints, 2);
  EXPECT_EQ(read.nbOfEdges, 7);
  EXPECT_EQ(read.physicalSize, 0.25);
  EXPECT_EQ(read.thumbnail, written.thumbnail);
  // A wrong size ends the test here, before points[1] is read out of range.
  ASSERT_EQ(read.points.size(), 2u);
  EXPECT_EQ(read.points[1], written.points[1]);
  ASSERT_EQ(read.pointNormals.size(), 2u);
  EXPECT_EQ(read.pointNormals[1], written.pointNormals[1]);
  EXPECT_TRUE(read.useUnifiedCoordSystem);
}

}  // namespace
}  // namespace velmar
