#pragma once

#include <array>
#include <vector>

#include "engine/foundation/image/point2d.h"

namespace velmar {

// Building blocks of the two-view fundamental-matrix estimation
// (HomographyPoseEstimator::estimateFundamentalMatrix): isotropic normalisation, the
// normalised eight-point estimate and the symmetric epipolar scoring. F is 3x3 row-major
// with x2^T F x1 = 0 for a view-1 point x1 and its view-2 point x2.

// T = [[s, 0, -s mx], [0, s, -s my], [0, 0, 1]] moving the centroid (mx, my) to the origin
// and scaling the mean distance from it to sqrt(2). Identical points (mean distance 0) or an
// empty list keep s = 1, so nothing is divided by zero.
std::array<float, 9> isotropicNormalization(const std::vector<Point2d_<float>>& points);

// T = isotropicNormalization(points); `normalized` receives (s x - s mx, s y - s my) for every
// point in order.
std::array<float, 9> normalizePointsIsotropic(const std::vector<Point2d_<float>>& points,
                                              std::vector<Point2d_<float>>& normalized);

// Null vector of the eight-point system (one zero row pads eight correspondences to 9x9);
// with enforceRank2 the smallest singular value of F is set to 0. Needs at least eight
// correspondences of equal count; false (F unwritten) otherwise or when a decomposition fails.
// `rowWeights`, when given, scales each correspondence's row (weighted least squares).
bool fundamentalFromEightPoints(const std::vector<Point2d_<float>>& points1,
                                const std::vector<Point2d_<float>>& points2,
                                std::array<float, 9>& fundamental, bool enforceRank2,
                                const std::vector<double>* rowWeights = nullptr);

// Symmetric epipolar score of F in pixels: with tau = sqrt(squaredThreshold) (as float), a
// correspondence whose squared distances d1 (view 2 to its line) and d2 (view 1 to its line)
// are both <= tau is an inlier (the squared distances are compared with tau itself) and adds
// min(5.991 - d1, 5.991 - d2). A degenerate epipolar line (l0^2 + l1^2 = 0) is an outlier.
// `inlierMask` is resized to the correspondence count.
float scoreFundamental(const std::vector<Point2d_<float>>& points1,
                       const std::vector<Point2d_<float>>& points2,
                       const std::array<float, 9>& fundamental, double squaredThreshold,
                       std::vector<bool>& inlierMask);

}  // namespace velmar
