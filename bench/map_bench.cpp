// Key-frame construction from a camera frame (feature pyramid, features and descriptors,
// gradient images) on 640x480 and 1280x720 grey frames, and the cost of a read and a write
// hold of the map's reader/writer lock, alone and with readers on other threads, and
// training the descriptor forest as a map does on load (one set per point, 16 trees) on
// random, identical and one-bit-apart descriptors. Peers: cv::buildPyramid + cv::Scharr +
// cv::ORB over the same levels and point count, and std::shared_mutex holds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <shared_mutex>
#include <vector>

#include "bench/bench_images.h"
#include "engine/foundation/image/layer.h"
#include "engine/map/key_frame.h"
#include "engine/map/random_forest.h"
#include "engine/map/read_write_access.h"

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr int kBudget = 384;

int frameHeight(int width) { return width == 640 ? 480 : 720; }

// A new key frame per camera frame, as the tracker manager makes them: the frame becomes
// level 0, then the features (and with them the pyramid) and the gradient images.
void BM_KeyFrameConstruction(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const velmar::Layer<unsigned char> frame =
      velmar::bench::rectanglesImage(width, frameHeight(width));
  std::vector<int> thresholds(4, 20);
  std::size_t points = 0;
  for (auto _ : state) {
    const velmar::KeyFrame keyFrame;
    keyFrame.level(0).im = frame;
    keyFrame.extractFeatures(true, 8, kBudget, true, thresholds, 1, nullptr, nullptr, true, -1.0);
    keyFrame.buildGradientImages();
    points = keyFrame->featurePoints.size();
    benchmark::DoNotOptimize(keyFrame->gradientImages.data());
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_KeyFrameConstruction)->Arg(640)->Arg(1280)->Unit(benchmark::kMicrosecond);

#ifdef VELMAR_HAVE_OPENCV
// The same steps with OpenCV on one thread: a four-level halving pyramid, Scharr x and y per
// level, ORB detect+compute with the same point budget.
void BM_Peer_KeyFrameConstruction(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  velmar::Layer<unsigned char> image = velmar::bench::rectanglesImage(width, frameHeight(width));
  const cv::Mat frame(image.height, width, CV_8UC1, image.data);
  cv::setNumThreads(1);
  cv::Ptr<cv::ORB> orb = cv::ORB::create(kBudget, 2.0f, 4);
  std::vector<cv::Mat> pyramid;
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;
  for (auto _ : state) {
    cv::buildPyramid(frame, pyramid, 3);
    std::vector<std::pair<cv::Mat, cv::Mat>> gradients;
    for (const cv::Mat& level : pyramid) {
      cv::Mat gx, gy;
      cv::Scharr(level, gx, CV_16S, 1, 0);
      cv::Scharr(level, gy, CV_16S, 0, 1);
      gradients.emplace_back(gx, gy);
    }
    orb->detectAndCompute(frame, cv::noArray(), keypoints, descriptors);
    benchmark::DoNotOptimize(descriptors.data);
    benchmark::DoNotOptimize(gradients.data());
  }
  state.counters["points"] = static_cast<double>(keypoints.size());
}
BENCHMARK(BM_Peer_KeyFrameConstruction)->Arg(640)->Arg(1280)->Unit(benchmark::kMicrosecond);
#endif

struct LockedObject : velmar::ReadWriteInternal, velmar::ReadWriteAccess<LockedObject> {};

// One read hold taken and released; with several threads all of them read the same lock.
void BM_ReadHold(benchmark::State& state) {
  static LockedObject object;
  for (auto _ : state) {
    LockedObject::Reader reader(object);
    benchmark::DoNotOptimize(&reader);
  }
}
BENCHMARK(BM_ReadHold)->Threads(1)->Threads(4)->UseRealTime();

void BM_WriteHold(benchmark::State& state) {
  static LockedObject object;
  for (auto _ : state) {
    LockedObject::Writer writer(object);
    benchmark::DoNotOptimize(&writer);
  }
}
BENCHMARK(BM_WriteHold)->Threads(1)->Threads(4)->UseRealTime();

void BM_Peer_ReadHold(benchmark::State& state) {
  static std::shared_mutex mutex;
  for (auto _ : state) {
    std::shared_lock<std::shared_mutex> reader(mutex);
    benchmark::DoNotOptimize(&reader);
  }
}
BENCHMARK(BM_Peer_ReadHold)->Threads(1)->Threads(4)->UseRealTime();

void BM_Peer_WriteHold(benchmark::State& state) {
  static std::shared_mutex mutex;
  for (auto _ : state) {
    std::unique_lock<std::shared_mutex> writer(mutex);
    benchmark::DoNotOptimize(&writer);
  }
}
BENCHMARK(BM_Peer_WriteHold)->Threads(1)->Threads(4)->UseRealTime();

// Forest training over state.range(0) descriptors of 8 words, one set each, as a map trains
// its forest on load; state.range(1): 0 random, 1 all identical, 2 one bit apart each.
// Repeated descriptors should cost about what random ones do.
void BM_ForestTraining(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::mt19937 generator(11);
  std::vector<std::vector<uint32_t>> sets(count);
  for (std::vector<uint32_t>& words : sets) {
    words.assign(8, 0x5A5A5A5Au);
    if (state.range(1) == 0) {
      for (uint32_t& word : words) word = generator();
    } else if (state.range(1) == 2) {
      const uint32_t bit = generator() % 256;
      words[bit / 32] ^= 1u << (bit % 32);
    }
  }
  for (auto _ : state) {
    velmar::RandomForest forest(8, 16, 1000);
    forest.train(sets, -1);
    benchmark::DoNotOptimize(forest.forest.data());
  }
}
BENCHMARK(BM_ForestTraining)
    ->ArgsProduct({{1000, 8000}, {0, 1, 2}})
    ->Args({64000, 0})
    ->Args({64000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
