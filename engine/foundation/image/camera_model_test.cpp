/*
 * Checks the camera's set-up paths, its pixel and normalised-point mappings, the lens derivatives
 * and persistence, each test on cameras it builds itself. A table with one parameter set per lens
 * mode feeds the round-trip, derivative and save tests, so a new lens model belongs in that table
 * first. Derivatives are compared with numeric differences: the float overload through `project`,
 * the double overload through a separate double-precision distortion function. The persistence
 * tests go through a dictionary or a binary stream and show that the lens model is rebuilt from
 * stored values while the matrices are taken as read.
 */
#include "engine/foundation/image/camera_model.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include <sstream>
#include <utility>
#include <vector>

#include "engine/foundation/serialization/binary_stream.h"
#include "sdk/core/types/camera_frame_metadata.h"

namespace velmar {
namespace {

using zentavio::sdk::CameraFrameMetadata;
using zentavio::sdk::CameraIntrinsics;
using zentavio::sdk::CameraPosition;
using zentavio::sdk::Size;

// Exposes the exact bit pattern, so a check can pin a float to its last bit and a failure prints
// the raw words.
uint32_t bitsOf(float value) { return std::bit_cast<uint32_t>(value); }

TEST(CameraModelTest, DefaultIsEmptyWithIdentitySpaceConversion) {
  const CameraModel camera;
  EXPECT_EQ(camera.cameraWidth, 0);
  EXPECT_EQ(camera.cameraHeight, 0);
  EXPECT_EQ(camera.distortionMode, 0);
  EXPECT_TRUE(camera.parameters.empty());
  EXPECT_TRUE(camera.spaceConversionMatrix.isIdentity());
  EXPECT_TRUE(camera.projectionMatrix.isZero());
}

// Expected focal length: half the width over the tangent of half the angle, 320 / tan(30 degrees)
// = 554.256, used for both axes.
TEST(CameraModelTest, FieldOfViewSetUp) {
  CameraModel camera;
  camera.setFromFieldOfView(640, 480, 60.0f);
  EXPECT_EQ(camera.projCenter.x(), 320.0f);
  EXPECT_EQ(camera.projCenter.y(), 240.0f);
  EXPECT_NEAR(camera.focalLength.x(), 554.256f, 1e-3f);
  EXPECT_EQ(camera.focalLength.x(), camera.focalLength.y());
  EXPECT_EQ(camera.angle, 60.0f);
  EXPECT_EQ(camera.distortionMode, 0);
  // A pinhole has no coefficients, so the vector ends after fx, fy, cx, cy.
  EXPECT_EQ(camera.parameters.size(), 4u);
  // Pinned to the bit: even reordering the float arithmetic that builds the depth terms can break
  // these two checks.
  EXPECT_EQ(bitsOf(camera.projectionMatrix(2, 2)), 0x3f8000a7u);
  EXPECT_EQ(bitsOf(camera.projectionMatrix(2, 3)), 0xbdcccd52u);
  // This entry copies camera-space Z into the homogeneous w, so points in front of the camera,
  // with positive Z, get a positive w.
  EXPECT_EQ(camera.projectionMatrix(3, 2), 1.0f);
  EXPECT_EQ(camera.projectionMatrix(0, 2), 0.0f);  // cx = width / 2
  EXPECT_LT(camera.projectionMatrix(1, 1), 0.0f);  // image y grows downwards
  // Near-plane rectangle of the pinhole: 0.1 / (0.05 (maxX - minX)) = 2 fx / width.
  EXPECT_NEAR(camera.projectionMatrix(0, 0), 2.0f * camera.focalLength.x() / 640.0f, 1e-4f);
  // The flat array stores columns one after another: element (3, 2), for example, sits at index 4
  // * 2 + 3 = 11. Iterating over both indices catches a transposed copy.
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      EXPECT_EQ(camera.oglProjectionMatrix[static_cast<std::size_t>(4 * column + row)],
                camera.projectionMatrix(row, column));
    }
  }
  // Here the larger image side is the width, so the entry is 554.256 / 640, about 0.866.
  EXPECT_NEAR(camera.cameraMatrix(0, 0), camera.focalLength.x() / 640.0f, 1e-6f);
  EXPECT_EQ(camera.spaceConversionMatrix(0, 2), 320.0f);
  EXPECT_EQ(camera.spaceConversionMatrix(1, 1), camera.focalLength.y());

