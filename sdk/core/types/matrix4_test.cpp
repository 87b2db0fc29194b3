/*
 * Checks the matrix conventions that callers depend on: column-major storage, the order of
 * multiplication, and elementary transforms that act from the left. Where possible the expected
 * values are small enough to work out by hand. The single-axis rotations are compared with the
 * general rotate() followed by multiply(), so an error in either path shows up as a difference.
 * Exact comparison is kept for results without rounding, and tolerances are used where sines and
 * cosines enter.
 */
#include "sdk/core/types/matrix4.h"

#include <gtest/gtest.h>

namespace zentavio::sdk {
namespace {

// Rows of the upper-left 3x3 block, then the translation column.
void expectBlock(const Matrix4& m, const float (&rows)[3][3], float tolerance = 1e-6f) {
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      EXPECT_NEAR(m.at(row, column), rows[row][column], tolerance) << row << "," << column;
    }
  }
}

// The matrix applied to (x, y, z, 1), divided by w.
std::array<float, 3> transformPoint(const Matrix4& m, float x, float y, float z) {
  // The bottom row sits in elements 3, 7, 11 and 15. Its product with the point must not be zero,
  // since the coordinates are divided by it.
  const float w = m.elementAt(3) * x + m.elementAt(7) * y + m.elementAt(11) * z + m.elementAt(15);
  return {(m.elementAt(0) * x + m.elementAt(4) * y + m.elementAt(8) * z + m.elementAt(12)) / w,
          (m.elementAt(1) * x + m.elementAt(5) * y + m.elementAt(9) * z + m.elementAt(13)) / w,
          (m.elementAt(2) * x + m.elementAt(6) * y + m.elementAt(10) * z + m.elementAt(14)) / w};
}

