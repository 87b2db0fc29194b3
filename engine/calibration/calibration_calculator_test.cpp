#include "engine/calibration/calibration_calculator.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/solvers/solver_options.h"

namespace velmar {
namespace {

using AlignmentSample = CalibrationCalculcator::AlignmentSample;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr float kFieldOfView = 30.0f;
const double kF0 =
    0.5 * std::sqrt(1280.0 * 1280.0 + 720.0 * 720.0) / std::tan(15.0 * 3.141592653589793 / 180.0);

struct EyeIntrinsics {
  double f;
  double cx;
  double cy;
};

// Tracking camera to eye, with a rotation that is not symmetric.
Eigen::Matrix4d knownEyePose() {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(0.13, Eigen::Vector3d(0.4, -0.8, 0.3).normalized()).toRotationMatrix();
  pose.topRightCorner<3, 1>() = Eigen::Vector3d(0.25, -0.15, 0.1);
  return pose;
}

const std::array<Eigen::Vector4d, 5> kModel = {
    Eigen::Vector4d(-0.5, -0.375, 0, 1), Eigen::Vector4d(0.5, -0.375, 0, 1),
    Eigen::Vector4d(0.5, 0.375, 0, 1), Eigen::Vector4d(-0.5, 0.375, 0, 1),
    Eigen::Vector4d(0, 0, 0, 1)};

// An alignment recorded by an eye with intrinsics `eye` at `eyePose`: the target sits
// fronto-parallel in the eye frame where its image is exactly the displayed rectangle.
// With noise, its eye-frame pose is perturbed by about `noisePixels` at the corners.
AlignmentSample makeSample(const Eigen::Matrix4d& eyePose, const EyeIntrinsics& eye,
                           int rectangleHeight, double noisePixels = 0.0,
                           std::mt19937* random = nullptr) {
  const double widthPixels = rectangleHeight / 0.75;
  const double depth = eye.f / widthPixels;
  Eigen::Matrix4d targetInEye = Eigen::Matrix4d::Identity();
  targetInEye.topRightCorner<3, 1>() = Eigen::Vector3d(
      (kWidth / 2.0 - eye.cx) * depth / eye.f, (kHeight / 2.0 - eye.cy) * depth / eye.f, depth);
  if (noisePixels > 0.0) {
    std::normal_distribution<double> normal(0.0, 1.0);
    const double unitsPerPixel = depth / eye.f;
    const Eigen::Vector3d shift(normal(*random) * noisePixels * unitsPerPixel,
                                normal(*random) * noisePixels * unitsPerPixel,
                                normal(*random) * noisePixels * depth / (widthPixels / 2.0));
    // A corner 0.625 units from the centre moves by 0.625 * angle units.
    const double angleSigma = noisePixels * unitsPerPixel / 0.625;
    const Eigen::Vector3d angles(normal(*random) * angleSigma, normal(*random) * angleSigma,
                                 normal(*random) * angleSigma);
    Eigen::Matrix4d perturbation = Eigen::Matrix4d::Identity();
    perturbation.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(angles.norm(), angles.normalized()).toRotationMatrix();
    perturbation.topRightCorner<3, 1>() = shift;
    targetInEye = targetInEye * perturbation;
  }
  const Eigen::Matrix4d transform = eyePose.inverse() * targetInEye;
  AlignmentSample sample{};
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column)
      sample.transform[4 * row + column] = transform(row, column);
  }
  sample.rectangleHeight = rectangleHeight;
  return sample;
}

Eigen::Matrix4d rowMajor(const AlignmentSample& sample) {
  Eigen::Matrix4d m;
  for (int i = 0; i < 16; ++i) m(i / 4, i % 4) = sample.transform[i];
  return m;
}

Eigen::Matrix4d columnMajor(const float* values) {
  Eigen::Matrix4d m;
  for (int i = 0; i < 16; ++i) m(i % 4, i / 4) = values[i];
  return m;
}

std::vector<Eigen::Vector2d> displayPoints(const AlignmentSample& a, const AlignmentSample& b) {
  std::vector<Eigen::Vector2f> points;
  const CalibrationCalculcatorInternal worker(kFieldOfView, kWidth, kHeight);
  worker.appendDisplayPoints(a.rectangleHeight, points);
  worker.appendDisplayPoints(b.rectangleHeight, points);
  std::vector<Eigen::Vector2d> result;
  for (const auto& p : points) result.push_back(p.cast<double>());
  return result;
}

