#include "engine/frame/internal_stats.h"

#include <gtest/gtest.h>

#include <sstream>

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

bool samePoint(const Point_3d& a, const Point_3d& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z;
}

void expectSamePlane(const PlaneStat& read, const PlaneStat& expected) {
  EXPECT_TRUE(samePoint(read.center, expected.center));
  EXPECT_TRUE(samePoint(read.axisZ, expected.axisZ));
  EXPECT_EQ(read.extensionX, expected.extensionX);
  EXPECT_EQ(read.extensionY, expected.extensionY);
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
  EXPECT_EQ(dictionary.size(), std::size(keys));
  for (const auto& [key, kind] : keys) {
    SCOPED_TRACE(key);
    ASSERT_EQ(dictionary.count(key), 1u);
    EXPECT_EQ(dictionary.at(key).kind(), kind);
  }
  EXPECT_EQ(dictionary.at("center").members().at("z").kind(), Kind::Float);
  const Variant& uvs = dictionary.at("hullPointsUVs");
  EXPECT_EQ(uvs.asArray().at(0).members().at("level").asInt(), 2);
  ASSERT_NE(uvs.elementPrototype(), nullptr);
  EXPECT_EQ(uvs.elementPrototype()->members().size(), 3u);
  EXPECT_EQ(dictionary.at("extensionX").elementPrototype()->kind(), Kind::Float);
}

TEST(InternalStatsTest, ReadersRemoveTheKeysTheyReadAndKeepOthers) {
  SerializerCache cache;
  VariantMap dictionary;
  const PlaneStat written = makePlane();
  written.serialize(dictionary, cache);
  dictionary["unknown"].setInt(1);
  PlaneStat read;
  read.deserialize(dictionary, cache);
  expectSamePlane(read, written);
  ASSERT_EQ(dictionary.size(), 1u);
  EXPECT_EQ(dictionary.count("unknown"), 1u);
}

TEST(InternalStatsTest, ReadingNeverFails) {
  SerializerCache cache;
  PlaneStat plane = makePlane();
  VariantMap dictionary = {
      {"id", Variant("not an int")},  // another kind reads as 0
      {"center", Variant(3)},         // not a compound: the member stays
      {"points", Variant(1.0)},       // not an array: no records
      {"extensionX", Variant()},      // null: empty vector
  };
  plane.deserialize(dictionary, cache);
  EXPECT_EQ(plane.id, 0);
  EXPECT_EQ(plane.center.x, 1.0f);
  EXPECT_TRUE(plane.points.empty());
  EXPECT_TRUE(plane.extensionX.empty());
  EXPECT_EQ(plane.type, 1);  // missing key: unchanged
  EXPECT_EQ(plane.hullPoints.size(), 1u);
  EXPECT_TRUE(dictionary.empty());
}

TEST(InternalStatsTest, SkippedContentKeepsPrototypesAndScalars) {
  SerializerCache cache;
  cache.setSkipContent(true);
  VariantMap dictionary;
  makePlane().serialize(dictionary, cache);
  EXPECT_TRUE(dictionary.at("points").asArray().empty());
  ASSERT_NE(dictionary.at("points").elementPrototype(), nullptr);
  EXPECT_EQ(dictionary.at("points").elementPrototype()->members().count("x"), 1u);
  EXPECT_TRUE(dictionary.at("extensionY").asArray().empty());
  EXPECT_EQ(dictionary.at("id").asInt(), 4);
  EXPECT_EQ(dictionary.at("center").members().at("y").asFloat(), 2.0f);

  Variant planes;
  variantFromPlaneStatVector({makePlane()}, planes, cache);
  EXPECT_TRUE(planes.asArray().empty());
  ASSERT_NE(planes.elementPrototype(), nullptr);
  EXPECT_EQ(planes.elementPrototype()->members().count("hullPointsUVs"), 1u);
  EXPECT_EQ(planes.elementPrototype()->members().at("id").asInt(), 0);
}

TEST(InternalStatsTest, PlanesRoundTripThroughTheBinaryStream) {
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
  written.planes = {makePlane(), PlaneStat()};
  std::ostringstream out;
  BinaryOutputStream output(out);
  ASSERT_TRUE(output.writeObject(written));
  std::istringstream in(out.str());
  BinaryInputStream input(in);
  Planes read;
  input.readObject(read);
  EXPECT_TRUE(input.isValid());
  ASSERT_EQ(read.planes.size(), 2u);
  expectSamePlane(read.planes[0], written.planes[0]);
  EXPECT_TRUE(read.planes[1].points.empty());
  EXPECT_EQ(read.planes[1].confidence, 0.0);
}

}  // namespace
}  // namespace velmar::InternalStats
