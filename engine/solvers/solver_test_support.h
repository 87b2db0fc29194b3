/*
 * Provides cost functions with their Jacobians, a pose update that composes rotations, and random
 * scenes that project true points through true poses and add pixel noise. A scene only holds data;
 * a test turns each observation into a residual block with the matching cost function. Pose blocks
 * hold the translation first and then an axis-angle vector, which rotationFromVector turns into a
 * matrix for the costs, the update and the scenes alike. Scene values come from one seeded
 * generator in sequence, so an extra draw changes everything drawn after it.
 */
#pragma once

// Synthetic least-squares problems with known ground truth, shared by the solver and
// minimiser tests (test-only header).

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "engine/solvers/cost_function.h"

namespace velmar::testing {

// r = A x - b over one block of A.cols() parameters; Jacobian A.
class LinearCost : public CostFunction {
 public:
  // The row count is read from a_, since a has already been moved from. b needs as many entries as
  // a has rows.
  LinearCost(Eigen::MatrixXf a, Eigen::VectorXf b) : a_(std::move(a)), b_(std::move(b)) {
    residualSize = static_cast<int32_t>(a_.rows());
  }
  bool evaluate(const float* const* parameters, float* residuals,
                float* const* jacobianRows) const override {
    Eigen::Map<const Eigen::VectorXf> x(parameters[0], a_.cols());
    if (residuals != nullptr) Eigen::Map<Eigen::VectorXf>(residuals, a_.rows()) = a_ * x - b_;
    // With a single parameter block there is one pointer per residual. The first one decides for
    // all rows: null there means that no derivatives are wanted.
    if (jacobianRows != nullptr && jacobianRows[0] != nullptr) {
      for (Eigen::Index i = 0; i < a_.rows(); ++i) {
        Eigen::Map<Eigen::RowVectorXf>(jacobianRows[i], a_.cols()) = a_.row(i);
      }
    }
    return true;
  }

 private:
  Eigen::MatrixXf a_;
  Eigen::VectorXf b_;
};

// One observation y of the model exp(m t + c); parameter block (m, c).
class ExponentialCost : public CostFunction {
 public:
  ExponentialCost(double t, double y) : t_(t), y_(y) { residualSize = 1; }
  bool evaluate(const float* const* parameters, float* residuals,
                float* const* jacobianRows) const override {
    const double m = parameters[0][0];
    const double c = parameters[0][1];
    const double model = std::exp(m * t_ + c);
    // The residual is observation minus model, which is why both derivatives below are negative.
    // For t = 2 and m = c = 0 the model is 1 and the Jacobian row is (-2, -1).
    if (residuals != nullptr) residuals[0] = static_cast<float>(y_ - model);
    if (jacobianRows != nullptr && jacobianRows[0] != nullptr) {
      jacobianRows[0][0] = static_cast<float>(-t_ * model);
      jacobianRows[0][1] = static_cast<float>(-model);
    }
    return true;
  }

