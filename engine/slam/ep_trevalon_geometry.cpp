/*
 * Extends freshly created map points with measurements in other key frames that see the same part
 * of the scene. extendNewPoints drives the work: for each batch key frame it gathers neighbours
 * through viewsOverlap, narrows their features by orientation, matches descriptors, and records an
 * Observation once the epipolar, ray-angle and triangulation checks agree. Poses are
 * camera-from-world throughout, and fundamentalMatrix(a, b) turns a pixel of b into a line in a,
 * so argument order decides which image a line belongs to. Map reads sit in scoped MapReader
 * blocks that end before addToMap or the MapWriter runs.
 */
#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "engine/estimators/planar_target_geometry.h"
#include "engine/initialization/two_view_geometry.h"
#include "engine/map/map_guards.h"
#include "engine/slam/ep_trevalon.h"

namespace velmar {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Degrees on each side of the centre, so an orientation window spans 60 degrees in total.
constexpr float kWindowHalfWidth = 30.0f;
// Pixels between a feature and its epipolar line; the limit itself still passes.
constexpr float kEpipolarLimit = 5.0f;
constexpr float kMatchDistance = 60.0f;
constexpr float kMatchRatio = 0.8f;
constexpr double kMaxRayAngle = 25.0;
constexpr int kSamplesPerLine = 10;
// Neighbours of one batch key frame in extendNewPoints: recent map key frames, sharpest of its
// camera, sharpest pending and newest pending, each at most this many.
constexpr int kNeighboursPerKind = 5;
// Bounds the backward walk over the map's key frames, so its cost per batch key frame does not
// grow with the map.
constexpr int kRecentKeyFramesWalked = 50;
// Largest depth, along the second camera's z axis and in map units, at which viewsOverlap counts a
// sample.
constexpr float kNeighbourDepth = 10.0f;
// Minimum parallax in degrees for recent and pending neighbours; the map-wide sharpest search uses
// the stricter 3 degrees below.
constexpr float kExtensionParallax = 1.0f;
constexpr float kSharpestParallax = 3.0f;
// Fraction of the image diagonal that the covered line length must exceed in viewsOverlap.
constexpr float kNeighbourCoverage = 0.5f;

using Vector2 = TooN::Vector<2, float>;
using Vector3 = TooN::Vector<3, float>;
using Matrix3 = TooN::Matrix<3, 3, float>;

Matrix3 toToon(const Matrix3x3f& m) {
  Matrix3 result;
  for (int r = 0; r < 3; ++r) {
    // Matrix3x3f is stored row by row, so element (1, 2) sits at index 3 * 1 + 2 = 5.
    for (int c = 0; c < 3; ++c) result(r, c) = m[static_cast<std::size_t>(3 * r + c)];
  }
  return result;
}

// K^-1 of the key frame's camera; NaN when K is singular.
Matrix3 inverseCameraMatrix(const KeyFrame& keyFrame) {
  const auto& k = keyFrame->cameraModel.spaceConversionMatrix;
  Matrix3x3f m{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m[static_cast<std::size_t>(3 * r + c)] = k(r, c);
  }
  Matrix3x3f inverse{};
  invert3x3(inverse, m);
  return toToon(inverse);
}

// Identity is the underlying object, not equal content, so two null handles also compare as the
// same.
bool sameKeyFrame(const KeyFrame& a, const KeyFrame& b) { return a.get() == b.get(); }

bool containsKeyFrame(const std::vector<KeyFrame>& list, const KeyFrame& keyFrame) {
  return std::any_of(list.begin(), list.end(),
                     [&](const KeyFrame& entry) { return sameKeyFrame(entry, keyFrame); });
}

// Pixel -> (x, y, 1) with the key frame's camera.
Vector3 unprojectedRay(const KeyFrame& keyFrame, float u, float v) {
  float x = 0.0f;
  float y = 0.0f;
  keyFrame->cameraModel.unproject(u, v, x, y);
  return TooN::makeVector(x, y, 1.0f);
}

// The key frames of `candidates` overlapping `keyFrame`, sharpest first, ties in the given
// order.
std::vector<KeyFrame> rankBySharpness(std::vector<KeyFrame> candidates) {
  // This only sorts and tests no overlap, so callers pass lists they have already filtered. The
  // stable sort is what keeps equally sharp key frames in their incoming order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const KeyFrame& a, const KeyFrame& b) { return a->sharpness > b->sharpness; });
  return candidates;
}

// triangulatePointLinear's DLT without its 4x4 SVD, for the many ray checks: the right
// singular vector of A's smallest singular value is the eigenvector of A^T A with the
// smallest eigenvalue, reached by inverse iteration from the null vector of A's first three
// rows. Where A^T A cannot be solved or the iteration does not settle within a few steps
// (nearly degenerate rays), the SVD decides.
bool triangulateLinear(const TooN::SE3<float>& pose, const float x1[2], const float x2[2],
                       Vector3& point) {
  Eigen::Matrix4d a;
  if (!linearTriangulationRows(pose, x1, x2, a)) return false;

  // Null vector of rows 0-2: X = x1 Z, Y = y1 Z and row 2 fixes W against Z.
  const double zCoefficient = a(2, 0) * x1[0] + a(2, 1) * x1[1] + a(2, 2);
  // Setting Z = -a(2, 3) and W = zCoefficient makes row 2 vanish: zCoefficient * Z + a(2, 3) * W =
  // 0. If all four entries are zero or one is NaN, the norm test below fails and the SVD takes
  // over.
  Eigen::Vector4d v(-a(2, 3) * x1[0], -a(2, 3) * x1[1], -a(2, 3), zCoefficient);
  bool settled = false;
  if (v.squaredNorm() > 0.0) {
    v.normalize();
    // Cholesky, not LDLT: LDLT's solve zeroes the component of a zero pivot, which is the
    // very direction sought; a pivot that is not positive sends the case to the SVD.
    const Eigen::LLT<Eigen::Matrix4d> normal(a.transpose() * a);
    for (int iteration = 0; iteration < 8 && !settled && normal.info() == Eigen::Success;
         ++iteration) {
      Eigen::Vector4d next = normal.solve(v);
      const double norm = next.norm();
      if (!(norm > 0.0) || !std::isfinite(norm)) break;
      next /= norm;
      // An eigenvector's sign is arbitrary, so it is kept on the side of v; otherwise a mere flip
      // would look like a large step and the iteration would not count as settled.
      if (next.dot(v) < 0.0) next = -next;
      // The squared step limit 1e-26 means a step below 1e-13 between unit vectors, which is why
      // this runs in double.
      settled = (next - v).squaredNorm() < 1e-26;
      v = next;
    }
  }
  if (!settled) return triangulatePointLinear(pose, x1, x2, point);
  return pointFromHomogeneous(v, point);
}

}  // namespace

