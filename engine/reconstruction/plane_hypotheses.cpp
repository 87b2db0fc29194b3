/*
 * Finds planes in a point cloud by random sampling and then extends them through neighbouring
 * points. A search first refreshes the counts of unowned points per sampling region, then
 * repeatedly draws three points from one region, grows the plane they span and keeps the
 * hypothesis of best quality; on success the plane joins the context's candidates and its points
 * are claimed. Region growing later adds unowned points that lie near a candidate's plane and near
 * its inliers, while the hull classification sorts points around a given outline into three
 * distance bands. The shared context carries ownership, regions and iteration counts between
 * calls.
 */
#include "engine/reconstruction/plane_hypotheses.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <unordered_map>
#include <vector>

#include "engine/foundation/compute/random_engine.h"
#include "engine/reconstruction/plane_fitting.h"
#include "engine/reconstruction/point_cells.h"

namespace velmar {

namespace {

constexpr int64_t kRegionSizeShellPoints = 300;
constexpr int kRegionSizeMaxRadius = 29;
constexpr int32_t kMinSamplePoints = 10;  // a region needs more than 9 unowned points
constexpr int32_t kMinHypothesisInliers = 10;
constexpr int32_t kRegionRedrawPeriod = 20;
constexpr int32_t kMinAcceptedHypotheses = 20;
constexpr int32_t kEnoughAcceptedHypotheses = 30;
constexpr double kMinBestQuality = 0.5;
// Limit on the longest side of a sample triangle relative to the sum of the other two. Sides 1, 1,
// 1 pass because 1 is below 1.4, while 3, 4, 5 fail because 5 exceeds 4.9, so flat triangles with
// a poorly determined normal are dropped.
constexpr double kMaxSideRatio = 0.7;
constexpr double kCutTolerance = -0.001;
constexpr double kMinAreaRatio = 0.7;
constexpr double kMinSearchIterations = 1000.0;
// Keeps the limit well inside the range of int64_t, so that the conversion from double stays
// defined.
constexpr double kMaxSearchIterations = 1e15;

// Removes, one at a time, the last grown point that has at most one other grown point closer
// than the limit, until every grown point has two such neighbours. Removed points leave both
// the grown list and the inliers. Returns the number removed.
int32_t pruneIsolated(const PlaneDetectionContext& context, std::vector<int32_t>& grown,
                      std::vector<int32_t>& inliers, double limit) {
  // Only grown points count as neighbours of each other; other inliers, such as the three sample
  // points, do not. Two or fewer grown points are therefore all removed, and so is a line of
  // points that each reach just the next one, because every removal leaves a new end with a single
  // neighbour.
  const double limitSquared = limit * limit;
  int32_t removed = 0;
  while (true) {
    int64_t lastIsolated = -1;
    for (std::size_t i = 0; i < grown.size(); ++i) {
      const Eigen::Vector3f& p = context.points[grown[i]].position;
      int close = 0;
      for (std::size_t j = 0; j < grown.size() && close < 2; ++j) {
        if (j != i &&
            double((context.points[grown[j]].position - p).squaredNorm()) < limitSquared) {
          ++close;
        }
      }
      if (close <= 1) lastIsolated = static_cast<int64_t>(i);
    }
    // Each removal can isolate points that passed before, so the scan starts again from scratch
    // until a full pass finds none.
    if (lastIsolated < 0) return removed;
    const int32_t point = grown[lastIsolated];
    grown.erase(grown.begin() + lastIsolated);
    const auto found = std::find(inliers.begin(), inliers.end(), point);
    if (found != inliers.end()) inliers.erase(found);
    ++removed;
  }
}

// Draws an element of `list` other than those in `taken` (by value), redrawing while it is
// taken or `tooFar` holds, at most `limit` draws. Returns -1 when the last draw still fails.
template <typename TooFar>
int32_t drawSample(const std::vector<int32_t>& list, std::initializer_list<int32_t> taken,
                   int64_t limit, TooFar tooFar) {
  // The list must not be empty. Exclusion is by value, so a point that is listed twice cannot be
  // drawn as two different samples.
  EngineRandomEngine& random = engineRandomEngine();
  const auto rejected = [&](int32_t sample) {
    return std::find(taken.begin(), taken.end(), sample) != taken.end() || tooFar(sample);
  };
  int32_t sample = list[random.drawModulo(list.size())];
  for (int64_t draws = 1; rejected(sample) && draws < limit; ++draws) {
    sample = list[random.drawModulo(list.size())];
  }
  // The loop can end on the draw limit as well as on a good sample, so the last draw is tested
  // once more.
  return rejected(sample) ? -1 : sample;
}

// The inliers of a growing region in cells of CellKeys, for a fixed list of points that may
// join. Each waiting point knows its neighbouring cells and the insertion count at its last
// test: inliers inserted before that were already found too far, so a new test looks at the
// later ones only. The answer is that of a test against every inlier.
class GrowthCells {
 public:
  // The points are held by reference and must outlive this object. Looking at the 27 cells around
  // a point is enough only while a cell built from the limit is no narrower than the limit.
  GrowthCells(double limit, const std::vector<recon::Point3dProps>& points,
              std::span<const int32_t> inliers, std::span<const int32_t> waiting)
      : limitSquared_(limit * limit), points_(points) {
    const CellKeys keys(limit);
    std::vector<std::array<int64_t, 3>> inlierCells;
    std::vector<std::array<int64_t, 3>> waitingCells;
    inlierCells.reserve(inliers.size());
    waitingCells.reserve(waiting.size());
    std::array<int64_t, 3> low{};
    std::array<int64_t, 3> high{};
    bool first = true;
    const auto bound = [&](const std::array<int64_t, 3>& c) {
      for (int k = 0; k < 3; ++k) {
        low[k] = first ? c[k] : std::min(low[k], c[k]);
        high[k] = first ? c[k] : std::max(high[k], c[k]);
      }
      first = false;
    };
    for (int32_t index : inliers) bound(inlierCells.emplace_back(keys.cellOf(points[index].position)));
    for (int32_t index : waiting) bound(waitingCells.emplace_back(keys.cellOf(points[index].position)));
    // A box of cells with a margin of one cell where it is small enough, else cells by key.
    double cells = 1.0;
    // The product is formed in double because widely scattered points can span more cells than an
    // integer product could hold. Each axis counts its occupied range plus one margin cell on both
    // sides.
    for (int k = 0; k < 3; ++k) cells *= static_cast<double>(high[k]) - static_cast<double>(low[k]) + 3.0;
    // Memory for the box stays in proportion to the input: 1000 points allow 65536 cells, 10000
    // points allow 160000. With no points at all the keyed form is used.
    const double cellsAllowed =
        std::max(65536.0, 16.0 * static_cast<double>(inliers.size() + waiting.size()));
    waitingSlot_.reserve(waiting.size());
    if (!first && cells <= cellsAllowed) {
      dense_ = true;
      // The margin lets a neighbour be reached by adding a fixed offset without a bounds check.
      // With low 4 and high 6 the size is 5, the occupied slots are 1 to 3, and their neighbours
      // stay within 0 to 4.
      const int64_t sizeX = high[0] - low[0] + 3;
      const int64_t sizeY = high[1] - low[1] + 3;
      const auto slotOf = [&](const std::array<int64_t, 3>& c) {
        return static_cast<int32_t>((c[0] - low[0] + 1) + sizeX * ((c[1] - low[1] + 1) +
                                                                   sizeY * (c[2] - low[2] + 1)));
      };
      head_.assign(static_cast<std::size_t>(cells), -1);
      for (const std::array<int64_t, 3>& c : waitingCells) waitingSlot_.push_back(slotOf(c));
      for (std::size_t i = 0; i < inliers.size(); ++i) insert(slotOf(inlierCells[i]), inliers[i]);
      int n = 0;
      for (int64_t dz = -1; dz <= 1; ++dz) {
        for (int64_t dy = -1; dy <= 1; ++dy) {
          for (int64_t dx = -1; dx <= 1; ++dx) {
            offsets_[n++] = static_cast<int32_t>(dx + sizeX * (dy + sizeY * dz));
          }
        }
      }
    } else {
      std::unordered_map<uint64_t, int32_t> slotOf;
      slotOf.reserve(inliers.size() + waiting.size());
      const auto slotFor = [&](uint64_t key) {
        const auto [found, added] = slotOf.try_emplace(key, static_cast<int32_t>(head_.size()));
        if (added) head_.push_back(-1);
        return found->second;
      };
      // Every waiting cell gets its slot here, even while it holds no inlier, so a waiting point
      // that joins later can be inserted without creating a cell or changing the neighbour lists.
      for (const std::array<int64_t, 3>& c : waitingCells) {
        waitingSlot_.push_back(slotFor(CellKeys::keyOf(c)));
      }
      for (std::size_t i = 0; i < inliers.size(); ++i) {
        insert(slotFor(CellKeys::keyOf(inlierCells[i])), inliers[i]);
      }
      // Only cells that hold an inlier or a waiting point can ever hold an inlier.
      neighbourStart_.reserve(waiting.size() + 1);
      // Neighbour lists of all waiting points lie end to end in one array; those of point w run
      // from neighbourStart_[w] up to, but not including, neighbourStart_[w + 1]. The leading 0
      // makes this hold for the first point too.
      neighbourStart_.push_back(0);
      for (const std::array<int64_t, 3>& c : waitingCells) {
        const std::size_t start = neighbours_.size();
        for (int dx = -1; dx <= 1; ++dx) {
          for (int dy = -1; dy <= 1; ++dy) {
            for (int dz = -1; dz <= 1; ++dz) {
              const auto found = slotOf.find(CellKeys::keyOf(c, dx, dy, dz));
              if (found == slotOf.end()) continue;
              // Colliding keys name one cell twice: test it once.
              if (std::find(neighbours_.begin() + static_cast<std::ptrdiff_t>(start),
                            neighbours_.end(), found->second) == neighbours_.end()) {
                neighbours_.push_back(found->second);
              }
            }
          }
        }
        neighbourStart_.push_back(static_cast<uint32_t>(neighbours_.size()));
      }
    }
    // Zero means that no entry has been tested yet, so the first query looks at all inliers in the
    // neighbouring cells.
    checked_.assign(waiting.size(), 0);
  }