 private:
  double t_;
  double y_;
};

inline Eigen::Matrix3d rotationFromVector(const Eigen::Vector3d& w) {
  const double angle = w.norm();
  if (angle < 1e-12) return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(angle, w / angle).toRotationMatrix();
}

// Pinhole reprojection error of a world point through pose block (t, w):
// X_c = R(w) X + t, u = f X_c.x / X_c.z + c. Derivatives by central differences in double.
class PoseReprojectionCost : public CostFunction {
 public:
  PoseReprojectionCost(const Eigen::Vector3d& world, const Eigen::Vector2d& observed)
      : world_(world), observed_(observed) {
    residualSize = 2;
  }
  // Also used by PoseScene to make its observations, so apart from noise and outliers the
  // residuals vanish at the true pose. A camera-space point (1, 0, 5) lands at u = 500 * 1 / 5 +
  // 320 = 420, v = 320. The depth must not be 0.
  static Eigen::Vector2d project(const std::array<double, 6>& pose, const Eigen::Vector3d& x) {
    const Eigen::Vector3d camera =
        rotationFromVector(Eigen::Vector3d(pose[3], pose[4], pose[5])) * x +
        Eigen::Vector3d(pose[0], pose[1], pose[2]);
    return Eigen::Vector2d(kFocal * camera.x() / camera.z() + kCenter,
                           kFocal * camera.y() / camera.z() + kCenter);
  }
  bool evaluate(const float* const* parameters, float* residuals,
                float* const* jacobianRows) const override {
    std::array<double, 6> pose;
    for (int i = 0; i < 6; ++i) pose[i] = parameters[0][i];
    if (residuals != nullptr) {
      const Eigen::Vector2d r = project(pose, world_) - observed_;
      residuals[0] = static_cast<float>(r.x());
      residuals[1] = static_cast<float>(r.y());
    }
    if (jacobianRows != nullptr && jacobianRows[0] != nullptr) {
      for (int j = 0; j < 6; ++j) {
        std::array<double, 6> plus = pose;
        std::array<double, 6> minus = pose;
        // Moves one parameter by 1e-6 to each side, hence the division by 2e-6. Double is needed:
        // near 1 a float could resolve such a step only to about an eighth. For j from 3 to 5 the
        // step is added to w itself, so this Jacobian belongs with a plain additive update and not
        // with LeftRotationUpdate.
        plus[j] += 1e-6;
        minus[j] -= 1e-6;
        const Eigen::Vector2d d = (project(plus, world_) - project(minus, world_)) / 2e-6;
        jacobianRows[0][j] = static_cast<float>(d.x());
        jacobianRows[1][j] = static_cast<float>(d.y());
      }
    }
    return true;
  }

  static constexpr double kFocal = 500.0;
  static constexpr double kCenter = 320.0;

 private:
  Eigen::Vector3d world_;
  Eigen::Vector2d observed_;
};

// A camera pose with `count` points in front of it; `outlierEvery` > 0 replaces every
// such observation by one displaced by 40 to 80 pixels. Noise is Gaussian, in pixels.
struct PoseScene {
  // The rotation is small, about 0.14 rad, so points drawn at depths 4 to 8 stay in front of this
  // camera.
  std::array<double, 6> truePose{0.1, -0.2, 0.3, 0.05, -0.1, 0.08};
  std::vector<Eigen::Vector3d> world;
  std::vector<Eigen::Vector2d> observed;
  std::vector<bool> outlier;

