// The patch tracker and the SLAM descriptor tracker search about a hundred 8x8 patches per
// frame in small windows; the patch tracker also aligns its whole target template densely once
// per frame. Both run on a photograph: patches are cut at corner-like places and searched in
// 18x18 windows around them (shifted by a few pixels); the template (a 640x480 target, aligned
// at 80x60) is aligned to a 320x240 level rendered 1.5 degrees off its pose. Where OpenCV is
// installed, cv::matchTemplate (TM_CCOEFF_NORMED, plus the peak search) scores the same windows
// and cv::findTransformECC (homography, the same 10 iterations) aligns the same images from the
// same start.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <TooN/se3.h>
#include <benchmark/benchmark.h>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/image/image_conversion.h"
#include "bench/bench_photos.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/image/resampling.h"
#include "engine/tracking/patch_correlation.h"
#include "engine/tracking/patch_tracker.h"
#include "engine/tracking/patch_tracker_test_support.h"
#include "engine/tracking/sub_pixel_search.h"
#include "engine/tracking/template_optimizer.h"

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#endif

namespace {

using velmar::Layer;

constexpr int kPatchSide = 8;
constexpr int kWindowSide = 18;

// A grey photograph of the repository's photo folder.
Layer<unsigned char> photo(const std::string& name) { return bench::photo(name, true); }

// Patches cut from the photograph and the 18x18 windows they are searched in.
struct PatchScene {
  Layer<unsigned char> image;
  std::vector<std::array<unsigned char, kPatchSide * kPatchSide>> patches;
  std::vector<const unsigned char*> windows;

  explicit PatchScene(int count) : image(photo("astronaut.png")) {
    for (int i = 0; static_cast<int>(patches.size()) < count; ++i) {
      const int x = 20 + (i * 37) % (image.width - 40);
      const int y = 20 + (i * 53) % (image.height - 40);
      std::array<unsigned char, kPatchSide * kPatchSide> patch{};
      for (int r = 0; r < kPatchSide; ++r) {
        for (int c = 0; c < kPatchSide; ++c) patch[r * kPatchSide + c] = image.row(y + r)[x + c];
      }
      patches.push_back(patch);
      // The patch lies at (3 + i % 5, 6 - i % 4) inside its window.
      windows.push_back(image.row(y - 6 + i % 4) + x - 3 - i % 5);
    }
  }
};

void BM_PatchSearch(benchmark::State& state) {
  const PatchScene scene(static_cast<int>(state.range(0)));
  int matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (std::size_t i = 0; i < scene.patches.size(); ++i) {
      double score = 0.0;
      const velmar::PatchOffset found = velmar::searchPatch(
          scene.patches[i].data(), scene.windows[i], scene.image.stride, kWindowSide, kWindowSide,
          score, kPatchSide, 0.8, false, nullptr, false);
      matched += velmar::isNoMatch(found) ? 0 : 1;
      benchmark::DoNotOptimize(found);
    }
  }
  state.counters["matched"] = matched;
}
BENCHMARK(BM_PatchSearch)->Arg(130);

#ifdef VELMAR_HAVE_OPENCV
void BM_Peer_PatchSearchMatchTemplate(benchmark::State& state) {
  const PatchScene scene(static_cast<int>(state.range(0)));
  cv::Mat scores;
  int matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (std::size_t i = 0; i < scene.patches.size(); ++i) {
      const cv::Mat window(kWindowSide, kWindowSide, CV_8UC1,
                           const_cast<unsigned char*>(scene.windows[i]),
                           static_cast<std::size_t>(scene.image.stride));
      const cv::Mat patch(kPatchSide, kPatchSide, CV_8UC1,
                          const_cast<unsigned char*>(scene.patches[i].data()));
      cv::matchTemplate(window, patch, scores, cv::TM_CCOEFF_NORMED);
      double best = 0.0;
      cv::Point location;
      cv::minMaxLoc(scores, nullptr, &best, nullptr, &location);
      matched += (best + 1.0) / 2.0 >= 0.8 ? 1 : 0;
      benchmark::DoNotOptimize(location);
    }
  }
  state.counters["matched"] = matched;
}
BENCHMARK(BM_Peer_PatchSearchMatchTemplate)->Arg(130);
#endif

