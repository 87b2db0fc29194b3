/*
 * Checks that one rigid transform survives every change of storage between a 16-double layout
 * pose, a row-major Eigen matrix, a column-major SDK matrix and a TooN SE3. The fixture rebuilds
 * the same rotation before each test, as a flat array that feeds the conversions and as an Eigen
 * matrix that supplies the expected values. Tests then compare single elements, which pins the
 * index order, or the image of one point, which pins the meaning. The identity and quaternion
 * tests need no fixture and build their own poses.
 */
#include "engine/estimators/pose_layout.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <vector>

namespace velmar {
namespace {

// A rotation that is not symmetric, so a transposed block shows up.
Eigen::Matrix3f asymmetricRotation() {
  // AngleAxis expects a unit axis; without normalized() the result would not be a rotation.
  return Eigen::AngleAxisf(0.9f, Eigen::Vector3f(1.0f, 2.0f, -0.5f).normalized())
      .toRotationMatrix();
}

class PoseLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Eigen::Matrix3f r = asymmetricRotation();
    // R - R^T equals 2 sin(angle) times the cross-product matrix of the axis, so its norm here is
    // 2 * sqrt(2) * sin(0.9), about 2.2. A failed assertion in SetUp keeps the test body from
    // running with a rotation that could hide a transpose.
    ASSERT_GT((r - r.transpose()).norm(), 0.5f);
    for (int row = 0; row < 3; ++row) {
      // Row-major order: r(1, 2) lands at index 5.
      for (int column = 0; column < 3; ++column) rotation[3 * row + column] = r(row, column);
    }
    rotationMatrix = r;
  }

  // Camera coordinates of X through each representation.
  Eigen::Vector3f throughLayout(const LayoutPose& pose, const Eigen::Vector3f& x) const {
    Eigen::Vector3f result;
    for (int row = 0; row < 3; ++row) {
      // The rotation lies in rows with a stride of four, but the translation is read from 12 to 14
      // and not from the fourth entry of each row. The sum runs in double and is narrowed once at
      // the end.
      result[row] = static_cast<float>(pose[4 * row] * x[0] + pose[4 * row + 1] * x[1] +
                                       pose[4 * row + 2] * x[2] + pose[12 + row]);
    }
    return result;
  }

  // Holds the same values as rotationMatrix; SetUp fills both, and a change to one alone would
  // make the expected values wrong.
  std::array<float, 9> rotation{};
  Eigen::Matrix3f rotationMatrix;
  const std::array<float, 3> translation{0.5f, -1.25f, 4.0f};
  const Eigen::Vector3f point{0.3f, -0.7f, 1.1f};
};

TEST_F(PoseLayoutTest, LayoutHoldsRotationRowsAndTranslation) {
  const LayoutPose pose = layoutPoseFromRotationTranslation(rotation, translation);
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      // Exact comparison works because widening a float to double loses nothing.
      EXPECT_EQ(pose[4 * row + column], rotationMatrix(row, column));
    }
    EXPECT_EQ(pose[12 + row], translation[row]);
  }
  // Elements 3, 7 and 11 are where a plain row-major 4x4 would keep the translation, so zeros here
  // tell the two layouts apart.
  EXPECT_EQ(pose[3], 0.0);
  EXPECT_EQ(pose[7], 0.0);
  EXPECT_EQ(pose[11], 0.0);
  EXPECT_EQ(pose[15], 1.0);
  const Eigen::Vector3f expected = rotationMatrix * point + Eigen::Vector3f(translation.data());
  EXPECT_TRUE(throughLayout(pose, point).isApprox(expected, 1e-6f));
}

