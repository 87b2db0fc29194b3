// RANSAC PnP on synthetic correspondences with 30 % gross outliers, beside OpenCV's
// solvePnPRansac (EPnP) where OpenCV is installed. Counters report the pose error of the last
// run (rotation in milliradians, translation in per mille of the depth), the hypotheses per run
// and the time per hypothesis. Ours runs a fixed number of hypotheses; OpenCV stops adaptively,
// so BM_Peer_PnpRansacFixed asks it for confidence 1.0, which keeps it at the same maximum.
#include <benchmark/benchmark.h>

#include <cmath>

#include "engine/estimators/pnp_ransac_estimator.h"
#include "engine/estimators/pnp_test_support.h"
#include "engine/foundation/compute/random_engine.h"

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#endif

namespace {

using velmar::testing::makePnpScene;
using velmar::testing::PnpScene;
using velmar::testing::rotationError;

constexpr float kOutlierFraction = 0.3f;
constexpr float kPixelNoise = 0.5f;
constexpr int kIterations = 300;

void reportError(benchmark::State& state, const PnpScene& scene, const Eigen::Matrix3f& rotation,
                 const Eigen::Vector3f& translation) {
  state.counters["rot_mrad"] = 1000.0 * rotationError(rotation, scene.rotation);
  state.counters["trans_permille"] =
      1000.0 * (translation - scene.translation).norm() / scene.translation.norm();
}

// Hypotheses per run and seconds per hypothesis, from the total over all runs.
void reportHypotheses(benchmark::State& state, double totalHypotheses) {
  state.counters["hypotheses"] =
      benchmark::Counter(totalHypotheses, benchmark::Counter::kAvgIterations);
  state.counters["time_per_hypothesis"] = benchmark::Counter(
      totalHypotheses, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PnpRansac(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const PnpScene scene = makePnpScene(count, kPixelNoise, kOutlierFraction, 77u);
  const std::vector<float> weights(static_cast<std::size_t>(count), 1.0f);
  velmar::engineRandomEngine().seed(1);
  velmar::LayoutPose pose{};
  double hypotheses = 0.0;
  for (auto _ : state) {
    velmar::PnpRansacEstimator estimator(scene.cameraMatrix(), scene.worldPoints, scene.imagePoints,
                                         weights);
    estimator.setParameters(0.99f, 8, kIterations, 6, 0.4f, 5.991f, true, false);
    std::vector<bool> mask;
    int inliers = 0;
    float threshold = 0.0f;
    benchmark::DoNotOptimize(estimator.run(pose, mask, inliers, threshold));
    hypotheses += estimator.iterationCounter();
  }
  const velmar::RowMajorPose matrix = velmar::rowMajorFromLayoutPose(pose);
  reportError(state, scene, matrix.topLeftCorner<3, 3>(), matrix.topRightCorner<3, 1>());
  reportHypotheses(state, hypotheses);
}
BENCHMARK(BM_PnpRansac)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_EpnpFromAll(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const PnpScene scene = makePnpScene(count, kPixelNoise, 0.0f, 78u);
  velmar::LayoutPose pose{};
  for (auto _ : state) {
    velmar::PnpRansacEstimator estimator(scene.cameraMatrix(), scene.worldPoints, scene.imagePoints,
                                         {});
    benchmark::DoNotOptimize(estimator.computePoseFromAll(pose));
  }
  const velmar::RowMajorPose matrix = velmar::rowMajorFromLayoutPose(pose);
  reportError(state, scene, matrix.topLeftCorner<3, 3>(), matrix.topRightCorner<3, 1>());
}
BENCHMARK(BM_EpnpFromAll)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

#ifdef VELMAR_HAVE_OPENCV
// solvePnPRansac at `confidence` and `threshold` (pixels); the iteration count it ends with is not
// exposed.
void runPeerPnpRansac(benchmark::State& state, double confidence, float threshold) {
  const int count = static_cast<int>(state.range(0));
  const PnpScene scene = makePnpScene(count, kPixelNoise, kOutlierFraction, 77u);
  std::vector<cv::Point3f> world;
  std::vector<cv::Point2f> image;
  for (int i = 0; i < count; ++i) {
    const auto& w = scene.worldPoints[static_cast<std::size_t>(i)];
    const auto& p = scene.imagePoints[static_cast<std::size_t>(i)];
    world.emplace_back(w.x(), w.y(), w.z());
    image.emplace_back(p.x(), p.y());
  }
  const cv::Matx33d camera(PnpScene::kFu, 0, PnpScene::kUc, 0, PnpScene::kFv, PnpScene::kVc, 0, 0,
                           1);
  cv::Mat rvec;
  cv::Mat tvec;
  cv::setRNGSeed(1);
  for (auto _ : state) {
    std::vector<int> inliers;
    benchmark::DoNotOptimize(cv::solvePnPRansac(world, image, camera, cv::noArray(), rvec, tvec,
                                                false, kIterations, threshold, confidence, inliers,
                                                cv::SOLVEPNP_EPNP));
  }
  cv::Mat rotation;
  cv::Rodrigues(rvec, rotation);
  Eigen::Matrix3f r;
  Eigen::Vector3f t;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column)
      r(row, column) = float(rotation.at<double>(row, column));
    t(row) = float(tvec.at<double>(row));
  }
  reportError(state, scene, r, t);
}

void BM_Peer_PnpRansac(benchmark::State& state) { runPeerPnpRansac(state, 0.99, 8.0f); }
BENCHMARK(BM_Peer_PnpRansac)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

// OpenCV takes confidences below 1 only. At the largest one, log(1 - p) = -36.7, its adaptive
// count stays at the maximum of 300 while the inlier share w it counts has
// 300 (-log(1 - w^5)) <= 36.7, i.e. w <= 0.649: a 1-pixel threshold counts about 60 % here
// (0.7 clean x 0.86 within 1 pixel at 0.5-pixel noise). Every hypothesis still projects all
// points, so the time per hypothesis compares with ours.
void BM_Peer_PnpRansacFixed(benchmark::State& state) {
  runPeerPnpRansac(state, std::nextafter(1.0, 0.0), 1.0f);
  reportHypotheses(state,
                   static_cast<double>(kIterations) * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Peer_PnpRansacFixed)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
