/*
 * Scores plane candidates over a point cloud and refits them. Evaluation runs in a fixed order,
 * since the hull needs the axes and the inliers' plane coordinates, and the quality needs their
 * spread. Refinement fits the plane to its inliers by least squares; rescoring then tries several
 * inlier distances and sorts the listed points anew. Spread and mean values stay cached in the
 * candidate, with NaN meaning not yet computed, and a quality of exactly 0 makes refinement and
 * rescoring refuse the candidate. Points live in the context and are named by index.
 */
#include "engine/reconstruction/plane_fitting.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>

#include "engine/reconstruction/plane_hypotheses.h"
#include "engine/reconstruction/plane_point_error.h"
#include "engine/solvers/least_squares_problem.h"
#include "engine/solvers/minimizer.h"
#include "engine/solvers/robust_loss.h"
#include "engine/solvers/solver_options.h"

namespace velmar {

namespace {

// Stands for "no value": an elongation that cannot be measured, or a rescoring without a winner.
// Test for it with std::isnan, as NaN compares unequal to itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A refit may turn the normal by at most 20 degrees.
const double kCosMaxRefitTurn = std::cos(20.0 * M_PI / 180.0);
constexpr int kRefineIterations = 30;
constexpr int kRescoreTrials = 5;

bool hasNaN(const Eigen::Vector3f& v) { return v.array().isNaN().any(); }

// Piecewise-linear ramp through (x0, y0) and (x1, y1), continued with slope 0.001 outside.
double softRamp(double x, double x0, double x1, double y0, double y1) {
  // The slight slope keeps values beyond the ramp ordered instead of tying them at y0 or y1, so
  // results can fall a little outside that range.
  if (x < x0) return y0 + 0.001 * (x - x0);
  if (x > x1) return y1 + 0.001 * (x - x1);
  return y0 + (x - x0) / (x1 - x0) * (y1 - y0);
}

// Takes the longest arm from the centroid as radius, and the largest offset at right angles to it
// within the plane as width. For the corners of a 4 by 2 rectangle the arm is the half diagonal
// (2, 1), so radius is 2.236; the corner (2, -1) lies 4 / 2.236 = 1.789 to the side, which is the
// width, and the elongation is 1.25.
PlaneSpread spreadOf(std::span<const Eigen::Vector3f> positions, const Eigen::Vector3f& normal) {
  PlaneSpread spread;
  if (positions.size() < 3) return spread;
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3f& p : positions) centroid += p.cast<double>();
  centroid /= static_cast<double>(positions.size());
  double farthest = -1.0;
  Eigen::Vector3d arm = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3f& p : positions) {
    const Eigen::Vector3d d = p.cast<double>() - centroid;
    const double squared = d.squaredNorm();
    if (squared > farthest) {
      farthest = squared;
      arm = d;
    }
  }
  spread.radius = std::sqrt(farthest);
  Eigen::Vector3d across = normal.cast<double>().cross(arm);
  const double acrossLength = across.norm();
  // The length is 0 when the points coincide or line up along the normal, which leaves no sideways
  // direction; the negated test also catches NaN. Radius is already set here, while width keeps
  // its initial value.
  if (!(acrossLength > 0.0)) return spread;
  across /= acrossLength;
  for (const Eigen::Vector3f& p : positions) {
    spread.width = std::max(spread.width, std::fabs((p.cast<double>() - centroid).dot(across)));
  }
  return spread;
}

// Indices are used unchecked, so each must be valid for `points`. The result keeps their order.
std::vector<Eigen::Vector3f> positionsOf(std::span<const recon::Point3dProps> points,
                                         std::span<const int32_t> indices) {
  std::vector<Eigen::Vector3f> positions;
  positions.reserve(indices.size());
  for (int32_t index : indices) positions.push_back(points[index].position);
  return positions;
}