// Builds one descriptor row per observation, in the iteration order of the observations. A
// negative width is treated as 0. A descriptor longer than the width is cut, and a shorter one
// fills only the start of its row.
Layer<unsigned char> stackMeasurementDescriptors(const Map::PointObservations& observations,
                                                 int width) {
  const int bytes = std::max(width, 0);
  Layer<unsigned char> rows(bytes, static_cast<int32_t>(observations.size()));
  int32_t row = 0;
  for (const auto& [keyFrame, measurement] : observations) {
    const std::size_t length = std::min(measurement.desc.size(), static_cast<std::size_t>(bytes));
    std::copy_n(measurement.desc.begin(), length, rows.row(row));
    ++row;
  }
  return rows;
}

// Angle in degrees, from 0 up to 360, of the camera's x axis projected onto the world's xy plane,
// read from the first row of the rotation. With r(0, 0) = 0 and r(0, 1) = -1, atan2 gives -90 and
// the result is 270. When the axis is almost parallel to world z the projection has no direction,
// and 0 is returned.
float keyFrameHeading(const TooN::SE3<float>& camFromWorld) {
  const Matrix3& r = camFromWorld.get_rotation().get_matrix();
  if (std::sqrt(r(0, 0) * r(0, 0) + r(0, 1) * r(0, 1)) < 1e-6f) return 0.0f;
  const float angle = std::atan2(r(0, 1), r(0, 0));
  float heading = static_cast<float>(static_cast<double>(angle) * 180.0 / kPi);
  if (heading < 0.0f) heading += 360.0f;
  return heading;
}

// Centres the window on first minus second, both expected in 0 to 360, and wraps each bound
// separately. Headings 10 and 350 give -340, so the centre is 20, hi is 50 and lo is -10, wrapped
// to 350. A window with lo above hi is therefore valid and means that it crosses 0.
OrientationWindow orientationWindow(float firstHeading, float secondHeading) {
  float centre = firstHeading - secondHeading;
  if (centre < 0.0f) centre += 360.0f;
  OrientationWindow window;
  window.hi = centre + kWindowHalfWidth;
  if (window.hi >= 360.0f) window.hi -= 360.0f;
  window.lo = centre - kWindowHalfWidth;
  if (window.lo < 0.0f) window.lo += 360.0f;
  return window;
}

// The lower bound is included and the upper one is not. When hi is not above lo the window crosses
// 0 and is tested as two pieces: with lo 350 and hi 50, both 355 and 10 are inside while 180 is
// not. The difference must already be wrapped to 0 to 360.
bool OrientationWindow::contains(float difference) const {
  if (hi > lo) return lo <= difference && difference < hi;
  return (lo <= difference && difference < 360.0f) || (0.0f <= difference && difference < hi);
}

