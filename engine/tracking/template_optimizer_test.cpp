#include "engine/tracking/template_optimizer.h"

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/image/resampling.h"
#include "engine/tracking/tracking_test_support.h"

namespace velmar {
namespace {

using tracking_test::loadGreyPhoto;
using tracking_test::renderTarget;

constexpr double kPi = 3.14159265358979323846;

TooN::SE3<float> toFloat(const TooN::SE3<double>& pose) {
  TooN::Matrix<3, 3, float> r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      r(i, j) = static_cast<float>(pose.get_rotation().get_matrix()(i, j));
  }
  const TooN::Vector<3, double>& t = pose.get_translation();
  return TooN::SE3<float>(TooN::SO3<float>(r),
                          TooN::makeVector(float(t[0]), float(t[1]), float(t[2])));
}

// Camera of a 640x480 frame, fx = fy = 500, centre (320, 240).
CameraModel_<float> frameCamera() {
  CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, {500.0f, 500.0f, 320.0f, 240.0f}, 0);
  return camera;
}

// Level 1 (320x240) of a 640x480 frame that shows the target at `pose`.
Layer<unsigned char> frameLevel1(const Layer<unsigned char>& target, const TooN::SE3<double>& pose,
                                 double gain = 1.0, double offset = 0.0) {
  const Layer<unsigned char> full =
      renderTarget(target, pose, 640, 480, 500.0, 320.0, 240.0, gain, offset);
  Layer<unsigned char> level(320, 240);
  halfsample(level.data, full.data, 640, 640 * 480);
  return level;
}

double rotationErrorDegrees(const TooN::SE3<float>& a, const TooN::SE3<double>& b) {
  const TooN::SE3<double> bf = b;
  TooN::Matrix<3, 3, double> ra;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) ra(i, j) = a.get_rotation().get_matrix()(i, j);
  }
  const TooN::SO3<double> relative = TooN::SO3<double>(ra) * bf.get_rotation().inverse();
  return TooN::norm(relative.ln()) * 180.0 / kPi;
}

double translationError(const TooN::SE3<float>& a, const TooN::SE3<double>& b) {
  const TooN::Vector<3, double> ta =
      TooN::makeVector(a.get_translation()[0], a.get_translation()[1], a.get_translation()[2]);
  return TooN::norm(ta - b.get_translation());
}

// Identity scene: a frame camera whose level matrix K is the inverse of the template's
// normalisation (fx = fy = max(w, h), centre (w / 2, h / 2), the level as wide as the camera),
// so at the identity pose the warp reads the frame at the template's own pixels.
CameraModel_<float> identityCamera(int width, int height) {
  const float m = static_cast<float>(std::max(width, height));
  CameraModel_<float> camera;
  camera.setIntrinsics(width, height, {m, m, width / 2.0f, height / 2.0f}, 0);
  return camera;
}

const TooN::SE3<float> kIdentityPose;

// Runs one alignment of `target` (level 0 of its SBImage) against `frame` at the identity pose.
struct IdentityRun {
  bool ok = false;
  TooN::SE3<float> pose;
  TemplateOptimizer optimizer;
};
void runIdentity(IdentityRun& run, const Layer<unsigned char>& target,
                 const Layer<unsigned char>& frame, const Layer<unsigned char>& mask = {}) {
  run.optimizer.setTemplate(target, mask, kIdentityPose, false);
  run.pose = kIdentityPose;
  run.ok = run.optimizer.align(frame, identityCamera(frame.width, frame.height), run.pose, 0);
}

bool samePose(const TooN::SE3<float>& a, const TooN::SE3<float>& b) {
  for (int i = 0; i < 3; ++i) {
    if (a.get_translation()[i] != b.get_translation()[i]) return false;
    for (int j = 0; j < 3; ++j) {
      if (a.get_rotation().get_matrix()(i, j) != b.get_rotation().get_matrix()(i, j)) return false;
    }
  }
  return true;
}

