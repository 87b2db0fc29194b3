#pragma once

#include <array>
#include <cstddef>

namespace zentavio::sdk {

// The SDK's 4x4 single-precision matrix for poses, projections and camera transforms.
// Column-major: element i holds row (i mod 4), column (i div 4); it acts on column vectors, so
// a pose keeps its translation in elements 12, 13, 14. A plain value; default is the identity.
// The elementary transforms (rotate, scale, translate) change the matrix to T x M in place.
class Matrix4 {
 public:
  Matrix4();
  // Elements 0 to 15 in order, that is column by column.
  Matrix4(float m0, float m1, float m2, float m3, float m4, float m5, float m6, float m7, float m8,
          float m9, float m10, float m11, float m12, float m13, float m14, float m15);

  float& at(int row, int column) { return elements_[static_cast<std::size_t>(row + 4 * column)]; }
  float at(int row, int column) const {
    return elements_[static_cast<std::size_t>(row + 4 * column)];
  }
  float& elementAt(int index) { return elements_[static_cast<std::size_t>(index)]; }
  float elementAt(int index) const { return elements_[static_cast<std::size_t>(index)]; }
  const float* data() const { return elements_.data(); }

  // this x other; neither operand changes.
  Matrix4 multiply(const Matrix4& other) const;
  // Inverse by cofactors; a matrix whose |determinant| is at most 1e-5 becomes the identity.
  void invert();
  void transpose();

  // Angles in degrees. `rotate` does not normalise its axis (a longer axis also scales).
  Matrix4& rotate(float angle, float x, float y, float z);
  Matrix4& rotateX(float angle);
  Matrix4& rotateY(float angle);
  Matrix4& rotateZ(float angle);
  Matrix4& scale(float x, float y, float z);
  Matrix4& translate(float x, float y, float z);

  bool operator==(const Matrix4& other) const = default;

 private:
  std::array<float, 16> elements_;
};

}  // namespace zentavio::sdk
