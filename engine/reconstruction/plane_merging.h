#pragma once

#include <cstdint>

#include "engine/reconstruction/plane_detection_records.h"

namespace velmar {

// Reconciling the candidates of a detection run: the first merge pass that joins adjacent
// coplanar pieces, and the absorption of planes whose points a better plane explains. Identity
// carries over: a merged plane keeps the id of a plane reported before when there is one. Runs
// on the detection thread.

// Joins candidates `lhs` and `rhs` (positions) when they are parallel within 15 degrees,
// adjacent and (with a fixed vertical distance) coplanar, and the merged plane is good enough:
// quality at least planeMergingConfidenceMinOfMaxThresh x the better and
// planeMergingConfidenceMinOfAvgThresh x the mean of the two, enough inliers, and an extent area
// grown by planeMergingExtensionGrowthMin over the larger piece. The keeper (the one whose id the
// merged plane carries, else rhs) holds the merged plane and the other is released. On refusal
// nothing changes, point ownership included.
bool tryMergePlanes(PlaneDetectionContext& context, int32_t lhs, int32_t rhs);

// Of two planes facing the same way within 25 degrees, close along their normals (within the
// larger inlier distance with `fixedVertical`, else 2.5 times it) and overlapping by more than
// `overlapMin` (the share of either plane's inliers inside the other's hull with
// `fixedVertical`, else inside its extents), releases the weaker: an `existing` plane beats a
// new one, else the higher quality wins (a is released on ties). With `fixedVertical` a merge
// is tried first; a merge or any failed test gives false.
bool dropOverlappingParallel(PlaneDetectionContext& context, int32_t a, int32_t b,
                             double overlapMin, bool fixedVertical);

// The first merge pass over all pairs not compared before (both with ids, each in the other's
// first list); after a merge the scan starts again at the second candidate. Dead candidates are
// removed at the end; returns their number.
int32_t mergePlanes(PlaneDetectionContext& context);

// Takes the candidates in rising quality; one whose inliers lie mostly (80 %, or all but fewer
// than `minInliers`) near better planes is released, unless it has an id and its best better
// neighbour has none: that neighbour then takes its id and place when it holds more than 90 %
// of its inliers. Only with at least 2 candidates holding inliers and a positive quality.
// Returns the change in the number of such candidates.
int32_t absorbRedundantPlanes(PlaneDetectionContext& context, int32_t minInliers);

// Settles two planes that cross each other (both with a quality and inliers) when both extend
// well to either side of their intersection line and overlap along it: a plane whose share of
// the common stretch reaches its type's share (0.85 up, 0.8 down, 0.6 vertical, else 0.5) is cut
// back to one side and the cut version must pass supportTest(minQuality, minInliers, 0.75).
// When a cut fails the lower quality is released (b on ties) and the other claims its points;
// otherwise the candidates become their cut versions (their compared-id lists stay) and claim
// their inliers. Planes touching along the line without crossing are left alone.
void cutCrossingPlanes(PlaneDetectionContext& context, int32_t a, int32_t b, double qualityBegin,
                       double qualityEnd, double pointsSizeScale, double minQuality,
                       int32_t minInliers);

// The second merge pass: for every pair not compared before in this pass (both with ids, each
// in the other's second list), dropOverlappingParallel and, when that drops nothing,
// cutCrossingPlanes; after that both record each other's id.
void resolvePlanePairs(PlaneDetectionContext& context, double qualityBegin, double qualityEnd,
                       double pointsSizeScale, double minQuality, int32_t minInliers,
                       double overlapMin, bool fixedVertical);

}  // namespace velmar
