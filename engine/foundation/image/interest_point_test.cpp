/*
 * Checks how a key point turns into a dictionary and back: the kinds its members are written as,
 * that a round trip restores them, and what partial or mistyped input does. Each test builds its
 * own points, dictionaries and cache, so no test depends on another. One helper fills the
 * dictionary, which the round-trip tests hand to a second point that reads and empties it. The
 * last test sends a point with a descriptor down the same path.
 */
#include "engine/foundation/image/interest_point.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmar {
namespace {

// Takes the base class by reference, so a FeaturePoint passed here is serialised as it is, not
// sliced into a copy.
VariantMap serialized(const InterestPoint& point) {
  VariantMap dictionary;
  SerializerCache cache;
  point.serialize(dictionary, cache);
  return dictionary;
}

Variant arrayOf(const std::vector<Variant>& elements) {
  Variant array;
  array.setArray(elements);
  return array;
}

TEST(InterestPointTest, DefaultPointWritesItsMembers) {
  VariantMap dictionary = serialized(InterestPoint());
  EXPECT_EQ(dictionary.size(), 8u);
  EXPECT_EQ(dictionary.at("response").kind(), Variant::Kind::Double);
  EXPECT_EQ(dictionary.at("response").asDouble(), -1.0);
  EXPECT_EQ(dictionary.at("class_id").kind(), Variant::Kind::Int);
  EXPECT_EQ(dictionary.at("class_id").asInt(), -1);
  EXPECT_EQ(dictionary.at("level").kind(), Variant::Kind::Int);
  EXPECT_EQ(dictionary.at("coordsPixel").asArray().size(), 2u);
  EXPECT_EQ(dictionary.at("coordsPixel").asArray()[0].kind(), Variant::Kind::Double);
  const Variant& responses = dictionary.at("responses");
  // Stops the test on a wrong length, because the next line indexes element 4.
  ASSERT_EQ(responses.asArray().size(), 5u);
  EXPECT_EQ(responses.asArray()[4].kind(), Variant::Kind::Float);
  EXPECT_EQ(responses.elementPrototype(), nullptr);  // fixed length
}

TEST(InterestPointTest, RoundTripsEveryField) {
  InterestPoint point;
  point.coordsNormed = {0.25f, -0.5f};
  point.coordsPixel = {120.5f, 33.0f};
  point.level = 2;
  point.size = 7.0;
  point.angle = 271.25;
  point.response = 0.0125;
  point.responses = {1, 2, 3, 4, 5};
  point.class_id = 9;
  VariantMap dictionary = serialized(point);
  InterestPoint back;
  SerializerCache cache;
  back.deserialize(dictionary, cache);
  EXPECT_TRUE(dictionary.empty());  // every read key is erased
  EXPECT_EQ(back.coordsNormed, point.coordsNormed);
  EXPECT_EQ(back.coordsPixel, point.coordsPixel);
  EXPECT_EQ(back.level, 2);
  EXPECT_EQ(back.size, 7.0);
  EXPECT_EQ(back.angle, 271.25);
  EXPECT_EQ(back.response, 0.0125);
  EXPECT_EQ(back.responses, point.responses);
  EXPECT_EQ(back.class_id, 9);
}

TEST(InterestPointTest, ReadsPresentMembersOnly) {
  struct Case {
    const char* name;
    VariantMap dictionary;
    void (*check)(const InterestPoint&);
  };
  const std::vector<Variant> three = {Variant(1.0f), Variant(2.0f), Variant(3.0f)};
  std::vector<Variant> seven;
  // Gives 10 to 16; the expected result ends at 14 because the field holds five floats.
  for (int i = 0; i < 7; ++i) seven.emplace_back(static_cast<float>(10 + i));
  const Case cases[] = {
      {"only angle",
       {{"angle", Variant(45.0)}},
       [](const InterestPoint& p) {
         EXPECT_EQ(p.angle, 45.0);
         EXPECT_EQ(p.level, 4);
         EXPECT_EQ(p.response, 0.5);
       }},
      {"level as double",
       {{"level", Variant(3.0)}},
       [](const InterestPoint& p) { EXPECT_EQ(p.level, 0); }},
      {"size as int",
       {{"size", Variant(3)}},
       [](const InterestPoint& p) { EXPECT_EQ(p.size, 0.0); }},
      {"three responses",
       {{"responses", arrayOf(three)}},
       [](const InterestPoint& p) {
         EXPECT_EQ(p.responses, (std::array<float, 5>{1, 2, 3, -4, -5}));
       }},
      {"seven responses",
       {{"responses", arrayOf(seven)}},
       [](const InterestPoint& p) {
         EXPECT_EQ(p.responses, (std::array<float, 5>{10, 11, 12, 13, 14}));
       }},
  };
  for (const Case& c : cases) {
    InterestPoint point;
    // Non-default starting values tell an untouched field from an overwritten one: an absent
    // "level" must stay 4, while one of the wrong kind must become 0.
    point.level = 4;
    point.response = 0.5;
    point.responses = {-1, -2, -3, -4, -5};
    // Reading erases keys, so each run works on a copy of the const case.
    VariantMap dictionary = c.dictionary;
    SerializerCache cache;
    point.deserialize(dictionary, cache);
    SCOPED_TRACE(c.name);
    c.check(point);
    // Holds for mistyped and overlong entries too: a key is consumed even when its value is not
    // used in full.
    EXPECT_TRUE(dictionary.empty());
  }
}

TEST(InterestPointTest, FeaturePointPersistsOnlyItsKeyPoint) {
  InterestPoint source;
  source.coordsNormed = {0.1f, 0.2f};
  source.coordsPixel = {5.0f, 6.0f};
  source.angle = 30.0;
  source.responses = {1, 1, 1, 1, 1};
  // This constructor skips the normalised coordinates and the further responses, hence the zeros
  // expected below although the source sets both.
  FeaturePoint feature(32, source);
  EXPECT_EQ(feature.descriptor, std::vector<unsigned char>(32, 0));
  EXPECT_EQ(feature.coordsNormed, (std::array<float, 2>{0.0f, 0.0f}));
  EXPECT_EQ(feature.responses, (std::array<float, 5>{}));
  EXPECT_EQ(feature.coordsPixel, source.coordsPixel);
  EXPECT_FALSE(feature.used);
  // A non-zero byte makes a leak visible: had the descriptor been persisted, the restored point
  // would start with 7 instead of 0.
  feature.descriptor[0] = 7;

  VariantMap dictionary = serialized(feature);
  EXPECT_EQ(dictionary.size(), 8u);
  EXPECT_EQ(dictionary.count("descriptor"), 0u);
  FeaturePoint back(32);
  SerializerCache cache;
  back.deserialize(dictionary, cache);
  EXPECT_EQ(back.coordsPixel, feature.coordsPixel);
  EXPECT_EQ(back.angle, 30.0);
  EXPECT_EQ(back.descriptor[0], 0);
}

}  // namespace
}  // namespace velmar
