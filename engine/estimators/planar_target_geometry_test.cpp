/*
 * Checks plane geometry routines against hand-worked values or an independent calculation: pose to
 * homography, projected boxes, 3x3 inverses, outline tests and mask filling. The pose tests share
 * makePose and makeCamera, so expected pixels follow from one focal length of 500 and the centre
 * (320, 240). The fill tests draw into a MaskLayer and compare its text picture with an expected
 * one, which makes a pixel that is off by one visible in the failure output. Table-driven tests
 * name or trace each case so that a failure can be tied to its input.
 */
#include "engine/estimators/planar_target_geometry.h"

#include <gtest/gtest.h>

#include <TooN/so3.h>

#include <cmath>
#include <random>
#include <string>

#include "engine/estimators/homography_pose_estimator.h"

namespace velmar {
namespace {

using Matrix3x3f = std::array<float, 9>;

// The rotation is an axis-angle vector in radians: SO3's constructor takes its exponential, so the
// three values are not angles applied one after another. Zeros give the identity rotation.
TooN::SE3<float> makePose(float rx, float ry, float rz, float tx, float ty, float tz) {
  TooN::Vector<3, float> rotation = TooN::makeVector(rx, ry, rz);
  return TooN::SE3<float>(TooN::SO3<float>(rotation), TooN::makeVector(tx, ty, tz));
}

// With these intrinsics a camera point (x, y, z) lands on pixel (500 x / z + 320, 500 y / z +
// 240); the pixel values expected further down rely on this.
CameraModel_<float> makeCamera() {
  CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, {500.0f, 500.0f, 320.0f, 240.0f}, 0);
  return camera;
}

TEST(PlaneHomographyTest, ColumnsAreR1R2AndR3PlusT) {
  Matrix3x3f h;
  // Even the identity pose has a third column that is not just the translation: r3 + t = (0, 0, 1)
  // + 0, which completes the identity matrix.
  HomographyPoseEstimator::planeHomographyFromPose(TooN::SE3<float>(), h);
  EXPECT_EQ(h, (Matrix3x3f{1, 0, 0, 0, 1, 0, 0, 0, 1}));

  // The plane sits at z = 1, so a translation of 3 along z puts 1 + 3 = 4 in the last entry.
  HomographyPoseEstimator::planeHomographyFromPose(makePose(0, 0, 0, 0.5f, -2.0f, 3.0f), h);
  EXPECT_EQ(h, (Matrix3x3f{1, 0, 0.5f, 0, 1, -2.0f, 0, 0, 4.0f}));

  // A general rotation tells rows from columns, which the identity cases cannot do. The comparison
  // is exact, so the entries have to be carried over without further arithmetic.
  const TooN::SE3<float> pose = makePose(0.3f, -0.2f, 0.7f, 0.1f, 0.2f, 2.0f);
  HomographyPoseEstimator::planeHomographyFromPose(pose, h);
  const auto& r = pose.get_rotation().get_matrix();
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(h[row * 3 + 0], r[row][0]);
    EXPECT_EQ(h[row * 3 + 1], r[row][1]);
    EXPECT_EQ(h[row * 3 + 2], r[row][2] + pose.get_translation()[row]);
  }
}