// A 640x480 target (reduced to 160x120, aligned at level 1: 80x60) seen by a 640x480 camera
// (fx = fy = 500) whose level 1 (320x240) is rendered; the start pose is 1.5 degrees off.
struct AlignmentScene {
  Layer<unsigned char> target;
  Layer<unsigned char> level;
  velmar::CameraModel_<float> camera;
  TooN::SE3<float> truth;
  TooN::SE3<float> start;

  AlignmentScene() {
    const Layer<unsigned char> source = photo("astronaut.png");
    velmar::resize(source, target, 640, 480);
    camera.setIntrinsics(640, 480, {500.0f, 500.0f, 320.0f, 240.0f}, 0);
    const TooN::SO3<float> tilt(TooN::makeVector(0.2f, -0.15f, 0.05f));
    const TooN::Vector<3, float> centre = TooN::makeVector(0.02f, -0.01f, 1.5f);
    truth = TooN::SE3<float>(tilt, centre - tilt * TooN::makeVector(0.0f, 0.0f, 1.0f));
    const TooN::SO3<float> turned = TooN::SO3<float>(TooN::makeVector(0.018f, 0.018f, 0.0f)) * tilt;
    start = TooN::SE3<float>(turned, centre + TooN::makeVector(0.01f, 0.0f, 0.0f) -
                                         turned * TooN::makeVector(0.0f, 0.0f, 1.0f));
    // Render the full frame (pixel (u, v) sees the ray through (u + 0.5, v + 0.5)), then halve.
    Layer<unsigned char> frame(640, 480);
    const TooN::Matrix<3, 3, float> rt = truth.get_rotation().get_matrix().T();
    const TooN::Vector<3, float> origin = rt * truth.get_translation();
    const float side = 640.0f;
    for (int v = 0; v < 480; ++v) {
      for (int u = 0; u < 640; ++u) {
        const TooN::Vector<3, float> ray =
            rt * TooN::makeVector((u + 0.5f - 320.0f) / 500.0f, (v + 0.5f - 240.0f) / 500.0f, 1.0f);
        const float depth = (1.0f + origin[2]) / ray[2];
        const float x = (depth * ray[0] - origin[0]) * side + 320.0f - 0.5f;
        const float y = (depth * ray[1] - origin[1]) * side + 240.0f - 0.5f;
        unsigned char value = 128;
        if (x >= 0.0f && y >= 0.0f && x < 639.0f && y < 479.0f) {
          const int xi = static_cast<int>(x), yi = static_cast<int>(y);
          const float fx = x - xi, fy = y - yi;
          value = static_cast<unsigned char>(
              (1 - fy) * ((1 - fx) * target.row(yi)[xi] + fx * target.row(yi)[xi + 1]) +
              fy * ((1 - fx) * target.row(yi + 1)[xi] + fx * target.row(yi + 1)[xi + 1]));
        }
        frame.row(v)[u] = value;
      }
    }
    level.assign(320, 240, nullptr, 0, velmar::BufferType::Grey);
    velmar::halfsample(level.data, frame.data, 640, 640 * 480);
  }
};

void BM_TemplateAlignment(benchmark::State& state) {
  const AlignmentScene scene;
  velmar::TemplateOptimizer optimizer;
  optimizer.setTemplate(scene.target, Layer<unsigned char>(), scene.start, false);
  int ok = 0;
  for (auto _ : state) {
    optimizer.reset();
    TooN::SE3<float> pose = scene.start;
    ok = optimizer.align(scene.level, scene.camera, pose, 1) ? 1 : 0;
    benchmark::DoNotOptimize(pose);
  }
  state.counters["ok"] = ok;
  state.counters["steps"] = optimizer.acceptedSteps;
}
BENCHMARK(BM_TemplateAlignment)->Unit(benchmark::kMicrosecond);