// Adds a single turn at most, so both angles must use the same 0 to 360 range; 20 minus 330 gives
// -310 and then 50.
float orientationDifference(double first, double second) {
  float difference = static_cast<float>(first - second);
  if (difference < 0.0f) difference += 360.0f;
  return difference;
}

// Sorts the level 0 features into square cells by counting sort. Counts go one slot to the right,
// so the running sum turns them into start offsets: cells holding 2, 0 and 3 features give
// cellStart 0, 2, 2, 5. Features of other levels are left out entirely, while level 0 features
// beyond the image go to the outside list so that lookups can still reach them.
FeatureGrid::FeatureGrid(const KeyFrame& keyFrame) {
  const CameraModel_<float>& camera = keyFrame->cameraModel;
  const float width = static_cast<float>(camera.cameraWidth);
  const float height = static_cast<float>(camera.cameraHeight);
  if (width > 0.0f && height > 0.0f) {
    columns = static_cast<int>(std::ceil(width / kCellSize));
    rows = static_cast<int>(std::ceil(height / kCellSize));
  }
  const std::vector<InterestPoint>& features = keyFrame->features;
  std::vector<int> cellOf(features.size(), -1);
  cellStart.assign(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows) + 1, 0);
  for (std::size_t j = 0; j < features.size(); ++j) {
    const InterestPoint& feature = features[j];
    if (feature.level != 0) continue;
    const float x = feature.coordsPixel[0];
    const float y = feature.coordsPixel[1];
    // Written as a negated range test so that NaN coordinates also land in outside and never reach
    // the integer casts below. With an image size that is not positive, every level 0 feature ends
    // up there.
    if (!(x >= 0.0f && x < width && y >= 0.0f && y < height)) {
      outside.push_back(static_cast<int>(j));
      continue;
    }
    // The min guards against the division rounding up to columns for an x just below the image
    // width.
    const int column = std::min(static_cast<int>(x / kCellSize), columns - 1);
    const int row = std::min(static_cast<int>(y / kCellSize), rows - 1);
    cellOf[j] = row * columns + column;
    ++cellStart[static_cast<std::size_t>(cellOf[j]) + 1];
  }
  for (std::size_t cell = 1; cell < cellStart.size(); ++cell) cellStart[cell] += cellStart[cell - 1];
  cellFeatures.resize(static_cast<std::size_t>(cellStart.back()));
  // A write cursor per cell, copied from the start offsets so that cellStart stays intact. Filling
  // in ascending j keeps the indices within each cell ascending.
  std::vector<int> next(cellStart.begin(), cellStart.end() - 1);
  for (std::size_t j = 0; j < features.size(); ++j) {
    if (cellOf[j] >= 0) cellFeatures[static_cast<std::size_t>(next[cellOf[j]]++)] = static_cast<int>(j);
  }
}

