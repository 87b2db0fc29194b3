#pragma once

#include <TooN/se3.h>
#include <Eigen/Core>
#include <array>
#include <vector>

#include "sdk/core/types/matrix4.h"

namespace velmar {

// A camera pose as the PnP estimator hands it out: 16 doubles where element 4r + c holds R(r, c)
// (r, c in 0..2), elements 12, 13, 14 hold t, elements 3, 7, 11 are 0 and element 15 is 1; a
// world point X has camera coordinates R X + t. Read as a column-major matrix this is NOT
// [R | t] (the rotation block is transposed), so every conversion goes through these helpers.
using LayoutPose = std::array<double, 16>;
// [[R, t], [0, 0, 0, 1]] in row-major storage, as the camera model keeps its matrices.
using RowMajorPose = Eigen::Matrix<float, 4, 4, Eigen::RowMajor>;

LayoutPose identityLayoutPose();
// Whether the pose is the identity the PnP estimator reports when it finds none: every diagonal
// element within 1e-12 x min(1, |element|) of 1, every other element within 1e-12 of 0.
bool isIdentityPose(const LayoutPose& pose);
// R row-major (element 3r + c is R(r, c)) and t.
LayoutPose layoutPoseFromRotationTranslation(const std::array<float, 9>& rotation,
                                             const std::array<float, 3>& translation);
void rotationTranslationFromLayoutPose(const LayoutPose& pose, std::array<float, 9>& rotation,
                                       std::array<float, 3>& translation);

RowMajorPose rowMajorFromLayoutPose(const LayoutPose& pose);
LayoutPose layoutPoseFromRowMajor(const RowMajorPose& matrix);

zentavio::sdk::Matrix4 matrix4FromLayoutPose(const LayoutPose& pose);
LayoutPose layoutPoseFromMatrix4(const zentavio::sdk::Matrix4& matrix);

// The rotation is re-orthonormalised by TooN.
TooN::SE3<float> se3FromLayoutPose(const LayoutPose& pose);
LayoutPose layoutPoseFromSe3(const TooN::SE3<float>& pose);

// The rigid transform as the SDK's column-major matrix: R(r, c) at 4c + r, t at 12-14, last row
// 0 0 0 1.
zentavio::sdk::Matrix4 se3ToMatrix4ColumnMajor(const TooN::SE3<float>& pose);
// The same 16 elements as a plain array, as tracking results keep their poses.
std::array<float, 16> columnMajorFromSe3(const TooN::SE3<float>& pose);

// Quaternion (w, x, y, z) of a row-major 3x3 rotation.
std::array<float, 4> rotationToQuaternion(const std::array<float, 9>& rotation);

// The pose as the statistics records keep it: translation x, y, z, then the unit quaternion
// w, x, y, z of the rotation.
std::vector<double> sevenValuePose(const TooN::SE3<float>& pose);

}  // namespace velmar
