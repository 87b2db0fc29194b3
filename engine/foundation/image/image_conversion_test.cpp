/*
 * Runs the grey, alpha and decoding functions on small images built in memory and compares the
 * results with values worked out by hand or by a plain formula. The decoding tests get their input
 * from the image library itself: a two-colour bitmap is encoded to bytes, and those bytes then go
 * through the decoder, so row order and channel order can be told apart in the result. Destination
 * layers often start non-empty, because a failed call may either clear the layer or leave it
 * alone, and only old contents show which happened.
 */
#include "engine/foundation/image/image_conversion.h"

#include <FreeImage.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/free_image_users.h"
#include "engine/foundation/image/image_library_bridge.h"

namespace velmar {
namespace {

using zentavio::common_code::FreeImageUser;

TEST(GreyConversion, WeightsAndLayouts) {
  struct Case {
    unsigned char r, g, b;
    unsigned char grey;
  };
  // The weights add up to 16384, which is 1 << 14, so white stays exactly 255. The shift rounds
  // down: pure green is 9617 * 255 = 2452335, and divided by 16384 that is 149.68, giving 149.
  for (const Case& c : {Case{255, 0, 0, 76}, Case{255, 255, 255, 255}, Case{0, 0, 0, 0},
                        Case{0, 255, 0, 149}, Case{0, 0, 255, 29}}) {
    const unsigned char rgb[3] = {c.r, c.g, c.b};
    const unsigned char rgba[4] = {c.r, c.g, c.b, 17};
    unsigned char grey = 1;
    rgbToGrey(&grey, rgb, 1);
    EXPECT_EQ(grey, c.grey);
    rgbaToGrey(&grey, rgba, 1);
    EXPECT_EQ(grey, c.grey);
  }
  unsigned char rgb[3] = {};
  const unsigned char grey = 42;
  greyToRgb(rgb, &grey, 1);
  EXPECT_EQ(rgb[0], 42);
  EXPECT_EQ(rgb[2], 42);
}

// Rows of every length around the converters' 16-pixel blocks, each in a buffer of exactly its
// size (the sanitizer build catches a read past the row) and starting at an odd address, hold
// random pixels; every grey byte must equal the weighted integer sum.
TEST(GreyConversion, EveryRowLengthMatchesTheWeightedSum) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const int channels : {3, 4}) {
    // 70 is four blocks of 16 and a rest of 6, so the lengths cover no block, several blocks and
    // each possible remainder. At 0 the source points one past the end of its one-byte buffer, so
    // the converters must not read it.
    for (int count = 0; count <= 70; ++count) {
      std::vector<unsigned char> storage(static_cast<std::size_t>(channels * count) + 1);
      for (unsigned char& value : storage) value = static_cast<unsigned char>(byte(random));
      const unsigned char* source = storage.data() + 1;
      std::vector<unsigned char> grey(static_cast<std::size_t>(count), 0);
      if (channels == 3) {
        rgbToGrey(grey.data(), source, count);
      } else {
        rgbaToGrey(grey.data(), source, count);
      }
      for (int i = 0; i < count; ++i) {
        const unsigned char* pixel = source + channels * i;
        const unsigned expected = (4899u * pixel[0] + 9617u * pixel[1] + 1868u * pixel[2]) >> 14;
        ASSERT_EQ(grey[static_cast<std::size_t>(i)], expected)
            << channels << " channels, " << count << " pixels, pixel " << i;
      }
    }
  }
}

TEST(GreyConversion, LayersOfEachBufferType) {
  Layer<unsigned char> rgb(3, 2, nullptr, BufferType::Rgb);
  rgb.data[0] = 255;  // pixel (0, 0) red
  Layer<unsigned char> grey;
  convertToGrey(rgb, grey);
  ASSERT_EQ(grey.width, 3);
  EXPECT_EQ(grey.bufferType, BufferType::Grey);
  EXPECT_EQ(grey.data[0], 76);

  Layer<unsigned char> rgba(3, 2, nullptr, BufferType::Rgba);
  // Only green is written; the expected 149 relies on the pixel's red and blue bytes starting as
  // zero in a new layer.
  rgba.data[4 + 1] = 255;  // pixel (1, 0) green
  convertToGrey(rgba, grey);
  EXPECT_EQ(grey.data[1], 149);

  // A source that is already grey must come through with its values unchanged. The destination
  // still holds the 3 x 2 result, so the width of 5 shows that it was resized.
  Layer<unsigned char> already(5, 4);
  already.data[7] = 99;
  convertToGrey(already, grey);
  ASSERT_EQ(grey.width, 5);
  EXPECT_EQ(grey.data[7], 99);
}

