// SLAM tracking and mapping: descriptor re-finding of map points in a frame (and OpenCV's
// brute-force k-NN matcher restricted by a mask to the same search windows), a sliding-window
// rebuild, a steady window update, the mapper's map summary, candidate selection, the pyramid
// patch search with its verification, the pose filter, and map growth: the Jacobian test, new
// points of a key frame (beside OpenCV's k-NN matcher and linear triangulation), the local
// adjustment (beside Ceres) and a whole key-frame insertion.

#include <benchmark/benchmark.h>

#include <TooN/se3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "engine/configuration/trevalon_configuration.h"
#include "engine/estimators/bundle_baal.h"
#include "engine/foundation/compute/random_engine.h"
#include "engine/initialization/rendered_scene_test_support.h"
#include "engine/map/map.h"
#include "engine/map/map_guards.h"
#include "engine/slam/descriptor_matcher.h"
#include "engine/slam/ep_trevalon.h"
#include "engine/slam/map_growth_test_support.h"
#include "engine/slam/map_point_refinding.h"
#include "engine/slam/patch_search.h"
#include "engine/slam/savitzky_golay_filter.h"
#include "engine/slam/slam_descriptor_tracker.h"
#include "engine/slam/slam_hooks.h"
#include "engine/slam/sliding_window.h"
#include "engine/slam/trevalon.h"
#include "engine/tracking/patch_tracker_test_support.h"

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#endif

#ifdef VELMAR_HAVE_CERES
#include <ceres/ceres.h>
#include <ceres/rotation.h>
#endif

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <new>

// Counts heap allocations while a benchmark asks for it, to show that the per-frame paths
// allocate nothing once their workspaces are sized.
namespace {
// Switched on only around the call under test. The flag is process-wide, so an allocation made by
// another thread in that interval is counted as well.
std::atomic<bool> gCountAllocations{false};
// Set back to zero by the benchmark before each counted call and read after the flag is off again,
// so it holds the figure of one call.
std::atomic<long> gAllocations{0};
}  // namespace

void* countedAllocate(std::size_t size);
void countedRelease(void* memory) noexcept;

// Kept out of line so that the compiler does not pair a known allocation with free().
[[gnu::noinline]] void* countedAllocate(std::size_t size) {
  // Relaxed order is enough: the counter has to be atomic, but no other data is published through
  // it.
  if (gCountAllocations.load(std::memory_order_relaxed)) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
  }
  // malloc may return null for a size of zero, which would be taken for a failure here. Asking for
  // one byte instead gives a zero-sized new its own valid address.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  // The ordinary operator new has to throw on failure; its callers do not test for null.
  throw std::bad_alloc();
}
[[gnu::noinline]] void countedRelease(void* memory) noexcept { std::free(memory); }

// Replaces the global operator for the whole program. The default array and nothrow forms call
// this one and are counted through it; the forms for over-aligned types are separate and are not.
void* operator new(std::size_t size) { return countedAllocate(size); }
void operator delete(void* memory) noexcept { countedRelease(memory); }
// The sized form needs its own replacement, so that whichever form the compiler picks, memory from
// malloc goes back to free.
void operator delete(void* memory, std::size_t) noexcept { countedRelease(memory); }

namespace {

using velmar::FeaturePoint;
using velmar::KeyFrame;
using velmar::MapPoint;
using velmar::SDTrackingPoint;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
// Search radius in pixels, maximum descriptor distance in bits (exclusive) and best-to-second
// ratio. The re-finding benchmark passes them to the engine and its OpenCV counterpart applies the
// same ones by hand, so a change here moves both sides together.
constexpr int kRadius = 16;
constexpr int kThreshold = 60;
constexpr float kRatio = 0.8f;

// Draws 256 random bits. Two unrelated descriptors differ in about 128 of them, with a spread of
// 8, so a chance match below kThreshold is practically excluded. Each call takes 32 draws from the
// generator, so adding or moving a call changes everything generated after it.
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
    // The seed is fixed so that the engine benchmark and its OpenCV counterpart, which each build
    // their own scene, work on equal data.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> x(0.0f, kWidth - 1.0f);
    std::uniform_real_distribution<float> y(0.0f, kHeight - 1.0f);
    std::uniform_real_distribution<float> offset(-3.0f, 3.0f);
    // Four levels of 640x480, 320x240, 160x120 and 80x60. Only their sizes are set here; the scene
    // writes no pixels into them.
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
    // Sorted by y before the row index is built. The index refers to positions in this order, so
    // sorting again or adding features later would put it out of step with the list.
    std::sort(frame->featurePoints.begin(), frame->featurePoints.end(),
              [](const auto& a, const auto& b) { return a->coordsPixel[1] < b->coordsPixel[1]; });
    frame->rowBegin = frame.buildRowIndex(frame->featurePoints);
    for (int i = 0; i < 500; ++i) {
      // Takes features 0, 2, 4 up to 998, so no two points aim at the same feature. The 500 points
      // times the step of 2 must not exceed the 1,000 features.
      const FeaturePoint& target = *frame->featurePoints[static_cast<std::size_t>(i * 2)];
      auto point = std::make_shared<SDTrackingPoint>(MapPoint());
      std::vector<unsigned char> seen = target.descriptor;
      // XOR with 0x0f flips exactly four bits of one byte, so the stored view is at distance 4
      // from its feature, far below the threshold. The remainder moves the changed byte along the
      // descriptor from point to point.
      seen[static_cast<std::size_t>(i % 32)] ^= 0x0f;
      point->observations.push_back({seen, TooN::Zeros, TooN::Zeros, 0, 0.0f});
      // The second view is unrelated to the target, so a search has to go through both views and
      // succeed on the first.
      point->observations.push_back({randomDescriptor(random), TooN::Zeros, TooN::Zeros, 0, 0.0f});
      // The offset is at most 3 px per axis, so a prediction lies no more than about 4.2 px from
      // its feature, well inside the radius of 16.
      predictions.push_back(TooN::makeVector(target.coordsPixel[0] + offset(random),
                                             target.coordsPixel[1] + offset(random)));
      points.push_back(point);
    }
  }

  // Puts the predicted pixels back and clears the used flags, so that a run starts from the same
  // state whatever the one before it left. It has to be called before each search.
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
    // Restoring the scene touches 500 points and 1,000 features, so it is kept out of the measured
    // time.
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
  // Unlike the engine benchmark, one reset is enough: the loop below only reads the matrices built
  // from the scene.
  scene.resetPoints();
  cv::Mat train(static_cast<int>(scene.frame->featurePoints.size()), 32, CV_8U);
  for (int i = 0; i < train.rows; ++i) {
    std::copy(scene.frame->featurePoints[static_cast<std::size_t>(i)]->descriptor.begin(),
              scene.frame->featurePoints[static_cast<std::size_t>(i)]->descriptor.end(), train.ptr(i));
  }
  // Two rows per point, with view v of point p in row 2p + v, so view 1 of point 7 is row 15. The
  // mask uses the same row numbers against the feature index as column.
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
        // Compares squared lengths, 256 for the radius of 16, which avoids a square root for each
        // of the million pairs of view and feature. Both views of a point get the same window.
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
      // With a mask, a view whose window holds no feature comes back as an empty list and one with
      // a single feature as a list of one.
      if (pair.empty() || pair[0].distance >= kThreshold) continue;
      // A lone candidate has no rival, so distance alone decides. Otherwise 4 against 120 passes
      // and 50 against 60 fails with 0.83. Two distances of zero give 0/0, which compares false,
      // so that pair is dropped. The count is of views, so a point could add two.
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

  // With 20 key frames and 500 observations, each key frame makes 250 points that it and its right
  // neighbour see. The first key frame then sees 250 points and the others 500, giving 5,000
  // points and 9,750 observations. An odd number of observations is rounded down by the halving.
  WindowMap(int keyFrameCount, int observations) {
    std::mt19937 random(9);
    velmar::MapWriter writer(map);
    std::vector<velmar::Observation> all;
    std::vector<MapPoint> points;
    for (int k = 0; k < keyFrameCount; ++k) {
      KeyFrame keyFrame;
      // Key frame k has its camera centre at x = k, so the distance between two key frames is the
      // difference of their indexes.
      keyFrame.setCamFromWorld(poseAt(static_cast<float>(k)));
      writer.addKeyFrame(keyFrame);
      keyFrames.push_back(keyFrame);
    }
    // A second pass, because a point of key frame k is also observed by key frame k + 1, which has
    // to exist by then.
    for (int k = 0; k < keyFrameCount; ++k) {
      for (int i = 0; i < observations / 2; ++i) {
        MapPoint point;
        point.setWorldPos(TooN::makeVector(static_cast<float>(k), 0.01f * i, 5.0f));
        // Levels cycle through 0 to 3 and the response rises with i, so the points of one key
        // frame have distinct responses.
        point.setSourceLevelAndResponse(i % 4, 1.0f + static_cast<float>(i));
        points.push_back(point);
        // The upper bound stops at the last key frame, whose own points are therefore seen by it
        // alone.
        for (int j = k; j < std::min(k + 2, keyFrameCount); ++j) {
          velmar::Measurement measurement;
          measurement.desc = randomDescriptor(random);
          all.emplace_back(keyFrames[static_cast<std::size_t>(j)], point, measurement);
        }
      }
    }
    // The order matters: key frames and points go in before the observations that link them, and
    // the scales are brought up to date once poses, points and observations are in place.
    writer.addMapPoints(points);
    writer.addObservations(all);
    writer.updateScales();
  }

  static TooN::SE3<float> poseAt(float x) {
    // The pose maps world to camera, so with an identity rotation the translation is the negated
    // centre: for x = 5 it is -5, which takes the world point (5, 0, 0) to the camera's origin.
    return TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(-x, 0.0f, 0.0f));
  }
};

void BM_SlidingWindowRebuild(benchmark::State& state) {
  WindowMap world(20, 500);
  velmar::SlidingWindow window(&world.map);
  window.trackerMode = velmar::SlidingWindow::kObjectTargetMode;  // 10 key frames
  int side = 0;
  for (auto _ : state) {
    // Each pass jumps to the other end of the line, from x = 0 to x = 19 and back, so no pass
    // finds the reference pose of the one before it. With a fixed pose this would measure the same
    // case as the steady benchmark.
    window.setReferencePose(WindowMap::poseAt(side == 0 ? 0.0f : 19.0f));
    window.update();
    benchmark::DoNotOptimize(window.trackingPointList().size());
    side = 1 - side;
  }
  // Lets a reader check that the passes really caused rebuilds; the count runs over the whole life
  // of the window.
  state.counters["rebuilds"] = static_cast<double>(window.rebuildCount());
}
BENCHMARK(BM_SlidingWindowRebuild)->Unit(benchmark::kMicrosecond);

void BM_SlidingWindowSteadyUpdate(benchmark::State& state) {
  WindowMap world(20, 500);
  velmar::SlidingWindow window(&world.map);
  window.setReferencePose(WindowMap::poseAt(5.0f));
  // The first update, which has to fill the new window, is done before the timing. The loop then
  // repeats it with the pose and the map unchanged, and the rebuild counter shows whether the
  // window stayed as it was.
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
  // Read back as a check that the summary covered the map and did not return early on an empty
  // one.
  state.counters["points"] = mapper.info.nPoints.load();
}
BENCHMARK(BM_UpdateMapInfo)->Unit(benchmark::kMicrosecond);

// --- External-pose mapper ---

// Points on a wall 4 m ahead seen by cameras on a line: a batch key frame at the centre with
// 200 new points measured in it, 10 map key frames and 10 pending ones around it, each with the
// points' true projections among 800 clutter features.
struct ExtensionScene {
  static constexpr int kPoints = 200;
  // Shared by the constructor and camera(), so the clutter of a key frame depends on how many were
  // made before it. The order of the calls is part of the scene.
  std::mt19937 random{41};
  // Parallel to descriptors: entry i of both belongs to point i, and feature i of each key frame
  // of this scene is the projection of that same point.
  std::vector<TooN::Vector<3, float>> positions;
  std::vector<std::vector<unsigned char>> descriptors;
  KeyFrame batchKeyFrame;
  std::vector<KeyFrame> mapKeyFrames;
  std::vector<KeyFrame> pendingKeyFrames;

  // Cameras at different x look at the same spot on the wall, (0, 0, 4), so their axes converge
  // and the points stay near the image centre. The up vector is -y because image y grows
  // downwards.
  static TooN::SE3<float> poseAt(float x) {
    return velmar::patch_tracker_test::lookAtPose(TooN::makeVector<double>(x, 0.0, 0.0),
                                                  TooN::makeVector(0.0, 0.0, 4.0), 0.0,
                                                  TooN::makeVector(0.0, -1.0, 0.0));
  }

