#include "sdk/network/camera_frame_converter.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "common/free_image_users.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/image/layer.h"

namespace zentavio::common_code {
namespace {

using sdk::CameraFrame;
using sdk::CameraFrameMetadata;
using sdk::CameraFramePlane;
using sdk::CameraPosition;
using sdk::ManagedCameraFrame;

constexpr int32_t kGrey = 2;
constexpr int32_t kNv12 = 3;
constexpr int32_t kRgb = 5;
constexpr int32_t kRgba = 6;

int bytesPerPixel(int32_t colorSpace) {
  return colorSpace == kRgb ? 3 : (colorSpace == kRgba ? 4 : 1);
}

// A frame as the camera service hands it to a consumer that keeps it: retained during the
// delivery, its bytes copied (exactly `dataSize` of them, so ASan sees any read past them).
ManagedCameraFrame retainedFrame(int width, int height, int32_t colorSpace,
                                 const std::vector<unsigned char>& bytes, int32_t rowStride,
                                 int32_t dataSize) {
  const CameraFrameMetadata metadata(60.0f, {width, height}, CameraPosition::Back, colorSpace, 0);
  const CameraFrame frame(1, 0, metadata,
                          {CameraFramePlane(bytes.data(), dataSize, -1, rowStride)});
  ManagedCameraFrame managed(frame);
  managed.retainData();
  managed.lock();
  managed.copyRetainedData();
  managed.unlock();
  return managed;
}

ManagedCameraFrame retainedFrame(int width, int height, int32_t colorSpace,
                                 const std::vector<unsigned char>& bytes, int32_t rowStride = -1) {
  return retainedFrame(width, height, colorSpace, bytes, rowStride,
                       static_cast<int32_t>(bytes.size()));
}

struct Jpeg {
  std::vector<unsigned char> bytes;
  unsigned bitsPerPixel = 0;
  velmar::Layer<unsigned char> image;  // decoded, top row first
};

// Converts and decodes while the converter lives.
Jpeg convert(ManagedCameraFrame& frame, int targetWidth, int targetHeight) {
  Jpeg jpeg;
  CameraFrameConverter converter;
  int32_t size = -1;
  const unsigned char* data = converter.convertToJpeg(frame, &size, targetHeight, targetWidth);
  EXPECT_NE(data, nullptr);
  EXPECT_GT(size, 0);
  if (data == nullptr || size <= 0) return jpeg;
  jpeg.bytes.assign(data, data + size);
  FIMEMORY* memory = FreeImage_OpenMemory(const_cast<BYTE*>(data), static_cast<DWORD>(size));
  FIBITMAP* bitmap = FreeImage_LoadFromMemory(FIF_JPEG, memory, 0);
  if (bitmap != nullptr) {
    jpeg.bitsPerPixel = FreeImage_GetBPP(bitmap);
    FreeImage_Unload(bitmap);
  }
  FreeImage_CloseMemory(memory);
  EXPECT_TRUE(velmar::decodeImage(data, static_cast<std::size_t>(size), jpeg.image, false));
  return jpeg;
}

class CameraFrameConverterTest : public ::testing::Test {
 protected:
  FreeImageUser imageLibrary_;
};

TEST_F(CameraFrameConverterTest, RgbaFrameBecomesAColourJpegOfTheRequestedSize) {
  std::vector<unsigned char> bytes(1280 * 720 * 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
  ManagedCameraFrame frame = retainedFrame(1280, 720, kRgba, bytes);
  const Jpeg jpeg = convert(frame, 640, 360);
  ASSERT_GE(jpeg.bytes.size(), 4u);
  EXPECT_EQ(jpeg.bytes[0], 0xFF);
  EXPECT_EQ(jpeg.bytes[1], 0xD8);
  EXPECT_EQ(jpeg.bytes[jpeg.bytes.size() - 2], 0xFF);
  EXPECT_EQ(jpeg.bytes.back(), 0xD9);
  EXPECT_EQ(jpeg.bitsPerPixel, 24u);
  EXPECT_EQ(jpeg.image.width, 640);
  EXPECT_EQ(jpeg.image.height, 360);
  EXPECT_EQ(jpeg.image.channels, 3);
}

TEST_F(CameraFrameConverterTest, Nv12FrameGivesAGreyJpegOfItsLumaAlone) {
  const int width = 1280, height = 720;
  // Luma bright on top and dark below; the chroma plane after it would tint a colour image.
  std::vector<unsigned char> bytes(width * height * 3 / 2, 0);
  std::fill(bytes.begin(), bytes.begin() + width * height / 2, 230);
  std::fill(bytes.begin() + width * height / 2, bytes.begin() + width * height, 20);
  ManagedCameraFrame frame = retainedFrame(width, height, kNv12, bytes);
  const Jpeg jpeg = convert(frame, 640, 360);
  EXPECT_EQ(jpeg.bitsPerPixel, 8u);
  ASSERT_EQ(jpeg.image.channels, 1);
  ASSERT_EQ(jpeg.image.width, 640);
  ASSERT_EQ(jpeg.image.height, 360);
  // The frame's first row is the image's top row.
  EXPECT_NEAR(*jpeg.image.pixelAddress(320, 10), 230, 4);
  EXPECT_NEAR(*jpeg.image.pixelAddress(320, 350), 20, 4);
}

TEST_F(CameraFrameConverterTest, PaddedRowsAreReadWithoutTheirPadding) {
  const int width = 1280, height = 720, stride = 1344;
  std::vector<unsigned char> bytes(stride * height, 0);
  for (int row = 0; row < height; ++row) {
    std::fill(bytes.begin() + row * stride + width, bytes.begin() + (row + 1) * stride, 255);
  }
  ManagedCameraFrame frame = retainedFrame(width, height, kGrey, bytes, stride);
  const Jpeg jpeg = convert(frame, 640, 360);
  ASSERT_EQ(jpeg.image.channels, 1);
  unsigned char brightest = 0;
  for (int y = 0; y < jpeg.image.height; ++y) {
    for (int x = 0; x < jpeg.image.width; ++x) {
      brightest = std::max(brightest, *jpeg.image.pixelAddress(x, y));
    }
  }
  EXPECT_LE(brightest, 8);
}

TEST_F(CameraFrameConverterTest, RgbIsReadRedFirst) {
  const int width = 320, height = 240;
  std::vector<unsigned char> bytes(width * height * 3, 0);
  for (std::size_t i = 0; i < bytes.size(); i += 3) bytes[i] = 255;
  ManagedCameraFrame frame = retainedFrame(width, height, kRgb, bytes);
  const Jpeg jpeg = convert(frame, 160, 120);
  ASSERT_EQ(jpeg.image.channels, 3);
  const unsigned char* pixel = jpeg.image.pixelAddress(80, 60);
  EXPECT_GT(pixel[0], 200);
  EXPECT_LT(pixel[2], 50);
}

struct EdgeCase {
  const char* label;
  int32_t colorSpace;
  int width;
  int32_t rowStride;  // -1: packed
};

void PrintTo(const EdgeCase& c, std::ostream* out) { *out << c.label; }

class ConverterRowTest : public CameraFrameConverterTest,
                         public ::testing::WithParamInterface<EdgeCase> {};

// Rows whose byte count is not a multiple of 4 are written at the bitmap's own pitch: a
// vertical edge stays vertical instead of shearing by the missing bytes on every row.
TEST_P(ConverterRowTest, AVerticalEdgeStaysVertical) {
  const EdgeCase& c = GetParam();
  const int height = 120;
  const int channels = bytesPerPixel(c.colorSpace);
  const int rowBytes = c.width * channels;
  const int rowStep = c.rowStride > 0 ? c.rowStride : rowBytes;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(rowStep) * height, 77);
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < c.width; ++x) {
      for (int channel = 0; channel < channels; ++channel) {
        bytes[row * rowStep + x * channels + channel] = x < c.width / 2 ? 0 : 255;
      }
    }
  }
  ManagedCameraFrame frame = retainedFrame(c.width, height, c.colorSpace, bytes, c.rowStride);
  const Jpeg jpeg = convert(frame, c.width / 2, height / 2);
  ASSERT_EQ(jpeg.image.width, c.width / 2);
  const int edge = c.width / 4;
  for (int y = 0; y < jpeg.image.height; ++y) {
    EXPECT_LT(*jpeg.image.pixelAddress(edge - 4, y), 40) << "row " << y;
    EXPECT_GT(*jpeg.image.pixelAddress(edge + 4, y), 215) << "row " << y;
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, ConverterRowTest,
                         ::testing::Values(EdgeCase{"Grey642", kGrey, 642, -1},
                                           EdgeCase{"Grey642Padded", kGrey, 642, 700},
                                           EdgeCase{"Rgb642", kRgb, 642, -1},
                                           EdgeCase{"Rgb642Padded", kRgb, 642, 2000},
                                           EdgeCase{"Rgba642Padded", kRgba, 642, 2600},
                                           EdgeCase{"Nv12Odd", kNv12, 646, 648}),
                         [](const auto& info) { return std::string(info.param.label); });

struct BadFrameCase {
  const char* label;
  int width;
  int height;
  int32_t colorSpace;
  int32_t rowStride;
  int32_t missingBytes;  // the plane holds this many bytes fewer than its rows need
  bool noPlane;
  int targetWidth;
};

void PrintTo(const BadFrameCase& c, std::ostream* out) { *out << c.label; }

class ConverterBadFrameTest : public CameraFrameConverterTest,
                              public ::testing::WithParamInterface<BadFrameCase> {};

TEST_P(ConverterBadFrameTest, GivesNullAndSizeZeroWithoutReadingThePlane) {
  const BadFrameCase& c = GetParam();
  const int rowBytes = std::max(c.width, 0) * bytesPerPixel(c.colorSpace);
  const int rowStep = c.rowStride > rowBytes ? c.rowStride : rowBytes;
  const int needed = std::max(c.height - 1, 0) * rowStep + rowBytes;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(std::max(needed - c.missingBytes, 1)),
                                   9);
  ManagedCameraFrame frame;
  if (c.noPlane) {
    const CameraFrameMetadata metadata(60.0f, {c.width, c.height}, CameraPosition::Back,
                                       c.colorSpace, 0);
    frame = ManagedCameraFrame(CameraFrame(1, 0, metadata, {}));
    frame.retainData();
    frame.copyRetainedData();
  } else {
    frame = retainedFrame(c.width, c.height, c.colorSpace, bytes, c.rowStride,
                          std::max(needed - c.missingBytes, 0));
  }
  CameraFrameConverter converter;
  int32_t size = -1;
  EXPECT_EQ(converter.convertToJpeg(frame, &size, 90, c.targetWidth), nullptr);
  EXPECT_EQ(size, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ConverterBadFrameTest,
    ::testing::Values(BadFrameCase{"OneRowShort", 640, 480, kRgb, -1, 640 * 3, false, 160},
                      BadFrameCase{"OneByteShortOfPaddedRows", 640, 480, kGrey, 700, 1, false, 160},
                      BadFrameCase{"RgbaOneByteShort", 64, 48, kRgba, -1, 1, false, 160},
                      BadFrameCase{"NoPlane", 640, 480, kGrey, -1, 0, true, 160},
                      BadFrameCase{"ZeroWidth", 0, 480, kGrey, -1, 0, false, 160},
                      BadFrameCase{"NegativeHeight", 640, -480, kGrey, -1, 0, false, 160},
                      BadFrameCase{"BeyondImageLimits", 20000, 1, kGrey, -1, 0, false, 160},
                      BadFrameCase{"ZeroTarget", 64, 48, kGrey, -1, 0, false, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(CameraFrameConverterTest, ANeverRetainedFrameHasNoPlanesToConvert) {
  std::vector<unsigned char> bytes(64 * 48, 100);
  const CameraFrameMetadata metadata(60.0f, {64, 48}, CameraPosition::Back, kGrey, 0);
  ManagedCameraFrame frame(
      CameraFrame(1, 0, metadata, {CameraFramePlane(bytes.data(), 64 * 48, -1, -1)}));
  CameraFrameConverter converter;
  int32_t size = -1;
  EXPECT_EQ(converter.convertToJpeg(frame, &size, 24, 32), nullptr);
  EXPECT_EQ(size, 0);
}

TEST_F(CameraFrameConverterTest, ASecondConversionReplacesTheFirst) {
  std::vector<unsigned char> noise(640 * 480);
  for (std::size_t i = 0; i < noise.size(); ++i)
    noise[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
  std::vector<unsigned char> flat(64 * 48, 128);
  ManagedCameraFrame large = retainedFrame(640, 480, kGrey, noise);
  ManagedCameraFrame small = retainedFrame(64, 48, kGrey, flat);
  CameraFrameConverter converter;
  int32_t largeSize = 0, smallSize = 0;
  ASSERT_NE(converter.convertToJpeg(large, &largeSize, 480, 640), nullptr);
  const unsigned char* data = converter.convertToJpeg(small, &smallSize, 24, 32);
  ASSERT_NE(data, nullptr);
  EXPECT_LT(smallSize, largeSize);
  velmar::Layer<unsigned char> image;
  ASSERT_TRUE(velmar::decodeImage(data, static_cast<std::size_t>(smallSize), image, false));
  EXPECT_EQ(image.width, 32);
  EXPECT_EQ(image.height, 24);
  EXPECT_NEAR(*image.pixelAddress(16, 12), 128, 3);
}

// The JPEG the image library's own calls make of the frame: the plane copied into a full-size
// bitmap, FreeImage_Rescale with its box filter, red and blue swapped, flipped top down, alpha
// dropped, encoded at the default quality.
std::vector<unsigned char> libraryJpeg(const std::vector<unsigned char>& bytes, int width,
                                       int height, int32_t colorSpace, int rowStride,
                                       int targetWidth, int targetHeight) {
  const int channels = bytesPerPixel(colorSpace);
  velmar::BitmapHandle bitmap(FreeImage_Allocate(width, height, 8 * channels));
  for (int row = 0; row < height; ++row) {
    std::memcpy(FreeImage_GetScanLine(bitmap.get(), row),
                bytes.data() + static_cast<std::size_t>(row) * rowStride,
                static_cast<std::size_t>(width) * channels);
  }
  velmar::BitmapHandle scaled(
      FreeImage_Rescale(bitmap.get(), targetWidth, targetHeight, FILTER_BOX));
  if (channels > 1) velmar::swapRedBlue(scaled.get());
  FreeImage_FlipVertical(scaled.get());
  if (channels == 4) scaled.reset(FreeImage_ConvertTo24Bits(scaled.get()));
  FIMEMORY* stream = FreeImage_OpenMemory();
  FreeImage_SaveToMemory(FIF_JPEG, scaled.get(), stream, 0);
  BYTE* data = nullptr;
  DWORD size = 0;
  FreeImage_AcquireMemory(stream, &data, &size);
  std::vector<unsigned char> jpeg(data, data + FreeImage_TellMemory(stream));
  FreeImage_CloseMemory(stream);
  return jpeg;
}

// Byte for byte the JPEG of the library's calls, on noise (every rounding shows): halving,
// thirds, uneven ratios, a change of aspect either way, enlarging, a whole row or column
// reduced to one pixel, padded rows, each colour space.
TEST_F(CameraFrameConverterTest, GivesTheBytesOfTheImageLibrarysRescale) {
  struct Case {
    int32_t colorSpace;
    int width, height, padding, targetWidth, targetHeight;
  };
  const Case cases[] = {
      {kNv12, 1280, 720, 0, 640, 360},  {kRgb, 1280, 720, 0, 640, 360},
      {kRgba, 1280, 720, 0, 640, 360},  {kNv12, 1920, 1080, 0, 640, 359},
      {kGrey, 1920, 1080, 0, 640, 360}, {kRgb, 333, 251, 5, 100, 77},
      {kGrey, 640, 480, 0, 640, 200},   {kRgba, 640, 480, 12, 200, 480},
      {kRgb, 101, 67, 3, 160, 120},     {kGrey, 37, 29, 0, 37, 29},
      {kRgba, 90, 60, 0, 7, 5},         {kGrey, 200, 400, 0, 190, 100},
      {kRgb, 400, 200, 0, 100, 190},    {kGrey, 64, 64, 0, 128, 30},
      {kGrey, 64, 64, 0, 30, 128},      {kRgb, 300, 90, 0, 290, 20},
      {kGrey, 16384, 4, 0, 1, 1},       {kRgb, 48, 4096, 0, 3, 1},
  };
  uint32_t state = 12345;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.colorSpace << ": " << c.width << "x" << c.height << "+"
                                    << c.padding << " to " << c.targetWidth << "x"
                                    << c.targetHeight);
    const int rowStride = c.width * bytesPerPixel(c.colorSpace) + c.padding;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(rowStride) * c.height);
    for (unsigned char& value : bytes) {
      state = state * 1664525u + 1013904223u;
      value = static_cast<unsigned char>(state >> 24);
    }
    ManagedCameraFrame frame =
        retainedFrame(c.width, c.height, c.colorSpace, bytes, c.padding > 0 ? rowStride : -1);
    const Jpeg jpeg = convert(frame, c.targetWidth, c.targetHeight);
    EXPECT_EQ(jpeg.bytes, libraryJpeg(bytes, c.width, c.height, c.colorSpace, rowStride,
                                      c.targetWidth, c.targetHeight));
  }
}

}  // namespace
}  // namespace zentavio::common_code
