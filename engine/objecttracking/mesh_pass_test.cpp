#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "engine/objecttracking/edge_render_passes.h"

namespace velmar {
namespace {

using namespace edge_render;

constexpr int kSize = 16;

// Transforms that take a position straight to clip space (w = 1) with its z as linear depth,
// so tests place corners at exact screen positions.
RenderTransforms screenTransforms() {
  RenderTransforms transforms;
  transforms.modelViewProjection = TooN::Identity;
  transforms.linearDepthRow = TooN::makeVector(0.0f, 0.0f, 1.0f, 0.0f);
  return transforms;
}

// Model position of screen point (x, y) at depth z under screenTransforms().
void corner(std::vector<float>& positions, float x, float y, float z) {
  positions.insert(positions.end(), {2.0f * x / kSize - 1.0f, 1.0f - 2.0f * y / kSize, z});
}

TextureImage flatColour(float grey) {
  Texture texture;
  texture.diffuseReflectivity = TooN::makeVector(grey, grey, grey);
  return colourTexture(texture);
}

// A value in [0, 1] as the pass quantises it.
unsigned char unorm8Of(float value) {
  return static_cast<unsigned char>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
}

std::vector<bool> coverage(const FrameImages& images) {
  std::vector<bool> covered(images.depth.size());
  for (std::size_t i = 0; i < covered.size(); ++i) covered[i] = images.depth[i] < 1.0f;
  return covered;
}

// A textured model renders the same whatever the layout its picture was stored in: grey and
// RGB pictures give the texels of their RGBA form, never the flat reflectivity colour.
TEST(MeshPassTest, GreyAndRgbTexturesGiveTheTexelsOfTheirRgbaForm) {
  constexpr int kWidth = 5;
  constexpr int kHeight = 3;
  std::vector<unsigned char> grey(kWidth * kHeight);
  std::vector<unsigned char> rgb(kWidth * kHeight * 3);
  std::vector<unsigned char> rgbaOfGrey(kWidth * kHeight * 4);
  std::vector<unsigned char> rgbaOfRgb(kWidth * kHeight * 4);
  for (int i = 0; i < kWidth * kHeight; ++i) {
    const auto value = static_cast<unsigned char>(17 * i);
    grey[static_cast<std::size_t>(i)] = value;
    const unsigned char colour[3] = {value, static_cast<unsigned char>(255 - value),
                                     static_cast<unsigned char>(3 * i)};
    for (int c = 0; c < 3; ++c) {
      rgb[static_cast<std::size_t>(3 * i + c)] = colour[c];
      rgbaOfRgb[static_cast<std::size_t>(4 * i + c)] = colour[c];
      rgbaOfGrey[static_cast<std::size_t>(4 * i + c)] = value;
    }
    rgbaOfRgb[static_cast<std::size_t>(4 * i + 3)] = 255;
    rgbaOfGrey[static_cast<std::size_t>(4 * i + 3)] = 255;
  }
  struct Case {
    const char* name;
    const unsigned char* picture;
    int32_t bufferType;
    const std::vector<unsigned char>* rgbaForm;
  };
  const Case cases[] = {
      {"grey", grey.data(), BufferType::Grey, &rgbaOfGrey},
      {"rgb", rgb.data(), BufferType::Rgb, &rgbaOfRgb},
      {"rgba of grey", rgbaOfGrey.data(), BufferType::Rgba, &rgbaOfGrey},
      {"rgba of rgb", rgbaOfRgb.data(), BufferType::Rgba, &rgbaOfRgb},
  };
  for (const Case& c : cases) {
    Texture texture;
    texture.diffuseReflectivity = TooN::makeVector(0.2f, 0.4f, 0.6f);
    texture.diffuseTexImage = Layer<unsigned char>(kWidth, kHeight, c.picture, c.bufferType);
    const TextureImage image = colourTexture(texture);
    EXPECT_EQ(image.width, kWidth) << c.name;
    EXPECT_EQ(image.height, kHeight) << c.name;
    EXPECT_EQ(image.channels, 4) << c.name;
    EXPECT_EQ(image.texels, *c.rgbaForm) << c.name;
  }
}

TEST(MeshPassTest, TrianglesSharingAnEdgeCoverEachPixelOnce) {
  // The shared diagonal runs through the pixel centres (k + 0.5, k + 0.5).
  std::vector<float> first;
  corner(first, 2, 2, 0.5f);
  corner(first, 10, 2, 0.5f);
  corner(first, 10, 10, 0.5f);
  std::vector<float> second;
  corner(second, 2, 2, 0.5f);
  corner(second, 10, 10, 0.5f);
  corner(second, 2, 10, 0.5f);
  const std::vector<float> uv(6, 0.0f);
  const TextureImage colour = flatColour(0.5f);
  const TextureImage mask = maskTexture(nullptr);
  FrameImages a;
  FrameImages b;
  meshPass(screenTransforms(), kSize, kSize, {{&first, &uv, &colour, &mask}}, a);
  meshPass(screenTransforms(), kSize, kSize, {{&second, &uv, &colour, &mask}}, b);
  const std::vector<bool> coveredA = coverage(a);
  const std::vector<bool> coveredB = coverage(b);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * kSize + x;
      const bool inQuad = x >= 2 && x < 10 && y >= 2 && y < 10;
      EXPECT_EQ(static_cast<int>(coveredA[i]) + static_cast<int>(coveredB[i]), inQuad ? 1 : 0)
          << x << ", " << y;
    }
  }
}