// RMS pixel distance between the displayed points and the target points mapped through
// `project` (camera-frame point to display pixel).
double rmsError(const AlignmentSample& a, const AlignmentSample& b,
                const std::function<Eigen::Vector2d(const Eigen::Vector4d&)>& project) {
  const std::vector<Eigen::Vector2d> expected = displayPoints(a, b);
  double sum = 0.0;
  int index = 0;
  for (const AlignmentSample* sample : {&a, &b}) {
    for (const Eigen::Vector4d& x : kModel) {
      sum += (project(rowMajor(*sample) * x) - expected[index++]).squaredNorm();
    }
  }
  return std::sqrt(sum / index);
}

// Display pixel of a camera-frame point through the calibration outputs.
Eigen::Vector2d throughOutputs(const float* pose, const float* projection,
                               const Eigen::Vector4d& cameraPoint) {
  const Eigen::Vector4d clip = columnMajor(projection) * (columnMajor(pose) * cameraPoint);
  const double x = clip.x() / clip.w();
  const double y = clip.y() / clip.w();
  return {(x + 1.0) / 2.0 * kWidth, (1.0 - y) / 2.0 * kHeight};
}

double rotationAngleBetween(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
  const Eigen::Matrix3d relative = a.topLeftCorner<3, 3>().transpose() * b.topLeftCorner<3, 3>();
  return Eigen::AngleAxisd(relative).angle();
}

TEST(CalibrationCalculatorTest, InitialIntrinsicsAndDisplayPoints) {
  const CalibrationCalculcatorInternal worker(kFieldOfView, kWidth, kHeight);
  Eigen::Matrix3d k;
  ASSERT_TRUE(worker.initialCameraMatrix(k));
  EXPECT_NEAR(k(0, 0), 2740.45, 0.01);
  EXPECT_DOUBLE_EQ(k(0, 0), kF0);
  EXPECT_DOUBLE_EQ(k(1, 1), kF0);
  EXPECT_EQ(k(0, 2), 640.0);
  EXPECT_EQ(k(1, 2), 360.0);
  EXPECT_EQ(k(2, 2), 1.0);
  EXPECT_EQ(k(0, 1), 0.0);

  std::vector<Eigen::Vector2f> points;
  worker.appendDisplayPoints(300, points);
  const std::vector<Eigen::Vector2f> expected = {
      {440, 210}, {840, 210}, {840, 510}, {440, 510}, {640, 360}};
  ASSERT_EQ(points.size(), expected.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(points[i], expected[i]) << "point " << i;
  }
}

TEST(CalibrationCalculatorTest, RejectsUnusableDisplaySettings) {
  struct Case {
    float fieldOfView;
    int width;
    int height;
  };
  const Case cases[] = {{30.0f, 0, 720},     {30.0f, 1280, -1},
                        {0.0f, 1280, 720},   {180.0f, 1280, 720},
                        {-10.0f, 1280, 720}, {std::numeric_limits<float>::quiet_NaN(), 1280, 720}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fieldOfView << " " << c.width << "x" << c.height);
    Eigen::Matrix3d k;
    EXPECT_FALSE(
        CalibrationCalculcatorInternal(c.fieldOfView, c.width, c.height).initialCameraMatrix(k));
  }
}

TEST(CalibrationCalculatorTest, CentredProjectionConstants) {
  Eigen::Matrix4d projection;
  CalibrationCalculcatorInternal::buildProjectionMatrix(kWidth, kHeight, kWidth / 2.0,
                                                        kHeight / 2.0, kF0, projection);
  float values[16];
  for (int i = 0; i < 16; ++i) values[i] = static_cast<float>(projection(i % 4, i / 4));
  EXPECT_EQ(values[8], 0.0f);
  EXPECT_EQ(values[9], 0.0f);
  EXPECT_EQ(std::bit_cast<uint32_t>(values[10]), 0x3f8000a8u);
  EXPECT_EQ(values[10], 1.0000200271606445f);
  EXPECT_EQ(values[11], 1.0f);
  EXPECT_EQ(std::bit_cast<uint32_t>(values[14]), 0xbdcccd53u);
  EXPECT_EQ(values[14], -0.10000099986791611f);
  for (int i : {1, 2, 3, 4, 6, 7, 12, 13, 15}) EXPECT_EQ(values[i], 0.0f) << "index " << i;
  EXPECT_NEAR(values[0], 2.0 * kF0 / kWidth, 1e-6);
  EXPECT_NEAR(values[5], -2.0 * kF0 / kHeight, 1e-6);
}