  // True when an inlier lies closer than the limit to waiting point `w` (at `q`).
  bool near(std::size_t w, const Eigen::Vector3f& q) {
    const int32_t since = checked_[w];
    // The count is stored before the scan, which is right only because a true answer ends the
    // queries for this point: a scan that stops early leaves older entries untested. If 5 entries
    // exist at a failed test, the next one looks at entries 5 and up.
    checked_[w] = static_cast<int32_t>(entries_.size());
    const auto nearIn = [&](int32_t slot) {
      // Newest first; an entry's position in the list is its insertion count.
      for (int32_t e = head_[slot]; e >= since; e = entries_[e].next) {
        if (double((points_[entries_[e].index].position - q).squaredNorm()) < limitSquared_) {
          return true;
        }
      }
      return false;
    };
    if (dense_) {
      for (const int32_t offset : offsets_) {
        if (nearIn(waitingSlot_[w] + offset)) return true;
      }
      return false;
    }
    for (uint32_t n = neighbourStart_[w]; n < neighbourStart_[w + 1]; ++n) {
      if (nearIn(neighbours_[n])) return true;
    }
    return false;
  }
  // Reuses the slot found in the constructor. The index must be that of waiting point w, otherwise
  // the inlier lands in the wrong cell and nearby points may miss it.
  void insertWaiting(std::size_t w, int32_t index) { insert(waitingSlot_[w], index); }