// The composed homography maps a target pixel to where the camera sees the corresponding
// point of the plane z = 1 in normalised target coordinates (larger side spans 1).
TEST(PlaneHomographyTest, CameraHomographyMatchesProjectionForEveryTargetShape) {
  struct Case {
    int32_t width;
    int32_t height;
  };
  const CameraModel_<float> camera = makeCamera();
  const TooN::SE3<float> pose = makePose(0.2f, -0.3f, 0.1f, 0.05f, -0.1f, 1.5f);
  Matrix3x3f plane;
  HomographyPoseEstimator::planeHomographyFromPose(pose, plane);
  // Square, wide and tall targets: the scale has to come from the larger side, and dividing by the
  // width alone would pass the first two and fail for 150x300.
  for (const Case& c : {Case{320, 320}, Case{400, 200}, Case{150, 300}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    Matrix3x3f g;
    HomographyPoseEstimator::composeCameraHomography(camera, c.width, c.height, plane, g);
    const float side = static_cast<float>(std::max(c.width, c.height));
    for (const auto& pixel : {std::array<float, 2>{0, 0},
                              {static_cast<float>(c.width), static_cast<float>(c.height)},
                              {37.0f, 111.0f}}) {
      // Pixel to normalised target coordinates, centred on the target: for 400x200 the side is
      // 400, so pixel (0, 0) becomes (-0.5, -0.25) and pixel (400, 200) becomes (0.5, 0.25).
      const TooN::Vector<3, float> target = TooN::makeVector(
          pixel[0] / side - 0.5f * c.width / side, pixel[1] / side - 0.5f * c.height / side, 1.0f);
      const TooN::Vector<3, float> cameraPoint = pose * target;
      CameraModel_<float>::Vector2 expected;
      camera.projectPoint({cameraPoint[0], cameraPoint[1], cameraPoint[2]}, expected);
      std::array<float, 2> mapped;
      transformPointByHomography(g, pixel, mapped);
      // The two paths round differently in single precision, so they are compared to a thousandth
      // of a pixel and not for equality.
      EXPECT_NEAR(mapped[0], expected(0), 1e-3);
      EXPECT_NEAR(mapped[1], expected(1), 1e-3);
    }
  }
}

TEST(PlaneHomographyTest, BoundingBoxTruncatesTowardZero) {
  const CameraModel_<float> camera = makeCamera();
  // Depth 2.5: a normalised target coordinate x lands on pixel 200 x + 320; the shift puts
  // the corners on half pixels (220.5, 420.5; 140.5, 340.5).
  std::array<int32_t, 4> box;
  projectTargetBoundingBox(box, camera, makePose(0, 0, 0, 0.0025f, 0.0025f, 1.5f), 320, 320);
  // Width and height are differences of the truncated corners: 420 - 220 and 340 - 140.
  EXPECT_EQ(box, (std::array<int32_t, 4>{220, 140, 200, 200}));
  // Shifted so the corners land on x = -0.5 and x = 199.5: truncation gives 0 and 199.
  projectTargetBoundingBox(box, camera, makePose(0, 0, 0, -1.1025f, 0, 1.5f), 320, 320);
  // Rounding down instead would give -1 here and a width of 200.
  EXPECT_EQ(box[0], 0);
  EXPECT_EQ(box[2], 199);
}

// A maximum that started at 0 would go unnoticed with positive points; here it would give width 5
// and height 7 instead of 3 and 6.
TEST(PointsBoundingBoxTest, AllNegativePointsGiveTheirTrueExtent) {
  float minX, minY, width, height;
  pointsBoundingBox({{-5, -1, 0}, {-2, -7, 0}, {-3, -4, 0}}, minX, minY, width, height);
  EXPECT_EQ(minX, -5.0f);
  EXPECT_EQ(minY, -7.0f);
  EXPECT_EQ(width, 3.0f);
  EXPECT_EQ(height, 6.0f);
}

TEST(Matrix3x3Test, InverseOfRandomMatricesAndDeterminant) {
  EXPECT_EQ(determinant3x3({2, 0, 0, 0, 3, 0, 0, 0, 4}), 24.0f);
  // Swapping two rows of the identity flips the sign, which catches a wrong sign in the expansion.
  EXPECT_EQ(determinant3x3({0, 1, 0, 1, 0, 0, 0, 0, 1}), -1.0f);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  for (int trial = 0; trial < 20; ++trial) {
    Matrix3x3f m;
    for (float& entry : m) entry = value(rng);
    // Near-singular matrices are skipped because rounding errors in the inverse grow as the
    // determinant shrinks, and the 1e-4 tolerance below would no longer hold.
    if (std::fabs(determinant3x3(m)) < 0.1f) continue;
    Matrix3x3f inverse;
    ASSERT_TRUE(invert3x3(inverse, m));
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        float sum = 0.0f;
        for (int k = 0; k < 3; ++k) sum += m[r * 3 + k] * inverse[k * 3 + c];
        EXPECT_NEAR(sum, r == c ? 1.0f : 0.0f, 1e-4f);
      }
    }
  }
}

