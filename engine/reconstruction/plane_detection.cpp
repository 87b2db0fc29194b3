/*
 * Finds planes in a point cloud and carries them from one detectPlanes call to the next. Points
 * are admitted to a voxel grid and given a local spacing; known planes are then matched again, new
 * ones searched for, and the survivors written back as records. The stages share one
 * PlaneDetectionContext and must run in that order, as each reads what earlier ones filled in. A
 * candidate with quality 0 is dead and is skipped until it is removed. Debug values and the last
 * run's candidates live in process-wide stores guarded by atomics or a mutex.
 */
#include "engine/reconstruction/plane_detection.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/reconstruction/neighbour_forest.h"
#include "engine/reconstruction/plane_fitting.h"
#include "engine/reconstruction/plane_hypotheses.h"
#include "engine/reconstruction/plane_merging.h"
#include "engine/reconstruction/point_cloud.h"

namespace velmar {

namespace {

// Margin around the points' bounds (2^-22).
constexpr float kBoxMargin = 2.384185791015625e-07f;
// Larger coordinates count as this value in the histogram of boxHalfSide, so one distant point
// cannot stretch its range.
constexpr float kLargestCoordinate = 1000.0f;
constexpr double kBoxShare = 0.95;

bool finitePosition(const Eigen::Vector3f& p) { return p.allFinite(); }

// Half side L of the box holding 95 % of the valid points by their largest absolute coordinate.
float boxHalfSide(std::span<const Eigen::Vector3f> positions, int64_t validCount,
                  float binSize) {
  // Without a configured bin size there are 30 bins of 1000 / 29, about 34.5 units, which puts the
  // coordinate cap at the start of the last bin. A configured size gives 70 bins of that width.
  const int bins = binSize == 0.0f ? 30 : 70;
  const float width = binSize == 0.0f ? kLargestCoordinate / 29.0f : binSize;
  std::vector<int64_t> histogram(bins, 0);
  for (const Eigen::Vector3f& p : positions) {
    if (!finitePosition(p)) continue;
    const float largest = std::min(p.cwiseAbs().maxCoeff(), kLargestCoordinate);
    const float bin = std::floor(largest / width);
    // The range is tested while the value is still a float, since converting an out-of-range float
    // to int is undefined. Whatever does not fit is counted in the last bin.
    const int index = bin >= 0.0f && bin < static_cast<float>(bins) ? static_cast<int>(bin)
                                                                     : bins - 1;
    ++histogram[index];
  }
  // Rounded up, so at least the full share lies inside: 10 valid points need ceil(9.5) = 10.
  const auto needed = static_cast<int64_t>(std::ceil(kBoxShare * static_cast<double>(validCount)));
  int64_t cumulative = 0;
  for (int i = 0; i < bins; ++i) {
    cumulative += histogram[i];
    // One bin of slack is added beyond the upper edge of the bin reached. With bins of 0.1,
    // reaching the count in bin 12 (1.2 to 1.3) returns 14 * 0.1 = 1.4.
    if (cumulative >= needed) return static_cast<float>(i + 2) * width;
  }
  return 0.0f;
}

// Upper edge of the first bin of a histogram (bins of `width` from 0, the last one open) at which
// the count of the weighted values reaches `share` of their weight; 0 when never reached.
double quantileEdge(const std::vector<std::pair<double, int64_t>>& values, int bins, double width,
                    double share) {
  // Written as a negation so that a NaN width also returns 0.
  if (!(width > 0.0)) return 0.0;
  std::vector<int64_t> histogram(bins, 0);
  int64_t weight = 0;
  for (const auto& [value, count] : values) {
    const double bin = std::floor(value / width);
    histogram[bin >= 0.0 && bin < bins ? static_cast<int>(bin) : bins - 1] += count;
    weight += count;
  }
  // With unit bins and a share of 0.95, nine values at 2.5 and one at 7.1 need ceil(9.5) = 10,
  // which is reached in bin 7 and returns 8. An empty list needs 0, so the first bin already
  // satisfies it and the result is `width`.
  const auto needed = static_cast<int64_t>(std::ceil(share * static_cast<double>(weight)));
  int64_t cumulative = 0;
  for (int i = 0; i < bins; ++i) {
    cumulative += histogram[i];
    if (cumulative >= needed) return (i + 1) * width;
  }
  return 0.0;
}

// -1 means unset. detectPlanes copies the three values at its start, so a change made during a run
// takes effect in the next one. Integer 0 selects a stage by its remainder modulo 4, and a
// negative value runs them all.
std::array<std::atomic<int32_t>, 3> debugIntegers{-1, -1, -1};

struct DebugPointList {
  std::mutex mutex;
  std::vector<DebugPoint> points;
};
DebugPointList& debugPointList() {
  // Never destroyed: frames of an SDK object alive at the process's exit still use it.
  static DebugPointList* const list = new DebugPointList;
  return *list;
}

// The candidates of the last completed run. matchPreviousPlanes pairs entry r with record r of the
// state, so their order must stay the order in which the records were written.
struct CandidateList {
  std::mutex mutex;
  std::vector<PlaneCandidate> candidates;
};
CandidateList& previousCandidateList() {
  // Never destroyed: frames of an SDK object alive at the process's exit still use it.
  static CandidateList* const list = new CandidateList;
  return *list;
}

}  // namespace

// An index outside 0 to 2 reads as -1, the same as an unset value.
int32_t planeDetectionDebugInteger(int which) {
  return which >= 0 && which < 3 ? debugIntegers[which].load() : -1;
}

void setPlaneDetectionDebugInteger(int which, int32_t value) {
  if (which >= 0 && which < 3) debugIntegers[which].store(value);
}

// The three loads are separate, so a set running at the same time may show in one value and not in
// another.
std::array<int32_t, 3> planeDetectionDebugIntegers() {
  return {debugIntegers[0].load(), debugIntegers[1].load(), debugIntegers[2].load()};
}

void clearPlaneDetectionDebugPoints() {
  DebugPointList& list = debugPointList();
  const std::lock_guard<std::mutex> lock(list.mutex);
  list.points.clear();
}

void appendPlaneDetectionDebugPoint(const DebugPoint& point) {
  DebugPointList& list = debugPointList();
  const std::lock_guard<std::mutex> lock(list.mutex);
  list.points.push_back(point);
}

// Returns a copy made under the lock, so the caller can walk it while other threads append.
std::vector<DebugPoint> planeDetectionDebugPoints() {
  DebugPointList& list = debugPointList();
  const std::lock_guard<std::mutex> lock(list.mutex);
  return list.points;
}

// Takes the list by value and clears the flags on that copy before locking, so the lock covers no
// more than the move. Clearing them keeps a later run from taking this run's cuts as valid.
void storePreviousCandidates(std::vector<PlaneCandidate> candidates) {
  for (PlaneCandidate& candidate : candidates) {
    candidate.cutPointValid = 0;
    candidate.cutNormalValid = 0;
  }
  CandidateList& list = previousCandidateList();
  const std::lock_guard<std::mutex> lock(list.mutex);
  list.candidates = std::move(candidates);
}

std::vector<PlaneCandidate> previousCandidates() {
  CandidateList& list = previousCandidateList();
  const std::lock_guard<std::mutex> lock(list.mutex);
  return list.candidates;
}

void clearPreviousCandidates() {
  CandidateList& list = previousCandidateList();
  const std::lock_guard<std::mutex> lock(list.mutex);
  list.candidates.clear();
}

// Gives the points a spacing (densityDistance) and a smoothed spacing of their cell
// (scaledDensity), and returns the mean spacing of the cloud. The spacing is measured from
// neighbours, capped at a quantile, raised to a floor and then averaged per cell, so the order of
// the loops below matters.
double estimateDensity(PlaneDetectionContext& context) {
  const ReconstructionConfiguration& config = context.configuration;
  std::vector<Eigen::Vector3f> positions;
  positions.reserve(context.points.size());
  for (const recon::Point3dProps& p : context.points) positions.push_back(p.position);
  // The positions are passed in the order of context.points, so list i belongs to point i.
  context.neighbours = buildNeighbourForest(positions, 4, 5);
  // Goes through the grid rather than the point list, so points admitted without a cell are not
  // measured here.
  for (const std::vector<int32_t>& cell : context.grid.cells) {
    for (int32_t id : cell) {
      recon::Point3dProps& point = context.points[id];
      point.densityDistance = 0.0f;
      if (static_cast<std::size_t>(id) >= context.neighbours.size()) continue;
      const std::span<const Neighbour> list = context.neighbours.of(id);
      const auto b = static_cast<int>(list.size());
      // With lists of 4 the range is [2, 4), the third and fourth nearest. Shorter lists fall back
      // to their last entry: 1 gives [0, 1), 2 gives [1, 2) and 3 gives [2, 3).
      const int first = std::min(std::max(b - 1, 0), 2);
      const int end = std::min(b, 4);
      double sum = 0.0;
      int used = 0;
      for (int e = first; e < end; ++e) {
        // Padding must stay out of the mean: the root of its distance is about 1.8e19 and would
        // swamp the real entries.
        if (list[e].squaredDistance == kNoNeighbourDistance) continue;
        sum += std::sqrt(static_cast<double>(list[e].squaredDistance));
        ++used;
      }
      // 0 marks a point without usable neighbours. The quantile below leaves it out, and the floor
      // then raises it to pointClusteringDistThresh.
      point.densityDistance = used > 0 ? static_cast<float>(sum / used) : 0.0f;
    }
  }
  // The neighbour lists were built before this step and number the points as they stood then.
  if (config.verticalPointDist == 0.0 && config.horizontalPointDist == 0.0) {
    clusterPoints(context, config.pointClusteringDistThresh);
  }

  // Far-off stragglers are not allowed to set the scale of the search.
  const double cap = std::max(2.0, 0.5 * static_cast<double>(context.boxLargestSide));
  std::vector<std::pair<double, int64_t>> distances;
  for (const recon::Point3dProps& p : context.points) {
    if (p.densityDistance > 0.0f) distances.emplace_back(std::min<double>(p.densityDistance, cap), 1);
  }
  // Bins of cap / 29 make the last of the 30 start at the cap, where the clamped values collect.
  // With a cap of 2 the bins are about 0.069 wide, and reaching 90 % in bin 4 gives 5 * 0.069,
  // about 0.34.
  const double q = quantileEdge(distances, 30, cap / 29.0, 0.9);
  for (recon::Point3dProps& p : context.points) {
    if (p.densityDistance > q) p.densityDistance = static_cast<float>(q);
    // Applied after the cap, so the floor wins when the quantile lies below it.
    if (p.densityDistance < config.pointClusteringDistThresh) {
      p.densityDistance = static_cast<float>(config.pointClusteringDistThresh);
    }
  }

  std::vector<std::pair<double, int64_t>> cellMeans;
  double largestMean = 0.0;
  for (std::size_t c = 0; c < context.grid.cells.size(); ++c) {
    const std::vector<int32_t>& cell = context.grid.cells[c];
    double sum = 0.0;
    for (int32_t id : cell) sum += context.points[id].densityDistance;
    const double mean = cell.empty() ? 0.0 : sum / static_cast<double>(cell.size());
    // Stored without the cap, which is applied further down when the points' scaledDensity is
    // derived.
    context.grid.cellMeanDensity[c] = static_cast<float>(mean);
    largestMean = std::max(largestMean, mean);
    // Weighted by its points, so a cell of 50 points counts fifty times as much in the quantile as
    // a cell of one.
    if (!cell.empty()) cellMeans.emplace_back(mean, static_cast<int64_t>(cell.size()));
  }
  const double meanCap =
      largestMean > 0.0 ? quantileEdge(cellMeans, 10, largestMean / 9.0, 0.95) : largestMean;

  double sum = 0.0;
  context.densityMax = 0.0;
  // Infinity lets the first point set the minimum; an empty cloud reports 0 instead of infinity.
  context.densityMin = context.points.empty() ? 0.0 : std::numeric_limits<double>::infinity();
  for (const recon::Point3dProps& p : context.points) {
    sum += p.densityDistance;
    context.densityMax = std::max(context.densityMax, static_cast<double>(p.densityDistance));
    context.densityMin = std::min(context.densityMin, static_cast<double>(p.densityDistance));
  }
  context.knnDistMean =
      context.points.empty() ? 0.0 : sum / static_cast<double>(context.points.size());
  context.densityScale =
      ramp(context.knnDistMean, config.pointDensityEstimationkNNScaleKNNBegin,
           config.pointDensityEstimationkNNScaleKNNEnd, config.pointDensityEstimationkNNScaleBegin,
           config.pointDensityEstimationkNNScaleEnd);
  // Cleared for the whole list first, because the loop over the cells does not reach points that
  // have no cell.
  for (recon::Point3dProps& p : context.points) p.scaledDensity = 0.0f;
  for (std::size_t c = 0; c < context.grid.cells.size(); ++c) {
    const double scaled =
        std::min<double>(context.grid.cellMeanDensity[c], meanCap) * context.densityScale;
    for (int32_t id : context.grid.cells[c]) {
      context.points[id].scaledDensity = static_cast<float>(scaled);
    }
  }
  return context.knnDistMean;
}

// Filters the input into context.points, sets up the box and grid and returns how many points
// landed in a cell. That can be fewer than context.points holds when filterPointsByGrid is off.
// The tallies reach `counts` on the early return too.
int32_t intakePoints(PlaneDetectionContext& context, const PlanePointInput& input,
                     PointIntakeCounts* counts) {
  const ReconstructionConfiguration& config = context.configuration;
  const std::span<const Eigen::Vector3f> positions = input.positions;
  const std::size_t total = positions.size();
  // The per-point arrays are optional. One whose size differs from the positions, such as an empty
  // one, switches its filter off, and its tallies then count every point as passing.
  const bool keyFramesApply = input.keyFrameCounts.size() == total;
  const bool parallaxApplies = input.parallax.size() == total;
  context.points.clear();

  PointIntakeCounts tally;
  tally.total = static_cast<int32_t>(total);
  int64_t validCount = 0;
  Eigen::Vector3f lowest = Eigen::Vector3f::Constant(std::numeric_limits<float>::infinity());
  // Starting with the bounds inverted makes the first finite point set both of them.
  Eigen::Vector3f highest = -lowest;
  for (std::size_t i = 0; i < total; ++i) {
    // These three tallies come before the test for finite positions, so they include points that
    // are dropped right after.
    if (!parallaxApplies || input.parallax[i] >= 0.0f) ++tally.parallaxValid;
    if (!parallaxApplies || input.parallax[i] >= config.pointsParallaxMin) ++tally.parallaxEnough;
    if (!keyFramesApply || input.keyFrameCounts[i] >= config.pointsKeyframesMin) {
      ++tally.keyFramesEnough;
    }
    if (!finitePosition(positions[i])) continue;
    ++validCount;
    lowest = lowest.cwiseMin(positions[i]);
    highest = highest.cwiseMax(positions[i]);
  }
  const auto finish = [&](int32_t inGrid) {
    tally.inGrid = inGrid;
    if (counts != nullptr) *counts = tally;
    return inGrid;
  };
  // Needs some extent on all three axes. A single point, or a cloud lying exactly at z = 0,
  // returns 0 with context.points empty and no grid set up.
  if (validCount == 0 || !(lowest.array() < highest.array()).all()) return finish(0);

  const float half = boxHalfSide(positions, validCount, config.binSize);
  Eigen::Vector3f boxMin = lowest.array() - kBoxMargin;
  Eigen::Vector3f boxMax = highest.array() + kBoxMargin;
  // The cube of half side L is centred on the origin, not on the cloud. Filtering intersects it
  // with the points' bounds, otherwise the two are united: with L = 1.4 and x from -0.5 to 3, the
  // box runs from -0.5 to 1.4 or from -1.4 to 3.
  if (config.filterPointsByGrid) {
    boxMin = boxMin.cwiseMax(Eigen::Vector3f::Constant(-half));
    boxMax = boxMax.cwiseMin(Eigen::Vector3f::Constant(half));
  } else {
    boxMin = boxMin.cwiseMin(Eigen::Vector3f::Constant(-half));
    boxMax = boxMax.cwiseMax(Eigen::Vector3f::Constant(half));
  }
  context.boxMin = boxMin;
  context.boxMax = boxMax;
  context.boxLargestSide = (boxMax - boxMin).maxCoeff();
  // One scale for the three axes keeps the cells cubic, with 29 of them along the largest side. A
  // side of 5.8 gives 5 cells per unit, each 0.2 wide.
  const float cellsPerUnit =
      context.boxLargestSide > 0.0f ? 29.0f / context.boxLargestSide : 0.0f;
  context.grid.reset(VoxelGrid::kResolution, boxMin, cellsPerUnit);

  int32_t inGrid = 0;
  for (std::size_t i = 0; i < total; ++i) {
    const Eigen::Vector3f& p = positions[i];
    if (!finitePosition(p)) continue;
    // Counted before the key frame and parallax filters, so the insideBox tally can exceed the
    // number of points admitted.
    const bool insideBox = (p.array().abs() < half).all();
    tally.insideBox += insideBox ? 1 : 0;
    const int32_t keyFrames = keyFramesApply ? input.keyFrameCounts[i] : 0;
    const float parallax = parallaxApplies ? input.parallax[i] : 0.0f;
    if (keyFramesApply && keyFrames < config.pointsKeyframesMin) continue;
    // The negated comparison also rejects a NaN parallax, in line with the parallaxEnough tally
    // above.
    if (parallaxApplies && !(parallax >= config.pointsParallaxMin)) continue;
    Eigen::Vector3i cell;
    bool inCell = true;
    for (int axis = 0; axis < 3; ++axis) {
      const float scaled = (p[axis] - boxMin[axis]) * cellsPerUnit;
      // Compared before the conversion: far-off values would not fit an integer.
      inCell = inCell && scaled >= 0.0f && scaled < static_cast<float>(VoxelGrid::kResolution);
      cell[axis] = inCell ? static_cast<int>(scaled) : 0;
    }
    // Without the grid filter, a point outside the cells is still admitted; it just joins no cell
    // and does not count as inGrid.
    if (config.filterPointsByGrid && !(insideBox && inCell)) continue;
    // The id is the point's place in context.points, which grid cells and inlier lists use as an
    // index. The input position i is passed along separately so that results can be written back
    // per input point.
    const auto id = static_cast<int32_t>(context.points.size());
    context.points.emplace_back(p.x(), p.y(), p.z(), id, static_cast<int32_t>(i), keyFrames,
                                parallax);
    if (inCell) {
      context.grid.cells[context.grid.linearIndex(cell)].push_back(id);
      ++inGrid;
    }
  }
  return finish(inGrid);
}

// Marks the cells of one candidate's inliers as covered and recomputes the coverage fractions.
// Occupancy is 0 for an empty cell, 1 for one with points and 2 for a covered one. A mark set here
// stays until setUpCoverage resets the grid, even if its plane is dropped later.
void updateCoverage(PlaneDetectionContext& context, int32_t position) {
  VoxelGrid& grid = context.grid;
  if (grid.occupancy.size() != grid.cellCount()) grid.occupancy.assign(grid.cellCount(), 0);
  for (int32_t index : context.candidates[position].inliers) {
    grid.occupancy[grid.linearIndex(cellOf(grid, context.points[index].position))] = 2;
  }
  int32_t owned = 0;
  // Recounted over the whole cloud on each call, so the candidate's points must be claimed
  // beforehand to show up.
  for (const recon::Point3dProps& point : context.points) owned += point.owner >= 0 ? 1 : 0;
  context.ownedPointCount = owned;
  context.ownedPointFraction =
      context.points.empty()
          ? 0.0
          : static_cast<double>(owned) / static_cast<double>(context.points.size());
  // 10 covered cells out of 40 occupied ones give 0.25; a grid without occupied cells gives 0
  // rather than a division by zero.
  context.coveredCellFraction =
      context.occupiedCellCount > 0 ? static_cast<double>(countCellsAtLeast(grid.occupancy, 2)) /
                                          static_cast<double>(context.occupiedCellCount)
                                    : 0.0;
}

void setUpCoverage(PlaneDetectionContext& context) {
  VoxelGrid& grid = context.grid;
  grid.occupancy.assign(grid.cellCount(), 0);
  for (const recon::Point3dProps& point : context.points) {
    grid.occupancy[grid.linearIndex(cellOf(grid, point.position))] = 1;
  }
  // Must be known before updateCoverage runs, which divides by it.
  context.occupiedCellCount = countCellsAtLeast(grid.occupancy, 1);
  context.ownedPointCount = 0;
  context.ownedPointFraction = 0.0;
  context.coveredCellFraction = 0.0;
  for (std::size_t c = 0; c < context.candidates.size(); ++c) {
    updateCoverage(context, static_cast<int32_t>(c));
  }
}

namespace {

// Planes carried over already have an id. One found by the search keeps -1 until searchPlanes
// numbers it at the end of a successful pass, and that ends its treatment as new.
bool isNew(const PlaneCandidate& candidate) { return candidate.id == -1; }

bool anyNewLive(const PlaneDetectionContext& context) {
  for (const PlaneCandidate& candidate : context.candidates) {
    if (isNew(candidate) && candidate.quality > 0.0) return true;
  }
  return false;
}

// Refines, regrows and re-evaluates a plane the hypothesis search has just found.
void settleNewPlane(PlaneCandidate& candidate, PlaneDetectionContext& context) {
  const ReconstructionConfiguration& config = context.configuration;
  const double vertical = config.verticalPointDist;
  for (int pass = 0; pass < 4; ++pass) {
    // The first pass refines unconditionally, later ones only while the plane is still flagged as
    // refined.
    if (pass == 0 || candidate.refined != 0) {
      refineAndRescore(candidate, context,
                       config.planePointsOutlierExtendedDistMaxVertRelativeToDistMaxVert,
                       config.planePointsOutlierDistMaxVertRelativeToDistMaxVert,
                       config.planeConfidenceQualityBegin, config.planeConfidenceQualityEnd,
                       vertical);
    }
    growRegion(candidate, context, 1.0, false);
    absorbHullPoints(candidate, context);
    // A changed distance alone is enough to rebuild the hull and quality, but it does not ask for
    // another pass; the test at the end looks at the other two flags.
    if (candidate.refined != 0 || candidate.needsRegrowing != 0 ||
        candidate.distanceChanged != 0) {
      rebuildHull(candidate, context, true);
      recomputeQuality(candidate, context, config.planeConfidenceQualityBegin,
                       config.planeConfidenceQualityEnd, config.planeConfidencePointsSizeScale,
                       false);
    }
    if (candidate.refined == 0 && candidate.needsRegrowing == 0) break;
  }
}

// Releases weakly supported planes, absorbs redundant ones and then settles conflicts between
// pairs. Ownership is rebuilt after the second and third steps, because both can change which
// plane holds a point.
void validateCandidates(PlaneDetectionContext& context) {
  const ReconstructionConfiguration& config = context.configuration;
  for (std::size_t c = 0; c < context.candidates.size(); ++c) {
    if (context.candidates[c].quality == 0.0) continue;
    if (!supportTest(context.candidates[c], context.points,
                     config.planeConfidenceThreshIntermediate, config.planePointsInliersMin, 0.75,
                     nullptr)) {
      releaseCandidate(context, static_cast<int32_t>(c));
    }
  }
  absorbRedundantPlanes(context, config.planePointsInliersMin);
  rebuildOwnership(context);
  // Elsewhere planeParallelOverlapMin is passed in this place. Here it is 1.0 with a fixed
  // vertical distance and 0.0 without.
  const bool fixedVertical = config.verticalPointDist > 0.0;
  resolvePlanePairs(context, config.planeConfidenceQualityBegin, config.planeConfidenceQualityEnd,
                    config.planeConfidencePointsSizeScale,
                    config.planeConfidenceThreshIntermediate, config.planePointsInliersMin,
                    fixedVertical ? 1.0 : 0.0, true);
  rebuildOwnership(context);
  removeDeadCandidates(context);
  // Claiming goes by position in the list, so it waits until the dead candidates are gone.
  for (std::size_t c = 0; c < context.candidates.size(); ++c) {
    claimPoints(context, static_cast<int32_t>(c));
  }
}

}  // namespace

// Turns each record of the last run into a candidate on the new points, then refines and grows
// those still alive. One candidate is pushed per record, dead or not, so the list must be empty on
// entry for position r to mean record r. Dead ones are removed at the very end.
void matchPreviousPlanes(PlaneDetectionContext& context, const PlaneDetectionState& state) {
  if (state.planes.empty()) return;
  const ReconstructionConfiguration& config = context.configuration;
  const double vertical = config.verticalPointDist;
  const double qualityBegin = config.planeConfidenceQualityBegin;
  const double qualityEnd = config.planeConfidenceQualityEnd;
  const double outlierScale = config.planePointsOutlierDistMaxVertRelativeToDistMaxVert;
  const double extendedScale = config.planePointsOutlierExtendedDistMaxVertRelativeToDistMaxVert;
  // Stored candidates are reused only with a fixed vertical distance. Otherwise this list is empty
  // and each record takes the branch that rebuilds a candidate from the record's own shape.
  const std::vector<PlaneCandidate> previous =
      vertical > 0.0 ? previousCandidates() : std::vector<PlaneCandidate>();
  for (std::size_t r = 0; r < state.planes.size(); ++r) {
    const ReconstructedPlane& record = state.planes[r];
    PlaneCandidate candidate;
    if (r < previous.size()) {
      // The previous run's plane, its point lists rebuilt: they numbered the previous run's
      // working points.
      candidate = previous[r];
      candidate.comparedFirstPass.clear();
      candidate.comparedSecondPass.clear();
      classifyAgainstHull(candidate.center, candidate.normal, candidate.hullPoints,
                          candidate.hullCenter, candidate.inlierDistance, vertical, outlierScale,
                          extendedScale, context, candidate.inliers, candidate.outliers,
                          candidate.extendedOutliers);
      computeExtents(candidate.inliers, candidate, context);
      // Values cached for the quality describe the previous run's points and must not be reused
      // with the lists just rebuilt.
      candidate.invalidateQualityInputs();
    } else {
      double bestScore = 0.0;
      int link = 0;
      // A record can head a chain of alternative shapes. Each is tried on the current points, and
      // the best one becomes the candidate.
      for (const ReconstructedPlane* plane = &record; plane != nullptr;
           plane = plane->next.get(), ++link) {
        PlaneCandidate trial;
        trial.id = plane->id;
        trial.center = plane->center;
        trial.normal = plane->axisZ;
        trial.axisX = plane->axisX;
        trial.axisY = plane->axisY;
        trial.axisZ = plane->axisZ;
        trial.hullPoints = plane->hullPoints;
        trial.hullPointsUVs = plane->hullPointsUVs;
        trial.hullCenter = medianPoint(plane->hullPoints);
        trial.inlierDistance = plane->inlierDistance;
        trial.minX = plane->extensionX.x();
        trial.maxX = plane->extensionX.y();
        trial.minY = plane->extensionY.x();
        trial.maxY = plane->extensionY.y();
        classifyAgainstHull(trial.center, trial.normal, trial.hullPoints, trial.hullCenter,
                            trial.inlierDistance, vertical, outlierScale, extendedScale, context,
                            trial.inliers, trial.outliers, trial.extendedOutliers);
        const double score = planeQuality(trial, context, qualityBegin, qualityEnd,
                                          config.planeConfidencePointsSizeScale);
        // The head of the chain is favoured: link 1 loses 0.07 and link 2 loses 0.085. A head
        // scoring 0.60 therefore beats a first link scoring 0.66, which drops to 0.59.
        const double penalised = link >= 1 ? score - (0.055 + 0.015 * link) : score;
        if (penalised > bestScore) {
          bestScore = penalised;
          candidate = std::move(trial);
          // Set after the move, which would overwrite it. The unpenalised score is kept, as the
          // penalty serves only to rank the links.
          candidate.quality = score;
        }
      }
      candidate.extendedOutliers.clear();
      candidate.type = planeType(candidate.normal, context);
      const DensityStats density = densityStats(context.points, candidate.inliers);
      candidate.densityMean = density.mean;
      candidate.densityMax = density.max;
      candidate.densityMin = density.min;
      // When no link scores above 0 the candidate is still the default one, so it takes the id of
      // its record here.
      if (candidate.inliers.empty()) candidate.id = record.id;
    }
    candidate.existing = 1;
    candidate.reported = record.hidden == 0 ? 1 : 0;
    candidate.index = static_cast<int32_t>(r);
    // Too few inliers kill the candidate. The clamp matters because a negative minimum converted
    // to size_t would become a huge number and kill them all.
    if (candidate.inliers.size() <
        static_cast<std::size_t>(std::max(config.planePointsInliersMin, 0))) {
      candidate.quality = 0.0;
    }
    context.candidates.push_back(std::move(candidate));
    if (context.candidates.back().quality > 0.0) claimPoints(context, static_cast<int32_t>(r));
  }

  const int32_t selector = context.debugIntegers[0];
  // Refinement is stage 1 of the selector. When another stage is selected, the live planes just
  // get a new hull.
  const bool refine = selector < 0 || selector % 4 == 1;
  for (std::size_t c = 0; c < context.candidates.size(); ++c) {
    PlaneCandidate& candidate = context.candidates[c];
    if (candidate.quality == 0.0) continue;
    if (!refine) {
      rebuildHull(candidate, context, true);
      continue;
    }
    // NaN marks a width that has not been measured yet.
    if (std::isnan(candidate.width)) {
      candidate.width = measureSpread(context.points, candidate.inliers, candidate.normal).width;
    }
    const double score = inlierRatioScore(static_cast<int64_t>(candidate.inliers.size()),
                                          static_cast<int64_t>(candidate.outliers.size()),
                                          candidate.width / candidate.inlierDistance,
                                          qualityBegin, qualityEnd);
    const double radiusScale =
        ramp(std::isfinite(score) ? score : 0.0,
             config.existingPlanesRegionGrowingDistVertScaleQualityBegin,
             config.existingPlanesRegionGrowingDistVertScaleQualityEnd,
             config.existingPlanesRegionGrowingDistVertScaleScaleBegin,
             config.existingPlanesRegionGrowingDistVertScaleScaleEnd);
    bool changed = false;
    for (int pass = 0; pass < 5; ++pass) {
      // The call stands left of the || so that it runs even when `changed` is already true; the
      // other way round, short-circuiting would skip it.
      if (vertical == 0.0) changed = refinePlane(candidate, context, 0.0) || changed;
      const int32_t grown = growRegion(candidate, context, radiusScale, true);
      changed = changed || grown > 0;
      if (vertical > 0.0) {
        const bool absorbed = absorbHullPoints(candidate, context);
        changed = changed || absorbed;
        // With a fixed vertical distance the plane is refitted only after points have joined it,
        // whereas the free case above refits before growing.
        if (grown > 0 || absorbed) refinePlane(candidate, context, vertical);
      }
      if (candidate.needsRegrowing == 0) break;
    }
    if (changed && vertical == 0.0) {
      rescorePlane(candidate, context, extendedScale, outlierScale, qualityBegin, qualityEnd,
                   0.0);
    }
    // Tested again because the rescoring above can change the quality.
    if (candidate.quality > 0.0) {
      rebuildHull(candidate, context, true);
      if (vertical > 0.0) absorbHullPoints(candidate, context);
      recomputeQuality(candidate, context, qualityBegin, qualityEnd,
                       config.planeConfidencePointsSizeScale, false);
      claimPoints(context, static_cast<int32_t>(c));
    }
  }
  resolvePlanePairs(context, qualityBegin, qualityEnd, config.planeConfidencePointsSizeScale,
                    config.planeConfidenceThreshIntermediate, config.planePointsInliersMin,
                    config.planeParallelOverlapMin, vertical > 0.0);
  removeDeadCandidates(context);
}

// Repeats passes of finding, settling, merging and validating planes, and returns how many were
// started. It ends when coverage is high enough, the iteration budget is spent or the threshold
// scale passes 3. A successful pass clears the failure count, while repeated failures at low
// coverage loosen the threshold.
int32_t searchPlanes(PlaneDetectionContext& context) {
  const ReconstructionConfiguration& config = context.configuration;
  int64_t unassigned = 0;
  for (const recon::Point3dProps& point : context.points) unassigned += point.owner < 0 ? 1 : 0;
  const double budget = static_cast<double>(unassigned) *
                        config.ransacHypothesisFindingIterationsTotalMaxRelativeToPoints;
  // A key that is not a finite number gives the least budget.
  context.runIterationBudget =
      budget > 5000.0 ? static_cast<int64_t>(std::min(budget, 1e15)) : int64_t{5000};
  context.runIterations = 0;
  context.thresholdScale = 1.0f;
  const int32_t selector = context.debugIntegers[0];
  // In this function stage 0 finds planes, 2 merges them and 3 validates them; stage 1 belongs to
  // the refinement of matched and final planes.
  const auto runs = [selector](int32_t stage) { return selector < 0 || selector % 4 == stage; };
  int32_t failures = 0;
  int32_t passes = 0;
  const auto coverageLow = [&context] {
    return context.ownedPointFraction < 0.01 || context.coveredCellFraction < 0.01;
  };
  while (context.thresholdScale <= 3.0f) {
    if (context.runIterations >= context.runIterationBudget) break;
    const double cells = context.coveredCellFraction;
    const double owned = context.ownedPointFraction;
    // One measure must be very high and the other at least good: 0.95 of the cells with 0.75 of
    // the points stops the search, while 0.9 of both goes on.
    if ((cells > 0.93 && owned > 0.7) || (owned > 0.93 && cells > 0.7)) break;
    ++passes;
    bool acted = false;
    if (runs(0)) {
      acted = true;
      PlaneCandidate best;
      if (!findPlaneHypothesis(context, best)) {
        if (coverageLow() || context.candidates.empty()) {
          // With little covered, the threshold is loosened at once instead of after three
          // failures. Steps of 0.25 are exact in a float, so the scale does reach 3.0 and that
          // value is still tried.
          context.thresholdScale += 0.25f;
          context.regions.clear();
        } else {
          ++failures;
        }
        continue;
      }
      for (std::size_t c = 0; c < context.candidates.size(); ++c) {
        PlaneCandidate& candidate = context.candidates[c];
        if (isNew(candidate) && candidate.quality != 0.0) settleNewPlane(candidate, context);
      }
      // A loop of its own, so that claiming starts only once the new planes have all settled.
      for (std::size_t c = 0; c < context.candidates.size(); ++c) {
        if (!isNew(context.candidates[c])) continue;
        claimPoints(context, static_cast<int32_t>(c));
        context.candidates[c].type = planeType(context.candidates[c].normal, context);
      }
    }
    int32_t removed = 0;
    bool newAfterMerge = false;
    if (runs(2) && !context.candidates.empty()) {
      acted = true;
      removed = mergePlanes(context);
      // Recorded before validation, which may release the new plane again; the test for progress
      // below needs both moments.
      newAfterMerge = anyNewLive(context);
    }
    if (runs(3) && !context.candidates.empty()) {
      acted = true;
      validateCandidates(context);
    }
    // A selector that picks no stage able to act would otherwise repeat the same pass forever.
    if (!acted) break;
    // A pass counts as progress if a new plane is still alive, or if merging removed planes and
    // left no new one. A new plane that survived merging but failed validation counts as a
    // failure.
    if (anyNewLive(context) || (removed > 0 && !newAfterMerge)) {
      failures = 0;
      context.regions.clear();
      // Numbering continues after the largest id in use: ids 4 and 7 with two new planes give 8
      // and 9. writePlaneRecords replaces these numbers for planes that had no record before.
      int32_t largest = 0;
      for (const PlaneCandidate& candidate : context.candidates) {
        largest = std::max(largest, candidate.id);
      }
      for (std::size_t c = 0; c < context.candidates.size(); ++c) {
        PlaneCandidate& candidate = context.candidates[c];
        if (!isNew(candidate)) continue;
        updateCoverage(context, static_cast<int32_t>(c));
        candidate.id = std::max(1, largest + 1);
        largest = candidate.id;
      }
      if (selector >= 0) break;
    } else if (++failures >= 3) {
      // Three failures in a row loosen the threshold only while coverage is low. Otherwise the
      // passes go on until the budget or the coverage ends the loop.
      if (coverageLow() || context.candidates.empty()) {
        context.thresholdScale += 0.25f;
        failures = 0;
      }
    }
  }
  return passes;
}

// The last fit for runs without a fixed vertical distance; with one it returns at once. Flagged
// planes are refitted and regrown and live ones get a new hull and quality, and only then are they
// tested against the final thresholds.
void refineFinalPlanes(PlaneDetectionContext& context) {
  const ReconstructionConfiguration& config = context.configuration;
  if (config.verticalPointDist != 0.0) return;
  const double qualityBegin = config.planeConfidenceQualityBegin;
  const double qualityEnd = config.planeConfidenceQualityEnd;
  for (std::size_t c = 0; c < context.candidates.size(); ++c) {
    PlaneCandidate& candidate = context.candidates[c];
    if (candidate.quality == 0.0) continue;
    if (candidate.refined != 0 || candidate.needsRegrowing != 0) {
      if (std::isnan(candidate.width)) {
        candidate.width = measureSpread(context.points, candidate.inliers, candidate.normal).width;
      }
      const double score = inlierRatioScore(
          static_cast<int64_t>(candidate.inliers.size()),
          static_cast<int64_t>(candidate.outliers.size()),
          candidate.width / candidate.inlierDistance, qualityBegin, qualityEnd);
      // Maps scores from 0.5 to 0.9 onto radius scales from 1.05 to 3.0: a score of 0.7 gives s =
      // 0.5 and a scale of 2.025. std::clamp lets NaN through, so the next line falls back to
      // 1.05.
      const double s = std::clamp((score - 0.5) / 0.4, 0.0, 1.0);
      const double radiusScale = std::isfinite(s) ? 1.05 + 1.95 * s : 1.05;
      refinePlane(candidate, context, 0.0);
      growRegion(candidate, context, radiusScale, false);
      if (candidate.needsRegrowing != 0) growRegion(candidate, context, radiusScale, false);
      if (candidate.refined != 0 || candidate.needsRegrowing != 0) {
        rescorePlane(candidate, context,
                     config.planePointsOutlierExtendedDistMaxVertRelativeToDistMaxVert,
                     config.planePointsOutlierDistMaxVertRelativeToDistMaxVert, qualityBegin,
                     qualityEnd, 0.0);
      }
    }
    if (candidate.quality > 0.0) {
      rebuildHull(candidate, context, true);
      recomputeQuality(candidate, context, qualityBegin, qualityEnd,
                       config.planeConfidencePointsSizeScale, false);
      claimPoints(context, static_cast<int32_t>(c));
    }
  }
  for (std::size_t c = 0; c < context.candidates.size(); ++c) {
    const PlaneCandidate& candidate = context.candidates[c];
    if (candidate.quality == 0.0) continue;
    // Planes known from an earlier run have a threshold of their own, so keeping a plane can be
    // tuned apart from accepting a new one.
    const double threshold = candidate.existing != 0 ? config.planeConfidenceThreshFinalHysteresis
                                                     : config.planeConfidenceThreshFinal;
    if (!supportTest(candidate, context.points, threshold, config.planePointsInliersMin, 0.75,
                     nullptr)) {
      releaseCandidate(context, static_cast<int32_t>(c));
    }
  }
  resolvePlanePairs(context, qualityBegin, qualityEnd, config.planeConfidencePointsSizeScale,
                    config.planeConfidenceThreshIntermediate, config.planePointsInliersMin,
                    config.planeParallelOverlapMin, false);
  removeDeadCandidates(context);
}

// Types and filter are bit masks: type 2 is released under filter 5 and kept under filter 6.
// Planes of type kPlaneTypeNone pass whatever the filter.
void filterPlaneTypes(PlaneDetectionContext& context, int32_t typeFilter) {
  for (std::size_t c = 0; c < context.candidates.size(); ++c) {
    const PlaneCandidate& candidate = context.candidates[c];
    if (candidate.quality != 0.0 && candidate.type != kPlaneTypeNone &&
        (candidate.type & typeFilter) == 0) {
      releaseCandidate(context, static_cast<int32_t>(c));
    }
  }
  removeDeadCandidates(context);
}

// Replaces the state's records with the live candidates. Known planes keep their id and others are
// numbered after the largest old one. The id is also written into the candidate, so this must run
// before the candidates are stored for the next run.
std::size_t writePlaneRecords(PlaneDetectionContext& context, PlaneDetectionState& state,
                              int32_t mode) {
  const ReconstructionConfiguration& config = context.configuration;
  int32_t nextId = 1;
  // Has to happen before the records are cleared. Old ids 3 and 7 make the first new plane 8.
  for (const ReconstructedPlane& record : state.planes) nextId = std::max(nextId, record.id + 1);
  state.planes.clear();
  for (PlaneCandidate& candidate : context.candidates) {
    if (candidate.quality == 0.0) continue;
    if (candidate.existing == 0) candidate.id = nextId++;
    ReconstructedPlane& record = state.planes.emplace_back();
    record.id = candidate.id;
    record.secondaryId = -1;
    record.type = candidate.type;
    record.center = candidate.center;
    record.axisX = candidate.axisX;
    record.axisY = candidate.axisY;
    record.axisZ = candidate.axisZ;
    record.extensionX = Eigen::Vector2f(static_cast<float>(candidate.minX),
                                        static_cast<float>(candidate.maxX));
    record.extensionY = Eigen::Vector2f(static_cast<float>(candidate.minY),
                                        static_cast<float>(candidate.maxY));
    record.inlierDistance = static_cast<float>(candidate.inlierDistance);
    record.growthRadius = static_cast<float>(
        std::min(config.regionGrowingPointsDistMaxRelativeToPlanePointsDistMeanInit *
                     candidate.densityMean,
                 config.regionGrowingPointsDistMaxRelativeToPlanePointsDistMax *
                     candidate.densityMax));
    // The quality relative to the final threshold, limited to 0 to 1: 0.3 against a threshold of
    // 0.6 gives 0.5, and anything at or above the threshold gives 1.
    const double confidence = candidate.quality / config.planeConfidenceThreshFinal;
    record.confidence = static_cast<float>(std::min(1.0, std::max(0.0, confidence)));
    record.hidden = 0;
    if (mode == 3) {
      record.hullPoints = candidate.hullPoints;
      record.hullPointsUVs = candidate.hullPointsUVs;
    }
  }
  return state.planes.size();
}

void markOwningPlanes(const PlaneDetectionContext& context, std::size_t inputCount,
                      std::vector<int32_t>& owning) {
  owning.assign(inputCount, -1);
  for (const recon::Point3dProps& point : context.points) {
    // A point can stand for several input points, which then share its owner. Inputs that were not
    // admitted, or whose point has no owner, end up as -1.
    for (int32_t source : point.sources) {
      if (source >= 0 && static_cast<std::size_t>(source) < inputCount) owning[source] = point.owner;
    }
  }
}

// Marks inputs that were admitted as working points, whether or not a plane owns them.
void markUsedPoints(const PlaneDetectionContext& context, std::size_t inputCount,
                    std::vector<float>& used) {
  used.assign(inputCount, 0.0f);
  for (const recon::Point3dProps& point : context.points) {
    for (int32_t source : point.sources) {
      if (source >= 0 && static_cast<std::size_t>(source) < inputCount) used[source] = 1.0f;
    }
  }
}

}  // namespace velmar

