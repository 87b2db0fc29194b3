#pragma once

#include <TooN/se3.h>

#include <array>
#include <cstdint>
#include <vector>

#include "engine/foundation/image/point2d.h"

namespace velmar {

// One motion-and-plane candidate of a planar homography H ~ R' + t' n^T / d' expressed in
// the singular-vector basis of H, with the rigid pose it stands for (target plane z = 1 to
// camera, translation already divided by the plane distance).
struct HomographySolution {
  HomographySolution() = default;

  std::array<float, 3> translation{};  // t' in the singular-vector basis
  std::array<float, 9> rotation{};     // R', row-major
  std::array<float, 3> normal{};       // plane normal n
  double distance = 0.0;               // signed plane distance d'
  int32_t score = 0;                   // selection score; lower sorts first
  TooN::SE3<float> pose;               // identity rotation, zero translation by default
};

// Decomposes a homography between normalised target coordinates (plane z = 1) and
// normalised camera coordinates by its SVD into the eight candidates of the planar case
// (two families of four sign choices). A multiple of a rotation gives one candidate with
// zero translation; a non-finite or undecomposable H gives none. Clears `solutions` first.
void decomposeHomography(const std::array<float, 9>& homography,
                         std::vector<HomographySolution>& solutions);

// Scores every candidate by how many inliers lie in front of its plane, seen through the
// homography's third row (useHomography) or through the candidate's own normal:
// score = -(count of points whose quotient by the plane distance truncates to >= 1).
// Sorts ascending, equal scores keeping their order. The normal test expects H scaled so
// that the target points get a positive third coordinate (the decomposition of -H has the
// same poses with the distances negated).
void scoreSolutionsByPlaneSide(const std::vector<Point2d_<float>>& targetPoints,
                               std::vector<HomographySolution>& solutions,
                               const std::vector<int>& inliers,
                               const std::array<float, 9>& homography, bool useHomography);

// Marks the candidate with the smallest summed squared reprojection error of the inliers
// (score -1, every other 1; the first wins a tie) and sorts it first. A point at depth
// 0.001 or less costs 1e4. When no sum is finite, the order is left as it was.
void selectSolutionByReprojection(const std::vector<Point2d_<float>>& targetPoints,
                                  const std::vector<Point2d_<float>>& cameraPoints,
                                  std::vector<HomographySolution>& solutions,
                                  const std::vector<int>& inliers);

}  // namespace velmar
