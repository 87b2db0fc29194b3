/*
 * Checks that a 2D point of ints or floats survives being written to a dictionary and read back,
 * and pins what reading does with a missing key or a value of another numeric kind. The
 * dictionaries are local to each test, so no state passes between them.
 */
#include "engine/foundation/image/point2d.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace velmar {
namespace {

// Hands the filled dictionary back through the parameter so that the caller can also check the
// stored kinds. The point read back starts at 0, 0, so other values must come from the dictionary.
template <typename T>
Point2d_<T> roundTrip(const Point2d_<T>& point, VariantMap& dictionary) {
  SerializerCache cache;
  point.serialize(dictionary, cache);
  Point2d_<T> read;
  read.deserialize(dictionary, cache);
  return read;
}

TEST(Point2dTest, WritesCoordinatesWithTheKindOfTheirTypeAndReadsThemBack) {
  VariantMap intDictionary;
  EXPECT_EQ(roundTrip(Point2d_<int>(3, -4), intDictionary), Point2d_<int>(3, -4));
  EXPECT_EQ(intDictionary.at("x").kind(), Variant::Kind::Int);
  EXPECT_EQ(intDictionary.at("y").asInt(), -4);

  VariantMap floatDictionary;
  EXPECT_EQ(roundTrip(Point2d_<float>(0.25f, -7.5f), floatDictionary),
            Point2d_<float>(0.25f, -7.5f));
  EXPECT_EQ(floatDictionary.at("x").kind(), Variant::Kind::Float);
  EXPECT_EQ(floatDictionary.at("y").asFloat(), -7.5f);
}

TEST(Point2dTest, MissingKeyThrowsAfterSettingWhatWasRead) {
  VariantMap dictionary;
  dictionary["x"] = Variant(5);
  SerializerCache cache;
  Point2d_<int> point(1, 2);
  try {
    point.deserialize(dictionary, cache);
    FAIL() << "expected std::out_of_range";
  } catch (const std::out_of_range& error) {
    EXPECT_EQ(std::string(error.what()), "invalid map<K, T> key");
  }
  // x is read before y, so the point goes from 1, 2 to 5, 2 before the exception leaves.
  EXPECT_EQ(point.x, 5);
  EXPECT_EQ(point.y, 2);
}

// Values written under another numeric kind (an integer in a JSON file for a float point,
// a float for an int point) are converted; an int point never overflows.
TEST(Point2dTest, ConvertsOtherNumericKinds) {
  SerializerCache cache;
  VariantMap dictionary;
  dictionary["x"] = Variant(3);
  dictionary["y"] = Variant(-2.75);
  Point2d_<float> floatPoint;
  floatPoint.deserialize(dictionary, cache);
  EXPECT_EQ(floatPoint, Point2d_<float>(3.0f, -2.75f));

  // Conversion truncates toward zero, so -2.75 gives -2 rather than -3, while 1e30 is clamped.
  dictionary["x"] = Variant(-2.75f);
  dictionary["y"] = Variant(1e30);
  Point2d_<int> intPoint;
  intPoint.deserialize(dictionary, cache);
  EXPECT_EQ(intPoint.x, -2);
  EXPECT_EQ(intPoint.y, INT32_MAX);
}

}  // namespace
}  // namespace velmar