  // The opposite direction: the angle is derived from fx and the width, 2 * atan(320 / 554.256) =
  // 60 degrees. The trip through tangent and arctangent rounds, hence the tolerance.
  CameraModel fromIntrinsics;
  fromIntrinsics.setIntrinsics(640, 480, camera.parameters, 0);
  EXPECT_NEAR(fromIntrinsics.angle, 60.0f, 1e-4f);
}

TEST(CameraModelTest, PinholeProjectsAndUnprojects) {
  CameraModel camera;
  // The focal lengths differ and the principal point is off the image centre, so swapped axes or a
  // centre taken from the image size would show up.
  camera.setIntrinsics(640, 480, {500.0f, 510.0f, 330.0f, 235.0f}, 0);
  // Starting at 9 makes an output that was never written fail the zero checks below.
  float x = 9, y = 9;
  EXPECT_TRUE(camera.unproject(330.0f, 235.0f, x, y));
  EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(y, 0.0f);
  // (830 - 330) / 500 = 1. The pixel lies right of the 640-wide image, and unprojecting it still
  // succeeds because there is no bounds check.
  EXPECT_TRUE(camera.unproject(830.0f, 235.0f, x, y));
  EXPECT_FLOAT_EQ(x, 1.0f);
  EXPECT_EQ(y, 0.0f);
  CameraModel::Vector2 pixel;
  EXPECT_TRUE(camera.project(CameraModel::Vector2(0, 0), pixel));
  EXPECT_EQ(pixel, CameraModel::Vector2(330.0f, 235.0f));
  // Dividing by Z gives (0.25, -0.5), which lands on pixel (455, -20). The row is above the image,
  // yet the call returns true: callers needing a visible point must test the bounds themselves.
  EXPECT_TRUE(camera.projectPoint(CameraModel::Vector3(1.0f, -2.0f, 4.0f), pixel));
  EXPECT_FLOAT_EQ(pixel.x(), 330.0f + 500.0f * 0.25f);
  EXPECT_FLOAT_EQ(pixel.y(), 235.0f - 510.0f * 0.5f);
}

TEST(CameraModelTest, EquidistantWithZeroCoefficientsMapsOneToAQuarterPi) {
  CameraModel camera;
  // Four parameters leave out the coefficients; the equidistant model must then hold four zeros,
  // not an empty vector.
  camera.setIntrinsics(640, 480, {500.0f, 500.0f, 320.0f, 240.0f}, 1);
  ASSERT_EQ(camera.equidistantModel.coefficients, std::vector<float>(4, 0.0f));
  CameraModel::Vector2 pixel;
  camera.project(CameraModel::Vector2(1.0f, 0.0f), pixel);
  // With zero coefficients a point at radius r moves to radius atan(r), so 1 becomes pi / 4, about
  // 0.785398. Subtracting cx and dividing by fx recovers that radius from the pixel.
  EXPECT_NEAR((pixel.x() - 320.0f) / 500.0f, 0.785398f, 1e-6f);
  EXPECT_EQ(pixel.y(), 240.0f);
  CameraModel::Vector2 normalised;
  EXPECT_TRUE(camera.unproject(pixel, normalised));
  EXPECT_NEAR(normalised.x(), 1.0f, 1e-5f);
  EXPECT_NEAR(normalised.y(), 0.0f, 1e-6f);
}

// One lens set-up; `parameters` has the order `setIntrinsics` takes, and `name` labels failures.
struct LensCase {
  const char* name;
  int mode;
  std::vector<float> parameters;
};

// One entry per lens mode 0 to 3. The coefficient count differs by mode: none, four, four and one.
// The slightly unequal focal lengths help reveal a mix-up of the axes.
std::vector<LensCase> lensCases() {
  return {
      {"none", 0, {500, 505, 320, 240}},
      {"equidistant", 1, {500, 505, 320, 240, 0.05f, -0.02f, 0.004f, -0.001f}},
      {"radial-tangential", 2, {500, 505, 320, 240, -0.2f, 0.05f, 0.001f, -0.002f}},
      {"atan", 3, {500, 505, 320, 240, 0.9f}},
  };
}

