// Frame feature extraction (pyramid, blur, FAST, score, selection, orientation, descriptor) on
// 640x480 and 1280x720 grey frames with the default budget of about 384 points over 4 levels,
// whole and per level, and the descriptor step alone (vector and scalar forms); beside it
// cv::ORB detect+compute with the same point count and levels. Nulvex key points of a 1920x1080
// photograph beside cv::goodFeaturesToTrack.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bench/bench_images.h"
#include "bench/bench_photos.h"
#include "engine/features/nulvex_keypoint_detector.h"
#include "engine/foundation/compute/blur_gradient_kernels.h"
#include "engine/foundation/compute/corner_detection.h"
#include "engine/foundation/compute/feature_extraction.h"
#include "engine/foundation/compute/oriented_descriptor.h"
#include "engine/foundation/image/layer.h"

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr int kBudget = 384;

void BM_ExtractFrameFeatures(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = width == 640 ? 480 : 720;
  velmar::Layer<unsigned char> image = velmar::bench::rectanglesImage(width, height);
  std::vector<velmar::Level> levels(4);
  for (std::size_t i = 1; i < levels.size(); ++i) levels[i].subSampling = 1;
  std::vector<velmar::InterestPoint> points;
  velmar::Layer<unsigned char> descriptors;
  std::vector<int> radius = {8, 8, 4, 4};
  std::vector<int> thresholds(4, 20);
  for (auto _ : state) {
    cmp::extractFrameFeatures(false, image, levels, points, descriptors, radius, thresholds,
                              kBudget, nullptr, nullptr, false, false);
    benchmark::DoNotOptimize(points.data());
  }
  state.counters["points"] = static_cast<double>(points.size());
}
BENCHMARK(BM_ExtractFrameFeatures)->Arg(640)->Arg(1280)->Unit(benchmark::kMicrosecond);