  // Projects the points first and appends the clutter after them, so features 0 to 199 are the
  // points in order and 200 to 999 are clutter. fill() and the OpenCV counterpart index the
  // features by point and rely on this. The points must have been generated before the first call.
  KeyFrame camera(float x, int frameId, float sharpness) {
    KeyFrame keyFrame;
    velmar::CameraModel_<float> model;
    model.setIntrinsics(kWidth, kHeight, {500.0f, 500.0f, 319.5f, 239.5f}, 0);
    keyFrame.setCameraModel(model);
    // One level is enough: the features made here have their coordinates in level-0 pixels.
    keyFrame->levels.resize(1);
    keyFrame->levels[0].im = velmar::Layer<unsigned char>(kWidth, kHeight);
    keyFrame.setCamFromWorld(poseAt(x));
    keyFrame->frameId = frameId;
    keyFrame->sharpness = sharpness;
    std::vector<std::vector<unsigned char>> rows;
    std::uniform_real_distribution<float> u(0.0f, kWidth - 1.0f);
    std::uniform_real_distribution<float> v(0.0f, kHeight - 1.0f);
    for (std::size_t i = 0; i < positions.size(); ++i) {
      const TooN::Vector<3, float> c = keyFrame.camFromWorld() * positions[i];
      velmar::InterestPoint point;
      // Written out with the same focal length and centre as the intrinsics set above; a change to
      // one has to be made in both. There is no visibility test: seen from the centre, a point at
      // most 1 m aside at depth 4 lands within 125 px of the image centre.
      point.coordsPixel = {500.0f * c[0] / c[2] + 319.5f, 500.0f * c[1] / c[2] + 239.5f};
      keyFrame->features.push_back(point);
      rows.push_back(descriptors[i]);
    }
    for (int i = 0; i < 800; ++i) {
      velmar::InterestPoint point;
      point.coordsPixel = {u(random), v(random)};
      keyFrame->features.push_back(point);
      rows.push_back(randomDescriptor(random));
    }
    // One row of 32 bytes per feature, in the order of the feature list, so the index of a
    // descriptor row is also the index of its feature.
    keyFrame->descriptors = velmar::Layer<unsigned char>(32, static_cast<int32_t>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::copy_n(rows[i].begin(), 32, keyFrame->descriptors.row(static_cast<int32_t>(i)));
    }
    return keyFrame;
  }

  ExtensionScene() {
    std::uniform_real_distribution<float> x(-1.0f, 1.0f);
    std::uniform_real_distribution<float> y(-0.8f, 0.8f);
    for (int i = 0; i < kPoints; ++i) {
      positions.push_back(TooN::makeVector(x(random), y(random), 4.0f));
      descriptors.push_back(randomDescriptor(random));
    }
    // The points exist by now, as camera() needs them. The batch key frame stands at the centre of
    // the line.
    batchKeyFrame = camera(0.0f, 0, 0.0f);
    for (int i = 0; i < 10; ++i) {
      // Both lists stand at the same ten places, x = -0.45 to 0.45 in steps of 0.1. They differ in
      // the frame id, 0 for the map's key frames and 1 for the pending ones, and in their clutter.
      // The sharpness rises with the index, so it is distinct within a list.
      mapKeyFrames.push_back(camera(-0.5f + 0.1f * static_cast<float>(i) + 0.05f, 0, static_cast<float>(i)));
      pendingKeyFrames.push_back(camera(-0.45f + 0.1f * static_cast<float>(i), 1, static_cast<float>(i)));
    }
  }

  // A fresh map with the key frames and the new points measured in the batch key frame.
  std::vector<MapPoint> fill(velmar::Map& map, velmar::EPTrevalon& mapper) const {
    std::vector<MapPoint> points;
    velmar::MapWriter writer(map);
    for (const KeyFrame& keyFrame : mapKeyFrames) writer.addKeyFrame(keyFrame);
    writer.addKeyFrame(batchKeyFrame);
    std::vector<velmar::Observation> observations;
    for (std::size_t i = 0; i < positions.size(); ++i) {
      MapPoint point;
      point.setWorldPos(positions[i]);
      point->descriptor = descriptors[i];
      velmar::Measurement measurement;
      // Feature i is point i by the construction in camera(), so no matching is needed to find the
      // measured pixel.
      const auto& pixel = batchKeyFrame->features[i].coordsPixel;
      measurement.rootPos = TooN::makeVector(pixel[0], pixel[1]);
      measurement.desc = descriptors[i];
      observations.emplace_back(batchKeyFrame, point, measurement);
      points.push_back(point);
    }
    writer.addMapPoints(points);
    writer.addObservations(observations);
    // Set directly on the mapper rather than through its insertion, which gives it the ten pending
    // neighbours without running the work of an insertion.
    mapper.pendingKeyFrames = pendingKeyFrames;
    return points;
  }
};

void BM_ViewsOverlap(benchmark::State& state) {
  ExtensionScene scene;
  const KeyFrame& a = scene.batchKeyFrame;
  // This view stands at x = -0.25, a quarter of a metre from the batch view, with both turned to
  // the same spot on the wall.
  const KeyFrame& b = scene.mapKeyFrames[2];
  bool overlap = false;
  for (auto _ : state) {
    overlap = velmar::EPTrevalon::viewsOverlap(a, b, 10.0f, 3.0f, 0.5f, false);
    benchmark::DoNotOptimize(overlap);
  }
  // The verdict is reported because a test that turns a pair down may finish sooner than one that
  // accepts it; the time is to be read along with it.
  state.counters["overlap"] = overlap ? 1 : 0;
}
BENCHMARK(BM_ViewsOverlap)->Unit(benchmark::kMicrosecond);

void BM_ExtendNewPoints(benchmark::State& state) {
  ExtensionScene scene;
  int added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // The map is declared before the mapper that holds its address, so it is destroyed after it.
      // Both go at the end of this block, where the timing is paused.
      velmar::Map map;
      velmar::EPTrevalon mapper(&map, nullptr, true, 9902);
      const std::vector<MapPoint> points = scene.fill(map, mapper);
      state.ResumeTiming();
      added = mapper.extendNewPoints({scene.batchKeyFrame}, points);
      // Paused again before the block closes, so that tearing down the map and the mapper is not
      // measured; the loop resumes the timing outside the block.
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.counters["measurements"] = added;
}
BENCHMARK(BM_ExtendNewPoints)->Unit(benchmark::kMillisecond);

#ifdef VELMAR_HAVE_OPENCV
// The same matching with OpenCV: the epipolar lines of the 200 points in each of the 20
// neighbours, a brute-force 2-NN match masked to the same candidates (every level-0 feature
// here), distance below 60 and ratio 0.8, then the 5 px line test on the match.
void BM_Peer_ExtendNewPoints(benchmark::State& state) {
  ExtensionScene scene;
  // The ten map key frames and ten pending ones in one list, whose index n also selects the
  // descriptor table and the fundamental matrix.
  std::vector<KeyFrame> neighbours = scene.mapKeyFrames;
  neighbours.insert(neighbours.end(), scene.pendingKeyFrames.begin(), scene.pendingKeyFrames.end());
  // Row i, pixel i and epipolar line i all belong to point i, so the query index of a match
  // selects its line directly.
  cv::Mat query(ExtensionScene::kPoints, 32, CV_8U);
  std::vector<cv::Point2f> pixels;
  for (int i = 0; i < ExtensionScene::kPoints; ++i) {
    std::copy_n(scene.descriptors[static_cast<std::size_t>(i)].begin(), 32, query.ptr<unsigned char>(i));
    const auto& p = scene.batchKeyFrame->features[static_cast<std::size_t>(i)].coordsPixel;
    pixels.emplace_back(p[0], p[1]);
  }
  std::vector<cv::Mat> trains;
  std::vector<cv::Mat> fundamentals;
  for (const KeyFrame& neighbour : neighbours) {
    const velmar::Layer<unsigned char>& table = neighbour->descriptors;
    // The clone gives the matcher a table of its own, made before the timing starts.
    trains.push_back(cv::Mat(table.height, table.width, CV_8U, table.data).clone());
    const TooN::Matrix<3, 3, float> f =
        velmar::EPTrevalon::fundamentalMatrix(scene.batchKeyFrame, neighbour);
    cv::Mat m(3, 3, CV_32F);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m.at<float>(r, c) = f(r, c);
    }
    fundamentals.push_back(m);
  }
  cv::BFMatcher matcher(cv::NORM_HAMMING);
  int added = 0;
  for (auto _ : state) {
    added = 0;
    for (std::size_t n = 0; n < neighbours.size(); ++n) {
      std::vector<cv::Vec3f> lines;
      cv::computeCorrespondEpilines(pixels, 1, fundamentals[n], lines);
      // Admits each pair, since the features of this scene are all on level 0. The mask is still
      // built and passed, so its cost is part of the comparison.
      const cv::Mat mask = cv::Mat::ones(query.rows, trains[n].rows, CV_8U);
      std::vector<std::vector<cv::DMatch>> matches;
      matcher.knnMatch(query, trains[n], matches, 2, mask);
      for (const std::vector<cv::DMatch>& pair : matches) {
        if (pair.empty() || !(pair[0].distance < 60.0f)) continue;
        // The ratio is tested as a product, so no division is needed; two distances of zero fail
        // because 0 < 0 is false. A match without a rival is kept on its distance alone.
        if (pair.size() > 1 && !(pair[0].distance < kRatio * pair[1].distance)) continue;
        const cv::Vec3f& l = lines[static_cast<std::size_t>(pair[0].queryIdx)];
        const auto& p = neighbours[n]->features[static_cast<std::size_t>(pair[0].trainIdx)].coordsPixel;
        // The distance to the line without a division, valid for lines of any scale. For the line
        // (3, 4, -500) and the pixel (100, 55) the left side is 20 and the right side 25, so the
        // pixel, 4 px away, passes. A best match off the line is dropped, not replaced by the next
        // one.
        if (std::fabs(l[0] * p[0] + l[1] * p[1] + l[2]) <= 5.0f * std::hypot(l[0], l[1])) ++added;
      }
    }
  }
  state.counters["measurements"] = added;
}
BENCHMARK(BM_Peer_ExtendNewPoints)->Unit(benchmark::kMillisecond);
#endif

// 2,000 points on a wall 4 m ahead, each measured at its true projection in 3 of 40 map key
// frames spread over 2 m; a batch of two views 12 cm apart, each with the visible points' true
// projections among clutter up to 1,400 features (the external-pose tracker's feature count).
struct InsertionScene {
  static constexpr int kPoints = 2000;
  static constexpr int kMapKeyFrames = 40;
  static constexpr int kFeatures = 1400;
  std::mt19937 random{47};
  std::vector<TooN::Vector<3, float>> positions;
  std::vector<std::vector<unsigned char>> descriptors;
  std::vector<KeyFrame> mapKeyFrames;
  // Filled with noise once, before the key frames are made, as each of them is given this image
  // for its level 0.
  velmar::Layer<unsigned char> image{kWidth, kHeight};

  // The target moves along with the camera, so the views are parallel and differ only by their
  // shift along x, unlike the converging views of ExtensionScene.
  static TooN::SE3<float> poseAt(float x) {
    return velmar::patch_tracker_test::lookAtPose(TooN::makeVector<double>(x, 0.0, 0.0),
                                                  TooN::makeVector<double>(x, 0.0, 4.0), 0.0,
                                                  TooN::makeVector(0.0, -1.0, 0.0));
  }

  // Uses the same focal length and centre as camera(). Camera coordinates (0.4, 0.2, 4) give u =
  // 369.5 and v = 264.5. Depths below 0.1 are turned down before the division, and then u and v
  // are left as they were; for a pixel outside the frame they are written although the result is
  // false.
  static bool project(const KeyFrame& keyFrame, const TooN::Vector<3, float>& world, float& u, float& v) {
    const TooN::Vector<3, float> c = keyFrame.camFromWorld() * world;
    if (c[2] < 0.1f) return false;
    u = 500.0f * c[0] / c[2] + 319.5f;
    v = 500.0f * c[1] / c[2] + 239.5f;
    return u >= 0.0f && v >= 0.0f && u < kWidth && v < kHeight;
  }