TEST(TemplateOptimizer, FrameEqualToTheTemplateNeedsNoStep) {
  // Every loss kind; with all residuals 0 the robust scale is 0 too.
  const Layer<unsigned char> target = tracking_test::randomImage(96, 64, 21, 40, 220);
  for (int lossKind = 0; lossKind <= 5; ++lossKind) {
    SCOPED_TRACE("loss kind " + std::to_string(lossKind));
    IdentityRun run;
    run.optimizer.lossKind = lossKind;
    runIdentity(run, target, target);
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.optimizer.finalCost, 0.0f);
    EXPECT_EQ(run.optimizer.acceptedSteps, 0);
    EXPECT_EQ(run.optimizer.occludedFraction, 0.0f);
    EXPECT_TRUE(samePose(run.pose, kIdentityPose));
    // The verification left cell normalisation behind; the next alignment uses it.
    EXPECT_EQ(run.optimizer.templateMean.width, 96);
    EXPECT_EQ(run.optimizer.occlusionMask.height, 64);
    TooN::SE3<float> again = kIdentityPose;
    EXPECT_TRUE(run.optimizer.align(target, identityCamera(96, 64), again, 0));
    EXPECT_EQ(run.optimizer.finalCost, 0.0f);
    // reset returns to global normalisation.
    run.optimizer.reset();
    EXPECT_EQ(run.optimizer.templateMean.width, 0);
    EXPECT_EQ(run.optimizer.occlusionMask.width, 0);
  }
}

TEST(TemplateOptimizer, TenUsablePixelsAreEnoughNineAreNot) {
  // A checkerboard mask lets no pixel keep its four neighbours, except along a strip whose
  // inner pixels are the only ones the evaluation can use; the checkerboard still gives the
  // verification plenty of pixels.
  for (int usable : {10, 9}) {
    SCOPED_TRACE(std::to_string(usable) + " usable pixels");
    const int side = 64;
    Layer<unsigned char> target = tracking_test::randomImage(side, side, 5, 28, 228);
    Layer<unsigned char> mask(side, side);
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        const bool cleared = x >= 15 && x <= 40 && y >= 15 && y <= 25;
        mask.row(y)[x] = !cleared && (x + y) % 2 == 0 ? 255 : 0;
      }
    }
    for (int x = 20; x <= 21 + usable; ++x) {
      mask.row(20)[x] = 255;
      target.row(20)[x] = 128;  // near the median: inside the global normalisation's range
      if (x > 20 && x < 21 + usable) mask.row(19)[x] = mask.row(21)[x] = 255;
    }
    IdentityRun run;
    runIdentity(run, target, target, mask);
    EXPECT_EQ(run.ok, usable == 10);
  }
}

TEST(TemplateOptimizer, ZeroIterationsStillEvaluateAndVerify) {
  const Layer<unsigned char> target = tracking_test::randomImage(128, 128, 8, 30, 220);
  // An inverted 3x3 block of cells: occluded, so the verification must have run.
  Layer<unsigned char> frame(128, 128, target.data);
  for (int y = 40; y < 64; ++y) {
    for (int x = 40; x < 64; ++x)
      frame.row(y)[x] = static_cast<unsigned char>(255 - target.row(y)[x]);
  }
  IdentityRun run;
  run.optimizer.maxIterations = 0;
  runIdentity(run, target, frame);
  EXPECT_TRUE(run.ok);
  EXPECT_EQ(run.optimizer.acceptedSteps, 0);
  EXPECT_FLOAT_EQ(run.optimizer.occludedFraction, 9.0f / 256.0f);
  EXPECT_GT(run.optimizer.finalCost, 0.0f);
  EXPECT_TRUE(samePose(run.pose, kIdentityPose));
}

