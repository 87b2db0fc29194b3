/*
 * Draws camera frames through the ring, data source, converter and renderer onto a headless GL
 * surface and checks what comes out. Most tests push a frame, clear to blue, render and read the
 * pixels back, so a blue level still at 255 shows that nothing was drawn. Picture geometry is
 * compared with a separate model that maps surface pixels back to image points; texture
 * coordinates are also checked directly in the vertex array. Each test calls SetUpSurface first,
 * because the renderer needs a current context from its construction to its destruction.
 */
#include "platform/rendering/camera_frame_renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/rendering/rendering_test_support.h"
#include "sdk/core/camera_parameters.h"
#include "sdk/core/runtime_parameters.h"

namespace zentavio::platform {
namespace {

using testing::makeCameraFrame;
using testing::RampImage;

constexpr int kNv12 = 3;
constexpr int kRgb = 5;
constexpr int kRgba = 6;

// One camera-frame renderer over a ring, on a headless surface of its own.
class CameraFrameRendererFixture : public ::testing::Test {
 protected:
  void SetUpSurface(int width, int height) {
    context_ = testing::makeCurrentHeadlessContext(width, height);
    // The skip returns from this helper only, not from the test that called it. That is why each
    // test looks at context_ again and returns by itself; without that check it would go on with a
    // null renderer_.
    if (!context_) GTEST_SKIP() << "no EGL display on this machine";
    width_ = width;
    height_ = height;
    glViewport(0, 0, width, height);
    runtime_.setSurfaceSize(sdk::Size<int>(width, height));
    renderer_ = std::make_unique<GlCameraFrameRenderer>();
    // The source keeps bare pointers to the ring and the converter, and the parameter objects are
    // made from pointers to fixture members. These members must therefore outlive the renderer; it
    // is declared last and also reset in TearDown.
    renderer_->setDataSource(std::make_unique<ManagedCameraFrameDataSource>(
        &ring_, &converter_, sdk::RuntimeParameters(&runtime_), sdk::CameraParameters(&camera_)));
  }
  void TearDown() override {
    // The renderer goes before the context is released, since deleting its GL objects needs the
    // context current.
    renderer_.reset();
    if (context_) context_->releaseCurrent();
  }

  // Clears to opaque blue, draws once and returns the surface as RGBA bytes, top row first. The
  // default of -1 names no pushed frame id; tests that use it after a push expect the pushed frame
  // to be drawn.
  std::vector<unsigned char> drawAndRead(int frameIndex = -1) {
    glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    renderer_->render(frameIndex);
    return testing::readTopDown(width_, height_);
  }

