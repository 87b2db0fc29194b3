/*
 * Tests the map point handle: identity by shared data, index numbering, geometric changes, the
 * choice and copying of descriptors, and records. Handles are const nearly everywhere, since their
 * operations change the shared data and not the handle; only reading a record needs a mutable one.
 * Several tests depend on how many points have been created so far, so an extra MapPoint between
 * two index checks would break them.
 */
#include "engine/map/map_point.h"

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/foundation/serialization/variant.h"
#include "engine/map/map_test_support.h"

namespace velmar {
namespace {

using Descriptor = std::vector<unsigned char>;

TEST(MapPointTest, HandlesAreTheSamePointExactlyWhenTheyShareData) {
  const MapPoint point;
  const MapPoint copy = point;
  EXPECT_EQ(copy, point);
  EXPECT_EQ(copy.index(), point.index());
  copy.setWorldPos(TooN::makeVector(1.0f, 2.0f, 3.0f));
  EXPECT_EQ(point.worldPos(), TooN::makeVector(1.0f, 2.0f, 3.0f));

  const MapPoint other;
  EXPECT_NE(other, point);
  // The copy took no index of its own, so the next new handle is just one further.
  EXPECT_EQ(other.index(), point.index() + 1);
  other.setWorldPos(point.worldPos());
  EXPECT_NE(other, point);  // equal fields, different points

  // A handle without data still uses up an index; its accessors must not be called, as they
  // dereference the data.
  const MapPoint empty{std::shared_ptr<MapPointData>()};
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(empty.index(), other.index() + 1);

  const MapPoint fresh;
  EXPECT_EQ(fresh.scale(), 5.0f);
  EXPECT_EQ(fresh->orientation, -1.0f);
  EXPECT_TRUE(fresh->isInitialized);
}

TEST(MapPointTest, ScaleAndTransformMoveThePositionOnly) {
  const MapPoint point;
  point.setWorldPos(TooN::makeVector(1.0f, -2.0f, 0.5f));
  point.normal() = TooN::makeVector(0.0f, 0.0f, 1.0f);
  point.scale(2.0);
  EXPECT_EQ(point.worldPos(), TooN::makeVector(2.0f, -4.0f, 1.0f));
  EXPECT_EQ(point.normal(), TooN::makeVector(0.0f, 0.0f, 1.0f));

  // No rotation, so the translation alone acts: (2, -4, 1) becomes (3, -3, 2) and the normal
  // stays.
  point.transform(TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(1.0f, 1.0f, 1.0f)));
  EXPECT_EQ(point.worldPos(), TooN::makeVector(3.0f, -3.0f, 2.0f));
  EXPECT_EQ(point.normal(), TooN::makeVector(0.0f, 0.0f, 1.0f));

  // A half turn about x negates y and z: the normal's z goes from 1 to -1 and the position's y
  // from -3 to 3. The checks allow a tolerance because pi is rounded to float.
  const TooN::SO3<float> halfTurnAboutX(TooN::makeVector(static_cast<float>(M_PI), 0.0f, 0.0f));
  point.transform(TooN::SE3<float>(halfTurnAboutX, TooN::makeVector(0.0f, 0.0f, 0.0f)));
  EXPECT_NEAR(point.normal()[2], -1.0f, 1e-6f);
  EXPECT_NEAR(point.worldPos()[1], 3.0f, 1e-5f);