// Writes one (u, v) pair per position, in the same order, so that a hull vertex index found in
// planeCoordinates also names the matching inlier. Center, axisX and axisY must be set beforehand.
// An empty input leaves the minima at FLT_MAX and the maxima at -FLT_MAX.
void extentsOf(std::span<const Eigen::Vector3f> positions, PlaneCandidate& candidate) {
  candidate.planeCoordinates.clear();
  candidate.planeCoordinates.reserve(positions.size());
  candidate.minX = candidate.minY = FLT_MAX;
  candidate.maxX = candidate.maxY = -FLT_MAX;
  for (const Eigen::Vector3f& p : positions) {
    const Eigen::Vector3f d = p - candidate.center;
    const float u = d.dot(candidate.axisX);
    const float v = d.dot(candidate.axisY);
    candidate.planeCoordinates.emplace_back(u, v);
    candidate.minX = std::min(candidate.minX, double(u));
    candidate.maxX = std::max(candidate.maxX, double(u));
    candidate.minY = std::min(candidate.minY, double(v));
    candidate.maxY = std::max(candidate.maxY, double(v));
  }
}

// Keeps the listed points whose foot on the plane lies inside the candidate's hull.
void keepInsideHull(std::vector<int32_t>& list, const PlaneCandidate& candidate,
                    std::span<const recon::Point3dProps> points) {
  std::erase_if(list, [&](int32_t index) {
    const Eigen::Vector3f& p = points[index].position;
    // Dropping the offset along the normal gives the perpendicular foot only if the normal has
    // unit length.
    const Eigen::Vector3f foot =
        p - candidate.normal * (p - candidate.center).dot(candidate.normal);
    return !insideHull(candidate.hullPoints, foot, 0.01f, &candidate.hullCenter);
  });
}

}  // namespace

// NaN instead of infinity for a zero width lets callers use one isnan test both for a missing
// value and for points with no measurable width.
double PlaneSpread::elongation() const { return width == 0.0 ? kNaN : radius / width; }

// Builds a right-handed frame with axisZ along the normal, after turning the normal against the
// viewing direction so that it faces the camera. Without a valid camera the view is (0, 0, -1), so
// the normal ends up with z >= 0. The returned length is axisY's before normalization, near 1 for
// a sound frame.
float computeFrame(PlaneCandidate& candidate, const PlaneDetectionContext& context) {
  Eigen::Vector3f view(0.0f, 0.0f, -1.0f);
  if (context.cameraValid) {
    const Eigen::Vector3f d = candidate.center - context.cameraPosition;
    // A camera practically at the center gives no usable direction, and normalizing so short a
    // vector would be unstable; the default view stays.
    if (double(d.squaredNorm()) > kTinyLength) view = d.normalized();
  }
  if (candidate.normal.dot(view) > 0.0f) candidate.normal = -candidate.normal;
  const Eigen::Vector3f& n = candidate.normal;
  Eigen::Vector3f axisX = view.cross(n);
  const Eigen::Vector3f fallbacks[3] = {Eigen::Vector3f::UnitZ(), Eigen::Vector3f::UnitY(),
                                        Eigen::Vector3f::UnitX()};
  // The cross product vanishes when the view runs along the normal. With view (0, 0, -1) and
  // normal (0, 0, 1), the Z fallback vanishes as well and Y gives axisX = (1, 0, 0). No unit
  // normal is parallel to more than one of these axes, so a later one works.
  for (const Eigen::Vector3f& a : fallbacks) {
    if (double(axisX.squaredNorm()) >= kTinyLength) break;
    axisX = a.cross(n);
  }
  candidate.axisX = axisX.normalized();
  candidate.axisZ = n.normalized();
  const Eigen::Vector3f axisY = candidate.axisZ.cross(candidate.axisX);
  const float length = axisY.norm();
  candidate.axisY = axisY.normalized();
  return length;
}

void computeExtents(std::span<const int32_t> indices, PlaneCandidate& candidate,
                    const PlaneDetectionContext& context) {
  const std::vector<Eigen::Vector3f> positions = positionsOf(context.points, indices);
  extentsOf(positions, candidate);
}

void computeExtents(std::span<const Eigen::Vector3f> positions, PlaneCandidate& candidate) {
  extentsOf(positions, candidate);
}