#ifdef VELMAR_HAVE_OPENCV
void BM_Peer_TemplateAlignmentEcc(benchmark::State& state) {
  const AlignmentScene scene;
  // The same template level (80x60) and start: H = K [r1 r2 r3 + t] N on template pixels.
  velmar::SBImage pyramid;
  pyramid.build(scene.target, Layer<unsigned char>(), 3);
  const Layer<unsigned char>& level1 = pyramid.images.images[1];
  const cv::Mat templateImage(level1.height, level1.width, CV_8UC1, level1.data);
  const cv::Mat frame(scene.level.height, scene.level.width, CV_8UC1, scene.level.data);
  const float w = static_cast<float>(level1.width), h = static_cast<float>(level1.height);
  const float m = std::max(w, h);
  const TooN::Matrix<3, 3, float> k =
      TooN::Data(250.0f, 0.0f, 160.0f, 0.0f, 250.0f, 120.0f, 0.0f, 0.0f, 1.0f);
  const TooN::Matrix<3, 3, float> n =
      TooN::Data(1.0f / m, 0.0f, -w / (2 * m), 0.0f, 1.0f / m, -h / (2 * m), 0.0f, 0.0f, 1.0f);
  TooN::Matrix<3, 3, float> plane = scene.start.get_rotation().get_matrix();
  for (int r = 0; r < 3; ++r) plane(r, 2) += scene.start.get_translation()[r];
  const TooN::Matrix<3, 3, float> start = k * plane * n;
  cv::Mat initial(3, 3, CV_32F);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) initial.at<float>(r, c) = start(r, c) / start(2, 2);
  }
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 10, 1e-6);
  double correlation = 0.0;
  for (auto _ : state) {
    cv::Mat warp = initial.clone();
    correlation = cv::findTransformECC(templateImage, frame, warp, cv::MOTION_HOMOGRAPHY, criteria,
                                       cv::noArray(), 1);
    benchmark::DoNotOptimize(warp);
  }
  state.counters["correlation"] = correlation;
}
BENCHMARK(BM_Peer_TemplateAlignmentEcc)->Unit(benchmark::kMicrosecond);
#endif

// Sub-pixel following of 130 points from one level to the next, as the patch tracker's fine
// stage does: a blurred 320x240 crop of a textured photograph and the same crop moved by
// (0.6, -0.35) through bilinear resampling; points on a grid, 8x8 patches, the tracker's
// settings (20 steps, squared step 0.05). The template gradients are those a key frame holds
// already; OpenCV's pyramidal Lucas-Kanade (one level, an 8x8 window, the same step limit and
// count) computes its own.
struct SubPixelScene {
  static constexpr float kShiftX = 0.6f;
  static constexpr float kShiftY = -0.35f;
  Layer<unsigned char> templateImage{320, 240};
  Layer<unsigned char> searchImage{320, 240};
  Layer<short> gradientX{320, 240};
  Layer<short> gradientY{320, 240};
  std::vector<TooN::Vector<2, float>> points;

  explicit SubPixelScene(int count) {
    Layer<unsigned char> source = photo("gravel.png");
    Layer<unsigned char> blurred(source.width, source.height);
    cmp::ComputeEngine::gaussianBlur(source, blurred);
    const int left = 100, top = 60;
    for (int y = 0; y < 240; ++y) {
      for (int x = 0; x < 320; ++x) {
        templateImage.row(y)[x] = blurred.row(top + y)[left + x];
        const float sx = left + x - kShiftX, sy = top + y - kShiftY;
        const int xi = static_cast<int>(sx), yi = static_cast<int>(sy);
        const float fx = sx - xi, fy = sy - yi;
        searchImage.row(y)[x] = static_cast<unsigned char>(std::lround(
            (1 - fy) * ((1 - fx) * blurred.row(yi)[xi] + fx * blurred.row(yi)[xi + 1]) +
            fy * ((1 - fx) * blurred.row(yi + 1)[xi] + fx * blurred.row(yi + 1)[xi + 1])));
      }
    }
    cmp::ComputeEngine::scharrGradients(templateImage, gradientX, gradientY);
    for (int i = 0; static_cast<int>(points.size()) < count; ++i) {
      points.push_back(TooN::makeVector(static_cast<float>(12 + (i * 23) % 296),
                                        static_cast<float>(12 + (i * 17) % 216)));
    }
  }

