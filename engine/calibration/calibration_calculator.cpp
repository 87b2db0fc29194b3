/*
 * Computes an eye pose and a projection matrix for a display from two samples, each pairing a
 * target transform with the height of a centred on-screen rectangle. calculate checks the pointers
 * and hands over to calibrate, which forms ten 3D-2D point pairs, gets a first pose from the PnP
 * estimator and refines it by least squares: first the pose, then focal length, principal point
 * and scale. The refined intrinsics yield both a shift of the eye and the off-axis projection.
 * Each step starts from the result of the one before, and the first failure ends the calculation
 * with false.
 */
#include "engine/calibration/calibration_calculator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "engine/estimators/pnp_ransac_estimator.h"
#include "engine/estimators/pose_layout.h"
#include "engine/solvers/angle_axis.h"
#include "engine/solvers/cost_function_with_auto_diff.h"
#include "engine/solvers/least_squares_problem.h"
#include "engine/solvers/reprojection_functors.h"
#include "engine/solvers/solve_least_squares.h"
#include "engine/solvers/solver_options.h"

namespace velmar {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kModelPointCount = 5;
// Corners of the 1.0 x 0.75 target in its plane z = 0, then its centre.
constexpr std::array<std::array<double, 2>, kModelPointCount> kTargetModel = {
    {{-0.5, -0.375}, {0.5, -0.375}, {0.5, 0.375}, {-0.5, 0.375}, {0.0, 0.0}}};
// Height over width, equal to 0.75 / 1.0 in kTargetModel. If the two disagreed, the display
// rectangle would no longer have the target's shape.
constexpr double kTargetAspect = 0.75;

constexpr double kNear = 0.05;
// With near = 0.05 both constants correspond to far = 5000. Depth z = 0.05 gives 1.00002 * 0.05 -
// 0.100001 = -0.05, which over w = 0.05 is -1; z = 5000 comes out at +1.
constexpr double kDepthScale = 1.0000200002000021;    // (far + near) / (far - near)
constexpr double kDepthOffset = -0.1000010000100001;  // -2 far near / (far - near)

using PoseCost = CostFunctionWithAutoDiff<ReprojectionErrorPoseTinyBaal, 2, 3, 3>;
using IntrinsicsCost = CostFunctionWithAutoDiff<ReprojectionErrorIntrinsicsTinyBaal, 2, 1, 1, 1, 1>;

// The input has its translation at indices 3, 7 and 11, while writeColumnMajor puts it at 12, 13
// and 14. Mixing up the two layouts would transpose the matrix.
Eigen::Matrix4d rowMajorTransform(const double* values) {
  Eigen::Matrix4d matrix;
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) matrix(row, column) = values[4 * row + column];
  }
  return matrix;
}

Eigen::Vector4d modelPoint(int index) {
  return Eigen::Vector4d(kTargetModel[index][0], kTargetModel[index][1], 0.0, 1.0);
}

Eigen::Matrix4d translation(double x, double y, double z) {
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  matrix(0, 3) = x;
  matrix(1, 3) = y;
  matrix(2, 3) = z;
  return matrix;
}

// Every point must have a finite, non-zero depth in the eye frame: the residuals divide by it.
bool depthsUsable(const std::vector<Eigen::Vector4d>& points) {
  return std::all_of(points.begin(), points.end(), [](const Eigen::Vector4d& q) {
    // A zero w makes this infinite or NaN, so the isfinite test covers that case too.
    const double depth = q.z() / q.w();
    return std::isfinite(depth) && depth != 0.0 && q.allFinite();
  });
}

// Accepts every status except kUnfinished; it does not look at how well the solution fits.
bool converged(const SolverOptions& options) { return options.summary.status != kUnfinished; }

void writeColumnMajor(const Eigen::Matrix4d& matrix, float* out) {
  for (int column = 0; column < 4; ++column) {
    for (int row = 0; row < 4; ++row)
      out[4 * column + row] = static_cast<float>(matrix(row, column));
  }
}

}  // namespace

// Stores the values unchecked; a size or angle out of range makes calculate return false later.
CalibrationCalculcator::CalibrationCalculcator(float fieldOfViewDegrees, int32_t displayWidth,
                                               int32_t displayHeight, int32_t /*sampleCount*/)
    : fieldOfView(fieldOfViewDegrees), width(displayWidth), height(displayHeight) {}

CalibrationCalculcator::~CalibrationCalculcator() = default;