TEST(MeshPassTest, EqualDepthLaterFragmentWinsAndEmptyDrawsAreSkipped) {
  std::vector<float> triangle;
  corner(triangle, 0, 0, 0.25f);
  corner(triangle, 16, 0, 0.25f);
  corner(triangle, 0, 16, 0.25f);
  const std::vector<float> uv(6, 0.5f);
  const std::vector<float> none;
  const TextureImage dark = flatColour(0.2f);
  const TextureImage light = flatColour(0.8f);
  const TextureImage mask = maskTexture(nullptr);
  FrameImages images;
  meshPass(screenTransforms(), kSize, kSize,
           {{&triangle, &uv, &dark, &mask}, {&triangle, &uv, &light, &mask},
            {&none, &none, &dark, &mask}},
           images);
  const unsigned char* pixel = &images.frame[(3 * kSize + 3) * 4];
  // The untextured texture is 8 x 8 of its diffuse colour: grey floor(0.8 x 255) / 255.
  const float grey = std::floor(0.8f * 255.0f) / 255.0f;
  EXPECT_NEAR(pixel[2], 0.4960784f * grey * 255.0f, 0.6f);
  // Depth 0.25: R = floor(63.75) / 255, G = 0.75.
  EXPECT_EQ(pixel[0], 63);
  EXPECT_EQ(pixel[1], 191);
  EXPECT_EQ(pixel[3], 255);
  // The background keeps the clear value, whose depth reads as 1 + 1/255.
  const unsigned char* background = &images.frame[(15 * kSize + 15) * 4];
  EXPECT_EQ(background[0], 255);
  EXPECT_EQ(background[1], 255);
  EXPECT_EQ(background[2], 0);
  EXPECT_FLOAT_EQ(background[0] / 255.0f + background[1] / 255.0f / 255.0f, 1.0f + 1.0f / 255.0f);
  EXPECT_EQ(images.depth[15 * kSize + 15], 1.0f);
}

// Two quads crossing in depth, drawn in both orders: each pixel keeps the nearer fragment's
// depth and colour, whichever was drawn last.
TEST(MeshPassTest, CrossingTrianglesKeepTheNearerFragmentPerPixel) {
  // Depth runs from 0.2 to 0.8 left to right on one and from 0.8 to 0.2 on the other; they
  // meet at x = 8, between pixel centres.
  std::vector<float> rising;
  corner(rising, 0, 0, 0.2f);
  corner(rising, 16, 0, 0.8f);
  corner(rising, 0, 16, 0.2f);
  corner(rising, 16, 0, 0.8f);
  corner(rising, 16, 16, 0.8f);
  corner(rising, 0, 16, 0.2f);
  std::vector<float> falling = rising;
  for (std::size_t k = 2; k < falling.size(); k += 3) falling[k] = 1.0f - falling[k];
  const std::vector<float> uv(12, 0.5f);
  const TextureImage dark = flatColour(0.2f);
  const TextureImage light = flatColour(0.8f);
  const TextureImage mask = maskTexture(nullptr);
  const unsigned char darkBlue = unorm8Of(0.4960784f * std::floor(0.2f * 255.0f) / 255.0f);
  const unsigned char lightBlue = unorm8Of(0.4960784f * std::floor(0.8f * 255.0f) / 255.0f);
  for (const bool risingFirst : {true, false}) {
    SCOPED_TRACE(risingFirst ? "rising first" : "falling first");
    std::vector<MeshDraw> draws = {{&rising, &uv, &dark, &mask}, {&falling, &uv, &light, &mask}};
    if (!risingFirst) std::swap(draws[0], draws[1]);
    FrameImages images;
    meshPass(screenTransforms(), kSize, kSize, draws, images);
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * kSize + x;
        const float depthRising = 0.2f + 0.6f * (x + 0.5f) / kSize;
        const float depthFalling = 1.0f - depthRising;
        EXPECT_NEAR(images.depth[i], std::min(depthRising, depthFalling), 1e-5f) << x << ", " << y;
        const bool risingNearer = depthRising < depthFalling;
        EXPECT_EQ(images.frame[i * 4 + 2], risingNearer ? darkBlue : lightBlue) << x << ", " << y;
        const float linear = images.frame[i * 4] / 255.0f + images.frame[i * 4 + 1] / 65025.0f;
        EXPECT_NEAR(linear, risingNearer ? depthRising : depthFalling, 1.5f / 65025.0f);
      }
    }
  }
}