  KeyFrame camera(float x) {
    KeyFrame keyFrame;
    velmar::CameraModel_<float> model;
    model.setIntrinsics(kWidth, kHeight, {500.0f, 500.0f, 319.5f, 239.5f}, 0);
    keyFrame.setCameraModel(model);
    keyFrame->levels.resize(1);
    keyFrame->levels[0].im = image;
    keyFrame.setCamFromWorld(poseAt(x));
    // The external pose equals the camera pose exactly, so the scene has no pose error for the
    // mapper to correct.
    keyFrame.setExternalPose(poseAt(x));
    // Holds addresses, not copies: of the scene's descriptors, which no longer change by now, and
    // of the clutter below.
    std::vector<const std::vector<unsigned char>*> rows;
    std::vector<std::vector<unsigned char>> clutter;
    for (std::size_t i = 0; i < positions.size(); ++i) {
      velmar::InterestPoint point;
      // A point that is not visible adds neither a feature nor a row, so a feature index is not a
      // point index here; rows grows along with the features to keep the two in step.
      if (!project(keyFrame, positions[i], point.coordsPixel[0], point.coordsPixel[1])) continue;
      keyFrame->features.push_back(point);
      rows.push_back(&descriptors[i]);
    }
    std::uniform_real_distribution<float> u(0.0f, kWidth - 1.0f);
    std::uniform_real_distribution<float> v(0.0f, kHeight - 1.0f);
    // Needed for correctness, not only for speed: rows keeps the addresses of the elements, and a
    // reallocation would leave them dangling. The loop adds at most kFeatures entries, so the
    // reserved room is enough.
    clutter.reserve(kFeatures);
    // Fills the list up to kFeatures. A view that already has that many visible points gets no
    // clutter and keeps all of its points.
    while (keyFrame->features.size() < static_cast<std::size_t>(kFeatures)) {
      velmar::InterestPoint point;
      point.coordsPixel = {u(random), v(random)};
      keyFrame->features.push_back(point);
      clutter.push_back(randomDescriptor(random));
      rows.push_back(&clutter.back());
    }
    keyFrame->descriptors = velmar::Layer<unsigned char>(32, static_cast<int32_t>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::copy_n(rows[i]->begin(), 32, keyFrame->descriptors.row(static_cast<int32_t>(i)));
    }
    return keyFrame;
  }

  InsertionScene() {
    // Has to come before the calls to camera(), which hand the image to the key frames.
    for (int32_t row = 0; row < kHeight; ++row) {
      for (int32_t column = 0; column < kWidth; ++column) {
        image.row(row)[column] = static_cast<unsigned char>(random() & 0xff);
      }
    }
    std::uniform_real_distribution<float> x(-2.0f, 2.0f);
    std::uniform_real_distribution<float> y(-1.5f, 1.5f);
    for (int i = 0; i < kPoints; ++i) {
      positions.push_back(TooN::makeVector(x(random), y(random), 4.0f));
      descriptors.push_back(randomDescriptor(random));
    }
    for (int k = 0; k < kMapKeyFrames; ++k) {
      // The views run evenly from x = -1 for k = 0 to x = 1 for k = 39, about 5.1 cm apart.
      // observers() repeats this formula to get the position of a key frame and has to follow a
      // change made here.
      mapKeyFrames.push_back(camera(-1.0f + 2.0f * static_cast<float>(k) / (kMapKeyFrames - 1)));
    }
  }

  // The map key frames nearest the point (by x) that see it, up to three.
  std::vector<std::size_t> observers(std::size_t i) const {
    std::vector<std::size_t> order(mapKeyFrames.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    const auto distance = [&](std::size_t k) {
      return std::fabs(-1.0f + 2.0f * static_cast<float>(k) / (kMapKeyFrames - 1) - positions[i][0]);
    };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return distance(a) < distance(b); });
    std::vector<std::size_t> kept;
    for (std::size_t k : order) {
      float u = 0.0f;
      float v = 0.0f;
      if (project(mapKeyFrames[k], positions[i], u, v)) kept.push_back(k);
      if (kept.size() == 3) break;
    }
    return kept;
  }

  // A fresh map of the key frames and points; fresh batch key frames.
  void fill(velmar::Map& map, std::vector<KeyFrame>& batch) {
    velmar::MapWriter writer(map);
    for (const KeyFrame& keyFrame : mapKeyFrames) writer.addKeyFrame(keyFrame);
    std::vector<MapPoint> points;
    std::vector<velmar::Observation> observations;
    for (std::size_t i = 0; i < positions.size(); ++i) {
      MapPoint point;
      point.setWorldPos(positions[i]);
      point->descriptor = descriptors[i];
      for (std::size_t k : observers(i)) {
        velmar::Measurement measurement;
        float u = 0.0f;
        float v = 0.0f;
        // The result can be ignored: observers() only returned key frames in which this same
        // projection succeeded.
        project(mapKeyFrames[k], positions[i], u, v);
        measurement.rootPos = TooN::makeVector(u, v);
        measurement.desc = descriptors[i];
        observations.emplace_back(mapKeyFrames[k], point, measurement);
      }
      points.push_back(point);
    }
    writer.addMapPoints(points);
    writer.addObservations(observations);
    batch = {camera(0.0f), camera(0.12f)};
  }
};

// The whole "ADD KEYFRAME" body for one batch. The write hold of the re-finding step (it holds
// the lock for its whole run) is timed apart on a copy of the same state.
void BM_EpInsertKeyFrames(benchmark::State& state) {
  InsertionScene scene;
  double holdMs = 0.0;
  std::size_t exported = 0;
  int refound = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // This first block runs with the timing paused and has a map, batch and mapper of its own,
      // so that the re-finding, which works on the batch it is given, does not touch the state
      // measured below.
      velmar::Map held;
      std::vector<KeyFrame> heldBatch;
      scene.fill(held, heldBatch);
      velmar::EPTrevalon probe(&held, nullptr, true, 9904);
      std::vector<velmar::Observation> found;
      const auto start = std::chrono::steady_clock::now();
      refound = probe.refindMapPoints(heldBatch, found);
      // Wall time summed over the passes and divided by their number after the loop. The filling
      // of the map and the making of the mapper come before the start time and are left out.
      holdMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    {
      velmar::Map map;
      std::vector<KeyFrame> batch;
      scene.fill(map, batch);
      velmar::EPTrevalon mapper(&map, nullptr, true, 9905);
      // Has to precede the insertion: the mapper is put in its ready state by hand, as no
      // initialisation runs here.
      mapper.setReady();
      state.ResumeTiming();
      mapper.insertKeyFrames(batch);
      state.PauseTiming();
      // Read while the timing is paused and before the block destroys the mapper.
      exported = mapper.exportedPoints.size();
    }
    state.ResumeTiming();
  }
  state.counters["refindWriteHoldMs"] = holdMs / static_cast<double>(state.iterations());
  state.counters["refound"] = refound;
  state.counters["exported"] = static_cast<double>(exported);
}
BENCHMARK(BM_EpInsertKeyFrames)->Unit(benchmark::kMillisecond);

#ifdef VELMAR_HAVE_OPENCV
// The matching and triangulation of the same batch with OpenCV: per batch view, the epipolar
// lines of every point's reference measurement (grouped by reference key frame), a masked 2-NN
// brute-force match of every stacked measurement row against the view's features (features
// within 5 px of the point's line; distance below 60, ratio 0.8), then cv::triangulatePoints
// of the re-found points against their reference views; and the two views matched with each
// other (same distance and ratio) and triangulated.
void BM_Peer_EpInsertKeyFrames(benchmark::State& state) {
  InsertionScene scene;
  // Filled once, before the loop: the OpenCV calls only read the batch, so nothing has to be
  // restored between passes.
  velmar::Map map;
  std::vector<KeyFrame> batch;
  scene.fill(map, batch);
  // The nearest key frame that sees the point, as an index into the scene's map key frames, and
  // the pixel at which it sees it.
  struct Reference {
    std::size_t keyFrame;
    cv::Point2f pixel;
  };
  std::vector<Reference> references;
  cv::Mat rows;  // one row per measurement
  // Leads from a row of the stacked matrix back to its point. A point takes one row for each of
  // its observers, one after another and with the same descriptor, so with three observers the
  // rows 0 to 2 belong to point 0 and row 7 to point 2.
  std::vector<int> rowPoint;
  for (std::size_t i = 0; i < scene.positions.size(); ++i) {
    const std::vector<std::size_t> seen = scene.observers(i);
    float u = 0.0f;
    float v = 0.0f;
    InsertionScene::project(scene.mapKeyFrames[seen.front()], scene.positions[i], u, v);
    references.push_back({seen.front(), cv::Point2f(u, v)});
    for (std::size_t n = 0; n < seen.size(); ++n) {
      rows.push_back(cv::Mat(1, 32, CV_8U, scene.descriptors[i].data()).clone());
      rowPoint.push_back(static_cast<int>(i));
    }
  }
  const auto toCv = [](const TooN::Matrix<3, 3, float>& m) {
    cv::Mat out(3, 3, CV_32F);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) out.at<float>(r, c) = m(r, c);
    }
    return out;
  };
  // Builds the 3x4 matrix K [R | t] that takes world points to pixels. K repeats the intrinsics
  // set in InsertionScene::camera() and has to agree with them, or the triangulated points would
  // be displaced.
  const auto projection = [](const KeyFrame& keyFrame) {
    cv::Mat p(3, 4, CV_32F);
    const TooN::SE3<float>& pose = keyFrame.camFromWorld();
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) p.at<float>(r, c) = pose.get_rotation().get_matrix()(r, c);
      p.at<float>(r, 3) = pose.get_translation()[r];
    }
    cv::Mat k = (cv::Mat_<float>(3, 3) << 500.0f, 0.0f, 319.5f, 0.0f, 500.0f, 239.5f, 0.0f, 0.0f, 1.0f);
    // The explicit cv::Mat evaluates the product here; otherwise the lambda would return an
    // unevaluated matrix expression.
    return cv::Mat(k * p);
  };
  std::vector<cv::Mat> trains;
  std::vector<std::vector<cv::Point2f>> featurePixels;
  for (const KeyFrame& keyFrame : batch) {
    const velmar::Layer<unsigned char>& table = keyFrame->descriptors;
    trains.push_back(cv::Mat(table.height, table.width, CV_8U, table.data).clone());
    std::vector<cv::Point2f> pixels;
    for (const velmar::InterestPoint& point : keyFrame->features) {
      pixels.emplace_back(point.coordsPixel[0], point.coordsPixel[1]);
    }
    featurePixels.push_back(pixels);
  }
  cv::BFMatcher matcher(cv::NORM_HAMMING);
  int refound = 0;
  int created = 0;
  for (auto _ : state) {
    refound = 0;
    for (std::size_t b = 0; b < batch.size(); ++b) {
      // One line per point. They are computed in groups because one call takes a single
      // fundamental matrix, so points with the same reference key frame are gathered first.
      std::vector<cv::Vec3f> lines(references.size());
      for (std::size_t k = 0; k < scene.mapKeyFrames.size(); ++k) {
        std::vector<cv::Point2f> pixels;
        std::vector<std::size_t> owners;
        for (std::size_t i = 0; i < references.size(); ++i) {
          if (references[i].keyFrame != k) continue;
          pixels.push_back(references[i].pixel);
          owners.push_back(i);
        }
        if (pixels.empty()) continue;
        std::vector<cv::Vec3f> some;
        cv::computeCorrespondEpilines(
            pixels, 1, toCv(velmar::EPTrevalon::fundamentalMatrix(scene.mapKeyFrames[k], batch[b])).t(), some);
        // owners remembers which point each gathered pixel came from and puts the lines back in
        // point order. Each reference belongs to exactly one key frame, so each entry is written
        // once.
        for (std::size_t n = 0; n < owners.size(); ++n) lines[owners[n]] = some[n];
      }
      cv::Mat mask = cv::Mat::zeros(rows.rows, trains[b].rows, CV_8U);
      for (int r = 0; r < rows.rows; ++r) {
        const cv::Vec3f& l = lines[static_cast<std::size_t>(rowPoint[static_cast<std::size_t>(r)])];
        // Taken once per row rather than for each feature; the comparison below multiplies by it
        // instead of dividing.
        const float norm = std::hypot(l[0], l[1]);
        unsigned char* out = mask.ptr<unsigned char>(r);
        for (int j = 0; j < trains[b].rows; ++j) {
          const cv::Point2f& p = featurePixels[b][static_cast<std::size_t>(j)];
          out[j] = std::fabs(l[0] * p.x + l[1] * p.y + l[2]) <= 5.0f * norm ? 1 : 0;
        }
      }
      std::vector<std::vector<cv::DMatch>> matches;
      matcher.knnMatch(rows, trains[b], matches, 2, mask);
      // Feature index found for each point in this view, with -1 for a point that no row matched.
      std::vector<int> found(references.size(), -1);
      for (const std::vector<cv::DMatch>& pair : matches) {
        if (pair.empty() || !(pair[0].distance < 60.0f)) continue;
        if (pair.size() > 1 && !(pair[0].distance < kRatio * pair[1].distance)) continue;
        // Goes from the query row to its point. The rows of a point have equal descriptors and
        // equal masks, so when the later ones overwrite the entry they bring the same feature.
        found[static_cast<std::size_t>(rowPoint[static_cast<std::size_t>(pair[0].queryIdx)])] = pair[0].trainIdx;
      }
      // Triangulated against each reference view, one call per reference key frame.
      const cv::Mat inBatch = projection(batch[b]);
      for (std::size_t k = 0; k < scene.mapKeyFrames.size(); ++k) {
        std::vector<cv::Point2f> a;
        std::vector<cv::Point2f> c;
        for (std::size_t i = 0; i < references.size(); ++i) {
          // The group of one key frame again, this time without the points that stayed unmatched;
          // pixel n in both lists belongs to the same point.
          if (references[i].keyFrame != k || found[i] < 0) continue;
          a.push_back(references[i].pixel);
          c.push_back(featurePixels[b][static_cast<std::size_t>(found[i])]);
        }
        if (a.empty()) continue;
        cv::Mat points;
        cv::triangulatePoints(projection(scene.mapKeyFrames[k]), inBatch, a, c, points);
        // The result has one column of homogeneous coordinates for each pair, so the columns count
        // the points. The sum runs over both batch views, and a point re-found in both counts
        // twice.
        refound += points.cols;
      }
    }
    std::vector<std::vector<cv::DMatch>> pairs;
    // No mask here: the two batch views are compared in full, every feature of the first against
    // every feature of the second.
    matcher.knnMatch(trains[0], trains[1], pairs, 2);
    std::vector<cv::Point2f> a;
    std::vector<cv::Point2f> c;
    for (const std::vector<cv::DMatch>& pair : pairs) {
      // Here a match needs a rival to be kept, while the matching against the map above accepts a
      // lone candidate.
      if (pair.size() < 2 || !(pair[0].distance < 60.0f) || !(pair[0].distance < kRatio * pair[1].distance)) {
        continue;
      }
      a.push_back(featurePixels[0][static_cast<std::size_t>(pair[0].queryIdx)]);
      c.push_back(featurePixels[1][static_cast<std::size_t>(pair[0].trainIdx)]);
    }
    cv::Mat points;
    if (!a.empty()) cv::triangulatePoints(projection(batch[0]), projection(batch[1]), a, c, points);
    // If no pair was kept, the matrix is still empty and the count is zero.
    created = points.cols;
  }
  state.counters["refound"] = refound;
  state.counters["created"] = created;
}
BENCHMARK(BM_Peer_EpInsertKeyFrames)->Unit(benchmark::kMillisecond);
#endif