TEST(TemplateOptimizer, OcclusionGridRules) {
  // A 128x128 template has 16x16 cells of 8x8 pixels; inverted cells are occluded.
  struct Case {
    std::string what;
    std::vector<std::array<int, 2>> inverted;  // (row, column) of cells
    int occluded;                              // after the grid rules
    bool maskFilled;
    bool ok;
  };
  auto block = [](int row0, int column0, int rows, int columns) {
    std::vector<std::array<int, 2>> cells;
    for (int r = row0; r < row0 + rows; ++r) {
      for (int c = column0; c < column0 + columns; ++c) cells.push_back({r, c});
    }
    return cells;
  };
  auto ring = block(5, 5, 3, 3);
  ring.erase(ring.begin() + 4);  // the centre stays free
  auto seventeen = block(5, 3, 2, 8);
  seventeen.push_back({7, 3});
  auto eighteen = seventeen;
  eighteen.push_back({7, 4});
  const std::vector<Case> cases = {
      {"one isolated interior cell is freed", {{6, 6}}, 0, false, true},
      {"a free cell enclosed by occluded ones is occluded", ring, 9, false, true},
      {"an occluded top-row cell occludes nothing more", {{0, 4}, {1, 4}}, 2, false, true},
      {"a border cell next to an occluded one is occluded", {{1, 9}, {2, 9}}, 3, false, true},
      {"17 cells (<= 7 %) leave the mask empty", seventeen, 17, false, true},
      {"18 cells fill the mask", eighteen, 18, true, true},
      {"75 % fail", block(0, 0, 12, 16), 192, true, false},
      // Rows 1-11 of the right column join their occluded left neighbours: 180 + 11 cells.
      {"just under 75 % pass", block(0, 0, 12, 15), 191, true, true},
  };
  const Layer<unsigned char> target = tracking_test::randomImage(128, 128, 13, 30, 220);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layer<unsigned char> frame(128, 128, target.data);
    std::vector<bool> inverted(256, false);
    for (const auto& cell : c.inverted) {
      inverted[static_cast<std::size_t>(cell[0] * 16 + cell[1])] = true;
      for (int y = cell[0] * 8; y < cell[0] * 8 + 8; ++y) {
        for (int x = cell[1] * 8; x < cell[1] * 8 + 8; ++x) {
          frame.row(y)[x] = static_cast<unsigned char>(255 - target.row(y)[x]);
        }
      }
    }
    IdentityRun run;
    run.optimizer.maxIterations = 0;
    runIdentity(run, target, frame);
    EXPECT_EQ(run.ok, c.ok);
    EXPECT_FLOAT_EQ(run.optimizer.occludedFraction, c.occluded / 256.0f);
    int maskedPixels = 0;
    for (int y = 0; y < 128; ++y) {
      for (int x = 0; x < 128; ++x) maskedPixels += run.optimizer.occlusionMask.row(y)[x];
    }
    EXPECT_EQ(maskedPixels, c.maskFilled ? c.occluded * 64 : 0);
    if (c.maskFilled && c.occluded == 18) {
      EXPECT_EQ(run.optimizer.occlusionMask.row(7 * 8)[4 * 8], 1);
      EXPECT_EQ(run.optimizer.occlusionMask.row(7 * 8)[5 * 8], 0);
    }
  }
}

TEST(TemplateOptimizer, FailuresLeaveTheCallersPose) {
  const Layer<unsigned char> target = tracking_test::randomImage(96, 96, 17, 30, 220);
  const TooN::SE3<float> start(TooN::SO3<float>(TooN::makeVector(0.004f, -0.003f, 0.002f)),
                               TooN::makeVector(0.01f, -0.01f, 0.02f));
  struct Case {
    std::string what;
    Layer<unsigned char> target, frame;
  };
  // Half the template one grey value: a zero quartile range, so no global normalisation.
  Layer<unsigned char> halfFlat(96, 96, target.data);
  for (int y = 0; y < 60; ++y) std::fill_n(halfFlat.row(y), 96, static_cast<unsigned char>(90));
  const std::vector<Case> cases = {
      {"unrelated frame: the verification fails after steps", target,
       tracking_test::randomImage(96, 96, 99, 30, 220)},
      {"zero quartile range", halfFlat, halfFlat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TemplateOptimizer optimizer;
    optimizer.setTemplate(c.target, Layer<unsigned char>(), start, false);
    TooN::SE3<float> pose = start;
    EXPECT_FALSE(optimizer.align(c.frame, identityCamera(96, 96), pose, 0));
    EXPECT_TRUE(samePose(pose, start));
  }
}

TEST(TemplateOptimizer, RejectsUnusableInputs) {
  const Layer<unsigned char> target = tracking_test::randomImage(64, 64, 3, 30, 220);
  TemplateOptimizer optimizer;
  optimizer.setTemplate(target, Layer<unsigned char>(), kIdentityPose, false);
  TooN::SE3<float> pose = kIdentityPose;
  const CameraModel_<float> camera = identityCamera(64, 64);
  EXPECT_FALSE(optimizer.align(target, camera, pose, 3));  // the template has 3 levels
  EXPECT_FALSE(optimizer.align(target, camera, pose, -1));
  EXPECT_FALSE(optimizer.align(Layer<unsigned char>(), camera, pose, 0));
  EXPECT_FALSE(optimizer.align(target, CameraModel_<float>(), pose, 0));
  // Level 2 is 16x16: too small for a verification grid of at least 2x2 cells.
  EXPECT_FALSE(optimizer.align(target, identityCamera(16, 16), pose, 2));
  EXPECT_TRUE(samePose(pose, kIdentityPose));
}

TEST(TemplateOptimizer, WhiteAsTransparentMasksTheWhiteSurround) {
  Layer<unsigned char> target = tracking_test::randomImage(64, 64, 4, 20, 200);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      if (x < 12 || y < 12) target.row(y)[x] = 255;
    }
  }
  TemplateOptimizer optimizer;
  optimizer.setTemplate(target, Layer<unsigned char>(), kIdentityPose, true);
  EXPECT_EQ(optimizer.templatePyramid.masks.images[0].row(5)[30], 0);
  EXPECT_NE(optimizer.templatePyramid.masks.images[0].row(30)[30], 0);
  optimizer.setTemplate(target, Layer<unsigned char>(), kIdentityPose, false);
  EXPECT_NE(optimizer.templatePyramid.masks.images[0].row(5)[30], 0);
}

