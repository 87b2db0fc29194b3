// Per-frame image kernels on grey camera-sized frames, with the comparable OpenCV call beside
// each one (one thread) where OpenCV is installed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/foundation/compute/blur_gradient_kernels.h"
#include "engine/foundation/compute/corner_detection.h"
#include "engine/foundation/compute/fixed_ratio_resampling.h"
#include "engine/foundation/compute/level_pyramid.h"
#include "engine/foundation/compute/yuv_conversion.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/compute/level.h"

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// The OpenCV corner peer takes this threshold and kCornerBudget too, so both sides detect and cap
// with the same numbers. kSuppressionRadius goes only to cmp::selectCorners, because cv::FAST has
// its own built-in suppression.
constexpr int kFastThreshold = 20;
constexpr int kSuppressionRadius = 4;
constexpr int kCornerBudget = 500;

// A frame with structure: overlapping rectangles of random grey over a gradient, plus mild
// noise, so corner detection finds a realistic number of corners.
std::vector<unsigned char> texturedFrame(int W, int H) {
  // The fixed seed gives the same pixels on each call with the same W and H, so a kernel and its
  // OpenCV peer, which both start from this function, work on identical input.
  std::mt19937 engine(7);
  std::vector<int> canvas(static_cast<size_t>(W) * H);
  for (int y = 0; y < H; ++y) {
    // The gradient runs from 60 at the top left to 139 at the bottom right: at 640x480 the last
    // pixel adds 1118 * 80 / 1120 = 79 in integer arithmetic.
    for (int x = 0; x < W; ++x) canvas[y * W + x] = 60 + (x + y) * 80 / (W + H);
  }
  std::uniform_int_distribution<int> column(0, W - 1), row(0, H - 1), side(8, 80), grey(0, 255);
  // The rectangle count follows the area, 204 at 640x480 and 614 at 1280x720, which keeps the
  // density of edges and corners about equal across frame sizes.
  for (int k = 0; k < W * H / 1500; ++k) {
    const int x0 = column(engine), y0 = row(engine), value = grey(engine);
    // The ends are exclusive and clipped to the frame. Since x0 <= W - 1, y0 <= H - 1 and a side
    // is at least 8, each rectangle covers one pixel or more.
    const int x1 = std::min(W, x0 + side(engine)), y1 = std::min(H, y0 + side(engine));
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) canvas[y * W + x] = value;
    }
  }
  std::uniform_int_distribution<int> noise(-3, 3);
  std::vector<unsigned char> frame(canvas.size());
  for (size_t i = 0; i < canvas.size(); ++i) {
    // The canvas holds ints so that noise can leave the byte range before the clamp: 255 + 3
    // becomes 255 here, where a byte would wrap to 2.
    frame[i] = static_cast<unsigned char>(std::clamp(canvas[i] + noise(engine), 0, 255));
  }
  return frame;
}

// Call it after the timed loop, when state.iterations() holds the number of passes. It counts
// source pixels whatever the output size, so the rates of a half-size and a full-size kernel can
// be compared.
void setPixelsProcessed(benchmark::State& state, int W, int H) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(W) * H);
}

// The order matters: width is read back as state.range(0) and height as state.range(1). Each
// benchmark that applies this runs once per pair.
void frameSizes(benchmark::internal::Benchmark* b) {
  b->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
}

