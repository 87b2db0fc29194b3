/*
 * Checks which pixels gradientPass() marks as edges, and in which direction, on small synthetic
 * frames. Each case describes its scene as a function from pixel to surface; frameOf() packs that
 * into bytes for the pass, and at() unpacks one pixel of the result. planeDepth() builds sloping
 * surfaces from the same parameters() the pass is given, so both use one geometry.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "engine/objecttracking/edge_render_passes.h"

namespace velmar {
namespace {

using namespace edge_render;

constexpr int kWidth = 40;
constexpr int kHeight = 30;
constexpr float kNear = 1.0f;
constexpr float kFar = 3.0f;

struct Surface {
  bool background = false;
  float depth = 0.5f;  // linear depth in [0, 1]
  float grey = 0.5f;
  bool masked = false;
};

// A frame as pass 1 writes it, from a surface per pixel.
FrameImages frameOf(const std::function<Surface(int, int)>& surfaceAt) {
  FrameImages images;
  images.width = kWidth;
  images.height = kHeight;
  images.frame.resize(kWidth * kHeight * 4);
  images.depth.assign(kWidth * kHeight, 1.0f);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      unsigned char* pixel = &images.frame[(y * kWidth + x) * 4];
      const Surface s = surfaceAt(x, y);
      if (s.background) {
        // No depth in [0, 1] encodes to 255, 255: a depth of 1 gives 255, 0.
        pixel[0] = 255;
        pixel[1] = 255;
        pixel[2] = 0;
      } else {
        // Depth is split into a high byte and a fraction: 0.5 gives 127.5, so bytes 127 and 128.
        // The cast goes through int because converting a float of 256 or more straight to unsigned
        // char is undefined.
        const float high = std::floor(255.0f * s.depth);
        // The high byte wraps for depths past 1, as the expected edges assume.
        pixel[0] = static_cast<unsigned char>(static_cast<int>(high));
        pixel[1] = static_cast<unsigned char>(std::lround((255.0f * s.depth - high) * 255.0f));
        // Grey fills the lower half of the byte and the mask adds 127.5: grey 0.5 is 63 unmasked
        // and 191 masked.
        pixel[2] = static_cast<unsigned char>(
            std::lround((0.4960784f * s.grey + (s.masked ? 0.5f : 0.0f)) * 255.0f));
      }
      pixel[3] = 255;
    }
  }
  return images;
}

GradientParameters parameters() {
  const TooN::Matrix<4, 4, float> p = projection(kWidth, kHeight, 60.0f, kNear, kFar);
  GradientParameters g;
  g.nearPlane = kNear;
  g.farPlane = kFar;
  g.xProjection = 1.0f / p(0, 0);
  g.yProjection = 1.0f / p(1, 1);
  return g;
}

// Linear depth of the plane z = z0 + slope X (camera space) at pixel (x, y).
float planeDepth(int x, float z0, float slope) {
  const GradientParameters g = parameters();
  const float nx = 2.0f * (x + 0.5f) / kWidth - 1.0f;
  // Solves z = z0 + slope X with X = nx * xProjection * z; with slope 0 and z0 = 2 the depth is
  // 0.5 at every x.
  const float z = z0 / (1.0f - slope * nx * g.xProjection);
  return (z - kNear) / (kFar - kNear);
}

struct Read {
  bool edge;
  float dx, dy;
};

Read at(const std::vector<unsigned char>& gradient, int x, int y) {
  const unsigned char* pixel = &gradient[(y * kWidth + x) * 4];
  // Bytes 0 and 255 decode to -1 and 1. Zero falls between 127 and 128, each about 0.004 off,
  // which the test's 0.02 tolerance absorbs.
  return {pixel[0] > 127, 2.0f * (pixel[1] / 255.0f - 0.5f), 2.0f * (pixel[2] / 255.0f - 0.5f)};
}

TEST(GradientPassTest, EdgesOfTextureSilhouetteAndShape) {
  struct Case {
    const char* name;
    std::function<Surface(int, int)> surface;
    int x, y;
    bool edge;
    float dx, dy;  // expected direction when an edge (0, 0: not checked)
  };
  const Case cases[] = {
      {"flat untextured surface", [](int, int) { return Surface{}; }, 20, 15, false, 0, 0},
      {"silhouette of an untextured square against the background",
       [](int x, int) { return x < 20 ? Surface{} : Surface{true}; }, 20, 15, true, -1, 0},
      {"grey step, brighter below (gradient points down)",
       [](int, int y) { return Surface{false, 0.5f, y >= 15 ? 0.9f : 0.1f}; }, 10, 15, true, 0,
       -1},
      {"grey step entirely in masked texture",
       [](int, int y) { return Surface{false, 0.5f, y >= 15 ? 0.9f : 0.1f, true}; }, 10, 15,
       false, 0, 0},
      {"grey step beside unmasked texture",
       [](int x, int y) { return Surface{false, 0.5f, y >= 15 ? 0.9f : 0.1f, x > 11}; }, 10, 15,
       true, 0, -1},
      {"uniformly tilted plane",
       [](int x, int) { return Surface{false, planeDepth(x, 2.0f, 0.8f)}; }, 20, 15, false, 0,
       0},
      {"crease between two planes",
       [](int x, int) {
         // The two depths mirror each other about the image centre, so columns 19 and 20 are
         // equally deep and only the slope changes there.
         return Surface{false, x < 20 ? planeDepth(x, 2.0f, 1.5f) : planeDepth(x, 2.0f, -1.5f)};
       },
       20, 15, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameImages images = frameOf(c.surface);
    std::vector<unsigned char> gradient;
    gradientPass(images, parameters(), gradient);
    const Read read = at(gradient, c.x, c.y);
    EXPECT_EQ(read.edge, c.edge);
    if (c.edge && (c.dx != 0.0f || c.dy != 0.0f)) {
      EXPECT_NEAR(read.dx, c.dx, 0.02f);
      EXPECT_NEAR(read.dy, c.dy, 0.02f);
    }
    if (!c.edge) {
      // A non-edge pixel holds 0 here, which at() would decode as -1, so a direction means
      // something only on an edge.
      EXPECT_EQ(gradient[(c.y * kWidth + c.x) * 4 + 1], 0);
      EXPECT_EQ(gradient[(c.y * kWidth + c.x) * 4 + 3], 255);
    }
  }
}

}  // namespace
}  // namespace velmar
