/*
 * Checks the conversion of camera frames into packed three-byte colour images for grey, RGB and
 * NV12 input, and the empty image returned for frames that cannot be used. Helpers build planes
 * over local byte buffers and wrap them in a retained frame, which then goes through
 * fromCameraFrame. The NV12 cases compare the result with a direct call of the compute conversion
 * on packed planes, so they test the handling of strides and plane layout rather than the colour
 * arithmetic.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/image/layer.h"
#include "sdk/core/types/camera_frame.h"

namespace velmar {
namespace {

using zentavio::sdk::CameraFrame;
using zentavio::sdk::CameraFrameMetadata;
using zentavio::sdk::CameraFramePlane;
using zentavio::sdk::CameraPosition;
using zentavio::sdk::ManagedCameraFrame;

// Each caller passes its own fixed seed, so luma and chroma differ from each other yet stay the
// same between runs.
std::vector<unsigned char> randomBytes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<unsigned char> bytes(count);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(byte(random));
  return bytes;
}

// A delivered frame over the buffers, retained so that getPlanes hands out owned copies of
// exactly the stated sizes (ASan sees any read past them).
ManagedCameraFrame retainedFrame(int32_t colorSpace, int width, int height,
                                 const std::vector<CameraFramePlane>& planes) {
  const CameraFrameMetadata metadata(60.0f, {width, height}, CameraPosition::Back, colorSpace, 0);
  ManagedCameraFrame frame(CameraFrame(1, 0, metadata, planes));
  frame.retainData();
  return frame;
}

// A size of -2 stands for the whole buffer, which leaves other negative values such as -3 free to
// be passed on as broken sizes. The plane points into the caller's vector, so that vector must
// stay alive until the frame has been retained.
CameraFramePlane planeOver(const std::vector<unsigned char>& bytes, int32_t rowStride = -1,
                           int32_t size = -2) {
  return CameraFramePlane(bytes.data(), size == -2 ? static_cast<int32_t>(bytes.size()) : size, 1,
                          rowStride);
}

bool isEmpty(const Image<unsigned char>& image) {
  return image.width == 0 && image.height == 0 && image.data == nullptr;
}

// Collects the image row by row through row(), so the comparison does not depend on how far apart
// the image's rows lie.
std::vector<unsigned char> pixels(const Image<unsigned char>& image) {
  std::vector<unsigned char> bytes;
  for (int y = 0; y < image.height; ++y) {
    bytes.insert(bytes.end(), image.row(y), image.row(y) + 3 * image.width);
  }
  return bytes;
}

TEST(ColourImageFromCameraFrameTest, GreyBytesFillAllThreeChannels) {
  for (const int width : {5, 8}) {
    const int height = 3;
    // The seven surplus bytes must be ignored: a plane may be larger than its frame, but not
    // smaller.
    const std::vector<unsigned char> grey = randomBytes(width * height + 7, 1);  // larger plane
    const Image<unsigned char> image =
        Image<unsigned char>::fromCameraFrame(retainedFrame(2, width, height, {planeOver(grey)}));
    ASSERT_EQ(image.width, width);
    ASSERT_EQ(image.height, height);
    EXPECT_EQ(image.bufferType, BufferType::Rgb);
    EXPECT_EQ(image.channels, 3);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        for (int c = 0; c < 3; ++c) {
          EXPECT_EQ(image.row(y)[3 * x + c], grey[static_cast<std::size_t>(y * width + x)]);
        }
      }
    }
  }
}

// Covers both layouts of the same picture: packed rows, and rows with padding that has to be
// dropped.
TEST(ColourImageFromCameraFrameTest, RgbCopiesExactlyTheFrameAndCompactsPaddedRows) {
  const int width = 7, height = 4;
  const std::vector<unsigned char> packed = randomBytes(3 * width * height, 2);
  const Image<unsigned char> copied =
      Image<unsigned char>::fromCameraFrame(retainedFrame(5, width, height, {planeOver(packed)}));
  EXPECT_EQ(pixels(copied), packed);

  // Rows of 21 bytes lie 26 apart, with 0xee in the five bytes between them; any filler reaching
  // the image breaks the comparison.
  const int stride = 3 * width + 5;
  std::vector<unsigned char> padded(static_cast<std::size_t>(stride * height), 0xee);
  for (int y = 0; y < height; ++y) {
    std::copy_n(packed.begin() + 3 * width * y, 3 * width, padded.begin() + stride * y);
  }
  const Image<unsigned char> compacted = Image<unsigned char>::fromCameraFrame(
      retainedFrame(5, width, height, {planeOver(padded, stride)}));
  EXPECT_EQ(pixels(compacted), packed);
}

// The conversion of the camera service's compute task on packed planes.
std::vector<unsigned char> taskOnPackedPlanes(const std::vector<unsigned char>& y,
                                              const std::vector<unsigned char>& uv, int width,
                                              int height) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(3 * width * height));
  EXPECT_TRUE(cmp::ComputeEngine::convertNv12ToRgb(rgb.data(), y.data(), uv.data(), width, height));
  return rgb;
}

struct Nv12Case {
  std::string name;
  int width;
  int height;
  int stride;  // -1: packed
  bool onePlane;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const Nv12Case& c, std::ostream* os) { *os << c.name; }

class Nv12ColourImageTest : public ::testing::TestWithParam<Nv12Case> {};

// Builds the expected packed planes first, then lays the same rows out at the case's stride, so
// both conversions should see identical samples.
TEST_P(Nv12ColourImageTest, EqualsTheComputeTaskByteForByte) {
  const Nv12Case& c = GetParam();
  // An odd height still needs a chroma row for its last luma row: 5 rows of luma take 3 of chroma.
  const int chromaRows = (c.height + 1) / 2;
  // For an odd width the conversion reads one byte past the last chroma row, so the packed buffer
  // needs room for it.
  const int extra = c.width % 2;
  const std::vector<unsigned char> y = randomBytes(static_cast<std::size_t>(c.width * c.height), 3);
  std::vector<unsigned char> uv =
      randomBytes(static_cast<std::size_t>(c.width * chromaRows + extra), 4);
  const int stride = c.stride < 0 ? c.width : c.stride;
  // The planes as delivered: rows at the stride, padding bytes that must not show.
  std::vector<unsigned char> lumaPlane(static_cast<std::size_t>(stride * c.height), 0x77);
  std::vector<unsigned char> chromaPlane(static_cast<std::size_t>(stride * chromaRows), 0x99);
  for (int r = 0; r < c.height; ++r)
    std::copy_n(y.begin() + r * c.width, c.width, lumaPlane.begin() + r * stride);
  for (int r = 0; r < chromaRows; ++r) {
    std::copy_n(uv.begin() + r * c.width, c.width, chromaPlane.begin() + r * stride);
  }
  if (c.stride < 0) {
    // The stride-based copy above moves whole rows only; taking uv as it is keeps the extra byte
    // of an odd width in the delivered plane.
    chromaPlane = uv;
  } else if (extra != 0) {
    // In a padded plane the byte after the last chroma row is padding, and fromCameraFrame picks
    // it up, so the expected data must hold the same byte. For 19 x 7 at stride 24 that is index 3
    // * 24 + 19 = 91 of 96. Without padding there is no such byte and 0 takes its place.
    uv.back() = stride > c.width
                    ? chromaPlane[static_cast<std::size_t>((chromaRows - 1) * stride + c.width)]
                    : 0;
  }
  // Declared outside the branch because the plane keeps a pointer into it until retainedFrame has
  // copied the bytes.
  std::vector<unsigned char> single;
  std::vector<CameraFramePlane> planes;
  if (c.onePlane) {
    single = lumaPlane;
    // In a one-plane frame the chroma begins right after stride * height luma bytes; for 17 x 5 at
    // stride 20 that is offset 100.
    single.insert(single.end(), chromaPlane.begin(), chromaPlane.end());
    planes = {planeOver(single, c.stride)};
  } else {
    planes = {planeOver(lumaPlane, c.stride), planeOver(chromaPlane, c.stride)};
  }
  const Image<unsigned char> image =
      Image<unsigned char>::fromCameraFrame(retainedFrame(3, c.width, c.height, planes));
  ASSERT_EQ(image.width, c.width);
  ASSERT_EQ(image.height, c.height);
  EXPECT_EQ(pixels(image), taskOnPackedPlanes(y, uv, c.width, c.height));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Nv12ColourImageTest,
    ::testing::Values(Nv12Case{"Packed", 32, 6, -1, false}, Nv12Case{"PackedOdd", 33, 5, -1, false},
                      Nv12Case{"Padded", 20, 6, 32, false}, Nv12Case{"PaddedOdd", 19, 7, 24, false},
                      Nv12Case{"OnePlane", 16, 4, -1, true},
                      Nv12Case{"OnePlanePadded", 17, 5, 20, true}),
    [](const ::testing::TestParamInfo<Nv12Case>& info) { return info.param.name; });

TEST(ColourImageFromCameraFrameTest, UnknownCodesAndBrokenFramesGiveTheEmptyImage) {
  const int width = 6, height = 4;
  const std::vector<unsigned char> bytes = randomBytes(4 * width * height, 5);
  // Every code here differs from 2, 3 and 5, the three that the conversion accepts.
  for (const int code : {0, 1, 4, 6, 7, 9, -1}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(isEmpty(Image<unsigned char>::fromCameraFrame(
        retainedFrame(code, width, height, {planeOver(bytes)}))));
  }
  struct Broken {
    const char* name;
    int32_t code;
    int width;
    int height;
    std::vector<CameraFramePlane> planes;
  };
  // Holds 23 bytes, one fewer than the 24 that a 6 x 4 grey frame needs.
  const std::vector<unsigned char> small =
      randomBytes(static_cast<std::size_t>(width * height - 1), 6);
  // Several sizes miss the limit by a single byte: RGB gets 71 of 72, the padded grey plane 47 of
  // 48, and the NV12 chroma 11 of 12. The huge frame exceeds the side limit and is refused before
  // an image is allocated for it.
  const std::vector<Broken> cases{
      {"no planes", 2, width, height, {}},
      {"null plane", 2, width, height, {CameraFramePlane(nullptr, width * height, 1, -1)}},
      {"negative size", 5, width, height, {planeOver(bytes, -1, -3)}},
      {"short grey plane", 2, width, height, {planeOver(small)}},
      {"short rgb plane", 5, width, height, {planeOver(bytes, -1, 3 * width * height - 1)}},
      {"stride below a row", 2, width, height, {planeOver(bytes, width - 1)}},
      {"padded rows past the end",
       2,
       width,
       height,
       {planeOver(bytes, 2 * width, 2 * width * height - 1)}},
      {"nv12 without chroma bytes", 3, width, height, {planeOver(small)}},
      {"nv12 short chroma",
       3,
       width,
       height,
       {planeOver(bytes, -1, width * height), planeOver(small, -1, width * height / 2 - 1)}},
      {"zero size", 2, 0, height, {planeOver(bytes)}},
      {"negative size", 2, -4, height, {planeOver(bytes)}},
      {"huge size", 2, 1 << 20, 1 << 20, {planeOver(bytes)}},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(isEmpty(
        Image<unsigned char>::fromCameraFrame(retainedFrame(c.code, c.width, c.height, c.planes))));
  }
  EXPECT_TRUE(isEmpty(Image<unsigned char>::fromCameraFrame(ManagedCameraFrame())));
  // A frame nobody retained has no planes to give.
  const CameraFrameMetadata metadata(60.0f, {width, height}, CameraPosition::Back, 2, 0);
  EXPECT_TRUE(isEmpty(Image<unsigned char>::fromCameraFrame(
      ManagedCameraFrame(CameraFrame(1, 0, metadata, {planeOver(bytes)})))));
}

}  // namespace
}  // namespace velmar