// One level of the pipeline after the pyramid: blur, detect, score, select, describe.
void BM_ExtractLevelFeatures(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const int width = static_cast<int>(state.range(1)) >> level;
  const int height = (state.range(1) == 640 ? 480 : 720) >> level;
  velmar::Layer<unsigned char> image = velmar::bench::rectanglesImage(width, height);
  const int pixels = width * height;
  std::vector<unsigned char> blurred(image.data, image.data + pixels);
  std::vector<unsigned short> corners(pixels), selected(pixels);
  std::vector<float> scores(pixels), angles(pixels), responses(pixels);
  std::vector<short> positions(pixels);
  std::vector<unsigned char> bytes(32 * static_cast<std::size_t>(pixels / 2 + 1));
  const int budget = std::max(1, kBudget >> (2 * level));
  int kept = 0;
  for (auto _ : state) {
    cmp::binomialBlur5x5(image.data, blurred.data(), width, height);
    const int found = cmp::detectFast9(blurred.data(), corners.data(), 20, width, height, 0, 0, 0,
                                       0, nullptr, false);
    cmp::scoreMinEigen(blurred.data(), corners.data(), scores.data(), found, width);
    kept = cmp::selectCorners(corners.data(), scores.data(), selected.data(), found, 8, width,
                              height, budget);
    cmp::describeCorners(blurred.data(), scores.data(), responses.data(), selected.data(),
                         positions.data(), bytes.data(), angles.data(), kept, 1.0f, 1.0f, width);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["points"] = kept;
}
BENCHMARK(BM_ExtractLevelFeatures)
    ->ArgsProduct({{0, 1, 2, 3}, {640, 1280}})
    ->Unit(benchmark::kMicrosecond);

// Orientation and descriptor of the budget's best corners of a level-0 frame, in the SSE2 form
// and in its scalar twin.
template <bool kVector>
void describeLevelCorners(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = width == 640 ? 480 : 720;
  const velmar::Layer<unsigned char> image = velmar::bench::rectanglesImage(width, height);
  const int pixels = width * height;
  std::vector<unsigned char> blurred(image.data, image.data + pixels);
  cmp::binomialBlur5x5(image.data, blurred.data(), width, height);
  std::vector<unsigned short> corners(pixels), selected(pixels);
  std::vector<float> scores(pixels);
  const int found = cmp::detectFast9(blurred.data(), corners.data(), 20, width, height, 0, 0, 0, 0,
                                     nullptr, false);
  cmp::scoreMinEigen(blurred.data(), corners.data(), scores.data(), found, width);
  const int kept = cmp::selectCorners(corners.data(), scores.data(), selected.data(), found, 8,
                                      width, height, kBudget);
  std::vector<float> angles(kept), responses(kept);
  std::vector<short> positions(2 * kept);
  std::vector<unsigned char> bytes(32 * static_cast<std::size_t>(kept));
  for (auto _ : state) {
    (kVector ? cmp::describeCorners : cmp::describeCornersScalar)(
        blurred.data(), scores.data(), responses.data(), selected.data(), positions.data(),
        bytes.data(), angles.data(), kept, 1.0f, 1.0f, width);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["points"] = kept;
}

void BM_DescribeCorners(benchmark::State& state) { describeLevelCorners<true>(state); }
void BM_DescribeCornersScalar(benchmark::State& state) { describeLevelCorners<false>(state); }
BENCHMARK(BM_DescribeCorners)->Arg(640)->Arg(1280)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DescribeCornersScalar)->Arg(640)->Arg(1280)->Unit(benchmark::kMicrosecond);

// A street photograph scaled to 1920x1080, grey.
const velmar::Layer<unsigned char>& photo1080() {
  static const velmar::Layer<unsigned char> image =
      bench::scaledPhoto(bench::kStreetPhoto, 1920, 1080, true);
  return image;
}

// Nulvex key points with the default settings (four halving levels, each blurred): the disc
// response, 3x3 maxima, validation, grid selection and the merge into image pixels.
void BM_NulvexDetect(benchmark::State& state) {
  const velmar::Layer<unsigned char>& image = photo1080();
  if (image.width == 0) {
    state.SkipWithError("photo not found");
    return;
  }
  velmar::NulvexKeypointDetector detector;
  std::vector<velmar::InterestPoint> points;
  for (auto _ : state) {
    detector.detect(image, points, nullptr, true);
    benchmark::DoNotOptimize(points.data());
  }
  state.counters["points"] = static_cast<double>(points.size());
}
BENCHMARK(BM_NulvexDetect)->Arg(1080)->Unit(benchmark::kMillisecond);

#ifdef VELMAR_HAVE_OPENCV
// cv::ORB on the same frame and pyramid (four levels, halving), one thread. ORB gives each
// level a fixed share of nfeatures and on a 640 x 480 frame its levels fill less than their
// share (about 255 points for 384), so nfeatures is raised in steps of 8 until ORB returns at
// least as many points as ours keeps: both sides then describe the same number of points.
void BM_Peer_ExtractFrameFeatures(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = width == 640 ? 480 : 720;
  velmar::Layer<unsigned char> image = velmar::bench::rectanglesImage(width, height);
  const cv::Mat frame(height, width, CV_8UC1, image.data);
  cv::setNumThreads(1);
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;
  cv::Ptr<cv::ORB> orb;
  for (int features = kBudget; features <= 4 * kBudget; features += 8) {
    orb = cv::ORB::create(features, 2.0f, 4);
    orb->detectAndCompute(frame, cv::noArray(), keypoints, descriptors);
    if (static_cast<int>(keypoints.size()) >= kBudget) break;
  }
  for (auto _ : state) {
    orb->detectAndCompute(frame, cv::noArray(), keypoints, descriptors);
    benchmark::DoNotOptimize(descriptors.data);
  }
  state.counters["points"] = static_cast<double>(keypoints.size());
  state.counters["nfeatures"] = orb->getMaxFeatures();
}
BENCHMARK(BM_Peer_ExtractFrameFeatures)->Arg(640)->Arg(1280)->Unit(benchmark::kMicrosecond);

// The same minimum-eigenvalue corner response (7x7 window, as the detector's radius-3 disc),
// 3x3 maxima above 1% of the strongest, no distance thinning, asked for as many points as the
// detector returns; on the full-resolution image only (the detector adds three coarser
// levels), one thread.
void BM_Peer_NulvexDetect(benchmark::State& state) {
  const velmar::Layer<unsigned char>& image = photo1080();
  if (image.width == 0) {
    state.SkipWithError("photo not found");
    return;
  }
  std::vector<velmar::InterestPoint> points;
  velmar::NulvexKeypointDetector().detect(image, points, nullptr, true);
  const cv::Mat frame(image.height, image.width, CV_8UC1, image.data,
                      static_cast<size_t>(image.stride));
  cv::setNumThreads(1);
  std::vector<cv::Point2f> corners;
  for (auto _ : state) {
    cv::goodFeaturesToTrack(frame, corners, static_cast<int>(points.size()), 0.01, 0.0,
                            cv::noArray(), 7);
    benchmark::DoNotOptimize(corners.data());
  }
  state.counters["points"] = static_cast<double>(corners.size());
}
BENCHMARK(BM_Peer_NulvexDetect)->Arg(1080)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
