#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/reconstruction/plane_detection_records.h"

namespace velmar {

// Geometry and worth of a plane candidate: its in-plane frame, extents and convex hull, the
// least-squares refit through its inliers, the re-pick of its inlier distance, the quality that
// confidence, validation and merging compare, and the support test. Called by the hypothesis
// search, region growing, merging and the detection pipeline on the run's thread.

// Radius and width of a point set about its centroid: the radius is the distance to the
// farthest point f, the width the largest extent along normal x (f - centroid). Both 0 for
// fewer than 3 points.
struct PlaneSpread {
  double radius = 0.0;
  double width = 0.0;
  // radius / width; NaN when the width is 0.
  double elongation() const;
};

// Orients the normal toward the camera (toward -z without one) and builds axisX (view
// direction x normal, else z, y or x x normal), axisZ (the normal) and axisY = axisZ x axisX.
// Returns the length of axisY before its normalisation.
float computeFrame(PlaneCandidate& candidate, const PlaneDetectionContext& context);

// In-plane coordinates (u along axisX, v along axisY, relative to center) of the listed
// working points, or of the given positions, into planeCoordinates, and their bounds into
// minX, minY, maxX, maxY.
void computeExtents(std::span<const int32_t> indices, PlaneCandidate& candidate,
                    const PlaneDetectionContext& context);
void computeExtents(std::span<const Eigen::Vector3f> positions, PlaneCandidate& candidate);

// Positions in `points` of the convex hull's vertices, in monotone-chain order (lower chain
// forward, upper chain back), without repeating the first. Points with a NaN coordinate are
// skipped, collinear points dropped; fewer than 3 usable points give an empty hull.
std::vector<int32_t> convexHull(std::span<const Eigen::Vector2f> points);

// Hull of the inliers (extents recomputed first when asked) in map and plane coordinates, its
// median as hullCenter, and the outlier lists cut to points whose foot lies inside the hull.
void rebuildHull(PlaneCandidate& candidate, const PlaneDetectionContext& context,
                 bool recomputeExtents);

PlaneSpread measureSpread(std::span<const recon::Point3dProps> points,
                          std::span<const int32_t> indices, const Eigen::Vector3f& normal);
PlaneSpread measureSpread(std::span<const Eigen::Vector3f> positions,
                          const Eigen::Vector3f& normal);

// (maxY - minY) x (maxX - minX).
double extentArea(const PlaneCandidate& candidate);

// Quality of the candidate: the sum of the size, inlier-ratio, area, elongation, gravity, view,
// key-frame, parallax and reported terms. Missing cached inputs (spread, key-frame and
// parallax means) are computed and kept. 0 for fewer than 3 inliers, a zero width or a sum
// that is not finite.
double planeQuality(PlaneCandidate& candidate, const PlaneDetectionContext& context,
                    double qualityBegin, double qualityEnd, double pointsSizeScale);
// Stores planeQuality in `quality`, after dropping the cached inputs when `invalidate`.
double recomputeQuality(PlaneCandidate& candidate, const PlaneDetectionContext& context,
                        double qualityBegin, double qualityEnd, double pointsSizeScale,
                        bool invalidate);

// Full evaluation: spread, means and frame (when missing or forced), hull with extents, the
// reclassification of all working points against the hull when verticalDistance is 0, the
// inliers' density statistics and the quality. Returns the stored quality.
double evaluateCandidate(PlaneCandidate& candidate, const PlaneDetectionContext& context,
                         double outlierScale, double extendedScale, double qualityBegin,
                         double qualityEnd, double pointsSizeScale, double verticalDistance,
                         bool force);

// Score of an inlier/outlier split and a width-to-distance ratio, mapped from [0.1, 1] onto
// [qualityBegin, qualityEnd] and continued with slope 0.001 outside. 0 without any point.
double inlierRatioScore(int64_t inliers, int64_t outliers, double widthRatio, double qualityBegin,
                        double qualityEnd);

// Whether the candidate has at least minQuality and minInliers and owns at least minOwnedRatio
// of its inliers (the owned ratio is written to `ratio` when given and computed).
bool supportTest(const PlaneCandidate& candidate, std::span<const recon::Point3dProps> points,
                 double minQuality, int32_t minInliers, double minOwnedRatio, double* ratio);

// Least-squares refit of the plane through its inliers (Cauchy loss at verticalDistance when
// that is positive). Refuses, leaving the candidate as it was, a candidate of quality 0, one
// without inliers, a failed solve and a normal turned by more than 20 degrees.
bool refinePlane(PlaneCandidate& candidate, const PlaneDetectionContext& context,
                 double verticalDistance);

// Re-picks the inlier distance from five trial distances by inlierRatioScore, redistributes the
// listed points by it and rebuilds ownership. False, changing nothing, for quality 0 or when no
// trial scores above 0.
bool rescorePlane(PlaneCandidate& candidate, PlaneDetectionContext& context, double extendedScale,
                  double outlierScale, double qualityBegin, double qualityEnd,
                  double verticalDistance);

// refinePlane, then rescorePlane when the refit succeeded.
bool refineAndRescore(PlaneCandidate& candidate, PlaneDetectionContext& context,
                      double extendedScale, double outlierScale, double qualityBegin,
                      double qualityEnd, double verticalDistance);

}  // namespace velmar