TEST(CameraModelTest, UnprojectInvertsProjectForEveryLens) {
  for (const LensCase& lens : lensCases()) {
    CameraModel camera;
    camera.setIntrinsics(640, 480, lens.parameters, lens.mode);
    // The grid stays within the image for a pinhole: 0.6 * 500 = 300 of 320 pixels sideways and
    // 0.45 * 505 = 227 of 240 vertically. The float steps accumulate rounding, so the centre and
    // the last point are hit only approximately, and nothing here relies on the exact number of
    // points.
    for (float y = -0.45f; y <= 0.45f; y += 0.15f) {
      for (float x = -0.6f; x <= 0.6f; x += 0.15f) {
        CameraModel::Vector2 pixel;
        CameraModel::Vector2 back;
        camera.project(CameraModel::Vector2(x, y), pixel);
        EXPECT_TRUE(camera.unproject(pixel, back)) << lens.name << " " << x << "," << y;
        // A tolerance of 2e-4 in normalised units is about 0.1 pixel at this focal length, leaving
        // room for the iterative undistortion to stop slightly short.
        EXPECT_NEAR(back.x(), x, 2e-4f) << lens.name;
        EXPECT_NEAR(back.y(), y, 2e-4f) << lens.name;
      }
    }
  }
}

TEST(CameraModelTest, DistortionJacobianMatchesFiniteDifferences) {
  // Single precision needs a fairly large step. Near column 470 a float resolves about 3e-5
  // pixels, an error of roughly 3e-5 in the quotient here; a step of 1e-6 would magnify it to
  // about 0.03, far beyond the tolerance.
  const float step = 1e-3f;
  for (const LensCase& lens : lensCases()) {
    CameraModel camera;
    camera.setIntrinsics(640, 480, lens.parameters, lens.mode);
    for (const CameraModel::Vector2& point :
         {CameraModel::Vector2(0.3f, -0.2f), CameraModel::Vector2(-0.5f, 0.4f)}) {
      // Float arguments select the single-precision overload.
      const CameraModel::Matrix2 jacobian = camera.distortionJacobian(point.x(), point.y());
      for (int column = 0; column < 2; ++column) {
        CameraModel::Vector2 plus = point;
        CameraModel::Vector2 minus = point;
        plus[column] += step;
        minus[column] -= step;
        CameraModel::Vector2 pixelPlus, pixelMinus;
        camera.project(plus, pixelPlus);
        camera.project(minus, pixelMinus);
        // The principal point cancels in the difference, and dividing by the focal lengths turns
        // pixels back into distorted normalised units, the ones the Jacobian is expressed in.
        const CameraModel::Vector2 numeric =
            (pixelPlus - pixelMinus).cwiseQuotient(camera.focalLength) / (2.0f * step);
        EXPECT_NEAR(jacobian(0, column), numeric.x(), 2e-3f) << lens.name;
        EXPECT_NEAR(jacobian(1, column), numeric.y(), 2e-3f) << lens.name;
      }
    }
  }
}

// The lens distortion of the projection, evaluated in double precision from the model's
// coefficients, as the reference for the double-precision derivative.
std::array<double, 2> distortInDouble(const CameraModel& camera, double x, double y) {
  const double r2 = x * x + y * y;
  switch (camera.distortionMode) {
    case 1: {
      const double r = std::sqrt(r2);
      // At the centre the formula below would divide zero by zero, so the point is returned as it
      // is.
      if (r <= 1e-8) return {x, y};
      const auto& k = camera.equidistantModel.coefficients;
      const double t = std::atan(r);
      const double t2 = t * t;
      // The polynomial runs over even powers of the angle t, not of the radius. The distorted
      // radius is t * m, and dividing by r rescales x and y while keeping their direction.
      const double m = 1.0 + k[0] * t2 + k[1] * t2 * t2 + k[2] * t2 * t2 * t2 +
                       k[3] * t2 * t2 * t2 * t2;
      return {x * t * m / r, y * t * m / r};
    }
    case 2: {
      const auto& rt = camera.radialTangentialModel;
      // For the point (-0.5, 0.4) and k1 = -0.2, k2 = 0.05: r2 = 0.41, so the factor is 1 - 0.082
      // + 0.0084 = 0.9264. The p1 and p2 terms are then added separately, as they do not point
      // along the radius.
      const double radial = 1.0 + rt.k1 * r2 + rt.k2 * r2 * r2;
      return {x * radial + 2.0 * rt.p1 * x * y + rt.p2 * (r2 + 2.0 * x * x),
              y * radial + rt.p1 * (r2 + 2.0 * y * y) + 2.0 * rt.p2 * x * y};
    }
    case 3: {
      // The factor comes from the model itself, so for this lens the derivative is checked for
      // agreement with that factor, not with an independently written formula. The argument is the
      // radius, not its square.
      const double factor = camera.atanModel.radialFactor(std::sqrt(r2));
      return {x * factor, y * factor};
    }
    default:
      return {x, y};
  }
}