// A point seen by the pinhole (f, cx, cy) at pixel (u, v) lands there through the
// projection, for principal points away from the centre too.
TEST(CalibrationCalculatorTest, ProjectionMapsEyePointsToTheirPixels) {
  const EyeIntrinsics cases[] = {{kF0, 640, 360}, {2500, 600, 390}, {3000, 700, 330}};
  const Eigen::Vector3d eyePoints[] = {{0.3, -0.2, 5.0}, {-1.1, 0.4, 9.0}, {0.0, 0.0, 2.0}};
  for (const EyeIntrinsics& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.f << " " << k.cx << " " << k.cy);
    Eigen::Matrix4d projection;
    CalibrationCalculcatorInternal::buildProjectionMatrix(kWidth, kHeight, k.cx, k.cy, k.f,
                                                          projection);
    for (const Eigen::Vector3d& p : eyePoints) {
      const Eigen::Vector4d clip = projection * p.homogeneous();
      EXPECT_DOUBLE_EQ(clip.w(), p.z());
      const double u = (clip.x() / clip.w() + 1.0) / 2.0 * kWidth;
      const double v = (1.0 - clip.y() / clip.w()) / 2.0 * kHeight;
      EXPECT_NEAR(u, k.f * p.x() / p.z() + k.cx, 1e-9);
      EXPECT_NEAR(v, k.f * p.y() / p.z() + k.cy, 1e-9);
    }
  }
}

TEST(CalibrationCalculatorTest, ExactSamplesKeepTheInitialIntrinsicsAndPnpPose) {
  const Eigen::Matrix4d eyePose = knownEyePose();
  const AlignmentSample a = makeSample(eyePose, {kF0, 640, 360}, 300);
  const AlignmentSample b = makeSample(eyePose, {kF0, 640, 360}, 150);

  const CalibrationCalculcatorInternal worker(kFieldOfView, kWidth, kHeight);
  CalibrationCalculcatorInternal::Report report;
  float pose[16];
  float projection[16];
  ASSERT_TRUE(worker.calibrate(a, b, pose, projection, &report));

  EXPECT_EQ(report.poseStatus, 3);
  EXPECT_EQ(report.intrinsicsStatus, 3);
  EXPECT_EQ(report.focalLength, static_cast<float>(kF0));
  EXPECT_EQ(report.principalX, 640.0f);
  EXPECT_EQ(report.principalY, 360.0f);
  EXPECT_EQ(report.scale, 1.0f);
  for (double shift : report.eyeShift) EXPECT_EQ(shift, 0.0);
  // The float PnP pose is off by up to 5e-4 units in depth, so the pose stage takes steps
  // until the cost falls below the threshold (status 3); it moves the pose onto the truth.
  const Eigen::Matrix4d result = columnMajor(pose);
  const Eigen::Map<const Eigen::Matrix4d> initialPose(report.initialPose);
  EXPECT_LT((result - initialPose).cwiseAbs().maxCoeff(), 1e-3);
  // A transposed PnP rotation would be off by 15 degrees.
  EXPECT_LT(rotationAngleBetween(result, eyePose), 1e-5);
  EXPECT_LT((result.topRightCorner<3, 1>() - eyePose.topRightCorner<3, 1>()).norm(), 1e-5);

  // Through calculate() with handles, the same outputs.
  const AlignmentSample* handleA = &a;
  const AlignmentSample* handleB = &b;
  float poseAgain[16];
  float projectionAgain[16];
  ASSERT_TRUE(CalibrationCalculcator(kFieldOfView, kWidth, kHeight, 4)
                  .calculate(&handleA, &handleB, poseAgain, projectionAgain));
  EXPECT_EQ(std::memcmp(pose, poseAgain, sizeof pose), 0);
  EXPECT_EQ(std::memcmp(projection, projectionAgain, sizeof projection), 0);
  EXPECT_EQ(projection[8], 0.0f);
  EXPECT_EQ(projection[9], 0.0f);
}