  // Found points and their mean distance from the true position.
  void count(const TooN::Vector<2, float>& start, const TooN::Vector<2, float>& found, bool ok,
             int& foundCount, double& errorSum) const {
    if (!ok) return;
    ++foundCount;
    errorSum += std::hypot(found[0] - (start[0] + kShiftX), found[1] - (start[1] + kShiftY));
  }
};

void BM_SubPixelSearch(benchmark::State& state) {
  const SubPixelScene scene(static_cast<int>(state.range(0)));
  velmar::SubPixelSearchParameters parameters;  // (8, 20, 0.05, -4, -10, 1)
  velmar::TrackingPoint point;
  int found = 0;
  double errorSum = 0.0;
  for (auto _ : state) {
    found = 0;
    errorSum = 0.0;
    for (const TooN::Vector<2, float>& start : scene.points) {
      point.subPixPos = start;
      const bool ok =
          velmar::trackPointSubPixel(point, scene.templateImage, scene.searchImage, start,
                                     scene.gradientX, scene.gradientY, parameters);
      scene.count(start, point.subPixPos, ok, found, errorSum);
    }
    benchmark::DoNotOptimize(errorSum);
  }
  state.counters["found"] = found;
  state.counters["error"] = found > 0 ? errorSum / found : 0.0;
}
BENCHMARK(BM_SubPixelSearch)->Arg(130);

#ifdef VELMAR_HAVE_OPENCV
void BM_Peer_SubPixelSearchPyrLK(benchmark::State& state) {
  const SubPixelScene scene(static_cast<int>(state.range(0)));
  const cv::Mat previous(240, 320, CV_8UC1, scene.templateImage.data);
  const cv::Mat next(240, 320, CV_8UC1, scene.searchImage.data);
  std::vector<cv::Point2f> starts;
  for (const TooN::Vector<2, float>& p : scene.points) starts.emplace_back(p[0], p[1]);
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20,
                                  std::sqrt(0.05));
  std::vector<cv::Point2f> ends;
  std::vector<unsigned char> status;
  std::vector<float> errors;
  int found = 0;
  double errorSum = 0.0;
  for (auto _ : state) {
    ends = starts;
    cv::calcOpticalFlowPyrLK(previous, next, starts, ends, status, errors, cv::Size(8, 8), 0,
                             criteria, cv::OPTFLOW_USE_INITIAL_FLOW);
    benchmark::DoNotOptimize(ends);
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    scene.count(TooN::makeVector(starts[i].x, starts[i].y), TooN::makeVector(ends[i].x, ends[i].y),
                status[i] != 0, found, errorSum);
  }
  state.counters["found"] = found;
  state.counters["error"] = found > 0 ? errorSum / found : 0.0;
}
BENCHMARK(BM_Peer_SubPixelSearchPyrLK)->Arg(130);
#endif

// Whole patch-tracker frames: one or three planar targets side by side (photographs, 240 pixels
// wide at most) seen from a camera that sways along a smooth path, frames of 640x480 or
// 1280x720 rendered in advance and played forward and back so that the motion stays smooth.
// Each iteration runs every tracker on one frame and, as the tracker manager does, paints and
// reads back the tracking mask. Counter "lost" counts trackers restarted after losing their
// target (0 expected).
struct TrackerScene {
  static constexpr int kFrames = 40;

  TrackerScene(int targetCount, int width, int height)
      : camera(velmar::patch_tracker_test::pinholeCamera(width, height, 0.8f * width)),
        background(velmar::tracking_test::randomImage(64, 64, 3, 60, 200)) {
    namespace pt = velmar::patch_tracker_test;
    const char* photos[] = {"coffee.png", "chelsea.png", "astronaut.png"};
    const int sizes[][2] = {{240, 160}, {240, 160}, {200, 200}};
    for (int k = 0; k < targetCount; ++k) {
      const int slot = targetCount == 1 ? 1 : k;
      Layer<unsigned char> resized;
      velmar::resize(photo(photos[slot]), resized, sizes[slot][0], sizes[slot][1]);
      images.push_back(resized);
      offsets.push_back((slot - 1) * 1.15);
    }
    for (int k = 0; k < targetCount; ++k) {
      models.push_back(pt::planarModel(images[static_cast<std::size_t>(k)], photos[k]));
    }
    for (int i = 0; i < kFrames; ++i) {
      std::vector<pt::PlacedTarget> placed;
      for (int k = 0; k < targetCount; ++k) {
        placed.push_back({&images[static_cast<std::size_t>(k)], pose(i, k)});
      }
      frames.push_back(
          pt::makeKeyFrame(pt::renderPlanarTargets(placed, camera, background), camera));
    }
  }

