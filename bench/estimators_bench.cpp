// Pose refinement from tracking points: the least-squares estimator (robust, Tukey) and the
// M-estimator on 100 and 300 points with 0.5 px noise and 20 % outliers, from a start pose
// 5 degrees and 5 % of the distance off. Beside them, where installed, OpenCV's
// Levenberg-Marquardt PnP refinement (no robust loss) and a pose-only Ceres problem with the
// same Tukey threshold. Every row reports its final error: the RMS reprojection error of the
// true inliers at the refined pose, in pixels.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/estimators/bundle_baal.h"
#include "engine/estimators/m_estimator.h"
#include "engine/estimators/pose_estimation_test_support.h"

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#endif

#ifdef VELMAR_HAVE_CERES
#include <ceres/ceres.h>
#include <ceres/rotation.h>
#endif

namespace {

using velmar::TrackingPoint;
using velmar::testing::TrackingScene;

constexpr float kFx = 500.0f;
constexpr float kFy = 510.0f;
constexpr float kCx = 320.0f;
constexpr float kCy = 240.0f;
constexpr double kLossScale = 2.5;
constexpr double kTukeyThreshold = 1.2 * kLossScale;  // pixels, as the closing phase uses
constexpr int kIterations = 50;

TrackingScene makeScene(int count) {
  return velmar::testing::makeTrackingScene(velmar::testing::makeCamera(kFx, kFy), count, 0.5f,
                                            0.2f, 42u);
}

TooN::SE3<float> startPose(const TrackingScene& scene) {
  return velmar::testing::perturbedPose(scene.truePose, 5.0f, 0.05f);
}

// RMS reprojection error of the true inliers under (R, t).
double finalError(const TrackingScene& scene, const TooN::SE3<float>& pose) {
  double sum = 0.0;
  int count = 0;
  for (std::size_t i = 0; i < scene.points.size(); ++i) {
    if (scene.isOutlier[i]) continue;
    const TooN::Vector<3, float> p = pose * scene.points[i]->worldPos;
    const double du = kFx * p[0] / p[2] + kCx - scene.points[i]->pixFound[0];
    const double dv = kFy * p[1] / p[2] + kCy - scene.points[i]->pixFound[1];
    sum += du * du + dv * dv;
    ++count;
  }
  return std::sqrt(sum / count);
}

void runEstimator(benchmark::State& state, velmar::EstimatorInterface& estimator) {
  TrackingScene scene = makeScene(static_cast<int>(state.range(0)));
  const TooN::SE3<float> start = startPose(scene);
  TooN::SE3<float> pose = start;
  velmar::EstimationResult result;
  for (auto _ : state) {
    for (TrackingPoint* point : scene.points) point->found = true;
    pose = start;
    benchmark::DoNotOptimize(estimator.estimatePose(scene.frame, scene.points, pose, result));
  }
  state.counters["final_error_px"] = finalError(scene, pose);
  state.counters["inliers"] = result.inlierCount;
}

void BM_BundleBaalPose(benchmark::State& state) {
  velmar::BundleBaal estimator;
  estimator.setRobust(true);
  estimator.robustLossKind = 3;
  estimator.robustLossScale = kLossScale;
  estimator.iterations = kIterations;
  runEstimator(state, estimator);
}
BENCHMARK(BM_BundleBaalPose)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);

void BM_MEstimatorPose(benchmark::State& state) {
  velmar::MEstimator estimator;
  estimator.iterations = kIterations;
  runEstimator(state, estimator);
}
BENCHMARK(BM_MEstimatorPose)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);

#ifdef VELMAR_HAVE_OPENCV