void BM_EpUpdateMapInfo(benchmark::State& state) {
  velmar::Map map;
  velmar::EPTrevalon mapper(&map, nullptr, true, 9903);
  std::mt19937 random(43);
  std::uniform_real_distribution<float> spread(-5.0f, 5.0f);
  for (int64_t i = 0; i < state.range(0); ++i) {
    // The list is filled by hand and the map stays empty, so the summary has nothing but these
    // exported points to work on. Their coordinates lie between -5 and 5 on each axis.
    mapper.exportedPoints.push_back(
        velmar::ExportedPoint{spread(random), spread(random), spread(random), 15.0f, 10});
  }
  for (auto _ : state) {
    mapper.updateMapInfo();
  }
  state.counters["points"] = mapper.info.nPoints.load();
}
BENCHMARK(BM_EpUpdateMapInfo)->Arg(100000)->Unit(benchmark::kMillisecond);

// ---- Candidate selection, pyramid patch search and verification, pose filter ----

// A smooth texture as a sum of sinusoids (exact sub-pixel shifts), moved by (dx, dy).
velmar::Layer<unsigned char> sineTexture(float dx, float dy, float lowest, float highest) {
  std::mt19937 random(17);
  std::uniform_real_distribution<float> frequency(lowest, highest);
  std::uniform_real_distribution<float> angle(0.0f, 6.2831853f);
  struct Wave {
    float kx, ky, phase;
  };
  std::vector<Wave> waves;
  for (int i = 0; i < 12; ++i) {
    const float k = frequency(random);
    const float direction = angle(random);
    waves.push_back({k * std::cos(direction), k * std::sin(direction), angle(random)});
  }
  velmar::Layer<unsigned char> image(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      float value = 128.0f;
      for (const Wave& wave : waves) {
        // Subtracting the shift moves the content by +dx and +dy, for fractional shifts too, with
        // no resampling blur. Twelve waves of height 9 stay within 128 ± 108, so the values lie
        // between 20 and 236 and the clamp below does not flatten any peak.
        value += 9.0f * std::sin(wave.kx * (static_cast<float>(x) - dx) +
                                 wave.ky * (static_cast<float>(y) - dy) + wave.phase);
      }
      image.row(y)[x] = static_cast<unsigned char>(std::min(std::max(value, 0.0f), 255.0f));
    }
  }
  return image;
}

KeyFrame pyramidFrame(const velmar::Layer<unsigned char>& image) {
  KeyFrame frame;
  velmar::CameraModel_<float> camera;
  // The centre is (320, 240), which the point positions in PatchScene and their 320 and 240 depend
  // on.
  camera.setIntrinsics(kWidth, kHeight, {500.0f, 500.0f, kWidth / 2.0f, kHeight / 2.0f}, 0);
  frame.setCameraModel(camera);
  frame->levels.resize(4);
  frame->levels[0].im = image;
  // Called once level 0 holds the image, as the coarser levels are derived from it.
  frame.rebuildPyramid(1);
  return frame;
}

// 500 points on a raster of a plane 4 m in front of the camera, moved by (3.3, -2.1) px
// between the frames.
struct PatchScene {
  static constexpr float kDx = 3.3f;
  static constexpr float kDy = -2.1f;
  static constexpr float kDepth = 4.0f;
  KeyFrame previous;
  // The same image as in previous, but with the gradient images built. Keeping two frames lets the
  // search run with and without them on equal pixels.
  KeyFrame previousWithViews;
  KeyFrame current;
  std::vector<std::shared_ptr<SDTrackingPoint>> points;
  std::vector<TooN::Vector<2, float>> starts;
  TooN::SE3<float> currentPose;

  explicit PatchScene(float lowest = 0.08f, float highest = 0.5f) {
    previous = pyramidFrame(sineTexture(0.0f, 0.0f, lowest, highest));
    previousWithViews = pyramidFrame(previous.level(0).im);
    previousWithViews.buildGradientImages();
    current = pyramidFrame(sineTexture(kDx, kDy, lowest, highest));
    // The translation that moves each point by the shift of the texture: 3.3 * 4 / 500 = 0.0264 m
    // sideways, which at depth 4 and focal length 500 is 3.3 px again. It holds for all the points
    // at once because they share one depth.
    currentPose = TooN::SE3<float>(TooN::SO3<float>(),
                                   TooN::makeVector(kDx * kDepth / 500.0f, kDy * kDepth / 500.0f, 0.0f));
    for (int j = 0; j < 20; ++j) {
      for (int i = 0; i < 25; ++i) {
        // The raster runs from 40 to 580 px across and from 40 to 429.5 px down, so windows around
        // the points, shifted or not, stay inside the image.
        const float u = 40.0f + 22.5f * static_cast<float>(i);
        const float v = 40.0f + 20.5f * static_cast<float>(j);
        auto point = std::make_shared<SDTrackingPoint>(MapPoint());
        // The pixel carried back to depth 4: u = 40 gives x = -280 / 500 * 4 = -2.24. The previous
        // camera stands at the origin, so camera and world coordinates agree.
        point->worldPos = TooN::makeVector((u - 320.0f) / 500.0f * kDepth,
                                           (v - 240.0f) / 500.0f * kDepth, kDepth);
        point->pixFound = TooN::makeVector(u, v);
        point->matchedViewCentre = TooN::makeVector(0.0f, 0.0f, 0.0f);
        point->isInlier = true;
        points.push_back(point);
        starts.push_back(point->pixFound);
      }
    }
    // The 8 x 8 reference patches are cut from the previous frame at its identity pose. This needs
    // the pixel and the world position of each point, so it comes after the loop.
    velmar::refreshReferencePatches(points, previous, TooN::SE3<float>(), 8);
  }

  // Puts each point back to its pixel in the previous frame, so the search has the full shift of
  // (3.3, -2.1) px to find. Without it the second pass would start at the answer of the first.
  void resetForSearch() {
    for (std::size_t i = 0; i < points.size(); ++i) {
      points[i]->pixFound = starts[i];
      points[i]->found = points[i]->isInlier = true;
      points[i]->sceneLevel = 0;
    }
  }
  // Puts each point at its true pixel in the current frame and marks it as found by the patch
  // search, as verification takes up where a successful search ends.
  void resetForVerification() {
    for (std::size_t i = 0; i < points.size(); ++i) {
      points[i]->pixFound = starts[i] + TooN::makeVector(kDx, kDy);
      points[i]->found = points[i]->isInlier = points[i]->kltFound = true;
      points[i]->sceneLevel = 0;
    }
  }
};

// The patch size of 12 and the cap of 17 iterations are repeated as literals in the OpenCV optical
// flow benchmark; change them there too, to keep the two comparable.
velmar::PatchSearchOptions benchSearchOptions() {
  velmar::PatchSearchOptions options;
  options.patchSize = 12;
  options.maxIterations = 17;
  options.epsilon = 0.0005f;
  options.selectStartLevel = 1;
  return options;
}

// Argument 0: scratch gradients over the patches; 1: the key frame's gradient views.
void BM_SearchPointsInPyramid(benchmark::State& state) {
  PatchScene scene;
  velmar::PatchSearch search;
  // Both frames hold the same pixels, so the two arguments should differ in time and not in what
  // there is to find.
  const KeyFrame& previous = state.range(0) == 1 ? scene.previousWithViews : scene.previous;
  std::array<int, 4> counts{};
  scene.resetForSearch();
  search.searchPointsInPyramid(counts, scene.points, previous, scene.current, scene.currentPose,
                               benchSearchOptions());  // sizes the workspace
  long allocations = 0;
  for (auto _ : state) {
    scene.resetForSearch();
    // Zeroed after the reset of the points and before the flag goes on, so the count covers the
    // search alone. The first search before the loop has already sized the buffers, and the
    // counter reports the last pass. The reset itself is inside the timing.
    gAllocations = 0;
    gCountAllocations = true;
    search.searchPointsInPyramid(counts, scene.points, previous, scene.current, scene.currentPose,
                                 benchSearchOptions());
    gCountAllocations = false;
    allocations = gAllocations;
  }
  state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_SearchPointsInPyramid)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_VerifyFoundPoints(benchmark::State& state) {
  // A finer texture than the search uses, with waves between about 5 and 21 px long, so that an 8
  // px patch has enough structure for a comparison.
  PatchScene scene(0.3f, 1.2f);
  velmar::PatchSearch search;
  std::array<int, 4> counts{};
  // One untimed call first, so that buffers allocated on first use do not appear in the allocation
  // count of the loop.
  scene.resetForVerification();
  search.verifyFoundPoints(counts, scene.points, scene.current, scene.currentPose,
                           velmar::PatchVerifyOptions{});
  long allocations = 0;
  for (auto _ : state) {
    scene.resetForVerification();
    gAllocations = 0;
    gCountAllocations = true;
    search.verifyFoundPoints(counts, scene.points, scene.current, scene.currentPose,
                             velmar::PatchVerifyOptions{});
    gCountAllocations = false;
    allocations = gAllocations;
  }
  state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_VerifyFoundPoints)->Unit(benchmark::kMicrosecond);

#ifdef VELMAR_HAVE_OPENCV
// Wraps the layer's pixels without copying them, using its stride for the row step. The layer has
// to outlive the matrix, and the matrix must only be read, as the cast drops the const.
cv::Mat asMat(const velmar::Layer<unsigned char>& image) {
  return cv::Mat(image.height, image.width, CV_8UC1, const_cast<unsigned char*>(image.data),
                 static_cast<std::size_t>(image.stride));
}