// A plain cofactor inverse of a singular matrix gives infinities, which pass a NaN test;
// the inverse reports the singularity and writes NaN everywhere instead.
TEST(Matrix3x3Test, SingularMatrixGivesNaNEverywhere) {
  // Three ways to be singular: a second row twice the first, all zeros, and a zero last row. Their
  // determinants come out as exactly 0 in float.
  for (const Matrix3x3f& singular : {Matrix3x3f{1, 2, 3, 2, 4, 6, 0, 1, 1}, Matrix3x3f{},
                                     Matrix3x3f{1, 0, 0, 0, 1, 0, 0, 0, 0}}) {
    Matrix3x3f inverse;
    // Start from a finite value, so an entry the routine leaves unwritten fails the NaN check.
    inverse.fill(7.0f);
    EXPECT_FALSE(invert3x3(inverse, singular));
    for (float entry : inverse) EXPECT_TRUE(std::isnan(entry));
  }
}

TEST(TransformPointsTest, MapsThroughHomographyInPlace) {
  // The third coordinate is 2 for both points, so (1, 1) maps to ((2 + 1) / 2, (2 - 1) / 2) =
  // (1.5, 0.5). Input and output are the same vector: x must still be available when y is
  // computed. The input's third value 5 must be ignored and replaced by 0.
  const Matrix3x3f h = {2, 0, 1, 0, 2, -1, 0, 0, 2};
  std::vector<PlanePoint> points = {{1, 1, 5}, {-3, 4, 5}};
  transformPointsByHomography(points, points, h);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0], (PlanePoint{1.5f, 0.5f, 0.0f}));
  EXPECT_EQ(points[1], (PlanePoint{-2.5f, 3.5f, 0.0f}));
}

TEST(IsQuadSimpleTest, OppositeEdgesMustNotCross) {
  struct Case {
    std::string name;
    std::vector<PlanePoint> corners;
    Matrix3x3f homography;
    bool simple;
  };
  const Matrix3x3f identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // The third coordinate stays positive at the corners used (1, 1.01, 1.03 and 1.02), so the
  // square keeps a simple outline; (10, 10) maps to about (15.5, 11.7).
  const Matrix3x3f perspective = {1, 0.1f, 5, -0.2f, 1.1f, 3, 0.001f, 0.002f, 1};
  // The two bow ties each cross a different pair of opposite edges, so both pairs must be tested.
  // In the touching case the third corner (5, 0) lies on the edge from (0, 0) to (10, 0).
  const std::vector<Case> cases = {
      {"square", {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}}, identity, true},
      {"square under perspective",
       {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}},
       perspective,
       true},
      {"centre point ignored",
       {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}, {5, 5, 0}},
       identity,
       true},
      {"bow tie P0P1 x P2P3", {{0, 0, 0}, {10, 10, 0}, {10, 0, 0}, {0, 10, 0}}, identity, false},
      {"bow tie P1P2 x P3P0", {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {10, 10, 0}}, identity, false},
      {"touching at an end point", {{0, 0, 0}, {10, 0, 0}, {5, 0, 0}, {5, 10, 0}}, identity, false},
      {"three corners", {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}}, identity, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isQuadSimple(c.corners, c.homography), c.simple) << c.name;
  }
}

// A small 8-bit layer over its own buffer, printed as rows of '#' and '.'.
class MaskLayer {
 public:
  MaskLayer(int32_t width, int32_t height)
      : pixels_(static_cast<std::size_t>(width * height), 0),
        layer_(width, height, width, 1, pixels_.data(), BufferType::Grey) {}
  BaseLayer<unsigned char>& layer() { return layer_; }
  // Any non-zero pixel prints as '#', so these pictures check which pixels are written, not the
  // value written.
  std::string rows() const {
    std::string out;
    for (int32_t y = 0; y < layer_.height; ++y) {
      for (int32_t x = 0; x < layer_.width; ++x) {
        out += pixels_[static_cast<std::size_t>(y * layer_.width + x)] ? '#' : '.';
      }
      out += '\n';
    }
    return out;
  }

 private:
  // Must stay declared before layer_: members are initialised in declaration order, and layer_ is
  // built from this buffer's address.
  std::vector<unsigned char> pixels_;
  BaseLayer<unsigned char> layer_;
};