TEST(CameraModelTest, DoubleDistortionJacobianMatchesCentralDifferences) {
  // A step this small works because the reference is evaluated in double; it would be lost in
  // float rounding.
  const double step = 1e-6;
  for (const LensCase& lens : lensCases()) {
    CameraModel camera;
    camera.setIntrinsics(640, 480, lens.parameters, lens.mode);
    // ATAN from r = 0.01 on: below it the derivative is f times the identity.
    for (const auto& [x, y] : std::vector<std::pair<double, double>>{
             {0.3, -0.2}, {-0.5, 0.4}, {0.02, 0.01}, {0.7, 0.45}}) {
      // x and y are doubles here, which selects the double-precision overload. Changing the pair
      // type to float would silently test the other one.
      const CameraModel::Matrix2 jacobian = camera.distortionJacobian(x, y);
      // The column is the input coordinate being shifted and the row is the output coordinate that
      // responds.
      for (int column = 0; column < 2; ++column) {
        const double dx = column == 0 ? step : 0.0;
        const double dy = column == 1 ? step : 0.0;
        const auto plus = distortInDouble(camera, x + dx, y + dy);
        const auto minus = distortInDouble(camera, x - dx, y - dy);
        for (int row = 0; row < 2; ++row) {
          const double numeric = (plus[row] - minus[row]) / (2.0 * step);
          EXPECT_NEAR(jacobian(row, column), numeric, 1e-6) << lens.name << " " << x << "," << y;
        }
      }
      // Both cross derivatives share the same closed form in each lens model: x * y times a radial
      // term, plus 2 p1 x + 2 p2 y for radial-tangential. They must therefore match exactly, not
      // just closely.
      EXPECT_EQ(jacobian(0, 1), jacobian(1, 0)) << lens.name;
    }
  }
}

TEST(CameraModelTest, DoubleDistortionJacobianEdgeCases) {
  CameraModel camera;
  // Radial-tangential with only p2: d xd/dx = 1 + 6 p2 x, d yd/dy = 1 + 2 p2 x.
  camera.setIntrinsics(640, 480, {500, 500, 320, 240, 0, 0, 0, 0.01f}, 2);
  // With these values the diagonal is 1 + 6 * 0.01 * 0.4 = 1.024 and 1 + 2 * 0.01 * 0.4 = 1.008.
  // The inequality check below rejects an implementation that uses one value for both.
  const double x = 0.4, y = -0.3;
  CameraModel::Matrix2 j = camera.distortionJacobian(x, y);
  EXPECT_FLOAT_EQ(j(0, 0), static_cast<float>(1.0 + 6.0 * 0.01f * x));
  EXPECT_FLOAT_EQ(j(1, 1), static_cast<float>(1.0 + 2.0 * 0.01f * x));
  EXPECT_NE(j(0, 0), j(1, 1));

  const CameraModel::Matrix2 identity = CameraModel::Matrix2::Identity();
  // ATAN with w = 0 everywhere, and below r = 0.001.
  camera.setIntrinsics(640, 480, {500, 500, 320, 240, 0.0f}, 3);
  EXPECT_EQ(camera.distortionJacobian(0.5, 0.2), identity);
  camera.setIntrinsics(640, 480, {500, 500, 320, 240, 0.9f}, 3);
  EXPECT_EQ(camera.distortionJacobian(0.0005, 0.0), identity);
  // Between 0.001 and 0.01: f times the identity.
  const double f = camera.atanModel.radialFactor(0.005);
  j = camera.distortionJacobian(0.005, 0.0);
  EXPECT_FLOAT_EQ(j(0, 0), static_cast<float>(f));
  EXPECT_FLOAT_EQ(j(1, 1), static_cast<float>(f));
  EXPECT_EQ(j(0, 1), 0.0f);
  // Equidistant at the centre.
  camera.setIntrinsics(640, 480, {500, 500, 320, 240, 0.05f, -0.02f, 0.004f, -0.001f}, 1);
  // A radius of 1e-9 is treated as the centre, so the result is exactly the identity despite
  // non-zero coefficients.
  EXPECT_EQ(camera.distortionJacobian(1e-9, 0.0), identity);
  // Modes outside 0-3 behave as none.
  for (int mode : {-1, 4, 17}) {
    // The mode is changed directly, without a set-up call, so the equidistant model still holds
    // its coefficients. Getting the identity shows that an inactive model has no influence.
    camera.distortionMode = mode;
    EXPECT_EQ(camera.distortionJacobian(0.3, 0.2), identity) << mode;
  }
}

