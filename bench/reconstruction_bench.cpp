// Plane detection on clouds of photograph corners laid onto a floor and a wall (the tests'
// plane scene): the neighbour forest of the density estimate beside OpenCV's randomised k-d
// forest at the same recall, the clustering of nearly coincident points and the sampling
// regions of the hypothesis search. Recall of both forests against an exact search is
// measured outside the timed loop and reported as counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "engine/foundation/compute/random_engine.h"
#include "engine/reconstruction/neighbour_forest.h"
#include "engine/reconstruction/plane_detection_records.h"
#include "engine/reconstruction/plane_scene_test_support.h"
#include "engine/reconstruction/point_cloud.h"

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/flann.hpp>
#endif

namespace {

using velmar::plane_scene::PlaneScene;

const PlaneScene& scene(int points) {
  static std::map<int, PlaneScene> scenes;
  auto found = scenes.find(points);
  if (found == scenes.end()) {
    velmar::plane_scene::SceneOptions options;
    options.totalPoints = points;
    found = scenes.emplace(points, velmar::plane_scene::floorAndWall(options)).first;
  }
  return found->second;
}

// Exact 4 nearest neighbours of every point by brute force (ties by index), kept per size.
const std::vector<std::set<int32_t>>& exactNeighbours(int points) {
  static std::map<int, std::vector<std::set<int32_t>>> cache;
  auto found = cache.find(points);
  if (found != cache.end()) return found->second;
  const std::vector<Eigen::Vector3f>& p = scene(points).positions;
  std::vector<std::set<int32_t>>& exact = cache[points];
  exact.resize(p.size());
  for (std::size_t q = 0; q < p.size(); ++q) {
    std::array<velmar::Neighbour, 4> best;
    best.fill({velmar::kNoNeighbourDistance, -1});
    for (std::size_t j = 0; j < p.size(); ++j) {
      const float d = (p[j] - p[q]).squaredNorm();
      if (j == q || d >= best[3].squaredDistance) continue;
      int slot = 3;
      while (slot > 0 && best[slot - 1].squaredDistance > d) {
        best[slot] = best[slot - 1];
        --slot;
      }
      best[slot] = {d, static_cast<int32_t>(j)};
    }
    for (const velmar::Neighbour& n : best) exact[q].insert(n.index);
  }
  return exact;
}

double forestRecall(int points, const velmar::NeighbourLists& lists) {
  const std::vector<std::set<int32_t>>& exact = exactNeighbours(points);
  double recall = 0.0;
  for (std::size_t q = 0; q < exact.size(); ++q) {
    int hits = 0;
    for (const velmar::Neighbour& n : lists.of(q)) hits += exact[q].count(n.index) ? 1 : 0;
    recall += hits / 4.0;
  }
  return recall / static_cast<double>(exact.size());
}

void BM_NeighbourForest(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  const std::vector<Eigen::Vector3f>& positions = scene(points).positions;
  velmar::engineRandomEngine().seed(1);
  velmar::NeighbourLists lists;
  for (auto _ : state) {
    lists = velmar::buildNeighbourForest(positions, 4, 5);
    benchmark::DoNotOptimize(lists.entries.data());
  }
  state.counters["recall"] = forestRecall(points, lists);
  state.counters["points"] = static_cast<double>(positions.size());
}
BENCHMARK(BM_NeighbourForest)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

#ifdef VELMAR_HAVE_OPENCV
// OpenCV's forest of 5 randomised k-d trees, built and queried for k = 5 (the point itself comes
// back first) with the smallest search budget (checks) whose recall reaches ours.
void peerSearch(const cv::Mat& features, int checks, cv::Mat& indices, cv::Mat& distances) {
  cv::flann::Index index(features, cv::flann::KDTreeIndexParams(5));
  index.knnSearch(features, indices, distances, 5, cv::flann::SearchParams(checks));
}

double peerRecall(int points, const cv::Mat& indices) {
  const std::vector<std::set<int32_t>>& exact = exactNeighbours(points);
  double recall = 0.0;
  for (int q = 0; q < indices.rows; ++q) {
    int hits = 0;
    for (int e = 0; e < 5; ++e) {
      const int32_t j = indices.at<int32_t>(q, e);
      hits += (j != q && exact[q].count(j)) ? 1 : 0;
    }
    recall += std::min(hits, 4) / 4.0;
  }
  return recall / static_cast<double>(indices.rows);
}

void BM_Peer_NeighbourForest(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  const std::vector<Eigen::Vector3f>& positions = scene(points).positions;
  cv::Mat features(static_cast<int>(positions.size()), 3, CV_32F);
  for (int i = 0; i < features.rows; ++i) {
    for (int c = 0; c < 3; ++c) features.at<float>(i, c) = positions[i][c];
  }
  velmar::engineRandomEngine().seed(1);
  const double ourRecall = forestRecall(points, velmar::buildNeighbourForest(positions, 4, 5));
  cv::Mat indices;
  cv::Mat distances;
  int checks = 8;
  double recall = 0.0;
  for (; checks <= 512; checks *= 2) {
    peerSearch(features, checks, indices, distances);
    recall = peerRecall(points, indices);
    if (recall >= ourRecall) break;
  }
  for (auto _ : state) {
    peerSearch(features, checks, indices, distances);
    benchmark::DoNotOptimize(indices.data);
  }
  state.counters["recall"] = recall;
  state.counters["our_recall"] = ourRecall;
  state.counters["checks"] = checks;
}
BENCHMARK(BM_Peer_NeighbourForest)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond);
#endif

