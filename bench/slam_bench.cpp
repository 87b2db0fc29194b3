// SLAM tracking and mapping: descriptor re-finding of map points in a frame (and OpenCV's
// brute-force k-NN matcher restricted by a mask to the same search windows), a sliding-window
// rebuild, a steady window update, the mapper's map summary, and map growth: the Jacobian test,
// new points of a key frame, the local adjustment and a whole key-frame insertion.

#include <benchmark/benchmark.h>

#include <TooN/se3.h>

#include <array>
#include <memory>
#include <random>
#include <vector>

#include "engine/map/map.h"
#include "engine/map/map_guards.h"
#include "engine/slam/map_growth_test_support.h"
#include "engine/slam/map_point_refinding.h"
#include "engine/slam/sliding_window.h"
#include "engine/slam/trevalon.h"

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace {

using velmar::FeaturePoint;
using velmar::KeyFrame;
using velmar::MapPoint;
using velmar::SDTrackingPoint;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kRadius = 16;
constexpr int kThreshold = 60;
constexpr float kRatio = 0.8f;

std::vector<unsigned char> randomDescriptor(std::mt19937& random) {
  std::vector<unsigned char> bytes(32);
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random() & 0xff);
  return bytes;
}

// 1,000 features in a VGA frame; 500 points, each predicted within 3 px of one of them with a
// descriptor a few bits away, seen from two views.
struct RefindScene {
  KeyFrame frame;
  std::vector<std::shared_ptr<SDTrackingPoint>> points;
  std::vector<TooN::Vector<2, float>> predictions;

  RefindScene() {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> x(0.0f, kWidth - 1.0f);
    std::uniform_real_distribution<float> y(0.0f, kHeight - 1.0f);
    std::uniform_real_distribution<float> offset(-3.0f, 3.0f);
    frame->levels.resize(4);
    for (int i = 0; i < 4; ++i) {
      frame->levels[static_cast<std::size_t>(i)].im = velmar::Layer<unsigned char>(kWidth >> i, kHeight >> i);
    }
    for (int i = 0; i < 1000; ++i) {
      auto feature = std::make_shared<FeaturePoint>(32);
      feature->coordsPixel = {x(random), y(random)};
      feature->descriptor = randomDescriptor(random);
      frame->featurePoints.push_back(feature);
    }
    std::sort(frame->featurePoints.begin(), frame->featurePoints.end(),
              [](const auto& a, const auto& b) { return a->coordsPixel[1] < b->coordsPixel[1]; });
    frame->rowBegin = frame.buildRowIndex(frame->featurePoints);
    for (int i = 0; i < 500; ++i) {
      const FeaturePoint& target = *frame->featurePoints[static_cast<std::size_t>(i * 2)];
      auto point = std::make_shared<SDTrackingPoint>(MapPoint());
      std::vector<unsigned char> seen = target.descriptor;
      seen[static_cast<std::size_t>(i % 32)] ^= 0x0f;
      point->observations.push_back({seen, TooN::Zeros, TooN::Zeros, 0, 0.0f});
      point->observations.push_back({randomDescriptor(random), TooN::Zeros, TooN::Zeros, 0, 0.0f});
      predictions.push_back(TooN::makeVector(target.coordsPixel[0] + offset(random),
                                             target.coordsPixel[1] + offset(random)));
      points.push_back(point);
    }
  }

  void resetPoints() {
    for (std::size_t i = 0; i < points.size(); ++i) points[i]->pixProjected = predictions[i];
    for (const auto& feature : frame->featurePoints) feature->used = false;
  }
};

void BM_RefindMapPoints(benchmark::State& state) {
  RefindScene scene;
  std::array<int, 4> found{};
  int total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    scene.resetPoints();
    found = {0, 0, 0, 0};
    state.ResumeTiming();
    velmar::refindMapPointsInKeyFrame(found, scene.frame, scene.points, kRadius, kThreshold, kRatio,
                                      false, true, nullptr);
    total = found[0];
  }
  state.counters["found"] = total;
}
BENCHMARK(BM_RefindMapPoints)->Unit(benchmark::kMicrosecond);