TEST(ExtractAlpha, OnlyFourChannelSources) {
  Layer<unsigned char> rgb(4, 4, nullptr, BufferType::Rgb);
  Layer<unsigned char> alpha(2, 2);
  extractAlpha(rgb, alpha);
  EXPECT_EQ(alpha.width, 0);
  EXPECT_EQ(alpha.height, 0);

  Layer<unsigned char> rgba(4, 3, nullptr, BufferType::Rgba);
  // Alpha runs from 0 to 110, always below 255, so the source counts as transparent and its alpha
  // is extracted. Pixel 5 (row 1, column 1) carries 50.
  for (int i = 0; i < 12; ++i) rgba.data[4 * i + 3] = static_cast<unsigned char>(10 * i);
  extractAlpha(rgba, alpha);
  ASSERT_EQ(alpha.width, 4);
  ASSERT_EQ(alpha.height, 3);
  EXPECT_EQ(alpha.data[5], 50);
}

// Encodes a w x h RGB image whose top row is red and the rest blue, as the library writes it.
std::vector<unsigned char> encode(FREE_IMAGE_FORMAT format, int w, int h) {
  FreeImageUser user;
  FIBITMAP* bitmap = FreeImage_Allocate(w, h, 24);
  for (int y = 0; y < h; ++y) {
    BYTE* line = FreeImage_GetScanLine(bitmap, y);  // scan line 0 is the bottom row
    for (int x = 0; x < w; ++x) {
      const bool top = y == h - 1;
      // The library's index constants place each colour in its own byte order, so the encoded
      // colours are right whichever order the build uses.
      line[3 * x + FI_RGBA_RED] = top ? 255 : 0;
      line[3 * x + FI_RGBA_GREEN] = 0;
      line[3 * x + FI_RGBA_BLUE] = top ? 0 : 255;
    }
  }
  FIMEMORY* memory = FreeImage_OpenMemory();
  FreeImage_SaveToMemory(format, bitmap, memory, format == FIF_JPEG ? JPEG_QUALITYSUPERB : 0);
  BYTE* bytes = nullptr;
  DWORD size = 0;
  // The pointer obtained here refers to the stream's own buffer, so the bytes must be copied into
  // the vector before the stream is closed.
  FreeImage_AcquireMemory(memory, &bytes, &size);
  std::vector<unsigned char> encoded(bytes, bytes + size);
  FreeImage_CloseMemory(memory);
  FreeImage_Unload(bitmap);
  return encoded;
}

TEST(DecodeImage, PngDecodesTopRowFirstRedFirst) {
  const std::vector<unsigned char> png = encode(FIF_PNG, 6, 4);
  Layer<unsigned char> image;
  ASSERT_TRUE(decodeImage(png, image, false));
  ASSERT_EQ(image.width, 6);
  ASSERT_EQ(image.height, 4);
  ASSERT_EQ(image.bufferType, BufferType::Rgb);
  EXPECT_EQ(image.data[0], 255);
  EXPECT_EQ(image.data[2], 0);
  EXPECT_EQ(image.row(3)[2], 255);  // bottom rows are blue
}

TEST(DecodeImage, JpegInColourAndGrey) {
  const std::vector<unsigned char> jpeg = encode(FIF_JPEG, 32, 16);
  Layer<unsigned char> image;
  ASSERT_TRUE(decodeImage(jpeg, image, false));
  EXPECT_EQ(image.bufferType, BufferType::Rgb);
  EXPECT_EQ(image.width, 32);
  // JPEG is lossy, so the bottom row is only required to be strongly blue, where the PNG test can
  // ask for exactly 255.
  EXPECT_GT(image.row(15)[2], 200);
  ASSERT_TRUE(decodeImage(jpeg, image, true));
  EXPECT_EQ(image.bufferType, BufferType::Grey);
  EXPECT_EQ(image.height, 16);
}

TEST(DecodeImage, UnsupportedOrEmptyDataGivesAnEmptyLayer) {
  FreeImageUser user;
  // GIF is a format the library recognises but the decoder does not accept, so the refusal comes
  // from the format check and not from unreadable data.
  FIBITMAP* bitmap = FreeImage_Allocate(4, 4, 8);
  FIMEMORY* memory = FreeImage_OpenMemory();
  FreeImage_SaveToMemory(FIF_GIF, bitmap, memory, 0);
  BYTE* bytes = nullptr;
  DWORD size = 0;
  FreeImage_AcquireMemory(memory, &bytes, &size);
  const std::vector<unsigned char> gif(bytes, bytes + size);
  FreeImage_CloseMemory(memory);
  FreeImage_Unload(bitmap);

  Layer<unsigned char> image(3, 3);
  EXPECT_FALSE(decodeImage(gif, image, false));
  EXPECT_EQ(image.width, 0);
  Layer<unsigned char> empty(3, 3);
  EXPECT_FALSE(decodeImage(std::vector<unsigned char>(), empty, false));
  EXPECT_EQ(empty.width, 0);
}