// Monotone chain hull: returns indices into `points`, counterclockwise in (u, v). Points with a
// NaN coordinate are ignored, and collinear or coincident ones are not kept as vertices. Fewer
// than three usable points, or points all on one line, give an empty result.
std::vector<int32_t> convexHull(std::span<const Eigen::Vector2f> points) {
  struct Vertex {
    float u;
    float v;
    int32_t index;
  };
  // Extreme points (leftmost, lowest, rightmost, highest): a point strictly inside their
  // quadrilateral is no hull vertex and is left out of the sort.
  std::size_t extreme[4] = {points.size(), points.size(), points.size(), points.size()};
  std::size_t usable = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Eigen::Vector2f& p = points[i];
    if (std::isnan(p.x()) || std::isnan(p.y())) continue;
    ++usable;
    // The first usable point seeds all four extremes, so the comparisons below never index with
    // the points.size() placeholder.
    if (extreme[0] == points.size()) {
      for (std::size_t& e : extreme) e = i;
      continue;
    }
    if (p.x() < points[extreme[0]].x()) extreme[0] = i;
    if (p.y() < points[extreme[1]].y()) extreme[1] = i;
    if (p.x() > points[extreme[2]].x()) extreme[2] = i;
    if (p.y() > points[extreme[3]].y()) extreme[3] = i;
  }
  std::vector<int32_t> hull;
  if (usable < 3) return hull;
  // Inside means strictly left of all four edges, which run counterclockwise. If one point holds
  // two neighboring extremes, that edge has zero length, `side` is 0 and nothing is filtered out.
  // This happens for the square (0,0), (1,0), (1,1), (0,1) in that order, where (0,0) is both
  // leftmost and lowest; the filter only saves sorting work, so the hull is unaffected.
  const auto strictlyInside = [&](const Eigen::Vector2f& p) {
    for (int e = 0; e < 4; ++e) {
      const Eigen::Vector2f& a = points[extreme[e]];
      const Eigen::Vector2f& b = points[extreme[(e + 1) % 4]];
      const double side = (double(b.x()) - a.x()) * (double(p.y()) - a.y()) -
                          (double(b.y()) - a.y()) * (double(p.x()) - a.x());
      if (!(side > 0.0)) return false;
    }
    return true;
  };
  std::vector<Vertex> sorted;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Eigen::Vector2f& p = points[i];
    // NaN must be kept out of the sort, since it would break the strict weak ordering that
    // std::sort requires.
    if (!std::isnan(p.x()) && !std::isnan(p.y()) && !strictlyInside(p)) {
      sorted.push_back({p.x(), p.y(), static_cast<int32_t>(i)});
    }
  }
  if (sorted.size() < 3) return hull;
  // By u, then v, then input position (coincident points keep the input's order).
  std::sort(sorted.begin(), sorted.end(), [](const Vertex& a, const Vertex& b) {
    if (a.u != b.u) return a.u < b.u;
    if (a.v != b.v) return a.v < b.v;
    return a.index < b.index;
  });
  // (b - a) x (c - a) of sorted points a, b and c.
  const auto cross = [&](int32_t a, int32_t b, int32_t c) {
    const double abU = double(sorted[b].u) - sorted[a].u;
    const double abV = double(sorted[b].v) - sorted[a].v;
    const double acU = double(sorted[c].u) - sorted[a].u;
    const double acV = double(sorted[c].v) - sorted[a].v;
    return abU * acV - abV * acU;
  };
  std::vector<int32_t> chain;
  chain.reserve(sorted.size() + 1);
  const auto last = static_cast<int32_t>(sorted.size() - 1);
  for (int32_t i = 0; i <= last; ++i) {
    // A product of 0 or less means no left turn, so the middle point is dropped. Among sorted
    // (0,0), (0.5,0.5), (1,0) the product is 0.5 * 0 - 0.5 * 1 = -0.5, and the middle point goes.
    while (chain.size() >= 2 && cross(chain[chain.size() - 2], chain.back(), i) <= 0.0) {
      chain.pop_back();
    }
    chain.push_back(i);
  }
  // The extra 1 protects the lower chain: the return pass may pop only points it pushed itself,
  // never the rightmost point where it starts.
  const std::size_t lowerEnd = chain.size() + 1;
  for (int32_t i = last - 1; i >= 0; --i) {
    while (chain.size() >= lowerEnd && cross(chain[chain.size() - 2], chain.back(), i) <= 0.0) {
      chain.pop_back();
    }
    chain.push_back(i);
  }
  // The chain ends where it began.
  chain.pop_back();
  // Points on one line collapse to their two ends, which enclose no area.
  if (chain.size() < 3) return hull;
  hull.reserve(chain.size());
  for (int32_t position : chain) hull.push_back(sorted[position].index);
  return hull;
}

