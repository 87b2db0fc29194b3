/*
 * Computes residuals, Jacobian rows, costs and robust weights for three terms of a pose
 * optimisation: feature points, edge points and a smoothed history of past poses. Setters hand
 * over points and camera, prepare then fixes the pose and the settings and picks the active
 * points, and evaluate fills the caller's buffers at that pose. robustWeight turns the residuals
 * into row weights and a robust cost, and computeInliers marks the shared point objects
 * themselves. Buffer rows follow the order of the active points, so the active list must not
 * change between evaluate and the calls that read its output. The Jacobian rows hold the
 * derivative of the negated residual, with translation in columns 0 to 2 and rotation in 3 to 5.
 */
#include "engine/objecttracking/optimizer_terms.h"

#include <TooN/so3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "engine/solvers/angle_axis.h"
#include "engine/solvers/robust_loss.h"

namespace velmar {
namespace {

using Matrix3 = TooN::Matrix<3, 3, float>;
using Vector2 = TooN::Vector<2, float>;
using Vector3 = TooN::Vector<3, float>;
using Matrix26 = TooN::Matrix<2, 6, float>;

// Rows are packed six floats apiece with no gap, so row 4 starts at float 24. Nothing checks the
// span's size here; the caller must provide six floats for each row it writes.
void writeRow(std::span<float> jacobianRows, std::size_t row, const TooN::Vector<6, float>& v) {
  float* out = jacobianRows.data() + 6 * row;
  for (int k = 0; k < 6; ++k) out[k] = v[k];
}

// Zero rows keep a residual's cost in the total while giving it no pull on the pose.
void zeroRows(std::span<float> jacobianRows, std::size_t firstRow, std::size_t count) {
  std::fill_n(jacobianRows.data() + 6 * firstRow, 6 * count, 0.0f);
}

// The SO3 constructor taking a matrix re-orthonormalises it, which removes the drift a rotation
// gathers over many float multiplications.
Matrix3 orthonormalRotation(const TooN::SE3<float>& pose) {
  return TooN::SO3<float>(pose.get_rotation().get_matrix()).get_matrix();
}

}  // namespace

// Scale estimation gets its own copy, so the caller's costs keep their order and values for the
// inlier test. Without costs the scale is the neutral 1.
float DemeterInterface::estimateScale(int32_t kernel, float factor,
                                      std::span<const float> costs) const {
  if (costs.empty()) return 1.0f;
  std::vector<float> copy(costs.begin(), costs.end());
  return computeRobustScale(kernel, copy, factor);
}

// Gives the pixel and its 2x6 derivative for a small motion applied on the left of the pose, in
// camera coordinates. On false, pixel and jacobian keep what they held before, so callers must
// test the result first.
bool projectWithPoseJacobian(const CameraModel_<float>& camera, const Matrix3& rotation,
                             const Vector3& translation, const Vector3& point, Vector2& pixel,
                             Matrix26& jacobian) {
  const Vector3 c = rotation * point + translation;
  // The negated comparison also rejects a NaN depth, which a plain test for c[2] <= 0 would let
  // through.
  if (!(c[2] > 0.0f)) return false;
  float u = 0.0f;
  float v = 0.0f;
  camera.project(c[0] / c[2], c[1] / c[2], u, v);
  pixel = TooN::makeVector(u, v);
  // The derivative is built from the focal lengths and the camera-space point alone. At fx = 500
  // and z = 2, moving the point 0.01 sideways shifts the pixel by 500 / 2 * 0.01 = 2.5.
  const float fx = camera.focalLength[0];
  const float fy = camera.focalLength[1];
  const float iz = 1.0f / c[2];
  const float iz2 = iz * iz;
  // J_proj = ((fx/z, 0, -fx x/z^2), (0, fy/z, -fy y/z^2)); times [I | -[c]x].
  const float a0 = fx * iz;
  const float a2 = -fx * c[0] * iz2;
  const float b1 = fy * iz;
  const float b2 = -fy * c[1] * iz2;
  // -[c]x = ((0, z, -y), (-z, 0, x), (y, -x, 0)).
  jacobian[0][0] = a0;
  jacobian[0][1] = 0.0f;
  jacobian[0][2] = a2;
  jacobian[0][3] = a2 * c[1];
  jacobian[0][4] = a0 * c[2] - a2 * c[0];
  jacobian[0][5] = -a0 * c[1];
  jacobian[1][0] = 0.0f;
  jacobian[1][1] = b1;
  jacobian[1][2] = b2;
  jacobian[1][3] = -b1 * c[2] + b2 * c[1];
  jacobian[1][4] = -b2 * c[0];
  jacobian[1][5] = b1 * c[0];
  return true;
}

// ---- Feature points ----

void FeaturePointTerms::setPoints(const std::vector<std::shared_ptr<SDTrackingPoint>>& points) {
  given_ = points;
}

// prepare replaces the pose set here but not the camera, so this has to run before the first
// prepare and evaluate that rely on the camera.
void FeaturePointTerms::setCameraAndPose(const CameraModel_<float>& camera,
                                         const TooN::SE3<float>& pose) {
  camera_ = camera;
  rotation_ = orthonormalRotation(pose);
  translation_ = pose.get_translation();
}

// Runs for each pose to be evaluated. Without rebuild the active list stays as it was, so residual
// indices keep their meaning between iterations; points given through setPoints take effect only
// at the next rebuild.
void FeaturePointTerms::prepare(const TooN::SE3<float>& pose, const TermSettings& settings) {
  rotation_ = pose.get_rotation().get_matrix();
  translation_ = pose.get_translation();
  if (!settings.rebuild) return;
  active_.clear();
  for (const auto& point : given_) {
    if (point == nullptr || !point->found) continue;
    // Only pyramid levels 0 and 1 pass here, the two finest, where one level pixel covers one or
    // two image pixels.
    if (settings.lowLevelsOnly && point->sceneLevel != 0 && point->sceneLevel != 1) continue;
    active_.push_back(point);
  }
}

// Writes two residuals, two Jacobian rows and one cost per active point. The costs are plain
// squared lengths, before any robust loss or level weight.
bool FeaturePointTerms::evaluate(std::span<float> residuals, std::span<float> jacobianRows,
                                 std::span<float> costs) {
  Vector2 p;
  Matrix26 jacobian;
  for (std::size_t i = 0; i < active_.size(); ++i) {
    const SDTrackingPoint& point = *active_[i];
    if (!projectWithPoseJacobian(camera_, rotation_, translation_, point.worldPos, p, jacobian)) {
      // A point behind the camera gets a fixed residual and cost, so a pose that pushes points
      // there does not look cheaper for having lost them.
      residuals[2 * i] = kBehindCameraResidual;
      residuals[2 * i + 1] = kBehindCameraResidual;
      costs[i] = kBehindCameraFeatureCost;
      zeroRows(jacobianRows, 2 * i, 2);
      continue;
    }
    // Divides by 2^level so the error is in pixels of the level the point was found on: 8 image
    // pixels at level 2 become 8 / 4 = 2.
    const float inverseScale = 1.0f / std::ldexp(1.0f, point.sceneLevel);
    const Vector2 r = (point.pixFound - p) * inverseScale;
    residuals[2 * i] = r[0];
    residuals[2 * i + 1] = r[1];
    writeRow(jacobianRows, 2 * i, jacobian[0] * inverseScale);
    writeRow(jacobianRows, 2 * i + 1, jacobian[1] * inverseScale);
    costs[i] = r * r;
  }
  return true;
}

// The loss is taken on the squared residual of the point as a whole, so both rows share one
// weight. Returns half the weighted sum of the losses.
float FeaturePointTerms::robustWeight(int32_t kernel, std::span<const float> residuals, float b,
                                      std::span<float> weights) const {
  float sum = 0.0f;
  const std::size_t count = std::min(residuals.size() / 2, active_.size());
  for (std::size_t i = 0; i < count; ++i) {
    const float r0 = residuals[2 * i];
    const float r1 = residuals[2 * i + 1];
    const RobustLoss loss = evaluateRobustLoss(kernel, r0 * r0 + r1 * r1, b);
    const float levelScale = std::ldexp(1.0f, active_[i]->sceneLevel);
    // Coarse points count less on top of the scaling already in the residual: level 1 gets 1/4 of
    // the weight of level 0, level 2 gets 1/16.
    const float inverseSquare = 1.0f / (levelScale * levelScale);
    weights[2 * i] = loss.weight * inverseSquare;
    weights[2 * i + 1] = loss.weight * inverseSquare;
    sum += loss.rho * inverseSquare;
  }
  return 0.5f * sum;
}

// Costs are squared lengths, so the bound is squared too, and the test is strict: with a bound of
// 3, a cost of 8.9 is an inlier and 9 is not. An active point without a cost is marked as an
// outlier.
int32_t FeaturePointTerms::computeInliers(std::span<const float> costs, float bound) {
  inlierCount_ = 0;
  for (std::size_t i = 0; i < active_.size(); ++i) {
    const bool inlier = i < costs.size() && bound * bound > costs[i];
    active_[i]->isInlier = inlier;
    if (inlier) ++inlierCount_;
  }
  return inlierCount_;
}

// ---- Edge points ----

void EdgeTerms::setPoints(const std::vector<EdgePyramidLevel>* pyramid,
                          const std::vector<std::shared_ptr<EdgeTrackingPoint>>& points) {
  pyramid_ = pyramid;
  given_ = points;
}

void EdgeTerms::setCameraAndPose(const CameraModel_<float>& camera, const TooN::SE3<float>& pose) {
  camera_ = camera;
  rotation_ = orthonormalRotation(pose);
  translation_ = pose.get_translation();
}

// With search set, points are projected with the new pose, matched against the pyramid and the
// active list is rebuilt. Otherwise the matches and level scales of the last search stay, and only
// the pose and the weights change. The camera must be set before a searching call.
void EdgeTerms::prepare(const TooN::SE3<float>& pose, const TermSettings& settings) {
  rotation_ = pose.get_rotation().get_matrix();
  translation_ = pose.get_translation();
  directionWeight_ = settings.directionWeight;
  maxOffset_ = settings.maxOffset;
  if (settings.search) {
    // A point without a projection (behind the camera) must not be matched at the pixel
    // of an earlier frame; a camera without size has no image to search.
    for (const auto& point : given_) {
      if (point == nullptr) continue;
      // A failed projection whose depth is still in range keeps its pixel. The negated depth test
      // also catches NaN, and the NaN pixel written here is what inlierRatioGrid skips.
      if (!point->project(pose, camera_) &&
          !(point->projPt[2] >= TrackingPoint::kMinProjectionDepth)) {
        point->pixProjected = TooN::makeVector(std::numeric_limits<float>::quiet_NaN(),
                                               std::numeric_limits<float>::quiet_NaN());
      }
    }
    static const std::vector<EdgePyramidLevel> kNoLevels;
    const bool hasImage = camera_.cameraWidth > 0 && camera_.cameraHeight > 0;
    const std::vector<EdgePyramidLevel>& levels =
        pyramid_ != nullptr && hasImage ? *pyramid_ : kNoLevels;
    EdgePyramid::searchEdges(levels, given_, settings.searchRange,
                             2.0f * settings.searchRange * settings.searchRange,
                             settings.directionWeight, settings.searchLevel);
    active_.clear();
    for (const auto& point : given_) {
      if (point != nullptr && point->found) active_.push_back(point);
    }
    const auto level = static_cast<std::size_t>(settings.searchLevel);
    if (settings.searchLevel >= 0 && level < levels.size() && levels[0].magnitude.width > 0 &&
        levels[0].magnitude.height > 0) {
      // Ratio of the searched level's width to that of level 0; it turns image-pixel errors into
      // pixels of that level, such as 320 / 640 = 0.5. The scales keep their earlier values when
      // the level does not exist.
      scaleX_ = static_cast<float>(levels[level].magnitude.width) /
                static_cast<float>(levels[0].magnitude.width);
      scaleY_ = static_cast<float>(levels[level].magnitude.height) /
                static_cast<float>(levels[0].magnitude.height);
    }
  }
  // Without active points nothing is weighted; no division by a count of 0.
  termWeight_ = settings.termWeight != 0.0f && !active_.empty()
                    ? settings.termWeight / static_cast<float>(active_.size())
                    : 1.0f;
}

// The empty span tells evaluateWithDirections to skip the direction output.
bool EdgeTerms::evaluate(std::span<float> residuals, std::span<float> jacobianRows,
                         std::span<float> costs) {
  return evaluateWithDirections(residuals, jacobianRows, costs, {});
}

// Writes three residuals per active point: two for the position, measured across the found edge,
// and one for the angle between the edges. `directions`, when given, receives the unweighted angle
// residuals that computeInliers needs.
bool EdgeTerms::evaluateWithDirections(std::span<float> residuals, std::span<float> jacobianRows,
                                       std::span<float> costs, std::span<float> directions) {
  // maxOffset_ is in pixels of the searched level, and dividing by the mean scale brings it to
  // image pixels: an offset of 4 at scale 0.5 allows a slide of 2 / 0.5 = 4 pixels either way.
  const float slide = (maxOffset_ / 2.0f) / ((scaleX_ + scaleY_) / 2.0f);
  Vector2 p;
  Vector2 p2;
  Matrix26 jacobian;
  Matrix26 jacobian2;
  for (std::size_t i = 0; i < active_.size(); ++i) {
    const EdgeTrackingPoint& point = *active_[i];
    float* r = residuals.data() + 3 * i;
    if (!projectWithPoseJacobian(camera_, rotation_, translation_, point.worldPos, p, jacobian)) {
      r[0] = r[1] = r[2] = kBehindCameraResidual;
      costs[i] = kBehindCameraEdgeCost;
      zeroRows(jacobianRows, 3 * i, 3);
      // -1 is the lowest value a direction residual can take, the same as for perpendicular edges.
      if (!directions.empty()) directions[i] = -1.0f;
      continue;
    }
    const Vector2 d = p - point.pixFound;
    // The found normal turned by 90 degrees gives the edge's tangent; the projections below rely
    // on the normal having unit length.
    const Vector2 tau = TooN::makeVector(-point.foundEdgeNormal[1], point.foundEdgeNormal[0]);
    const float along = tau * d;
    // An edge fixes a point only across itself, so an offset along it is forgiven up to the slide
    // limit. With tau = (1, 0), slide 4 and unit scales, d = (3, 2) leaves (0, -2), while d = (6,
    // 2) leaves (-2, -2).
    const float h = std::clamp(along, -slide, slide);
    r[0] = (h * tau[0] - d[0]) * scaleX_;
    r[1] = (h * tau[1] - d[1]) * scaleY_;
    // Jacobian rows 1 and 2: M P with M = I - tau tau^T while the point slides freely.
    TooN::Matrix<2, 6, float> positionRows = jacobian;
    // Once the slide is clamped, h no longer changes with the pose, so the full pixel Jacobian
    // applies and the point is pulled along the edge as well.
    if (std::fabs(along) < slide) {
      const TooN::Vector<6, float> alongRow = tau[0] * jacobian[0] + tau[1] * jacobian[1];
      positionRows[0] -= tau[0] * alongRow;
      positionRows[1] -= tau[1] * alongRow;
    }
    writeRow(jacobianRows, 3 * i, positionRows[0] * scaleX_);
    writeRow(jacobianRows, 3 * i + 1, positionRows[1] * scaleY_);

    // Direction residual: the projected model edge against the measured one. A model edge
    // that projects to a point has no direction: residual 0, no gradient.
    float direction = 0.0f;
    TooN::Vector<6, float> directionRow = TooN::Zeros;
    const bool secondInFront = projectWithPoseJacobian(
        camera_, rotation_, translation_, point.worldPos + point.worldLineDirection, p2, jacobian2);
    const Vector2 difference = p - p2;
    const float length = std::sqrt(difference * difference);
    // secondInFront has to be tested because p2 is not written when the second projection fails,
    // which makes `length` meaningless in that case.
    if (secondInFront && length > 0.0f) {
      const Vector2 u = difference / length;
      const float c = u * tau;
      // The sign of c is dropped, since an edge has no preferred end. The residual is |cos| - 1: 0
      // for parallel edges, 0.5 - 1 = -0.5 at 60 degrees and -1 at 90 degrees.
      const float sigma = c < 0.0f ? -1.0f : 1.0f;
      direction = sigma * c - 1.0f;
      // tau^T (I - u u^T) / |p - p2|, times (P - P2).
      const Vector2 projected = (tau - (tau * u) * u) / length;
      const TooN::Matrix<2, 6, float> relative = jacobian - jacobian2;
      directionRow =
          (-sigma * directionWeight_) * (projected[0] * relative[0] + projected[1] * relative[1]);
    }
    r[2] = direction * directionWeight_;
    writeRow(jacobianRows, 3 * i + 2, directionRow);
    if (!directions.empty()) directions[i] = direction;
    costs[i] = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
  }
  return true;
}

// The three rows of a point share one weight taken from their joint squared length. termWeight_
// already holds the division by the number of active points, so the sum does not grow with the
// number of matches.
float EdgeTerms::robustWeight(int32_t kernel, std::span<const float> residuals, float b,
                              std::span<float> weights) const {
  float sum = 0.0f;
  const std::size_t count = residuals.size() / 3;
  for (std::size_t i = 0; i < count; ++i) {
    const float* r = residuals.data() + 3 * i;
    const RobustLoss loss = evaluateRobustLoss(kernel, r[0] * r[0] + r[1] * r[1] + r[2] * r[2], b);
    const float weight = loss.weight * termWeight_;
    weights[3 * i] = weight;
    weights[3 * i + 1] = weight;
    weights[3 * i + 2] = weight;
    sum += loss.rho * termWeight_;
  }
  return 0.5f * sum;
}

// Expects the residuals and directions of the same evaluateWithDirections call. Position and angle
// are tested separately, so the direction weight has no influence on the result.
int32_t EdgeTerms::computeInliers(std::span<const float> residuals,
                                  std::span<const float> directions, float distance,
                                  float angleDegrees) {
  // Brings the angle limit into the form of the direction residual: 60 degrees becomes 0.5 - 1 =
  // -0.5, and a point passes when its direction is at least that.
  const double minDirection =
      std::cos(static_cast<double>(angleDegrees) * std::numbers::pi / 180.0) - 1.0;
  inlierCount_ = 0;
  inlierCostSum_ = 0.0f;
  for (std::size_t i = 0; i < active_.size(); ++i) {
    bool inlier = false;
    if (3 * i + 2 < residuals.size() && i < directions.size()) {
      const float r0 = residuals[3 * i];
      const float r1 = residuals[3 * i + 1];
      const float squared = r0 * r0 + r1 * r1;
      inlier = distance * distance >= squared && static_cast<double>(directions[i]) >= minDirection;
      // Sums only the squared position error of the inliers, in pixels of the searched level and
      // without robust weights.
      if (inlier) inlierCostSum_ += squared;
    }
    active_[i]->isInlier = inlier;
    if (inlier) ++inlierCount_;
  }
  return inlierCount_;
}

// Splits the bounding box of the projected points into square cells and returns each cell's share
// of inliers, row by row. The result is empty when there is no finite projection, the box or cell
// size is not positive, or the grid would be too large.
std::vector<float> EdgeTerms::inlierRatioGrid(int32_t minCellSize, int32_t cells) const {
  float minX = std::numeric_limits<float>::infinity();
  float minY = minX;
  float maxX = -minX;
  float maxY = -minX;
  for (const auto& point : given_) {
    if (point == nullptr) continue;
    const float x = point->pixProjected[0];
    const float y = point->pixProjected[1];
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    minX = std::min(minX, x);
    minY = std::min(minY, y);
    maxX = std::max(maxX, x);
    maxY = std::max(maxY, y);
  }
  // With no finite projection the limits are still infinite and reversed, so this test fails
  // before they are converted to integers.
  if (!(minX <= maxX) || cells <= 0) return {};
  const int64_t x0 = std::min<int64_t>(camera_.cameraWidth, static_cast<int64_t>(std::floor(minX)));
  const int64_t y0 =
      std::min<int64_t>(camera_.cameraHeight, static_cast<int64_t>(std::floor(minY)));
  const int64_t x1 = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(maxX)));
  const int64_t y1 = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(maxY)));
  const int64_t boxWidth = x1 - x0;
  const int64_t boxHeight = y1 - y0;
  if (boxWidth <= 0 || boxHeight <= 0) return {};
  const int64_t longer = std::max(boxWidth, boxHeight);
  // Rounds up so the longer side fits into at most `cells` cells: a 100 x 40 box with 8 cells and
  // a minimum of 10 gets cells of 107 / 8 = 13, thus 8 columns and 4 rows.
  const int64_t cell = std::max<int64_t>((longer + cells - 1) / cells, minCellSize);
  if (cell <= 0) return {};
  const int64_t columns = (boxWidth + cell - 1) / cell;
  const int64_t rows = (boxHeight + cell - 1) / cell;
  // Projections far outside the image would make a huge grid of empty cells.
  constexpr int64_t kMaxCells = 1 << 16;
  if (columns * rows > kMaxCells) return {};
  std::vector<int32_t> points(static_cast<std::size_t>(columns * rows), 0);
  std::vector<int32_t> inliers(points.size(), 0);
  for (const auto& point : given_) {
    if (point == nullptr) continue;
    const float x = point->pixProjected[0];
    const float y = point->pixProjected[1];
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    // A point on the far border would land one past the last cell: in a box 26 wide with cells of
    // 13, x = 26 gives column 2 of 0 to 1, and the clamp moves it to 1.
    const int64_t column = std::clamp<int64_t>(
        static_cast<int64_t>(std::floor(x - static_cast<float>(x0))) / cell, 0, columns - 1);
    const int64_t row = std::clamp<int64_t>(
        static_cast<int64_t>(std::floor(y - static_cast<float>(y0))) / cell, 0, rows - 1);
    const auto index = static_cast<std::size_t>(row * columns + column);
    // Counts given points with a finite projection, not just the active ones, so unmatched points
    // weigh on the ratio too.
    ++points[index];
    if (point->isInlier) ++inliers[index];
  }
  std::vector<float> ratios(points.size(), -1.0f);
  for (std::size_t i = 0; i < points.size(); ++i) {
    // A cell needs at least 8 points for a ratio, such as 6 / 8 = 0.75; with fewer it keeps -1,
    // which no real ratio can equal.
    if (points[i] > 7) ratios[i] = static_cast<float>(inliers[i]) / static_cast<float>(points[i]);
  }
  return ratios;
}