  // Target k at frame i: the camera sways around the middle target at a distance of about 2.8.
  velmar::patch_tracker_test::Pose pose(int i, int k) const {
    const double s = i * 0.05;
    const auto camera = velmar::patch_tracker_test::lookAtPose(
        TooN::makeVector(0.3 * std::sin(s), 0.15 * std::sin(2 * s), 1.0 - 2.8 - 0.2 * std::sin(s)),
        TooN::makeVector(0.0, 0.0, 1.0), 0.05 * std::sin(s));
    return camera * velmar::patch_tracker_test::Pose(
                        TooN::SO3<float>(),
                        TooN::makeVector(static_cast<float>(offsets[static_cast<std::size_t>(k)]),
                                         0.0f, 0.0f));
  }

  void start(velmar::PatchTracker& tracker, int k, int frame) const {
    velmar::InitResult init;
    init.model = models[static_cast<std::size_t>(k)];
    init.pose = pose(frame, k);
    tracker.start(camera, init);
  }

  velmar::CameraModel_<float> camera;
  Layer<unsigned char> background;
  std::vector<Layer<unsigned char>> images;
  std::vector<double> offsets;  // target x offsets in target units
  std::vector<velmar::Model2d> models;
  std::vector<velmar::KeyFrame> frames;
};

void BM_PatchTrackerFrame(benchmark::State& state) {
  const int targetCount = static_cast<int>(state.range(0));
  const int width = static_cast<int>(state.range(1));
  const int height = width == 1280 ? 720 : 480;
  const TrackerScene scene(targetCount, width, height);
  std::vector<std::unique_ptr<velmar::PatchTracker>> trackers;
  for (int k = 0; k < targetCount; ++k) {
    trackers.push_back(std::make_unique<velmar::PatchTracker>(
        velmar::kPatchTracker, k, "target_" + std::to_string(k), k + 1, k,
        velmar::ImageTrackerConfiguration(false, false)));
    scene.start(*trackers.back(), k, 0);
  }
  Layer<unsigned char> mask(width, height);
  int64_t frameIndex = 0;
  int64_t lost = 0;
  for (auto _ : state) {
    // 0, 1, ..., kFrames - 1, kFrames - 2, ..., 1, 0, 1, ...
    const int64_t period = 2 * (TrackerScene::kFrames - 1);
    const int64_t phase = frameIndex % period;
    const int i = static_cast<int>(phase < TrackerScene::kFrames ? phase : period - phase);
    const velmar::MultiFrame frame =
        velmar::patch_tracker_test::makeMultiFrame(scene.frames[static_cast<std::size_t>(i)]);
    std::fill(mask.data, mask.data + static_cast<std::ptrdiff_t>(width) * height, 0);
    for (int k = 0; k < targetCount; ++k) {
      velmar::PatchTracker& tracker = *trackers[static_cast<std::size_t>(k)];
      if (!tracker.processFrame(frame)) {
        ++lost;
        scene.start(tracker, k, i);
      }
    }
    for (int k = 0; k < targetCount; ++k) {
      trackers[static_cast<std::size_t>(k)]->paintTrackingMask(scene.camera, mask, k);
    }
    for (int k = 0; k < targetCount; ++k) trackers[static_cast<std::size_t>(k)]->postProcess(mask);
    ++frameIndex;
  }
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_PatchTrackerFrame)
    ->Args({1, 640})
    ->Args({3, 640})
    ->Args({1, 1280})
    ->Args({3, 1280})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
