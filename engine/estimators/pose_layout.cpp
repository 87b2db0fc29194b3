/*
 * Converts camera poses between the 16-double layout pose and float arrays, Eigen and SDK matrices
 * and TooN transforms. The converters copy nine rotation and three translation elements through
 * one shared index rule, and those that build a layout pose start from the identity, which
 * supplies the four constant elements. Column-major output is reached by chaining two of these
 * conversions, and a quaternion routine feeds the seven-value record. The functions share no
 * mutable state, so they can be called in any order.
 */
#include "engine/estimators/pose_layout.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace velmar {
namespace {

// R(1, 2) sits at 4 * 1 + 2 = 6. A column-major reader would take element 6 for row 2, column 1,
// which is the transposed place.
constexpr std::size_t layoutIndex(int row, int column) {
  return static_cast<std::size_t>(4 * row + column);
}
// Component r of t is at 12 + r, so a row index up to 2 never reaches the constant 1 at element
// 15.
constexpr std::size_t kTranslationIndex = 12;

}  // namespace

LayoutPose identityLayoutPose() {
  return LayoutPose{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

// The tolerance is far below single precision: a diagonal element one float step above 1 is off by
// about 1.2e-7 and is rejected. A pose that float arithmetic brought merely close to the identity
// therefore does not count as "none found".
bool isIdentityPose(const LayoutPose& pose) {
  constexpr double kTolerance = 1e-12;
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      const double p = pose[static_cast<std::size_t>(4 * row + column)];
      if (row == column) {
        if (std::fabs(p - 1.0) > kTolerance * std::min(1.0, std::fabs(p))) return false;
      } else if (std::fabs(p) > kTolerance) {
        return false;
      }
    }
  }
  return true;
}

// The source has a stride of 3 and the layout a stride of 4, so R(1, 2) moves from element 5 to
// element 6. Widening float to double is exact, so `rotationTranslationFromLayoutPose` gives back
// the same values.
LayoutPose layoutPoseFromRotationTranslation(const std::array<float, 9>& rotation,
                                             const std::array<float, 3>& translation) {
  LayoutPose pose = identityLayoutPose();
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      pose[layoutIndex(row, column)] = rotation[static_cast<std::size_t>(3 * row + column)];
    }
    pose[kTranslationIndex + static_cast<std::size_t>(row)] =
        translation[static_cast<std::size_t>(row)];
  }
  return pose;
}

// Elements 3, 7, 11 and 15 are ignored, and the doubles are rounded to float.
void rotationTranslationFromLayoutPose(const LayoutPose& pose, std::array<float, 9>& rotation,
                                       std::array<float, 3>& translation) {
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      rotation[static_cast<std::size_t>(3 * row + column)] =
          static_cast<float>(pose[layoutIndex(row, column)]);
    }
    translation[static_cast<std::size_t>(row)] =
        static_cast<float>(pose[kTranslationIndex + static_cast<std::size_t>(row)]);
  }
}

// Eigen's (row, column) access is independent of storage order, so no transposition is needed; the
// last row comes from `Identity()`.
RowMajorPose rowMajorFromLayoutPose(const LayoutPose& pose) {
  RowMajorPose matrix = RowMajorPose::Identity();
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      matrix(row, column) = static_cast<float>(pose[layoutIndex(row, column)]);
    }
    matrix(row, 3) = static_cast<float>(pose[kTranslationIndex + static_cast<std::size_t>(row)]);
  }
  return matrix;
}

// Drops the last row of the input, so the matrix has to be a rigid transform and not a projective
// one.
LayoutPose layoutPoseFromRowMajor(const RowMajorPose& matrix) {
  LayoutPose pose = identityLayoutPose();
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) pose[layoutIndex(row, column)] = matrix(row, column);
    pose[kTranslationIndex + static_cast<std::size_t>(row)] = matrix(row, 3);
  }
  return pose;
}

// The loop writes only the top three rows. The bottom row stays as the default constructor of
// `Matrix4` leaves it, and the column-major helpers below depend on that being 0 0 0 1.
zentavio::sdk::Matrix4 matrix4FromLayoutPose(const LayoutPose& pose) {
  zentavio::sdk::Matrix4 matrix;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      matrix.at(row, column) = static_cast<float>(pose[layoutIndex(row, column)]);
    }
    matrix.at(row, 3) = static_cast<float>(pose[kTranslationIndex + static_cast<std::size_t>(row)]);
  }
  return matrix;
}

LayoutPose layoutPoseFromMatrix4(const zentavio::sdk::Matrix4& matrix) {
  LayoutPose pose = identityLayoutPose();
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      pose[layoutIndex(row, column)] = matrix.at(row, column);
    }
    pose[kTranslationIndex + static_cast<std::size_t>(row)] = matrix.at(row, 3);
  }
  return pose;
}