// Samples with about 0.5 px of alignment error, eye intrinsics as assumed: the eye pose is
// recovered within 0.5 degrees and 0.05 target units (the target is 1.0 wide, 7 to 14
// units away), and the outputs reproject the samples at least as well as the PnP pose.
TEST(CalibrationCalculatorTest, NoisySamplesRecoverTheEyePose) {
  const Eigen::Matrix4d eyePose = knownEyePose();
  const EyeIntrinsics eye = {kF0, 640, 360};
  for (unsigned seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const AlignmentSample a = makeSample(eyePose, eye, 300, 0.5, &random);
    const AlignmentSample b = makeSample(eyePose, eye, 150, 0.5, &random);
    float pose[16];
    float projection[16];
    CalibrationCalculcatorInternal::Report report;
    ASSERT_TRUE(CalibrationCalculcatorInternal(kFieldOfView, kWidth, kHeight)
                    .calibrate(a, b, pose, projection, &report));
    const Eigen::Matrix4d result = columnMajor(pose);
    EXPECT_LT(rotationAngleBetween(result, eyePose) * 180.0 / 3.141592653589793, 0.5);
    EXPECT_LT((result.topRightCorner<3, 1>() - eyePose.topRightCorner<3, 1>()).norm(), 0.05);

    const Eigen::Map<const Eigen::Matrix4d> initialPose(report.initialPose);
    const double pnpError = rmsError(a, b, [&](const Eigen::Vector4d& x) {
      const Eigen::Vector4d q = initialPose * x;
      return Eigen::Vector2d(kF0 * q.x() / q.z() + 640, kF0 * q.y() / q.z() + 360);
    });
    const double outputError = rmsError(
        a, b, [&](const Eigen::Vector4d& x) { return throughOutputs(pose, projection, x); });
    EXPECT_LE(outputError, pnpError + 1e-3);
  }
}

// The eye's true intrinsics differ from the assumed ones: the calibration must reproject the
// samples through its outputs no worse than the initial PnP pose with the assumed intrinsics.
TEST(CalibrationCalculatorTest, OtherIntrinsicsReprojectNoWorseThanPnp) {
  const EyeIntrinsics cases[] = {{0.9 * kF0, 655, 350}, {1.1 * kF0, 620, 372}, {kF0, 670, 360}};
  const Eigen::Matrix4d eyePose = knownEyePose();
  for (const EyeIntrinsics& eye : cases) {
    SCOPED_TRACE(::testing::Message() << eye.f << " " << eye.cx << " " << eye.cy);
    std::mt19937 random(11);
    const AlignmentSample a = makeSample(eyePose, eye, 300, 0.5, &random);
    const AlignmentSample b = makeSample(eyePose, eye, 150, 0.5, &random);
    float pose[16];
    float projection[16];
    CalibrationCalculcatorInternal::Report report;
    ASSERT_TRUE(CalibrationCalculcatorInternal(kFieldOfView, kWidth, kHeight)
                    .calibrate(a, b, pose, projection, &report));
    const Eigen::Map<const Eigen::Matrix4d> initialPose(report.initialPose);
    const double pnpError = rmsError(a, b, [&](const Eigen::Vector4d& x) {
      const Eigen::Vector4d q = initialPose * x;
      return Eigen::Vector2d(kF0 * q.x() / q.z() + 640, kF0 * q.y() / q.z() + 360);
    });
    const double outputError = rmsError(
        a, b, [&](const Eigen::Vector4d& x) { return throughOutputs(pose, projection, x); });
    EXPECT_LE(outputError, pnpError + 1e-3) << "PnP " << pnpError << " px";
  }
}