bool CalibrationCalculcator::calculate(const AlignmentSample* const* sampleA,
                                       const AlignmentSample* const* sampleB, float* pose,
                                       float* projection) const {
  if (sampleA == nullptr || sampleB == nullptr || *sampleA == nullptr || *sampleB == nullptr ||
      pose == nullptr || projection == nullptr) {
    return false;
  }
  // The worker is built anew for each call, so nothing carries over from one calculation to the
  // next.
  const CalibrationCalculcatorInternal worker(fieldOfView, width, height);
  return worker.calibrate(**sampleA, **sampleB, pose, projection);
}

CalibrationCalculcatorInternal::CalibrationCalculcatorInternal(float fieldOfViewDegrees,
                                                               int32_t displayWidth,
                                                               int32_t displayHeight)
    : fieldOfView(fieldOfViewDegrees), width(displayWidth), height(displayHeight) {}

CalibrationCalculcatorInternal::~CalibrationCalculcatorInternal() = default;

// The field of view spans the display diagonal, so f is half the diagonal over the tangent of half
// the angle. For 640 x 480 at 90 degrees the diagonal is 800 and f = 400 / tan(45) = 400 pixels,
// with the principal point at (320, 240).
bool CalibrationCalculcatorInternal::initialCameraMatrix(Eigen::Matrix3d& cameraMatrix) const {
  // The negated range also refuses a NaN angle, for which both comparisons are false.
  if (width <= 0 || height <= 0 || !(fieldOfView > 0.0f && fieldOfView < 180.0f)) return false;
  // Squared in 64 bits, because a 32-bit square overflows from 46341 upwards.
  const int64_t squaredDiagonal =
      static_cast<int64_t>(width) * width + static_cast<int64_t>(height) * height;
  const double halfAngle = static_cast<double>(fieldOfView) / 2.0 * kPi / 180.0;
  const double f = 0.5 * std::sqrt(static_cast<double>(squaredDiagonal)) / std::tan(halfAngle);
  if (!std::isfinite(f) || f <= 0.0) return false;
  cameraMatrix << f, 0.0, width / 2.0, 0.0, f, height / 2.0, 0.0, 0.0, 1.0;
  return true;
}

// Appends the corners clockwise from the top left, then the display centre, in the order of
// kTargetModel. On a 640 x 480 display a height of 300 gives width 400, left 120 and top 90, so
// the corners span (120, 90) to (520, 390).
void CalibrationCalculcatorInternal::appendDisplayPoints(
    int32_t rectangleHeight, std::vector<Eigen::Vector2f>& points) const {
  const double s = rectangleHeight;
  const double w = s / kTargetAspect;
  const double left = (width - w) / 2.0;
  const double top = (height - s) / 2.0;
  points.emplace_back(static_cast<float>(left), static_cast<float>(top));
  points.emplace_back(static_cast<float>(left + w), static_cast<float>(top));
  points.emplace_back(static_cast<float>(left + w), static_cast<float>(top + s));
  points.emplace_back(static_cast<float>(left), static_cast<float>(top + s));
  points.emplace_back(static_cast<float>(width / 2.0), static_cast<float>(height / 2.0));
}

// On false the points appended so far stay in the vector; calibrate then gives up and drops them.
bool CalibrationCalculcatorInternal::appendTargetPoints(const AlignmentSample& sample,
                                                        std::vector<Eigen::Vector3f>& points) {
  const Eigen::Matrix4d transform = rowMajorTransform(sample.transform);
  for (int i = 0; i < kModelPointCount; ++i) {
    const Eigen::Vector4d y = transform * modelPoint(i);
    if (y[3] == 0.0) return false;
    const Eigen::Vector3f point = (y.head<3>() / y[3]).cast<float>();
    // Tested after the cast, since a double too large for a float becomes non-finite only there.
    if (!point.allFinite()) return false;
    points.push_back(point);
  }
  return true;
}

bool CalibrationCalculcatorInternal::estimateInitialPose(
    const Eigen::Matrix3d& cameraMatrix, const std::vector<Eigen::Vector3f>& points3d,
    const std::vector<Eigen::Vector2f>& points2d, Eigen::Matrix4d& pose) {
  // The two lists pair up by index. From calibrate n is 10: five model points for each of two
  // samples.
  const int n = static_cast<int>(points3d.size());
  const std::vector<float> weights(points3d.size(), 0.1f);
  PnpRansacEstimator estimator(cameraMatrix.cast<float>(), points3d, points2d, weights);
  estimator.setParameters(1.0f, n, 3000, n, 0.4f, 5.991f, false, false);
  LayoutPose layoutPose = identityLayoutPose();
  if (!estimator.computePoseFromAll(layoutPose)) return false;
  pose = rowMajorFromLayoutPose(layoutPose).cast<double>();
  // Success of the estimator alone is not enough: a pose with a NaN or infinite entry is refused
  // as well.
  return pose.allFinite();
}