TEST(DecodeImage, TruncatedDataNeverFaults) {
  for (FREE_IMAGE_FORMAT format : {FIF_JPEG, FIF_PNG}) {
    const std::vector<unsigned char> full = encode(format, 40, 30);
    for (std::size_t cut = 1; cut < full.size(); cut += 7) {
      const std::vector<unsigned char> part(full.begin(), full.begin() + cut);
      Layer<unsigned char> image(2, 2);
      image.data[0] = 9;
      // Three outcomes are allowed: a full-size image, an empty layer when the cut leaves too
      // little to recognise the format, or an untouched layer when the format is known but
      // decoding fails.
      if (decodeImage(part, image, false)) {
        EXPECT_EQ(image.width, 40);
        EXPECT_EQ(image.height, 30);
      } else if (image.width != 0) {
        EXPECT_EQ(image.width, 2);  // a failed decode leaves the destination as it was
        EXPECT_EQ(image.data[0], 9);
      }
    }
  }
}

// Appends one PNG chunk: big-endian payload length, four-letter type, payload, then a CRC over
// type and payload but not the length. The start is kept as an index because the inserts may move
// the vector's storage.
void appendChunk(std::vector<unsigned char>& png, const char* type,
                 const std::vector<unsigned char>& payload) {
  const auto put32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<unsigned char>(v >> shift));
  };
  put32(static_cast<uint32_t>(payload.size()));
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), payload.begin(), payload.end());
  put32(static_cast<uint32_t>(crc32(0, png.data() + start, static_cast<uInt>(png.size() - start))));
}

TEST(DecodeImage, OversizedHeaderIsRejectedBeforeAllocation) {
  std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Above the side limit of 16384, and 10^10 pixels against a limit of 2^26. The chunk checksums
  // are valid, so the header can be read and the size check is what refuses it.
  const uint32_t side = 100000;
  std::vector<unsigned char> header;
  for (int i = 0; i < 2; ++i) {
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<unsigned char>(side >> shift));
  }
  header.insert(header.end(), {8, 0, 0, 0, 0});  // 8-bit grey
  appendChunk(png, "IHDR", header);
  appendChunk(png, "IDAT", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  appendChunk(png, "IEND", {});
  Layer<unsigned char> image(2, 2);
  EXPECT_FALSE(decodeImage(png, image, false));
  // The old width remains because the format was recognised; an unsupported format would have
  // given 0.
  EXPECT_EQ(image.width, 2);
}

TEST(LoadImageFile, ReadsPngAndRejectsMissingFiles) {
  const std::vector<unsigned char> png = encode(FIF_PNG, 5, 3);
  const std::string path = testing::TempDir() + "load_image_file_test.png";
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  std::fwrite(png.data(), 1, png.size(), file);
  std::fclose(file);
  Layer<unsigned char> image;
  EXPECT_TRUE(loadImageFile(path, image));
  EXPECT_EQ(image.width, 5);
  EXPECT_EQ(image.data[0], 255);
  std::remove(path.c_str());
  // Unlike decodeImage, a failed file load clears the destination whatever the reason, so the
  // 5-pixel-wide image from the first load must be gone.
  EXPECT_FALSE(loadImageFile(path, image));
  EXPECT_EQ(image.width, 0);
}

TEST(ImageLibraryBitmap, RoundTripKeepsRowsAndChannels) {
  // A row takes 7 * 3 = 21 bytes, which the library pads to a multiple of four, so the copy back
  // must step by the bitmap's pitch and not by the row's length.
  Layer<unsigned char> rgb(7, 5, nullptr, BufferType::Rgb);
  for (std::size_t i = 0; i < rgb.elementCount(); ++i) rgb.data[i] = static_cast<unsigned char>(i);
  FIBITMAP* bitmap = toImageLibraryBitmap(rgb);
  ASSERT_NE(bitmap, nullptr);
  Layer<unsigned char> back;
  // Red and blue are swapped once on the way in and again here, which restores the order. The
  // pixels are copied into the layer, so the bitmap can be unloaded before the comparison.
  fromImageLibraryBitmap(bitmap, back);
  FreeImage_Unload(bitmap);
  ASSERT_EQ(back.bufferType, BufferType::Rgb);
  EXPECT_TRUE(std::equal(rgb.data, rgb.data + rgb.elementCount(), back.data));
  fromImageLibraryBitmap(nullptr, back);
  EXPECT_EQ(back.width, 0);
  EXPECT_FALSE(swapRedBlue(nullptr));
}

}  // namespace
}  // namespace velmar