// OpenCV's pyramidal Lucas-Kanade on the same points: window 12, three levels above the
// image, the same iteration cap; the pyramids (with derivatives) are built beforehand as the
// key frames hold theirs.
void BM_Peer_SearchPointsInPyramid(benchmark::State& state) {
  PatchScene scene;
  std::vector<cv::Mat> previousPyramid;
  std::vector<cv::Mat> currentPyramid;
  // Level count 3 means the image itself and three reductions of it, four images as in the key
  // frame.
  cv::buildOpticalFlowPyramid(asMat(scene.previous.level(0).im), previousPyramid, cv::Size(12, 12), 3,
                              true);
  cv::buildOpticalFlowPyramid(asMat(scene.current.level(0).im), currentPyramid, cv::Size(12, 12), 3,
                              true);
  std::vector<cv::Point2f> start;
  for (const auto& p : scene.starts) start.emplace_back(p[0], p[1]);
  std::vector<cv::Point2f> next;
  std::vector<unsigned char> status;
  std::vector<float> error;
  for (auto _ : state) {
    // Without the flag for an initial estimate, next is output only: each pass starts from the
    // original pixels again, and no reset is needed.
    cv::calcOpticalFlowPyrLK(previousPyramid, currentPyramid, start, next, status, error,
                             cv::Size(12, 12), 3,
                             cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 17, 0.01));
    benchmark::DoNotOptimize(next.data());
  }
}
BENCHMARK(BM_Peer_SearchPointsInPyramid)->Unit(benchmark::kMicrosecond);

// Per point: the 10 x 10 window warped out of the current image and the 8 x 8 reference patch
// located in it by normalised correlation.
void BM_Peer_VerifyFoundPoints(benchmark::State& state) {
  PatchScene scene(0.3f, 1.2f);
  const cv::Mat image = asMat(scene.current.level(0).im);
  cv::Mat window(10, 10, CV_8UC1);
  cv::Mat result;
  for (auto _ : state) {
    for (std::size_t i = 0; i < scene.points.size(); ++i) {
      const SDTrackingPoint& point = *scene.points[i];
      // Reference window pixels to current pixels: a translation here, a full homography in
      // general.
      const float x0 = std::floor(scene.starts[i][0] - 5.0f);
      const float y0 = std::floor(scene.starts[i][1] - 5.0f);
      // The matrix leads from window pixels to image pixels, and the inverse-map flag tells OpenCV
      // to use it in that direction as it is. For a point at u = 62.5 the window starts at
      // floor(57.5) = 57, which becomes 60.3 in the current image.
      const cv::Matx33d toCurrent(1.0, 0.0, x0 + PatchScene::kDx, 0.0, 1.0, y0 + PatchScene::kDy, 0.0,
                                  0.0, 1.0);
      cv::warpPerspective(image, window, toCurrent, window.size(),
                          cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
      const cv::Mat patch(8, 8, CV_8UC1, const_cast<unsigned char*>(point.patch.data));
      // An 8 x 8 patch fits into the 10 x 10 window at 3 x 3 positions, so nine scores are
      // computed for each point.
      cv::matchTemplate(window, patch, result, cv::TM_CCOEFF_NORMED);
      benchmark::DoNotOptimize(result.data);
    }
  }
}
BENCHMARK(BM_Peer_VerifyFoundPoints)->Unit(benchmark::kMicrosecond);
#endif

// A window of 3,000 points seen by one key frame at the origin. Argument: the flags (0 grid
// selection, 4 quota selection).
void BM_SelectCandidates(benchmark::State& state) {
  velmar::Map map;
  KeyFrame keyFrame;
  velmar::CameraModel_<float> camera;
  camera.setIntrinsics(kWidth, kHeight, {500.0f, 500.0f, kWidth / 2.0f, kHeight / 2.0f}, 0);
  keyFrame.setCameraModel(camera);
  // The temporary writer ends with this statement, so it is gone before anything else uses the
  // map.
  velmar::MapWriter(map).addKeyFrame(keyFrame);
  std::mt19937 random(5);
  std::uniform_real_distribution<float> u(0.0f, kWidth - 1.0f);
  std::uniform_real_distribution<float> v(0.0f, kHeight - 1.0f);
  std::uniform_real_distribution<float> depth(2.0f, 6.0f);
  std::vector<MapPoint> points;
  std::vector<velmar::Observation> observations;
  for (int i = 0; i < 3000; ++i) {
    const float z = depth(random);
    MapPoint point;
    // A random pixel is carried out to a random depth, so each point projects inside the frame: u
    // = 420 at depth 3 gives x = 100 / 500 * 3 = 0.6.
    point.setWorldPos(TooN::makeVector((u(random) - 320.0f) / 500.0f * z,
                                       (v(random) - 240.0f) / 500.0f * z, z));
    point.setSourceLevelAndResponse(i % 4, static_cast<float>(random() % 1000));
    points.push_back(point);
    velmar::Measurement measurement;
    // The same level as the point's source level above, so the two agree for the one key frame
    // that sees it.
    measurement.level = i % 4;
    measurement.desc = randomDescriptor(random);
    observations.push_back(velmar::Observation{keyFrame, point, measurement});
  }
  velmar::MapWriter(map).addMapPoints(points);
  velmar::MapWriter(map).addObservations(observations);
  velmar::SlidingWindow window(&map);
  // The window has to be filled before the matcher selects from it: reference pose first, then the
  // update, then the matcher built on the window.
  window.setReferencePose(TooN::SE3<float>());
  window.update();
  velmar::DescriptorMatcher matcher(&window, true);
  matcher.setCameraModel(camera, 1.0f);
  const int flags = static_cast<int>(state.range(0));
  // A first selection, so that the loop finds candidates to mark; it passes true where the loop
  // passes false, and stays outside the timing.
  matcher.selectCandidates(TooN::SE3<float>(), flags, true);
  for (auto _ : state) {
    // Half of the candidates were inliers in the frame just tracked.
    const auto& candidates = matcher.candidates();
    // The marks go on the current list before the next selection replaces it. The alternating
    // pattern is set again on each pass, as the list may have changed.
    for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i]->isInlier = (i % 2) == 0;
    matcher.selectCandidates(TooN::SE3<float>(), flags, false);
    benchmark::DoNotOptimize(matcher.candidates().data());
  }
  state.counters["candidates"] = static_cast<double>(matcher.candidates().size());
}
BENCHMARK(BM_SelectCandidates)->Arg(0)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_SavitzkyGolayApply(benchmark::State& state) {
  velmar::SavitzkyGolayFilter filter;
  filter.configure(4, 4, 3, 0, 1.0);
  // Nine records are the 4 + 4 neighbours of the configuration and the one between them.
  std::vector<velmar::SavitzkyGolayFilter::PoseRecord> window(9);
  for (std::size_t j = 0; j < window.size(); ++j) {
    // A rising ramp through the seven values of each record: record 2, value 3 is (14 + 3) * 0.01
    // = 0.17. No two entries are equal.
    for (std::size_t k = 0; k < 7; ++k) window[j][k] = static_cast<float>(j * 7 + k) * 0.01f;
  }
  std::array<float, 6> out{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter.apply(window, out));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SavitzkyGolayApply);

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
  // The reference camera stands 0.15 to the side of the current one, which keeps its default pose,
  // so the point is seen with parallax.
  reference.setCamFromWorld(pathPose(0.15f));
  const velmar::JacobianTestSettings settings{0.95, 7.38456, 4e-8, 1e-8};
  const TooN::Vector<3, float> point = TooN::makeVector(0.1f, -0.05f, 1.0f);
  // Close to where the point should appear: x = 0.1 and y = -0.05 at depth 1 with focal length 500
  // are 50 px right of and 25 px above the middle of the frame.
  const float pixel[2] = {370.0f, 215.0f};
  float error = 0.0f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        velmar::jacobianTest(current, reference, point, pixel, settings, error));
  }
}
BENCHMARK(BM_JacobianTest);

// A key frame of about 1,000 features against 10 neighbours.
struct NewPointsScene {
  SyntheticScene scene = SyntheticScene::wall(52, 28, 0.035f, 1.0f, 0.0f, 0.1f);
  std::vector<KeyFrame> neighbours;
  KeyFrame frame;

  NewPointsScene() {
    for (int i = 0; i < 10; ++i) {
      // The neighbours stand from x = -0.3 to x = 0.24 in steps of 0.06. The new frame at 0.03
      // falls midway between two of them, so each pair has a baseline of at least 0.03.
      neighbours.push_back(scene.frameAt(pathPose(-0.3f + 0.06f * static_cast<float>(i))));
    }
    frame = scene.frameAt(pathPose(0.03f));
  }
};

void BM_CreateNewPoints(benchmark::State& state) {
  const NewPointsScene setup;
  velmar::Map map;
  velmar::Trevalon mapper(&map, nullptr, true, 9101);
  // Set by hand, because the map is seeded directly and no initialisation runs that would set it.
  mapper.initialized = true;
  // Only the scene point with index 0 goes into the map, so nearly all the features of the frame
  // are still without a point and free to be matched.
  setup.scene.seed(map, setup.neighbours, {0});
  const KeyFrame& frame = setup.frame;
  state.counters["features"] = static_cast<double>(frame->features.size());
  std::vector<MapPoint> points;
  std::vector<velmar::Observation> observations;
  for (auto _ : state) {
    mapper.createNewPoints(frame, points, observations);
    // The mapper's list would otherwise grow from pass to pass; clearing it lets each pass begin
    // with an empty one.
    mapper.recentPoints.clear();
  }
  state.counters["points"] = static_cast<double>(points.size());
}
BENCHMARK(BM_CreateNewPoints)->Unit(benchmark::kMillisecond);

#ifdef VELMAR_HAVE_OPENCV
// The same key frame against the same neighbours: k-NN (k = 2) brute-force Hamming matching
// with the mapper's distance and ratio gates, then linear triangulation of every kept pair.
void BM_Peer_CreateNewPoints(benchmark::State& state) {
  // The setting applies to the whole process and stays in force for the OpenCV benchmarks that run
  // after this one.
  cv::setNumThreads(1);  // one thread, as the mapper's task
  const NewPointsScene setup;
  // Copies row by row, because a layer's rows may be further apart than its width.
  auto asMat = [](const velmar::Layer<unsigned char>& rows) {
    cv::Mat mat(rows.height, rows.width, CV_8U);
    for (int r = 0; r < rows.height; ++r) std::copy_n(rows.row(r), rows.width, mat.ptr<unsigned char>(r));
    return mat;
  };
  const cv::Mat query = asMat(setup.frame->descriptors);
  std::vector<cv::Mat> trains;
  std::vector<cv::Mat> projections;
  const TooN::SE3<float> worldFromFrame = setup.frame.camFromWorld().inverse();
  for (const KeyFrame& neighbour : setup.neighbours) {
    trains.push_back(asMat(neighbour->descriptors));
    // Leads from the new frame's camera to the neighbour's: back to the world first, then into the
    // neighbour. The new frame thereby becomes the origin, which is why its own projection below
    // is [I | 0].
    const TooN::SE3<float> relative = neighbour.camFromWorld() * worldFromFrame;
    cv::Mat projection(3, 4, CV_32F);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) projection.at<float>(r, c) = relative.get_rotation().get_matrix()(r, c);
      projection.at<float>(r, 3) = relative.get_translation()[r];
    }
    projections.push_back(projection);
  }
  const cv::Mat identity = cv::Mat::eye(3, 4, CV_32F);
  const velmar::CameraModel_<float>& camera = setup.frame->cameraModel;
  // Takes the camera model out of the pixel, giving coordinates on the plane at depth 1. The
  // projection matrices therefore hold only rotation and translation, with no intrinsics.
  auto normalised = [&camera](const velmar::InterestPoint& feature) {
    float x = 0.0f;
    float y = 0.0f;
    camera.unproject(feature.coordsPixel[0], feature.coordsPixel[1], x, y);
    return cv::Point2f(x, y);
  };
  const cv::BFMatcher matcher(cv::NORM_HAMMING);
  std::size_t triangulated = 0;
  for (auto _ : state) {
    triangulated = 0;
    for (std::size_t n = 0; n < trains.size(); ++n) {
      std::vector<std::vector<cv::DMatch>> knn;
      matcher.knnMatch(query, trains[n], knn, 2);
      std::vector<cv::Point2f> first;
      std::vector<cv::Point2f> second;
      for (const std::vector<cv::DMatch>& pair : knn) {
        if (pair.empty() || !(pair[0].distance < static_cast<float>(kThreshold))) continue;
        // A match without a rival is kept on its distance alone, and the ratio is tested as a
        // product to avoid a division.
        if (pair.size() > 1 && !(pair[0].distance < 0.8f * pair[1].distance)) continue;
        first.push_back(normalised(setup.frame->features[static_cast<std::size_t>(pair[0].queryIdx)]));
        second.push_back(normalised(setup.neighbours[n]->features[static_cast<std::size_t>(pair[0].trainIdx)]));
      }
      if (first.empty()) continue;
      cv::Mat points;
      cv::triangulatePoints(identity, projections[n], first, second, points);
      // Counts pairs, not points: a feature matched in all ten neighbours adds ten.
      triangulated += static_cast<std::size_t>(points.cols);
    }
    benchmark::DoNotOptimize(triangulated);
  }
  state.counters["pairs"] = static_cast<double>(triangulated);
}
BENCHMARK(BM_Peer_CreateNewPoints)->Unit(benchmark::kMillisecond);
#endif