void CalibrationCalculcatorInternal::buildProjectionMatrix(int32_t displayWidth,
                                                           int32_t displayHeight, double cx,
                                                           double cy, double f,
                                                           Eigen::Matrix4d& projection) {
  const double corners[4][2] = {{0.0, 0.0},
                                {double(displayWidth), 0.0},
                                {double(displayWidth), double(displayHeight)},
                                {0.0, double(displayHeight)}};
  double minX = (corners[0][0] - cx) / f;
  double maxX = minX;
  double minY = (corners[0][1] - cy) / f;
  double maxY = minY;
  for (const auto& corner : corners) {
    const double x = (corner[0] - cx) / f;
    const double y = (corner[1] - cy) / f;
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
  }
  const double left = minX * kNear;
  const double right = maxX * kNear;
  const double top = minY * kNear;  // y points down: the top edge has the smallest y
  const double bottom = maxY * kNear;

  // The caller passes an uninitialised matrix and only seven entries are set below. Entry (3, 3)
  // has to stay 0 so that clip w is the eye depth alone.
  projection.setZero();
  projection(0, 0) = 2.0 * kNear / (right - left);
  // Negative, because top is less than bottom: this turns the downward y of the display into the
  // upward y of clip space, with the top edge at +1.
  projection(1, 1) = 2.0 * kNear / (top - bottom);
  // Eye z points forward (clip w = +z), so the off-axis terms take the sign that maps the
  // left and top display edges to -1 and +1.
  projection(0, 2) = -(right + left) / (right - left);
  projection(1, 2) = -(bottom + top) / (top - bottom);
  projection(2, 2) = kDepthScale;
  projection(3, 2) = 1.0;
  projection(2, 3) = kDepthOffset;
}