 private:
  // The chains of all cells share one array and are linked by position, so inserting only appends
  // an entry and moves the head of one cell.
  struct Entry {
    int32_t index;
    int32_t next;  // the cell's previous entry, -1 at its first
  };
  void insert(int32_t slot, int32_t index) {
    entries_.push_back({index, head_[slot]});
    head_[slot] = static_cast<int32_t>(entries_.size() - 1);
  }

  double limitSquared_;
  const std::vector<recon::Point3dProps>& points_;
  bool dense_ = false;
  std::array<int32_t, 27> offsets_{};
  std::vector<int32_t> head_;  // newest entry of each cell, -1 when empty
  std::vector<Entry> entries_;
  std::vector<int32_t> waitingSlot_;
  std::vector<uint32_t> neighbourStart_;
  std::vector<int32_t> neighbours_;
  std::vector<int32_t> checked_;
};

}  // namespace

float computeRegionSize(PlaneDetectionContext& context) {
  // NaN marks a size that has not been computed yet; afterwards the stored value is returned, even
  // if point ownership has changed since.
  if (!std::isnan(context.regionSize)) return context.regionSize;
  const VoxelGrid& grid = context.grid;
  std::size_t fullest = 0;
  for (std::size_t c = 1; c < grid.cells.size(); ++c) {
    if (grid.cells[c].size() > grid.cells[fullest].size()) fullest = c;
  }
  const int32_t resolution = std::max(grid.resolution, 1);
  const auto linear = static_cast<int32_t>(fullest);
  // Undoes a linear index in which x runs fastest: with resolution 10, index 345 becomes cell (5,
  // 4, 3).
  const Eigen::Vector3i cell(linear % resolution, (linear / resolution) % resolution,
                             linear / (resolution * resolution));
  // The radius is the last shell at which the running total is still at most 300. Shells of 100,
  // 150 and 80 points give totals 100, 250 and 330, hence radius 2. It stays 1 when the first
  // shell alone exceeds the limit.
  int radius = 1;
  int64_t running = 0;
  for (int r = 1; r <= kRegionSizeMaxRadius; ++r) {
    running += countShell(grid, cell, r);
    if (running > kRegionSizeShellPoints) break;
    radius = r;
  }
  context.regionSize = static_cast<float>(radius) * grid.cellSize;
  return context.regionSize;
}

void refreshSamplingRegions(PlaneDetectionContext& context) {
  // Regions are built once and reused by later searches; only the counts below follow the changes
  // in ownership.
  if (context.regions.empty()) {
    buildSamplingRegions(context, computeRegionSize(context),
                         context.configuration.ransacHypothesisDistMaxRelativeToKNN);
  }
  context.regionTotal = 0;
  for (SamplingRegion& region : context.regions) {
    region.count = static_cast<int32_t>(
        std::count_if(region.points.begin(), region.points.end(),
                      [&](int32_t index) { return context.points[index].owner == -1; }));
    // A point listed in several regions counts once in each of them, so this total can differ from
    // the number of unassigned points taken over the whole cloud below.
    context.regionTotal += region.count;
  }
  context.unassignedPoints = static_cast<int32_t>(
      std::count_if(context.points.begin(), context.points.end(),
                    [](const recon::Point3dProps& p) { return p.owner == -1; }));
}

int32_t chooseSamplingRegion(const PlaneDetectionContext& context) {
  if (context.regions.empty()) return -1;
  // A single region is returned even if it has no unowned points left; the search then skips its
  // iterations for lack of samples.
  if (context.regions.size() == 1) return 0;
  if (context.regionTotal <= 0) return -1;
  const auto draw = static_cast<int64_t>(
      engineRandomEngine().drawModulo(static_cast<std::size_t>(context.regionTotal)));
  // Picks a region with a chance proportional to its unowned points. With counts 5, 0, 3 the draw
  // is 0 to 7: draws 0 to 4 give region 0 and 5 to 7 give region 2. The strict comparison keeps an
  // empty region from being picked.
  int64_t cumulative = 0;
  for (std::size_t r = 0; r < context.regions.size(); ++r) {
    cumulative += context.regions[r].count;
    if (cumulative > draw) return static_cast<int32_t>(r);
  }
  return -1;
}

// Returns true only when a plane was accepted and stored. After a false result `best` may still
// hold the best rejected hypothesis, so the caller has to go by the return value.
bool findPlaneHypothesis(PlaneDetectionContext& context, PlaneCandidate& best) {
  const ReconstructionConfiguration& config = context.configuration;
  best = PlaneCandidate();
  context.searchAcceptedHypotheses = 0;
  if (context.points.size() < 3) return false;
  refreshSamplingRegions(context);
  context.searchIterations = 0;
  // A key that is not a finite number gives the least limit rather than an undefined
  // conversion.
  const double limit = static_cast<double>(context.unassignedPoints) *
                       config.ransacHypothesisFindingIterationsMaxRelativeToPoints;
  // For example, 500 unowned points with a factor of 10 give 5000 iterations, while 50 points
  // would give 500 and are raised to 1000. NaN fails both comparisons and also ends at the
  // minimum.
  context.searchIterationLimit =
      limit > kMinSearchIterations && limit < kMaxSearchIterations
          ? static_cast<int64_t>(limit)
          : (limit >= kMaxSearchIterations ? static_cast<int64_t>(kMaxSearchIterations)
                                           : static_cast<int64_t>(kMinSearchIterations));
  int32_t region = chooseSamplingRegion(context);
  if (context.runIterations >= context.runIterationBudget) return false;

  // A positive value selects fixed distances for sampling and growing; zero derives them from the
  // density of the sampled points instead.
  const double fixedRadius = config.horizontalPointDistInit;
  const double fixedRadiusSquared = fixedRadius * fixedRadius;
  const double vertical = config.verticalPointDist;
  const double scale = context.thresholdScale;
  const auto drawLimit = static_cast<int64_t>(3 * context.points.size());
  int32_t accepted = 0;
  std::vector<int32_t> filtered;
  std::vector<Eigen::Vector3f> filteredPositions;
  // Differs from every region index and from -1, the result for no region, so the first iteration
  // always fills the list.
  int32_t filteredRegion = -2;
  std::vector<uint8_t> visited;
  std::vector<int32_t> frontier;
  std::vector<int32_t> grown;
  PlaneCandidate hypothesis;
  while (context.searchIterations < context.searchIterationLimit &&
         context.runIterations < context.runIterationBudget) {
    if (context.searchIterations > 0 && context.searchIterations % kRegionRedrawPeriod == 0) {
      region = chooseSamplingRegion(context);
    }
    // Both counters advance before any test can skip the iteration, so the loop ends even when no
    // region has enough points. The run counter is not reset here and limits all searches on this
    // context together.
    ++context.searchIterations;
    ++context.runIterations;

    // Nothing changes owner during the search: a region's unowned points are listed once.
    if (region != filteredRegion) {
      filteredRegion = region;
      filtered.clear();
      filteredPositions.clear();
      if (region >= 0) {
        for (int32_t index : context.regions[region].points) {
          if (context.points[index].owner == -1) {
            filtered.push_back(index);
            filteredPositions.push_back(context.points[index].position);
          }
        }
      }
    }
    if (filtered.size() < static_cast<std::size_t>(kMinSamplePoints)) continue;

    const auto position = [&](int32_t index) -> const Eigen::Vector3f& {
      return context.points[index].position;
    };
    // Squared distance, to be compared with squared limits only.
    const auto apart = [&](int32_t a, int32_t b) {
      return double((position(a) - position(b)).squaredNorm());
    };
    const int32_t h = filtered[engineRandomEngine().drawModulo(filtered.size())];
    const int32_t t = drawSample(filtered, {h}, drawLimit, [&](int32_t s) {
      return fixedRadius > 0.0 && apart(s, h) > fixedRadiusSquared;
    });
    if (t < 0) continue;
    // The third point may be near either of the other two; it is refused only when it is too far
    // from both.
    const int32_t v = drawSample(filtered, {h, t}, drawLimit, [&](int32_t s) {
      return fixedRadius > 0.0 && apart(s, t) > fixedRadiusSquared &&
             apart(s, h) > fixedRadiusSquared;
    });
    if (v < 0) continue;

    // The largest of the three values sets both the permitted reach of the sample and the inlier
    // distance, so the sparsest sample point decides.
    const double e = std::max({context.points[h].scaledDensity, context.points[t].scaledDensity,
                               context.points[v].scaledDensity});
    const double ht = apart(h, t);
    const double hv = apart(h, v);
    const double tv = apart(t, v);
    // Without a fixed radius the draws ignore distance, and samples that are too wide or that
    // coincide are thrown out here at the cost of one iteration.
    if (fixedRadius == 0.0) {
      const double reach = e * scale * config.ransacHypothesisDistMaxRelativeToKNN;
      const double reachSquared = reach * reach;
      if (!(ht > 0.0 && hv > 0.0 && tv > 0.0 && ht <= reachSquared && hv <= reachSquared &&
            tv <= reachSquared)) {
        continue;
      }
    }
    double sides[3] = {std::sqrt(ht), std::sqrt(hv), std::sqrt(tv)};
    std::sort(sides, sides + 3);
    if (sides[2] > kMaxSideRatio * (sides[1] + sides[0])) continue;

    Eigen::Vector3f normal = (position(t) - position(h)).cross(position(v) - position(h));
    const float normalLength = normal.norm();
    // Collinear or coincident points give a cross product near zero, which must not be used as a
    // divisor. Three equal positions pass the side test above, since 0 > 0 is false.
    if (double(normalLength) < kTinyLength) continue;
    normal /= normalLength;
    const Eigen::Vector3f center = (position(h) + position(t) + position(v)) / 3.0f;
    // Checked before growing, which is the costly part of an iteration.
    if (fixedRadius > 0.0 && context.gravityValid &&
        planeType(normal, context) == kPlaneTypeOblique) {
      continue;
    }

    const double d =
        vertical > 0.0 ? vertical : e * scale * config.planePointsInlierDistMaxVertRelativeToKNN;
    const double hd = d * config.ransacPointsDistMaxHorizRelativeToDistMaxVert;
    const double radiusSquared = fixedRadius > 0.0 ? fixedRadiusSquared : hd * hd;
    // The bands widen outwards: a vertical distance of 0.1 gives an inlier limit of 0.1, an
    // outlier band up to 0.15 and an extended band up to 0.2.
    const double band1 = vertical > 0.0
                             ? 1.5 * vertical
                             : d * config.planePointsOutlierDistMaxVertRelativeToDistMaxVert;
    const double band2 =
        vertical > 0.0 ? 2.0 * vertical
                       : d * config.planePointsOutlierExtendedDistMaxVertRelativeToDistMaxVert;

    hypothesis = PlaneCandidate();
    hypothesis.inliers = {h, t, v};
    visited.assign(filtered.size(), 0);
    for (std::size_t i = 0; i < filtered.size(); ++i) {
      if (filtered[i] == h || filtered[i] == t || filtered[i] == v) visited[i] = 1;
    }
    frontier = {h, t, v};
    grown.clear();
    std::size_t passStart = 0;
    while (true) {
      // Points added during this pass wait for the next one, since the end is fixed before the
      // frontier grows.
      const std::size_t passEnd = frontier.size();
      bool addedInlier = false;
      for (std::size_t f = passStart; f < passEnd; ++f) {
        const Eigen::Vector3f from = position(frontier[f]);
        for (std::size_t i = 0; i < filtered.size(); ++i) {
          if (visited[i] != 0) continue;
          const Eigen::Vector3f& q = filteredPositions[i];
          if (double((q - from).squaredNorm()) > radiusSquared) continue;
          // Height is measured from the frontier point and not from the sample's centre, so a
          // grown region can follow a gentle drift. A point beyond the outer band stays unvisited
          // and can still be taken from another frontier point.
          const double distance = std::fabs(double((q - from).dot(normal)));
          if (distance <= d) {
            hypothesis.inliers.push_back(filtered[i]);
            grown.push_back(filtered[i]);
            frontier.push_back(filtered[i]);
            addedInlier = true;
          } else if (distance <= band1) {
            hypothesis.outliers.push_back(filtered[i]);
          } else if (distance <= band2) {
            hypothesis.extendedOutliers.push_back(filtered[i]);
          } else {
            continue;
          }
          visited[i] = 1;
        }
      }
      // Frontier points walked before find nothing new: every pair they form was decided.
      passStart = passEnd;
      // Without a fixed radius one pass is all: only points within reach of the three samples are
      // taken.
      if (fixedRadius == 0.0 || !addedInlier) break;
    }
    if (fixedRadius > 0.0) pruneIsolated(context, grown, hypothesis.inliers, fixedRadius);
    // The three sample points count towards this minimum. It comes after pruning, which may have
    // taken inliers away.
    if (hypothesis.inliers.size() < static_cast<std::size_t>(kMinHypothesisInliers)) continue;

    ++accepted;
    hypothesis.normal = normal;
    hypothesis.center = center;
    hypothesis.inlierDistance = d;
    hypothesis.horizontalDistance = hd;
    hypothesis.quality =
        planeQuality(hypothesis, context, config.planeConfidenceQualityBegin,
                     config.planeConfidenceQualityEnd, config.planeConfidencePointsSizeScale);
    // The strict comparison keeps the earlier of two equal hypotheses and never lets a NaN quality
    // win.
    if (hypothesis.quality > best.quality) best = hypothesis;
    // Thirty hypotheses alone do not stop the search: with a best quality of 0.4 it goes on until
    // a better one appears or the iterations run out.
    if (accepted >= kEnoughAcceptedHypotheses && best.quality > kMinBestQuality) break;
  }
  context.searchAcceptedHypotheses = accepted;
  if (accepted < kMinAcceptedHypotheses || !(best.quality > kMinBestQuality)) return false;

  // The centre moves to the median of the inliers projected onto the plane, so it no longer
  // depends on just the three sampled points. The candidate is evaluated again because the quality
  // so far belongs to the old centre.
  std::vector<Eigen::Vector3f> projected;
  projected.reserve(best.inliers.size());
  for (int32_t index : best.inliers) {
    projected.push_back(projectOntoPlane(context.points[index].position, best.center, best.normal));
  }
  best.center = medianPoint(projected);
  evaluateCandidate(best, context, config.planePointsOutlierDistMaxVertRelativeToDistMaxVert,
                    config.planePointsOutlierExtendedDistMaxVertRelativeToDistMaxVert,
                    config.planeConfidenceQualityBegin, config.planeConfidenceQualityEnd,
                    config.planeConfidencePointsSizeScale, vertical, false);
  // The index is the slot that push_back is about to fill, so it has to be set before the copy
  // goes into the list.
  best.index = static_cast<int32_t>(context.candidates.size());
  context.candidates.push_back(best);
  claimPoints(context, best.index);
  return true;
}

int32_t growRegion(PlaneCandidate& candidate, PlaneDetectionContext& context, double radiusScale,
                   bool knownPlane) {
  const ReconstructionConfiguration& config = context.configuration;
  candidate.addedInliers = 0;
  candidate.needsRegrowing = 0;
  // The plane stays fixed while the region grows, so each point's distance to it is computed once.
  // Nothing is refitted here; only the lists, the counters and possibly the inlier distance
  // change.
  const Eigen::Vector3f center = candidate.center;
  const Eigen::Vector3f normal = candidate.normal;

  double neighbourLimit;
  if (config.horizontalPointDist > 0.0) {
    neighbourLimit = config.horizontalPointDist;
    const float cameraZ = context.cameraValid ? context.cameraPosition.z() : 0.0f;
    // Upward planes whose centre is at least 1.4 from the camera in z use twice the neighbour
    // distance, 0.5 becoming 1.0. Without a valid camera the height is compared with 0.
    if (candidate.type == kPlaneTypeHorizontalUp && std::fabs(center.z() - cameraZ) >= 1.4f) {
      neighbourLimit *= 2.0;
    }
  } else {
    const DensityStats density = densityStats(context.points, candidate.inliers);
    const double meanScale =
        knownPlane ? config.regionGrowingPointsDistMaxRelativeToPlanePointsDistMean
                   : config.regionGrowingPointsDistMaxRelativeToPlanePointsDistMeanInit;
    // The smaller bound wins, so a few widely spaced inliers that raise the maximum cannot stretch
    // the limit beyond the scaled mean.
    neighbourLimit =
        std::min(meanScale * density.mean,
                 config.regionGrowingPointsDistMaxRelativeToPlanePointsDistMax * density.max);
  }
  const double neighbourLimitSquared = neighbourLimit * neighbourLimit;

  double inlierLimit;
  double band1;
  double band2;
  if (config.verticalPointDist > 0.0) {
    inlierLimit = knownPlane ? 2.0 * config.verticalPointDist : config.verticalPointDist;
    band1 = 1.5 * inlierLimit;
    band2 = 2.0 * inlierLimit;
  } else {
    inlierLimit = radiusScale * candidate.inlierDistance;
    band1 = inlierLimit * config.planePointsOutlierDistMaxVertRelativeToDistMaxVert;
    band2 = inlierLimit * config.planePointsOutlierExtendedDistMaxVertRelativeToDistMaxVert;
  }

  // Marks points the candidate already lists, so that none is added twice or moved from one band
  // to another.
  std::vector<uint8_t> listed(context.points.size(), 0);
  for (const std::vector<int32_t>* list :
       {&candidate.inliers, &candidate.outliers, &candidate.extendedOutliers}) {
    for (int32_t index : *list) listed[index] = 1;
  }
  std::vector<int32_t> remaining;
  for (std::size_t i = 0; i < context.points.size(); ++i) {
    const recon::Point3dProps& point = context.points[i];
    if (point.owner != -1 || listed[i] != 0) continue;
    // A candidate with a cut grows only on the side its cut normal points to, with a small
    // tolerance for points on the cut itself.
    if (candidate.hasCut() &&
        double((point.position - candidate.cutPoint).dot(candidate.cutNormal)) < kCutTolerance) {
      continue;
    }
    remaining.push_back(static_cast<int32_t>(i));
  }

  const std::size_t inliersBefore = candidate.inliers.size();
  std::vector<int32_t> added;
  // A point farther from the plane than the outer band never joins: only the others wait.
  std::vector<int32_t> waiting;
  std::vector<double> waitingDistance;
  for (int32_t index : remaining) {
    const double distance =
        std::fabs(double((context.points[index].position - center).dot(normal)));
    if (distance <= band2) {
      waiting.push_back(index);
      waitingDistance.push_back(distance);
    }
  }
  // Returns true only for a new inlier, because only inliers carry the growth further. Points in
  // the outer bands also leave the waiting list but attract no others.
  const auto join = [&](int32_t index, double distance) {
    if (distance <= inlierLimit) {
      candidate.inliers.push_back(index);
      added.push_back(index);
      return true;
    }
    if (distance < band1) {
      candidate.outliers.push_back(index);
    } else {
      candidate.extendedOutliers.push_back(index);
    }
    return false;
  };
  if (std::isfinite(neighbourLimit) && neighbourLimit > 0.0) {
    GrowthCells cells(neighbourLimit, context.points, candidate.inliers, waiting);
    std::vector<uint32_t> open(waiting.size());
    for (std::size_t w = 0; w < open.size(); ++w) open[w] = static_cast<uint32_t>(w);
    // New inliers help later points in the same pass, while earlier ones need another pass. With
    // limit 1, an inlier at 0 and waiting points at 1.6 and 0.8, the first pass takes 0.8 and the
    // second takes 1.6.
    bool passAdded = true;
    while (passAdded) {
      passAdded = false;
      std::size_t kept = 0;
      for (const uint32_t w : open) {
        const int32_t index = waiting[w];
        if (!cells.near(w, context.points[index].position)) {
          // Compacts the list while it is being read; the write position never passes the read
          // position, so no unread entry is overwritten.
          open[kept++] = w;
          continue;
        }
        if (join(index, waitingDistance[w])) {
          cells.insertWaiting(w, index);
          passAdded = true;
        }
      }
      open.resize(kept);
    }
  } else {
    // A limit that is no positive finite number: every inlier is tested.
    bool passAdded = true;
    while (passAdded) {
      passAdded = false;
      std::size_t kept = 0;
      for (std::size_t w = 0; w < waiting.size(); ++w) {
        const Eigen::Vector3f& q = context.points[waiting[w]].position;
        const auto within = [&](int32_t inlier) {
          return double((context.points[inlier].position - q).squaredNorm()) <
                 neighbourLimitSquared;
        };
        if (!std::any_of(candidate.inliers.begin(), candidate.inliers.end(), within)) {
          waiting[kept] = waiting[w];
          waitingDistance[kept++] = waitingDistance[w];
          continue;
        }
        // The call must stand on the left of the operator: on the right it would be skipped once
        // the flag is set, and the point would be lost from every list.
        passAdded = join(waiting[w], waitingDistance[w]) || passAdded;
      }
      waiting.resize(kept);
      waitingDistance.resize(kept);
    }
  }
  if (config.horizontalPointDist > 0.0) {
    // Added points need two added neighbours to stay; being close to the earlier inliers does not
    // count.
    pruneIsolated(context, added, candidate.inliers, neighbourLimit);
  }

  if (candidate.type == kPlaneTypeHorizontalUp && !added.empty()) {
    // Measures the grown inliers along the candidate's own axes, so that the two areas can be
    // compared.
    PlaneCandidate grownExtent;
    grownExtent.center = candidate.center;
    grownExtent.axisX = candidate.axisX;
    grownExtent.axisY = candidate.axisY;
    computeExtents(candidate.inliers, grownExtent, context);
    const double grownArea = extentArea(grownExtent);
    // A zero grown area leaves the ratio undecided: nothing is removed.
    if (grownArea != 0.0 && !candidate.inliers.empty()) {
      // Undoes growth that widens the area without enough new points. From 100 to 150 inliers at
      // an area ratio of 0.5, 100 / 150 = 0.67 exceeds 0.5 and the additions go; with 250 inliers
      // 0.4 keeps them. Below a ratio of 0.3 the factor 2 turns that 0.4 into 0.8, and they go as
      // well.
      const double ratio = extentArea(candidate) / grownArea;
      const double k = ratio < 0.3 ? 2.0 : 1.0;
      if (ratio < kMinAreaRatio &&
          k * static_cast<double>(inliersBefore) / static_cast<double>(candidate.inliers.size()) >
              0.5) {
        std::vector<uint8_t> wasAdded(context.points.size(), 0);
        for (int32_t index : added) wasAdded[index] = 1;
        std::erase_if(candidate.inliers, [&](int32_t index) { return wasAdded[index] != 0; });
        added.clear();
      }
    }
  }

  candidate.addedInliers = static_cast<int32_t>(added.size());
  // Three or more surviving additions ask for another round; one or two do not.
  if (candidate.addedInliers > 2) candidate.needsRegrowing = 1;
  if (!added.empty()) {
    candidate.comparedFirstPass.clear();
    candidate.comparedSecondPass.clear();
    if (knownPlane && config.verticalPointDist > 0.0) {
      // Records the doubled limit that was used above for a known plane, so the stored distance
      // matches the inliers just accepted.
      candidate.inlierDistance = 2.0 * config.verticalPointDist;
    }
  }
  return candidate.addedInliers;
}

void classifyAgainstHull(const Eigen::Vector3f& center, const Eigen::Vector3f& normal,
                         std::span<const Eigen::Vector3f> hull, const Eigen::Vector3f& hullMedian,
                         double inlierDistance, double verticalPointDist, double outlierScale,
                         double extendedScale, const PlaneDetectionContext& context,
                         std::vector<int32_t>& inliers, std::vector<int32_t>& outliers,
                         std::vector<int32_t>& extendedOutliers) {
  // Earlier contents of the three lists are discarded. Ownership is not looked at, so points that
  // belong to other planes can be listed too.
  inliers.clear();
  outliers.clear();
  extendedOutliers.clear();
  double inlierLimit = inlierDistance;
  double band1 = outlierScale * inlierDistance;
  double band2 = extendedScale * inlierDistance;
  if (verticalPointDist > 0.0) {
    inlierLimit = verticalPointDist;
    band1 = 1.5 * inlierDistance;
    band2 = 2.0 * inlierDistance;
  }
  for (std::size_t i = 0; i < context.points.size(); ++i) {
    const Eigen::Vector3f& p = context.points[i].position;
    const double distance = std::fabs(double((p - center).dot(normal)));
    // Beyond the outer band a point is listed nowhere: the hull test is left out.
    if (!(distance <= inlierLimit || distance <= band1 || distance <= band2)) continue;
    const Eigen::Vector3f foot = p - normal * static_cast<float>(distance);
    if (!insideHull(hull, foot, 0.01f, &hullMedian)) continue;
    const auto index = static_cast<int32_t>(i);
    // The first matching limit decides, so a point goes into one list at most.
    if (distance <= inlierLimit) {
      inliers.push_back(index);
    } else if (distance <= band1) {
      outliers.push_back(index);
    } else if (distance <= band2) {
      extendedOutliers.push_back(index);
    }
  }
}

}  // namespace velmar