  PoseScene(int count, double noise, int outlierEvery, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> lateral(-2.0, 2.0);
    std::uniform_real_distribution<double> depth(4.0, 8.0);
    std::uniform_real_distribution<double> displacement(40.0, 80.0);
    std::uniform_real_distribution<double> angle(0.0, 6.283185307179586);
    std::normal_distribution<double> gaussian(0.0, noise);
    for (int i = 0; i < count; ++i) {
      const Eigen::Vector3d x(lateral(random), lateral(random), depth(random));
      Eigen::Vector2d uv = PoseReprojectionCost::project(truePose, x);
      uv += Eigen::Vector2d(gaussian(random), gaussian(random));
      // Index 0 is an outlier whenever outliers are on: with outlierEvery = 4 and 10 points, they
      // are 0, 4 and 8. The test for > 0 comes first and so prevents a modulo by zero.
      const bool isOutlier = outlierEvery > 0 && i % outlierEvery == 0;
      if (isOutlier) {
        // Only outliers draw an angle and a distance, so another outlierEvery also changes the
        // later points of the same seed.
        const double a = angle(random);
        uv += displacement(random) * Eigen::Vector2d(std::cos(a), std::sin(a));
      }
      world.push_back(x);
      observed.push_back(uv);
      outlier.push_back(isOutlier);
    }
  }
};

// Pose update (t, w): t + dt, and the rotation dw composed on the left, R' = exp(dw) R(w).
class LeftRotationUpdate : public ParameterUpdateFunction {
 public:
  LeftRotationUpdate() { size = 6; }
  void apply(const float* x, const float* delta, float* xNew) const override {
    for (int i = 0; i < 3; ++i) xNew[i] = x[i] + delta[i];
    const Eigen::Matrix3d rotation =
        rotationFromVector(Eigen::Vector3d(delta[3], delta[4], delta[5])) *
        rotationFromVector(Eigen::Vector3d(x[3], x[4], x[5]));
    // The product goes back to axis-angle form with an angle from 0 to pi, so w may jump to the
    // equivalent shorter vector. For example, w = (0, 3, 0) with a step of (0, 0.5, 0) gives 3.5
    // rad about y, stored as roughly (0, -2.783, 0).
    const Eigen::AngleAxisd axisAngle(rotation);
    const Eigen::Vector3d w = axisAngle.angle() * axisAngle.axis();
    for (int i = 0; i < 3; ++i) xNew[3 + i] = static_cast<float>(w[i]);
  }
};

// Reprojection error of a point block (3) through a pose block (6, LeftRotationUpdate):
// X_c = R(w) X + t, u = f X_c.x / X_c.z + c; analytic Jacobian (pose columns are
// derivatives by the left-composed step).
class BundleReprojectionCost : public CostFunction {
 public:
  explicit BundleReprojectionCost(const Eigen::Vector2d& observed) : observed_(observed) {
    residualSize = 2;
  }
  bool evaluate(const float* const* parameters, float* residuals,
                float* const* jacobianRows) const override {
    // The order is fixed: pose block first, point block second. Callers must add the blocks in
    // that order, with sizes 6 and 3.
    const float* pose = parameters[0];
    const float* point = parameters[1];
    const Eigen::Matrix3d rotation = rotationFromVector(Eigen::Vector3d(pose[3], pose[4], pose[5]));
    const Eigen::Vector3d rotated = rotation * Eigen::Vector3d(point[0], point[1], point[2]);
    const Eigen::Vector3d camera = rotated + Eigen::Vector3d(pose[0], pose[1], pose[2]);
    const double inverseDepth = 1.0 / camera.z();
    if (residuals != nullptr) {
      residuals[0] =
          static_cast<float>(kFocal * camera.x() * inverseDepth + kCenter - observed_.x());
      residuals[1] =
          static_cast<float>(kFocal * camera.y() * inverseDepth + kCenter - observed_.y());
    }
    if (jacobianRows == nullptr) return true;
    Eigen::Matrix<double, 2, 3> projection;
    // Derivative of the pixel by the camera-space point. At (1, 0, 5) the first row is (100, 0,
    // -20): f / z = 500 / 5 and -f x / z^2 = -500 / 25.
    projection << kFocal * inverseDepth, 0.0, -kFocal * camera.x() * inverseDepth * inverseDepth,
        0.0, kFocal * inverseDepth, -kFocal * camera.y() * inverseDepth * inverseDepth;
    Eigen::Matrix3d skew;
    // Cross-product matrix of the rotated point. A small left rotation dw moves that point by dw x
    // rotated = -skew * dw, hence the minus sign in the pose columns. It is built from rotated and
    // not from camera because the update leaves the translation out of the rotation.
    skew << 0.0, -rotated.z(), rotated.y(), rotated.z(), 0.0, -rotated.x(), -rotated.y(),
        rotated.x(), 0.0;
    Eigen::Matrix<double, 2, 6> poseJacobian;
    poseJacobian << projection, -projection * skew;
    const Eigen::Matrix<double, 2, 3> pointJacobian = projection * rotation;
    for (int row = 0; row < 2; ++row) {
      // Rows are ordered block by block: 0 and 1 for the pose, 2 and 3 for the point. Each pointer
      // is tested by itself, so one block's derivatives can be left out while the other's are
      // written.
      if (jacobianRows[row] != nullptr) {
        for (int j = 0; j < 6; ++j) jacobianRows[row][j] = static_cast<float>(poseJacobian(row, j));
      }
      if (jacobianRows[2 + row] != nullptr) {
        for (int j = 0; j < 3; ++j) {
          jacobianRows[2 + row][j] = static_cast<float>(pointJacobian(row, j));
        }
      }
    }
    return true;
  }

  static constexpr double kFocal = 500.0;
  static constexpr double kCenter = 320.0;

 private:
  Eigen::Vector2d observed_;
};

// Cameras on an arc looking at a cloud of points, with Gaussian pixel noise; `poses` and
// `points` hold perturbed starting values (pose 0 exact). Every point is seen by every
// camera, or by `viewsPerPoint` consecutive cameras when that is positive.
struct BundleScene {
  std::vector<std::array<float, 6>> truePoses;
  std::vector<std::array<float, 3>> truePoints;
  std::vector<std::array<float, 6>> poses;
  std::vector<std::array<float, 3>> points;
  struct Observation {
    int pose;
    int point;
    Eigen::Vector2d pixel;
  };
  std::vector<Observation> observations;

