/*
 * Checks that a SerializedMapInfo survives writing and reading, both through the streams and
 * directly against a dictionary. One sample object feeds all the tests. The dictionary tests cover
 * skipped content, absent and unknown keys, and values of the wrong kind.
 */
#include "engine/reconstruction/serialized_map_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "engine/foundation/serialization/binary_stream.h"
#include "engine/foundation/serialization/zip_bin_stream.h"

namespace velmar {
namespace {

namespace fs = std::filesystem;

SerializedMapInfo sample() {
  SerializedMapInfo info;
  // The values differ from the class defaults, so a member that was not restored is noticed. 1e-3f
  // has no exact binary form, so a detour through rounded text could show up in the exact
  // comparison.
  info.mapPoints = {{1.0f, 2.0f, 3.0f}, {-0.5f, 0.25f, 1e-3f}, {0.0f, 0.0f, 7.5f}};
  info.maxParallax = {4.5f, -1.0f, 12.0f};
  info.nMeasurements = {3, 2, 8};
  info.nKeyFrames = 11;
  info.nPoints = 3;
  info.mapInitialized = true;
  info.medianSceneDepthMean = 1.75f;
  return info;
}

void expectSame(const SerializedMapInfo& a, const SerializedMapInfo& b) {
  EXPECT_EQ(a.mapPoints, b.mapPoints);
  EXPECT_EQ(a.maxParallax, b.maxParallax);
  EXPECT_EQ(a.nMeasurements, b.nMeasurements);
  EXPECT_EQ(a.nKeyFrames, b.nKeyFrames);
  EXPECT_EQ(a.nPoints, b.nPoints);
  EXPECT_EQ(a.mapInitialized, b.mapInitialized);
  EXPECT_EQ(a.medianSceneDepthMean, b.medianSceneDepthMean);
}

TEST(SerializedMapInfoTest, RoundTripsThroughTheBinaryAndZipStreams) {
  const SerializedMapInfo written = sample();
  {
    std::stringstream bytes;
    BinaryOutputStream output(bytes);
    ASSERT_TRUE(output.writeObject(written).success);
    BinaryInputStream input(bytes);
    SerializedMapInfo read;
    input.readObject(read);
    EXPECT_TRUE(input.isValid());
    expectSame(read, written);
  }
  // The process id keeps test processes running at the same time from sharing one file.
  const fs::path path =
      fs::temp_directory_path() / ("velmar_map_info_" + std::to_string(::getpid()) + ".zip");
  {
    // The enclosing block destroys the output stream before the same path is opened for reading.
    ZipBinOutputStream output(path.string());
    ASSERT_TRUE(output.writeObject(written).success);
  }
  ZipBinInputStream input(path.string());
  ASSERT_TRUE(input.isValid());
  SerializedMapInfo read;
  input.readObject(read);
  EXPECT_TRUE(input.isValid());
  expectSame(read, written);
  fs::remove(path);
}

TEST(SerializedMapInfoTest, SkippedContentKeepsTheElementKinds) {
  SerializerCache cache;
  cache.setSkipContent(true);
  VariantMap dictionary;
  sample().serialize(dictionary, cache);
  // Skipping content drops list elements, not keys: all seven are still there.
  ASSERT_EQ(dictionary.size(), 7u);
  struct Case {
    const char* key;
    Variant::Kind element;
  };
  for (const Case& c : {Case{"mapPoints", Variant::Kind::Array},
                        Case{"maxParallax", Variant::Kind::Float},
                        Case{"nMeasurements", Variant::Kind::Int}}) {
    SCOPED_TRACE(c.key);
    const Variant& value = dictionary.at(c.key);
    ASSERT_TRUE(value.isKind(Variant::Kind::Array));
    EXPECT_TRUE(value.asArray().empty());
    // Asserted rather than expected, because the next line dereferences the pointer.
    ASSERT_NE(value.elementPrototype(), nullptr);
    EXPECT_EQ(value.elementPrototype()->kind(), c.element);
  }
  // A point is an array of floats.
  ASSERT_NE(dictionary.at("mapPoints").elementPrototype()->elementPrototype(), nullptr);
  EXPECT_EQ(dictionary.at("mapPoints").elementPrototype()->elementPrototype()->kind(),
            Variant::Kind::Float);
  // Scalars keep their real values when content is skipped; just the lists are emptied.
  EXPECT_EQ(dictionary.at("nKeyFrames").asInt(), 11);
  EXPECT_EQ(dictionary.at("medianSceneDepthMean").kind(), Variant::Kind::Float);
}

TEST(SerializedMapInfoTest, ReadingTakesPresentKeysOnlyAndErasesThem) {
  SerializerCache cache;
  VariantMap dictionary;
  sample().serialize(dictionary, cache);
  dictionary.erase("maxParallax");
  dictionary.erase("nKeyFrames");
  dictionary["unknown"].setInt(4);
  SerializedMapInfo read;
  // Both members are preset to values unlike the sample's (42 against 11 key frames), so a kept
  // value cannot be mistaken for one that was read.
  read.maxParallax = {9.0f};
  read.nKeyFrames = 42;
  read.deserialize(dictionary, cache);
  EXPECT_EQ(read.mapPoints, sample().mapPoints);
  EXPECT_EQ(read.nMeasurements, sample().nMeasurements);
  EXPECT_EQ(read.maxParallax, std::vector<float>{9.0f});  // absent: unchanged
  EXPECT_EQ(read.nKeyFrames, 42);
  EXPECT_TRUE(read.mapInitialized);
  // Seven keys were written, two erased and one added, which makes six. Reading takes the five it
  // knows and leaves "unknown".
  ASSERT_EQ(dictionary.size(), 1u);  // every key read is gone
  EXPECT_EQ(dictionary.count("unknown"), 1u);

  // Values of another kind read as 0 and empty lists.
  VariantMap odd;
  odd["mapPoints"].setInt(3);
  odd["nPoints"].setString("many");
  // Starting from the filled sample proves that the empty list and the 0 come from reading: before
  // it there are three points and nPoints is 3.
  SerializedMapInfo other = sample();
  other.deserialize(odd, cache);
  EXPECT_TRUE(other.mapPoints.empty());
  EXPECT_EQ(other.nPoints, 0);
  // Values of the wrong kind are consumed as well.
  EXPECT_TRUE(odd.empty());
}

}  // namespace
}  // namespace velmar
