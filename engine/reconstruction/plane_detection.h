#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/reconstruction/plane_detection_records.h"

namespace velmar {

// The stages of a plane detection run that turn the service's point input into the run's
// working points. Used by the detection driver on the run's thread.

// Point intake: sizes the extent box from a histogram of the points' largest absolute
// coordinates (95 % of the points fit in [-L, L]), lays the 30-cell grid over it and admits as
// working points the input points with enough key frames and parallax (a list of another length
// than the positions is not applied); with `filterPointsByGrid` only points strictly inside
// (-L, L) that fall into a cell. A point with a non-finite coordinate is never admitted. Fills
// `counts` when given and returns the number of working points in grid cells; 0 without a valid
// point or when the box is flat on an axis (no working point then).
int32_t intakePoints(PlaneDetectionContext& context, const PlanePointInput& input,
                     PointIntakeCounts* counts);

// Density of the working points: each point's density distance from its neighbours in a forest
// (4 nearest, 5 trees; the mean of entries 2 and 3), the clustering of close points when neither
// point distance is fixed, the clamp of the distances to the 90 % quantile and to at least
// pointClusteringDistThresh, the cells' mean distances, the run's mean (`knnDistMean`, also
// returned), smallest and largest distance, the density scale from the mean, and each point's
// scaled density (its cell's mean, capped at the 95 % quantile of the cell means, times the
// scale). Points in no cell keep 0 for both distances.
double estimateDensity(PlaneDetectionContext& context);

// One value per input point: 1.0 for the input indices some working point stands for, else 0.0.
void markUsedPoints(const PlaneDetectionContext& context, std::size_t inputCount,
                    std::vector<float>& used);

// Coverage of the working points by the candidates: the occupancy grid marks every cell holding
// a working point (1) and every cell holding an inlier of a candidate (2); the owned share of the
// working points and the share of occupied cells holding an inlier. setUpCoverage starts over
// and takes in every candidate; updateCoverage takes in one more.
void setUpCoverage(PlaneDetectionContext& context);
void updateCoverage(PlaneDetectionContext& context, int32_t position);

// Matching the planes of the previous run: one `existing` candidate per record, classified
// against the record and each link of its chain (link j >= 1 pays 0.055 + 0.015 j of score),
// or, with a fixed vertical distance, the previous run's candidate at the record's position with
// its point lists rebuilt against this run's working points. Matched planes are refined and
// regrown as known planes, then the second merge pass runs and dead candidates are removed.
void matchPreviousPlanes(PlaneDetectionContext& context, const PlaneDetectionState& state);

// The search loop: new planes from RANSAC hypotheses, refined and grown (stage 0), the first
// merge pass (stage 2), validation, absorption and the second merge pass (stage 3), while the
// threshold scale is at most 3.0, the run's iteration budget lasts and the coverage is not
// nearly complete. New planes of a successful pass get ids above the largest id. With the stage
// selector (first debug integer) non-negative only its stage (value modulo 4) runs and the loop
// ends after the first successful pass, or after a pass in which no stage could act. Returns the
// number of passes.
int32_t searchPlanes(PlaneDetectionContext& context);

// The final refinement (only without a fixed vertical distance): planes still changing are
// refined and regrown (radius scale 1.05 to 3.0 by their inlier-ratio score) and re-scored,
// hulls and qualities are renewed, planes failing the final support test (the hysteresis
// threshold for `existing` planes) are released, the second merge pass runs and dead
// candidates are removed.
void refineFinalPlanes(PlaneDetectionContext& context);

// Releases every live candidate whose type is set and shares no bit with `typeFilter`, then
// removes the dead candidates (owners renumbered to the new positions).
void filterPlaneTypes(PlaneDetectionContext& context, int32_t typeFilter);

// Replaces the state's records by one per live candidate, in list order: an `existing`
// candidate keeps its id, any other gets the next id above the largest old record id (at least
// 1), which the candidate keeps too. Confidence is quality / planeConfidenceThreshFinal clamped
// to [0, 1]; hulls are copied only in mode 3. Returns the number of records.
std::size_t writePlaneRecords(PlaneDetectionContext& context, PlaneDetectionState& state,
                              int32_t mode);

// One value per input point: the position of the candidate (= record) owning the working point
// that stands for it, else -1.
void markOwningPlanes(const PlaneDetectionContext& context, std::size_t inputCount,
                      std::vector<int32_t>& owning);

// One detection run: the working points of `input`, the planes of the previous run matched,
// new planes searched, refined, merged and filtered by `typeFilter` (a mask of plane types;
// planes of type 0 always pass), and the state's records replaced (hulls only in mode 3).
// Every output may be null. Returns the number of records, or 0 with the records untouched when
// fewer than nPointsValidMin points were admitted.
std::size_t detectPlanes(PlaneDetectionState& state, const PlanePointInput& input,
                         int32_t typeFilter, int32_t mode, std::vector<int32_t>* owningPlanes,
                         std::vector<float>* used, float* knnDistMean, PointIntakeCounts* counts);

// Process-wide state shared by all detection runs. The three debug integers are atomic; the
// first selects the stage of the search loop (-1: all). The debug point list and the previous
// run's candidates each have a mutex of their own; readers get copies.
int32_t planeDetectionDebugInteger(int which);
// `which` outside 0..2 is ignored.
void setPlaneDetectionDebugInteger(int which, int32_t value);
// The three integers as a run takes them at its start.
std::array<int32_t, 3> planeDetectionDebugIntegers();

using DebugPoint = std::array<float, 3>;
void clearPlaneDetectionDebugPoints();
void appendPlaneDetectionDebugPoint(const DebugPoint& point);
std::vector<DebugPoint> planeDetectionDebugPoints();

// The candidates a run leaves for the next one to take over (cut half-spaces dropped).
void storePreviousCandidates(std::vector<PlaneCandidate> candidates);
std::vector<PlaneCandidate> previousCandidates();
void clearPreviousCandidates();

}  // namespace velmar
