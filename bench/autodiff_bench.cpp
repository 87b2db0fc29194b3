// Automatic differentiation runs inside every linearisation of the display calibration: one
// jet evaluation per residual block. BM_PoseResidual and BM_PoseJacobian time one evaluation
// of the pose reprojection block without and with its 2 x 6 Jacobian (jets of 6
// derivatives), BM_IntrinsicsJacobian the intrinsics block (jets of 4); BM_Calibrate/<noise>
// times one whole eye calibration from two synthetic samples (noise in hundredths of a pixel
// of alignment error). Where Ceres is installed, BM_Peer_PoseJacobian evaluates the same
// residual through ceres::AutoDiffCostFunction.
#include <array>
#include <cmath>
#include <random>

#include <benchmark/benchmark.h>
#include <Eigen/Geometry>

#include "engine/solvers/angle_axis.h"
#include "engine/calibration/calibration_calculator.h"
#include "engine/solvers/cost_function_with_auto_diff.h"
#include "engine/solvers/reprojection_functors.h"

#ifdef VELMAR_HAVE_CERES
#include <ceres/autodiff_cost_function.h>
#include <ceres/rotation.h>
#endif

namespace {

using velmar::CostFunctionWithAutoDiff;
using velmar::ReprojectionErrorIntrinsicsTinyBaal;
using velmar::ReprojectionErrorPoseTinyBaal;

// Focal length first, then the x and y of the image centre, all in pixels, as the Ceres residual
// below uses them. The focal length matches what makeSample computes for a 1280 x 720 image.
const float kIntrinsics[3] = {2740.45f, 640.0f, 360.0f};
const float kObservation[2] = {500.0f, 300.0f};
// A homogeneous point: the Ceres residual divides the first three values by the fourth.
const float kPoint[4] = {0.4f, -0.3f, 7.0f, 1.0f};
const float kTranslation[3] = {0.01f, -0.02f, 0.03f};
const float kRotation[3] = {0.002f, -0.001f, 0.003f};

// Passing null for the Jacobian rows asks for the residuals alone, which gives the base cost to
// set against BM_PoseJacobian.
void BM_PoseResidual(benchmark::State& state) {
  const CostFunctionWithAutoDiff<ReprojectionErrorPoseTinyBaal, 2, 3, 3> cost(
      new ReprojectionErrorPoseTinyBaal(kIntrinsics, kObservation, kPoint));
  // Translation comes first and rotation second, the same order as in the Ceres peer. Both blocks
  // hold three floats, so swapping them would still compile.
  const float* parameters[2] = {kTranslation, kRotation};
  float residuals[2];
  for (auto _ : state) {
    cost.evaluate(parameters, residuals, nullptr);
    benchmark::DoNotOptimize(residuals);
  }
}
BENCHMARK(BM_PoseResidual);

void BM_PoseJacobian(benchmark::State& state) {
  const CostFunctionWithAutoDiff<ReprojectionErrorPoseTinyBaal, 2, 3, 3> cost(
      new ReprojectionErrorPoseTinyBaal(kIntrinsics, kObservation, kPoint));
  const float* parameters[2] = {kTranslation, kRotation};
  float residuals[2];
  // The 2 x 6 Jacobian is handed over as four rows of three floats, one row for each pair of
  // residual and parameter block.
  float jacobian[4][3];
  float* rows[4] = {jacobian[0], jacobian[1], jacobian[2], jacobian[3]};
  for (auto _ : state) {
    cost.evaluate(parameters, residuals, rows);
    benchmark::DoNotOptimize(jacobian);
  }
}
BENCHMARK(BM_PoseJacobian);

// Here every parameter is a block of its own with size 1. Two residuals by four blocks give eight
// rows of a single float each, hence the eight pointers.
void BM_IntrinsicsJacobian(benchmark::State& state) {
  const CostFunctionWithAutoDiff<ReprojectionErrorIntrinsicsTinyBaal, 2, 1, 1, 1, 1> cost(
      new ReprojectionErrorIntrinsicsTinyBaal(kIntrinsics, kObservation, kPoint));
  const float values[4] = {2700.0f, 650.0f, 355.0f, 1.2f};
  const float* parameters[4] = {&values[0], &values[1], &values[2], &values[3]};
  float residuals[2];
  float jacobian[8];
  float* rows[8] = {&jacobian[0], &jacobian[1], &jacobian[2], &jacobian[3],
                    &jacobian[4], &jacobian[5], &jacobian[6], &jacobian[7]};
  for (auto _ : state) {
    cost.evaluate(parameters, residuals, rows);
    benchmark::DoNotOptimize(jacobian);
  }
}
BENCHMARK(BM_IntrinsicsJacobian);

#ifdef VELMAR_HAVE_CERES
// The template lets Ceres call this with plain doubles or with its jets. Constants are wrapped in
// T so that they enter the calculation with zero derivatives.
struct CeresPoseResidual {
  template <typename T>
  bool operator()(const T* translation, const T* rotation, T* residuals) const {
    const T p[3] = {T(kPoint[0] / kPoint[3]), T(kPoint[1] / kPoint[3]), T(kPoint[2] / kPoint[3])};
    T q[3];
    ceres::AngleAxisRotatePoint(rotation, p, q);
    for (int i = 0; i < 3; ++i) q[i] += translation[i];
    // Dividing by q[2] after adding the centre times q[2] gives focal * x / z + centre, so q[2]
    // must not be zero. With the constants above q is about (0.404, -0.333, 7.030), which projects
    // to about (797, 230) and leaves residuals of about -297 and 70.
    residuals[0] =
        T(kObservation[0]) - (T(kIntrinsics[0]) * q[0] + T(kIntrinsics[1]) * q[2]) / q[2];
    residuals[1] =
        T(kObservation[1]) - (T(kIntrinsics[0]) * q[1] + T(kIntrinsics[2]) * q[2]) / q[2];
    return true;
  }
};

// Ceres works in doubles, so the float inputs are widened first. Each block gets its own 2 x 3
// Jacobian, stored row by row, and the cost function owns and deletes the functor.
void BM_Peer_PoseJacobian(benchmark::State& state) {
  ceres::AutoDiffCostFunction<CeresPoseResidual, 2, 3, 3> cost(new CeresPoseResidual);
  const double translation[3] = {kTranslation[0], kTranslation[1], kTranslation[2]};
  const double rotation[3] = {kRotation[0], kRotation[1], kRotation[2]};
  const double* parameters[2] = {translation, rotation};
  double residuals[2];
  double jt[6];
  double jr[6];
  double* jacobians[2] = {jt, jr};
  for (auto _ : state) {
    cost.Evaluate(parameters, residuals, jacobians);
    benchmark::DoNotOptimize(jt);
    benchmark::DoNotOptimize(jr);
  }
}
BENCHMARK(BM_Peer_PoseJacobian);
#endif

// Two alignments of an eye at a known pose: the target fronto-parallel where its image is
// the displayed rectangle, perturbed by about `noisePixels` at the corners.
velmar::CalibrationCalculcator::AlignmentSample makeSample(int rectangleHeight, double noisePixels,
                                                           std::mt19937& random) {
  // Half the image diagonal, about 734.3 pixels, over the tangent of 15 degrees gives a focal
  // length of about 2740.45 pixels.
  const double f =
      0.5 * std::sqrt(1280.0 * 1280.0 + 720.0 * 720.0) / std::tan(15.0 * 3.141592653589793 / 180.0);
  // At this depth a target 0.75 units high appears exactly rectangleHeight pixels high: a height
  // of 300 puts it at about 6.85 units, and 150 at twice that.
  const double depth = f * 0.75 / rectangleHeight;
  // Converts pixels to units at that depth. Half a pixel at a height of 300 becomes 0.00125 units.
  // The noise shifts the target sideways only, and its depth stays exact.
  std::normal_distribution<double> normal(0.0, noisePixels * depth / f);
  Eigen::Matrix4d targetInEye = Eigen::Matrix4d::Identity();
  targetInEye.topRightCorner<3, 1>() = Eigen::Vector3d(normal(random), normal(random), depth);
  Eigen::Matrix4d eyePose = Eigen::Matrix4d::Identity();
  eyePose.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(0.13, Eigen::Vector3d(0.4, -0.8, 0.3).normalized()).toRotationMatrix();
  eyePose.topRightCorner<3, 1>() = Eigen::Vector3d(0.25, -0.15, 0.1);
  // Solves targetInEye = eyePose * transform for the transform. The eye pose is the same in every
  // call, so it is what two samples have in common.
  const Eigen::Matrix4d transform = eyePose.inverse() * targetInEye;
  velmar::CalibrationCalculcator::AlignmentSample sample{};
  // Copies row by row, so the translation lands in elements 3, 7 and 11. Eigen stores matrices by
  // column, and a plain memory copy would transpose the result.
  for (int i = 0; i < 16; ++i) sample.transform[i] = transform(i / 4, i % 4);
  sample.rectangleHeight = rectangleHeight;
  return sample;
}

// The fixed seed gives the same samples in every run. Both draw from one generator, so the order
// of the two makeSample calls matters too.
void BM_Calibrate(benchmark::State& state) {
  std::mt19937 random(3);
  const double noise = static_cast<double>(state.range(0)) / 100.0;
  const auto a = makeSample(300, noise, random);
  const auto b = makeSample(150, noise, random);
  const auto* handleA = &a;
  const auto* handleB = &b;
  // The 30 degrees and the image size must agree with the 15 degree half angle and the 1280 x 720
  // in makeSample, or the samples would describe a different display.
  const velmar::CalibrationCalculcator calculator(30.0f, 1280, 720, 4);
  float pose[16];
  float projection[16];
  for (auto _ : state) {
    benchmark::DoNotOptimize(calculator.calculate(&handleA, &handleB, pose, projection));
  }
}
BENCHMARK(BM_Calibrate)->Arg(0)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