TEST(CameraModelTest, FloatDistortionJacobianIsUnchangedByTheDoubleForm) {
  // The single-precision form the trackers use keeps its own results: compare against the
  // lens model's own float derivative.
  for (const LensCase& lens : lensCases()) {
    CameraModel camera;
    camera.setIntrinsics(640, 480, lens.parameters, lens.mode);
    const float x = 0.3f, y = -0.2f;
    // Mode 0 matches none of the branches below and keeps this identity as its expected result.
    DistortionJacobian expected = DistortionJacobian::Identity();
    float dx = 0, dy = 0;
    if (lens.mode == 1) camera.equidistantModel.distortWithJacobian(x, y, dx, dy, expected);
    if (lens.mode == 2) camera.radialTangentialModel.distortWithJacobian(x, y, dx, dy, expected);
    if (lens.mode == 3) expected = camera.atanModel.jacobian(x, y);
    // Exact equality is intended: routing the float overload through the double one could change
    // the last bits.
    EXPECT_EQ(camera.distortionJacobian(x, y), expected) << lens.name;
  }
}

// Beyond the fold of a strongly barrel-distorted fisheye the iteration passes through small
// residuals but ends far off: that must not be reported as converged.
TEST(CameraModelTest, UnprojectReportsAnEstimateThatDoesNotReproject) {
  CameraModel camera;
  // The distorted radius is t * (1 - 0.3 * t * t) for angle t. It peaks near t = 1.054 at about
  // 0.703 and falls afterwards, so the radius 0.75 requested below has no solution.
  camera.setIntrinsics(640, 480, {500, 500, 320, 240, -0.3f, 0, 0, 0}, 1);
  CameraModel::Vector2 normalised;
  EXPECT_FALSE(camera.unproject(CameraModel::Vector2(320.0f + 0.75f * 500.0f, 240.0f), normalised));
  // The last estimate is written even on failure, so it can be projected again; it must miss the
  // requested column, 320 + 375 = 695, by more than 0.1 pixel.
  CameraModel::Vector2 pixel;
  camera.project(normalised, pixel);
  EXPECT_GT(std::abs(pixel.x() - 695.0f), 0.1f);
}

TEST(CameraModelTest, RadialTangentialNeedsAllEightParameters) {
  struct Case {
    std::vector<float> parameters;
    float k1, k2, p1, p2;
  };
  // Coefficients are taken as a full set or not at all: with five or seven parameters even those
  // present are ignored and stay zero.
  const Case cases[] = {
      {{500, 500, 320, 240, 0.1f}, 0, 0, 0, 0},
      {{500, 500, 320, 240, 0.1f, 0.2f, 0.3f}, 0, 0, 0, 0},
      {{500, 500, 320, 240, 0.1f, 0.2f, 0.3f, 0.4f}, 0.1f, 0.2f, 0.3f, 0.4f},
  };
  for (const Case& c : cases) {
    CameraModel camera;
    camera.setIntrinsics(640, 480, c.parameters, 2);
    const auto& model = camera.radialTangentialModel;
    EXPECT_EQ(model.k1, c.k1);
    EXPECT_EQ(model.k2, c.k2);
    EXPECT_EQ(model.p1, c.p1);
    EXPECT_EQ(model.p2, c.p2);
  }
}