  std::unique_ptr<EglRenderingContext> context_;
  int width_ = 0;
  int height_ = 0;
  sdk::RuntimeParametersInternal runtime_;
  sdk::CameraParametersInternal camera_;
  ManagedCameraFrameRingBuffer ring_{5};
  GlManagedCameraFrameConverter converter_;
  std::unique_ptr<GlCameraFrameRenderer> renderer_;
};

// Where a surface pixel's centre falls in the camera image, by what the picture should show: the
// image mirrored left to right for the front camera, turned clockwise by the angle, scaled to
// cover the surface without distortion and centred (the overflowing side cropped).
struct ImagePoint {
  double x;
  double y;
};
ImagePoint expectedImagePoint(int px, int py, int surfaceWidth, int surfaceHeight, int imageWidth,
                              int imageHeight, int angle, bool front) {
  // A quarter turn swaps the sides of the picture, so the scale must be taken from the swapped
  // sizes.
  const bool upright = angle == 90 || angle == 270;
  const double shownWidth = upright ? imageHeight : imageWidth;
  const double shownHeight = upright ? imageWidth : imageHeight;
  // The larger ratio covers the surface; the smaller one would leave bars. For 48 x 24 on 30 x 40
  // without a turn, max(0.625, 1.667) shows the image 80 x 40, and 25 pixels are cropped on the
  // left and on the right.
  const double scale = std::max(surfaceWidth / shownWidth, surfaceHeight / shownHeight);
  // In the shown (turned) picture.
  const double sx = (px + 0.5 - surfaceWidth / 2.0) / scale + shownWidth / 2.0;
  const double sy = (py + 0.5 - surfaceHeight / 2.0) / scale + shownHeight / 2.0;
  // Undo the clockwise turn.
  double x = sx;
  double y = sy;
  // After a clockwise quarter turn the top left of the picture is the bottom left of the image:
  // (sx, sy) = (0, 0) leads to x = 0, y = shownWidth, which is the image height.
  if (angle == 90) {
    x = sy;
    y = shownWidth - sx;
  } else if (angle == 180) {
    x = shownWidth - sx;
    y = shownHeight - sy;
  } else if (angle == 270) {
    x = shownHeight - sy;
    y = sx;
  }
  // The picture is mirrored before it is turned, so going backwards the mirror is undone last and
  // along the image's own width, whatever the angle.
  if (front) x = imageWidth - x;
  return {x - 0.5, y - 0.5};  // texel-centre coordinates
}

struct DrawCase {
  int colorSpace;
  bool front;
  int angle;
};

std::string caseName(const DrawCase& c) {
  const char* space = c.colorSpace == kNv12 ? "NV12" : (c.colorSpace == kRgb ? "RGB" : "RGBA");
  return std::string(space) + (c.front ? " front " : " back ") + std::to_string(c.angle);
}

// Runs 3 colour spaces x 2 cameras x 4 angles = 24 cases on one renderer and one ring. Each case
// therefore also shows that no angle, mirroring or shader program of the case before it is left
// over.
TEST_F(CameraFrameRendererFixture, DrawsTheFrameCroppedTurnedAndMirroredOnAnotherAspect) {
  // A 48 x 24 camera image on a 30 x 40 surface: upright the image overflows left and right,
  // turned by 90 or 270 degrees it overflows top and bottom.
  SetUpSurface(30, 40);
  if (!context_) return;
  const RampImage image{48, 24};
  // Per-pixel tolerance in levels: bilinear sampling of a ramp is exact up to byte rounding;
  // NV12 adds the rounding of Y, U and V through the conversion matrix.
  const int rgbTolerance = 3;
  const int nv12Tolerance = 6;
  std::vector<DrawCase> cases;
  for (int space : {kRgba, kRgb, kNv12}) {
    for (bool front : {false, true}) {
      for (int angle : {0, 90, 180, 270}) cases.push_back({space, front, angle});
    }
  }
  int frameId = 0;
  for (const DrawCase& c : cases) {
    const std::vector<unsigned char> bytes =
        c.colorSpace == kNv12 ? image.nv12() : image.rgb(c.colorSpace == kRgba ? 4 : 3);
    // The camera position travels with the frame here; camera_ is not touched in this test.
    const sdk::CameraPosition position =
        c.front ? sdk::CameraPosition::Front : sdk::CameraPosition::Back;
    runtime_.setCameraToSurfaceAngle(static_cast<float>(c.angle));
    ring_.push(makeCameraFrame(frameId, c.colorSpace, image.width, image.height, bytes, position));
    const std::vector<unsigned char> pixels = drawAndRead(frameId);
    ++frameId;
    const int tolerance = c.colorSpace == kNv12 ? nv12Tolerance : rgbTolerance;
    // Only the largest error of a case is kept with its pixel, so a wrong turn gives one readable
    // failure instead of up to 1200, one for each pixel.
    int worst = 0;
    int worstX = 0;
    int worstY = 0;
    for (int py = 0; py < height_; ++py) {
      for (int px = 0; px < width_; ++px) {
        const ImagePoint at = expectedImagePoint(px, py, width_, height_, image.width, image.height,
                                                 c.angle, c.front);
        // Sampling clamps at the outermost texel centres.
        const double x = std::clamp(at.x, 0.0, image.width - 1.0);
        // Points can fall up to half a texel outside the outermost centres: y = 23.1 in the
        // example above becomes 23, the last row.
        const double y = std::clamp(at.y, 0.0, image.height - 1.0);
        const unsigned char* p = pixels.data() + (static_cast<size_t>(py) * width_ + px) * 4;
        // Red depends on x alone and green on y alone, so a red error points to a horizontal
        // mistake and a green one to a vertical mistake. Blue is constant, and alpha has to be 255
        // for each colour space.
        const int errors[4] = {std::abs(p[0] - static_cast<int>(std::lround(image.red(x)))),
                               std::abs(p[1] - static_cast<int>(std::lround(image.green(y)))),
                               std::abs(p[2] - static_cast<int>(RampImage::kBlue)),
                               std::abs(p[3] - 255)};
        for (int e : errors) {
          if (e > worst) {
            worst = e;
            worstX = px;
            worstY = py;
          }
        }
      }
    }
    EXPECT_LE(worst, tolerance) << caseName(c) << " at pixel (" << worstX << ", " << worstY << ")";
  }
}

// Image and surface are both 2 x 2, so the scale is 1 and each pixel centre meets a texel centre.
// Nothing is blended, which allows an exact comparison.
TEST_F(CameraFrameRendererFixture, UploadsRgbFramesWithoutAlphaAndRowsWithAStride) {
  SetUpSurface(2, 2);
  if (!context_) return;
  // A rowStride of -1 stands for packed rows. With 8 bytes a row, 6 carry pixels and 2 are
  // padding; the last row has no padding, so 8 + 6 = 14 bytes must be enough. The RGBA case has
  // alpha 0 in its source, yet 255 is expected on the surface.
  const struct {
    const char* name;
    int colorSpace;
    int rowStride;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"RGB packed", kRgb, -1, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120}},
      {"RGB rows 8 bytes apart",
       kRgb,
       8,
       {10, 20, 30, 40, 50, 60, 0, 0, 70, 80, 90, 100, 110, 120}},
      {"RGBA packed", kRgba, -1, {10, 20, 30, 0, 40, 50, 60, 0, 70, 80, 90, 0, 100, 110, 120, 0}},
  };
  int frameId = 0;
  for (const auto& c : cases) {
    ring_.push(makeCameraFrame(frameId, c.colorSpace, 2, 2, c.bytes, sdk::CameraPosition::Back,
                               c.rowStride));
    const std::vector<unsigned char> pixels = drawAndRead(frameId++);
    EXPECT_EQ(pixels, (std::vector<unsigned char>{10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255,
                                                  100, 110, 120, 255}))
        << c.name;
  }
}