// 6 key frames and about 2,000 points.
struct AdjustmentScene {
  SyntheticScene scene = SyntheticScene::wall(50, 40, 0.025f, 1.0f, 0.15f, 0.1f);
  // The generator runs on from one seeding to the next, so successive passes get different noise.
  // The mapper benchmark and its Ceres counterpart each start a scene of their own and so go
  // through the same sequence.
  std::mt19937 random{5};
  std::normal_distribution<float> noise{0.0f, 0.003f};

  std::vector<KeyFrame> frames() const {
    std::vector<KeyFrame> made;
    // Six views from x = 0 to x = 0.3 in steps of 0.06, made anew on each call so that poses
    // changed by one adjustment do not reach the next.
    for (int i = 0; i < 6; ++i) made.push_back(scene.frameAt(pathPose(0.06f * static_cast<float>(i))));
    return made;
  }
  // Seeds the map with every point the frames see, each disturbed by the noise.
  std::vector<MapPoint> seed(velmar::Map& map, const std::vector<KeyFrame>& frames) {
    const std::vector<MapPoint> points = scene.seed(map, frames, scene.allIndexes());
    for (const MapPoint& point : points) {
      // The returned list can hold empty handles, which have no position to disturb.
      if (point.get() == nullptr) continue;
      // Only the points are moved; the poses and the measured pixels stay exact. The adjustment
      // therefore has an error to remove, and it lies in the points.
      point.setWorldPos(point.worldPos() + TooN::makeVector(noise(random), noise(random), noise(random)));
    }
    return points;
  }
};

// The window's map and mapper, made before and torn down outside the timed region.
struct WindowRun {
  // Declared before the mapper, which takes its address: members are built in this order and
  // destroyed in the reverse one, so the map outlives the mapper.
  velmar::Map map;
  velmar::Trevalon mapper{&map, nullptr, true, 9102};
  std::vector<KeyFrame> frames;

  explicit WindowRun(AdjustmentScene& setup) : frames(setup.frames()) {
    setup.seed(map, frames);
    // The map was seeded directly, so the mapper has not seen these key frames arrive and has to
    // be told which is the first and which the latest.
    mapper.firstKeyFrame = frames.front();
    mapper.latestKeyFrame = frames.back();
  }
};

void BM_BundleAdjustLocalWindow(benchmark::State& state) {
  AdjustmentScene setup;
  std::unique_ptr<WindowRun> run;
  for (auto _ : state) {
    state.PauseTiming();
    // Destroys the run of the previous pass while the timing is paused, before the next one is
    // built.
    run.reset();
    run = std::make_unique<WindowRun>(setup);
    state.ResumeTiming();
    run->mapper.bundleAdjustLocalWindow(run->frames.back());
  }
  run.reset();  // after the timed loop
}
BENCHMARK(BM_BundleAdjustLocalWindow)->Unit(benchmark::kMillisecond);

#ifdef VELMAR_HAVE_CERES
// Pinhole reprojection over (angle-axis, translation) and a point.
struct WindowReprojection {
  // The order of these three fields matters: the benchmark below fills them by position, in
  // braces.
  double observed[2];
  double focal[2];
  double centre[2];

  // A template because Ceres calls it with its derivative-carrying number type as well as with
  // double. The pose holds the rotation vector in entries 0 to 2 and the translation in 3 to 5.
  // The residual is projected minus observed, in pixels: x = 0.1 at depth 1, focal length 500 and
  // centre 320 give 370, so an observation of 369 leaves 1.
  template <typename T>
  bool operator()(const T* pose, const T* point, T* residuals) const {
    T camera[3];
    ceres::AngleAxisRotatePoint(pose, point, camera);
    for (int i = 0; i < 3; ++i) camera[i] += pose[3 + i];
    residuals[0] = T(focal[0]) * camera[0] / camera[2] + T(centre[0]) - T(observed[0]);
    residuals[1] = T(focal[1]) * camera[1] / camera[2] + T(centre[1]) - T(observed[1]);
    return true;
  }
};

// The same window, points and observations: Cauchy loss at the mapper's scale, the first two
// key frames fixed (the adjustment's gauge before initialisation), Levenberg-Marquardt with
// the Schur complement and the same iteration cap.
void BM_Peer_BundleAdjustLocalWindow(benchmark::State& state) {
  AdjustmentScene setup;
  const velmar::TrevalonConfiguration config;
  ceres::Solver::Options options;
  options.linear_solver_type = ceres::SPARSE_SCHUR;
  options.minimizer_type = ceres::TRUST_REGION;
  options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
  // Taken from a default-constructed engine object, and the loss scale below from a default
  // configuration, so that a change to the engine's defaults carries over to this side.
  options.max_num_iterations = velmar::BundleBaal().iterations;
  options.num_threads = 1;
  options.logging_type = ceres::SILENT;
  ceres::Solver::Summary summary;
  for (auto _ : state) {
    state.PauseTiming();
    velmar::Map map;
    const std::vector<KeyFrame> frames = setup.frames();
    const std::vector<MapPoint> points = setup.seed(map, frames);
    // Six numbers per frame in one block, so frame 2 takes entries 12 to 17. The size is fixed
    // here because the problem will keep pointers into it.
    std::vector<double> poses(6 * frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const TooN::SE3<float> pose = frames[i].camFromWorld();
      const TooN::Vector<3, float> w = pose.get_rotation().ln();
      for (int k = 0; k < 3; ++k) {
        poses[6 * i + k] = w[k];
        poses[6 * i + 3 + k] = pose.get_translation()[k];
      }
    }
    std::vector<double> positions;
    ceres::Problem problem;
    {
      velmar::MapReader reader(map);
      // The problem keeps the address of each point's three numbers. With the room for all of them
      // reserved, push_back does not move the earlier ones; without it the stored pointers would
      // dangle.
      positions.reserve(3 * reader.mapPoints().size());
      for (const MapPoint& point : reader.mapPoints()) {
        const std::size_t index = positions.size();
        for (int k = 0; k < 3; ++k) positions.push_back(point.worldPos()[k]);
        for (const auto& [keyFrame, measurement] : reader.observationsOfPoint(point)) {
          // The position of the key frame in frames selects its pose block. The map was seeded
          // from exactly these frames, so the search succeeds; a key frame from elsewhere would
          // give an index past the end of poses.
          const auto slot = static_cast<std::size_t>(
              std::find(frames.begin(), frames.end(), keyFrame) - frames.begin());
          const velmar::CameraModel_<float>& camera = keyFrame->cameraModel;
          // Two residuals over a pose block of six numbers and a point block of three. The problem
          // takes ownership of the cost and of the loss, so neither is deleted here.
          auto* cost = new ceres::AutoDiffCostFunction<WindowReprojection, 2, 6, 3>(
              new WindowReprojection{{measurement.rootPos[0], measurement.rootPos[1]},
                                     {camera.focalLength[0], camera.focalLength[1]},
                                     {camera.projCenter[0], camera.projCenter[1]}});
          problem.AddResidualBlock(cost, new ceres::CauchyLoss(config.INITIALIZED_BA_LOSS_SIGMA),
                                   &poses[6 * slot], &positions[index]);
        }
      }
    }
    // Entries 0 and 6 are where the first two frames begin. Ceres only accepts this for blocks it
    // already knows, so it comes after the residuals, and each of the two frames has to have at
    // least one observation.
    problem.SetParameterBlockConstant(&poses[0]);
    problem.SetParameterBlockConstant(&poses[6]);
    state.ResumeTiming();
    ceres::Solve(options, &problem, &summary);
  }
  // The list includes the evaluation at the starting point as its first entry, so it is one longer
  // than the steps taken.
  state.counters["iterations"] = static_cast<double>(summary.iterations.size());
}
BENCHMARK(BM_Peer_BundleAdjustLocalWindow)->Unit(benchmark::kMillisecond);
#endif

// One key frame into a map of 30 key frames and about 5,000 points, with its follow-up tasks
// (synchronous). The map is made before and torn down outside the timed region. The key frame
// is taken in `seen`: the scene itself, or the scene with an object moved since the map saw it.
struct InsertionRun {
  // Declared before the mapper that points to it, so that it is destroyed after it.
  velmar::Map map;
  velmar::Trevalon mapper{&map, nullptr, true, 9103};
  KeyFrame frame;

  InsertionRun(const SyntheticScene& scene, const SyntheticScene& seen) {
    std::vector<KeyFrame> frames;
    // Thirty views from x = 0 to x = 1.74. The frame to insert, at 1.87, lies 0.13 beyond the
    // last, about twice the usual step.
    for (int i = 0; i < 30; ++i) frames.push_back(scene.frameAt(pathPose(0.06f * static_cast<float>(i))));
    scene.seed(map, frames, scene.allIndexes());
    // The poses come straight from the scene and are marked as fixed before the insertion; the new
    // frame gets no such mark here.
    for (const KeyFrame& keyFrame : frames) keyFrame.setFixed(true);
    mapper.firstKeyFrame = frames.front();
    mapper.latestKeyFrame = frames.back();
    mapper.initialized = true;
    {
      // The writer lives only in this block, so it is gone before the mapper starts on the map.
      // The forest is built after the seeding, from the points the map then holds.
      velmar::MapWriter writer(map);
      writer.buildForest(writer.mapPoints(), 4, -1);
    }
    // Taken from the scene as it looks now, whereas the thirty key frames above came from the
    // scene as it was mapped.
    frame = seen.frameAt(pathPose(1.87f));
  }
};

// The wall with a block of its points (a box about a fifth of the inserted key frame's width
// and half its height) moved 4 cm sideways and 2 cm up since the map saw them: they keep their
// descriptors, so re-finding and matching meet them at displaced pixels.
SyntheticScene withMovedBlock(const SyntheticScene& scene) {
  // Works on a copy, so the scene that fills the map keeps its points where they were.
  SyntheticScene moved = scene;
  for (TooN::Vector<3, float>& point : moved.points) {
    // The box is 0.25 wide and 0.5 high, its edges not included, and takes points of any depth. A
    // point at (1.80, 0.10) moves to (1.84, 0.08), as smaller y is higher up.
    if (point[0] > 1.77f && point[0] < 2.02f && std::abs(point[1]) < 0.25f) {
      point += TooN::makeVector(0.04f, -0.02f, 0.0f);
    }
  }
  return moved;
}

// A 32-bit digest of what an insertion leaves: every point's position, flags, parallax and
// observations, every key frame's pose, fixed flag and depth, in the map's order. Equal digests
// before and after a change to the map's containers show that the results did not move.
uint32_t insertionDigest(velmar::Map& map) {
  uint32_t digest = 2166136261u;
  // Hashes raw bytes, so results that differ only in the last bit of one float already give
  // another digest, and the order of the calls is part of the result.
  auto mix = [&digest](const void* bytes, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < size; ++i) digest = (digest ^ p[i]) * 16777619u;
  };
  velmar::MapReader reader(map);
  for (const MapPoint& point : reader.mapPoints()) {
    const TooN::Vector<3, float> position = point.worldPos();
    for (int i = 0; i < 3; ++i) mix(&position[i], sizeof(float));
    // Two flags in one number: 1 for bad, 2 for initialised, 3 for both.
    const int flags = (point->bad ? 1 : 0) | (point->isInitialized ? 2 : 0);
    mix(&flags, sizeof(flags));
    mix(&point->maxParallax, sizeof(float));
    // The map is asked first whether it still holds the point, and only then for its observations.
    const std::size_t observers =
        reader.hasMapPoint(point) ? reader.observationsOfPoint(point).size() : 0;
    mix(&observers, sizeof(observers));
    // The observations in any order: which key frame (by position) saw the point where.
    uint32_t seen = 0;
    if (observers > 0) {
      // Each observation is hashed on its own from the same starting value and the results are
      // joined by XOR, which does not depend on order. A container that returns the observations
      // in another order therefore leaves the digest as it was.
      for (const auto& [keyFrame, measurement] : reader.observationsOfPoint(point)) {
        const auto slot = std::find(reader.keyFrames().begin(), reader.keyFrames().end(), keyFrame) -
                          reader.keyFrames().begin();
        uint32_t one = 2166136261u;
        // Packs the key frame's position and the level into one float: position 3 and level 2 give
        // 26. The two cannot be confused as long as the level stays below 8.
        const float values[3] = {measurement.rootPos[0], measurement.rootPos[1],
                                 static_cast<float>(slot * 8 + measurement.level)};
        const auto* p = reinterpret_cast<const unsigned char*>(values);
        for (std::size_t i = 0; i < sizeof(values); ++i) one = (one ^ p[i]) * 16777619u;
        seen ^= one;
      }
    }
    mix(&seen, sizeof(seen));
  }
  const std::size_t outliers = map.pendingOutliers().size();
  mix(&outliers, sizeof(outliers));
  // Key frames go in one after another without such a XOR, so their order in the map does count.
  for (const KeyFrame& keyFrame : reader.keyFrames()) {
    const TooN::Vector<6, float> pose = keyFrame.camFromWorld().ln();
    for (int i = 0; i < 6; ++i) mix(&pose[i], sizeof(float));
    const bool fixed = keyFrame.isFixed();
    mix(&fixed, sizeof(fixed));
    mix(&keyFrame->sceneDepthMedian, sizeof(keyFrame->sceneDepthMedian));
  }
  return digest;
}

