/*
 * Exercises an image plane from construction to persistence. The first tests cover geometry,
 * channel counts and the shared buffer: who sees a write, when an assignment reuses the pixels and
 * when it detaches. The serialisation tests then check blob sizes and byte order, feed in
 * malformed dictionaries, and pass layers through a binary stream. The last test cuts and enlarges
 * regions. Pixel values are chosen so that a wrong offset, stride or buffer shows up as a wrong
 * number.
 */
#include "engine/foundation/image/layer.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <numeric>
#include <sstream>
#include <utility>
#include <vector>

#include "engine/foundation/serialization/binary_stream.h"
#include "engine/foundation/serialization/serializable.h"
#include "engine/foundation/serialization/variant.h"

namespace velmar {
namespace {

// Counts up from start, one step per element and modulo 256, so an element's value gives its
// position. Starting at 1 keeps short ramps distinct from zeroed pixels.
std::vector<unsigned char> ramp(size_t count, int start = 1) {
  std::vector<unsigned char> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = static_cast<unsigned char>(start + i);
  return values;
}

TEST(LayerTest, BufferTypeSetsStoredTypeAndChannels) {
  struct Case {
    int requested;
    int stored;
    int channels;
  };
  // Type 0 is stored as 3, while the unknown types 7 and -2 are kept as given and get one channel.
  const Case cases[] = {{0, 3, 1}, {1, 1, 3}, {2, 2, 4}, {3, 3, 1}, {7, 7, 1}, {-2, -2, 1}};
  for (const Case& c : cases) {
    Layer<unsigned char> layer(3, 2, nullptr, c.requested);
    EXPECT_EQ(layer.bufferType, c.stored) << c.requested;
    EXPECT_EQ(layer.channels, c.channels) << c.requested;
    EXPECT_EQ(layer.stride, 3);
    // The layer has 3 x 2 = 6 pixels, so type 2 with its four channels must give 24 elements.
    EXPECT_EQ(layer.elementCount(), static_cast<size_t>(6 * c.channels));
    for (size_t i = 0; i < layer.elementCount(); ++i) EXPECT_EQ(layer.data[i], 0) << i;
  }
}

TEST(LayerTest, DefaultLayerIsEmptyGrey) {
  Layer<float> layer;
  EXPECT_EQ(layer.width, 0);
  EXPECT_EQ(layer.height, 0);
  EXPECT_EQ(layer.stride, 0);
  EXPECT_EQ(layer.channels, 1);
  EXPECT_EQ(layer.bufferType, 3);
  EXPECT_EQ(layer.data, nullptr);
}

TEST(LayerTest, CopiesSharePixels) {
  const std::vector<unsigned char> source = ramp(6);
  Layer<unsigned char> original(3, 2, source.data(), 3);
  EXPECT_EQ(std::vector<unsigned char>(original.data, original.data + 6), source);
  Layer<unsigned char> copy(original);
  EXPECT_TRUE(copy.sharesBufferWith(original));
  EXPECT_EQ(original.useCount(), 2);
  // Element 4 is pixel (1, 1): row 1 times stride 3, plus column 1. The write goes through the
  // copy and is read through the original.
  copy.data[4] = 99;
  EXPECT_EQ(*original.pixelAddress(1, 1), 99);
  EXPECT_EQ(original.row(1), original.data + 3);

  Layer<unsigned char> other(5, 5);
  other = copy;  // releases the 5x5 buffer, shares the 3x2 one
  EXPECT_EQ(original.useCount(), 3);
  EXPECT_EQ(other.width, 3);
  // Self-assignment must neither drop nor add a reference: original, copy and other still make
  // three.
  other = other;
  EXPECT_EQ(original.useCount(), 3);
}

// Assigning the same geometry and type overwrites the shared buffer; anything else detaches.
TEST(LayerTest, AssignReusesOrReplacesTheBuffer) {
  struct Case {
    const char* what;
    int width, height, type;
    bool reuses;
  };
  // Reuse is decided on the type as passed, not as stored, so asking for 0 replaces the buffer
  // although the new layer is grey again.
  const Case cases[] = {
      {"same size and type", 4, 3, 3, true},
      {"other width", 5, 3, 3, false},
      {"other height", 4, 2, 3, false},
      {"type 0 differs from the stored 3", 4, 3, 0, false},
      {"rgb", 4, 3, 1, false},
  };
  for (const Case& c : cases) {
    Layer<unsigned char> layer(4, 3, ramp(12).data(), 3);
    // Holds on to the first buffer, which lets the checks below tell an overwrite in place from a
    // detached layer.
    const Layer<unsigned char> copy(layer);
    // Sized for three channels so that the rgb case can read 4 x 3 x 3 = 36 elements; the grey
    // cases read just the front part.
    const std::vector<unsigned char> replacement(static_cast<size_t>(c.width) * c.height * 3, 200);
    layer.assign(c.width, c.height, replacement.data(), 0, c.type);
    EXPECT_EQ(layer.sharesBufferWith(copy), c.reuses) << c.what;
    // The copy sees 200 when its buffer was overwritten, and still the ramp's first value, 1, when
    // the layer moved to another one.
    EXPECT_EQ(copy.data[0], c.reuses ? 200 : 1) << c.what;
    EXPECT_EQ(layer.data[0], 200) << c.what;
    EXPECT_EQ(layer.width, c.width);
    EXPECT_EQ(layer.stride, c.width);
    EXPECT_EQ(layer.height, c.height);
    EXPECT_EQ(copy.width, 4);
  }
}

TEST(LayerTest, AssignCopiesRowByRowFromAWiderSource) {
  // A 3x2 window of a 5-wide source, and the same rows packed.
  const std::vector<short> wide = {1, 2, 3, -1, -1, 4, 5, 6, -1, -1};
  // The -1 padding in the wide source would turn up in the result if its stride were ignored.
  const std::vector<short> packed = {1, 2, 3, 4, 5, 6};
  // Stride 5 takes the row-by-row path; 3 equals the width and 0 means packed, so both copy one
  // block.
  for (int sourceStride : {5, 3, 0}) {
    Layer<short> layer;
    layer.assign(3, 2, sourceStride == 5 ? wide.data() : packed.data(), sourceStride, 3);
    EXPECT_EQ(std::vector<short>(layer.data, layer.data + 6), packed) << sourceStride;
  }
  Layer<unsigned char> rgb;
  // Each source row has 12 elements, so the second output row starts at value 13 and takes six
  // elements, up to 18.
  const std::vector<unsigned char> rgbRows = ramp(2 * 4 * 3);  // 2 rows of 4 rgb pixels
  rgb.assign(2, 2, rgbRows.data(), 4 * 3, 1);                  // stride is in elements
  EXPECT_EQ(std::vector<unsigned char>(rgb.data, rgb.data + 12),
            (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 13, 14, 15, 16, 17, 18}));
}

TEST(LayerTest, AssignFromItsOwnPixelsIntoANewGeometry) {
  // Rows start at 1 and 5, so the top-left 2x2 window holds 1, 2, 5, 6.
  Layer<unsigned char> layer(4, 4, ramp(16).data(), 3);
  // The top-left 2x2 of its own pixels: the old buffer must outlive the copy.
  layer.assign(2, 2, layer.data, 4, 3);
  EXPECT_EQ(std::vector<unsigned char>(layer.data, layer.data + 4),
            (std::vector<unsigned char>{1, 2, 5, 6}));
  layer.assign(2, 2, layer.data, 0, 3);  // same geometry: copies onto itself
  EXPECT_EQ(std::vector<unsigned char>(layer.data, layer.data + 4),
            (std::vector<unsigned char>{1, 2, 5, 6}));
}

TEST(LayerTest, AssignWithoutSourceZeroesAndEmptySizesKeepNoPixels) {
  Layer<int> layer(3, 3);
  layer.data[4] = 7;
  // Same geometry and type, so the 7 is cleared in the existing buffer, not lost with a replaced
  // one.
  layer.assign(3, 3, nullptr, 0, 3);
  EXPECT_EQ(layer.data[4], 0);
  // Zero elements need no allocation: the data pointer becomes null, yet the height of 5 is still
  // recorded.
  layer.assign(0, 5, nullptr, 0, 3);
  EXPECT_EQ(layer.width, 0);
  EXPECT_EQ(layer.height, 5);
  EXPECT_EQ(layer.data, nullptr);
}

TEST(LayerTest, ImpossibleSizesFailAndLeaveTheLayerAlone) {
  Layer<double> layer(2, 2);
  const double* pixels = layer.data;
  EXPECT_THROW(layer.assign(-1, 2, nullptr, 0, 3), std::invalid_argument);
  // The element count is checked before any member changes, which is why the layer keeps its size
  // and pixels after the exception.
  EXPECT_THROW(layer.assign(INT_MAX, INT_MAX, nullptr, 0, 2), std::bad_alloc);
  // With a 64-bit size_t the pixel count fits the limit for floats just once, and four channels
  // are needed, so the size is refused without multiplying.
  EXPECT_THROW((Layer<float>(INT_MAX, INT_MAX / 2, nullptr, 2)), std::bad_alloc);
  EXPECT_EQ(layer.width, 2);
  EXPECT_EQ(layer.data, pixels);
}

TEST(LayerTest, ImageBehavesAsItsLayer) {
  Image<unsigned char> image(2, 2, ramp(4).data(), 0);
  EXPECT_EQ(image.bufferType, 3);
  // Going through the base reference picks the constructor that takes a Layer, not the Image copy
  // constructor.
  const Layer<unsigned char>& asLayer = image;
  Image<unsigned char> fromLayer(asLayer);
  EXPECT_TRUE(fromLayer.sharesBufferWith(image));
}

// Blob size of "data": width x height x channels x element size.
template <typename T>
size_t serializedBlobSize(int width, int height, int type, bool skipContent = false) {
  Layer<T> layer(width, height, nullptr, type);
  VariantMap dictionary;
  SerializerCache cache;
  // Affects the blob alone: the sizes and type checked below must be written either way.
  cache.setSkipContent(skipContent);
  layer.serialize(dictionary, cache);
  EXPECT_EQ(dictionary.at("width").asInt(), width);
  EXPECT_EQ(dictionary.at("height").asInt(), height);
  EXPECT_EQ(dictionary.at("bufferType").asInt(), layer.bufferType);
  EXPECT_TRUE(dictionary.at("data").isKind(Variant::Kind::Opaque));
  EXPECT_EQ(dictionary.size(), 4u);
  return dictionary.at("data").asBytes()->size();
}

TEST(LayerSerializationTest, BlobSizes) {
  EXPECT_EQ(serializedBlobSize<unsigned char>(3, 2, 1), 18u);
  EXPECT_EQ(serializedBlobSize<float>(3, 2, 3), 24u);
  // 4 x 4 pixels, one channel, 8 bytes for each pair of floats: 128.
  EXPECT_EQ((serializedBlobSize<std::array<float, 2>>(4, 4, 3)), 128u);
  EXPECT_EQ(serializedBlobSize<char16_t>(5, 1, 3), 10u);
  EXPECT_EQ((serializedBlobSize<std::pair<short, short>>(2, 2, 0)), 16u);
  EXPECT_EQ(serializedBlobSize<bool>(3, 3, 3), 9u);
  EXPECT_EQ(serializedBlobSize<double>(1, 2, 2), 64u);
  EXPECT_EQ(serializedBlobSize<unsigned char>(3, 2, 1, /*skipContent=*/true), 0u);
  EXPECT_EQ(serializedBlobSize<unsigned char>(0, 0, 3), 0u);
}

TEST(LayerSerializationTest, ElementsAreWrittenLittleEndianInMemoryOrder) {
  // 0x0102 must come out as 02 01, and -2, which is 0xfffe in 16 bits, as fe ff.
  const std::vector<short> values = {0x0102, -2};
  Layer<short> layer(2, 1, values.data(), 3);
  VariantMap dictionary;
  SerializerCache cache;
  layer.serialize(dictionary, cache);
  EXPECT_EQ(*dictionary.at("data").asBytes(), (std::vector<char>{0x02, 0x01, '\xfe', '\xff'}));
}

// How a dictionary read from outside input changes a 2x2 grey layer of 9s.
TEST(LayerSerializationTest, DeserializeRejectsWhatItCannotRead) {
  // Builds the three size members without "data", so a case can show whether the reader gets as
  // far as asking for it.
  const auto ints = [](int w, int h, int type) {
    VariantMap dictionary;
    dictionary["width"].setInt(w);
    dictionary["height"].setInt(h);
    dictionary["bufferType"].setInt(type);
    return dictionary;
  };
  const auto withBlob = [](VariantMap dictionary, size_t bytes) {
    std::vector<char> blob(bytes);
    // The bytes count up from 1, so a layer that accepts the blob has 1 as its first element.
    std::iota(blob.begin(), blob.end(), 1);
    dictionary["data"].setBytes(blob, SerializerCache());
    return dictionary;
  };
  // A float read as an int gives 0, which ends the read before "data" is required; no blob is
  // needed and nothing is thrown.
  VariantMap floatWidth = ints(3, 1, 3);
  floatWidth["width"].setFloat(3.0f);
  // The type is required before the size is judged, so its absence throws even with width 0.
  VariantMap noType = ints(0, 1, 3);
  noType.erase("bufferType");
  VariantMap noWidth = withBlob(ints(1, 1, 3), 1);
  noWidth.erase("width");

  struct Case {
    const char* what;
    VariantMap dictionary;
    bool throws;
    int width;  // 2: unchanged
    int channels;
  };
  // The reader compares by division. Eight bytes for 3x1 rgb give 8 / 3 = 2, below the three
  // channels, so the layer stays unchanged; the huge size gives 16 / pixels = 0 and is refused
  // without overflow.
  const Case cases[] = {
      {"3x1 grey", withBlob(ints(3, 1, 3), 3), false, 3, 1},
      {"longer blob reads the first bytes", withBlob(ints(1, 1, 1), 10), false, 1, 3},
      {"width 0 needs no data", ints(0, 4, 3), false, 2, 1},
      {"negative height", withBlob(ints(2, -1, 3), 8), false, 2, 1},
      {"float width reads as 0", floatWidth, false, 2, 1},
      {"blob one byte short", withBlob(ints(3, 1, 1), 8), false, 2, 1},
      {"empty blob of a content-less write", withBlob(ints(3, 3, 3), 0), false, 2, 1},
      {"element count overflows", withBlob(ints(INT_MAX, INT_MAX, 2), 16), false, 2, 1},
      {"bufferType missing", noType, true, 2, 1},
      {"width missing", noWidth, true, 2, 1},
      {"data missing with a positive size", ints(1, 1, 3), true, 2, 1},
  };
  for (const Case& c : cases) {
    Layer<unsigned char> layer(2, 2, std::vector<unsigned char>(4, 9).data(), 3);
    VariantMap dictionary = c.dictionary;
    SerializerCache cache;
    if (c.throws) {
      // Caught by hand because the message is checked as well as the exception type.
      try {
        layer.deserialize(dictionary, cache);
        ADD_FAILURE() << c.what;
      } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "invalid map<K, T> key") << c.what;
      }
    } else {
      layer.deserialize(dictionary, cache);
    }
    EXPECT_EQ(layer.width, c.width) << c.what;
    EXPECT_EQ(layer.channels, c.channels) << c.what;
    // Width 2 means the layer was left alone, so its last pixel must still be 9; otherwise the
    // first element comes from the blob and is 1.
    EXPECT_EQ(layer.data[c.width == 2 ? 3 : 0], c.width == 2 ? 9 : 1) << c.what;
  }
}