// Finds the hull in plane coordinates, lifts its vertices back to 3D and then drops outliers and
// extended outliers whose foot lies outside it. The hull center must be updated before that
// filtering, which reads it.
void rebuildHull(PlaneCandidate& candidate, const PlaneDetectionContext& context,
                 bool recomputeExtents) {
  // Only a differing size is noticed here. After a change of center, axes or inliers that keeps
  // the count, the caller has to pass recomputeExtents, or the hull is built from old coordinates.
  if (recomputeExtents || candidate.planeCoordinates.size() != candidate.inliers.size()) {
    computeExtents(candidate.inliers, candidate, context);
  }
  candidate.hullPoints.clear();
  candidate.hullPointsUVs.clear();
  for (int32_t vertex : convexHull(candidate.planeCoordinates)) {
    const Eigen::Vector2f& uv = candidate.planeCoordinates[vertex];
    candidate.hullPoints.push_back(candidate.center + uv.x() * candidate.axisX +
                                   uv.y() * candidate.axisY);
    candidate.hullPointsUVs.push_back(uv);
  }
  candidate.hullCenter = medianPoint(candidate.hullPoints);
  keepInsideHull(candidate.outliers, candidate, context.points);
  keepInsideHull(candidate.extendedOutliers, candidate, context.points);
}

PlaneSpread measureSpread(std::span<const recon::Point3dProps> points,
                          std::span<const int32_t> indices, const Eigen::Vector3f& normal) {
  const std::vector<Eigen::Vector3f> positions = positionsOf(points, indices);
  return spreadOf(positions, normal);
}

PlaneSpread measureSpread(std::span<const Eigen::Vector3f> positions,
                          const Eigen::Vector3f& normal) {
  return spreadOf(positions, normal);
}

// Needs extents taken from at least one point; the starting values for an empty list make both
// sides negative and their product a huge positive number.
double extentArea(const PlaneCandidate& candidate) {
  return (candidate.maxY - candidate.minY) * (candidate.maxX - candidate.minX);
}

// Combines the inlier share with the plane's width measured in inlier distances. With 70 inliers,
// 30 outliers and a width ratio of 6, r = 0.7 gives g = 0.667 and h = 0.5; h * (0.667 - 0.25) =
// 0.208, which lies 12% of the way from qualityBegin to qualityEnd.
double inlierRatioScore(int64_t inliers, int64_t outliers, double widthRatio, double qualityBegin,
                        double qualityEnd) {
  if (inliers + outliers <= 0) return 0.0;
  const double r = static_cast<double>(inliers) / static_cast<double>(inliers + outliers);
  double g;
  if (r < 0.5) {
    g = 0.5 * (r - 0.5);
  } else if (r > 0.8) {
    g = 1.0 + 0.5 * (r - 0.8);
  } else {
    g = (r - 0.5) / 0.3;
  }
  double h;
  if (widthRatio < 2.0) {
    h = 0.1 * (widthRatio - 2.0);
  } else if (widthRatio > 10.0) {
    h = 1.0 + 0.1 * (widthRatio - 10.0);
  } else {
    h = (widthRatio - 2.0) * 0.125;
  }
  h *= g - 0.25;
  return softRamp(h, 0.1, 1.0, qualityBegin, qualityEnd);
}

