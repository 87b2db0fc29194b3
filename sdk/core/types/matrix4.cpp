/*
 * Implements the arithmetic of the column-major 4x4 matrix. The in-place transforms all put the
 * new transform on the left, so in a chain of calls the first one acts on a point first. rotate()
 * builds a full matrix and goes through multiply(), while the single-axis rotations, scale() and
 * translate() update only the affected rows directly. invert() is the one operation with a
 * fallback: a determinant too close to zero yields the identity and no error.
 */
#include "sdk/core/types/matrix4.h"

#include <cmath>

namespace zentavio::sdk {
namespace {

// Pi / 180, so 90 degrees becomes about 1.5708 radians.
constexpr float kDegreesToRadians = 0.017453294f;

}  // namespace

Matrix4::Matrix4() : elements_{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1} {}

Matrix4::Matrix4(float m0, float m1, float m2, float m3, float m4, float m5, float m6, float m7,
                 float m8, float m9, float m10, float m11, float m12, float m13, float m14,
                 float m15)
    : elements_{m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15} {}

// The product is built in a separate matrix, so either operand may be the object that the result
// is later assigned to. rotate() depends on this when it passes *this as the right operand.
Matrix4 Matrix4::multiply(const Matrix4& other) const {
  Matrix4 result;
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += at(row, k) * other.at(k, column);
      result.at(row, column) = sum;
    }
  }
  return result;
}

void Matrix4::invert() {
  // This is a reference to the live elements, not a copy. All sixteen cofactors must therefore be
  // collected in inv before any element is overwritten.
  const auto& m = elements_;
  // Cofactors of the transposed matrix (the adjugate), standard expansion by 2x2 minors.
  std::array<float, 16> inv;
  // Elements 0, 4, 8 and 12 form row 0 of the adjugate. They come first because the determinant
  // needs only them, so a singular matrix is detected before the other twelve are worked out.
  inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
           m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
  inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] -
           m[8] * m[7] * m[14] - m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
  inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
           m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
  inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] -
            m[8] * m[6] * m[13] - m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
  // Row 0 of the adjugate times column 0 of the matrix, which is elements 0 to 3, gives the
  // determinant.
  const float determinant = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
  // The limit is absolute, so uniformly small matrices count as singular too: a scale of 0.02 on
  // three axes has determinant 8e-6 and becomes the identity, while 0.03 gives 2.7e-5 and is
  // inverted.
  if (std::fabs(determinant) <= 1e-5f) {
    *this = Matrix4();
    return;
  }
  inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] -
           m[9] * m[3] * m[14] - m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
  inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
           m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
  inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
           m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
  inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
            m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
  inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
           m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
  inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
           m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
  inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
            m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
  inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
            m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
  inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
           m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
  inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
           m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
  inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
            m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
  inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
            m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
  // The check above guarantees a nonzero divisor here.
  const float inverseDeterminant = 1.0f / determinant;
  for (std::size_t i = 0; i < 16; ++i) elements_[i] = inv[i] * inverseDeterminant;
}

void Matrix4::transpose() {
  for (int row = 0; row < 4; ++row) {
    // Starting right of the diagonal swaps each pair once. A loop over all columns would swap
    // every pair twice and leave the matrix as it was.
    for (int column = row + 1; column < 4; ++column) {
      const float value = at(row, column);
      at(row, column) = at(column, row);
      at(column, row) = value;
    }
  }
}

// Axis-angle rotation, with the axis used at the length it is given. For 90 degrees about (0, 0,
// 2), c is about 0 and s and t about 1, so element (0, 1) is -2, (1, 0) is 2 and (2, 2) is 4: the
// xy plane is scaled by 2 and z by 4.
Matrix4& Matrix4::rotate(float angle, float x, float y, float z) {
  const float radians = angle * kDegreesToRadians;
  const float c = std::cos(radians);
  const float s = std::sin(radians);
  const float t = 1.0f - c;
  // Starts as the identity, so row 3 and column 3 need no assignment and the product leaves the
  // bottom row of the matrix unchanged.
  Matrix4 rotation;
  rotation.at(0, 0) = x * x * t + c;
  rotation.at(0, 1) = x * y * t - z * s;
  rotation.at(0, 2) = x * z * t + y * s;
  rotation.at(1, 0) = y * x * t + z * s;
  rotation.at(1, 1) = y * y * t + c;
  rotation.at(1, 2) = y * z * t - x * s;
  rotation.at(2, 0) = z * x * t - y * s;
  rotation.at(2, 1) = z * y * t + x * s;
  rotation.at(2, 2) = z * z * t + c;
  *this = rotation.multiply(*this);
  return *this;
}

namespace {

// Rows a and b of m become (ca x row a + cb x row b) and (da x row a + db x row b).
void mixRows(Matrix4& m, int a, int b, float ca, float cb, float da, float db) {
  for (int column = 0; column < 4; ++column) {
    // Both old values are read before either is written, because each new row depends on both old
    // ones.
    const float rowA = m.at(a, column);
    const float rowB = m.at(b, column);
    m.at(a, column) = ca * rowA + cb * rowB;
    m.at(b, column) = da * rowA + db * rowB;
  }
}

}  // namespace

// Equals rotate(angle, 1, 0, 0) up to rounding, but touches only rows 1 and 2. All four columns
// are mixed, so an existing translation is rotated as well.
Matrix4& Matrix4::rotateX(float angle) {
  const float radians = angle * kDegreesToRadians;
  const float c = std::cos(radians);
  const float s = std::sin(radians);
  mixRows(*this, 1, 2, c, -s, s, c);
  return *this;
}

Matrix4& Matrix4::rotateY(float angle) {
  const float radians = angle * kDegreesToRadians;
  const float c = std::cos(radians);
  const float s = std::sin(radians);
  // The signs are the reverse of those for X and Z because rows 0 and 2 are passed in ascending
  // order, while a positive turn about Y carries z towards x. At 90 degrees, (0, 0, 1) becomes (1,
  // 0, 0).
  mixRows(*this, 0, 2, c, s, -s, c);
  return *this;
}

Matrix4& Matrix4::rotateZ(float angle) {
  const float radians = angle * kDegreesToRadians;
  const float c = std::cos(radians);
  const float s = std::sin(radians);
  // At 90 degrees row 0 becomes the negated row 1 and row 1 the old row 0, so (1, 0, 0) turns into
  // (0, 1, 0).
  mixRows(*this, 0, 1, c, -s, s, c);
  return *this;
}

Matrix4& Matrix4::scale(float x, float y, float z) {
  // Column 3 is included, so a translation already present is scaled too: (1, 1, 1) scaled by (2,
  // 3, 4) becomes (2, 3, 4).
  for (int column = 0; column < 4; ++column) {
    at(0, column) *= x;
    at(1, column) *= y;
    at(2, column) *= z;
  }
  return *this;
}

Matrix4& Matrix4::translate(float x, float y, float z) {
  for (int column = 0; column < 4; ++column) {
    // Adds multiples of row 3 to the rows above it. When that row is (0, 0, 0, 1) only column 3
    // changes, but a projection has other values there, and its remaining columns must change as
    // well to give the true product.
    const float homogeneous = at(3, column);
    at(0, column) += x * homogeneous;
    at(1, column) += y * homogeneous;
    at(2, column) += z * homogeneous;
  }
  return *this;
}

}  // namespace zentavio::sdk