TEST_F(CameraFrameRendererFixture, TakesNv12AsOnePlaneOrAsLumaAndChromaPlanes) {
  SetUpSurface(2, 2);
  if (!context_) return;
  // Luma 50, 100 / 150, 200 with neutral chroma: grey levels 1.164383 (Y - 16).
  const std::vector<unsigned char> packed = {50, 100, 150, 200, 128, 128};
  // With rows 4 bytes apart the chroma starts at 4 x 2 = 8, after the padding of the last luma
  // row, 10 bytes in all. As a luma plane of its own the same data counts only 6 bytes, 4 + 2,
  // because nothing follows the last row.
  const std::vector<unsigned char> strided = {50, 100, 0, 0, 150, 200, 0, 0, 128, 128};
  // A 2 x 2 image has a single chroma pair, and 128 in both bytes adds no colour.
  const std::vector<unsigned char> chroma = {128, 128};
  const struct {
    const char* name;
    std::vector<sdk::CameraFramePlane> planes;
  } cases[] = {
      {"one plane", {sdk::CameraFramePlane(packed.data(), 6, 1, 2)}},
      {"one plane, rows 4 bytes apart", {sdk::CameraFramePlane(strided.data(), 10, 1, 4)}},
      {"luma and chroma planes",
       {sdk::CameraFramePlane(packed.data(), 4, 1, 2),
        sdk::CameraFramePlane(chroma.data(), 2, 2, 2)}},
      {"luma rows 4 bytes apart and a chroma plane",
       {sdk::CameraFramePlane(strided.data(), 6, 1, 4),
        sdk::CameraFramePlane(chroma.data(), 2, 2, 2)}},
  };
  int frameId = 0;
  for (const auto& c : cases) {
    sdk::CameraFrameMetadata metadata(60.0f, sdk::Size<int>(2, 2), sdk::CameraPosition::Back, kNv12,
                                      0);
    // Built directly from planes, since makeCameraFrame takes one byte vector and cannot split
    // luma from chroma.
    ring_.push(sdk::ManagedCameraFrame(sdk::CameraFrame(frameId, 0, metadata, c.planes)));
    const std::vector<unsigned char> pixels = drawAndRead(frameId++);
    // Luma 50 gives 1.164383 x 34 = 39.6, so 40; luma 200 gives 1.164383 x 184 = 214.2, so 214.
    // All three channels share the level because the chroma is neutral.
    const int expected[4] = {40, 98, 156, 214};
    for (int i = 0; i < 4; ++i) {
      for (int channel = 0; channel < 3; ++channel) {
        EXPECT_NEAR(pixels[4 * i + channel], expected[i], 2) << c.name << ", pixel " << i;
      }
    }
  }
}