// Sums independent bonuses and penalties, filling in whichever cached inputs are NaN. Values that
// are not NaN are reused as they are, so after a change of inliers they must be invalidated first.
// Fewer than three inliers or an unmeasurable elongation give 0.
double planeQuality(PlaneCandidate& candidate, const PlaneDetectionContext& context,
                    double qualityBegin, double qualityEnd, double pointsSizeScale) {
  const std::size_t n = candidate.inliers.size();
  if (n < 3) return 0.0;
  if (std::isnan(candidate.elongation)) {
    const PlaneSpread spread = measureSpread(context.points, candidate.inliers, candidate.normal);
    candidate.radius = spread.radius;
    candidate.width = spread.width;
    candidate.elongation = spread.elongation();
    if (std::isnan(candidate.elongation)) return 0.0;
  }
  if (std::isnan(candidate.meanKeyFrameCount)) {
    candidate.meanKeyFrameCount = meanKeyframeCount(context.points, candidate.inliers);
  }
  if (std::isnan(candidate.meanParallax)) {
    candidate.meanParallax = meanCappedParallax(context.points, candidate.inliers);
  }
  const double count = static_cast<double>(n);
  // The gain per point drops to a fifth beyond 100 points: 100 inliers give 0.25 and 300 give
  // 0.35, before scaling.
  double quality =
      (count < 100.0 ? 0.0025 * count : 0.25 + 0.0005 * (count - 100.0)) * pointsSizeScale;
  quality +=
      inlierRatioScore(static_cast<int64_t>(n), static_cast<int64_t>(candidate.outliers.size()),
                       candidate.width / candidate.inlierDistance, qualityBegin, qualityEnd);
  const double areaRoot = std::sqrt(candidate.radius * candidate.width);
  quality += 0.1 * (areaRoot <= 0.5 ? 2.0 * areaRoot : 1.0 + 0.001 * (areaRoot - 0.5));
  quality += -0.04 * (candidate.elongation - 1.0);
  // Rewards normals nearly parallel or nearly perpendicular to gravity. With unit vectors, c = 0.9
  // adds 0.07 and c = 0.1 adds 0.06, while anything from 0.2 to 0.8 adds nothing.
  if (context.gravityValid) {
    const double c = std::fabs(double(candidate.normal.dot(context.gravity)));
    quality += std::max(0.14 * std::clamp((c - 0.8) * 5.0, 0.0, 1.0),
                        0.12 * std::clamp((0.2 - c) * 5.0, 0.0, 1.0));
  }
  if (candidate.id < 0 && context.cameraValid) {
    const Eigen::Vector3d toCamera = (context.cameraPosition - candidate.center).cast<double>();
    const double length = toCamera.norm();
    const double normalLength = candidate.normal.cast<double>().norm();
    const double cosine =
        length > 0.0 && normalLength > 0.0
            ? toCamera.dot(candidate.normal.cast<double>()) / (length * normalLength)
            : 0.0;
    // The penalty ends at a cosine of 0.625: a cosine of 0.5 costs 0.06 and an edge-on view the
    // full 0.3.
    quality += -0.3 * std::max(0.0, 1.0 - 1.6 * std::fabs(cosine));
  }
  const double k = candidate.meanKeyFrameCount;
  // Adds about 0 at a mean of 2 key frames and 0.09 at 3.5; a mean of 2.75 gives 0.045.
  quality += 0.09 * (k < 2.0   ? 0.001 * (k - 2.0)
                     : k > 3.5 ? 1.0 + 0.001 * (k - 3.5)
                               : (k - 2.0) / 1.5);
  const double q = candidate.meanParallax;
  // Low parallax counts against the plane: a mean of 2 gives -0.054, 5 is neutral and 10 gives
  // +0.09.
  quality += 0.09 * (q < 2.0    ? 0.001 * (q - 2.0) - 0.6
                     : q > 10.0 ? 1.0 + 0.001 * (q - 10.0)
                                : 0.2 * (q - 2.0) - 0.6);
  // Lets an already reported candidate win against a slightly better one that is not.
  if (candidate.reported != 0) quality += 0.1;
  // A zero inlier distance (an infinite width ratio) must not leave a quality that takes part
  // in every comparison as NaN or infinity.
  return std::isfinite(quality) ? quality : 0.0;
}