void runOpenCvRefine(benchmark::State& state) {
  const TrackingScene scene = makeScene(static_cast<int>(state.range(0)));
  std::vector<cv::Point3f> world;
  std::vector<cv::Point2f> image;
  for (const TrackingPoint* point : scene.points) {
    world.emplace_back(point->worldPos[0], point->worldPos[1], point->worldPos[2]);
    image.emplace_back(point->pixFound[0], point->pixFound[1]);
  }
  const cv::Mat cameraMatrix = (cv::Mat_<double>(3, 3) << kFx, 0, kCx, 0, kFy, kCy, 0, 0, 1);
  const TooN::SE3<float> start = startPose(scene);
  const TooN::Vector<3, float> w = start.get_rotation().ln();
  const TooN::Vector<3, float> t = start.get_translation();
  cv::Mat rvec;
  cv::Mat tvec;
  const cv::TermCriteria criteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, kIterations,
                                  FLT_EPSILON);
  for (auto _ : state) {
    rvec = (cv::Mat_<double>(3, 1) << w[0], w[1], w[2]);
    tvec = (cv::Mat_<double>(3, 1) << t[0], t[1], t[2]);
    cv::solvePnPRefineLM(world, image, cameraMatrix, cv::noArray(), rvec, tvec, criteria);
  }
  const TooN::SE3<float> refined(
      TooN::SO3<float>(TooN::makeVector(static_cast<float>(rvec.at<double>(0)),
                                        static_cast<float>(rvec.at<double>(1)),
                                        static_cast<float>(rvec.at<double>(2)))),
      TooN::makeVector(static_cast<float>(tvec.at<double>(0)),
                       static_cast<float>(tvec.at<double>(1)),
                       static_cast<float>(tvec.at<double>(2))));
  state.counters["final_error_px"] = finalError(scene, refined);
}

void BM_Peer_BundleBaalPoseOpenCvLm(benchmark::State& state) { runOpenCvRefine(state); }
BENCHMARK(BM_Peer_BundleBaalPoseOpenCvLm)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
void BM_Peer_MEstimatorPoseOpenCvLm(benchmark::State& state) { runOpenCvRefine(state); }
BENCHMARK(BM_Peer_MEstimatorPoseOpenCvLm)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);

#endif  // VELMAR_HAVE_OPENCV

#ifdef VELMAR_HAVE_CERES

// Pinhole reprojection of one world point over (angle-axis, translation).
struct PoseReprojection {
  double world[3];
  double observed[2];

  template <typename T>
  bool operator()(const T* pose, T* residuals) const {
    const T point[3] = {T(world[0]), T(world[1]), T(world[2])};
    T camera[3];
    ceres::AngleAxisRotatePoint(pose, point, camera);
    for (int i = 0; i < 3; ++i) camera[i] += pose[3 + i];
    residuals[0] = T(kFx) * camera[0] / camera[2] + T(kCx) - T(observed[0]);
    residuals[1] = T(kFy) * camera[1] / camera[2] + T(kCy) - T(observed[1]);
    return true;
  }
};

void runCeresRefine(benchmark::State& state) {
  const TrackingScene scene = makeScene(static_cast<int>(state.range(0)));
  const TooN::SE3<float> start = startPose(scene);
  const TooN::Vector<3, float> w = start.get_rotation().ln();
  const TooN::Vector<3, float> t = start.get_translation();
  ceres::Solver::Options options;
  options.linear_solver_type = ceres::DENSE_NORMAL_CHOLESKY;
  options.max_num_iterations = kIterations;
  options.num_threads = 1;
  options.logging_type = ceres::SILENT;
  double pose[6];
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      pose[i] = w[i];
      pose[3 + i] = t[i];
    }
    ceres::Problem problem;
    for (const TrackingPoint* point : scene.points) {
      auto* cost = new ceres::AutoDiffCostFunction<PoseReprojection, 2, 6>(
          new PoseReprojection{{point->worldPos[0], point->worldPos[1], point->worldPos[2]},
                               {point->pixFound[0], point->pixFound[1]}});
      problem.AddResidualBlock(cost, new ceres::TukeyLoss(kTukeyThreshold), pose);
    }
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
  }
  const TooN::SE3<float> refined(
      TooN::SO3<float>(TooN::makeVector(static_cast<float>(pose[0]), static_cast<float>(pose[1]),
                                        static_cast<float>(pose[2]))),
      TooN::makeVector(static_cast<float>(pose[3]), static_cast<float>(pose[4]),
                       static_cast<float>(pose[5])));
  state.counters["final_error_px"] = finalError(scene, refined);
}

void BM_Peer_BundleBaalPoseCeres(benchmark::State& state) { runCeresRefine(state); }
BENCHMARK(BM_Peer_BundleBaalPoseCeres)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
void BM_Peer_MEstimatorPoseCeres(benchmark::State& state) { runCeresRefine(state); }
BENCHMARK(BM_Peer_MEstimatorPoseCeres)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);

#endif  // VELMAR_HAVE_CERES

}  // namespace

BENCHMARK_MAIN();