// Because `SO3` adjusts the matrix to a proper rotation, converting back with `layoutPoseFromSe3`
// may differ slightly from the pose passed in.
TooN::SE3<float> se3FromLayoutPose(const LayoutPose& pose) {
  TooN::Matrix<3, 3, float> rotation;
  TooN::Vector<3, float> translation;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      rotation(row, column) = static_cast<float>(pose[layoutIndex(row, column)]);
    }
    translation[row] = static_cast<float>(pose[kTranslationIndex + static_cast<std::size_t>(row)]);
  }
  return TooN::SE3<float>(TooN::SO3<float>(rotation), translation);
}

LayoutPose layoutPoseFromSe3(const TooN::SE3<float>& pose) {
  LayoutPose layout = identityLayoutPose();
  const TooN::Matrix<3, 3, float>& rotation = pose.get_rotation().get_matrix();
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column)
      layout[layoutIndex(row, column)] = rotation(row, column);
    layout[kTranslationIndex + static_cast<std::size_t>(row)] = pose.get_translation()[row];
  }
  return layout;
}

// Going through the layout pose puts each element in its place by row and column: R(1, 2) leaves
// layout element 6 and ends at column-major element 4 * 2 + 1 = 9.
zentavio::sdk::Matrix4 se3ToMatrix4ColumnMajor(const TooN::SE3<float>& pose) {
  return matrix4FromLayoutPose(layoutPoseFromSe3(pose));
}

std::array<float, 16> columnMajorFromSe3(const TooN::SE3<float>& pose) {
  const zentavio::sdk::Matrix4 matrix = se3ToMatrix4ColumnMajor(pose);
  std::array<float, 16> elements{};
  std::copy(matrix.data(), matrix.data() + elements.size(), elements.begin());
  return elements;
}

// Divides by a component that is at least about one half. With trace >= 0, s = sqrt(trace + 1) is
// 2w and at least 1, and (r21 - r12) * 0.5 / s yields x. Otherwise the largest diagonal element
// selects the component to take from the root. The input must be a rotation, or the result is not
// a unit quaternion.
std::array<float, 4> rotationToQuaternion(const std::array<float, 9>& r) {
  auto at = [&](int row, int column) { return r[static_cast<std::size_t>(row * 3 + column)]; };
  std::array<float, 4> q{1.0f, 0.0f, 0.0f, 0.0f};  // w, x, y, z
  const float trace = at(0, 0) + at(1, 1) + at(2, 2);
  if (trace >= 0.0f) {
    const float s = std::sqrt(trace + 1.0f);
    const float f = 0.5f / s;
    q[0] = 0.5f * s;
    q[1] = (at(2, 1) - at(1, 2)) * f;
    q[2] = (at(0, 2) - at(2, 0)) * f;
    q[3] = (at(1, 0) - at(0, 1)) * f;
    return q;
  }
  // A half turn about z has the diagonal -1, -1, 1 and trace -1: i becomes 2, s = sqrt(1 + 1 + 1 +
  // 1) = 2, and the result is 0, 0, 0, 1.
  int i = at(0, 0) < at(1, 1) ? 1 : 0;
  if (at(2, 2) > at(i, i)) i = 2;
  // The cyclic order of i, j, k keeps the sign of w right; swapping j and k would negate it. Here
  // w may come out negative, which still describes the same rotation.
  const int j = (i + 1) % 3;
  const int k = (j + 1) % 3;
  const float s = std::sqrt(at(i, i) - at(j, j) - at(k, k) + 1.0f);
  const float f = 0.5f / s;
  q[static_cast<std::size_t>(1 + i)] = 0.5f * s;
  q[0] = (at(k, j) - at(j, k)) * f;
  q[static_cast<std::size_t>(1 + j)] = (at(j, i) + at(i, j)) * f;
  q[static_cast<std::size_t>(1 + k)] = (at(k, i) + at(i, k)) * f;
  return q;
}

std::vector<double> sevenValuePose(const TooN::SE3<float>& pose) {
  // Copied out row by row because `rotationToQuaternion` expects R(r, c) at 3r + c; a transposed
  // copy would yield the inverse rotation.
  const TooN::Matrix<3, 3, float> r = pose.get_rotation().get_matrix();
  std::array<float, 9> rotation{};
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      rotation[static_cast<std::size_t>(row * 3 + column)] = r(row, column);
    }
  }
  const std::array<float, 4> q = rotationToQuaternion(rotation);
  const TooN::Vector<3, float>& t = pose.get_translation();
  return {t[0], t[1], t[2], q[0], q[1], q[2], q[3]};
}

}  // namespace velmar