TEST(Matrix4Test, StorageIsColumnMajorAndDefaultIsIdentity) {
  const Matrix4 identity;
  // The diagonal of a 4x4 matrix lies at indices 0, 5, 10 and 15, the multiples of 5.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(identity.elementAt(i), i % 5 == 0 ? 1.0f : 0.0f);
  // Each element holds its own index, so a lookup reveals its position: (2, 3) is 2 + 4 x 3 = 14.
  const Matrix4 m(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  EXPECT_EQ(m.at(1, 0), 1.0f);
  EXPECT_EQ(m.at(0, 1), 4.0f);
  EXPECT_EQ(m.at(2, 3), 14.0f);
  Matrix4 transposed = m;
  transposed.transpose();
  EXPECT_EQ(transposed.at(0, 1), 1.0f);
  EXPECT_EQ(transposed.at(3, 2), 14.0f);
}

TEST(Matrix4Test, MultiplyIsOrderedAndIdentityNeutral) {
  Matrix4 translation;
  translation.translate(1, 2, 3);
  Matrix4 rotation;
  rotation.rotateZ(90.0f);
  EXPECT_EQ(Matrix4().multiply(rotation), rotation);
  // Translation x rotation moves the rotated frame; the other order rotates the translation.
  const Matrix4 moved = translation.multiply(rotation);
  const Matrix4 rotated = rotation.multiply(translation);
  // With the translation on the left, the offset (1, 2) stays as it is. With the rotation on the
  // left, 90 degrees about z turns (1, 2) into (-2, 1).
  EXPECT_NEAR(moved.elementAt(12), 1.0f, 1e-6f);
  EXPECT_NEAR(moved.elementAt(13), 2.0f, 1e-6f);
  EXPECT_NEAR(rotated.elementAt(12), -2.0f, 1e-6f);
  EXPECT_NEAR(rotated.elementAt(13), 1.0f, 1e-6f);
}

TEST(Matrix4Test, InvertByCofactors) {
  Matrix4 translation;
  translation.translate(1, -2, 3);
  translation.invert();
  EXPECT_NEAR(translation.elementAt(12), -1.0f, 1e-6f);
  EXPECT_NEAR(translation.elementAt(13), 2.0f, 1e-6f);
  EXPECT_NEAR(translation.elementAt(14), -3.0f, 1e-6f);

  Matrix4 general;
  // Each call multiplies on the left, so this is scale x translation x rotation. The uneven scale
  // and an axis that is not of unit length mean that the 3x3 block cannot be inverted by
  // transposing it.
  general.rotate(30.0f, 0.2f, 0.5f, 0.8f).translate(0.5f, 1, 2).scale(2, 3, 4);
  Matrix4 inverse = general;
  inverse.invert();
  const Matrix4 product = general.multiply(inverse);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(product.elementAt(i), i % 5 == 0 ? 1.0f : 0.0f, 1e-5f);

  struct Case {
    const char* name;
    float scale;
  };
  for (const Case& c : {Case{"singular", 0.0f}, Case{"determinant 1e-6", 0.01f}}) {
    Matrix4 nearlySingular;
    // A scale of 0.01 gives a determinant of 1e-6, below the limit of 1e-5 although the matrix is
    // not exactly singular.
    nearlySingular.scale(c.scale, c.scale, c.scale);  // determinant scale^3
    // This entry leaves the determinant unchanged. It must be gone afterwards, which shows that
    // the whole matrix is reset and not just its diagonal.
    nearlySingular.at(0, 3) = 5.0f;
    nearlySingular.invert();
    EXPECT_EQ(nearlySingular, Matrix4()) << c.name;
  }
}

TEST(Matrix4Test, ElementaryTransformsApplyOnTheLeft) {
  Matrix4 rotation;
  rotation.rotateZ(90.0f);
  const auto turned = transformPoint(rotation, 1, 0, 0);
  EXPECT_NEAR(turned[0], 0.0f, 1e-6f);
  EXPECT_NEAR(turned[1], 1.0f, 1e-6f);

  Matrix4 unnormalised;
  unnormalised.rotate(90.0f, 0, 0, 2);
  // The axis length 2 enters the off-diagonal terms once and the z term squared, hence 2 and 4.
  const float rows[3][3] = {{0, -2, 0}, {2, 0, 0}, {0, 0, 4}};
  expectBlock(unnormalised, rows, 1e-5f);

  Matrix4 translated;
  translated.translate(1, 2, 3);
  EXPECT_EQ(translated.elementAt(12), 1.0f);
  EXPECT_EQ(translated.elementAt(13), 2.0f);
  EXPECT_EQ(translated.elementAt(14), 3.0f);

  // rotateX/Y/Z transform the translation column as well (T x M).
  for (int axis = 0; axis < 3; ++axis) {
    Matrix4 elementary;
    Matrix4 general;
    // Starting from a translation makes column 3 matter: a rotation that changed only the 3x3
    // block would leave (1, 2, 3) there and fail.
    general.translate(1, 2, 3);
    if (axis == 0) {
      elementary.rotate(40.0f, 1, 0, 0);
      general.rotateX(40.0f);
    } else if (axis == 1) {
      elementary.rotate(40.0f, 0, 1, 0);
      general.rotateY(40.0f);
    } else {
      elementary.rotate(40.0f, 0, 0, 1);
      general.rotateZ(40.0f);
    }
    Matrix4 expected;
    expected.translate(1, 2, 3);
    expected = elementary.multiply(expected);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(general.elementAt(i), expected.elementAt(i), 1e-5f);
  }

  Matrix4 halving;
  // Only the bottom right element differs from the identity, so w is 2 and the division alone
  // halves the point.
  halving.at(3, 3) = 2.0f;
  const auto halved = transformPoint(halving, 2, 4, 6);
  EXPECT_EQ(halved, (std::array<float, 3>{1, 2, 3}));
  Matrix4 scaled;
  // The scale is applied after the translation and so multiplies it. In the opposite order the
  // offset would remain (1, 1, 1).
  scaled.translate(1, 1, 1).scale(2, 3, 4);
  EXPECT_EQ(scaled.elementAt(12), 2.0f);
  EXPECT_EQ(scaled.elementAt(14), 4.0f);
}

}  // namespace
}  // namespace zentavio::sdk