  BundleScene(int poseCount, int pointCount, double noise, unsigned seed, int viewsPerPoint = 0) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> cloud(-1.5, 1.5);
    std::normal_distribution<double> pixelNoise(0.0, noise);
    std::normal_distribution<double> perturbation(0.0, 1.0);
    // The yaw runs evenly from -0.4 to 0.4 rad; with 8 poses the step is 0.8 / 7, about 0.114. The
    // max() avoids a division by zero for a single pose, which then gets -0.4.
    for (int c = 0; c < poseCount; ++c) {
      // Camera centre on an arc around the cloud at depth 6, looking at the origin.
      const double yaw = -0.4 + 0.8 * c / std::max(poseCount - 1, 1);
      const Eigen::Matrix3d rotation = rotationFromVector(Eigen::Vector3d(0.0, yaw, 0.0));
      const Eigen::Vector3d centre(6.0 * std::sin(yaw), 0.1 * c, -6.0 * std::cos(yaw));
      // The centre must map to zero under X_c = R X + t, hence t = -R * centre. Here this works
      // out to (0, -0.1 c, 6), so the world origin lies at depth 6 for every camera.
      const Eigen::Vector3d t = -rotation * centre;
      const Eigen::AngleAxisd axisAngle(rotation);
      const Eigen::Vector3d w = axisAngle.angle() * axisAngle.axis();
      truePoses.push_back({static_cast<float>(t.x()), static_cast<float>(t.y()),
                           static_cast<float>(t.z()), static_cast<float>(w.x()),
                           static_cast<float>(w.y()), static_cast<float>(w.z())});
    }
    for (int p = 0; p < pointCount; ++p) {
      truePoints.push_back({static_cast<float>(cloud(random)), static_cast<float>(cloud(random)),
                            static_cast<float>(cloud(random))});
    }
    for (int c = 0; c < poseCount; ++c) {
      // Pixels are computed from the stored float poses and points, not from the double values
      // above, so rounding the ground truth adds no error to the observations.
      const auto& pose = truePoses[c];
      const Eigen::Matrix3d rotation =
          rotationFromVector(Eigen::Vector3d(pose[3], pose[4], pose[5]));
      for (int p = 0; p < pointCount; ++p) {
        if (viewsPerPoint > 0 && viewsPerPoint < poseCount) {
          // Spreads the windows of cameras over the points. With 8 poses and 3 views there are 6
          // possible starts, so point 7 starts at 7 % 6 = 1 and is seen by cameras 1, 2 and 3.
          const int first = p % (poseCount - viewsPerPoint + 1);
          if (c < first || c >= first + viewsPerPoint) continue;
        }
        const auto& point = truePoints[p];
        const Eigen::Vector3d camera = rotation * Eigen::Vector3d(point[0], point[1], point[2]) +
                                       Eigen::Vector3d(pose[0], pose[1], pose[2]);
        const Eigen::Vector2d pixel(BundleReprojectionCost::kFocal * camera.x() / camera.z() +
                                        BundleReprojectionCost::kCenter,
                                    BundleReprojectionCost::kFocal * camera.y() / camera.z() +
                                        BundleReprojectionCost::kCenter);
        observations.push_back(
            {c, p, pixel + Eigen::Vector2d(pixelNoise(random), pixelNoise(random))});
      }
    }
    poses = truePoses;
    points = truePoints;
    // Starts at 1 so that a test can hold pose 0 constant at its true value. The offsets move
    // pixels by a few units: 0.005 rad times the focal length of 500 is 2.5 pixels, and so is 0.03
    // at depth 6.
    for (std::size_t c = 1; c < poses.size(); ++c) {
      for (int i = 0; i < 3; ++i) poses[c][i] += static_cast<float>(0.02 * perturbation(random));
      for (int i = 3; i < 6; ++i) poses[c][i] += static_cast<float>(0.005 * perturbation(random));
    }
    for (auto& point : points) {
      for (float& value : point) value += static_cast<float>(0.03 * perturbation(random));
    }
  }
};

}  // namespace velmar::testing