TEST(CameraModelTest, AtanModelSmallRadiiAndZeroParameter) {
  CameraModel identity;
  // Without a fifth parameter w is 0, and the lens then leaves points unchanged: 320 + 0.4 * 500 =
  // 520 and 240 - 0.3 * 500 = 90.
  identity.setIntrinsics(640, 480, {500, 500, 320, 240}, 3);
  EXPECT_EQ(identity.atanModel.w, 0.0f);
  CameraModel::Vector2 pixel;
  CameraModel::Vector2 normalised;
  identity.project(CameraModel::Vector2(0.4f, -0.3f), pixel);
  EXPECT_FLOAT_EQ(pixel.x(), 520.0f);
  EXPECT_FLOAT_EQ(pixel.y(), 90.0f);
  EXPECT_TRUE(identity.unproject(pixel, normalised));
  EXPECT_NEAR(normalised.x(), 0.4f, 1e-6f);

  CameraModel camera;
  camera.setIntrinsics(640, 480, {500, 500, 320, 240, 0.9f}, 3);
  camera.project(CameraModel::Vector2(0.0005f, 0.0f), pixel);  // factor 1 below r = 0.001
  EXPECT_FLOAT_EQ(pixel.x(), 320.0f + 0.0005f * 500.0f);
  // This pixel is at distorted radius 0.008, inside the range where undistortion returns its input
  // unchanged.
  EXPECT_TRUE(camera.unproject(CameraModel::Vector2(320.0f + 0.008f * 500.0f, 240.0f), normalised));
  EXPECT_FLOAT_EQ(normalised.x(), 0.008f);  // r <= 0.01 stays
  // The corner radius is the undistorted half diagonal in normalised units: 320 / 500 = 0.64 and
  // 240 / 500 = 0.48, a distorted radius of 0.8.
  EXPECT_NEAR(camera.atanModel.cornerRadius,
              camera.atanModel.undistortRadius(std::sqrt(0.64f * 0.64f + 0.48f * 0.48f)), 1e-6f);
}

TEST(CameraModelTest, RadiusLimitFollowsTheLensModel) {
  struct Case {
    int mode;
    std::vector<float> parameters;
    float expected;
  };
  // The squared corner radius is 0.4096 + 0.2304 = 0.64, so modes 0 to 2 give 1.5 * 0.64 = 0.96.
  // The ATAN row has w = 0, and its limit is the plain corner radius 0.8.
  const float base = 1.5f * (0.64f * 0.64f + 0.48f * 0.48f);
  const Case cases[] = {
      {0, {500, 500, 320, 240}, base},
      {1, {500, 500, 320, 240}, base},
      {2, {500, 500, 320, 240}, base},
      {3, {500, 500, 320, 240}, 0.8f},
  };
  for (const Case& c : cases) {
    CameraModel camera;
    camera.setIntrinsics(640, 480, c.parameters, c.mode);
    EXPECT_NEAR(camera.maxNormalizedRadiusSquared(), c.expected, 1e-5f) << c.mode;
  }
}

