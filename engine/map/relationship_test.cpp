/*
 * Exercises the two-way observation index on small hand-built sets of key frames and points:
 * removals, a write-and-read round trip, and records that must be refused. Each observation gets a
 * measurement with its own level, so a value that landed under the wrong pair shows up in the
 * comparisons.
 */
#include "engine/map/relationship.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/foundation/serialization/variant.h"
#include "engine/map/key_frame.h"
#include "engine/map/map_point.h"
#include "engine/map/map_test_support.h"
#include "engine/map/measurement.h"

namespace velmar {
namespace {

using ObservationIndex = Relationship<KeyFrame, MapPoint, Measurement>;

// Puts the level in the first descriptor byte too, so both fields identify the observation; levels
// above 255 would wrap in that byte.
Measurement levelMeasurement(int level) {
  Measurement measurement;
  measurement.level = level;
  measurement.desc = {static_cast<unsigned char>(level), 7};
  return measurement;
}

TEST(RelationshipTest, RemovalsKeepEmptyEntries) {
  ObservationIndex index;
  const KeyFrame k1, k2;
  const MapPoint a, b;
  index.add(k1, a, levelMeasurement(1));
  index.add(k2, a, levelMeasurement(2));
  index.add(k1, b, levelMeasurement(3));
  EXPECT_TRUE(index.contains(k2, a));
  EXPECT_FALSE(index.contains(k2, b));

  // Only the pair goes: k2 keeps its entry, so at() finds it empty instead of throwing, and a is
  // left with k1 alone.
  index.removeObservation(k2, a);
  EXPECT_TRUE(index.directMap.at(k2).empty());
  EXPECT_EQ(index.inverseMap.at(a).size(), 1u);

  // Unlike removeObservation, this drops a's own inverse entry; k1 still observes b.
  index.removeMapPoint(a);
  EXPECT_FALSE(index.inverseMap.contains(a));
  EXPECT_EQ(index.directMap.at(k1).size(), 1u);

  index.removeKeyFrame(k1);
  EXPECT_FALSE(index.directMap.contains(k1));
  EXPECT_TRUE(index.inverseMap.at(b).empty());
}

TEST(RelationshipTest, RecordRoundTripSharesHandlesAndRebuildsTheInverse) {
  ObservationIndex written;
  const KeyFrame k1, k2;
  const MapPoint a, b;
  a.setWorldPos(TooN::makeVector(1.0f, 2.0f, 3.0f));
  written.add(k1, a, levelMeasurement(1));
  written.add(k2, a, levelMeasurement(2));
  written.add(k1, b, levelMeasurement(3));

  ObservationIndex read;
  ASSERT_TRUE(map_test::roundTrip(written, read));
  ASSERT_EQ(read.directMap.size(), 2u);
  ASSERT_EQ(read.inverseMap.size(), 2u);
  // Point a, stored under both key frames, is one point again.
  for (const auto& [point, observers] : read.inverseMap) {
    if (point.index() != a.index()) continue;
    EXPECT_EQ(point.worldPos(), a.worldPos());
    ASSERT_EQ(observers.size(), 2u);
    for (const auto& [keyFrame, measurement] : observers) {
      const int expectedLevel = keyFrame.index() == k1.index() ? 1 : 2;
      EXPECT_EQ(measurement.level, expectedLevel);
      EXPECT_EQ(measurement.desc, levelMeasurement(expectedLevel).desc);
      // The loop walks the inverse index while contains() searches the direct one, so this ties
      // both directions together.
      EXPECT_TRUE(read.contains(keyFrame, point));
    }
  }
}

TEST(RelationshipTest, DamagedRecords) {
  ObservationIndex index;
  SerializerCache cache;
  VariantMap missing;
  EXPECT_THROW(index.deserialize(missing, cache), std::out_of_range);

  const auto withEntry = [](const Variant& entry) {
    VariantMap record;
    record["directMap"].setArray(std::vector<Variant>{entry});
    return record;
  };
  Variant notAPair;
  notAPair.setArray(std::vector<Variant>{Variant(1)});
  Variant compound;
  compound.setCompound({});
  Variant numberForPoints;
  numberForPoints.setArray(std::vector<Variant>{compound, Variant(3)});
  Variant numberForKeyFrame;
  numberForKeyFrame.setArray(std::vector<Variant>{Variant(3), Variant()});
  for (const Variant& entry : {notAPair, numberForPoints, numberForKeyFrame, Variant(2)}) {
    // deserialize() takes the map by non-const reference and may erase from it, so each entry gets
    // a fresh record.
    VariantMap record = withEntry(entry);
    EXPECT_THROW(index.deserialize(record, cache), std::invalid_argument);
  }
  // A key-frame record without its keys.
  Variant emptyPoints;
  emptyPoints.setArray(std::vector<Variant>{});
  Variant keyFrameWithoutKeys;
  keyFrameWithoutKeys.setArray(std::vector<Variant>{compound, emptyPoints});
  // The pair has the right shape here, so reading gets as far as the key frame's own fields, and
  // the error is std::out_of_range instead of std::invalid_argument.
  VariantMap record = withEntry(keyFrameWithoutKeys);
  EXPECT_THROW(index.deserialize(record, cache), std::out_of_range);
}

}  // namespace
}  // namespace velmar