#ifdef VELMAR_HAVE_OPENCV
// The same work for the peer: every view descriptor a query, every feature a train row, the
// mask allowing only the features inside the point's search window, k = 2 and the same ratio.
void BM_Peer_RefindMapPoints(benchmark::State& state) {
  RefindScene scene;
  scene.resetPoints();
  cv::Mat train(static_cast<int>(scene.frame->featurePoints.size()), 32, CV_8U);
  for (int i = 0; i < train.rows; ++i) {
    std::copy(scene.frame->featurePoints[static_cast<std::size_t>(i)]->descriptor.begin(),
              scene.frame->featurePoints[static_cast<std::size_t>(i)]->descriptor.end(), train.ptr(i));
  }
  cv::Mat query(static_cast<int>(scene.points.size() * 2), 32, CV_8U);
  cv::Mat mask = cv::Mat::zeros(query.rows, train.rows, CV_8U);
  for (std::size_t p = 0; p < scene.points.size(); ++p) {
    for (int v = 0; v < 2; ++v) {
      const int row = static_cast<int>(p * 2) + v;
      std::copy(scene.points[p]->observations[static_cast<std::size_t>(v)].descriptor.begin(),
                scene.points[p]->observations[static_cast<std::size_t>(v)].descriptor.end(),
                query.ptr(row));
      for (int f = 0; f < train.rows; ++f) {
        const auto& feature = *scene.frame->featurePoints[static_cast<std::size_t>(f)];
        const float dx = feature.coordsPixel[0] - scene.predictions[p][0];
        const float dy = feature.coordsPixel[1] - scene.predictions[p][1];
        if (dx * dx + dy * dy <= static_cast<float>(kRadius * kRadius)) mask.at<unsigned char>(row, f) = 1;
      }
    }
  }
  cv::BFMatcher matcher(cv::NORM_HAMMING);
  std::vector<std::vector<cv::DMatch>> matches;
  int accepted = 0;
  for (auto _ : state) {
    matches.clear();  // knnMatch appends
    matcher.knnMatch(query, train, matches, 2, mask);
    accepted = 0;
    for (const auto& pair : matches) {
      if (pair.empty() || pair[0].distance >= kThreshold) continue;
      if (pair.size() == 1 || pair[0].distance / pair[1].distance < kRatio) ++accepted;
    }
    benchmark::DoNotOptimize(accepted);
  }
  state.counters["found"] = accepted;
}
BENCHMARK(BM_Peer_RefindMapPoints)->Unit(benchmark::kMicrosecond);
#endif

// Key frames on a line, each with `observations` points of its own plus those shared with its
// neighbours.
struct WindowMap {
  velmar::Map map;
  std::vector<KeyFrame> keyFrames;

  WindowMap(int keyFrameCount, int observations) {
    std::mt19937 random(9);
    velmar::MapWriter writer(map);
    std::vector<velmar::Observation> all;
    std::vector<MapPoint> points;
    for (int k = 0; k < keyFrameCount; ++k) {
      KeyFrame keyFrame;
      keyFrame.setCamFromWorld(poseAt(static_cast<float>(k)));
      writer.addKeyFrame(keyFrame);
      keyFrames.push_back(keyFrame);
    }
    for (int k = 0; k < keyFrameCount; ++k) {
      for (int i = 0; i < observations / 2; ++i) {
        MapPoint point;
        point.setWorldPos(TooN::makeVector(static_cast<float>(k), 0.01f * i, 5.0f));
        point.setSourceLevelAndResponse(i % 4, 1.0f + static_cast<float>(i));
        points.push_back(point);
        for (int j = k; j < std::min(k + 2, keyFrameCount); ++j) {
          velmar::Measurement measurement;
          measurement.desc = randomDescriptor(random);
          all.emplace_back(keyFrames[static_cast<std::size_t>(j)], point, measurement);
        }
      }
    }
    writer.addMapPoints(points);
    writer.addObservations(all);
    writer.updateScales();
  }

  static TooN::SE3<float> poseAt(float x) {
    return TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(-x, 0.0f, 0.0f));
  }
};

void BM_SlidingWindowRebuild(benchmark::State& state) {
  WindowMap world(20, 500);
  velmar::SlidingWindow window(&world.map);
  window.trackerMode = velmar::SlidingWindow::kObjectTargetMode;  // 10 key frames
  int side = 0;
  for (auto _ : state) {
    window.setReferencePose(WindowMap::poseAt(side == 0 ? 0.0f : 19.0f));
    window.update();
    benchmark::DoNotOptimize(window.trackingPointList().size());
    side = 1 - side;
  }
  state.counters["rebuilds"] = static_cast<double>(window.rebuildCount());
}
BENCHMARK(BM_SlidingWindowRebuild)->Unit(benchmark::kMicrosecond);

void BM_SlidingWindowSteadyUpdate(benchmark::State& state) {
  WindowMap world(20, 500);
  velmar::SlidingWindow window(&world.map);
  window.setReferencePose(WindowMap::poseAt(5.0f));
  window.update();
  for (auto _ : state) {
    window.update();
  }
  state.counters["rebuilds"] = static_cast<double>(window.rebuildCount());
}
BENCHMARK(BM_SlidingWindowSteadyUpdate)->Unit(benchmark::kMicrosecond);

void BM_UpdateMapInfo(benchmark::State& state) {
  WindowMap world(50, 200);  // 50 key frames, 5,000 points
  velmar::Trevalon mapper(&world.map, nullptr, false, 9901);
  for (auto _ : state) {
    mapper.updateMapInfo();
  }
  state.counters["points"] = mapper.info.nPoints.load();
}
BENCHMARK(BM_UpdateMapInfo)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------
// Map growth on a synthetic wall at depth about 1.