TEST(CameraModelTest, ScaledSetUpUsesTheWidthRatioOnAllIntrinsics) {
  CameraModel reference;
  reference.setIntrinsics(1280, 720, {1000, 1010, 640, 360, 0.1f, 0.2f, 0.3f, 0.4f}, 2);
  // Both sizes give the ratio 640 / 1280 = 0.5. The second has another aspect ratio, yet cy stays
  // 360 * 0.5 = 180 instead of moving to the middle row 240. Lens coefficients act on normalised
  // coordinates and are not scaled.
  for (const Size<int>& size : {Size<int>{640, 360}, Size<int>{640, 480}}) {
    CameraModel camera;
    camera.setScaled(size.width, size.height, reference);
    EXPECT_EQ(camera.parameters, (std::vector<float>{500, 505, 320, 180, 0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_EQ(camera.distortionMode, 2);
    EXPECT_EQ(camera.cameraHeight, size.height);
    EXPECT_EQ(camera.radialTangentialModel.p2, 0.4f);
  }
}

TEST(CameraModelTest, FrameMetadataSetUp) {
  // The first pair is the principal point and the second the focal lengths; the `parameters`
  // vector has them the other way round.
  const CameraIntrinsics intrinsics(1, {640.0, 360.0}, {900.0, 905.0}, {0.01, -0.02, 0.003});
  struct Case {
    const char* name;
    CameraFrameMetadata metadata;
    int width;
    int height;
    std::vector<float> expectedParameters;
    int expectedMode;
  };
  // An empty expected vector marks the row that carries just a field of view. The half-width row
  // scales by 640 / 1280 on both axes although the height goes from 720 to 480, and a model code
  // of 7 falls back to mode 0.
  const Case cases[] = {
      {"field of view only",
       CameraFrameMetadata(60.0f, {1280, 720}, CameraPosition::Back, 3, 1),
       640,
       480,
       {},
       0},
      {"same size",
       CameraFrameMetadata(intrinsics, {1280, 720}, CameraPosition::Back, 3, 1),
       1280,
       720,
       {900, 905, 640, 360, 0.01f, -0.02f, 0.003f},
       1},
      {"half width",
       CameraFrameMetadata(intrinsics, {1280, 720}, CameraPosition::Back, 3, 1),
       640,
       480,
       {450, 452.5f, 320, 180, 0.01f, -0.02f, 0.003f},
       1},
      {"unknown model code",
       CameraFrameMetadata(CameraIntrinsics(7, {320.0, 240.0}, {500.0, 500.0}, {}), {640, 480},
                           CameraPosition::Front, 3, 1),
       640,
       480,
       {500, 500, 320, 240},
       0},
  };
  for (const Case& c : cases) {
    CameraModel camera;
    camera.setFromFrameMetadata(c.width, c.height, c.metadata);
    EXPECT_EQ(camera.cameraWidth, c.width) << c.name;
    EXPECT_EQ(camera.distortionMode, c.expectedMode) << c.name;
    if (c.expectedParameters.empty()) {
      // The reference uses the requested size, not the frame's 1280 x 720, so the focal length
      // must follow the target image.
      CameraModel expected;
      expected.setFromFieldOfView(c.width, c.height, 60.0f);
      EXPECT_EQ(camera.parameters, expected.parameters) << c.name;
    } else {
      EXPECT_EQ(camera.parameters, c.expectedParameters) << c.name;
    }
  }
}

TEST(CameraModelTest, FocalMatrixAndCopies) {
  CameraModel camera;
  camera.setIntrinsics(640, 480, {500, 510, 320, 240, 0.1f, 0.01f, 0.001f, 0.002f}, 2);
  const DistortionModel& model = camera.activeDistortionModel();
  DistortionModel::FocalMatrix focal;
  focal << 500, 0, 0, 510;
  EXPECT_EQ(model.focalMatrix(), focal);
  EXPECT_EQ(camera.distortionCoefficients(), (std::vector<float>{0.1f, 0.01f, 0.001f, 0.002f}));
  CameraModel copy;
  copy = camera;
  EXPECT_EQ(copy.radialTangentialModel.k1, 0.1f);
  EXPECT_EQ(copy.projectionMatrix, camera.projectionMatrix);
  EXPECT_EQ(copy.activeDistortionModel().focalMatrix(), focal);
}

// Gives the tests an editable dictionary; the serializer cache is discarded on return.
VariantMap serialized(const CameraModel& camera) {
  VariantMap dictionary;
  SerializerCache cache;
  camera.serialize(dictionary, cache);
  return dictionary;
}

// A saved camera comes back with its lens model, through the tagged binary stream.
TEST(CameraModelPersistenceTest, BinaryRoundTripKeepsTheLensModel) {
  for (const LensCase& lens : lensCases()) {
    CameraModel camera;
    camera.setIntrinsics(640, 480, lens.parameters, lens.mode);
    // The same in-memory stream is written first and then read from its start.
    std::stringstream bytes;
    BinaryOutputStream output(bytes);
    ASSERT_TRUE(output.writeObject(camera)) << lens.name;
    CameraModel loaded;
    BinaryInputStream input(bytes);
    input.readObject(loaded);
    ASSERT_TRUE(input.isValid()) << lens.name;
    EXPECT_EQ(loaded.distortionMode, lens.mode) << lens.name;
    // `parameters` is not a stored member; it is reassembled from the focal lengths, centre and
    // coefficients, so equality shows that their order survived.
    EXPECT_EQ(loaded.parameters, camera.parameters) << lens.name;
    EXPECT_EQ(loaded.distortionCoefficients(), camera.distortionCoefficients()) << lens.name;
    EXPECT_EQ(loaded.projectionMatrix, camera.projectionMatrix) << lens.name;
    EXPECT_EQ(loaded.oglProjectionMatrix, camera.oglProjectionMatrix) << lens.name;
    EXPECT_EQ(loaded.spaceConversionMatrix, camera.spaceConversionMatrix) << lens.name;
    EXPECT_EQ(loaded.angle, camera.angle) << lens.name;
    // Projecting through both cameras exercises the rebuilt lens model itself, which comparing
    // coefficients alone would not.
    CameraModel::Vector2 expected, actual;
    camera.project(CameraModel::Vector2(0.4f, -0.3f), expected);
    loaded.project(CameraModel::Vector2(0.4f, -0.3f), actual);
    EXPECT_EQ(actual, expected) << lens.name;
  }
}

TEST(CameraModelPersistenceTest, WrittenMembers) {
  CameraModel camera;
  camera.setIntrinsics(640, 480, {500, 505, 320, 240, 0.05f, -0.02f, 0.004f, -0.001f}, 1);
  const VariantMap dictionary = serialized(camera);
  for (const char* key : {"cameraWidth", "cameraHeight", "angle", "projectionMatrix", "projCenter",
                          "focalLength", "cameraMatrix", "spaceConversionMatrix",
                          "oglProjectionMatrix", "distortionMode", "distortionCoefficients"}) {
    EXPECT_EQ(dictionary.count(key), 1u) << key;
  }
  // The exact count makes the test fail when a member is added or dropped, prompting an update of
  // the key list above.
  EXPECT_EQ(dictionary.size(), 11u);
  EXPECT_EQ(dictionary.at("angle").kind(), Variant::Kind::Float);
  EXPECT_EQ(dictionary.at("oglProjectionMatrix").asArray().size(), 16u);
  // Index 11 is column 2, row 3 of the column-major array, so it must equal element (3, 2) of the
  // row-major matrix.
  EXPECT_EQ(dictionary.at("oglProjectionMatrix").asArray()[11].asFloat(),
            camera.projectionMatrix(3, 2));
  std::vector<float> coefficients;
  dictionary.at("distortionCoefficients").toFloatVector(coefficients);
  EXPECT_EQ(coefficients, (std::vector<float>{0.05f, -0.02f, 0.004f, -0.001f}));
}

// Data written before the coefficients were stored still loads, with zero coefficients; the
// matrices are taken as written, not recomputed.
TEST(CameraModelPersistenceTest, DataWithoutCoefficientsLoadsWithZeroCoefficients) {
  CameraModel camera;
  camera.setIntrinsics(640, 480, {500, 505, 320, 240, 0.05f, -0.02f, 0.004f, -0.001f}, 1);
  VariantMap dictionary = serialized(camera);
  dictionary.erase("distortionCoefficients");
  // The matrix is stored as an array of rows. 7 is far from what these intrinsics would produce, 2
  // * 500 / 640 = 1.5625, so a recomputed matrix would be noticed.
  dictionary["projectionMatrix"].asArray()[0].asArray()[0] = Variant(7.0);
  CameraModel loaded;
  SerializerCache cache;
  loaded.deserialize(dictionary, cache);
  EXPECT_EQ(loaded.distortionMode, 1);
  EXPECT_EQ(loaded.equidistantModel.coefficients, std::vector<float>(4, 0.0f));
  // `parameters` keeps just the four intrinsics, while the model fills its own coefficients with
  // zeros.
  EXPECT_EQ(loaded.parameters, (std::vector<float>{500, 505, 320, 240}));
  EXPECT_EQ(loaded.projectionMatrix(0, 0), 7.0f);
  // Reading erases the members it consumes, so an empty dictionary means that none was overlooked.
  EXPECT_TRUE(dictionary.empty());
}

TEST(CameraModelPersistenceTest, MissingMembersLeaveTheirFields) {
  CameraModel camera;
  // The camera starts with a non-zero w to show that loading into a used object drops its old
  // coefficients.
  camera.setIntrinsics(640, 480, {500, 505, 320, 240, 0.9f}, 3);
  VariantMap dictionary;
  dictionary["cameraWidth"] = Variant(800);
  dictionary["unrelated"] = Variant(1);
  SerializerCache cache;
  camera.deserialize(dictionary, cache);
  EXPECT_EQ(camera.cameraWidth, 800);
  EXPECT_EQ(camera.cameraHeight, 480);
  EXPECT_EQ(camera.distortionMode, 3);
  // The lens model is rebuilt from the unchanged centre and focal lengths, without coefficients.
  EXPECT_EQ(camera.parameters, (std::vector<float>{500, 505, 320, 240}));
  EXPECT_EQ(camera.atanModel.w, 0.0f);
  // The consumed key is gone while the unknown one remains, so leftover entries can still be seen
  // by the caller.
  EXPECT_EQ(dictionary.count("cameraWidth"), 0u);
  EXPECT_EQ(dictionary.count("unrelated"), 1u);
}

}  // namespace
}  // namespace velmar