double recomputeQuality(PlaneCandidate& candidate, const PlaneDetectionContext& context,
                        double qualityBegin, double qualityEnd, double pointsSizeScale,
                        bool invalidate) {
  // Without this, planeQuality reuses the cached spread and means even if the inliers have
  // changed.
  if (invalidate) candidate.invalidateQualityInputs();
  candidate.quality = planeQuality(candidate, context, qualityBegin, qualityEnd, pointsSizeScale);
  return candidate.quality;
}

// Refreshes the whole candidate: spread and means, frame, hull, density, then quality. With
// `force` the cached values are measured again; otherwise only missing ones are. An unmeasurable
// elongation ends it early with quality 0, leaving frame and hull as they were.
double evaluateCandidate(PlaneCandidate& candidate, const PlaneDetectionContext& context,
                         double outlierScale, double extendedScale, double qualityBegin,
                         double qualityEnd, double pointsSizeScale, double verticalDistance,
                         bool force) {
  if (std::isnan(candidate.elongation) || force) {
    const PlaneSpread spread = measureSpread(context.points, candidate.inliers, candidate.normal);
    candidate.radius = spread.radius;
    candidate.width = spread.width;
    candidate.elongation = spread.elongation();
    if (std::isnan(candidate.elongation)) {
      candidate.quality = 0.0;
      return 0.0;
    }
  }
  if (std::isnan(candidate.meanKeyFrameCount) || force) {
    candidate.meanKeyFrameCount = meanKeyframeCount(context.points, candidate.inliers);
  }
  if (std::isnan(candidate.meanParallax) || force) {
    candidate.meanParallax = meanCappedParallax(context.points, candidate.inliers);
  }
  // This has to precede the hull: computeFrame may flip the normal and replace the axes, and plane
  // coordinates are expressed in those axes.
  if (force || hasNaN(candidate.axisX) || hasNaN(candidate.axisY) || hasNaN(candidate.axisZ)) {
    computeFrame(candidate, context);
  }
  rebuildHull(candidate, context, true);
  // Points are classified against the new hull only in this mode, so the verticalDistance handed
  // on is 0.
  if (verticalDistance == 0.0) {
    classifyAgainstHull(candidate.center, candidate.normal, candidate.hullPoints,
                        candidate.hullCenter, candidate.inlierDistance, verticalDistance,
                        outlierScale, extendedScale, context, candidate.inliers, candidate.outliers,
                        candidate.extendedOutliers);
  }
  const DensityStats density = densityStats(context.points, candidate.inliers);
  candidate.densityMean = density.mean;
  candidate.densityMax = density.max;
  candidate.densityMin = density.min;
  candidate.quality = planeQuality(candidate, context, qualityBegin, qualityEnd, pointsSizeScale);
  return candidate.quality;
}

// Passes a candidate that has enough quality, enough inliers and a large enough share of inliers
// it owns; owning 30 of 40 gives 0.75. `ratio` may be null and is written only once the quality
// and count tests have passed, so callers should initialize it.
bool supportTest(const PlaneCandidate& candidate, std::span<const recon::Point3dProps> points,
                 double minQuality, int32_t minInliers, double minOwnedRatio, double* ratio) {
  if (candidate.quality < minQuality) return false;
  // A negative minimum would turn into a huge number in the unsigned cast, hence the clamp to 0.
  // The next test then keeps an empty list from dividing 0 by 0.
  if (candidate.inliers.size() < static_cast<std::size_t>(std::max(minInliers, 0))) return false;
  if (candidate.inliers.empty()) return false;
  std::size_t owned = 0;
  for (int32_t index : candidate.inliers) {
    if (points[index].owner == candidate.index) ++owned;
  }
  const double ownedRatio =
      static_cast<double>(owned) / static_cast<double>(candidate.inliers.size());
  if (ratio != nullptr) *ratio = ownedRatio;
  return ownedRatio >= minOwnedRatio;
}