// Argument 1: an object moved in the key frame's view (withMovedBlock).
void BM_InsertKeyFrame(benchmark::State& state) {
  const SyntheticScene scene = SyntheticScene::wall(125, 40, 0.025f, 1.0f, 0.95f, 0.1f);
  // With argument 0 the new frame sees the wall just as the map holds it.
  const SyntheticScene seen = state.range(0) != 0 ? withMovedBlock(scene) : scene;
  std::unique_ptr<InsertionRun> run;
  int keyFrames = 0;
  int points = 0;
  for (auto _ : state) {
    state.PauseTiming();
    run.reset();
    // Built anew for each pass, because an insertion changes the map; a second one into the same
    // map would measure a different case.
    run = std::make_unique<InsertionRun>(scene, seen);
    state.ResumeTiming();
    run->mapper.insertKeyFrame(run->frame);
    state.PauseTiming();
    // Counted with the timing paused. Each reader is a temporary that ends with its statement.
    keyFrames = static_cast<int>(velmar::MapReader(run->map).keyFrames().size());
    points = static_cast<int>(velmar::MapReader(run->map).mapPoints().size());
    state.ResumeTiming();
  }
  state.counters["key_frames_after"] = keyFrames;
  state.counters["points_after"] = points;
  // Digest of the map left by the last pass. A 32-bit value fits a double exactly, and the test
  // covers a loop that never built a run.
  if (run) state.counters["digest"] = static_cast<double>(insertionDigest(run->map));
  run.reset();  // after the timed loop
}
BENCHMARK(BM_InsertKeyFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A rendered room seen along a path that runs forth and back, its map built from the truth at
// the frame size; the tracker follows the frames in order, so the path never jumps.
struct TrackerSequence {
  static constexpr int kKeyFrames = 9;
  static constexpr int kFrames = 24;
  velmar::CameraModel_<float> camera;
  velmar::Map map;
  // Holds 46 entries: views 0 to 23, then 22 down to 1. Users start the tracker at entry 0, step
  // from 1 to the end and go back to 1, so consecutive entries show neighbouring views or the same
  // one.
  std::vector<velmar::rendered_scene_test::PreparedFrame> frames;  // forth, then back
  // Empty on success. If a texture cannot be added, the constructor returns early and frames may
  // be empty, so users test this before touching frames[0].
  std::string error;

  // Position on the path for s from 0 to 1: x runs from -1.2 to 1.0 while y and z sway a little.
  // At s = 0 it is (-1.2, -0.04, -0.45).
  static TooN::Vector<3, double> centre(double s) {
    return TooN::makeVector(-1.2 + 2.2 * s, -0.04 + 0.08 * std::sin(5.0 * s),
                            -0.55 + 0.1 * std::cos(4.0 * s));
  }
  // The point looked at moves sideways at 0.6 of the camera's pace, so the camera turns slightly
  // as it travels and does not just slide.
  static TooN::SE3<float> poseAt(const TooN::Vector<3, double>& c) {
    return velmar::rendered_scene_test::lookAtPose(c, TooN::makeVector(0.6 * c[0], 0.3, 3.0), 0.0,
                                                   TooN::makeVector(0.0, -1.0, 0.0));
  }

  // With `movingBox` a textured box 0.5 m across, 1.2 m in front of the camera, slides across
  // the view while the camera walks (a quarter to a third of the image): points on it move
  // against the room's.
  explicit TrackerSequence(int width, bool movingBox = false) {
    const int height = width * 3 / 4;
    // The focal length grows with the width, 500 at 640 and 1000 at 1280, so both sizes show the
    // same field of view and differ only in resolution.
    const float focal = 500.0f * static_cast<float>(width) / 640.0f;
    camera.setIntrinsics(width, height,
                         {focal, focal, (width - 1) / 2.0f, (height - 1) / 2.0f}, 0);
    velmar::rendered_scene_test::Scene scene;
    using TooN::makeVector;
    // The chain stops at the first texture that fails, and the reason stays in error.
    if (!(scene.add("grass.png", makeVector(-3.0, 1.2, -1.0), makeVector(6.0, 0.0, 0.0),
                    makeVector(0.0, 0.0, 4.5), error) &&
          scene.add("brick.png", makeVector(-3.0, -2.0, 3.5), makeVector(3.0, 0.0, 0.0),
                    makeVector(0.0, 3.2, 0.0), error) &&
          scene.add("motorcycle_left.png", makeVector(0.0, -2.0, 3.5), makeVector(3.0, 0.0, 0.0),
                    makeVector(0.0, 3.2, 0.0), error) &&
          scene.add("astronaut.png", makeVector(-0.5, 0.4, 2.3), makeVector(0.8, 0.0, 0.0),
                    makeVector(0.0, 0.8, 0.0), error))) {
      return;
    }
    std::vector<TooN::SE3<float>> keyPoses;
    for (int i = 0; i < kKeyFrames; ++i) {
      // The mapped views lie on the same path but are moved by 6 cm up and 5 cm forward, so the
      // tracker is not given the very views the map was made from.
      keyPoses.push_back(poseAt(centre(i / (kKeyFrames - 1.0)) + makeVector(0.0, -0.06, 0.05)));
    }
    std::vector<velmar::rendered_scene_test::PreparedFrame> keyFrames;
    // The map is built before any box is added, so it holds the room alone and the box appears to
    // the tracker as something unknown.
    velmar::rendered_scene_test::buildGroundTruthMap(scene, camera, keyPoses, map, keyFrames);
    std::mt19937 rng(3);
    const std::size_t roomRectangles = scene.rectangles.size();
    for (int i = 0; i < kFrames; ++i) {
      const TooN::SE3<float> pose = poseAt(centre(i / (kFrames - 1.0)));
      // Cuts the list back to the room's own rectangles, which removes the box of the frame
      // before; otherwise the boxes would pile up along their path.
      scene.rectangles.resize(roomRectangles);
      // The offset runs from -0.35 m in the first frame to 0.35 m in the last, about 3 cm a frame.
      if (movingBox && !addBoxInView(scene, pose, -0.35 + 0.7 * i / (kFrames - 1.0))) return;
      velmar::Layer<unsigned char> image =
          velmar::rendered_scene_test::render(scene, camera, pose, nullptr);
      velmar::rendered_scene_test::RenderEffects effects;
      effects.noiseSigma = 1.5;
      effects.blur = true;
      // One generator serves all the frames, so the noise differs from frame to frame but is the
      // same in each sequence of this size and kind.
      velmar::rendered_scene_test::applyEffects(image, effects, rng);
      frames.push_back(velmar::rendered_scene_test::prepareFrame(image, camera, pose));
    }
    // Leaves out both end views, so that neither is shown twice in a row at the turn.
    for (int i = kFrames - 2; i > 0; --i) frames.push_back(frames[static_cast<std::size_t>(i)]);
  }

  // The box's faces towards the camera at `pose`, its centre 1.2 m ahead and `offset` m to the
  // side in the camera's frame.
  bool addBoxInView(velmar::rendered_scene_test::Scene& scene, const TooN::SE3<float>& pose,
                    double offset) {
    using TooN::makeVector;
    // The box is laid out in camera coordinates and carried into the world, so it stays in view
    // wherever the camera goes.
    const TooN::SE3<float> worldFromCamera = pose.inverse();
    auto world = [&worldFromCamera](double x, double y, double z) {
      const TooN::Vector<3, float> p = worldFromCamera * makeVector(static_cast<float>(x),
                                                                    static_cast<float>(y),
                                                                    static_cast<float>(z));
      return makeVector(static_cast<double>(p[0]), static_cast<double>(p[1]),
                        static_cast<double>(p[2]));
    };
    const double half = 0.25;
    // The near upper left corner, 0.95 m ahead, as image y grows downwards. The three edges are
    // differences of carried points, so the camera's position cancels out and only its rotation
    // remains.
    const TooN::Vector<3, double> corner = world(offset - half, -half, 1.2 - half);
    const TooN::Vector<3, double> ex = world(offset + half, -half, 1.2 - half) - corner;
    const TooN::Vector<3, double> ey = world(offset - half, half, 1.2 - half) - corner;
    const TooN::Vector<3, double> ez = world(offset - half, -half, 1.2 + half) - corner;
    // Front, left side, right side and top. The back and the underside are left out.
    return scene.add("coffee.png", corner, ex, ey, error) &&
           scene.add("chelsea.png", corner, ey, ez, error) &&
           scene.add("camera.png", corner + ex, ey, ez, error) &&
           scene.add("gravel.png", corner, ex, ez, error);
  }

  // A fresh key frame on the frame's data, as the manager hands each camera frame over.
  velmar::MultiFrame frame(std::size_t i) const {
    velmar::MultiFrame multi;
    // A new key frame that receives the contents of the stored one, not a second handle to it, so
    // changes the tracker makes to its key frame's own fields do not show up when the same entry
    // comes round again.
    KeyFrame copy;
    *copy.data = *frames[i].keyFrame.data;
    // Steps of 33 in units of a thousandth, roughly 30 frames a second. The stamp follows the
    // entry number and so starts over when the sequence does.
    copy->timestamp = static_cast<int64_t>(i) * 33;
    copy->timestampUnit = 1000;
    // 2 for a width of 1280 and 1 for 640; smaller widths stay at 1.
    copy->workingSizeFactor = std::max(1.0f, static_cast<float>(camera.cameraWidth) / 640.0f);
    multi.levels.push_back(copy);
    return multi;
  }
};

// The tracker thread's work per frame: processFrame then postProcess, an object target on the
// room's map with map extension (key frames go to the mapper on the worker pool). Frames are
// prepared outside the timing. Counters: tracked fraction and per-stage means (ms): point search
// (patch search and re-finding) and the pose stages are parts of processFrame.
// 32-bit FNV-1a over every frame's tracking flag, pose bits, inlier counts, found points and
// point count in a synchronous run (mapper inline) on a sequence of its own: two rounds of the
// frames in a fresh tracker with the engine's random source seeded. A speed change to the
// tracker must leave it as it was. The run's processFrame CPU time per frame is a figure that
// does not depend on how far the pooled mapper got, unlike the timed loop's.
struct TrackerDigest {
  uint32_t hash = 0;
  double processCpuMs = 0.0;  // per frame, this thread's CPU time
};

// Counts only the time the calling thread spends on a processor: waiting and the work of other
// threads are left out. Only the difference of two readings on one thread has a meaning.
double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

// A start at the first frame's true pose, as a recognition hands it over.
velmar::InitResult firstFrameStart(const TrackerSequence& sequence) {
  // Needs a sequence that was built without error, as it reads the first frame.
  velmar::InitResult init;
  init.mode = velmar::kInitRecognition3d;
  init.pose = sequence.frames[0].truePose;
  init.firstKeyFrame = sequence.frames[0].keyFrame;
  return init;
}

// A SLAM descriptor tracker on the sequence's map, made by the factory as the engine makes it
// and started at the first frame's true pose; `synchronous` runs its mapper inline.
std::shared_ptr<velmar::SlamDescriptorTracker> startSlamTracker(TrackerSequence& sequence,
                                                                int number, bool synchronous) {
  velmar::ServiceSettings settings(false);
  std::shared_ptr<velmar::MapManager> mapManager;
  std::shared_ptr<velmar::ReconstructionFeed> feed;
  velmar::TrackerFactory factory(settings, mapManager, feed);
  // Has to come before the request below, which goes through the hook this call installs.
  velmar::installSlamTrackerHook(factory);
  velmar::SlamTrackerRequest request;
  request.kind = velmar::kSlamDescriptorTracker;
  // The tracker gets the address of the sequence's map, so the sequence has to outlive it.
  request.map = &sequence.map;
  request.extended = true;
  request.synchronous = synchronous;
  request.mode = 11;
  request.number = number;
  // The cast gives null for a tracker of another kind, and the result is used at once, so the
  // request has to name the SLAM descriptor tracker.
  auto tracker = std::dynamic_pointer_cast<velmar::SlamDescriptorTracker>(
      factory.slamTrackerHook(request));
  tracker->start(sequence.camera, firstFrameStart(sequence));
  return tracker;
}

TrackerDigest slamTrackerDigest(int width, bool movingBox) {
  TrackerSequence sequence(width, movingBox);
  if (!sequence.error.empty()) return {};
  // Seeded before the tracker is made, so that random draws during its start are repeatable as
  // well.
  velmar::engineRandomEngine().seed(5);
  // With the mapper inline, the map each frame meets does not depend on how threads were
  // scheduled; a pooled mapper could give another hash on each run.
  auto tracker = startSlamTracker(sequence, 901, true);
  uint32_t hash = 2166136261u;
  // Feeds the value in from its lowest byte up by shifting, so the hash does not depend on the
  // machine's byte order.
  auto mix = [&hash](uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      hash ^= (value >> (8 * i)) & 0xffu;
      hash *= 16777619u;
    }
  };
  // Hashes the bits of the float, so the smallest change in a pose shows. Copying them with memcpy
  // is the permitted way to read them as an integer.
  auto mixFloat = [&mix](float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    mix(bits);
  };
  const velmar::Layer<unsigned char> unused;
  std::size_t next = 1;
  double cpuMs = 0.0;
  // Entry 0 serves only for the start, so a round is 45 frames and the run has 90.
  const std::size_t frames = 2 * (sequence.frames.size() - 1);
  for (std::size_t i = 0; i < frames; ++i) {
    const velmar::MultiFrame frame = sequence.frame(next);
    next = next + 1 < sequence.frames.size() ? next + 1 : 1;
    // Both readings enclose processFrame alone; copying the frame before it and postProcess after
    // it are not included.
    const double begin = threadCpuMs();
    const bool ok = tracker->processFrame(frame);
    cpuMs += threadCpuMs() - begin;
    mix(ok ? 1u : 0u);
    const TooN::SE3<float> pose = tracker->pose;
    const TooN::Matrix<3, 3, float> r = pose.get_rotation().get_matrix();
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) mixFloat(r(a, b));
      mixFloat(pose.get_translation()[a]);
    }
    for (int level = 0; level < velmar::SlamDescriptorTracker::kLevels; ++level) {
      const std::size_t l = static_cast<std::size_t>(level);
      mix(static_cast<uint32_t>(tracker->patchInliers[l]));
      mix(static_cast<uint32_t>(tracker->descInliers[l]));
      mix(static_cast<uint32_t>(tracker->attempted[l]));
    }
    for (const auto& point : tracker->trackedPoints) {
      // Three flags in one number: 1 for found, 2 for found by the patch search, 4 for inlier.
      mix((point->found ? 1u : 0u) | (point->kltFound ? 2u : 0u) | (point->isInlier ? 4u : 0u));
      // A point that was not found has no pixel from this frame, so its position is left out of
      // the hash.
      if (!point->found) continue;
      mixFloat(point->pixFound[0]);
      mixFloat(point->pixFound[1]);
    }
    // Called after the points have been hashed, so those values show what processFrame left. The
    // number of points is hashed once more afterwards, as this step can change the list.
    tracker->postProcess(unused);
    mix(static_cast<uint32_t>(tracker->trackedPoints.size()));
    if (!ok) {
      // After a lost frame the tracker starts again at the first view, and the next frame is set
      // back to follow it. The hash goes on, so a loss at another place changes it.
      tracker->start(sequence.camera, firstFrameStart(sequence));
      next = 1;
    }
  }
  velmar::MapReader reader(sequence.map);
  mix(static_cast<uint32_t>(reader.keyFrames().size()));
  mix(static_cast<uint32_t>(reader.mapPoints().size()));
  tracker.reset();
  return {hash, cpuMs / static_cast<double>(frames)};
}