// Writes pose and projection only at the very end, so a false return leaves both untouched. The
// optional report is filled step by step and may hold the earlier results of a calculation that
// failed later.
bool CalibrationCalculcatorInternal::calibrate(const AlignmentSample& sampleA,
                                               const AlignmentSample& sampleB, float* pose,
                                               float* projection, Report* report) const {
  if (pose == nullptr || projection == nullptr) return false;
  Eigen::Matrix3d cameraMatrix;
  if (!initialCameraMatrix(cameraMatrix)) return false;
  if (sampleA.rectangleHeight <= 0 || sampleB.rectangleHeight <= 0) return false;

  // The loops over this array append sample A's five points, then sample B's. points3d, points2d
  // and eyePoints must share this order, since the solver stages pair them by index.
  const AlignmentSample* samples[2] = {&sampleA, &sampleB};
  std::vector<Eigen::Vector3f> points3d;
  std::vector<Eigen::Vector2f> points2d;
  for (const AlignmentSample* sample : samples) {
    if (!appendTargetPoints(*sample, points3d)) return false;
  }
  for (const AlignmentSample* sample : samples) {
    appendDisplayPoints(sample->rectangleHeight, points2d);
  }

  Eigen::Matrix4d initialPose;
  if (!estimateInitialPose(cameraMatrix, points3d, points2d, initialPose)) return false;
  if (report != nullptr) {
    // The map has Eigen's default column-major layout, unlike the row-major sample transforms.
    Eigen::Map<Eigen::Matrix4d>(report->initialPose) = initialPose;
  }

  std::vector<Eigen::Vector4d> eyePoints;
  for (const AlignmentSample* sample : samples) {
    const Eigen::Matrix4d transform = initialPose * rowMajorTransform(sample->transform);
    for (int i = 0; i < kModelPointCount; ++i) eyePoints.push_back(transform * modelPoint(i));
  }
  if (!depthsUsable(eyePoints)) return false;

  // Both stages and the final eye shift use these same rounded values, so intrinsics that stage 2
  // leaves unchanged give a shift of exactly zero.
  const float f0 = static_cast<float>(cameraMatrix(0, 0));
  const float cx0 = static_cast<float>(cameraMatrix(0, 2));
  const float cy0 = static_cast<float>(cameraMatrix(1, 2));
  const float referenceIntrinsics[3] = {f0, cx0, cy0};

  // Shared by both solves. The status of stage 1 has to be read before stage 2 runs, because it is
  // taken from the same summary.
  SolverOptions options;
  options.maxIterations = 100;
  options.linearSolverKind = 0;

  // Stage 1: pose correction (t, r) with the initial intrinsics held fixed.
  float correctionTranslation[3] = {0.0f, 0.0f, 0.0f};
  // Zero translation and zero rotation are the identity, so the solve starts at the estimator's
  // pose.
  float correctionRotation[3] = {0.0f, 0.0f, 0.0f};
  {
    LeastSquaresProblem problem;
    for (std::size_t i = 0; i < eyePoints.size(); ++i) {
      const Eigen::Vector4f point = eyePoints[i].cast<float>();
      auto* functor =
          new ReprojectionErrorPoseTinyBaal(referenceIntrinsics, points2d[i].data(), point.data());
      // The sizes {3, 3} have to match the parameter sizes in PoseCost, and the order of the
      // pointers is translation, then rotation.
      if (!problem.addResidualBlock(new PoseCost(functor),
                                    {correctionTranslation, correctionRotation}, {3, 3})) {
        return false;
      }
    }
    solveLeastSquares(options, problem);
  }
  if (report != nullptr) report->poseStatus = options.summary.status;
  if (!converged(options)) return false;

  float rotation[9];
  angleAxisToRotationMatrix(correctionRotation, rotation);
  Eigen::Matrix4d correction = Eigen::Matrix4d::Identity();
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) correction(row, column) = rotation[3 * row + column];
    correction(row, 3) = correctionTranslation[row];
  }
  // The correction was solved on points already in the eye frame, so it multiplies from the left,
  // after initialPose.
  const Eigen::Matrix4d correctedPose = correction * initialPose;
  // Stage 2 must see the points where stage 1 left them. Moving them can bring a depth to zero,
  // hence the second depth check.
  for (Eigen::Vector4d& q : eyePoints) q = correction * q;
  if (!correctedPose.allFinite() || !depthsUsable(eyePoints)) return false;

  // Stage 2: intrinsics and pixel scale; the eye moves with them.
  float focalLength = f0;
  float principalX = cx0;
  float principalY = cy0;
  float scale = 1.0f;
  {
    LeastSquaresProblem problem;
    for (std::size_t i = 0; i < eyePoints.size(); ++i) {
      const Eigen::Vector4f point = eyePoints[i].cast<float>();
      auto* functor = new ReprojectionErrorIntrinsicsTinyBaal(referenceIntrinsics,
                                                              points2d[i].data(), point.data());
      if (!problem.addResidualBlock(new IntrinsicsCost(functor),
                                    {&focalLength, &principalX, &principalY, &scale},
                                    {1, 1, 1, 1})) {
        return false;
      }
    }
    solveLeastSquares(options, problem);
  }
  if (report != nullptr) {
    report->intrinsicsStatus = options.summary.status;
    report->focalLength = focalLength;
    report->principalX = principalX;
    report->principalY = principalY;
    report->scale = scale;
  }
  if (!converged(options)) return false;
  // The scale divides every term of the shift below, so zero has to be refused along with
  // non-finite values.
  if (!std::isfinite(focalLength) || !std::isfinite(principalX) || !std::isfinite(principalY) ||
      !std::isfinite(scale) || scale == 0.0f) {
    return false;
  }

  const double s = scale;
  // The two translations add up to ((cx0 - principalX) / s, (cy0 - principalY) / s, (focalLength -
  // f0) / s). With s = 1000, a principal x going from 320 to 330 moves x by -0.01, and a focal
  // length going from 400 to 410 moves z by +0.01.
  const Eigen::Matrix4d shift = translation(-principalX / s, -principalY / s, focalLength / s) *
                                translation(cx0 / s, cy0 / s, -f0 / s);
  const Eigen::Matrix4d finalPose = shift * correctedPose;
  if (report != nullptr) {
    for (int i = 0; i < 3; ++i) report->eyeShift[i] = shift(i, 3);
  }

  Eigen::Matrix4d projectionMatrix;
  // Uses the refined intrinsics, not the initial ones: the shift in finalPose comes from the same
  // values, so pose and projection are only valid as a pair.
  buildProjectionMatrix(width, height, principalX, principalY, focalLength, projectionMatrix);
  // Last check before the outputs are touched; it also catches divisions by a zero extent or focal
  // length in buildProjectionMatrix.
  if (!finalPose.allFinite() || !projectionMatrix.allFinite()) return false;

  writeColumnMajor(finalPose, pose);
  writeColumnMajor(projectionMatrix, projection);
  return true;
}

}  // namespace velmar