TEST(TemplateOptimizer, TemplateLevelsOfDifferentSizesDoNotShareNormalisation) {
  // After a verification at level 1 (32x32) the cell images have that size; an alignment at
  // level 0 (64x64) must not read them.
  const Layer<unsigned char> target = tracking_test::randomImage(64, 64, 6, 30, 220);
  TemplateOptimizer optimizer;
  optimizer.setTemplate(target, Layer<unsigned char>(), kIdentityPose, false);
  Layer<unsigned char> half(32, 32);
  halfsample(half.data, target.data, 64, 64 * 64);
  TooN::SE3<float> pose = kIdentityPose;
  ASSERT_TRUE(optimizer.align(half, identityCamera(32, 32), pose, 1));
  EXPECT_EQ(optimizer.templateMean.width, 32);
  pose = kIdentityPose;
  EXPECT_TRUE(optimizer.align(target, identityCamera(64, 64), pose, 0));
  EXPECT_EQ(optimizer.templateMean.width, 64);
}

TEST(TemplateOptimizer, TemplateCrossingTheCameraPlaneIsSampledSafely) {
  // A very wide camera (fx = 10 on 320 pixels) sees all four template corners well inside the
  // frame while one corner lies behind it: the edges from that corner pass through infinity,
  // so the corners alone cannot vouch for the pixels between them.
  const TooN::Vector<3, double> c0 = TooN::makeVector(0.01, 0.01, -0.1);
  const TooN::Vector<3, double> c1 = TooN::makeVector(0.5, 0.0, 1.0);
  const double side = TooN::norm(c1 - c0);
  const TooN::Vector<3, double> e1 = (c1 - c0) / side;
  TooN::Vector<3, double> e2 = TooN::makeVector(-0.35, 0.6, 0.166);
  e2 = e2 - e1 * (e1 * e2);
  e2 = e2 / TooN::norm(e2);
  TooN::Matrix<3, 3, double> r;
  r.T()[0] = e1;
  r.T()[1] = e2;
  r.T()[2] = e1 ^ e2;
  // Plane point (-0.5, -0.5) of the unit template square sits at c0 / side.
  const TooN::SE3<double> pose(TooN::SO3<double>(r),
                               c0 / side - r * TooN::makeVector(-0.5, -0.5, 1.0));
  int behind = 0;
  for (const auto& corner : {std::array<int, 2>{0, 0}, {63, 0}, {0, 63}, {63, 63}}) {
    const TooN::Vector<3, double> x =
        pose * TooN::makeVector((corner[0] - 32) / 64.0, (corner[1] - 32) / 64.0, 1.0);
    const double u = 10.0 * x[0] / x[2] + 160.0, v = 10.0 * x[1] / x[2] + 120.0;
    ASSERT_TRUE(u >= 0.0 && v >= 0.0 && u + 8.0 < 320.0 && v + 8.0 < 240.0) << u << "," << v;
    behind += x[2] < 0.0 ? 1 : 0;
  }
  ASSERT_EQ(behind, 1);

  const Layer<unsigned char> target = tracking_test::randomImage(64, 64, 7, 30, 220);
  const Layer<unsigned char> frame = tracking_test::randomImage(320, 240, 8);
  CameraModel_<float> wide;
  wide.setIntrinsics(320, 240, {10.0f, 10.0f, 160.0f, 120.0f}, 0);
  TemplateOptimizer optimizer;
  optimizer.maxIterations = 2;
  TooN::SE3<float> floatPose = toFloat(pose);
  optimizer.setTemplate(target, Layer<unsigned char>(), floatPose, false);
  // Unchecked pixels would be read far outside the frame (AddressSanitizer stops the test).
  const TooN::SE3<float> start = floatPose;
  if (!optimizer.align(frame, wide, floatPose, 0)) {
    EXPECT_TRUE(samePose(floatPose, start));
  }
}