// Returns, in ascending order, the level 0 features whose orientation difference falls in the
// window and, when a line is given, that lie within 5 pixels of it. The grid changes only which
// features are visited: each candidate cell and the outside list still pass through the same test,
// so it must have been built from this key frame's features.
std::vector<int> candidateFeatures(const KeyFrame& keyFrame, const OrientationWindow& window,
                                   float pointOrientation, OrientationOrder order,
                                   const std::array<float, 3>* epipolarLine,
                                   const FeatureGrid* grid) {
  std::vector<int> candidates;
  const std::vector<InterestPoint>& features = keyFrame->features;
  float lineNorm = 0.0f;
  if (epipolarLine != nullptr) {
    const auto& l = *epipolarLine;
    lineNorm = std::sqrt(l[0] * l[0] + l[1] * l[1]);
    // A line without direction, or one made NaN by a singular camera matrix, yields no candidates
    // rather than dropping the line test.
    if (!(lineNorm > 0.0f) || !std::isfinite(lineNorm)) return candidates;
  }
  // The line test first: it turns away most features at the cost of a few multiplications.
  const auto consider = [&](std::size_t j) {
    const InterestPoint& feature = features[j];
    if (feature.level != 0) return;
    if (epipolarLine != nullptr) {
      const auto& l = *epipolarLine;
      const float distance =
          std::fabs(l[0] * feature.coordsPixel[0] + l[1] * feature.coordsPixel[1] + l[2]) / lineNorm;
      if (!(distance <= kEpipolarLimit)) return;
    }
    // The subtraction order must match the order in which the two headings were given to
    // orientationWindow; swapping one alone mirrors the window around 0.
    const float difference = order == OrientationOrder::kPointMinusFeature
                                 ? orientationDifference(pointOrientation, feature.angle)
                                 : orientationDifference(feature.angle, pointOrientation);
    if (!window.contains(difference)) return;
    candidates.push_back(static_cast<int>(j));
  };
  // Without a line there is no band to follow, and without cells there is nothing to index, so
  // every feature is tested.
  if (grid == nullptr || epipolarLine == nullptr || grid->columns <= 0 || grid->rows <= 0) {
    for (std::size_t j = 0; j < features.size(); ++j) consider(j);
    return candidates;
  }

  // Cells the 5 px band crosses, one line of cells at a time along the line's flatter axis:
  // over a cell's span of that axis the band covers [low, high] of the other, widened by a
  // pixel against rounding.
  const auto& l = *epipolarLine;
  // Stepping along the flatter axis makes the divisor the larger coefficient. It cannot be zero
  // once lineNorm is positive, and the line moves at most one cell sideways per step.
  const bool flat = std::fabs(l[1]) >= std::fabs(l[0]);
  const float along = flat ? l[0] : l[1];   // coefficient of the stepped axis
  const float across = flat ? l[1] : l[0];  // coefficient of the other axis
  const int steps = flat ? grid->columns : grid->rows;
  const int spans = flat ? grid->rows : grid->columns;
  const float reach = kEpipolarLimit * lineNorm;
  const float cell = FeatureGrid::kCellSize;
  const float limit = static_cast<float>(spans) * cell + cell;
  for (int step = 0; step < steps; ++step) {
    const float start = static_cast<float>(step) * cell;
    const float a = -(l[2] + along * start) / across;
    const float b = -(l[2] + along * (start + cell)) / across;
    // The 5 pixel limit is perpendicular to the line; dividing by across converts it to a distance
    // along the other axis. For a diagonal line it becomes 5 * sqrt(2), about 7.07 pixels.
    const float halfWidth = std::fabs(reach / across);
    // Clamping to one cell beyond either side keeps the casts to int in range for lines far
    // outside the image. A band fully before the grid gives last = -1, and one fully after it
    // gives first = spans + 1, so the loop below runs zero times.
    const float low = std::clamp(std::min(a, b) - halfWidth - 1.0f, -cell, limit);
    const float high = std::clamp(std::max(a, b) + halfWidth + 1.0f, -cell, limit);
    const int first = std::max(static_cast<int>(std::floor(low / cell)), 0);
    const int last = std::min(static_cast<int>(std::floor(high / cell)), spans - 1);
    for (int span = first; span <= last; ++span) {
      const int index = flat ? span * grid->columns + step : step * grid->columns + span;
      for (int k = grid->cellStart[static_cast<std::size_t>(index)];
           k < grid->cellStart[static_cast<std::size_t>(index) + 1]; ++k) {
        consider(static_cast<std::size_t>(grid->cellFeatures[static_cast<std::size_t>(k)]));
      }
    }
  }
  for (const int j : grid->outside) consider(static_cast<std::size_t>(j));
  // Cells are visited in band order, so sorting restores the order that the plain scan over all
  // features would produce.
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

// Each descriptor row of the point is matched against the same candidate list, and a feature is
// returned only if all resulting matches name the same one. Matches to features 7, 7 and 9 give
// -1, as does having no match at all.
int matchSingleFeature(const Layer<unsigned char>& pointRows, const KeyFrame& keyFrame,
                       const std::vector<int>& candidates) {
  if (candidates.empty() || pointRows.height <= 0) return -1;
  std::vector<PointMatch> matches;
  const std::vector<std::vector<int>> lists(static_cast<std::size_t>(pointRows.height), candidates);
  matchDescriptorTables(pointRows, keyFrame->descriptors, kMatchDistance, kMatchRatio, matches,
                        lists, {});
  if (matches.empty()) return -1;
  const int feature = matches.front().trainIndex;
  for (const PointMatch& match : matches) {
    if (match.trainIndex != feature) return -1;
  }
  return feature;
}

// Compares viewing directions in world orientation, ignoring camera positions: the feature's ray
// must be within 25 degrees of the ray of every existing observation. One observer beyond that
// rejects the feature, and an empty set of observations accepts it.
bool rayAnglesWithin(const KeyFrame& keyFrame, int feature,
                     const Map::PointObservations& observations) {
  const InterestPoint& point = keyFrame->features[static_cast<std::size_t>(feature)];
  const Vector3 ray = keyFrame.camFromWorld().get_rotation().inverse() *
                      unprojectedRay(keyFrame, point.coordsPixel[0], point.coordsPixel[1]);
  for (const auto& [observer, measurement] : observations) {
    const Vector3 other = observer.camFromWorld().get_rotation().inverse() *
                          unprojectedRay(observer, measurement.rootPos[0], measurement.rootPos[1]);
    const float cosine = (ray * other) / std::sqrt((ray * ray) * (other * other));
    // Rounding can push the cosine of near-parallel rays above 1, where acos returns NaN; those
    // get a tiny angle instead. Any remaining NaN fails the negated comparison below and rejects
    // the feature.
    const double angle =
        cosine >= 1.0f ? 1e-4 : std::acos(static_cast<double>(cosine)) * 180.0 / kPi;
    if (!(angle <= kMaxRayAngle)) return false;
  }
  return true;
}

// Intersects the line a x + b y + c = 0 with the four image borders and returns both end points,
// or nothing unless there are exactly two crossings. For y = 10, that is (0, 1, -10), in a 100 by
// 50 image, the result is (0, 10) and (100, 10). The bounds are strict, so a crossing exactly at a
// corner is not counted.
void clipLineToImage(const std::array<float, 3>& line, float width, float height,
                     std::vector<TooN::Vector<2, float>>& out) {
  out.clear();
  const float a = line[0];
  const float b = line[1];
  const float c = line[2];
  std::vector<Vector2> crossings;
  if (b != 0.0f) {
    const float left = -c / b;
    if (0.0f < left && left < height) crossings.push_back(TooN::makeVector(0.0f, left));
    const float right = (-c - a * width) / b;
    if (0.0f < right && right < height) crossings.push_back(TooN::makeVector(width, right));
  }
  if (a != 0.0f) {
    const float top = -c / a;
    if (0.0f < top && top < width) crossings.push_back(TooN::makeVector(top, 0.0f));
    const float bottom = (-c - b * height) / a;
    if (0.0f < bottom && bottom < width) crossings.push_back(TooN::makeVector(bottom, height));
  }
  if (crossings.size() == 2) out = std::move(crossings);
}

// Weights each length by the valid share of all samples so far, not of this segment alone, so the
// order of calls affects the sum. A segment of 100 with 10 of 10 valid adds 100; a following one
// of 50 with 0 of 10 adds 10 / 20 * 50 = 25.
void OverlapCoverage::addSegment(double length, int validSamples, int samples) {
  valid += validSamples;
  counted += samples;
  if (counted > 0) coverage += static_cast<double>(valid) / static_cast<double>(counted) * length;
}

// Builds Ka^-T [t]x R Kb^-1, where R and t take points from b's camera to a's. The result F
// satisfies xa^T F xb = 0, so F * xb is a line in a and F^T * xa is a line in b. Callers rely on
// this when they swap arguments or transpose.
TooN::Matrix<3, 3, float> EPTrevalon::fundamentalMatrix(const KeyFrame& a, const KeyFrame& b) {
  const Matrix3& rotationA = a.camFromWorld().get_rotation().get_matrix();
  const Matrix3& rotationB = b.camFromWorld().get_rotation().get_matrix();
  const Matrix3 r = rotationA * rotationB.T();
  const Vector3 t = a.camFromWorld().get_translation() - r * b.camFromWorld().get_translation();
  Matrix3 cross = TooN::Zeros;
  cross(0, 1) = -t[2];
  cross(0, 2) = t[1];
  cross(1, 0) = t[2];
  cross(1, 2) = -t[0];
  cross(2, 0) = -t[1];
  cross(2, 1) = t[0];
  return inverseCameraMatrix(a).T() * cross * r * inverseCameraMatrix(b);
}

// The pose takes points from the first camera to the second, x1 and x2 are unprojected coordinates
// rather than pixels, and out is expressed in the first camera's frame. Both depths must reach
// 0.001, which rejects points behind or practically at either camera.
bool EPTrevalon::triangulatesInFront(const TooN::SE3<float>& pose, const TooN::Vector<2, float>& x1,
                                     const TooN::Vector<2, float>& x2,
                                     TooN::Vector<3, float>& out) {
  const float first[2] = {x1[0], x1[1]};
  const float second[2] = {x2[0], x2[1]};
  if (!triangulateLinear(pose, first, second, out)) return false;
  const Vector3 inSecond = pose * out;
  return static_cast<double>(out[2]) >= 0.001 && static_cast<double>(inSecond[2]) >= 0.001;
}

// Estimates how much of b can see what a sees. Four pixels of a, at 20 and 80 percent of its width
// and height, become epipolar lines in b; ten samples along each are intersected with a's ray and
// tested for depth and parallax. Only a's pixels are projected, so swapping a and b can change the
// answer.
bool EPTrevalon::viewsOverlap(const KeyFrame& a, const KeyFrame& b, float maxDepth, float angleDeg,
                              float coverageFactor, bool smallParallax) {
  if (a.get() == nullptr || b.get() == nullptr || sameKeyFrame(a, b)) return false;
  if (a->levels.empty()) return false;
  const float w = static_cast<float>(a.level(0).im.width);
  const float h = static_cast<float>(a.level(0).im.height);
  if (!(w > 0.0f && h > 0.0f)) return false;
  const double cosLimit = std::cos(static_cast<double>(angleDeg) * kPi / 180.0);
  const TooN::SE3<float> aToB = b.camFromWorld() * a.camFromWorld().inverse();
  const Vector3 t = aToB.get_translation();
  const Matrix3 f = fundamentalMatrix(b, a);
  const CameraModel_<float>& cameraA = a->cameraModel;

  OverlapCoverage coverage;
  std::vector<Vector2> ends;
  const float samples[4][2] = {{0.2f * w, 0.2f * h}, {0.8f * w, 0.2f * h}, {0.2f * w, 0.8f * h},
                               {0.8f * w, 0.8f * h}};
  for (const auto& sample : samples) {
    const Vector3 line = f * TooN::makeVector(sample[0], sample[1], 1.0f);
    clipLineToImage({line[0], line[1], line[2]}, w, h, ends);
    if (ends.size() != 2) continue;
    const Vector2 span = ends[1] - ends[0];
    const float length = std::sqrt(span * span);
    if (!(length > 0.0f)) continue;
    const Vector2 direction = span / length;
    float x = 0.0f;
    float y = 0.0f;
    cameraA.unproject(sample[0], sample[1], x, y);
    // In b's frame, t is a's camera centre and q the point at depth 1 on the ray through the
    // sample, so d below is that ray's direction.
    const Vector3 q = aToB.get_rotation() * TooN::makeVector(x, y, 1.0f) + t;
    const Vector3 d = q - t;
    int valid = 0;
    for (int i = 0; i < kSamplesPerLine; ++i) {
      const Vector2 s =
          ends[0] + (static_cast<float>(i) / static_cast<float>(kSamplesPerLine - 1)) * length *
                        direction;
      const Vector3 r = unprojectedRay(b, s[0], s[1]);
      // The depth along r where it meets a's ray solves depth * (d ^ r) = d ^ q, hence g = (depth
      // - 1) * e, and the sign tells whether depth is above or below 1. With t = (1, 0, 0), d =
      // (0, 0, 1) and r = (0.25, 0, 1), the norms are 0.75 and 0.25, so depth is 1 + 3 = 4 and the
      // point is (1, 0, 4).
      const Vector3 g = d ^ (q - r);
      const Vector3 e = d ^ r;
      const float gNorm = std::sqrt(g * g);
      const float eNorm = std::sqrt(e * e);
      // Parallel rays make e vanish, and the division would blow up. Skipped samples still count
      // in the ten given to addSegment, so they lower the coverage.
      if (gNorm < 1e-6f || eNorm < 1e-6f) continue;
      const float sign = (g * e) > 0.0f ? 1.0f : -1.0f;
      const float depth = 1.0f + sign * gNorm / eNorm;
      const Vector3 point = depth * r;
      const Vector3 fromA = point - t;
      const double cosParallax =
          static_cast<double>((point * fromA) / (std::sqrt(point * point) * std::sqrt(fromA * fromA)));
      // The cosine falls as the angle grows, so smallParallax asks for an angle below angleDeg and
      // the default mode for one above it.
      const bool parallaxOk = smallParallax ? cosParallax > cosLimit : cosParallax < cosLimit;
      // In front of A as well: a ray of B meeting the backward extension of A's ray sees
      // nothing that A sees.
      const bool inFrontOfA = fromA * d > 0.0f;
      if (depth > 0.0f && depth < maxDepth && inFrontOfA && parallaxOk) ++valid;
    }
    coverage.addSegment(static_cast<double>(length), valid, kSamplesPerLine);
  }
  // For a 640 by 480 image the diagonal is 800, so a factor of 0.5 needs more than 400 pixels of
  // weighted line length over the four samples. If no line could be clipped the sum stays 0.
  return coverage.coverage >
         static_cast<double>(coverageFactor) * std::sqrt(static_cast<double>(w * w + h * h));
}

// Walks the whole map for key frames that overlap with more than 3 degrees of parallax and keeps
// the sharpest ones. A cameraIndex of -1 admits all cameras; otherwise it is compared with
// frameId. A negative count gives an empty list.
std::vector<KeyFrame> EPTrevalon::sharpestNeighbours(const KeyFrame& keyFrame, int count,
                                                     int cameraIndex,
                                                     const std::vector<KeyFrame>& exclusion) const {
  std::vector<KeyFrame> overlapping;
  {
    MapReader reader(*map);
    for (const KeyFrame& candidate : reader.keyFrames()) {
      if (candidate.get() == nullptr) continue;
      if (cameraIndex != -1 && candidate->frameId != cameraIndex) continue;
      if (containsKeyFrame(exclusion, candidate)) continue;
      if (viewsOverlap(keyFrame, candidate, kNeighbourDepth, kSharpestParallax,
                       kNeighbourCoverage, false)) {
        overlapping.push_back(candidate);
      }
    }
  }
  std::vector<KeyFrame> ranked = rankBySharpness(std::move(overlapping));
  if (count < 0) count = 0;
  if (ranked.size() > static_cast<std::size_t>(count)) ranked.resize(static_cast<std::size_t>(count));
  return ranked;
}

// Tries to add each new point to neighbours of the batch key frames that already measure it, and
// returns how many observations were created. Points for which attempts failed and none succeeded
// are marked bad at the end.
int EPTrevalon::extendNewPoints(const std::vector<KeyFrame>& batch,
                                const std::vector<MapPoint>& newPoints) {
  if (newPoints.empty() || batch.empty()) return 0;
  const int descriptorLength = batch.front()->descriptors.width;
  // Per point: 0 means undecided, 1 at least one accepted neighbour, and -1 only rejections so
  // far. A success overwrites -1, and the guards below keep a later failure from overwriting 1.
  std::vector<int> status(newPoints.size(), 0);
  // Neighbour and point index pairs already recorded, since the same neighbour can turn up again
  // for another batch key frame.
  std::set<std::pair<int, int>> processed;
  int count = 0;

  for (std::size_t i = 0; i < batch.size(); ++i) {
    const KeyFrame& keyFrame = batch[i];
    if (keyFrame.get() == nullptr) continue;
    std::set<KeyFrame> neighbours;
    {
      MapReader reader(*map);
      std::vector<KeyFrame> chosen;
      const std::vector<KeyFrame>& keyFrames = reader.keyFrames();
      const std::size_t walked =
          std::min<std::size_t>(kRecentKeyFramesWalked, keyFrames.size());
      for (std::size_t k = 0; k < walked && chosen.size() < kNeighboursPerKind; ++k) {
        // Walks from the end of the list backwards; with three key frames it visits indices 2, 1
        // and 0.
        const KeyFrame& candidate = keyFrames[keyFrames.size() - 1 - k];
        if (containsKeyFrame(batch, candidate)) continue;
        if (viewsOverlap(keyFrame, candidate, kNeighbourDepth, kExtensionParallax,
                         kNeighbourCoverage, false)) {
          chosen.push_back(candidate);
        }
      }
      // Must happen before the batch is appended to chosen: from there on the list serves as the
      // exclusion for sharpestNeighbours, and batch members must not become neighbours.
      neighbours.insert(chosen.begin(), chosen.end());
      chosen.insert(chosen.end(), batch.begin(), batch.end());
      for (const KeyFrame& sharp :
           sharpestNeighbours(keyFrame, kNeighboursPerKind, static_cast<int>(i), chosen)) {
        neighbours.insert(sharp);
      }
      if (!pendingKeyFrames.empty()) {
        std::vector<KeyFrame> pendingOverlapping;
        for (const KeyFrame& pending : pendingKeyFrames) {
          if (containsKeyFrame(batch, pending) || containsKeyFrame(pendingOverlapping, pending)) {
            continue;
          }
          if (viewsOverlap(keyFrame, pending, kNeighbourDepth, kExtensionParallax,
                           kNeighbourCoverage, false)) {
            pendingOverlapping.push_back(pending);
          }
        }
        const std::vector<KeyFrame> ranked = rankBySharpness(pendingOverlapping);
        for (std::size_t k = 0; k < ranked.size() && k < kNeighboursPerKind; ++k) {
          neighbours.insert(ranked[k]);
        }
        // Counts only key frames not yet in the set, so the newest pending ones add up to five
        // beyond the sharpest ones. Only pending key frames that passed the overlap test above
        // qualify.
        int inserted = 0;
        for (auto it = pendingKeyFrames.rbegin();
             it != pendingKeyFrames.rend() && inserted < kNeighboursPerKind; ++it) {
          if (containsKeyFrame(batch, *it) || neighbours.count(*it) != 0) continue;
          if (!containsKeyFrame(pendingOverlapping, *it)) continue;
          neighbours.insert(*it);
          ++inserted;
        }
      }
    }

    // Collected while the reader is open and handed to addToMap after its scope ends, so the
    // references into the map's observations are no longer in use by then.
    std::vector<Observation> found;
    {
      MapReader reader(*map);
      const std::vector<MapPoint>& mapPoints = reader.mapPoints();
      // The first map point's descriptor sets the row width for all points; with 0 the loop below
      // does not run.
      const int rowWidth = mapPoints.empty() || mapPoints.front().get() == nullptr
                               ? 0
                               : static_cast<int>(mapPoints.front()->descriptor.size());
      const float heading = keyFrame.get() != nullptr ? keyFrameHeading(keyFrame.camFromWorld())
                                                      : 0.0f;
      for (std::size_t q = 0; q < newPoints.size() && rowWidth > 0; ++q) {
        const MapPoint& point = newPoints[q];
        if (point.get() == nullptr || point->bad || !reader.hasMapPoint(point) ||
            !reader.hasMeasurement(point, keyFrame)) {
          continue;
        }
        const Map::PointObservations& observations = reader.observationsOfPoint(point);
        if (observations.empty()) continue;
        const Layer<unsigned char> rows = stackMeasurementDescriptors(observations, rowWidth);
        const Measurement& inKeyFrame = reader.findMeasurement(point, keyFrame);
        const KeyFrame& firstObserver = observations.begin()->first;
        const Measurement& firstMeasurement = observations.begin()->second;
        for (const KeyFrame& neighbour : neighbours) {
          if (reader.hasMeasurement(point, neighbour)) continue;
          // A rotation between the two cameras shifts feature orientations by the difference of
          // their headings, so the window is built as this key frame minus the neighbour, matching
          // kPointMinusFeature. No line is passed, so the epipolar test follows after matching.
          const std::vector<int> candidates = candidateFeatures(
              neighbour, orientationWindow(heading, keyFrameHeading(neighbour.camFromWorld())),
              inKeyFrame.orientation, OrientationOrder::kPointMinusFeature);
          if (candidates.empty()) continue;
          const int feature = matchSingleFeature(rows, neighbour, candidates);
          if (feature < 0) {
            if (status[q] != 1) status[q] = -1;
            continue;
          }
          if (processed.count({neighbour.index(), point.index()}) != 0) continue;
          const InterestPoint& interest = neighbour->features[static_cast<std::size_t>(feature)];
          // The straight-line test applies only when the first observer's distortionMode is 0;
          // otherwise the ray and triangulation checks decide alone. A miss here moves on without
          // touching status, so it does not count towards marking the point bad.
          if (firstObserver->cameraModel.distortionMode == 0) {
            const Vector3 line =
                fundamentalMatrix(firstObserver, neighbour).T() *
                TooN::makeVector(firstMeasurement.rootPos[0], firstMeasurement.rootPos[1], 1.0f);
            const float norm = std::sqrt(line[0] * line[0] + line[1] * line[1]);
            const float distance =
                std::fabs(line[0] * interest.coordsPixel[0] + line[1] * interest.coordsPixel[1] +
                          line[2]) /
                norm;
            if (!(norm > 0.0f) || !(distance <= kEpipolarLimit)) continue;
          }
          bool accepted = rayAnglesWithin(neighbour, feature, observations);
          const Vector3 inNeighbour =
              unprojectedRay(neighbour, interest.coordsPixel[0], interest.coordsPixel[1]);
          // Every existing observation must triangulate with the new feature in front of both
          // cameras; the loop stops at the first that does not.
          for (auto it = observations.begin(); accepted && it != observations.end(); ++it) {
            const Vector3 inObserver = unprojectedRay(it->first, it->second.rootPos[0],
                                                      it->second.rootPos[1]);
            Vector3 triangulated = TooN::Zeros;
            accepted = triangulatesInFront(
                it->first.camFromWorld() * neighbour.camFromWorld().inverse(),
                TooN::makeVector(inNeighbour[0], inNeighbour[1]),
                TooN::makeVector(inObserver[0], inObserver[1]), triangulated);
          }
          if (!accepted) {
            if (status[q] != 1) status[q] = -1;
            continue;
          }
          if (!point->bad) {
            Measurement measurement;
            measurement.level = interest.level;
            measurement.rootPos = TooN::makeVector(interest.coordsPixel[0], interest.coordsPixel[1]);
            // Zero-filled to the batch's descriptor length first, so a narrower neighbour table
            // leaves trailing zeros and a wider one is cut.
            measurement.desc.assign(static_cast<std::size_t>(std::max(descriptorLength, 0)), 0);
            const Layer<unsigned char>& table = neighbour->descriptors;
            if (feature < table.height && table.data != nullptr) {
              std::copy_n(table.row(feature),
                          std::min<std::size_t>(measurement.desc.size(),
                                                static_cast<std::size_t>(table.width)),
                          measurement.desc.begin());
            }
            measurement.orientation = static_cast<float>(interest.angle);
            found.emplace_back(neighbour, point, std::move(measurement));
            processed.insert({neighbour.index(), point.index()});
            ++count;
          }
          status[q] = 1;
        }
      }
    }

    if (!found.empty()) addToMap({}, found);
  }

  {
    MapWriter writer(*map);
    for (std::size_t q = 0; q < newPoints.size(); ++q) {
      // Deferred until all batch key frames are done, because a point rejected for one may still
      // succeed for a later one. Points still at 0 are left as they are.
      if (status[q] == -1 && newPoints[q].get() != nullptr) newPoints[q]->bad = true;
    }
  }
  return count;
}

}  // namespace velmar
