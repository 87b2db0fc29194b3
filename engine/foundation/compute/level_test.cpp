/*
 * Checks that a level survives a trip through the binary streams and that its scale factors are
 * restored properly from records holding the pair, the mean, both or neither. The second test
 * builds its records by hand, since serialize writes both keys together.
 */
#include "engine/foundation/compute/level.h"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <vector>

#include "engine/foundation/serialization/binary_stream.h"
#include "engine/foundation/serialization/variant.h"

namespace velmar {
namespace {

// Builds an array variant of doubles, the form in which the "scaleFactors" key is stored.
Variant doubles(std::vector<double> values) {
  std::vector<Variant> elements;
  for (double value : values) elements.emplace_back(value);
  Variant array;
  array.setArray(std::move(elements));
  return array;
}

TEST(LevelTest, RecordRoundTrip) {
  Level written;
  const unsigned char pixels[6] = {1, 2, 3, 4, 5, 6};
  written.im = Layer<unsigned char>(3, 2, pixels);
  written.scaleFactors = {2.0f, 3.0f};
  written.subSampling = 1;

  VariantMap record;
  SerializerCache cache;
  written.serialize(record, cache);
  // (2 + 3) / 2 is exact in binary, so plain equality is enough.
  EXPECT_EQ(record.at("scaleFactor").asDouble(), 2.5);

  std::ostringstream out;
  BinaryOutputStream output(out);
  // The stream test starts from the level itself; the record above serves just to inspect the
  // mean.
  ASSERT_TRUE(output.writeObject(written));
  std::istringstream in(out.str());
  BinaryInputStream input(in);
  Level read;
  input.readObject(read);
  ASSERT_TRUE(input.isValid());
  ASSERT_EQ(read.im.width, 3);
  ASSERT_EQ(read.im.height, 2);
  EXPECT_EQ(read.im.data[5], 6);
  // The read image must own new pixels rather than point into the written one.
  EXPECT_FALSE(read.im.sharesBufferWith(written.im));
  EXPECT_EQ(read.scaleFactors, (std::array<float, 2>{2.0f, 3.0f}));
  EXPECT_EQ(read.subSampling, 1);
}

TEST(LevelTest, ScaleFactorsOfOlderAndPartialRecords) {
  struct Case {
    const char* name;
    bool factors;  // "scaleFactors" stored
    std::array<double, 2> storedFactors;
    bool mean;  // "scaleFactor" stored
    double storedMean;
    std::array<float, 2> expected;
  };
  const Case cases[] = {
      {"mean only (older layout)", false, {}, true, 0.5, {0.5f, 0.5f}},
      {"both: the pair wins", true, {2.0, 3.0}, true, 9.0, {2.0f, 3.0f}},
      {"zero pair and a mean", true, {0.0, 4.0}, true, 1.5, {1.5f, 1.5f}},
      {"pair only", true, {1.5, 1.25}, false, 0.0, {1.5f, 1.25f}},
      {"neither: level-0 factors, never zero", false, {}, false, 0.0, {1.0f, 1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VariantMap record;
    if (c.factors) record["scaleFactors"] = doubles({c.storedFactors[0], c.storedFactors[1]});
    if (c.mean) record["scaleFactor"].setDouble(c.storedMean);
    record["subSampling"].setInt(2);
    Level level;
    // No case expects 7, so old factors that survive deserialize would show up.
    level.scaleFactors = {7.0f, 7.0f};
    SerializerCache cache;
    level.deserialize(record, cache);
    EXPECT_EQ(level.scaleFactors, c.expected);
    EXPECT_EQ(level.subSampling, 2);
    // A mean that loses to the pair must still be erased.
    EXPECT_TRUE(record.empty());
  }
}

}  // namespace
}  // namespace velmar