// Three outcomes are told apart: NV12 falls back to a red placeholder, RGB and RGBA are drawn
// without a texture and come out black, and an unknown colour space draws nothing, which leaves
// the blue of the clear.
TEST_F(CameraFrameRendererFixture, FramesWithoutUsablePixelsDrawAPlaceholderOrNothing) {
  SetUpSurface(8, 8);
  if (!context_) return;
  const std::vector<unsigned char> none;
  // Ten bytes are too few for 8 x 8 pixels: NV12 needs 64 + 32 = 96 and packed RGB needs 192.
  const std::vector<unsigned char> shortPlane(10, 128);
  const struct {
    const char* name;
    int colorSpace;
    const std::vector<unsigned char>* bytes;
    std::array<int, 3> expected;  // every pixel
  } cases[] = {
      {"NV12 without planes: red", kNv12, &none, {255, 1, 0}},
      {"NV12 with too few bytes: red", kNv12, &shortPlane, {255, 1, 0}},
      {"RGBA without planes: no texture, black", kRgba, &none, {0, 0, 0}},
      {"RGB with too few bytes: no texture, black", kRgb, &shortPlane, {0, 0, 0}},
      {"a colour space that cannot be drawn: the clear colour", 7, &shortPlane, {0, 0, 255}},
  };
  int frameId = 0;
  for (const auto& c : cases) {
    ring_.push(makeCameraFrame(frameId, c.colorSpace, 8, 8, *c.bytes, sdk::CameraPosition::Back));
    const std::vector<unsigned char> pixels = drawAndRead(frameId++);
    for (size_t i = 0; i < pixels.size(); i += 4) {
      ASSERT_NEAR(pixels[i], c.expected[0], 2) << c.name;
      ASSERT_NEAR(pixels[i + 1], c.expected[1], 2) << c.name;
      ASSERT_NEAR(pixels[i + 2], c.expected[2], 2) << c.name;
    }
  }
}

TEST_F(CameraFrameRendererFixture, AnEmptyRingDrawsNothingAndLeavesThePipelineAsItWas) {
  SetUpSurface(4, 4);
  if (!context_) return;
  // The application's own program, bound before the pass.
  const GLuint vertex = compileShader("#version 300 es\nvoid main() { gl_Position = vec4(0.0); }\n",
                                      "vs", GL_VERTEX_SHADER);
  const GLuint fragment = compileShader(
      "#version 300 es\nprecision mediump float;\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n",
      "ps", GL_FRAGMENT_SHADER);
  const GLuint program = glCreateProgram();
  glAttachShader(program, vertex);
  glAttachShader(program, fragment);
  glLinkProgram(program);
  // An attached shader is only marked for deletion here and goes away together with the program.
  glDeleteShader(vertex);
  glDeleteShader(fragment);
  glUseProgram(program);
  const std::vector<unsigned char> pixels = drawAndRead();
  for (size_t i = 0; i < pixels.size(); i += 4) ASSERT_EQ(pixels[i + 2], 255);
  GLint current = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  // With no frame to draw, the pass must leave the caller's program bound.
  EXPECT_EQ(static_cast<GLuint>(current), program);
  // A drawn frame puts the application's program back as well.
  const RampImage image{4, 4};
  const std::vector<unsigned char> bytes = image.rgb(4);
  ring_.push(makeCameraFrame(0, kRgba, 4, 4, bytes, sdk::CameraPosition::Back));
  drawAndRead();
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  EXPECT_EQ(static_cast<GLuint>(current), program);
  // Unbound first, because GL puts off deleting a program for as long as it is current.
  glUseProgram(0);
  glDeleteProgram(program);
}

// Each case draws a frame, changes one camera parameter and draws again without a push. The second
// draw must show only the clear colour, since the ring was emptied by the change.
TEST_F(CameraFrameRendererFixture, ACameraOrFrameSizeChangeEmptiesTheRing) {
  SetUpSurface(4, 4);
  if (!context_) return;
  const RampImage image{4, 4};
  const std::vector<unsigned char> bytes = image.rgb(4);
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"camera position", [&] { camera_.setCameraPosition(sdk::CameraPosition::Front); }},
      {"frame size", [&] { camera_.setFrameSize(sdk::Size<int>(640, 480)); }},
  };
  int frameId = 0;
  for (const auto& c : cases) {
    ring_.push(makeCameraFrame(frameId++, kRgba, 4, 4, bytes, sdk::CameraPosition::Back));
    // Index 2 is the blue of the top left pixel. The check works because the blue level of the
    // ramp image differs from the 255 of the clear.
    ASSERT_NE(drawAndRead()[2], 255) << c.name << ": the frame is drawn";
    c.change();
    EXPECT_EQ(drawAndRead()[2], 255) << c.name << ": nothing is drawn until a new frame";
    // The next case pushes id 0 again, so an id must be usable once more after the ring was
    // emptied.
    frameId = 0;
  }
}