// ---- Pose inertia ----

PoseInertiaTerm::PoseVector vectorFromPose(const TooN::SE3<float>& pose) {
  PoseInertiaTerm::PoseVector vector{};
  const Matrix3& rotation = pose.get_rotation().get_matrix();
  float rowMajor[9];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) rowMajor[3 * i + j] = rotation[i][j];
  }
  for (int i = 0; i < 3; ++i) vector[static_cast<std::size_t>(i)] = pose.get_translation()[i];
  rotationLog(rowMajor, vector.data() + 3);
  return vector;
}

TooN::SE3<float> poseFromVector(const PoseInertiaTerm::PoseVector& vector) {
  float rowMajor[9];
  angleAxisToRotationMatrix(vector.data() + 3, rowMajor);
  Matrix3 rotation;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) rotation[i][j] = rowMajor[3 * i + j];
  }
  return TooN::SE3<float>(TooN::SO3<float>(rotation),
                          TooN::makeVector(vector[0], vector[1], vector[2]));
}

// Adds a pose to the history and recomputes the weighted mean and the confidence. The jump is
// measured against the old mean, so it has to be computed before the history changes.
void PoseInertiaTerm::addPose(const TooN::SE3<float>& pose) {
  const PoseVector v = vectorFromPose(pose);
  const double meanNorm = std::sqrt(static_cast<double>(mean_[0]) * mean_[0] +
                                    static_cast<double>(mean_[1]) * mean_[1] +
                                    static_cast<double>(mean_[2]) * mean_[2]);
  // Makes the translation difference relative to the mean's distance, so the same thresholds serve
  // near and far objects. The small addend prevents a division by zero while the mean is still
  // zero.
  const double unit = (meanNorm + 1e-6) * 0.707107008;
  double jump = 0.0;
  for (std::size_t k = 0; k < 6; ++k) {
    const double difference = static_cast<double>(mean_[k]) - v[k];
    const double scaled = k < 3 ? difference / unit : difference;
    jump += scaled * scaled;
  }
  jump = std::sqrt(jump);
  if (jump >= 0.01) {
    // A sudden move discards the oldest poses so the mean can follow: a jump of 0.05 gives 0.04 /
    // 0.15 = 0.267 and drops 5. The cap of 0.5 limits the loss to 10 poses.
    const double fraction = std::min(0.5, (jump - 0.01) / 0.15);
    const std::size_t drop = std::min(history_.size(), static_cast<std::size_t>(fraction * 20.0));
    history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  if (history_.size() >= kMaxHistory) history_.erase(history_.begin());
  history_.push_back(v);

  const auto n = static_cast<float>(history_.size());
  // The newest pose has exponent 20 and each older one a step less, so a pose weighs `base` times
  // its predecessor. Short histories lean harder on the newest: at n = 2 the base is 1.461 and the
  // newest gets 59 % of the mean, while at n = 20 it is 1.11.
  const float base = (20.0f - n) * 0.39f / 20.0f + 1.11f;
  PoseVector sum{};
  float weightSum = 0.0f;
  for (std::size_t j = 0; j < history_.size(); ++j) {
    const float weight = std::pow(base, 21.0f - n + static_cast<float>(j));
    for (std::size_t k = 0; k < 6; ++k) sum[k] += weight * history_[j][k];
    weightSum += weight;
  }
  for (std::size_t k = 0; k < 6; ++k) mean_[k] = sum[k] / weightSum;
  // Grows linearly from 0.05 with 2 poses to 1 with 20. This 18 and the 20s above are tied to a
  // history of up to 20 poses, so they have to follow any change of kMaxHistory.
  confidence_ = history_.size() >= 2 ? (n - 2.0f) * 0.95f / 18.0f + 0.05f : 0.0f;
}

// With the history empty and the mean zero, the next pose added becomes the whole mean, with
// confidence 0.
void PoseInertiaTerm::resetHistory() {
  history_.clear();
  mean_ = {};
}

void PoseInertiaTerm::prepare(const TooN::SE3<float>& pose, const TermSettings& settings) {
  weight_ = settings.inertiaWeight;
  rotation_ = pose.get_rotation().get_matrix();
  translation_ = pose.get_translation();
}

// Yields six residuals and a single cost that pull the pose towards the history's mean.
bool PoseInertiaTerm::evaluate(std::span<float> residuals, std::span<float> jacobianRows,
                               std::span<float> costs) {
  const Vector3 meanTranslation = TooN::makeVector(mean_[0], mean_[1], mean_[2]);
  // Measures the translation error relative to the mean distance: 0.01 off at a distance of 0.5
  // gives 0.02, a size comparable to the rotation error in radians.
  const float s = 1.0f / (std::sqrt(meanTranslation * meanTranslation) + 1e-6f);
  const Matrix3 meanRotation = poseFromVector(mean_).get_rotation().get_matrix();
  const Matrix3 relative = meanRotation * rotation_.T();
  const Vector3 translationResidual = (meanTranslation - translation_) * s;
  // Rotation vector from the mean to the current rotation, zero when they agree. Its Jacobian
  // block below is the negated relative rotation, which matches for small angles.
  const Vector3 rotationResidual = -TooN::SO3<float>(relative).ln();
  float cost = 0.0f;
  for (int k = 0; k < 3; ++k) {
    residuals[static_cast<std::size_t>(k)] = translationResidual[k];
    residuals[static_cast<std::size_t>(k + 3)] = rotationResidual[k];
    cost +=
        translationResidual[k] * translationResidual[k] + rotationResidual[k] * rotationResidual[k];
  }
  // Only the diagonal of the translation block and the 3x3 rotation block are filled below, so the
  // other entries must be cleared first.
  zeroRows(jacobianRows, 0, 6);
  for (int k = 0; k < 3; ++k) {
    jacobianRows[static_cast<std::size_t>(6 * k + k)] = s;
    for (int j = 0; j < 3; ++j) {
      jacobianRows[static_cast<std::size_t>(6 * (k + 3) + 3 + j)] = -relative[k][j];
    }
  }
  costs[0] = cost;
  return true;
}

float PoseInertiaTerm::estimateScale(int32_t, float, std::span<const float>) const { return 0.0f; }

// All six residuals share one loss and one weight. Unlike in the point terms, the weight from the
// settings is used as given, without division by a count.
float PoseInertiaTerm::robustWeight(int32_t kernel, std::span<const float> residuals, float b,
                                    std::span<float> weights) const {
  float squared = 0.0f;
  for (float r : residuals) squared += r * r;
  const RobustLoss loss = evaluateRobustLoss(kernel, squared, b);
  for (std::size_t k = 0; k < residuals.size(); ++k) weights[k] = loss.weight * weight_;
  return loss.rho * weight_ / 2.0f;
}

}  // namespace velmar
