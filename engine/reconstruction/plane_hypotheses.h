#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/reconstruction/plane_detection_records.h"

namespace velmar {

// Finding and growing planes in the working points of a detection run: RANSAC hypotheses
// sampled in local regions of the voxel grid and grown from their three samples, region
// growing of a candidate over neighbouring points, and the regrowing of a known plane against
// its hull. Distances follow each point's scaled density and the run's threshold scale unless
// the fixed distances of the configuration are set. Runs on the detection thread; random
// draws come from engineRandomEngine().

// The region size of the run (computed once, kept in the context): around the fullest cell
// (the first on ties) the last shell radius r in 1..29 whose running count of shell points
// stays at or below 300 (1 when the first shell already holds more), times the cell size.
float computeRegionSize(PlaneDetectionContext& context);

// Builds the sampling regions when there are none, refreshes every region's count of unowned
// points and their total, and recounts the unowned working points.
void refreshSamplingRegions(PlaneDetectionContext& context);

// The region the next iterations sample from: none (-1) without regions or with a total count
// of 0, the only one, or the first whose cumulative count exceeds a random draw modulo the
// total.
int32_t chooseSamplingRegion(const PlaneDetectionContext& context);

// One RANSAC search for a new plane. On success the best hypothesis is finished (centre at the
// median of its projected inliers, fully evaluated), appended to the candidates with its index
// and its claimed inliers, left in `best` too, and true is returned. False when fewer than 20
// hypotheses were accepted, the best quality is at most 0.5, or the run's budget is spent.
bool findPlaneHypothesis(PlaneDetectionContext& context, PlaneCandidate& best);

// Extends the candidate over unowned neighbouring points, in passes until one adds no inlier.
// A known plane grows with the wider radius key (and the doubled fixed vertical distance).
// Returns the number of inliers added.
int32_t growRegion(PlaneCandidate& candidate, PlaneDetectionContext& context, double radiusScale,
                   bool knownPlane);

// Sorts every working point, owned or not, whose foot on the plane lies in the hull (shrink
// 0.01 toward hullMedian) into inliers, outliers and extended outliers by its plane distance.
// With verticalPointDist > 0 the bands are verticalPointDist, 1.5 and 2 x inlierDistance;
// otherwise inlierDistance and the two scales times it. The lists are replaced.
void classifyAgainstHull(const Eigen::Vector3f& center, const Eigen::Vector3f& normal,
                         std::span<const Eigen::Vector3f> hull, const Eigen::Vector3f& hullMedian,
                         double inlierDistance, double verticalPointDist, double outlierScale,
                         double extendedScale, const PlaneDetectionContext& context,
                         std::vector<int32_t>& inliers, std::vector<int32_t>& outliers,
                         std::vector<int32_t>& extendedOutliers);

}  // namespace velmar