TEST(FillPolygonTest, ScanConvertsConvexOutlines) {
  struct Case {
    std::string name;
    std::vector<PlanePoint> vertices;
    std::string expected;
  };
  const std::string empty =
      "......\n"
      "......\n"
      "......\n"
      "......\n"
      "......\n"
      "......\n";
  const std::string square =
      "####..\n"
      "####..\n"
      "####..\n"
      "####..\n"
      "......\n"
      "......\n";
  // In the diamond, row 0 is empty because both chains start at x = 2, row 1 covers x from 1 up to
  // 3, and row 4, where the chains meet again, is left out. The one-row case has y values 2, 2.5
  // and 2.9, which all truncate to 2.
  const std::vector<Case> cases = {
      {"square clockwise", {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}}, square},
      // The recogniser's outline runs the other way round; it must fill the same pixels.
      {"square counter-clockwise", {{0, 0, 0}, {0, 4, 0}, {4, 4, 0}, {4, 0, 0}}, square},
      {"fractional vertices truncate",
       {{0.9f, 0.5f, 0}, {4.9f, 0.2f, 0}, {4.5f, 4, 0}, {0, 4.7f, 0}},
       square},
      {"diamond",
       {{2, 0, 0}, {4, 2, 0}, {2, 4, 0}, {0, 2, 0}},
       "......\n"
       ".##...\n"
       "####..\n"
       ".##...\n"
       "......\n"
       "......\n"},
      {"clipped at every side",
       {{-3, -3, 0}, {9, -3, 0}, {9, 9, 0}, {-3, 9, 0}},
       "######\n"
       "######\n"
       "######\n"
       "######\n"
       "######\n"
       "######\n"},
      {"all vertices on one row", {{0, 2, 0}, {5, 2.5f, 0}, {3, 2.9f, 0}}, empty},
      {"single vertex", {{2, 2, 0}}, empty},
      {"non-finite vertex", {{0, 0, 0}, {4, 0, 0}, {NAN, 4, 0}, {0, 4, 0}}, empty},
  };
  for (const Case& c : cases) {
    MaskLayer mask(6, 6);
    fillPolygon(mask.layer(), c.vertices, 255);
    EXPECT_EQ(mask.rows(), c.expected) << c.name;
  }
}

TEST(FillPolygonTest, FarOutsideOutlineWritesNothing) {
  MaskLayer mask(6, 6);
  // These coordinates do not fit in a 32-bit integer, and converting such a float to int is
  // undefined in C++, so the range has to be dealt with before truncation.
  fillPolygon(mask.layer(), {{1e30f, 1e30f, 0}, {2e30f, 1e30f, 0}, {2e30f, 3e30f, 0}}, 255);
  fillPolygon(mask.layer(), {{-50, -40, 0}, {-20, -40, 0}, {-20, -10, 0}}, 255);
  EXPECT_EQ(mask.rows().find('#'), std::string::npos);
}

TEST(FillSquareTest, ClipsAtTheSecondToLastColumnAndRow) {
  struct Case {
    std::string name;
    int32_t centerX;
    int32_t centerY;
    int32_t size;
    std::string expected;
  };
  // The layer is 8x6, so writing stops before column 7 and row 5. Centre (7, 1) with size 4 starts
  // at (5, -1): columns 5 and 6 remain, while the start row moves to 0 and still gets four rows.
  // Centre (9, 2) starts at column 7 and draws nothing.
  const std::vector<Case> cases = {
      {"inside", 3, 2, 2,
       "........\n"
       "..##....\n"
       "..##....\n"
       "........\n"
       "........\n"
       "........\n"},
      {"centre in the last column", 7, 1, 4,
       ".....##.\n"
       ".....##.\n"
       ".....##.\n"
       ".....##.\n"
       "........\n"
       "........\n"},
      {"clipped at the origin keeps the full size", 0, 0, 4,
       "####....\n"
       "####....\n"
       "####....\n"
       "####....\n"
       "........\n"
       "........\n"},
      {"start beyond the last column", 9, 2, 4,
       "........\n"
       "........\n"
       "........\n"
       "........\n"
       "........\n"
       "........\n"},
      {"bottom rows", 3, 5, 4,
       "........\n"
       "........\n"
       "........\n"
       ".####...\n"
       ".####...\n"
       "........\n"},
  };
  for (const Case& c : cases) {
    MaskLayer mask(8, 6);
    fillSquare(mask.layer(), c.centerX, c.centerY, 9, c.size);
    EXPECT_EQ(mask.rows(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace velmar