TEST(TemplateOptimizer, ConvergesToTheRenderedPose) {
  const Layer<unsigned char> target = loadGreyPhoto("chelsea.png");
  ASSERT_EQ(target.width, 451);
  // Target centre 1.6 in front of the camera, tilted; the frame is darker and lifted.
  const TooN::SO3<double> tilt(TooN::makeVector(0.25, -0.2, 0.1));
  const TooN::Vector<3, double> centre = TooN::makeVector(0.03, -0.02, 1.6);
  const TooN::SE3<double> truth(tilt, centre - tilt * TooN::makeVector(0.0, 0.0, 1.0));
  const double distance = TooN::norm(centre);
  const Layer<unsigned char> level = frameLevel1(target, truth, 0.9, 12.0);

  struct Case {
    std::string what;
    int lossKind;
    float scaleFactor;
    double maxRotationDegrees, maxTranslationShare;
  };
  const Case cases[] = {
      {"least squares", 0, 1.4826f, 0.1, 0.005},
      {"Tukey, as the patch tracker aligns", 3, 1.0f, 0.75, 0.01},
  };
  const TooN::Vector<3, double> axes[] = {TooN::makeVector(1.0, 1.0, 0.0),
                                          TooN::makeVector(0.0, -1.0, 1.0),
                                          TooN::makeVector(-1.0, 0.3, -0.5)};
  for (const Case& c : cases) {
    for (const auto& axis : axes) {
      SCOPED_TRACE(c.what);
      // 3 degrees about the target centre, and the centre moved by 2 % of its distance.
      const TooN::Vector<3, double> unit = axis / TooN::norm(axis);
      const TooN::SO3<double> turn(unit * (3.0 * kPi / 180.0));
      const TooN::Vector<3, double> shift = TooN::makeVector(unit[1], -unit[0], unit[2]);
      const TooN::SO3<double> startRotation = turn * truth.get_rotation();
      const TooN::SE3<double> start(startRotation,
                                    centre + shift / TooN::norm(shift) * (0.02 * distance) -
                                        startRotation * TooN::makeVector(0.0, 0.0, 1.0));
      TemplateOptimizer optimizer;
      optimizer.lossKind = c.lossKind;
      optimizer.scaleFactor = c.scaleFactor;
      TooN::SE3<float> pose = toFloat(start);
      optimizer.setTemplate(target, Layer<unsigned char>(), pose, false);
      ASSERT_TRUE(optimizer.align(level, frameCamera(), pose, 1));
      EXPECT_GT(optimizer.acceptedSteps, 0);
      EXPECT_LT(rotationErrorDegrees(pose, truth), c.maxRotationDegrees);
      EXPECT_LT(translationError(pose, truth) / distance, c.maxTranslationShare);
    }
  }
}