// Second argument 1: a box moves across the view (see TrackerSequence).
void BM_SlamTrackerFrame(benchmark::State& state) {
  // The benchmark library calls this function several times with rising iteration counts; the
  // digest run is done once for each pair of arguments and then looked up.
  static std::map<std::pair<int, bool>, TrackerDigest> digests;
  const int width = static_cast<int>(state.range(0));
  const bool movingBox = state.range(1) != 0;
  const std::pair<int, bool> key{width, movingBox};
  if (digests.find(key) == digests.end()) digests[key] = slamTrackerDigest(width, movingBox);
  const TrackerDigest& digest = digests[key];
  // The hash is reported in two halves of at most 65535, short enough to be printed without
  // rounding. It is digest_hi * 65536 + digest_lo.
  state.counters["digest_hi"] = static_cast<double>(digest.hash >> 16);
  state.counters["digest_lo"] = static_cast<double>(digest.hash & 0xffffu);
  state.counters["digestRunCpu_ms"] = digest.processCpuMs;
  // A second sequence, because the digest run has extended the map of its own.
  TrackerSequence sequence(width, movingBox);
  if (!sequence.error.empty()) {
    state.SkipWithError(sequence.error.c_str());
    return;
  }
  // Here the mapper runs on the worker pool as in normal use, so the counters below can vary from
  // run to run.
  auto tracker = startSlamTracker(sequence, 900, false);

  std::size_t next = 1;
  long frames = 0;
  long tracked = 0;
  double processMs = 0.0;
  double postMs = 0.0;
  double searchMs = 0.0;
  double stagesMs = 0.0;
  const velmar::Layer<unsigned char> unused;
  for (auto _ : state) {
    state.PauseTiming();
    const velmar::MultiFrame frame = sequence.frame(next);
    next = next + 1 < sequence.frames.size() ? next + 1 : 1;
    state.ResumeTiming();
    // Clock readings of its own, as the benchmark's timer gives only the sum of both steps.
    const auto begin = std::chrono::steady_clock::now();
    const bool ok = tracker->processFrame(frame);
    const auto middle = std::chrono::steady_clock::now();
    tracker->postProcess(unused);
    const auto end = std::chrono::steady_clock::now();
    processMs += std::chrono::duration<double, std::milli>(middle - begin).count();
    // The tracker's own figures for this frame. They are parts of the processFrame time, so they
    // must not be added to it.
    searchMs += tracker->pointSearchMs;
    stagesMs += tracker->poseStagesMs;
    postMs += std::chrono::duration<double, std::milli>(end - middle).count();
    ++frames;
    tracked += ok ? 1 : 0;
    if (!ok) {
      // The restart is not part of a frame's cost and is kept out of the timing; the lost frame
      // itself has been counted.
      state.PauseTiming();
      tracker->start(sequence.camera, firstFrameStart(sequence));
      next = 1;
      state.ResumeTiming();
    }
  }
  // Lost frames stay in the divisor, so 44 of 46 tracked frames give 0.957. The test avoids a
  // division by zero when the loop did not run.
  state.counters["tracked"] = frames > 0 ? static_cast<double>(tracked) / frames : 0.0;
  state.counters["processFrame_ms"] = frames > 0 ? processMs / frames : 0.0;
  state.counters["postProcess_ms"] = frames > 0 ? postMs / frames : 0.0;
  state.counters["pointSearch_ms"] = frames > 0 ? searchMs / frames : 0.0;
  state.counters["poseStages_ms"] = frames > 0 ? stagesMs / frames : 0.0;
  tracker.reset();
}
BENCHMARK(BM_SlamTrackerFrame)
    ->Args({640, 0})
    ->Args({640, 1})
    ->Args({1280, 0})
    ->Args({1280, 1})
    ->Unit(benchmark::kMillisecond);

#ifdef VELMAR_HAVE_OPENCV
// The same frames with OpenCV: pyramidal Lucas-Kanade on the map points visible in the previous
// frame (at its true pose), then RANSAC PnP with iterative refinement on the 2D-3D pairs.
void BM_Peer_SlamTrackerFrame(benchmark::State& state) {
  TrackerSequence sequence(static_cast<int>(state.range(0)));
  if (!sequence.error.empty()) {
    state.SkipWithError(sequence.error.c_str());
    return;
  }
  // Copied out once inside a short block, so the reader is gone before the loop begins.
  std::vector<TooN::Vector<3, float>> worldPoints;
  {
    velmar::MapReader reader(sequence.map);
    for (const MapPoint& point : reader.mapPoints()) worldPoints.push_back(point.worldPos());
  }
  const velmar::CameraModel_<float>& camera = sequence.camera;
  const cv::Matx33d k(camera.focalLength[0], 0.0, camera.projCenter[0], 0.0, camera.focalLength[1],
                      camera.projCenter[1], 0.0, 0.0, 1.0);
  std::size_t next = 1;
  long frames = 0;
  long solved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // next stays at 1 or above, so the entry before it always exists. On the wrap from the last
    // entry to 1 the previous view becomes entry 0.
    const auto& previous = sequence.frames[next - 1];
    const auto& current = sequence.frames[next];
    next = next + 1 < sequence.frames.size() ? next + 1 : 1;
    std::vector<cv::Point2f> from;
    std::vector<cv::Point3f> objects;
    for (const auto& x : worldPoints) {
      const TooN::Vector<3, float> c = previous.truePose * x;
      // Turns down points behind or almost at the camera before the division by their depth.
      if (c[2] < 0.1f) continue;
      float u = 0.0f;
      float v = 0.0f;
      if (!camera.project(c[0] / c[2], c[1] / c[2], u, v)) continue;
      // Keeps points at least 8 px away from the border.
      if (u < 8 || v < 8 || u > camera.cameraWidth - 8 || v > camera.cameraHeight - 8) continue;
      from.emplace_back(u, v);
      objects.emplace_back(x[0], x[1], x[2]);
      // Takes the first 500 visible points in the map's order, which bounds the work per frame.
      if (from.size() >= 500) break;
    }
    const velmar::Layer<unsigned char>& a = previous.keyFrame->levels[0].im;
    const velmar::Layer<unsigned char>& b = current.keyFrame->levels[0].im;
    // Headers over the frames' own pixels, with the stride as row step: nothing is copied, and
    // OpenCV only reads them.
    const cv::Mat imageA(a.height, a.width, CV_8UC1, const_cast<unsigned char*>(a.data),
                         static_cast<std::size_t>(a.stride));
    const cv::Mat imageB(b.height, b.width, CV_8UC1, const_cast<unsigned char*>(b.data),
                         static_cast<std::size_t>(b.stride));
    state.ResumeTiming();
    std::vector<cv::Point2f> to;
    std::vector<unsigned char> status;
    std::vector<float> errors;
    // Given plain images, OpenCV builds both pyramids within this call, so their cost is part of
    // the time, unlike in the patch search comparison, where they are ready beforehand.
    cv::calcOpticalFlowPyrLK(imageA, imageB, from, to, status, errors, cv::Size(12, 12), 3);
    std::vector<cv::Point2f> image;
    std::vector<cv::Point3f> world;
    for (std::size_t i = 0; i < to.size(); ++i) {
      // A lost point is left out of both lists at once, so the pixel and the world point with the
      // same index still belong together.
      if (!status[i]) continue;
      image.push_back(to[i]);
      world.push_back(objects[i]);
    }
    cv::Mat rvec;
    cv::Mat tvec;
    bool ok = false;
    // With fewer than six pairs no pose is computed and the frame counts as unsolved.
    if (image.size() >= 6) {
      // At most 100 rounds, an inlier limit of 4 px and a confidence of 0.99, at which the search
      // may stop early. No distortion is passed, so the pixels are taken as ideal pinhole ones.
      ok = cv::solvePnPRansac(world, image, k, cv::noArray(), rvec, tvec, false, 100, 4.0f, 0.99,
                              cv::noArray(), cv::SOLVEPNP_ITERATIVE);
    }
    benchmark::DoNotOptimize(rvec);
    ++frames;
    solved += ok ? 1 : 0;
  }
  state.counters["solved"] = frames > 0 ? static_cast<double>(solved) / frames : 0.0;
}
BENCHMARK(BM_Peer_SlamTrackerFrame)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