void BM_HalfSample(benchmark::State& state) {
  const int W = static_cast<int>(state.range(0)), H = static_cast<int>(state.range(1));
  const std::vector<unsigned char> src = texturedFrame(W, H);
  std::vector<unsigned char> dst(static_cast<size_t>(W / 2) * (H / 2));
  for (auto _ : state) {
    cmp::halfSample(src.data(), dst.data(), W, H);
    // DoNotOptimize lets the buffer's address escape and ClobberMemory makes the compiler assume
    // that memory is read. Without the pair it could drop stores into dst that nothing else reads.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  setPixelsProcessed(state, W, H);
}
BENCHMARK(BM_HalfSample)->Apply(frameSizes);

void BM_TwoThirdsSample(benchmark::State& state) {
  const int W = static_cast<int>(state.range(0)), H = static_cast<int>(state.range(1));
  const std::vector<unsigned char> src = texturedFrame(W, H);
  // Only whole groups of three source pixels count, each giving two. 640x480 becomes 426x320, as
  // 640 / 3 is 213 and the 640th column belongs to no group.
  std::vector<unsigned char> dst(static_cast<size_t>(2 * (W / 3)) * (2 * (H / 3)));
  for (auto _ : state) {
    cmp::twoThirdsSample(src.data(), dst.data(), W, H);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  setPixelsProcessed(state, W, H);
}
BENCHMARK(BM_TwoThirdsSample)->Apply(frameSizes);

void BM_ThreeQuarterSample(benchmark::State& state) {
  const int W = static_cast<int>(state.range(0)), H = static_cast<int>(state.range(1));
  const std::vector<unsigned char> src = texturedFrame(W, H);
  // Four source pixels give three: 640x480 becomes 480x360 and 1280x720 becomes 960x540, with no
  // remainder in either direction.
  std::vector<unsigned char> dst(static_cast<size_t>(3 * (W / 4)) * (3 * (H / 4)));
  for (auto _ : state) {
    cmp::threeQuarterSample(src.data(), dst.data(), W, H);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  setPixelsProcessed(state, W, H);
}
BENCHMARK(BM_ThreeQuarterSample)->Apply(frameSizes);

void BM_BinomialBlur5x5(benchmark::State& state) {
  const int W = static_cast<int>(state.range(0)), H = static_cast<int>(state.range(1));
  const std::vector<unsigned char> src = texturedFrame(W, H);
  std::vector<unsigned char> dst(src.size());
  for (auto _ : state) {
    cmp::binomialBlur5x5(src.data(), dst.data(), W, H);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  setPixelsProcessed(state, W, H);
}
BENCHMARK(BM_BinomialBlur5x5)->Apply(frameSizes);

void BM_Scharr3x3(benchmark::State& state) {
  const int W = static_cast<int>(state.range(0)), H = static_cast<int>(state.range(1));
  const std::vector<unsigned char> src = texturedFrame(W, H);
  // Derivatives can be negative, hence signed 16-bit outputs, one value per pixel in each
  // direction.
  std::vector<short> gx(src.size()), gy(src.size());
  for (auto _ : state) {
    cmp::scharr3x3(src.data(), gx.data(), gy.data(), W, H);
    benchmark::DoNotOptimize(gx.data());
    benchmark::DoNotOptimize(gy.data());
    benchmark::ClobberMemory();
  }
  setPixelsProcessed(state, W, H);
}
BENCHMARK(BM_Scharr3x3)->Apply(frameSizes);

// Four levels, each half of the one before (level images keep their stores between frames).
void BM_BuildPyramid(benchmark::State& state) {
  const int W = static_cast<int>(state.range(0)), H = static_cast<int>(state.range(1));
  const std::vector<unsigned char> pixels = texturedFrame(W, H);
  velmar::Layer<unsigned char> image(W, H, pixels.data());
  std::vector<velmar::Level> levels(4);
  // Level 0 keeps its default subSampling because it is the input image itself; only levels 1 to 3
  // are derived. The levels live outside the loop, so later passes find them as the previous pass
  // left them.
  for (size_t i = 1; i < levels.size(); ++i) levels[i].subSampling = 1;
  levels[0].im = image;
  for (auto _ : state) {
    // The returned buffers are destroyed at the end of each pass, so the time includes releasing
    // them as well as building the pyramid.
    const std::vector<cmp::LevelBuffer> buffers = cmp::buildLevelPyramid(image, levels);
    benchmark::DoNotOptimize(buffers.data());
  }
  setPixelsProcessed(state, W, H);
}
BENCHMARK(BM_BuildPyramid)->Apply(frameSizes);

// Detection on the blurred frame, scoring and selection with the per-level budget.
void BM_DetectScoreSelectCorners(benchmark::State& state) {
  const int W = static_cast<int>(state.range(0)), H = static_cast<int>(state.range(1));
  const std::vector<unsigned char> frame = texturedFrame(W, H);
  std::vector<unsigned char> blurred = frame;
  // The blur runs once, before timing, so the figures cover detection, scoring and selection but
  // not smoothing.
  cmp::binomialBlur5x5(frame.data(), blurred.data(), W, H);
  std::vector<unsigned short> corners(frame.size()), selected(frame.size());
  std::vector<float> scores(frame.size());
  int detected = 0, kept = 0;
  for (auto _ : state) {
    // The three calls form a chain: detection fills corners and returns their number, scoring
    // writes a score for that many, and selection reads both arrays. Reordering them would use
    // stale counts or scores.
    detected = cmp::detectFast9(blurred.data(), corners.data(), kFastThreshold, W, H, 0, 0, 0, 0,
                                nullptr, false);
    cmp::scoreMinEigen(blurred.data(), corners.data(), scores.data(), detected, W);
    kept = cmp::selectCorners(corners.data(), scores.data(), selected.data(), detected,
                              kSuppressionRadius, W, H, kCornerBudget);
    benchmark::DoNotOptimize(selected.data());
  }
  // Both counters hold the result of the last pass, which is why the variables are declared
  // outside the loop.
  state.counters["detected"] = detected;
  state.counters["kept"] = kept;
  setPixelsProcessed(state, W, H);
}
BENCHMARK(BM_DetectScoreSelectCorners)->Apply(frameSizes);

// The three steps of the corner pipeline on their own.
struct CornerFixture {
  int W, H;
  std::vector<unsigned char> blurred;
  std::vector<unsigned short> corners, selected;
  std::vector<float> scores;
  int detected = 0;

  CornerFixture(int width, int height) : W(width), H(height) {
    const std::vector<unsigned char> frame = texturedFrame(W, H);
    blurred = frame;
    cmp::binomialBlur5x5(frame.data(), blurred.data(), W, H);
    corners.resize(frame.size());
    selected.resize(frame.size());
    scores.resize(frame.size());
    detected = cmp::detectFast9(blurred.data(), corners.data(), kFastThreshold, W, H, 0, 0, 0, 0,
                                nullptr, false);
    // Needs the corners and the count from the detection just above, and must come before any
    // selection, which reads these scores.
    cmp::scoreMinEigen(blurred.data(), corners.data(), scores.data(), detected, W);
  }
};

void BM_DetectFast9(benchmark::State& state) {
  CornerFixture f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(cmp::detectFast9(f.blurred.data(), f.corners.data(), kFastThreshold,
                                              f.W, f.H, 0, 0, 0, 0, nullptr, false));
  }
  setPixelsProcessed(state, f.W, f.H);
}
BENCHMARK(BM_DetectFast9)->Apply(frameSizes);

void BM_ScoreMinEigen(benchmark::State& state) {
  CornerFixture f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    cmp::scoreMinEigen(f.blurred.data(), f.corners.data(), f.scores.data(), f.detected, f.W);
    benchmark::DoNotOptimize(f.scores.data());
  }
  // Items here are corners, not pixels, since the work depends on how many were detected. The rate
  // therefore cannot be set beside that of BM_DetectFast9.
  state.SetItemsProcessed(state.iterations() * f.detected);
}
BENCHMARK(BM_ScoreMinEigen)->Apply(frameSizes);

void BM_SelectCorners(benchmark::State& state) {
  CornerFixture f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(cmp::selectCorners(f.corners.data(), f.scores.data(),
                                                f.selected.data(), f.detected, kSuppressionRadius,
                                                f.W, f.H, kCornerBudget));
  }
  // Counts the corners offered to the selection, not the ones it keeps.
  state.SetItemsProcessed(state.iterations() * f.detected);
}
BENCHMARK(BM_SelectCorners)->Apply(frameSizes);

void BM_Nv12ToRgb(benchmark::State& state) {
  const int W = static_cast<int>(state.range(0)), H = static_cast<int>(state.range(1));
  const std::vector<unsigned char> luma = texturedFrame(W, H);
  // NV12 stores one interleaved U and V pair per 2 x 2 luma block, so chroma takes half as many
  // bytes as luma: 153,600 against 307,200 at 640x480.
  std::vector<unsigned char> chroma(static_cast<size_t>(W) * (H / 2));
  std::mt19937 engine(3);
  // Values from 96 to 159 lie around the neutral 128, giving moderate colours that vary from pixel
  // pair to pixel pair.
  for (unsigned char& c : chroma) c = static_cast<unsigned char>(96 + engine() % 64);
  std::vector<unsigned char> rgb(3 * luma.size());
  for (auto _ : state) {
    cmp::nv12ToRgb(rgb.data(), luma.data(), chroma.data(), W, H);
    benchmark::DoNotOptimize(rgb.data());
    benchmark::ClobberMemory();
  }
  setPixelsProcessed(state, W, H);
}
BENCHMARK(BM_Nv12ToRgb)->Apply(frameSizes);

#ifdef VELMAR_HAVE_OPENCV

cv::Mat texturedMat(int W, int H) {
  std::vector<unsigned char> pixels = texturedFrame(W, H);
  // cv::Mat takes rows before columns. The header only borrows the vector's memory, which is freed
  // on return, so the clone is what gives the result pixels of its own.
  return cv::Mat(H, W, CV_8UC1, pixels.data()).clone();
}

struct SingleThreadedOpenCv {
  SingleThreadedOpenCv() { cv::setNumThreads(1); }
};
// Exists for its constructor's side effect: static initialisation limits OpenCV to one thread
// before the benchmarks run.
const SingleThreadedOpenCv singleThreaded;

// The same 2 x 2 box average.
void BM_Peer_HalfSample(benchmark::State& state) {
  const int W = static_cast<int>(state.range(0)), H = static_cast<int>(state.range(1));
  const cv::Mat src = texturedMat(W, H);
  cv::Mat dst(H / 2, W / 2, CV_8UC1);
  for (auto _ : state) {
    // The zero factors make resize derive the ratio from dst.size(). As dst already has the right
    // size and type, no pass reallocates it.
    cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(dst.data);
  }
  setPixelsProcessed(state, W, H);
}
BENCHMARK(BM_Peer_HalfSample)->Apply(frameSizes);

// Gaussian 5 x 5 then decimation: the usual pyramid step.
void BM_Peer_PyrDown(benchmark::State& state) {
  const int W = static_cast<int>(state.range(0)), H = static_cast<int>(state.range(1));
  const cv::Mat src = texturedMat(W, H);
  cv::Mat dst;
  for (auto _ : state) {
    cv::pyrDown(src, dst);
    benchmark::DoNotOptimize(dst.data);
  }
  setPixelsProcessed(state, W, H);
}
BENCHMARK(BM_Peer_PyrDown)->Apply(frameSizes);

void BM_Peer_TwoThirdsSample(benchmark::State& state) {
  const int W = static_cast<int>(state.range(0)), H = static_cast<int>(state.range(1));
  const cv::Mat src = texturedMat(W, H);
  // Same output size as BM_TwoThirdsSample, rows first. At 640x480 the vertical ratio is exactly
  // 1.5, but the horizontal one is 640 / 426, about 1.502, as resize spreads all 640 columns over
  // the output.
  cv::Mat dst(2 * (H / 3), 2 * (W / 3), CV_8UC1);
  for (auto _ : state) {
    cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(dst.data);
  }
  setPixelsProcessed(state, W, H);
}
BENCHMARK(BM_Peer_TwoThirdsSample)->Apply(frameSizes);

void BM_Peer_BinomialBlur5x5(benchmark::State& state) {
  const int W = static_cast<int>(state.range(0)), H = static_cast<int>(state.range(1));
  const cv::Mat src = texturedMat(W, H);
  cv::Mat dst(H, W, CV_8UC1);
  for (auto _ : state) {
    // With sigma 0 OpenCV chooses the kernel from its size; for 5 the weights are 1 4 6 4 1 over
    // 16 in each direction, which are the binomial ones.
    cv::GaussianBlur(src, dst, cv::Size(5, 5), 0);
    benchmark::DoNotOptimize(dst.data);
  }
  setPixelsProcessed(state, W, H);
}
BENCHMARK(BM_Peer_BinomialBlur5x5)->Apply(frameSizes);

void BM_Peer_Scharr3x3(benchmark::State& state) {
  const int W = static_cast<int>(state.range(0)), H = static_cast<int>(state.range(1));
  const cv::Mat src = texturedMat(W, H);
  cv::Mat gx(H, W, CV_16SC1), gy(H, W, CV_16SC1);
  for (auto _ : state) {
    // cv::Scharr yields one derivative per call, so a pass reads the frame twice, where
    // cmp::scharr3x3 fills both outputs in one call.
    cv::Scharr(src, gx, CV_16S, 1, 0);
    cv::Scharr(src, gy, CV_16S, 0, 1);
    benchmark::DoNotOptimize(gx.data);
    benchmark::DoNotOptimize(gy.data);
  }
  setPixelsProcessed(state, W, H);
}
BENCHMARK(BM_Peer_Scharr3x3)->Apply(frameSizes);

void BM_Peer_BuildPyramid(benchmark::State& state) {
  const int W = static_cast<int>(state.range(0)), H = static_cast<int>(state.range(1));
  const cv::Mat src = texturedMat(W, H);
  std::vector<cv::Mat> levels(4);
  // Shares the pixels of src instead of copying them. The other levels are allocated below, before
  // timing: 320x240, 160x120 and 80x60 for a 640x480 frame.
  levels[0] = src;
  for (size_t i = 1; i < levels.size(); ++i) {
    levels[i].create(levels[i - 1].rows / 2, levels[i - 1].cols / 2, CV_8UC1);
  }
  for (auto _ : state) {
    for (size_t i = 1; i < levels.size(); ++i) {
      // Each level is read from the one just written, so the levels must be built in ascending
      // order.
      cv::resize(levels[i - 1], levels[i], levels[i].size(), 0, 0, cv::INTER_AREA);
    }
    benchmark::DoNotOptimize(levels[3].data);
  }
  setPixelsProcessed(state, W, H);
}
BENCHMARK(BM_Peer_BuildPyramid)->Apply(frameSizes);

// FAST-9 with its own non-maximum suppression, then the strongest corners up to the budget.
void BM_Peer_DetectScoreSelectCorners(benchmark::State& state) {
  const int W = static_cast<int>(state.range(0)), H = static_cast<int>(state.range(1));
  const cv::Mat frame = texturedMat(W, H);
  cv::Mat blurred;
  cv::GaussianBlur(frame, blurred, cv::Size(5, 5), 0);
  std::vector<cv::KeyPoint> keypoints;
  for (auto _ : state) {
    cv::FAST(blurred, keypoints, kFastThreshold, true);
    // Ranks by the response cv::FAST stored, with no separate scoring step. Corners that tie with
    // the last one kept stay too, so "kept" can exceed the budget.
    cv::KeyPointsFilter::retainBest(keypoints, kCornerBudget);
    benchmark::DoNotOptimize(keypoints.data());
  }
  state.counters["kept"] = static_cast<double>(keypoints.size());
  setPixelsProcessed(state, W, H);
}
BENCHMARK(BM_Peer_DetectScoreSelectCorners)->Apply(frameSizes);

void BM_Peer_Nv12ToRgb(benchmark::State& state) {
  const int W = static_cast<int>(state.range(0)), H = static_cast<int>(state.range(1));
  std::vector<unsigned char> pixels = texturedFrame(W, H);
  // OpenCV expects NV12 as one single-channel image, the chroma rows below the luma: 480 + 240 =
  // 720 rows for a 640x480 frame.
  cv::Mat yuv(H + H / 2, W, CV_8UC1);
  std::copy(pixels.begin(), pixels.end(), yuv.data);
  std::mt19937 engine(3);
  // Starts right after the luma, which works because a newly allocated Mat is continuous. The seed
  // and formula match BM_Nv12ToRgb, so both convert the same chroma bytes.
  for (size_t i = pixels.size(); i < yuv.total(); ++i) yuv.data[i] = 96 + engine() % 64;
  cv::Mat rgb(H, W, CV_8UC3);
  for (auto _ : state) {
    cv::cvtColor(yuv, rgb, cv::COLOR_YUV2RGB_NV12);
    benchmark::DoNotOptimize(rgb.data);
  }
  setPixelsProcessed(state, W, H);
}
BENCHMARK(BM_Peer_Nv12ToRgb)->Apply(frameSizes);

#endif  // VELMAR_HAVE_OPENCV

}  // namespace

BENCHMARK_MAIN();