// Where the target's corners (0, 0), (w, 0), (w, h), (0, h) land in a 640x480 frame of
// frameCamera() at `pose`: target pixel (x, y) lies at plane point ((x - w / 2) / m, (y - h / 2) / m)
// with m the longer side, the tracker's convention.
std::array<std::array<double, 2>, 4> projectedCorners(const TooN::SE3<double>& pose, int w, int h) {
  const double m = std::max(w, h);
  std::array<std::array<double, 2>, 4> corners{};
  const double xs[4] = {0.0, 1.0 * w, 1.0 * w, 0.0};
  const double ys[4] = {0.0, 0.0, 1.0 * h, 1.0 * h};
  for (int i = 0; i < 4; ++i) {
    const TooN::Vector<3, double> c =
        pose * TooN::makeVector((xs[i] - w / 2.0) / m, (ys[i] - h / 2.0) / m, 1.0);
    corners[static_cast<std::size_t>(i)] = {500.0 * c[0] / c[2] + 320.0, 500.0 * c[1] / c[2] + 240.0};
  }
  return corners;
}

TooN::SE3<double> toDouble(const TooN::SE3<float>& pose) {
  TooN::Matrix<3, 3, double> r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r(i, j) = pose.get_rotation().get_matrix()(i, j);
  }
  const TooN::Vector<3, float>& t = pose.get_translation();
  return TooN::SE3<double>(TooN::SO3<double>(r), TooN::makeVector(double(t[0]), t[1], t[2]));
}

// A frame rendered in the tracker's own pixel conventions (frame pixel u sees the ray through
// u - cx, target pixel x sits at (x - w / 2) / m) and aligned from the true pose: the pose stays.
// The template level and the frame level are reduced by different factors (the frame's level 1,
// the template's level 1 of an image first reduced to a quarter at 640 pixels), so each needs
// the pixel-centre offset of its own reduction; one offset for both shifted the target by about
// a frame pixel.
TEST(TemplateOptimizer, AnAlignmentFromTheTruthStaysOnIt) {
  struct Case {
    std::string what;
    int width, height;
  };
  const Case cases[] = {
      {"the photograph's working size, reduced to a quarter first", 640, 425},
      {"the photograph itself, halved only", 451, 300},
  };
  const Layer<unsigned char> photo = loadGreyPhoto("chelsea.png");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layer<unsigned char> target;
    resize(photo, target, c.width, c.height);
    const double m = std::max(c.width, c.height);
    const TooN::SO3<double> tilt(TooN::makeVector(0.12, -0.1, 0.03));
    const TooN::Vector<3, double> centre = TooN::makeVector(0.02, -0.01, 1.3);
    const TooN::SE3<double> truth(tilt, centre - tilt * TooN::makeVector(0.0, 0.0, 1.0));
    // renderTarget puts pixel centres at + 0.5 in the frame and the target: moved by half a
    // pixel in both, the rendering follows the tracker's conventions.
    const TooN::SE3<double> rendered(
        tilt, truth.get_translation() - tilt * TooN::makeVector(0.5 / m, 0.5 / m, 0.0));
    const Layer<unsigned char> full =
        renderTarget(target, rendered, 640, 480, 500.0, 320.5, 240.5, 0.9, 12.0);
    Layer<unsigned char> level(320, 240);
    halfsample(level.data, full.data, 640, 640 * 480);

    TemplateOptimizer optimizer;
    optimizer.lossKind = 3;
    optimizer.scaleFactor = 1.0f;
    TooN::SE3<float> pose = toFloat(truth);
    optimizer.setTemplate(target, Layer<unsigned char>(), pose, false);
    ASSERT_TRUE(optimizer.align(level, frameCamera(), pose, 1));
    const auto expected = projectedCorners(truth, c.width, c.height);
    const auto aligned = projectedCorners(toDouble(pose), c.width, c.height);
    double meanX = 0.0, meanY = 0.0, worst = 0.0;
    for (std::size_t i = 0; i < 4; ++i) {
      const double dx = aligned[i][0] - expected[i][0];
      const double dy = aligned[i][1] - expected[i][1];
      meanX += dx / 4.0;
      meanY += dy / 4.0;
      worst = std::max(worst, std::hypot(dx, dy));
    }
    EXPECT_LT(std::abs(meanX), 0.2) << meanY;
    EXPECT_LT(std::abs(meanY), 0.2) << meanX;
    // The level's own size sets the normalisation's scale, so an odd side halved (451 to 225)
    // stretches the target by one part in 450: about 0.4 px at the corners, opposite on
    // opposite sides.
    EXPECT_LT(worst, 0.75);
  }
}