TEST_F(PoseLayoutTest, EveryRepresentationMapsAPointAlike) {
  const LayoutPose pose = layoutPoseFromRotationTranslation(rotation, translation);
  const Eigen::Vector3f expected = rotationMatrix * point + Eigen::Vector3f(translation.data());

  const RowMajorPose rowMajor = rowMajorFromLayoutPose(pose);
  // homogeneous() appends a 1, which lets the fourth column add the translation. isApprox is
  // relative to the vector lengths, not an absolute bound.
  EXPECT_TRUE((rowMajor * point.homogeneous()).head<3>().isApprox(expected, 1e-6f));

  // The SDK matrix is column-major and acts on column vectors.
  const zentavio::sdk::Matrix4 matrix = matrix4FromLayoutPose(pose);
  Eigen::Vector3f viaMatrix4;
  for (int row = 0; row < 3; ++row) {
    viaMatrix4[row] = matrix.at(row, 0) * point[0] + matrix.at(row, 1) * point[1] +
                      matrix.at(row, 2) * point[2] + matrix.at(row, 3);
  }
  EXPECT_TRUE(viaMatrix4.isApprox(expected, 1e-6f));
  // In column-major order the fourth column starts at flat index 12, so the translation sits at
  // the same indices as in the layout pose although the rotation does not.
  EXPECT_EQ(matrix.elementAt(12), translation[0]);
  EXPECT_EQ(matrix.elementAt(13), translation[1]);
  EXPECT_EQ(matrix.elementAt(14), translation[2]);
  // Copying the 16 doubles into the column-major matrix unconverted would transpose R.
  EXPECT_NE(matrix.elementAt(1), static_cast<float>(pose[1]));

  const TooN::SE3<float> se3 = se3FromLayoutPose(pose);
  const TooN::Vector<3, float> viaSe3 = se3 * TooN::makeVector(point[0], point[1], point[2]);
  // This bound is absolute and looser than the one above, leaving room for single-precision
  // rounding in the TooN transform.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(viaSe3[i], expected[i], 1e-5f);
}

TEST_F(PoseLayoutTest, ConversionsRoundTrip) {
  const LayoutPose pose = layoutPoseFromRotationTranslation(rotation, translation);
  // Every entry of the pose began as a float, a 0 or a 1, so a trip through float storage returns
  // the same doubles and exact equality can be asked for.
  EXPECT_EQ(layoutPoseFromMatrix4(matrix4FromLayoutPose(pose)), pose);
  EXPECT_EQ(layoutPoseFromRowMajor(rowMajorFromLayoutPose(pose)), pose);
  const LayoutPose viaSe3 = layoutPoseFromSe3(se3FromLayoutPose(pose));
  // The trip through SE3 gets a tolerance because TooN re-orthonormalises a matrix when it builds
  // an SO3, which may change the last bits.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR(viaSe3[i], pose[i], 1e-6) << i;
  std::array<float, 9> rotationBack;
  std::array<float, 3> translationBack;
  rotationTranslationFromLayoutPose(pose, rotationBack, translationBack);
  EXPECT_EQ(rotationBack, rotation);
  EXPECT_EQ(translationBack, translation);
}

TEST_F(PoseLayoutTest, Se3BecomesAColumnMajorMatrix) {
  TooN::Matrix<3, 3, float> r;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) r(row, column) = rotationMatrix(row, column);
  }
  const TooN::SE3<float> pose(TooN::SO3<float>(r),
                              TooN::makeVector(translation[0], translation[1], translation[2]));
  const zentavio::sdk::Matrix4 matrix = se3ToMatrix4ColumnMajor(pose);
  // The expected values come from the pose itself, since the SO3 constructor may already have
  // adjusted r by rounding; an exact comparison with rotationMatrix could fail.
  const TooN::Matrix<3, 3, float>& stored = pose.get_rotation().get_matrix();
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      // Entry (0, 2) is expected at index 8, where a row-major matrix would hold entry (2, 0).
      EXPECT_EQ(matrix.elementAt(4 * column + row), stored(row, column)) << row << column;
    }
    EXPECT_EQ(matrix.elementAt(12 + row), translation[static_cast<std::size_t>(row)]);
    // Indices 3, 7 and 11 are the bottom row in column-major order.
    EXPECT_EQ(matrix.elementAt(4 * row + 3), 0.0f);
  }
  EXPECT_EQ(matrix.elementAt(15), 1.0f);
  const std::array<float, 16> elements = columnMajorFromSe3(pose);
  EXPECT_TRUE(std::equal(elements.begin(), elements.end(), matrix.data()));
}