// RGBA and RGB count as one kind and share a program, while NV12 has its own. Only the current
// program is kept: returning to RGBA after NV12 raises the count from 2 to 3, and NV12 after that
// to 4.
TEST_F(CameraFrameRendererFixture, BuildsAProgramOnlyWhenTheFrameKindChanges) {
  SetUpSurface(4, 4);
  if (!context_) return;
  const RampImage image{4, 4};
  const std::vector<unsigned char> rgba = image.rgb(4);
  const std::vector<unsigned char> rgb = image.rgb(3);
  const std::vector<unsigned char> nv12 = image.nv12();
  const struct {
    int colorSpace;
    const std::vector<unsigned char>* bytes;
    int builds;
  } sequence[] = {{kRgba, &rgba, 1}, {kRgb, &rgb, 1},   {kNv12, &nv12, 2},
                  {kNv12, &nv12, 2}, {kRgba, &rgba, 3}, {kNv12, &nv12, 4}};
  int frameId = 0;
  for (const auto& step : sequence) {
    ring_.push(
        makeCameraFrame(frameId, step.colorSpace, 4, 4, *step.bytes, sdk::CameraPosition::Back));
    drawAndRead(frameId);
    EXPECT_EQ(renderer_->programBuilds(), step.builds) << "frame " << frameId;
    ++frameId;
  }
}

// A quarter turn moves each coordinate pair on by one corner: for the back camera, corner 1 has
// (1, 0) at 0 degrees and corner 0 has it at 90. The front rows are the back rows with u replaced
// by 1 - u.
TEST_F(CameraFrameRendererFixture, WritesTheCornersOfTheQuadForCameraAndAngle) {
  SetUpSurface(4, 4);
  if (!context_) return;
  // Texture coordinates of corners 0..3: (+sx, -sy), (+sx, +sy), (-sx, +sy), (-sx, -sy).
  const struct {
    sdk::CameraPosition position;
    int angle;
    std::array<float, 8> uv;
  } cases[] = {
      {sdk::CameraPosition::Back, 0, {1, 1, 1, 0, 0, 0, 0, 1}},
      {sdk::CameraPosition::Back, 90, {1, 0, 0, 0, 0, 1, 1, 1}},
      {sdk::CameraPosition::Back, 180, {0, 0, 0, 1, 1, 1, 1, 0}},
      {sdk::CameraPosition::Back, 270, {0, 1, 1, 1, 1, 0, 0, 0}},
      {sdk::CameraPosition::Front, 0, {0, 1, 0, 0, 1, 0, 1, 1}},
      {sdk::CameraPosition::Front, 90, {0, 0, 1, 0, 1, 1, 0, 1}},
      {sdk::CameraPosition::Front, 180, {1, 0, 1, 1, 0, 1, 0, 0}},
      {sdk::CameraPosition::Front, 270, {1, 1, 0, 1, 0, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(
        renderer_->updateGeometry(static_cast<float>(c.angle), sdk::Scale2D<float>(1.5f, 1.0f),
                                  ManagedCameraFrameDataSource::textureCoordinatesFor(c.position)));
    const std::array<float, 16>& v = renderer_->vertices();
    for (int k = 0; k < 4; ++k) {
      // A vertex is x, y, u, v, so the texture coordinates of corner k start at 4k + 2; corner 2
      // has them at 10 and 11.
      EXPECT_EQ(v[4 * k + 2], c.uv[2 * k]) << c.angle << " corner " << k;
      EXPECT_EQ(v[4 * k + 3], c.uv[2 * k + 1]) << c.angle << " corner " << k;
    }
    EXPECT_EQ(v[0], 1.5f);
    EXPECT_EQ(v[1], -1.0f);
  }
  // An infinite scale (a zero height) changes nothing.
  const std::array<float, 16> before = renderer_->vertices();
  EXPECT_FALSE(renderer_->updateGeometry(
      0.0f, sdk::Scale2D<float>(INFINITY, 1.0f),
      ManagedCameraFrameDataSource::textureCoordinatesFor(sdk::CameraPosition::Front)));
  EXPECT_EQ(renderer_->vertices(), before);
}

}  // namespace
}  // namespace zentavio::platform