// A prepared context of the scene, with every 50th point duplicated 2 mm away so the clustering
// has work to do.
velmar::PlaneDetectionContext preparedContext(int points, bool withNearDuplicates) {
  PlaneScene copy = scene(points);
  if (withNearDuplicates) {
    const std::size_t n = copy.positions.size();
    for (std::size_t i = 0; i < n; i += 50) {
      copy.positions.push_back(copy.positions[i] + Eigen::Vector3f(0.002f, 0.0f, 0.0f));
      copy.planeOf.push_back(copy.planeOf[i]);
      copy.keyFrameCounts.push_back(copy.keyFrameCounts[i]);
      copy.parallax.push_back(copy.parallax[i] + 0.5f);
    }
  }
  velmar::engineRandomEngine().seed(1);
  velmar::PlaneDetectionContext context;
  velmar::plane_scene::prepareContext(copy, context);
  return context;
}

void BM_ClusterPoints(benchmark::State& state) {
  const velmar::PlaneDetectionContext prepared =
      preparedContext(static_cast<int>(state.range(0)), true);
  std::size_t remaining = 0;
  for (auto _ : state) {
    state.PauseTiming();
    velmar::PlaneDetectionContext context = prepared;
    state.ResumeTiming();
    velmar::clusterPoints(context, context.configuration.pointClusteringDistThresh);
    remaining = context.points.size();
  }
  state.counters["points"] = static_cast<double>(prepared.points.size());
  state.counters["remaining"] = static_cast<double>(remaining);
}
BENCHMARK(BM_ClusterPoints)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_SamplingRegions(benchmark::State& state) {
  velmar::PlaneDetectionContext context = preparedContext(static_cast<int>(state.range(0)), false);
  // Region size as the search takes it for a cloud of this density: three cells.
  const float regionSize = 3.0f * context.grid.cellSize;
  int32_t regions = 0;
  for (auto _ : state) {
    regions = velmar::buildSamplingRegions(
        context, regionSize, context.configuration.ransacHypothesisDistMaxRelativeToKNN);
    benchmark::DoNotOptimize(context.regions.data());
  }
  state.counters["regions"] = regions;
}
BENCHMARK(BM_SamplingRegions)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
