/*
 * Checks how the statistics records turn into keyed variant maps and back, both directly and
 * through an in-memory binary stream. Builder functions fill records with telling values, key
 * tables list the expected keys with their kinds, and the tests serialize a record, compare the
 * map with its table, then read it into a second record. Reading removes the entries it consumes,
 * so several tests also look at what is left in the map. The serializer cache can be told to skip
 * content, which empties arrays but keeps their prototypes and the scalars. The last test covers
 * lookup by name in a StatsCollection.
 */
#include "engine/frame/internal_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <type_traits>

#include "engine/foundation/serialization/binary_stream.h"

namespace velmar::InternalStats {
namespace {

using Kind = Variant::Kind;

Point_3d point(float x, float y, float z) {
  Point_3d p;
  p.x = x;
  p.y = y;
  p.z = z;
  return p;
}

// Sets the 15 members that a plane writes. The two points and the single hull point differ in
// number, so mixing up their keys shows as a size mismatch. expectSamePlane repeats some of these
// values as literals, so the two must change together.
PlaneStat makePlane() {
  PlaneStat plane;
  plane.center = point(1.0f, 2.0f, 3.0f);
  plane.axisX = point(1.0f, 0.0f, 0.0f);
  plane.axisY = point(0.0f, 1.0f, 0.0f);
  plane.axisZ = point(0.0f, 0.0f, 1.0f);
  plane.extensionX = {-0.5f, 0.75f};
  plane.extensionY = {-1.0f, 1.0f};
  plane.points = {point(0.1f, 0.2f, 0.3f), point(-1.0f, 4.0f, 2.5f)};
  plane.hullPoints = {point(5.0f, 6.0f, 7.0f)};
  Point_2d uv;
  uv.x = 0.25f;
  uv.y = 0.5f;
  uv.level = 2;
  plane.hullPointsUVs = {uv};
  plane.id = 4;
  plane.type = 1;
  plane.confidence = 0.875;
  plane.distMaxVert = 0.01;
  plane.distMaxHoriz = 0.02;
  plane.distMeanInliers = 0.003;
  return plane;
}

// Compares exactly, without a tolerance, which suits values that are stored and read back but
// never computed. A NaN coordinate makes the result false even for a point compared with itself.
bool samePoint(const Point_3d& a, const Point_3d& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z;
}

// Works for planes that come from makePlane: the hull and UV checks expect one element each and
// the literals 0.25 and 2. The ASSERT macros return from this helper only, so a calling test
// carries on after a failure here.
void expectSamePlane(const PlaneStat& read, const PlaneStat& expected) {
  EXPECT_TRUE(samePoint(read.center, expected.center));
  EXPECT_TRUE(samePoint(read.axisZ, expected.axisZ));
  EXPECT_EQ(read.extensionX, expected.extensionX);
  EXPECT_EQ(read.extensionY, expected.extensionY);
  // Must hold before the loop, which indexes both vectors with the same i.
  ASSERT_EQ(read.points.size(), expected.points.size());
  for (std::size_t i = 0; i < read.points.size(); ++i) {
    EXPECT_TRUE(samePoint(read.points[i], expected.points[i]));
  }
  ASSERT_EQ(read.hullPoints.size(), 1u);
  EXPECT_TRUE(samePoint(read.hullPoints[0], expected.hullPoints[0]));
  ASSERT_EQ(read.hullPointsUVs.size(), 1u);
  EXPECT_EQ(read.hullPointsUVs[0].x, 0.25f);
  EXPECT_EQ(read.hullPointsUVs[0].level, 2);
  EXPECT_EQ(read.id, expected.id);
  EXPECT_EQ(read.type, expected.type);
  // Exact comparison works for doubles such as 0.01 too, because both sides hold the same nearest
  // representable value as long as nothing narrows it to float on the way.
  EXPECT_EQ(read.confidence, expected.confidence);
  EXPECT_EQ(read.distMaxVert, expected.distMaxVert);
  EXPECT_EQ(read.distMaxHoriz, expected.distMaxHoriz);
  EXPECT_EQ(read.distMeanInliers, expected.distMeanInliers);
}

TEST(InternalStatsTest, PlaneWritesItsKeysWithTheirKinds) {
  SerializerCache cache;
  VariantMap dictionary;
  makePlane().serialize(dictionary, cache);
  const std::pair<const char*, Kind> keys[] = {
      {"center", Kind::Compound},
      {"axisX", Kind::Compound},
      {"axisY", Kind::Compound},
      {"axisZ", Kind::Compound},
      {"extensionX", Kind::Array},
      {"extensionY", Kind::Array},
      {"points", Kind::Array},
      {"hullPoints", Kind::Array},
      {"hullPointsUVs", Kind::Array},
      {"id", Kind::Int},
      {"type", Kind::Int},
      {"confidence", Kind::Double},
      {"distMaxVert", Kind::Double},
      {"distMaxHoriz", Kind::Double},
      {"distMeanInliers", Kind::Double},
  };
  // Equal sizes together with the presence of the listed keys, checked below, rule out extra keys.
  // A new written member therefore needs a row in the table.
  EXPECT_EQ(dictionary.size(), std::size(keys));
  for (const auto& [key, kind] : keys) {
    // Adds the key to the failure messages of this iteration, since the loop's line number alone
    // would not tell which row failed.
    SCOPED_TRACE(key);
    ASSERT_EQ(dictionary.count(key), 1u);
    EXPECT_EQ(dictionary.at(key).kind(), kind);
  }
  // Coordinates keep the Float kind in the map; widening them to Double would change what is
  // written.
  EXPECT_EQ(dictionary.at("center").members().at("z").kind(), Kind::Float);
  const Variant& uvs = dictionary.at("hullPointsUVs");
  EXPECT_EQ(uvs.asArray().at(0).members().at("level").asInt(), 2);
  // An array carries a prototype that describes its elements. The pointer is checked first because
  // the next line dereferences it.
  ASSERT_NE(uvs.elementPrototype(), nullptr);
  EXPECT_EQ(uvs.elementPrototype()->members().size(), 3u);
  EXPECT_EQ(dictionary.at("extensionX").elementPrototype()->kind(), Kind::Float);
}

TEST(InternalStatsTest, ReadersRemoveTheKeysTheyReadAndKeepOthers) {
  SerializerCache cache;
  VariantMap dictionary;
  const PlaneStat written = makePlane();
  written.serialize(dictionary, cache);
  // A key that no plane reader asks for. The map now holds 16 entries, of which reading takes out
  // 15.
  dictionary["unknown"].setInt(1);
  PlaneStat read;
  read.deserialize(dictionary, cache);
  expectSamePlane(read, written);
  ASSERT_EQ(dictionary.size(), 1u);
  EXPECT_EQ(dictionary.count("unknown"), 1u);
}

TEST(InternalStatsTest, ReadingNeverFails) {
  SerializerCache cache;
  // Starts from a filled plane rather than a default one, so a member that was reset can be told
  // from one that was left alone: id goes from 4 to 0, while center.x stays 1.
  PlaneStat plane = makePlane();
  VariantMap dictionary = {
      {"id", Variant("not an int")},  // another kind reads as 0
      {"center", Variant(3)},         // not a compound: the member stays
      {"points", Variant(1.0)},       // not an array: no records
      {"extensionX", Variant()},      // null: empty vector
  };
  plane.deserialize(dictionary, cache);
  // A scalar of the wrong kind overwrites the member with 0; it does not keep the earlier 4.
  EXPECT_EQ(plane.id, 0);
  EXPECT_EQ(plane.center.x, 1.0f);
  EXPECT_TRUE(plane.points.empty());
  EXPECT_TRUE(plane.extensionX.empty());
  EXPECT_EQ(plane.type, 1);  // missing key: unchanged
  EXPECT_EQ(plane.hullPoints.size(), 1u);
  // Entries of an unsuitable kind are removed as well, so leftovers in the map mean unknown keys
  // and not failed conversions.
  EXPECT_TRUE(dictionary.empty());
}

TEST(InternalStatsTest, SkippedContentKeepsPrototypesAndScalars) {
  SerializerCache cache;
  // Has to be set before serialize, which receives the cache and leaves out array elements
  // accordingly.
  cache.setSkipContent(true);
  VariantMap dictionary;
  makePlane().serialize(dictionary, cache);
  EXPECT_TRUE(dictionary.at("points").asArray().empty());
  ASSERT_NE(dictionary.at("points").elementPrototype(), nullptr);
  // With no elements written, the prototype is what still tells a reader which members a point
  // has.
  EXPECT_EQ(dictionary.at("points").elementPrototype()->members().count("x"), 1u);
  EXPECT_TRUE(dictionary.at("extensionY").asArray().empty());
  EXPECT_EQ(dictionary.at("id").asInt(), 4);
  // A compound is not treated as skippable content: center keeps its real values, here y = 2.
  EXPECT_EQ(dictionary.at("center").members().at("y").asFloat(), 2.0f);

  Variant planes;
  // The same rule one level up, for a whole list of planes passed to the vector helper.
  variantFromPlaneStatVector({makePlane()}, planes, cache);
  EXPECT_TRUE(planes.asArray().empty());
  ASSERT_NE(planes.elementPrototype(), nullptr);
  EXPECT_EQ(planes.elementPrototype()->members().count("hullPointsUVs"), 1u);
  // The plane handed in has id 4, so the 0 shows that the prototype comes from a default record
  // and not from the first element.
  EXPECT_EQ(planes.elementPrototype()->members().at("id").asInt(), 0);
}

TEST(InternalStatsTest, PlanesRoundTripThroughTheBinaryStream) {
  // A minimal serializable owner for a plane list, needed because the stream reads and writes
  // whole objects. Its two methods must use the same key; writing goes through the vector helper,
  // and reading through the variant's own conversion to an object vector.
  struct Planes : Serializable {
    std::vector<PlaneStat> planes;
    void serialize(VariantMap& dictionary, SerializerCache& cache) const override {
      variantFromPlaneStatVector(planes, dictionary["planes"], cache);
    }
    void deserialize(VariantMap& dictionary, SerializerCache& cache) override {
      dictionary.at("planes").toObjectVector(planes, cache);
    }
  };
  Planes written;
  // The default second plane sends empty arrays and zero scalars through the stream, next to a
  // fully filled plane.
  written.planes = {makePlane(), PlaneStat()};
  std::ostringstream out;
  BinaryOutputStream output(out);
  ASSERT_TRUE(output.writeObject(written));
  // Reads from a copy of the bytes, so input and output share no stream position.
  std::istringstream in(out.str());
  BinaryInputStream input(in);
  Planes read;
  input.readObject(read);
  // Checked before the contents, so that a stream failure is reported as such and not only through
  // wrong values.
  EXPECT_TRUE(input.isValid());
  ASSERT_EQ(read.planes.size(), 2u);
  expectSamePlane(read.planes[0], written.planes[0]);
  EXPECT_TRUE(read.planes[1].points.empty());
  EXPECT_EQ(read.planes[1].confidence, 0.0);
}

// Vectors of records grow by moving them.
static_assert(std::is_nothrow_move_constructible_v<TargetStats_2d>);
// When a vector grows, it copies copyable elements whose move constructor might throw. Adding a
// member with a throwing move to one of these records would make growth copy whole series, and
// these asserts turn that into a build error.
static_assert(std::is_nothrow_move_constructible_v<TargetStats_3d>);
static_assert(std::is_nothrow_move_constructible_v<TargetStats_Hybrid>);
static_assert(std::is_nothrow_move_constructible_v<RefInfoEntry>);
static_assert(std::is_nothrow_move_constructible_v<KeyFrameStat>);
static_assert(std::is_nothrow_move_constructible_v<PlanesStat>);
static_assert(std::is_nothrow_move_constructible_v<PointCloudEvolutionEntry>);

// One row of an expected key table, consumed by expectKeys. A Null element kind also switches off
// the prototype check: idString is listed as String with Null, valid as Array with Int.
struct KeyKind {
  std::string key;
  Kind kind;
  Kind element;  // kind of the array's prototype; Null for scalars
};

// The seven keys shared by the target records: four series, then three identity scalars.
// expectIdentityRoundTrip subtracts exactly those three scalars, so a further scalar that is read
// back means changing the count there. A pose is itself a list of numbers, which makes its series
// an array of arrays.
std::vector<KeyKind> baseKeys() {
  return {{"valid", Kind::Array, Kind::Int},       {"trackingQuality", Kind::Array, Kind::Int},
          {"pose", Kind::Array, Kind::Array},      {"trackerRuntime", Kind::Array, Kind::Double},
          {"idString", Kind::String, Kind::Null},  {"uniqueID", Kind::Int, Kind::Null},
          {"physHeight", Kind::Double, Kind::Null}};
}

// Appends a record's own rows to the shared ones. A key must not occur in both lists, because
// expectKeys compares the number of rows with the size of a map that holds each key once.
std::vector<KeyKind> withBase(std::vector<KeyKind> own) {
  std::vector<KeyKind> keys = baseKeys();
  keys.insert(keys.end(), own.begin(), own.end());
  return keys;
}

// 7 shared rows and 13 own ones give 20 keys. defaultCameraModel is an array of arrays for the
// same reason as pose: one sample is a vector of numbers.
std::vector<KeyKind> keys2d() {
  return withBase({{"attemptedFine", Kind::Array, Kind::Int},
                   {"attemptedCoarse", Kind::Array, Kind::Int},
                   {"foundFine", Kind::Array, Kind::Int},
                   {"foundCoarse", Kind::Array, Kind::Int},
                   {"inlierFine", Kind::Array, Kind::Int},
                   {"inlierCoarse", Kind::Array, Kind::Int},
                   {"iterationsCoarseESM", Kind::Array, Kind::Int},
                   {"rmseCoarseESM", Kind::Array, Kind::Double},
                   {"iterationsFineESM", Kind::Array, Kind::Int},
                   {"rmseFineESM", Kind::Array, Kind::Double},
                   {"coarseTrackingGood", Kind::Array, Kind::Bool},
                   {"fineTrackingGood", Kind::Array, Kind::Bool},
                   {"defaultCameraModel", Kind::Array, Kind::Array}});
}

// 7 shared rows, 3 listed here and 12 from the loops give 22 keys.
std::vector<KeyKind> keys3d() {
  std::vector<KeyKind> own = {{"numKeyFrames", Kind::Array, Kind::Int},
                              {"numPoints", Kind::Array, Kind::Int},
                              {"mappingRuntime", Kind::Array, Kind::Double}};
  for (const char* prefix : {"attemptedLvl", "foundLvl", "inlierLvl"}) {
    // Builds four keys per prefix, from attemptedLvl0 to inlierLvl3, matching the per-level series
    // arrays of the record.
    for (int level = 0; level < 4; ++level) {
      own.push_back({prefix + std::to_string(level), Kind::Array, Kind::Int});
    }
  }
  // Listing it again would make 23 rows against 22 map entries and fail the size check.
  return withBase(own);  // "trackingQuality" is the base's key too
}

// 7 shared rows, 1 for iterations, 5 float series and 9 integer series give 22 keys.
std::vector<KeyKind> keysHybrid() {
  std::vector<KeyKind> own = {{"iterations", Kind::Array, Kind::Int}};
  for (const char* key : {"sigmaBegin", "sigmaEnd", "costBegin", "costEnd", "avgInlierCost"}) {
    // These series are expected as Float, unlike the Double runtimes and poses of the shared rows.
    own.push_back({key, Kind::Array, Kind::Float});
  }
  for (const char* key : {"attempted", "found", "inlier", "attemptedFeature", "foundFeature",
                          "inlierFeature", "attemptedEdge", "foundEdge", "inlierEdge"}) {
    own.push_back({key, Kind::Array, Kind::Int});
  }
  return withBase(own);
}

// Checks a map against a table in both directions: the size comparison catches surplus keys, the
// loop catches missing ones and wrong kinds. Extra keys are reported only as a count, not by name.
void expectKeys(const VariantMap& dictionary, const std::vector<KeyKind>& keys) {
  EXPECT_EQ(dictionary.size(), keys.size());  // no sample and no unwritten member
  for (const KeyKind& expected : keys) {
    SCOPED_TRACE(expected.key);
    // On a missing key this leaves the helper, so later rows stay unchecked for that call; the at
    // call below relies on the key being there.
    ASSERT_EQ(dictionary.count(expected.key), 1u);
    const Variant& entry = dictionary.at(expected.key);
    EXPECT_EQ(entry.kind(), expected.kind);
    // Scalars, and compounds listed with Null, have no element kind to compare, so the prototype
    // is not looked at.
    if (expected.element == Kind::Null) continue;
    ASSERT_NE(entry.elementPrototype(), nullptr);
    EXPECT_EQ(entry.elementPrototype()->kind(), expected.element);
  }
}

// Unpacks an array entry so that a test can compare it with a plain vector in one expression.
std::vector<int> ints(const Variant& entry) {
  std::vector<int> values;
  entry.toIntVector(values);
  return values;
}

// Each block fills a few series of one record type with distinct values and leaves others empty,
// so a value stored under a neighbouring key is noticed.
TEST(InternalStatsTest, TargetRecordsWriteSeriesUnderTheirKeys) {
  SerializerCache cache;
  {
    SCOPED_TRACE("TargetStats_2d");
    TargetStats_2d record("poster", 3);
    record.foundCoarse = 99;  // a sample: never written
    // The sample above and this series belong to the same key, foundCoarse. The map must hold the
    // array {4, 5}; the single value 99 must not appear.
    record.foundCoarseSeries = {4, 5};
    record.coarseTrackingGoodSeries = {true, false};
    // One sample with seven numbers, so the written array has one element, which is itself an
    // array of seven.
    record.poseSeries = {{1.0, 2.0, 3.0, 1.0, 0.0, 0.0, 0.0}};
    VariantMap dictionary;
    record.serialize(dictionary, cache);
    expectKeys(dictionary, keys2d());
    EXPECT_EQ(ints(dictionary.at("foundCoarse")), (std::vector<int>{4, 5}));
    EXPECT_TRUE(ints(dictionary.at("foundFine")).empty());
    const auto& good = dictionary.at("coarseTrackingGood").asArray();
    ASSERT_EQ(good.size(), 2u);
    EXPECT_TRUE(good[0].asBool());
    EXPECT_FALSE(good[1].asBool());
    // Guards the index 0 used below.
    ASSERT_EQ(dictionary.at("pose").asArray().size(), 1u);
    std::vector<double> pose;
    dictionary.at("pose").asArray()[0].toDoubleVector(pose);
    EXPECT_EQ(pose, record.poseSeries[0]);
    EXPECT_EQ(dictionary.at("idString").toString(), "poster");
    EXPECT_EQ(dictionary.at("uniqueID").asInt(), 3);
  }
  {
    SCOPED_TRACE("TargetStats_3d");
    TargetStats_3d record("map", 1);
    // The derived record declares a series of the same name, which hides this one; the qualified
    // name is the only way to reach the base's member here. Both compete for the key
    // trackingQuality, and the derived value {2} has to win over {1, 1}.
    record.TargetStats::trackingQualitySeries = {1, 1};
    record.trackingQualitySeries = {2};
    // Only level 2 is filled for this prefix. An index shifted by one would put 20 under
    // attemptedLvl3, which is expected to be empty.
    record.attemptedLvlSeries[2] = {20};
    record.inlierLvlSeries[3] = {33, 34};
    VariantMap dictionary;
    record.serialize(dictionary, cache);
    expectKeys(dictionary, keys3d());
    EXPECT_EQ(ints(dictionary.at("trackingQuality")), std::vector<int>{2});  // not the base's
    EXPECT_EQ(ints(dictionary.at("attemptedLvl2")), std::vector<int>{20});
    EXPECT_TRUE(ints(dictionary.at("attemptedLvl3")).empty());
    EXPECT_EQ(ints(dictionary.at("inlierLvl3")), (std::vector<int>{33, 34}));
  }
  {
    SCOPED_TRACE("TargetStats_Hybrid");
    TargetStats_Hybrid record("object", 2);
    // 0.5 is exact in binary, so the float can be compared without a tolerance.
    record.costEndSeries = {0.5f};
    record.inlierEdgeSeries = {7};
    VariantMap dictionary;
    record.serialize(dictionary, cache);
    expectKeys(dictionary, keysHybrid());
    EXPECT_EQ(dictionary.at("costEnd").asArray().at(0).asFloat(), 0.5f);
    EXPECT_EQ(ints(dictionary.at("inlierEdge")), std::vector<int>{7});
  }
}

// The shared reader restores the identity only; every series key stays behind.
template <class Record>
void expectIdentityRoundTrip(const std::vector<KeyKind>& keys) {
  SerializerCache cache;
  // Record needs this constructor from a name and an id, and a default constructor for the reading
  // side.
  Record written("poster_2", 17);
  written.physHeight = 250.0;
  // A non-empty series makes the later emptiness check meaningful: the data was in the map and was
  // left there.
  written.validSeries = {1, 0, 1};
  VariantMap dictionary;
  written.serialize(dictionary, cache);
  Record read;
  read.deserialize(dictionary, cache);
  EXPECT_EQ(read.idString, "poster_2");
  EXPECT_EQ(read.uniqueID, 17);
  EXPECT_EQ(read.physHeight, 250.0);
  EXPECT_TRUE(read.validSeries.empty());
  // Only the three identity entries are consumed. For the 2D record that leaves 17 of 20 keys, for
  // the other two 19 of 22.
  EXPECT_EQ(dictionary.size(), keys.size() - 3);
  for (const char* restored : {"idString", "uniqueID", "physHeight"}) {
    EXPECT_EQ(dictionary.count(restored), 0u) << restored;
  }
}

TEST(InternalStatsTest, TargetRecordsReadBackOnlyTheirIdentity) {
  expectIdentityRoundTrip<TargetStats_2d>(keys2d());
  expectIdentityRoundTrip<TargetStats_3d>(keys3d());
  expectIdentityRoundTrip<TargetStats_Hybrid>(keysHybrid());
}

// Unset measurements are NaN and an unset id is -1, so that they differ from a real 0. Code that
// consumes these records can depend on this, hence the check of the defaults themselves.
TEST(InternalStatsTest, TargetRecordDefaults) {
  // Takes the base type by reference, so the shared defaults are checked on all three derived
  // records. ASSERT_EQ returns from the lambda without a value, so its return type has to stay
  // void.
  const auto expectBase = [](const TargetStats& record) {
    EXPECT_EQ(record.uniqueID, -1);
    EXPECT_EQ(record.physHeight, -1.0);
    ASSERT_EQ(record.pose.size(), 7u);
    // NaN is unequal to itself, so an equality check against NaN would fail even for the right
    // default.
    for (double value : record.pose) EXPECT_TRUE(std::isnan(value));
    EXPECT_TRUE(std::isnan(record.trackerRuntime));
    EXPECT_EQ(record.valid, 0);
  };
  const TargetStats_3d record3d;
  expectBase(record3d);
  EXPECT_TRUE(std::isnan(record3d.mappingRuntime));
  EXPECT_EQ(record3d.imageScale, 1.0f);
  EXPECT_EQ(record3d.trackingQuality, 0);

  const TargetStats_2d record2d;
  expectBase(record2d);
  // Nine zeros and not NaN, unlike the pose: this default is a value that compares equal.
  EXPECT_EQ(record2d.defaultCameraModel, std::vector<double>(9, 0.0));
  EXPECT_EQ(record2d.imageScale, 1.0f);

  const TargetStats_Hybrid hybrid;
  expectBase(hybrid);
  EXPECT_EQ(hybrid.iterations, 0);
  for (float value : {hybrid.sigmaBegin, hybrid.sigmaEnd, hybrid.costBegin, hybrid.costEnd,
                      hybrid.avgInlierCost}) {
    EXPECT_TRUE(std::isnan(value));
  }

  // The identity constructor leaves everything else at its default.
  const TargetStats_3d named("map", 4);
  EXPECT_EQ(named.idString, "map");
  EXPECT_EQ(named.uniqueID, 4);
  EXPECT_EQ(named.physHeight, -1.0);
  // Index 6 is the last of the seven pose values; it shows that naming the record does not shorten
  // or fill the pose.
  EXPECT_TRUE(std::isnan(named.pose[6]));
  EXPECT_TRUE(std::isnan(named.mappingRuntime));
}

TEST(InternalStatsTest, FrameEntryRoundTripsItsListsThroughTheBinaryStream) {
  FrameDataEntry written;
  written.timeStampSeries = {1.5};
  written.targets2d.emplace_back("poster", 1);
  // Same name as the entry before but another id. Both must survive, so reading cannot merge
  // targets by name, and the id tells which one arrived second.
  written.targets2d.emplace_back("poster", 2);
  written.targets3d.emplace_back("instant_0", 0);
  written.targets3d.back().physHeight = 0.5;
  written.targetsHybrid.emplace_back("object", 5);
  written.recoStats.emplace_back();
  written.recoStats.back().targetName = "poster";

  SerializerCache cache;
  VariantMap dictionary;
  written.serialize(dictionary, cache);
  // Each list's prototype is a default record of its own type.
  const std::pair<const char*, const char*> prototypes[] = {
      {"targets3d", "numKeyFrames"},
      {"targets2d", "defaultCameraModel"},
      {"targetsHybrid", "avgInlierCost"},
      {"recoStats", "targetName"},
  };
  for (const auto& [key, ownKey] : prototypes) {
    SCOPED_TRACE(key);
    ASSERT_NE(dictionary.at(key).elementPrototype(), nullptr);
    EXPECT_EQ(dictionary.at(key).elementPrototype()->members().count(ownKey), 1u);
  }
  // The written 3D target has id 0 while a default record has -1, so this tells a default
  // prototype from a copy of the first element. The condition keeps a null prototype from being
  // dereferenced.
  if (const auto& prototype = dictionary.at("targets3d").elementPrototype()) {
    EXPECT_EQ(prototype->members().at("uniqueID").asInt(), -1);
  }

  std::ostringstream out;
  BinaryOutputStream output(out);
  // Streams the record itself; the dictionary filled above served only the prototype checks.
  ASSERT_TRUE(output.writeObject(written));
  std::istringstream in(out.str());
  BinaryInputStream input(in);
  FrameDataEntry read;
  input.readObject(read);
  EXPECT_TRUE(input.isValid());
  // Sizes are asserted before elements are indexed, since an index into a shorter list would be
  // undefined.
  ASSERT_EQ(read.targets2d.size(), 2u);
  EXPECT_EQ(read.targets2d[1].uniqueID, 2);
  ASSERT_EQ(read.targets3d.size(), 1u);
  EXPECT_EQ(read.targets3d[0].idString, "instant_0");
  EXPECT_EQ(read.targets3d[0].physHeight, 0.5);
  ASSERT_EQ(read.targetsHybrid.size(), 1u);
  EXPECT_EQ(read.targetsHybrid[0].idString, "object");
  ASSERT_EQ(read.recoStats.size(), 1u);
  EXPECT_EQ(read.recoStats[0].targetName, "poster");
  EXPECT_TRUE(read.timeStampSeries.empty());  // not read back
}

TEST(InternalStatsTest, FrameEntryWithSkippedContentKeepsPrototypes) {
  SerializerCache cache;
  cache.setSkipContent(true);
  FrameDataEntry entry;
  entry.targets2d.emplace_back("poster", 1);
  VariantMap dictionary;
  entry.serialize(dictionary, cache);
  // Skipping drops elements, not keys: the six entries of a frame are present even though the
  // lists come out empty.
  EXPECT_EQ(dictionary.size(), 6u);
  EXPECT_TRUE(dictionary.at("targets2d").asArray().empty());
  ASSERT_NE(dictionary.at("targets2d").elementPrototype(), nullptr);
  // The prototype describes a full target record, including its series keys, although no target
  // was written.
  EXPECT_EQ(dictionary.at("targets2d").elementPrototype()->members().count("foundCoarse"), 1u);
}

TEST(InternalStatsTest, ReferenceInformationRoundTrips) {
  RefInfoEntry written;
  const int model = 0;
  // Any non-null address will do here. It gives the later null check something to differ from, and
  // must not be read through as a Mesh.
  written.modelMesh = reinterpret_cast<const Mesh*>(&model);
  written.modelLines = {{0, 0, 0, 1, 1, 1}};
  written.idString = "poster";
  written.refInfo2d.targetWidth = 640;
  written.refInfo2d.targetHeight = 480;
  written.refInfo2d.entryType = 1;
  written.refInfo2d.points = {point(1.0f, 2.0f, 0.0f), point(3.0f, 4.0f, 0.0f)};
  written.refInfo3d.nbOfKeyFrames = 6;
  written.refInfo3d.nbOfPoints = 900;

  SerializerCache cache;
  VariantMap dictionary;
  written.serialize(dictionary, cache);
  // The exact key set also shows that the mesh pointer and the model lines set above do not reach
  // the map.
  expectKeys(dictionary, {{"idString", Kind::String, Kind::Null},
                          {"refInfo_2d", Kind::Compound, Kind::Null},
                          {"refInfo_3d", Kind::Compound, Kind::Null}});
  // The two nested parts are checked by their own tables, because expectKeys does not descend into
  // compounds.
  expectKeys(dictionary.at("refInfo_2d").members(), {{"targetWidth", Kind::Int, Kind::Null},
                                                     {"targetHeight", Kind::Int, Kind::Null},
                                                     {"entryType", Kind::Int, Kind::Null},
                                                     {"points", Kind::Array, Kind::Compound}});
  expectKeys(dictionary.at("refInfo_3d").members(),
             {{"nbOfKeyFrames", Kind::Int, Kind::Null}, {"nbOfPoints", Kind::Int, Kind::Null}});

  RefInfoEntry read;
  read.deserialize(dictionary, cache);
  // Empty at the top level means that both nested compounds were taken out too, not only the name.
  EXPECT_TRUE(dictionary.empty());
  EXPECT_EQ(read.idString, "poster");
  EXPECT_EQ(read.refInfo2d.targetWidth, 640);
  EXPECT_EQ(read.refInfo2d.targetHeight, 480);
  EXPECT_EQ(read.refInfo2d.entryType, 1);
  ASSERT_EQ(read.refInfo2d.points.size(), 2u);
  EXPECT_TRUE(samePoint(read.refInfo2d.points[1], written.refInfo2d.points[1]));
  EXPECT_EQ(read.refInfo3d.nbOfKeyFrames, 6);
  EXPECT_EQ(read.refInfo3d.nbOfPoints, 900);
  EXPECT_EQ(read.modelMesh, nullptr);  // never written
  EXPECT_TRUE(read.modelLines.empty());

  // A compound without the 3D part leaves the earlier counts.
  VariantMap partial;
  // Serializes again because the read above has emptied the first map.
  written.serialize(partial, cache);
  partial.erase("refInfo_3d");
  RefInfoEntry earlier;
  // 9 differs from the 6 held by the written record, so the final check can tell a kept count from
  // one that was read.
  earlier.refInfo3d.nbOfKeyFrames = 9;
  earlier.deserialize(partial, cache);
  EXPECT_EQ(earlier.idString, "poster");
  EXPECT_EQ(earlier.refInfo3d.nbOfKeyFrames, 9);
}

// The 24 keys of a planes record: the six listed first, ten Double values and eight Int counters.
// Kept apart from the test because the record is written as a nested compound.
std::vector<KeyKind> planesStatKeys() {
  std::vector<KeyKind> keys = {
      {"sceneTitle", Kind::String, Kind::Null}, {"groundTruth", Kind::String, Kind::Null},
      {"planes", Kind::Array, Kind::Compound},  {"planesGroundTruth", Kind::Array, Kind::Compound},
      {"gravity", Kind::Array, Kind::Float},    {"testValid", Kind::Bool, Kind::Null}};
  for (const char* key :
       {"knnDistMean", "inlierRatio", "distMeanInliers", "groundTruthDist", "groundTruthCoverage",
        "groundTruthDistThresh", "groundTruthCoverageThresh", "groundTruthInlierRatio", "time",
        "timeThresh"}) {
    keys.push_back({key, Kind::Double, Kind::Null});
  }
  for (const char* key : {"cntPointsValid", "cntPointsInitialized", "cntPointsValidParallax",
                          "cntPointsValidMeasurements", "cntPointsValidInBB", "cntPointsTotal",
                          "cntPlaneIds", "frameNbr"}) {
    keys.push_back({key, Kind::Int, Kind::Null});
  }
  return keys;
}

// Derives the measurement count from the index, so records differ in more than their index: index
// 3 gives 43 measurements.
KeyFrameStat makeKeyFrameStat(int index) {
  KeyFrameStat record;
  record.index = index;
  record.pose = {0.5, -1.0, 2.0, 1.0, 0.0, 0.0, 0.0};
  record.fov = 60.0;
  record.nMeasurements = 40 + index;
  record.reprojError = 0.75;
  record.histogramLevel = {10, 20, 5};
  record.projectionCenter.x = 320.0f;
  record.projectionCenter.y = 240.0f;
  record.projectionCenter.level = 1;
  // The opposite of the default, which lets the read test show that this flag is not carried over.
  record.isSelected = false;
  return record;
}

// Fills written members and working members alike, so the key tests can prove that the second
// group stays out of the map. The read tests rely on its literals, for example 512 points and an
// rmse of 0.125.
PointCloudEvolutionEntry makeCloudEntry() {
  PointCloudEvolutionEntry entry;
  entry.frameSyncIndex = 12;
  // The second record has index 3 at position 1, so a stored index cannot be confused with a list
  // position.
  entry.keyFrameStats = {makeKeyFrameStat(0), makeKeyFrameStat(3)};
  entry.histogramMeasurements = {1, 2, 3};
  entry.histogramReprojError = {4};
  entry.numberOfPoints = 512;
  entry.rmse = 0.125;
  entry.planesStats.sceneTitle = "office";
  entry.planesStats.planes = {makePlane()};
  entry.planesStats.gravity = {0.0f, 0.0f, -1.0f};
  entry.planesStats.time = 3.5;
  entry.planesStats.testValid = true;
  entry.planesStats.cntPlaneIds = 2;
  entry.planesStats.cntPointsTotal = 512;
  entry.alignmentError.meanSE = 0.01;
  entry.alignmentError.valid = true;
  entry.runtime = 8.0;
  // Working members, never written.
  entry.pointColors = {{1.0f, 0.0f, 0.0f}};
  entry.pointSizes = {2.0f};
  entry.pointObservationCounts = {3};
  entry.pointMaxParallax = {4.0f};
  entry.pointInitialized = {true};
  entry.planesStats.positions = {1.0f, 2.0f, 3.0f};
  entry.planesStats.owningPlane = {0};
  entry.planesStats.used = {1.0f};
  entry.planesStats.observationCounts = {5};
  entry.planesStats.note = "not written";
  return entry;
}

TEST(InternalStatsTest, CloudRecordDefaults) {
  const KeyFrameStat keyFrame;
  // The one flag here that starts as true; the read test uses this to recognise a freshly made
  // record.
  EXPECT_TRUE(keyFrame.isSelected);
  EXPECT_EQ(keyFrame.index, 0);
  EXPECT_TRUE(keyFrame.pose.empty());
  EXPECT_EQ(keyFrame.fov, 0.0);
  EXPECT_EQ(keyFrame.nMeasurements, 0);
  EXPECT_EQ(keyFrame.reprojError, 0.0);
  EXPECT_TRUE(keyFrame.histogramLevel.empty());
  EXPECT_EQ(keyFrame.projectionCenter.x, 0.0f);
  EXPECT_EQ(keyFrame.projectionCenter.level, 0);

  const PointCloudEvolutionEntry entry;
  // An unset rmse is NaN, whereas the runtime and the alignment values start at 0.
  EXPECT_TRUE(std::isnan(entry.rmse));
  EXPECT_EQ(entry.numberOfPoints, 0);
  EXPECT_EQ(entry.runtime, 0.0);
  EXPECT_TRUE(entry.keyFrameStats.empty());
  EXPECT_TRUE(entry.planesStats.planes.empty());
  EXPECT_EQ(entry.planesStats.time, 0.0);
  EXPECT_FALSE(entry.planesStats.testValid);
  EXPECT_FALSE(entry.alignmentError.valid);
  EXPECT_EQ(entry.alignmentError.stdDev, 0.0);
}

// Each record writes exactly the keys of its table: no sample, no working member.
TEST(InternalStatsTest, CloudRecordsWriteExactlyTheirKeys) {
  SerializerCache cache;
  const PointCloudEvolutionEntry entry = makeCloudEntry();
  VariantMap dictionary;
  entry.serialize(dictionary, cache);
  expectKeys(dictionary, {{"frameSyncIndex", Kind::Int, Kind::Null},
                          {"keyFrameStats", Kind::Array, Kind::Compound},
                          {"histogramMeasurements", Kind::Array, Kind::Int},
                          {"histogramReprojError", Kind::Array, Kind::Int},
                          {"numberOfPoints", Kind::Int, Kind::Null},
                          {"rmse", Kind::Double, Kind::Null},
                          {"planesStats", Kind::Compound, Kind::Null},
                          {"alignmentError", Kind::Compound, Kind::Null},
                          {"runtime", Kind::Double, Kind::Null}});
  // Descends into the nested record. The working members filled by makeCloudEntry, such as
  // positions and note, would show up here as surplus keys.
  expectKeys(dictionary.at("planesStats").members(), planesStatKeys());
  expectKeys(dictionary.at("alignmentError").members(), {{"meanSE", Kind::Double, Kind::Null},
                                                         {"maxSE", Kind::Double, Kind::Null},
                                                         {"minSE", Kind::Double, Kind::Null},
                                                         {"stdDev", Kind::Double, Kind::Null},
                                                         {"valid", Kind::Bool, Kind::Null}});
  const Variant& keyFrames = dictionary.at("keyFrameStats");
  ASSERT_EQ(keyFrames.asArray().size(), 2u);
  const std::vector<KeyKind> keyFrameKeys = {{"index", Kind::Int, Kind::Null},
                                             {"pose", Kind::Array, Kind::Double},
                                             {"fov", Kind::Double, Kind::Null},
                                             {"nMeasurements", Kind::Int, Kind::Null},
                                             {"reprojError", Kind::Double, Kind::Null},
                                             {"histogramLevel", Kind::Array, Kind::Int},
                                             {"projectionCenter", Kind::Compound, Kind::Null}};
  // Uses the second element, whose values differ from the first in index and measurement count.
  // isSelected is absent from the table, so it must not be written.
  expectKeys(keyFrames.asArray()[1].members(), keyFrameKeys);
  // The prototype is a default key frame record.
  ASSERT_NE(keyFrames.elementPrototype(), nullptr);
  expectKeys(keyFrames.elementPrototype()->members(), keyFrameKeys);
  // A written record would give 40 or 43 here; 0 marks the prototype as a default one.
  EXPECT_EQ(keyFrames.elementPrototype()->members().at("nMeasurements").asInt(), 0);
  EXPECT_EQ(keyFrames.asArray()[1].members().at("index").asInt(), 3);
  EXPECT_EQ(dictionary.at("planesStats").members().at("time").asDouble(), 3.5);
  EXPECT_TRUE(dictionary.at("planesStats").members().at("testValid").asBool());
}

TEST(InternalStatsTest, PlanesWithSkippedContentKeepPlanePrototypesAndScalars) {
  SerializerCache cache;
  cache.setSkipContent(true);
  const PointCloudEvolutionEntry entry = makeCloudEntry();
  VariantMap dictionary;
  // Serializes the nested record on its own, so its keys are at the top level of the map.
  entry.planesStats.serialize(dictionary, cache);
  for (const char* key : {"planes", "planesGroundTruth"}) {
    SCOPED_TRACE(key);
    const Variant& planes = dictionary.at(key);
    EXPECT_EQ(planes.kind(), Kind::Array);
    EXPECT_TRUE(planes.asArray().empty());
    ASSERT_NE(planes.elementPrototype(), nullptr);
    // Only planes was filled and planesGroundTruth was not, yet both must offer the same full
    // prototype.
    const VariantMap& prototype = planes.elementPrototype()->members();
    EXPECT_EQ(prototype.size(), 15u);  // every key of a plane
    EXPECT_EQ(prototype.at("id").asInt(), 0);
    EXPECT_EQ(prototype.at("confidence").asDouble(), 0.0);
  }
  EXPECT_TRUE(dictionary.at("gravity").asArray().empty());
  // Real values, not defaults: skipping leaves scalars and strings as they were set.
  EXPECT_EQ(dictionary.at("time").asDouble(), 3.5);
  EXPECT_EQ(dictionary.at("cntPlaneIds").asInt(), 2);
  EXPECT_EQ(dictionary.at("sceneTitle").toString(), "office");
}

TEST(InternalStatsTest, CloudEntryReadReplacesKeyFramesWithFreshRecords) {
  SerializerCache cache;
  const PointCloudEvolutionEntry written = makeCloudEntry();
  VariantMap dictionary;
  written.serialize(dictionary, cache);

  PointCloudEvolutionEntry read;
  // Puts five stale records in the way of the two that will be read. Their fov of 99 and cleared
  // flag match neither a default nor a correct result, so updating them in place would be noticed.
  read.keyFrameStats.resize(5);
  for (KeyFrameStat& stale : read.keyFrameStats) {
    stale.isSelected = false;
    stale.fov = 99.0;
  }
  read.deserialize(dictionary, cache);
  EXPECT_TRUE(dictionary.empty());
  ASSERT_EQ(read.keyFrameStats.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const KeyFrameStat& record = read.keyFrameStats[i];
    // Both the stale and the written records hold false, so true can only come from a record
    // constructed during the read.
    EXPECT_TRUE(record.isSelected);  // a default record, not the written flag
    EXPECT_EQ(record.index, written.keyFrameStats[i].index);
    EXPECT_EQ(record.pose, written.keyFrameStats[i].pose);
    EXPECT_EQ(record.fov, 60.0);
    EXPECT_EQ(record.nMeasurements, written.keyFrameStats[i].nMeasurements);
    EXPECT_EQ(record.histogramLevel, written.keyFrameStats[i].histogramLevel);
    EXPECT_EQ(record.projectionCenter.y, 240.0f);
    EXPECT_EQ(record.projectionCenter.level, 1);
  }
  EXPECT_EQ(read.frameSyncIndex, 12);
  EXPECT_EQ(read.histogramMeasurements, written.histogramMeasurements);
  EXPECT_EQ(read.numberOfPoints, 512);
  EXPECT_EQ(read.rmse, 0.125);
  EXPECT_EQ(read.runtime, 8.0);
  EXPECT_TRUE(read.alignmentError.valid);
  EXPECT_EQ(read.alignmentError.meanSE, 0.01);
  EXPECT_EQ(read.planesStats.sceneTitle, "office");
  ASSERT_EQ(read.planesStats.planes.size(), 1u);
  expectSamePlane(read.planesStats.planes[0], written.planesStats.planes[0]);
  EXPECT_EQ(read.planesStats.gravity, written.planesStats.gravity);
  EXPECT_TRUE(read.planesStats.testValid);
  EXPECT_EQ(read.planesStats.cntPointsTotal, 512);
  EXPECT_TRUE(read.planesStats.positions.empty());  // never written
  EXPECT_TRUE(read.pointColors.empty());

  // A "planesStats" entry that is not a compound leaves the member as it was.
  VariantMap damaged = {{"planesStats", Variant(7)}, {"rmse", Variant("text")}};
  // Starts filled, so kept members, here the title, the plane and the two key frames, differ
  // visibly from defaults.
  PointCloudEvolutionEntry kept = makeCloudEntry();
  kept.deserialize(damaged, cache);
  EXPECT_EQ(kept.planesStats.sceneTitle, "office");
  EXPECT_EQ(kept.planesStats.planes.size(), 1u);
  // The earlier value was 0.125 and the default is NaN, so 0 shows that the entry was converted,
  // neither ignored nor replaced by the default.
  EXPECT_EQ(kept.rmse, 0.0);                 // another kind reads as 0
  EXPECT_EQ(kept.keyFrameStats.size(), 2u);  // missing key: unchanged
  // Both entries are consumed although neither had the expected kind.
  EXPECT_TRUE(damaged.empty());
}

TEST(InternalStatsTest, CloudEntryRoundTripsThroughTheBinaryStream) {
  const PointCloudEvolutionEntry written = makeCloudEntry();
  std::ostringstream out;
  BinaryOutputStream output(out);
  // Covers what the dictionary tests cannot: nested compounds and lists of records have to survive
  // being turned into bytes and parsed again.
  ASSERT_TRUE(output.writeObject(written));
  std::istringstream in(out.str());
  BinaryInputStream input(in);
  PointCloudEvolutionEntry read;
  input.readObject(read);
  EXPECT_TRUE(input.isValid());
  ASSERT_EQ(read.keyFrameStats.size(), 2u);
  // Position 1 must hold index 3, which also shows that the order of the key frames is kept.
  EXPECT_EQ(read.keyFrameStats[1].index, 3);
  EXPECT_EQ(read.keyFrameStats[1].reprojError, 0.75);
  ASSERT_EQ(read.planesStats.planes.size(), 1u);
  expectSamePlane(read.planesStats.planes[0], written.planesStats.planes[0]);
  EXPECT_EQ(read.planesStats.time, 3.5);
  EXPECT_EQ(read.rmse, 0.125);
  EXPECT_TRUE(read.alignmentError.valid);
}

TEST(InternalStatsTest, FindOrAddReferenceInformationAddsOncePerExactName) {
  StatsCollection stats;
  int index = -1;
  EXPECT_FALSE(stats.findRefInfoEntry("poster", index));
  // A failed lookup leaves the output untouched, so callers have to go by the return value and not
  // by the index.
  EXPECT_EQ(index, -1);

  RefInfoEntry& added = stats.findOrAddRefInfoEntry("poster");
  EXPECT_EQ(added.idString, "poster");
  // Marks the entry through the returned reference. The reference is not used after the next add;
  // a new one is taken from the collection instead.
  added.refInfo2d.targetWidth = 320;
  stats.findOrAddRefInfoEntry("poster_2");
  ASSERT_EQ(stats.refInfoEntries.size(), 2u);

  RefInfoEntry& again = stats.findOrAddRefInfoEntry("poster");
  EXPECT_EQ(stats.refInfoEntries.size(), 2u);
  // Same address as the stored element: the caller gets the entry itself, not a copy, so its
  // changes reach the collection.
  EXPECT_EQ(&again, &stats.refInfoEntries[0]);
  EXPECT_EQ(again.refInfo2d.targetWidth, 320);

  EXPECT_TRUE(stats.findRefInfoEntry("poster_2", index));
  // The index is the position in order of adding: poster is 0 and poster_2 is 1.
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(stats.findRefInfoEntry("Poster", index));  // exact match only
  // This name extends one stored name and is a prefix of the other; neither may count as a match.
  EXPECT_FALSE(stats.findRefInfoEntry("poster_", index));
}

}  // namespace
}  // namespace velmar::InternalStats
