#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <array>
#include <vector>

namespace velmar {

// Eigen decomposition of a symmetric 3x3 matrix in closed form (characteristic cubic, then
// cross products of the rows of A - lambda I).
struct SymmetricEigen3x3 {
  std::array<double, 3> values{};                 // ascending
  std::array<std::array<double, 3>, 3> vectors{};  // unit; vectors[i] belongs to values[i]
};

// A is read row-major (a[3 * row + column]). The zero matrix gives the unit axes (values 0).
SymmetricEigen3x3 symmetricEigen3x3(const std::array<double, 9>& a);

// Plane-from-world transform of the dominant plane of the points: origin at the centroid of
// the plane's inliers (within 0.05 of the best of 300 three-point samples), z along the
// plane normal with a non-positive world z component, x along the world x axis projected
// into the plane (the world y axis when the normal is parallel to x). The identity for fewer
// than 3 finite points or when every sample is degenerate. Non-finite points are left out.
// Samples are drawn from the engine's random generator.
TooN::SE3<float> fitDominantPlane(const std::vector<TooN::Vector<3, float>>& points);

}  // namespace velmar