TEST(MeshPassTest, MaskedTextureSetsTheUpperHalfOfBlue) {
  std::vector<float> triangle;
  corner(triangle, 0, 0, 0.5f);
  corner(triangle, 16, 0, 0.5f);
  corner(triangle, 0, 16, 0.5f);
  const std::vector<float> uv(6, 0.5f);
  const TextureImage black = flatColour(0.0f);
  Layer<bool> layer(2, 2);
  for (int i = 0; i < 4; ++i) layer.data[i] = true;
  const TextureImage mask = maskTexture(&layer);
  FrameImages images;
  meshPass(screenTransforms(), kSize, kSize, {{&triangle, &uv, &black, &mask}}, images);
  EXPECT_EQ(images.frame[(2 * kSize + 2) * 4 + 2], 128);
}

TEST(MeshPassTest, TiltedQuadDepthAndTextureCoordinatesMatchThePlane) {
  const int width = 64;
  const int height = 48;
  const float nearPlane = 1.0f;
  const float farPlane = 3.0f;
  const TooN::Matrix<4, 4, float> p = projection(width, height, 60.0f, nearPlane, farPlane);
  // A plane through (0, 0, 2) tilted about both axes, seen by the identity pose.
  const TooN::SE3<float> pose;
  const RenderTransforms transforms = renderTransforms(pose, p, nearPlane, farPlane);
  const TooN::Vector<3, float> normal = TooN::unit(TooN::makeVector(0.3f, -0.2f, 1.0f));
  const float offset = normal * TooN::makeVector(0.0f, 0.0f, 2.0f);
  const auto onPlane = [&](float x, float y) {
    return TooN::makeVector(x, y, (offset - normal[0] * x - normal[1] * y) / normal[2]);
  };
  std::vector<float> positions;
  for (const auto& c : {onPlane(-1, -1), onPlane(1, -1), onPlane(1, 1), onPlane(-1, -1),
                        onPlane(1, 1), onPlane(-1, 1)}) {
    positions.insert(positions.end(), {c[0], c[1], c[2]});
  }
  // Texture coordinates follow the plane's x and y: (u, v) = ((x + 1) / 2, (y + 1) / 2).
  std::vector<float> uv;
  for (std::size_t k = 0; k < positions.size(); k += 3) {
    uv.insert(uv.end(), {(positions[k] + 1.0f) / 2.0f, (positions[k + 1] + 1.0f) / 2.0f});
  }
  const TextureImage colour = flatColour(0.5f);
  const TextureImage mask = maskTexture(nullptr);
  FrameImages images;
  images.keepTexCoords = true;
  meshPass(transforms, width, height, {{&positions, &uv, &colour, &mask}}, images);
  ASSERT_EQ(images.texCoords.size(), 2u * width * height);
  int checked = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * width + x;
      if (images.depth[i] >= 1.0f) {
        EXPECT_TRUE(std::isnan(images.texCoords[2 * i]));
        continue;
      }
      const float nx = (2.0f * (x + 0.5f) / width - 1.0f - p(0, 2)) / p(0, 0);
      const float ny = (1.0f - 2.0f * (y + 0.5f) / height - p(1, 2)) / p(1, 1);
      const float z = offset / (normal * TooN::makeVector(nx, ny, 1.0f));
      EXPECT_NEAR(images.depth[i], p(2, 2) + p(2, 3) / z, 1e-5f) << x << ", " << y;
      const unsigned char* pixel = &images.frame[i * 4];
      const float linear = pixel[0] / 255.0f + pixel[1] / 65025.0f;
      EXPECT_NEAR(linear, (z - nearPlane) / (farPlane - nearPlane), 1.5f / 65025.0f);
      // Perspective-correct: the coordinates of the plane point the pixel centre's ray meets.
      EXPECT_NEAR(images.texCoords[2 * i], (nx * z + 1.0f) / 2.0f, 1e-4f) << x << ", " << y;
      EXPECT_NEAR(images.texCoords[2 * i + 1], (ny * z + 1.0f) / 2.0f, 1e-4f) << x << ", " << y;
      ++checked;
    }
  }
  EXPECT_GT(checked, width * height / 2);
}