// A photograph seen under a sequence of known poses: frame k is tilted a little further than
// frame k - 1 and rendered darker and lifted, so every alignment gets fresh data.
struct PhotoSequence {
  Layer<unsigned char> target;
  std::vector<TooN::SE3<double>> truths;
  std::vector<TooN::Vector<3, double>> centres;  // target centre in the camera frame
  std::vector<Layer<unsigned char>> levels;      // level 1 of each frame
};
PhotoSequence renderPhotoSequence(const char* photo, int frames) {
  PhotoSequence sequence;
  sequence.target = loadGreyPhoto(photo);
  for (int k = 0; k < frames; ++k) {
    const TooN::SO3<double> tilt(TooN::makeVector(0.25 - 0.05 * k, -0.2 + 0.04 * k, 0.1));
    const TooN::Vector<3, double> centre = TooN::makeVector(0.03 + 0.01 * k, -0.02, 1.6);
    sequence.truths.emplace_back(tilt, centre - tilt * TooN::makeVector(0.0, 0.0, 1.0));
    sequence.centres.push_back(centre);
    sequence.levels.push_back(frameLevel1(sequence.target, sequence.truths.back(), 0.9, 12.0));
  }
  return sequence;
}

// Each sequence is rendered once per run; the tests only read it.
const PhotoSequence& photoSequence(const char* photo, int frames) {
  static std::map<std::pair<std::string, int>, PhotoSequence> rendered;
  const std::pair<std::string, int> key(photo, frames);
  auto found = rendered.find(key);
  if (found == rendered.end()) {
    found = rendered.emplace(key, renderPhotoSequence(photo, frames)).first;
  }
  return found->second;
}

// The truth turned by `degrees` about the target centre, about one of a few fixed axes.
TooN::SE3<float> startOff(const PhotoSequence& sequence, int frame, double degrees) {
  const TooN::Vector<3, double> axes[] = {
      TooN::makeVector(1.0, 1.0, 0.0), TooN::makeVector(0.0, -1.0, 1.0),
      TooN::makeVector(-1.0, 0.3, -0.5), TooN::makeVector(0.2, -0.6, 0.1)};
  const TooN::Vector<3, double>& axis = axes[frame % 4];
  const TooN::SO3<double> rotation =
      TooN::SO3<double>(axis / TooN::norm(axis) * (degrees * kPi / 180.0)) *
      sequence.truths[static_cast<std::size_t>(frame)].get_rotation();
  const TooN::Vector<3, double>& centre = sequence.centres[static_cast<std::size_t>(frame)];
  return toFloat(TooN::SE3<double>(rotation, centre - rotation * TooN::makeVector(0.0, 0.0, 1.0)));
}

TEST(TemplateOptimizer, LaterAlignmentsWithTheCarriedCellNormalisationKeepTheTruth) {
  // The first alignment normalises globally; its verification leaves cell normalisation that
  // every later alignment uses. Later alignments must still find the truth of their own frame:
  // from near starts, as the tracker hands them over, within its 10 iterations; from 1 degree
  // off they need more iterations (low-contrast cells weigh heavily under cell normalisation)
  // but reach the same accuracy.
  struct Case {
    const char* photo;
    double startDegrees;
    int32_t maxIterations;
  };
  const Case cases[] = {{"chelsea.png", 0.2, 10},
                        {"coffee.png", 0.2, 10},
                        {"astronaut.png", 0.2, 10},
                        {"coffee.png", 1.0, 40},
                        {"astronaut.png", 1.0, 40}};
  constexpr int kFrames = 3;
  for (const Case& c : cases) {
    const PhotoSequence& sequence = photoSequence(c.photo, kFrames);
    ASSERT_GT(sequence.target.width, 0) << c.photo;
    TemplateOptimizer optimizer;
    optimizer.lossKind = 3;
    optimizer.scaleFactor = 1.0f;
    optimizer.maxIterations = c.maxIterations;
    for (int frame = 0; frame < kFrames; ++frame) {
      SCOPED_TRACE(std::string(c.photo) + ", " + std::to_string(c.startDegrees) +
                   " degrees off, frame " + std::to_string(frame));
      TooN::SE3<float> pose = startOff(sequence, frame, c.startDegrees);
      if (frame == 0) optimizer.setTemplate(sequence.target, Layer<unsigned char>(), pose, false);
      ASSERT_TRUE(optimizer.align(sequence.levels[static_cast<std::size_t>(frame)], frameCamera(),
                                  pose, 1));
      EXPECT_EQ(optimizer.templateMean.width, optimizer.templateWidth);
      EXPECT_LE(optimizer.acceptedSteps, c.maxIterations);
      const TooN::SE3<double>& truth = sequence.truths[static_cast<std::size_t>(frame)];
      const double distance = TooN::norm(sequence.centres[static_cast<std::size_t>(frame)]);
      EXPECT_LT(rotationErrorDegrees(pose, truth), 0.25);
      EXPECT_LT(translationError(pose, truth) / distance, 0.0035);
    }
  }
}