// Every failure returns false and leaves both outputs as they were.
TEST(CalibrationCalculatorTest, FailuresLeaveOutputsUntouched) {
  const Eigen::Matrix4d eyePose = knownEyePose();
  const AlignmentSample good = makeSample(eyePose, {kF0, 640, 360}, 300);
  const AlignmentSample other = makeSample(eyePose, {kF0, 640, 360}, 150);

  AlignmentSample atInfinity = good;
  for (int column = 0; column < 4; ++column) atInfinity.transform[12 + column] = 0.0;
  AlignmentSample noRectangle = other;
  noRectangle.rectangleHeight = 0;
  AlignmentSample notFinite = other;
  notFinite.transform[3] = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    const AlignmentSample* a;
    const AlignmentSample* b;
    bool nullHandle;
    int width;
  };
  const std::vector<Case> cases = {
      {"null handle", &good, &other, true, kWidth},
      {"null sample", nullptr, &other, false, kWidth},
      {"point at infinity (y3 = 0)", &atInfinity, &other, false, kWidth},
      {"zero rectangle height", &good, &noRectangle, false, kWidth},
      {"non-finite transform", &good, &notFinite, false, kWidth},
      {"zero display width", &good, &other, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float pose[16];
    float projection[16];
    for (int i = 0; i < 16; ++i) pose[i] = projection[i] = 42.0f + i;
    const CalibrationCalculcator calculator(kFieldOfView, c.width, kHeight, 4);
    const AlignmentSample* handleA = c.a;
    const AlignmentSample* handleB = c.b;
    EXPECT_FALSE(
        calculator.calculate(c.nullHandle ? nullptr : &handleA, &handleB, pose, projection));
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(pose[i], 42.0f + i);
      EXPECT_EQ(projection[i], 42.0f + i);
    }
  }
  const AlignmentSample* handleA = &good;
  const AlignmentSample* handleB = &other;
  float projection[16];
  EXPECT_FALSE(CalibrationCalculcator(kFieldOfView, kWidth, kHeight, 4)
                   .calculate(&handleA, &handleB, nullptr, projection));
}

// Samples the calculation cannot use past its initial pose or its pose stage. Each is
// refused with both outputs untouched, and the report shows where the calculation stopped:
// no initial pose when the PnP estimator finds none, or the pose stage's status 5 when it
// does not converge within its iteration limit.
TEST(CalibrationCalculatorTest, FailedStagesAreReportedAndLeaveOutputsUntouched) {
  const Eigen::Matrix4d eyePose = knownEyePose();
  const AlignmentSample good = makeSample(eyePose, {kF0, 640, 360}, 300);
  const AlignmentSample other = makeSample(eyePose, {kF0, 640, 360}, 150);

  AlignmentSample collapsed = other;  // every target point maps to the target's centre
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) collapsed.transform[4 * row + column] = 0.0;
  }
  AlignmentSample oversized = good;  // a rectangle a thousand times the display's height
  oversized.rectangleHeight = 1000000;
  AlignmentSample remote = other;  // finite in single precision, too far for the PnP solve
  remote.transform[3] = 1e38;

  struct Case {
    std::string name;
    const AlignmentSample* a;
    const AlignmentSample* b;
    bool initialPose;  // the PnP estimator found one
    int poseStatus;
  };
  const std::vector<Case> cases = {
      {"target collapsed to a point", &good, &collapsed, true, kUnfinished},
      {"rectangle beyond the display", &oversized, &other, true, kUnfinished},
      {"target beyond the PnP solve's range", &good, &remote, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float pose[16];
    float projection[16];
    for (int i = 0; i < 16; ++i) pose[i] = projection[i] = 42.0f + i;
    CalibrationCalculcatorInternal::Report report;
    EXPECT_FALSE(CalibrationCalculcatorInternal(kFieldOfView, kWidth, kHeight)
                     .calibrate(*c.a, *c.b, pose, projection, &report));
    const AlignmentSample* handleA = c.a;
    const AlignmentSample* handleB = c.b;
    EXPECT_FALSE(CalibrationCalculcator(kFieldOfView, kWidth, kHeight, 4)
                     .calculate(&handleA, &handleB, pose, projection));
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(pose[i], 42.0f + i);
      EXPECT_EQ(projection[i], 42.0f + i);
    }
    const Eigen::Map<const Eigen::Matrix4d> initialPose(report.initialPose);
    if (c.initialPose) {
      EXPECT_TRUE(initialPose.allFinite());
      EXPECT_EQ(initialPose(3, 3), 1.0);
    } else {
      EXPECT_TRUE(initialPose.isZero(0.0));
      // The target points themselves were usable: the PnP solve is what failed.
      std::vector<Eigen::Vector3f> points;
      EXPECT_TRUE(CalibrationCalculcatorInternal::appendTargetPoints(*c.a, points));
      EXPECT_TRUE(CalibrationCalculcatorInternal::appendTargetPoints(*c.b, points));
    }
    EXPECT_EQ(report.poseStatus, c.poseStatus);
    EXPECT_EQ(report.intrinsicsStatus, -1);
  }
}

}  // namespace
}  // namespace velmar