TEST(MeshPassTest, TrianglesAreClippedAtTheNearPlane) {
  const int width = 32;
  const int height = 32;
  const TooN::Matrix<4, 4, float> p = projection(width, height, 90.0f, 1.0f, 5.0f);
  const RenderTransforms transforms = renderTransforms(TooN::SE3<float>(), p, 1.0f, 5.0f);
  // A floor triangle running from behind the camera to beyond the near plane.
  const std::vector<float> positions = {-1.0f, 0.5f, -2.0f, 1.0f, 0.5f, -2.0f, 0.0f, 0.5f, 4.0f};
  const std::vector<float> uv(6, 0.0f);
  const TextureImage colour = flatColour(0.5f);
  const TextureImage mask = maskTexture(nullptr);
  FrameImages images;
  meshPass(transforms, width, height, {{&positions, &uv, &colour, &mask}}, images);
  int covered = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float depth = images.depth[static_cast<std::size_t>(y) * width + x];
      if (depth >= 1.0f) continue;
      ++covered;
      EXPECT_GE(depth, 0.0f);
      EXPECT_GT(y, height / 2) << "the floor lies below the horizon";
    }
  }
  EXPECT_GT(covered, 10);
}

// Hostile texture coordinates and screen positions (huge, infinite, not a number) reach
// no float-to-integer conversion out of range (the sanitizer tree checks it) and no texel
// outside its image.
// Pixels are shaded in runs of one owner, several at a time: a pixel's texel and texture
// coordinates must not depend on its neighbours. A tilted, textured and masked quad is drawn
// alone and again with a one-pixel triangle in front at each column of a row (which cuts the
// quad's runs at every phase); every other pixel must keep its texel and coordinates bit for
// bit. Texture coordinates in range and far beyond it (where the sampling leaves its integer
// path) both.
TEST(MeshPassTest, APixelShadesAlikeWhateverItsNeighbours) {
  Texture texture;
  Layer<unsigned char> picture(7, 5, nullptr, BufferType::Rgb);
  for (int i = 0; i < 7 * 5 * 3; ++i) picture.data[i] = static_cast<unsigned char>(37 * i + 11);
  texture.diffuseTexImage = picture;
  const TextureImage colour = colourTexture(texture);
  Layer<bool> maskLayer(3, 3);
  for (int i = 0; i < 9; ++i) maskLayer.data[i] = i % 2 == 0;
  const TextureImage mask = maskTexture(&maskLayer);
  std::vector<float> quad;
  corner(quad, 0, 0, 0.3f);
  corner(quad, 16, 0, 0.5f);
  corner(quad, 16, 16, 0.9f);
  corner(quad, 0, 0, 0.3f);
  corner(quad, 16, 16, 0.9f);
  corner(quad, 0, 16, 0.6f);
  const std::vector<float> inRange = {-0.1f, 0.05f, 1.2f, -0.2f, 0.9f, 1.1f,
                                      -0.1f, 0.05f, 0.9f, 1.1f,  0.1f, 0.95f};
  const std::vector<float> huge = {-0.1f, 2e7f, 3e7f, -0.2f, 0.9f, 1.1f,
                                   -0.1f, 2e7f, 0.9f, 1.1f, -4e7f, 0.95f};
  for (const std::vector<float>* uv : {&inRange, &huge}) {
    FrameImages alone;
    alone.keepTexCoords = true;
    meshPass(screenTransforms(), kSize, kSize, {{&quad, uv, &colour, &mask}}, alone);
    const int row = 7;
    for (int column = 0; column < kSize; ++column) {
      SCOPED_TRACE(testing::Message() << (uv == &huge ? "huge" : "in range") << ", column "
                                      << column);
      // The blocker covers pixel centre (column + 0.5, row + 0.5) only, nearer than the quad.
      std::vector<float> blocker;
      const float x = static_cast<float>(column);
      corner(blocker, x + 0.2f, row + 0.2f, 0.1f);
      corner(blocker, x + 0.9f, row + 0.2f, 0.1f);
      corner(blocker, x + 0.2f, row + 0.9f, 0.1f);
      const std::vector<float> blockerUv(6, 0.5f);
      FrameImages blocked;
      blocked.keepTexCoords = true;
      meshPass(screenTransforms(), kSize, kSize,
               {{&quad, uv, &colour, &mask}, {&blocker, &blockerUv, &colour, &mask}}, blocked);
      const std::size_t covered = static_cast<std::size_t>(row * kSize + column);
      ASSERT_EQ(blocked.owners[covered], 2);
      for (std::size_t pixel = 0; pixel < alone.owners.size(); ++pixel) {
        if (pixel == covered) continue;
        ASSERT_EQ(blocked.owners[pixel], alone.owners[pixel]) << "pixel " << pixel;
        for (std::size_t k = 0; k < 4; ++k) {
          ASSERT_EQ(blocked.frame[4 * pixel + k], alone.frame[4 * pixel + k]) << "pixel " << pixel;
        }
        for (std::size_t k = 0; k < 2; ++k) {
          ASSERT_EQ(std::bit_cast<uint32_t>(blocked.texCoords[2 * pixel + k]),
                    std::bit_cast<uint32_t>(alone.texCoords[2 * pixel + k]))
              << "pixel " << pixel;
        }
      }
    }
  }
}

