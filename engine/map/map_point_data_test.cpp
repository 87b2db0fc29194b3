/*
 * Checks that point data and measurements survive being written to a record and read back, and
 * what a reader gets when keys are absent or hold the wrong type. The round trips go through a
 * shared test helper, while the case of absent keys builds its record by hand and calls
 * deserialize directly.
 */
#include "engine/map/map_point_data.h"

#include <gtest/gtest.h>

#include "engine/foundation/serialization/variant.h"
#include "engine/map/map_test_support.h"
#include "engine/map/measurement.h"

namespace velmar {
namespace {

TEST(MapPointDataTest, RecordRoundTripKeepsTheDescriptor) {
  MapPointData written;
  // Each field gets a value other than its default, so a key lost in either direction shows up as
  // a mismatch.
  written.bad = true;
  written.isFixed = true;
  written.isInitialized = false;
  written.worldPos = TooN::makeVector(1.0f, -2.0f, 3.5f);
  written.response = 42.0f;
  written.sourceLevel = 2;
  written.normal = TooN::makeVector(0.0f, 0.6f, 0.8f);
  written.color = TooN::makeVector(0.1f, 0.2f, 0.3f, 1.0f);
  written.scale = 2.0f;
  written.maxParallax = 12.5f;
  written.descriptor = std::vector<unsigned char>(32, 0xA5);
  written.orientation = 90.0f;

  MapPointData read;
  ASSERT_TRUE(map_test::roundTrip(written, read));
  EXPECT_TRUE(read.bad);
  EXPECT_TRUE(read.isFixed);
  EXPECT_FALSE(read.isInitialized);
  EXPECT_EQ(read.worldPos, written.worldPos);
  EXPECT_EQ(read.response, 42.0f);
  EXPECT_EQ(read.sourceLevel, 2);
  EXPECT_EQ(read.normal, written.normal);
  EXPECT_EQ(read.color, written.color);
  EXPECT_EQ(read.scale, 2.0f);
  EXPECT_EQ(read.maxParallax, 12.5f);
  // Template-driven reading takes the stored bytes only when the content-less form names
  // the key.
  EXPECT_EQ(read.descriptor, written.descriptor);
  EXPECT_EQ(read.orientation, 90.0f);
}

TEST(MapPointDataTest, AbsentKeysKeepTheDefaults) {
  VariantMap record;
  record["worldPos"].setArray(std::vector<Variant>{Variant(1.0), Variant(2.0), Variant(3.0)});
  // A wrong type on purpose: the entry must be consumed without an exception and leave no
  // descriptor.
  record["descriptor"].setString("not bytes");
  MapPointData read;
  SerializerCache cache;
  read.deserialize(record, cache);
  // Both entries are gone, including the one whose value could not be used.
  EXPECT_TRUE(record.empty());
  EXPECT_EQ(read.worldPos, TooN::makeVector(1.0f, 2.0f, 3.0f));
  EXPECT_EQ(read.scale, 5.0f);
  EXPECT_EQ(read.orientation, -1.0f);
  EXPECT_TRUE(read.isInitialized);
  EXPECT_TRUE(read.descriptor.empty());
}

TEST(MeasurementTest, RecordRoundTrip) {
  Measurement written;
  written.level = 3;
  written.rootPos = TooN::makeVector(101.5f, 7.25f);
  written.desc = {1, 2, 3, 250};
  written.orientation = 45.0f;
  Measurement read;
  ASSERT_TRUE(map_test::roundTrip(written, read));
  EXPECT_EQ(read.level, 3);
  EXPECT_EQ(read.rootPos, written.rootPos);
  EXPECT_EQ(read.desc, written.desc);
  EXPECT_EQ(read.orientation, 45.0f);

  // An unset orientation is 0 in a measurement, whereas MapPointData starts at -1.
  const Measurement fresh;
  EXPECT_EQ(fresh.level, 0);
  EXPECT_EQ(fresh.rootPos, TooN::makeVector(0.0f, 0.0f));
  EXPECT_EQ(fresh.orientation, 0.0f);
}

}  // namespace
}  // namespace velmar