TEST(TemplateOptimizer, ResetMakesTheNextAlignmentThatOfAFreshOptimiser) {
  const PhotoSequence& sequence = photoSequence("coffee.png", 3);
  ASSERT_GT(sequence.target.width, 0);
  auto configure = [](TemplateOptimizer& optimizer) {
    optimizer.lossKind = 3;
    optimizer.scaleFactor = 1.0f;
  };
  TemplateOptimizer used;
  configure(used);
  used.setTemplate(sequence.target, Layer<unsigned char>(), startOff(sequence, 0, 1.0), false);
  for (int frame = 0; frame < 2; ++frame) {
    TooN::SE3<float> pose = startOff(sequence, frame, 1.0);
    ASSERT_TRUE(
        used.align(sequence.levels[static_cast<std::size_t>(frame)], frameCamera(), pose, 1));
  }
  used.reset();
  TemplateOptimizer fresh;
  configure(fresh);
  fresh.setTemplate(sequence.target, Layer<unsigned char>(), startOff(sequence, 0, 1.0), false);

  TooN::SE3<float> usedPose = startOff(sequence, 2, 1.0);
  TooN::SE3<float> freshPose = usedPose;
  ASSERT_TRUE(used.align(sequence.levels[2], frameCamera(), usedPose, 1));
  ASSERT_TRUE(fresh.align(sequence.levels[2], frameCamera(), freshPose, 1));
  EXPECT_TRUE(samePose(usedPose, freshPose));
  EXPECT_EQ(used.acceptedSteps, fresh.acceptedSteps);
  EXPECT_EQ(used.finalCost, fresh.finalCost);
  EXPECT_EQ(used.occludedFraction, fresh.occludedFraction);
  EXPECT_LT(rotationErrorDegrees(usedPose, sequence.truths[2]), 0.25);
}

TEST(TemplateOptimizer, AcceptedStepsCountTheLastAlignmentOnly) {
  // The tracker reports the count after every frame as that frame's own.
  const Layer<unsigned char> target = loadGreyPhoto("chelsea.png");
  ASSERT_GT(target.width, 0);
  const PhotoSequence& sequence = photoSequence("chelsea.png", 1);
  struct Case {
    std::string what;
    int32_t maxIterations;
    int32_t templateLevel;  // 3 does not exist: the alignment fails before any step
    bool ok;
  };
  const std::vector<Case> cases = {
      {"no iterations", 0, 1, true},
      {"an alignment that cannot run", 10, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TemplateOptimizer optimizer;
    TooN::SE3<float> pose = startOff(sequence, 0, 1.0);
    optimizer.setTemplate(target, Layer<unsigned char>(), pose, false);
    ASSERT_TRUE(optimizer.align(sequence.levels[0], frameCamera(), pose, 1));
    ASSERT_GT(optimizer.acceptedSteps, 0);
    optimizer.maxIterations = c.maxIterations;
    pose = startOff(sequence, 0, 1.0);
    EXPECT_EQ(optimizer.align(sequence.levels[0], frameCamera(), pose, c.templateLevel), c.ok);
    EXPECT_EQ(optimizer.acceptedSteps, 0);
  }
}

}  // namespace
}  // namespace velmar