// Fits a point and a normal to the inliers, working on a copy in `block`, so a failed or rejected
// fit leaves the candidate untouched. The inlier lists are not sorted again here; rescorePlane
// does that against the moved plane.
bool refinePlane(PlaneCandidate& candidate, const PlaneDetectionContext& context,
                 double verticalDistance) {
  if (candidate.quality == 0.0 || candidate.inliers.empty()) return false;
  const Eigen::Vector3f oldNormal = candidate.normal.normalized();
  if (hasNaN(oldNormal)) return false;
  float block[PlanePointError::kBlockSize] = {candidate.center.x(), candidate.center.y(),
                                              candidate.center.z(), oldNormal.x(),
                                              oldNormal.y(),        oldNormal.z()};
  LeastSquaresProblem problem;
  for (int32_t index : candidate.inliers) {
    const Eigen::Vector3f& position = context.points[index].position;
    auto error = std::make_unique<PlanePointError>(position.data());
    const float distance = (position - candidate.hullCenter).norm();
    // Nearby points weigh more, with a cap at 10 that avoids dividing by zero at the hull center:
    // 0.5 away gives weight 2, and 0.1 or less gives 10. The hull center must therefore be set
    // before refining.
    error->weight = distance > 0.1f ? 1.0f / distance : 10.0f;
    if (verticalDistance > 0.0) {
      error->lossKind = kLossCauchy;
      error->lossScale = static_cast<float>(verticalDistance);
      error->lossScaleSquared = static_cast<float>(verticalDistance * verticalDistance);
    }
    problem.addResidualBlock(error.release(), {block}, {PlanePointError::kBlockSize});
  }
  if (problem.costFunctions.empty()) return false;
  problem.setParameterization(new PlanePointParameterization(), block);
  SolverOptions options;
  options.maxIterations = kRefineIterations;
  options.minimizerKind = 0;
  std::unique_ptr<Minimizer> minimizer = options.createMinimizer(PlanePointError::kBlockSize);
  SolverSummary summary;
  if (!minimizer || !minimizer->minimize(problem, options, summary)) return false;
  const Eigen::Vector3f fittedPoint(block[0], block[1], block[2]);
  const Eigen::Vector3f fittedNormal = Eigen::Vector3f(block[3], block[4], block[5]).normalized();
  if (hasNaN(fittedPoint) || hasNaN(fittedNormal)) return false;
  const double cosine = double(oldNormal.dot(fittedNormal));
  // Written as a negation so that a NaN cosine is rejected too. A fit that returns the opposite
  // normal has a negative cosine and is refused as well.
  if (!(cosine >= kCosMaxRefitTurn)) return false;
  // Rounding can push the dot product of two unit vectors slightly above 1, where acos returns
  // NaN.
  candidate.normalChangeDegrees =
      cosine >= 1.0 ? 0.0f : static_cast<float>(std::acos(cosine) * 180.0 / M_PI);
  candidate.normal = fittedNormal;
  // Starts from the old center rather than adopting the fitted point, which may have slid along
  // the plane without changing the fit.
  candidate.center = projectOntoPlane(candidate.center, fittedPoint, fittedNormal);
  realignAxes(candidate);
  candidate.type = planeType(candidate.normal, context);
  candidate.refined = 1;
  candidate.comparedFirstPass.clear();
  candidate.comparedSecondPass.clear();
  return true;
}