TEST(MeshPassTest, HugeAndNonFiniteAttributesAreClampedBeforeConversion) {
  const float nan = std::nanf("");
  const float infinity = std::numeric_limits<float>::infinity();
  const float values[] = {3e38f, -3e38f, 1e10f, infinity, -infinity, nan};
  const TextureImage colour = flatColour(0.5f);
  const TextureImage mask = maskTexture(nullptr);
  for (const float value : values) {
    SCOPED_TRACE(value);
    std::vector<float> triangle;
    corner(triangle, 1, 1, 0.5f);
    corner(triangle, 14, 1, 0.5f);
    corner(triangle, 1, 14, 0.5f);
    const std::vector<float> uv = {value, 0.0f, 0.5f, value, value, value};
    FrameImages images;
    meshPass(screenTransforms(), kSize, kSize, {{&triangle, &uv, &colour, &mask}}, images);
    EXPECT_FALSE(images.overBudget);
    // A corner far off screen: the triangle's box is clamped to the image.
    std::vector<float> far = triangle;
    far[0] = value;
    FrameImages farImages;
    meshPass(screenTransforms(), kSize, kSize, {{&far, &uv, &colour, &mask}}, farImages);
  }
}

// Many triangles covering the whole frame cost triangles times pixels: the pass stops at its
// budget and says so; a frame within it is drawn whole.
TEST(MeshPassTest, DrawingStopsAtTheFragmentBudget) {
  const int size = 256;
  const auto fullScreen = [](std::vector<float>& positions, float z) {
    positions.insert(positions.end(), {-1.0f, -1.0f, z, 3.0f, -1.0f, z, -1.0f, 3.0f, z});
  };
  const TextureImage colour = flatColour(0.5f);
  const TextureImage mask = maskTexture(nullptr);
  struct Case {
    int triangles;
    bool overBudget;
  };
  const int64_t budget = kMaxFragmentsPerPixel * size * size + kMinFragmentBudget;
  const int perTriangle = size * size;
  const Case cases[] = {{8, false},
                        {static_cast<int>(budget / perTriangle), false},
                        {static_cast<int>(budget / perTriangle) + 1, true},
                        {100000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.triangles);
    std::vector<float> positions;
    for (int i = 0; i < c.triangles; ++i) fullScreen(positions, 0.5f);
    const std::vector<float> uv(positions.size() / 3 * 2, 0.25f);
    FrameImages images;
    meshPass(screenTransforms(), size, size, {{&positions, &uv, &colour, &mask}}, images);
    EXPECT_EQ(images.overBudget, c.overBudget);
    EXPECT_LT(images.depth[0], 1.0f);  // the first triangles are drawn either way
  }
}

}  // namespace
}  // namespace velmar
