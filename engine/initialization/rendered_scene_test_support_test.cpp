// The rendered scenes' supersampling: n x n rays a pixel average a texture the way a camera's
// pixel does, leave what is linear over a pixel as it was, and keep the depth of the centre ray.

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "engine/initialization/rendered_scene_test_support.h"

namespace velmar {
namespace {

using rendered_scene_test::render;
using rendered_scene_test::Scene;
using rendered_scene_test::TexturedRectangle;
using TooN::makeVector;

CameraModel_<float> smallCamera() {
  CameraModel_<float> camera;
  camera.setFromFieldOfView(160, 120, 60.0f);
  return camera;
}

// A texture whose value is `value(column, row)`.
template <typename Value>
Layer<unsigned char> texture(int width, int height, Value value) {
  Layer<unsigned char> image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) *image.pixelAddress(x, y) = value(x, y);
  }
  return image;
}

// Black or white stripes a texel wide, in an irregular (hashed) order, so that rays a few texels
// apart see unrelated stripes.
bool stripe(int column) { return ((static_cast<unsigned>(column) * 2654435761u) >> 13) & 1u; }

// Mean and standard deviation of the pixels with a surface behind them.
void spread(const Layer<unsigned char>& image, const Layer<float>& depth, double& mean,
            double& deviation, int& count) {
  double sum = 0.0;
  double squares = 0.0;
  count = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (!std::isfinite(*depth.pixelAddress(x, y))) continue;
      const double v = *image.pixelAddress(x, y);
      sum += v;
      squares += v * v;
      ++count;
    }
  }
  mean = count > 0 ? sum / count : 0.0;
  deviation = count > 0 ? std::sqrt(std::max(squares / count - mean * mean, 0.0)) : 0.0;
}

void expectSameDepth(const Layer<float>& a, const Layer<float>& b) {
  ASSERT_EQ(a.width, b.width);
  ASSERT_EQ(a.height, b.height);
  int differing = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const float da = *a.pixelAddress(x, y);
      const float db = *b.pixelAddress(x, y);
      if (!(da == db || (std::isinf(da) && std::isinf(db)))) ++differing;
    }
  }
  EXPECT_EQ(differing, 0);
}

// A texture linear in both directions, fronto-parallel and filling the view: the mean of a
// pixel's rays is its centre's value, so 3 x 3 rays give the single ray's image within the
// rounding, and the depth is the centre ray's.
TEST(RenderedSceneSupersamplingTest, LinearTextureRendersAsWithOneRay) {
  Scene scene;
  scene.rectangles.push_back(
      TexturedRectangle{makeVector(-2.0, -1.5, 2.0), makeVector(4.0, 0.0, 0.0),
                        makeVector(0.0, 3.0, 0.0),
                        texture(256, 200, [](int x, int y) { return (x + y) / 2; })});
  const TooN::SE3<float> identity;
  Layer<float> depth1;
  Layer<float> depth3;
  const Layer<unsigned char> one = render(scene, smallCamera(), identity, &depth1, 1);
  const Layer<unsigned char> three = render(scene, smallCamera(), identity, &depth3, 3);
  ASSERT_EQ(three.width, 160);
  ASSERT_EQ(three.height, 120);
  int worst = 0;
  for (int y = 0; y < one.height; ++y) {
    for (int x = 0; x < one.width; ++x) {
      worst = std::max(worst, std::abs(*one.pixelAddress(x, y) - *three.pixelAddress(x, y)));
    }
  }
  EXPECT_LE(worst, 1);
  EXPECT_NEAR(*depth3.pixelAddress(80, 60), 2.0f, 1e-5f);
  expectSameDepth(depth1, depth3);
}

// Fine stripes (a texel each) on a floor seen at 75-85 degrees from its normal: each pixel
// covers several stripes, so one ray a pixel picks black or white at random (aliasing), while
// 3 x 3 rays average them towards the grey a camera sees. The depth stays the centre ray's.
TEST(RenderedSceneSupersamplingTest, GrazingStripesAverageInsteadOfAliasing) {
  Scene scene;
  // The floor y = 0.3 below the camera, from z = 1 to 21, stripes across the viewing direction.
  scene.rectangles.push_back(TexturedRectangle{
      makeVector(-10.0, 0.3, 1.0), makeVector(0.0, 0.0, 20.0), makeVector(20.0, 0.0, 0.0),
      texture(4000, 8, [](int x, int) { return stripe(x) ? 255 : 0; })});
  const TooN::SE3<float> identity;
  Layer<float> depth1;
  Layer<float> depth3;
  const Layer<unsigned char> one = render(scene, smallCamera(), identity, &depth1, 1);
  const Layer<unsigned char> three = render(scene, smallCamera(), identity, &depth3, 3);
  double mean1 = 0.0, deviation1 = 0.0, mean3 = 0.0, deviation3 = 0.0;
  int count1 = 0, count3 = 0;
  spread(one, depth1, mean1, deviation1, count1);
  spread(three, depth3, mean3, deviation3, count3);
  ASSERT_GT(count1, 160 * 30);
  EXPECT_EQ(count1, count3);
  EXPECT_NEAR(mean1, 127.5, 20.0);
  EXPECT_NEAR(mean3, 127.5, 20.0);
  // The stripes run along the rows, so a pixel's rays meet three unrelated stripes, not nine:
  // about 1 / sqrt(3) of the spread is left (measured 121 and 59).
  EXPECT_GT(deviation1, 100.0);
  EXPECT_LT(deviation3, 0.6 * deviation1);
  expectSameDepth(depth1, depth3);
}

}  // namespace
}  // namespace velmar