// Written through the tagged binary stream and read back into layers of another size.
TEST(LayerSerializationTest, RoundTripThroughABinaryStream) {
  Image<float> original(5, 3, nullptr, 3);
  for (int i = 0; i < 15; ++i) original.data[i] = 0.25f * i - 1.0f;
  Layer<unsigned char> rgb(2, 1, ramp(6).data(), 1);

  for (const bool grey : {true, false}) {
    std::stringstream bytes;
    BinaryOutputStream output(bytes);
    ASSERT_TRUE(grey ? output.writeObject(original) : output.writeObject(rgb));
    BinaryInputStream input(bytes);
    if (grey) {
      // Starts at 1x1, so the read has to replace both geometry and buffer.
      Image<float> restored(1, 1);
      input.readObject(restored);
      ASSERT_TRUE(input.isValid());
      ASSERT_EQ(restored.width, 5);
      ASSERT_EQ(restored.height, 3);
      EXPECT_EQ(std::memcmp(restored.data, original.data, 15 * sizeof(float)), 0);
      EXPECT_FALSE(restored.sharesBufferWith(original));
    } else {
      Layer<unsigned char> restored;
      input.readObject(restored);
      ASSERT_TRUE(input.isValid());
      EXPECT_EQ(restored.bufferType, 1);
      EXPECT_EQ(restored.channels, 3);
      EXPECT_EQ(std::vector<unsigned char>(restored.data, restored.data + 6), ramp(6));
    }
  }
}

}  // namespace
}  // namespace velmar