// Picks the inlier distance with the best inlierRatioScore and splits the candidate's points into
// the three lists again. Without a positive score it returns false with lists and distance
// unchanged, though the two change fields are already reset.
bool rescorePlane(PlaneCandidate& candidate, PlaneDetectionContext& context, double extendedScale,
                  double outlierScale, double qualityBegin, double qualityEnd,
                  double verticalDistance) {
  if (candidate.quality == 0.0) return false;
  candidate.distanceChanged = 0;
  candidate.inlierDistanceChange = 0.0f;
  std::vector<int32_t> listed;
  listed.reserve(candidate.inliers.size() + candidate.outliers.size() +
                 candidate.extendedOutliers.size());
  // Pools the three lists so that points can move between them. An index held by two lists would
  // be counted twice.
  for (const std::vector<int32_t>* list :
       {&candidate.inliers, &candidate.outliers, &candidate.extendedOutliers}) {
    listed.insert(listed.end(), list->begin(), list->end());
  }
  std::vector<double> distances(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    distances[i] = std::fabs(
        double((context.points[listed[i]].position - candidate.center).dot(candidate.normal)));
  }
  double start;
  double end;
  double bandFactor;
  if (verticalDistance > 0.0) {
    start = candidate.inlierDistance;
    end = candidate.existing != 0 ? 2.0 * verticalDistance : verticalDistance;
    bandFactor = 1.5;
  } else {
    start = 0.75 * candidate.inlierDistance;
    // At this end the outer band edge, outlierScale * w, equals extendedScale * inlierDistance, so
    // the trials stay below that limit.
    end = extendedScale * candidate.inlierDistance / outlierScale;
    bandFactor = outlierScale;
  }
  const int trials = start < end ? kRescoreTrials : 1;
  double bestScore = 0.0;
  double winner = kNaN;
  std::vector<Eigen::Vector3f> trialInliers;
  for (int t = 0; t < trials; ++t) {
    // Steps by a fifth of the range and never reaches `end`. With inlier distance 0.04,
    // extendedScale 4 and outlierScale 2, the range is 0.03 to 0.08 and the trials are 0.03, 0.04,
    // 0.05, 0.06 and 0.07. An empty range tries `start` alone.
    const double w = start + t * (end - start) / kRescoreTrials;
    if (!(w > 0.0)) continue;
    trialInliers.clear();
    int64_t band = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (distances[i] <= w) {
        trialInliers.push_back(context.points[listed[i]].position);
      } else if (distances[i] < bandFactor * w) {
        ++band;
      }
    }
    const PlaneSpread spread = measureSpread(trialInliers, candidate.normal);
    const double score = inlierRatioScore(static_cast<int64_t>(trialInliers.size()), band,
                                          spread.width / w, qualityBegin, qualityEnd);
    // The strict comparison keeps the smallest distance on a tie, and a score of 0 or less never
    // wins.
    if (score > bestScore) {
      bestScore = score;
      winner = w;
    }
  }
  if (std::isnan(winner)) return false;
  const double change = std::fabs(winner - candidate.inlierDistance);
  candidate.inlierDistanceChange = static_cast<float>(change);
  if (change >= 0.01) candidate.distanceChanged = 1;
  candidate.inlierDistance = winner;
  candidate.inliers.clear();
  candidate.outliers.clear();
  candidate.extendedOutliers.clear();
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (distances[i] <= winner) {
      candidate.inliers.push_back(listed[i]);
    } else if (distances[i] <= bandFactor * winner) {
      candidate.outliers.push_back(listed[i]);
    } else {
      candidate.extendedOutliers.push_back(listed[i]);
    }
  }
  // Releases this candidate's points before ownership is rebuilt, so points that just left its
  // inliers do not enter that step still marked as its own.
  for (recon::Point3dProps& point : context.points) {
    if (point.owner == candidate.index && candidate.index >= 0) point.owner = -1;
  }
  rebuildOwnership(context);
  return true;
}

// The refit comes first because rescoring measures distances to the new plane. If only the
// rescoring fails, the result is false but the refitted plane remains in the candidate.
bool refineAndRescore(PlaneCandidate& candidate, PlaneDetectionContext& context,
                      double extendedScale, double outlierScale, double qualityBegin,
                      double qualityEnd, double verticalDistance) {
  if (!refinePlane(candidate, context, verticalDistance)) return false;
  return rescorePlane(candidate, context, extendedScale, outlierScale, qualityBegin, qualityEnd,
                      verticalDistance);
}

}  // namespace velmar