TEST(PoseLayoutIdentityTest, IdentityInEveryRepresentation) {
  const LayoutPose identity = identityLayoutPose();
  // The diagonal of a flat 4x4 lies at 0, 5, 10 and 15, the multiples of 5, in either storage
  // order.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(identity[i], i % 5 == 0 ? 1.0 : 0.0) << i;
  EXPECT_EQ(matrix4FromLayoutPose(identity), zentavio::sdk::Matrix4());
  EXPECT_TRUE(rowMajorFromLayoutPose(identity).isIdentity());
}

// The PnP estimator's "no pose" answer: diagonal within 1e-12 (relative) of 1, the rest
// within 1e-12 of 0.
TEST(PoseLayoutIdentityTest, IdentityTestTolerances) {
  struct Case {
    std::size_t element;
    double value;
    bool identity;
  };
  // Each case changes one element of an identity, with values on both sides of the limit. The
  // -1e-11 case must be rejected by magnitude: a signed test for "below 1e-12" would let it pass.
  for (const Case& c : {Case{0, 1.0, true}, Case{0, 1.0 + 1e-13, true}, Case{0, 1.0 + 1e-11, false},
                        Case{5, 0.0, false}, Case{15, 1.0 - 1e-13, true}, Case{1, 1e-13, true},
                        Case{1, -1e-13, true}, Case{12, 2e-12, false}, Case{3, -1e-11, false}}) {
    LayoutPose pose = identityLayoutPose();
    pose[c.element] = c.value;
    EXPECT_EQ(isIdentityPose(pose), c.identity) << c.element << " = " << c.value;
  }
}

// Each branch of the quaternion extraction: trace positive, and each diagonal element largest.
TEST(SevenValuePoseTest, TranslationThenUnitQuaternion) {
  struct Case {
    TooN::Vector<3, float> axisAngle;
    std::array<double, 4> quaternion;  // w, x, y, z
  };
  // A quaternion holds cos(angle / 2) and the axis times sin(angle / 2), so a quarter turn about z
  // has sqrt(0.5) in both w and z.
  const double h = std::sqrt(0.5);
  // Half turns have trace -1 and their largest diagonal element on the axis: about x the matrix is
  // diag(1, -1, -1).
  const Case cases[] = {
      {TooN::makeVector(0.0f, 0.0f, 0.0f), {1.0, 0.0, 0.0, 0.0}},
      {TooN::makeVector(0.0f, 0.0f, static_cast<float>(M_PI / 2)), {h, 0.0, 0.0, h}},
      {TooN::makeVector(static_cast<float>(M_PI), 0.0f, 0.0f), {0.0, 1.0, 0.0, 0.0}},
      {TooN::makeVector(0.0f, static_cast<float>(M_PI), 0.0f), {0.0, 0.0, 1.0, 0.0}},
      {TooN::makeVector(0.0f, 0.0f, static_cast<float>(M_PI)), {0.0, 0.0, 0.0, 1.0}},
  };
  for (const Case& c : cases) {
    const TooN::SE3<float> pose(TooN::SO3<float>(c.axisAngle), TooN::makeVector(1.0f, -2.0f, 3.5f));
    const std::vector<double> values = sevenValuePose(pose);
    // Must be an ASSERT, so that a short vector ends the test before the indexing below.
    ASSERT_EQ(values.size(), 7u);
    EXPECT_EQ(values[0], 1.0);
    EXPECT_EQ(values[1], -2.0);
    EXPECT_EQ(values[2], 3.5);
    // q and -q are the same rotation.
    const double sign = values[3] * c.quaternion[0] + values[4] * c.quaternion[1] +
                                    values[5] * c.quaternion[2] + values[6] * c.quaternion[3] <
                                0.0
                            ? -1.0
                            : 1.0;
    // At a half turn w is close to zero and rounding may decide the sign of the whole quaternion,
    // so the values are compared after aligning them with the expected one.
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(sign * values[static_cast<std::size_t>(3 + i)],
                  c.quaternion[static_cast<std::size_t>(i)], 1e-6);
    }
  }
}

}  // namespace
}  // namespace velmar