namespace velmar {
namespace {

TEST(LayerCropTest, CopiesTheRegionOrRepeatsItsPixels) {
  Layer<unsigned char> image(7, 5);
  for (int y = 0; y < 5; ++y) {
    // Each pixel spells its own position as 10 * y + x: 46 is column 6 of row 4.
    for (int x = 0; x < 7; ++x) image.row(y)[x] = static_cast<unsigned char>(10 * y + x);
  }
  // The region starts at (2, 1), hence 12, and ends at (4, 2), hence 24.
  const Layer<unsigned char> plain = image.crop(2, 1, 3, 2);
  ASSERT_EQ(plain.width, 3);
  ASSERT_EQ(plain.height, 2);
  EXPECT_EQ(plain.row(0)[0], 12);
  EXPECT_EQ(plain.row(1)[2], 24);
  EXPECT_FALSE(plain.sharesBufferWith(image));
  // Target indices are divided by the zoom: column 2 gives 2 / 3 = 0, source pixel 35, and column
  // 3 gives 1, source pixel 36.
  const Layer<unsigned char> zoomed = image.crop(5, 3, 2, 2, 3);
  ASSERT_EQ(zoomed.width, 6);
  ASSERT_EQ(zoomed.height, 6);
  EXPECT_EQ(zoomed.row(0)[2], 35);
  EXPECT_EQ(zoomed.row(2)[3], 36);
  EXPECT_EQ(zoomed.row(5)[5], 46);
  // Regions reaching outside, empty regions and zoom 0 give an empty layer.
  struct Case {
    int x, y, w, h, zoom;
  };
  // The second case asks for 2 columns from x = 6 where 7 - 6 = 1 is left; the third fails the
  // same way on rows.
  for (const Case& c : {Case{-1, 0, 2, 2, 1}, Case{6, 0, 2, 1, 1}, Case{0, 4, 1, 2, 1},
                        Case{0, 0, 0, 1, 1}, Case{0, 0, 1, 1, 0}, Case{0, 0, 8, 5, 1}}) {
    EXPECT_EQ(image.crop(c.x, c.y, c.w, c.h, c.zoom).width, 0) << c.x << "," << c.y;
  }
  EXPECT_EQ(image.crop(0, 0, 7, 5).row(4)[6], 46);  // the whole layer
}

}  // namespace
}  // namespace velmar