namespace velmar {

// Runs the stages in their fixed order and returns the number of plane records written.
std::size_t detectPlanes(PlaneDetectionState& state, const PlanePointInput& input,
                         int32_t typeFilter, int32_t mode, std::vector<int32_t>* owningPlanes,
                         std::vector<float>* used, float* knnDistMean, PointIntakeCounts* counts) {
  // The outputs are reset first, so the early return below leaves defined values in them.
  if (knnDistMean != nullptr) *knnDistMean = 0.0f;
  if (counts != nullptr) *counts = PointIntakeCounts();
  normaliseGravity(state);
  PlaneDetectionContext context;
  context.input = &input;
  context.used = used;
  context.counts = counts;
  context.cameraValid = state.cameraValid;
  context.cameraPosition = state.cameraPosition;
  context.cameraAxis = state.cameraAxis;
  context.gravityValid = state.gravityValid;
  context.gravity = state.gravity;
  context.debugIntegers = planeDetectionDebugIntegers();
  clearPlaneDetectionDebugPoints();

  const std::size_t inputCount = input.positions.size();
  const int32_t admitted = intakePoints(context, input, counts);
  // Too few points end the run before anything is matched. The state's records and the stored
  // candidates stay as they were for the next call, and owningPlanes is not written.
  if (admitted < context.configuration.nPointsValidMin) {
    if (used != nullptr) markUsedPoints(context, inputCount, *used);
    return 0;
  }
  const double mean = estimateDensity(context);
  if (knnDistMean != nullptr) *knnDistMean = static_cast<float>(mean);
  matchPreviousPlanes(context, state);
  // Must follow the matching, since the inliers of the matched planes form the starting coverage
  // that tells the search when to stop.
  setUpCoverage(context);
  searchPlanes(context);
  const int32_t selector = context.debugIntegers[0];
  if (selector < 0 || selector % 4 == 1) refineFinalPlanes(context);
  filterPlaneTypes(context, typeFilter);
  const std::size_t records = writePlaneRecords(context, state, mode);
  if (owningPlanes != nullptr) markOwningPlanes(context, inputCount, *owningPlanes);
  if (used != nullptr) markUsedPoints(context, inputCount, *used);
  // Comes last because the move empties the context's list. The next run pairs these candidates
  // with the records by position, which relies on both having been taken from the same filtered
  // list.
  storePreviousCandidates(std::move(context.candidates));
  return records;
}

}  // namespace velmar