using velmar::slam_test::SyntheticScene;

TooN::SE3<float> pathPose(float x) {
  return SyntheticScene::poseAt(TooN::makeVector(x, 0.0f, 0.0f));
}

void BM_JacobianTest(benchmark::State& state) {
  KeyFrame current;
  current.setCameraModel(velmar::patch_tracker_test::pinholeCamera(kWidth, kHeight, 500.0f));
  KeyFrame reference;
  reference.setCameraModel(current->cameraModel);
  reference.setCamFromWorld(pathPose(0.15f));
  const velmar::JacobianTestSettings settings{0.95, 7.38456, 4e-8, 1e-8};
  const TooN::Vector<3, float> point = TooN::makeVector(0.1f, -0.05f, 1.0f);
  const float pixel[2] = {370.0f, 215.0f};
  float error = 0.0f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        velmar::jacobianTest(current, reference, point, pixel, settings, error));
  }
}
BENCHMARK(BM_JacobianTest);

// A key frame of about 1,000 features against 10 neighbours.
void BM_CreateNewPoints(benchmark::State& state) {
  const SyntheticScene scene = SyntheticScene::wall(52, 28, 0.035f, 1.0f, 0.0f, 0.1f);
  velmar::Map map;
  velmar::Trevalon mapper(&map, nullptr, true, 9101);
  mapper.initialized = true;
  std::vector<KeyFrame> neighbours;
  for (int i = 0; i < 10; ++i) {
    neighbours.push_back(scene.frameAt(pathPose(-0.3f + 0.06f * static_cast<float>(i))));
  }
  scene.seed(map, neighbours, {0});
  const KeyFrame frame = scene.frameAt(pathPose(0.03f));
  state.counters["features"] = static_cast<double>(frame->features.size());
  std::vector<MapPoint> points;
  std::vector<velmar::Observation> observations;
  for (auto _ : state) {
    mapper.createNewPoints(frame, points, observations);
    mapper.recentPoints.clear();
  }
  state.counters["points"] = static_cast<double>(points.size());
}
BENCHMARK(BM_CreateNewPoints)->Unit(benchmark::kMillisecond);

// 6 key frames and about 2,000 points.
void BM_BundleAdjustLocalWindow(benchmark::State& state) {
  const SyntheticScene scene = SyntheticScene::wall(50, 40, 0.025f, 1.0f, 0.15f, 0.1f);
  std::mt19937 random(5);
  std::normal_distribution<float> noise(0.0f, 0.003f);
  for (auto _ : state) {
    state.PauseTiming();
    velmar::Map map;
    velmar::Trevalon mapper(&map, nullptr, true, 9102);
    std::vector<KeyFrame> frames;
    for (int i = 0; i < 6; ++i) frames.push_back(scene.frameAt(pathPose(0.06f * static_cast<float>(i))));
    const std::vector<MapPoint> points = scene.seed(map, frames, scene.allIndexes());
    for (const MapPoint& point : points) {
      if (point.get() == nullptr) continue;
      point.setWorldPos(point.worldPos() + TooN::makeVector(noise(random), noise(random), noise(random)));
    }
    mapper.firstKeyFrame = frames.front();
    mapper.latestKeyFrame = frames.back();
    state.ResumeTiming();
    mapper.bundleAdjustLocalWindow(frames.back());
  }
}
BENCHMARK(BM_BundleAdjustLocalWindow)->Unit(benchmark::kMillisecond);

// One key frame into a map of 30 key frames and about 5,000 points, with its follow-up tasks
// (synchronous).
void BM_InsertKeyFrame(benchmark::State& state) {
  const SyntheticScene scene = SyntheticScene::wall(125, 40, 0.025f, 1.0f, 0.95f, 0.1f);
  for (auto _ : state) {
    state.PauseTiming();
    velmar::Map map;
    velmar::Trevalon mapper(&map, nullptr, true, 9103);
    std::vector<KeyFrame> frames;
    for (int i = 0; i < 30; ++i) frames.push_back(scene.frameAt(pathPose(0.06f * static_cast<float>(i))));
    scene.seed(map, frames, scene.allIndexes());
    for (const KeyFrame& frame : frames) frame.setFixed(true);
    mapper.firstKeyFrame = frames.front();
    mapper.latestKeyFrame = frames.back();
    mapper.initialized = true;
    {
      velmar::MapWriter writer(map);
      writer.buildForest(writer.mapPoints(), 4, -1);
    }
    const KeyFrame frame = scene.frameAt(pathPose(1.87f));
    state.ResumeTiming();
    mapper.insertKeyFrame(frame);
  }
}
BENCHMARK(BM_InsertKeyFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