  point.setSourceLevelAndResponse(3, 17.5f);
  EXPECT_EQ(point.sourceLevel(), 3);
  EXPECT_EQ(point.response(), 17.5f);
}

// A 32-byte descriptor whose first `ones` bits are set.
Descriptor bits(int ones, std::size_t length = 32) {
  // The set bits are nested, so bits(a) and bits(b) of equal length differ in |a - b| bits:
  // bits(100) and bits(104) are 4 apart. `ones` must not exceed 8 * length.
  Descriptor descriptor(length, 0);
  for (int i = 0; i < ones; ++i) descriptor[static_cast<std::size_t>(i / 8)] |= 1u << (i % 8);
  return descriptor;
}

TEST(MapPointTest, MedoidDescriptor) {
  struct Case {
    const char* name;
    std::vector<Descriptor> descriptors;
    std::size_t chosen;
  };
  // For "four", k is 1 and the second-smallest distances per row are 100, 146, 4 and 4, so index 2
  // wins the tie. For "512 bits" they are 300, 90, 10 and 10; a comparison cut to 32 bytes would
  // see the last three as equal and choose index 1.
  const std::vector<Case> cases = {
      {"one", {bits(7)}, 0},
      // With 2 or 3 descriptors every row's smallest entry is its zero self-distance.
      {"two", {bits(200), bits(3)}, 0},
      {"three", {bits(250), bits(0), bits(1)}, 0},
      // 2 and 3 are close, 0 and 1 far from everything: 2 is the first with the smallest
      // second-smallest distance.
      {"four", {bits(0), bits(250), bits(100), bits(104)}, 2},
      {"five, ties keep the first", {bits(10), bits(10), bits(10), bits(200), bits(250)}, 0},
      // 64-byte descriptors compare all 512 bits: the difference lies in the second half.
      {"512 bits", {bits(0, 64), bits(400, 64), bits(300, 64), bits(310, 64)}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MapPoint point;
    point.setMedoidDescriptor(c.descriptors);
    EXPECT_EQ(point->descriptor, c.descriptors[c.chosen]);
  }

  // An empty list changes nothing; descriptors shorter than the compared length are not read
  // past their end (their missing bytes count as differing).
  const MapPoint point;
  point->descriptor = bits(5);
  point.setMedoidDescriptor({});
  EXPECT_EQ(point->descriptor, bits(5));
  // The first descriptor sets the compared length to 64 bytes. The rows' second-smallest distances
  // are 8, 384, 32 and 8, where the 16-byte descriptor gets 384 for its 48 missing bytes; the
  // first and last tie and the first is kept.
  point.setMedoidDescriptor({bits(0, 64), bits(0, 16), bits(0, 60), bits(8, 64)});
  EXPECT_EQ(point->descriptor, bits(0, 64));
}

TEST(MapPointTest, ReadingRaisesTheIndexCounterPastTheStoredIndex) {
  const auto recordWithIndex = [](int32_t index) {
    VariantMap record;
    SerializerCache cache;
    // The temporary point takes an index too, so each call of this helper moves the counter.
    MapPoint().serialize(record, cache);
    record["pointIndex"].setInt(index);
    return record;
  };
  VariantMap high = recordWithIndex(0);
  VariantMap low = recordWithIndex(5);
  MapPoint read;
  // Sampled only after both records and `read` exist, since making them advances the counter.
  const int32_t counter = MapPoint::nextIndex();
  high["pointIndex"].setInt(counter + 1000);

  SerializerCache cache;
  read.deserialize(high, cache);
  EXPECT_EQ(read.index(), counter + 1000);
  EXPECT_EQ(MapPoint::nextIndex(), counter + 1001);

  // A stored index below the counter is adopted by the handle but must not pull the counter back,
  // or later points would repeat indexes.
  read.deserialize(low, cache);
  EXPECT_EQ(read.index(), 5);
  EXPECT_EQ(MapPoint::nextIndex(), counter + 1001);
  EXPECT_GE(MapPoint().index(), counter + 1001);

  // A record without either key leaves the handle as it was.
  for (const char* missing : {"pointIndex", "pointData"}) {
    // The index 7 differs from the 5 held by `read`, so a half-finished read would be noticed.
    VariantMap damaged = recordWithIndex(7);
    damaged.erase(missing);
    const MapPoint before = read;
    try {
      read.deserialize(damaged, cache);
      ADD_FAILURE() << "no exception without " << missing;
    } catch (const std::out_of_range& error) {
      EXPECT_EQ(std::string(error.what()), "invalid map<K, T> key");
    }
    EXPECT_EQ(read, before);
    // Checked apart from equality, which compares only the shared data and would miss a changed
    // index.
    EXPECT_EQ(read.index(), 5);
  }
}

TEST(MapPointTest, RecordsNamingOneDataObjectShareIt) {
  map_test::RecordList<MapPoint> written;
  const MapPoint shared;
  shared.setWorldPos(TooN::makeVector(4.0f, 5.0f, 6.0f));
  shared->descriptor = bits(33);
  // The first and third records are one point; the middle one has data of its own and shows that
  // sharing is not applied to everything.
  written.records = {shared, MapPoint(), shared};

  map_test::RecordList<MapPoint> read;
  ASSERT_TRUE(map_test::roundTrip(written, read));
  // Stops the test here on a wrong size, before the records are indexed.
  ASSERT_EQ(read.records.size(), 3u);
  EXPECT_EQ(read.records[0], read.records[2]);
  EXPECT_NE(read.records[0], read.records[1]);
  EXPECT_EQ(read.records[0].index(), shared.index());
  EXPECT_EQ(read.records[2].worldPos(), TooN::makeVector(4.0f, 5.0f, 6.0f));
  EXPECT_EQ(read.records[2]->descriptor, bits(33));
}

// The descriptor is a copy of the given bytes, seen through every handle of the point.
TEST(MapPointTest, SetDescriptorCopiesTheBytesAndStoresTheOrientation) {
  const MapPoint point;
  const MapPoint copy = point;
  std::vector<unsigned char> bytes(64);
  // The largest value is 63 * 3 = 189, so nothing wraps and byte 31 is 93.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 3);
  point.setDescriptor(bytes.data(), 123.5f, 32);
  bytes[0] = 255;  // the point keeps its own copy
  ASSERT_EQ(copy->descriptor.size(), 32u);
  EXPECT_EQ(copy->descriptor[0], 0);
  EXPECT_EQ(copy->descriptor[31], 93);
  EXPECT_EQ(copy->orientation, 123.5f);
  point.setDescriptor(bytes.data(), 10.0f, 64);
  EXPECT_EQ(copy->descriptor, bytes);
  // The null pointer wins over the positive length: the descriptor is cleared, yet the orientation
  // is still stored.
  point.setDescriptor(nullptr, 7.0f, 32);
  EXPECT_TRUE(copy->descriptor.empty());
  EXPECT_EQ(copy->orientation, 7.0f);
}

}  // namespace
}  // namespace velmar
