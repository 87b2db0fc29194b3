// Plane detection on clouds of photograph corners laid onto a floor and a wall (the tests'
// plane scene): the neighbour forest of the density estimate beside OpenCV's randomised k-d
// forest at the same recall, the clustering of nearly coincident points, the sampling regions
// and one search of the hypothesis search, the least-squares plane refit beside Ceres on the
// same residuals, and the convex hull beside OpenCV's. Recall of both forests against an exact
// search is measured outside the timed loop and reported as counters; the refits' end costs
// are evaluated by one formula and reported as counters.

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "engine/configuration/reconstruction_configuration.h"
#include "engine/foundation/compute/random_engine.h"
#include "engine/reconstruction/neighbour_forest.h"
#include "engine/reconstruction/plane_detection.h"
#include "engine/reconstruction/plane_detection_records.h"
#include "engine/reconstruction/plane_fitting.h"
#include "engine/reconstruction/plane_hypotheses.h"
#include "engine/reconstruction/plane_point_error.h"
#include "engine/reconstruction/plane_scene_test_support.h"
#include "engine/reconstruction/plane_hit_test.h"
#include "engine/reconstruction/point_cloud.h"
#include "engine/reconstruction/reconstruction_service.h"

#include "engine/solvers/robust_loss.h"

#include "bench/heap_allocation_count.h"

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/flann.hpp>
#include <opencv2/imgproc.hpp>
#endif
#ifdef VELMAR_HAVE_PCL
#include <pcl/ModelCoefficients.h>
#include <pcl/filters/extract_indices.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <pcl/sample_consensus/method_types.h>
#include <pcl/sample_consensus/model_types.h>
#include <pcl/segmentation/sac_segmentation.h>
#endif
#ifdef VELMAR_HAVE_CERES
#include <ceres/ceres.h>

#include "bench/ceres_six_block_manifold.h"
#endif

namespace {

using velmar::plane_scene::PlaneScene;

// Builds the floor-and-wall cloud for a size on first request and hands out the same one
// afterwards, so the benchmarks that ask for a given size work on identical points. Map nodes
// don't move when other sizes are added, so the returned reference stays valid for the whole run.
// Callers that need changes must copy it, as preparedContext does.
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
  // The empty entry is created in the map first and filled through this reference, which avoids
  // copying the finished list.
  std::vector<std::set<int32_t>>& exact = cache[points];
  exact.resize(p.size());
  for (std::size_t q = 0; q < p.size(); ++q) {
    std::array<velmar::Neighbour, 4> best;
    // The -1 placeholders sort behind any real neighbour and would stay in place only if the cloud
    // had fewer than five points.
    best.fill({velmar::kNoNeighbourDistance, -1});
    for (std::size_t j = 0; j < p.size(); ++j) {
      const float d = (p[j] - p[q]).squaredNorm();
      // Strictly smaller distances get in. As j rises, a later point at the same distance as the
      // fourth best is dropped, which is how ties go to the lower index.
      if (j == q || d >= best[3].squaredDistance) continue;
      int slot = 3;
      // Insertion into a sorted list of four. With distances 1, 2, 4, 7 and d = 3, the 4 moves to
      // the last slot, the 7 falls out, and the loop stops at the 2, giving 1, 2, 3, 4. An equal
      // distance also stops it, so the earlier index keeps its place.
      while (slot > 0 && best[slot - 1].squaredDistance > d) {
        best[slot] = best[slot - 1];
        --slot;
      }
      best[slot] = {d, static_cast<int32_t>(j)};
    }
    // The order by distance is dropped here because the recall functions ask only whether an index
    // belongs to the four.
    for (const velmar::Neighbour& n : best) exact[q].insert(n.index);
  }
  return exact;
}

// Averages, over the points, the share of the four exact neighbours that the forest returned: a
// point with three of them adds 0.75. The lists must come from the scene of the same size, because
// points are matched by index. The first call for a size pays for the quadratic exact search, so
// it has to stay out of timed loops.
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

// The engine is seeded once before the loop and not per iteration, so later iterations continue
// its sequence. The recall counter describes the lists of the last iteration.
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
  // The index is built inside the function so that the timed loop covers construction as well as
  // the queries, as it does for our forest.
  cv::flann::Index index(features, cv::flann::KDTreeIndexParams(5));
  index.knnSearch(features, indices, distances, 5, cv::flann::SearchParams(checks));
}

// Counterpart of forestRecall for OpenCV's result matrix, with one row per query point and five
// columns, scored against the same exact sets.
double peerRecall(int points, const cv::Mat& indices) {
  const std::vector<std::set<int32_t>>& exact = exactNeighbours(points);
  double recall = 0.0;
  for (int q = 0; q < indices.rows; ++q) {
    int hits = 0;
    for (int e = 0; e < 5; ++e) {
      const int32_t j = indices.at<int32_t>(q, e);
      // The query point is recognised by its index and not by its column, since a coincident point
      // may come back ahead of it. A row holding q, three true neighbours and one wrong point
      // scores 3 / 4 = 0.75.
      hits += (j != q && exact[q].count(j)) ? 1 : 0;
    }
    recall += std::min(hits, 4) / 4.0;
  }
  return recall / static_cast<double>(indices.rows);
}

void BM_Peer_NeighbourForest(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  const std::vector<Eigen::Vector3f>& positions = scene(points).positions;
  // OpenCV wants one float row per point. The conversion happens before the timed loop and so is
  // not charged to the peer.
  cv::Mat features(static_cast<int>(positions.size()), 3, CV_32F);
  for (int i = 0; i < features.rows; ++i) {
    for (int c = 0; c < 3; ++c) features.at<float>(i, c) = positions[i][c];
  }
  // Our forest is built once, untimed, with the same seed as BM_NeighbourForest, to get the recall
  // the peer has to reach.
  velmar::engineRandomEngine().seed(1);
  const double ourRecall = forestRecall(points, velmar::buildNeighbourForest(positions, 4, 5));
  cv::Mat indices;
  cv::Mat distances;
  int checks = 8;
  double recall = 0.0;
  // The budget doubles from 8. If 8 and 16 fall short and 32 reaches our recall, the loop stops
  // with checks at 32 and the timed loop runs with that. Budgets between the doublings are not
  // tried.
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
  // The scene is shared through the cache, so the duplicates go into a private copy.
  PlaneScene copy = scene(points);
  if (withNearDuplicates) {
    // The size is taken before the loop because the arrays grow inside it; the bound then covers
    // the original points and no appended copy is duplicated again. A cloud of 1000 points gets
    // copies of 0, 50, ..., 950, which makes 1020.
    const std::size_t n = copy.positions.size();
    for (std::size_t i = 0; i < n; i += 50) {
      // The four arrays run parallel by point index, so each duplicate must be appended to all of
      // them. The duplicate keeps the plane and key frame count of its original, while its
      // parallax is 0.5 larger.
      copy.positions.push_back(copy.positions[i] + Eigen::Vector3f(0.002f, 0.0f, 0.0f));
      copy.planeOf.push_back(copy.planeOf[i]);
      copy.keyFrameCounts.push_back(copy.keyFrameCounts[i]);
      copy.parallax.push_back(copy.parallax[i] + 0.5f);
    }
  }
  // Seeding before the preparation puts the engine in the same state for every benchmark that asks
  // for a context.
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
    // clusterPoints shrinks the context's point list, so each iteration needs a fresh copy;
    // otherwise the second one would measure a cloud that is already clustered. The copy is made
    // while the timer is paused.
    velmar::PlaneDetectionContext context = prepared;
    state.ResumeTiming();
    velmar::clusterPoints(context, context.configuration.pointClusteringDistThresh);
    remaining = context.points.size();
  }
  // The input count includes the added duplicates, so the difference between the two counters is
  // what the clustering removed.
  state.counters["points"] = static_cast<double>(prepared.points.size());
  state.counters["remaining"] = static_cast<double>(remaining);
}
BENCHMARK(BM_ClusterPoints)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_SamplingRegions(benchmark::State& state) {
  // One context serves all iterations, with no copy between them, and it has no added duplicates.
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

void BM_FindPlaneHypothesis(benchmark::State& state) {
  velmar::PlaneDetectionContext prepared = preparedContext(static_cast<int>(state.range(0)), false);
  // A budget of 2^40, about 1.1e12 iterations, is far beyond what a run can use up, so the budget
  // does not cut the search short.
  prepared.runIterationBudget = int64_t{1} << 40;
  int64_t iterations = 0;
  int found = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The search changes the context, for instance its iteration count, so each pass starts from
    // an untouched copy. Reseeding with 3 gives each pass the same random sequence, so the
    // iteration count kept from the last pass can stand for the others.
    velmar::PlaneDetectionContext context = prepared;
    velmar::engineRandomEngine().seed(3);
    state.ResumeTiming();
    velmar::PlaneCandidate best;
    found += velmar::findPlaneHypothesis(context, best) ? 1 : 0;
    iterations = context.searchIterations;
  }
  state.counters["iterations"] = static_cast<double>(iterations);
  // Share of the passes in which the search reported a plane, from 0 to 1.
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FindPlaneHypothesis)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

// Whole detection runs on the three-plane scene (floor, table top, wall; 5 % outliers, gravity
// known): a first run
// without records, and a run matching the records of a first one.
const velmar::plane_scene::PlaneScene& detectionScene(int points) {
  static std::map<int, velmar::plane_scene::PlaneScene> scenes;
  auto found = scenes.find(points);
  if (found != scenes.end()) return found->second;
  velmar::plane_scene::SceneOptions options;
  options.totalPoints = points;
  options.outlierFraction = 0.05;
  // The assignment yields a reference to the element stored in the map, so what is returned
  // outlives the call.
  return scenes[points] = velmar::plane_scene::floorTableAndWall(options);
}

// Shared body of the two detection benchmarks. Without matching, the prepared state holds gravity
// and no records, so each timed run is a first run. With matching, one untimed detection fills the
// prepared state with records, and each timed run starts from a copy of them.
void runDetection(benchmark::State& state, bool matching) {
  const velmar::plane_scene::PlaneScene& scene = detectionScene(static_cast<int>(state.range(0)));
  velmar::PlaneDetectionState prepared;
  velmar::setGravity(prepared, Eigen::Vector3f(0.0f, 0.0f, -1.0f));
  if (matching) {
    velmar::engineRandomEngine().seed(3);
    velmar::detectPlanes(prepared, scene.input(), 0xff, 3, nullptr, nullptr, nullptr, nullptr);
  }
  std::size_t records = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // detectPlanes writes its records into the state it is given. Without a new copy per
    // iteration, the first-run benchmark would turn into a matching one from its second iteration
    // on.
    velmar::PlaneDetectionState detection = prepared;
    velmar::engineRandomEngine().seed(3);
    state.ResumeTiming();
    records = velmar::detectPlanes(detection, scene.input(), 0xff, 3, nullptr, nullptr, nullptr,
                                   nullptr);
  }
  state.counters["records"] = static_cast<double>(records);
}

void BM_DetectPlanes(benchmark::State& state) { runDetection(state, false); }
BENCHMARK(BM_DetectPlanes)->Arg(2000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

// The point-cloud library's RANSAC plane segmentation as the peer of a first run: planes taken
// one after another, each one's inliers removed, until fewer than planePointsInliersMin points
// remain (or no plane holds that many), at the mean inlier distance of the planes a first run
// of ours finds. The normals of both are printed once.
void BM_Peer_DetectPlanes(benchmark::State& state) {
#ifdef VELMAR_HAVE_PCL
  const velmar::plane_scene::PlaneScene& scene = detectionScene(static_cast<int>(state.range(0)));
  velmar::PlaneDetectionState ours;
  velmar::setGravity(ours, Eigen::Vector3f(0.0f, 0.0f, -1.0f));
  velmar::engineRandomEngine().seed(3);
  // An untimed run of our detection, set up as in runDetection, supplies the inlier distance for
  // the peer and the normals printed for comparison.
  velmar::detectPlanes(ours, scene.input(), 0xff, 3, nullptr, nullptr, nullptr, nullptr);
  double distance = 0.0;
  for (const velmar::ReconstructedPlane& record : ours.planes) distance += record.inlierDistance;
  // Mean over our planes: inlier distances of 0.008 and 0.012 give a threshold of 0.01. The same
  // 0.01 is used when no plane was found, which avoids dividing by zero.
  distance = ours.planes.empty() ? 0.01 : distance / static_cast<double>(ours.planes.size());
  // The lower bound of 1 matters for the loop below: with 0, its size test would hold even for an
  // empty cloud, and a negative setting would become a huge number in the cast.
  const auto minimum = static_cast<std::size_t>(
      std::max(1, velmar::processReconstructionConfiguration().planePointsInliersMin));
  pcl::PointCloud<pcl::PointXYZ>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZ>);
  for (const Eigen::Vector3f& p : scene.positions) cloud->push_back(pcl::PointXYZ(p.x(), p.y(), p.z()));
  std::vector<Eigen::Vector3f> normals;
  for (auto _ : state) {
    // Cleared in each iteration so that the plane counter and the printout describe one run and
    // not the sum of all of them.
    normals.clear();
    // A deep copy of the points, since each iteration removes inliers until little is left and the
    // next one must start from the full cloud. It is part of the timed work.
    pcl::PointCloud<pcl::PointXYZ>::Ptr rest(new pcl::PointCloud<pcl::PointXYZ>(*cloud));
    pcl::SACSegmentation<pcl::PointXYZ> segmentation;
    // After the random sampling, the library refits the coefficients to the inliers it found, so
    // the printed normals are refined ones and not those of a three-point sample.
    segmentation.setOptimizeCoefficients(true);
    segmentation.setModelType(pcl::SACMODEL_PLANE);
    segmentation.setMethodType(pcl::SAC_RANSAC);
    segmentation.setDistanceThreshold(distance);
    while (rest->size() >= minimum) {
      pcl::PointIndices::Ptr inliers(new pcl::PointIndices);
      pcl::ModelCoefficients coefficients;
      segmentation.setInputCloud(rest);
      segmentation.segment(*inliers, coefficients);
      // A failed segmentation leaves the inliers empty, which ends the loop because the minimum is
      // at least 1. The size check guards the three reads below. Each pass that goes on removes at
      // least the minimum number of points, so the loop ends.
      if (inliers->indices.size() < minimum || coefficients.values.size() < 3) break;
      normals.emplace_back(coefficients.values[0], coefficients.values[1], coefficients.values[2]);
      pcl::ExtractIndices<pcl::PointXYZ> extract;
      extract.setInputCloud(rest);
      extract.setIndices(inliers);
      // Negative extraction keeps the points that are not inliers. They go into a new cloud
      // because the filter still reads from the current one.
      extract.setNegative(true);
      pcl::PointCloud<pcl::PointXYZ>::Ptr next(new pcl::PointCloud<pcl::PointXYZ>);
      extract.filter(*next);
      rest = next;
    }
  }
  state.counters["planes"] = static_cast<double>(normals.size());
  // The benchmark library may call this function several times for one size while it settles the
  // iteration count. The static set lets the normals through on the first call for each size.
  static std::set<int64_t> printed;
  if (printed.insert(state.range(0)).second) {
    for (const velmar::ReconstructedPlane& record : ours.planes) {
      std::printf("ours %lld: normal %.4f %.4f %.4f\n", static_cast<long long>(state.range(0)),
                  record.axisZ.x(), record.axisZ.y(), record.axisZ.z());
    }
    for (const Eigen::Vector3f& n : normals) {
      std::printf("peer %lld: normal %.4f %.4f %.4f\n", static_cast<long long>(state.range(0)),
                  n.x(), n.y(), n.z());
    }
  }
#else
  // Reports the benchmark as skipped with a reason, so a build without the library still lists it.
  // After the skip the loop below runs zero times.
  state.SkipWithError("the point-cloud library is not installed (scripts/install-deps.sh --bench)");
  for (auto _ : state) {
  }
#endif
}
BENCHMARK(BM_Peer_DetectPlanes)->Arg(2000)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond);

void BM_DetectPlanesMatching(benchmark::State& state) { runDetection(state, true); }
BENCHMARK(BM_DetectPlanesMatching)
    ->Arg(2000)
    ->Arg(10000)
    ->Arg(30000)
    ->Unit(benchmark::kMillisecond);

// A plane refit problem: `inliers` points of the plane through (0.5, 0.5, 0.2) tilted by 10
// degrees, with 0.5 % noise and a tenth of them 5 cm off, and a candidate whose normal is the
// plane's turned by a further 4 degrees. The refit uses a robust loss at 2 cm.
struct RefitProblem {
  velmar::PlaneDetectionContext context;
  velmar::PlaneCandidate candidate;
  // Scale of the robust loss in metres. refinePlane, the Ceres loss and refitCost all take it from
  // here; the reported costs can be compared only while they share it.
  static constexpr double kVerticalDistance = 0.02;
};

const RefitProblem& refitProblem(int inliers) {
  static std::map<int, RefitProblem> problems;
  auto found = problems.find(inliers);
  if (found != problems.end()) return found->second;
  // The problem is built in place in the map, and later calls for the same size get this object.
  // Both refit benchmarks therefore start from the same points and candidate.
  RefitProblem& problem = problems[inliers];
  std::mt19937 random(5);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 0.005f);
  // Tilting by 10 degrees about x gives the normal (0, -0.174, 0.985). Its cross product with the
  // x axis is (0, 0.985, 0.174), so u and v are unit vectors spanning the plane.
  const float tilt = 10.0f * static_cast<float>(M_PI) / 180.0f;
  const Eigen::Vector3f normal(0.0f, -std::sin(tilt), std::cos(tilt));
  const Eigen::Vector3f u = Eigen::Vector3f::UnitX();
  const Eigen::Vector3f v = normal.cross(u);
  const Eigen::Vector3f origin(0.5f, 0.5f, 0.2f);
  std::vector<Eigen::Vector3f> positions;
  for (int i = 0; i < inliers; ++i) {
    // Points 0, 10, 20, ... lie 0.05 off the plane, all on the same side, so a plain least-squares
    // fit would be pulled towards them. That is 2.5 times the loss scale, while the noise of the
    // others has a deviation of a quarter of it.
    const float offset = i % 10 == 0 ? 0.05f : noise(random);
    positions.push_back(origin + (unit(random) - 0.5f) * u + (unit(random) - 0.5f) * v +
                        offset * normal);
  }
  velmar::plane_scene::fillContext(problem.context, positions, 0.02f);
  velmar::PlaneCandidate& candidate = problem.candidate;
  const float turn = 4.0f * static_cast<float>(M_PI) / 180.0f;
  // The turn is about the same axis as the tilt, so the candidate's normal stands at 14 degrees
  // where the points' plane is at 10. The refit has to turn it back by about 4 degrees.
  candidate.normal = Eigen::AngleAxisf(turn, Eigen::Vector3f::UnitX()) * normal;
  candidate.center = origin;
  candidate.hullCenter = origin;
  candidate.quality = 1.0;
  candidate.inlierDistance = 0.01;
  for (int i = 0; i < inliers; ++i) candidate.inliers.push_back(i);
  // Comes last because the frame is computed from the candidate and the context, so the normal,
  // centre and inliers have to be set by then.
  velmar::computeFrame(candidate, problem.context);
  return problem;
}

// Weight of an inlier's residual, as the refit sets it.
float refitWeight(const Eigen::Vector3f& position, const Eigen::Vector3f& hullCenter) {
  const float distance = (position - hullCenter).norm();
  // Inverse distance from the hull centre, capped at 10 within 0.1: a point 0.25 away weighs 4,
  // one at 0.05 weighs 10. The two branches meet at 0.1, and the cap also avoids a division by
  // zero at the centre itself.
  return distance > 0.1f ? 1.0f / distance : 10.0f;
}

// Half the weighted Cauchy cost of the plane (point, normal) over the problem's inliers.
double refitCost(const RefitProblem& problem, const Eigen::Vector3f& point,
                 const Eigen::Vector3f& normal) {
  // The loss takes the squared residual and the squared scale, so the 2 cm are squared here as
  // well.
  const float scaleSquared =
      static_cast<float>(RefitProblem::kVerticalDistance * RefitProblem::kVerticalDistance);
  double cost = 0.0;
  for (int32_t index : problem.candidate.inliers) {
    const Eigen::Vector3f& p = problem.context.points[index].position;
    // This is a distance only for a unit normal; a longer one would inflate the cost.
    const float r = (p - point).dot(normal);
    // The weight multiplies the loss value and not the residual inside it, which matches how
    // ScaledLoss wraps CauchyLoss in the Ceres problem. With the factor of one half below, the sum
    // has the form of Ceres's own cost.
    cost += refitWeight(p, problem.candidate.hullCenter) *
            velmar::evaluateRobustLoss(velmar::kLossCauchy, r * r, scaleSquared).rho;
  }
  return 0.5 * cost;
}

void BM_RefinePlane(benchmark::State& state) {
  const RefitProblem& problem = refitProblem(static_cast<int>(state.range(0)));
  velmar::PlaneCandidate refined;
  for (auto _ : state) {
    // Each iteration restarts from the turned candidate; without this, later ones would refit a
    // plane that has already converged. The copy, inlier list included, is part of the measured
    // time.
    refined = problem.candidate;
    if (!velmar::refinePlane(refined, problem.context, RefitProblem::kVerticalDistance)) {
      // A refused refit marks the run as failed, so that no timing of an unsolved problem is
      // reported.
      state.SkipWithError("refit refused");
      break;
    }
  }
  state.counters["cost"] = refitCost(problem, refined.center, refined.normal);
  state.counters["turnDegrees"] = refined.normalChangeDegrees;
}
BENCHMARK(BM_RefinePlane)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

#ifdef VELMAR_HAVE_CERES

// The plane block's update for Ceres: point plus step, normal plus step renormalised.
using CeresPlaneManifold = CeresSixBlockManifold<velmar::PlanePointParameterization>;

// The same residual evaluated for Ceres on a double block.
class CeresPlanePointError : public ceres::SizedCostFunction<1, 6> {
 public:
  explicit CeresPlanePointError(const float* point) : error_(point) {}
  bool Evaluate(const double* const* parameters, double* residuals,
                double** jacobians) const override {
    // Ceres works on doubles and the engine's error on floats. Narrowing the block here lets both
    // solvers evaluate the same residual code.
    float block[6];
    for (int i = 0; i < 6; ++i) block[i] = static_cast<float>(parameters[0][i]);
    const float* blocks[] = {block};
    float residual = 0.0f;
    float row[6];
    float* rows[] = {row};
    // Ceres passes a null array when it needs residuals alone, and a null entry for a block whose
    // derivatives it doesn't want. Both have to be checked before writing.
    const bool wantJacobian = jacobians != nullptr && jacobians[0] != nullptr;
    error_.evaluate(blocks, &residual, wantJacobian ? rows : nullptr);
    residuals[0] = residual;
    if (wantJacobian) {
      // With one residual and six parameters, the Jacobian is a single row, so the engine's row
      // can be copied element by element.
      for (int i = 0; i < 6; ++i) jacobians[0][i] = row[i];
    }
    return true;
  }

 private:
  velmar::PlanePointError error_;
};

void BM_Peer_RefinePlane(benchmark::State& state) {
  const RefitProblem& problem = refitProblem(static_cast<int>(state.range(0)));
  const velmar::PlaneCandidate& candidate = problem.candidate;
  ceres::Solver::Options options;
  // Dense QR suits a problem with a single block of six parameters, and one thread keeps the
  // thread count out of the comparison.
  options.linear_solver_type = ceres::DENSE_QR;
  options.max_num_iterations = 30;
  options.num_threads = 1;
  options.logging_type = ceres::SILENT;
  // Declared outside the loop because Ceres writes its solution into it, and the cost is computed
  // from the last one after the loop.
  double block[6];
  for (auto _ : state) {
    // The solver overwrites the block, so the start is restored in each iteration: the point in
    // elements 0 to 2, the unit normal in 3 to 5.
    const Eigen::Vector3f start = candidate.normal.normalized();
    for (int i = 0; i < 3; ++i) {
      block[i] = candidate.center[i];
      block[3 + i] = start[i];
    }
    // The problem owns the cost functions, losses and manifold handed to it and frees them at the
    // end of the iteration. Building it is therefore part of the timed work.
    ceres::Problem ceresProblem;
    for (int32_t index : candidate.inliers) {
      const Eigen::Vector3f& position = problem.context.points[index].position;
      // The Cauchy loss grows slowly for large residuals: at 0.05 with scale 0.02 it is 0.0004 *
      // ln(1 + 6.25), about 0.0008, against a squared residual of 0.0025. The wrapper multiplies
      // this by the point's weight and owns the inner loss.
      ceresProblem.AddResidualBlock(
          new CeresPlanePointError(position.data()),
          new ceres::ScaledLoss(new ceres::CauchyLoss(RefitProblem::kVerticalDistance),
                                refitWeight(position, candidate.hullCenter), ceres::TAKE_OWNERSHIP),
          block);
    }
    // Has to follow the residual blocks, since the problem knows the parameter block only once one
    // of them has named it.
    ceresProblem.SetManifold(block, new CeresPlaneManifold);
    ceres::Solver::Summary summary;
    ceres::Solve(options, &ceresProblem, &summary);
  }
  const Eigen::Vector3f point(static_cast<float>(block[0]), static_cast<float>(block[1]),
                              static_cast<float>(block[2]));
  // Renormalised after the narrowing to float, because refitCost takes the normal as a unit
  // vector.
  const Eigen::Vector3f normal =
      Eigen::Vector3f(static_cast<float>(block[3]), static_cast<float>(block[4]),
                      static_cast<float>(block[5]))
          .normalized();
  state.counters["cost"] = refitCost(problem, point, normal);
}
BENCHMARK(BM_Peer_RefinePlane)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

#endif

// `points` Gaussian 2-D points (hulls of about 10 vertices).
std::vector<Eigen::Vector2f> hullInput(int points) {
  // The fixed seed gives our hull and OpenCV's the same points for each size.
  std::mt19937 random(9);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::vector<Eigen::Vector2f> input(static_cast<std::size_t>(points));
  for (Eigen::Vector2f& p : input) p = Eigen::Vector2f(gauss(random), gauss(random));
  return input;
}

void BM_ConvexHull(benchmark::State& state) {
  const std::vector<Eigen::Vector2f> input = hullInput(static_cast<int>(state.range(0)));
  std::size_t vertices = 0;
  for (auto _ : state) {
    const std::vector<int32_t> hull = velmar::convexHull(input);
    vertices = hull.size();
    benchmark::DoNotOptimize(hull.data());
  }
  state.counters["vertices"] = static_cast<double>(vertices);
}
BENCHMARK(BM_ConvexHull)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

#ifdef VELMAR_HAVE_OPENCV
void BM_Peer_ConvexHull(benchmark::State& state) {
  const std::vector<Eigen::Vector2f> input = hullInput(static_cast<int>(state.range(0)));
  std::vector<cv::Point2f> points;
  for (const Eigen::Vector2f& p : input) points.emplace_back(p.x(), p.y());
  std::vector<int> hull;
  for (auto _ : state) {
    // With a vector of int as output, OpenCV returns indices into the input and not points, the
    // same kind of result as our hull. The vertex counters of the two can be compared directly.
    cv::convexHull(points, hull, false, false);
    benchmark::DoNotOptimize(hull.data());
  }
  state.counters["vertices"] = static_cast<double>(hull.size());
}
BENCHMARK(BM_Peer_ConvexHull)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
#endif

// --- Hit tests ---

// Ten planes with hulls of 24 vertices facing a camera at the origin that looks along +z:
// squares of side 0.6 at depths 2 to 4.7, spread over the view so that the ray passes some.
struct HitScene {
  velmar::CameraModel camera;
  Eigen::Matrix4f viewProjection;
  Eigen::Matrix4f inverseViewProjection;
  std::vector<velmar::ReconstructedPlane> planes;
  std::vector<velmar::PointXYZ> cloud;
};

const HitScene& hitScene() {
  // Built on the first call and shared by the hit benchmarks, which only read it.
  static const HitScene scene = [] {
    HitScene built;
    built.camera.setFromFieldOfView(640, 480, 60.0f);
    // The projection alone serves as view-projection because the camera sits at the origin with no
    // rotation.
    built.viewProjection =
        Eigen::Map<const Eigen::Matrix4f>(built.camera.oglProjectionMatrix.data());
    // Inverted in double and narrowed afterwards to keep rounding errors of the inversion out of
    // the viewing rays.
    built.inverseViewProjection = built.viewProjection.cast<double>().inverse().cast<float>();
    for (int k = 0; k < 10; ++k) {
      velmar::ReconstructedPlane& plane = built.planes.emplace_back();
      const float depth = 2.0f + 0.3f * static_cast<float>(k);
      // Columns repeat after four planes and rows after three. Plane 5, for example, has its
      // centre at x = 0.3 - 0.45 = -0.15, y = 0.5 - 0.25 = 0.25 and depth 3.5.
      plane.center = Eigen::Vector3f(0.3f * static_cast<float>(k % 4) - 0.45f,
                                     0.25f * static_cast<float>(k % 3) - 0.25f, depth);
      plane.axisZ = Eigen::Vector3f(0.0f, 0.1f, -1.0f).normalized();
      // The vertices lie 15 degrees apart on a circle of radius 0.3 about the centre. The plane
      // coordinates are the same x and y offsets, which is why the peer's polygon test can use x
      // and y relative to the centre.
      for (int v = 0; v < 24; ++v) {
        const float a = 2.0f * static_cast<float>(M_PI) * static_cast<float>(v) / 24.0f;
        plane.hullPoints.push_back(plane.center +
                                   Eigen::Vector3f(0.3f * std::cos(a), 0.3f * std::sin(a), 0.0f));
        plane.hullPointsUVs.emplace_back(0.3f * std::cos(a), 0.3f * std::sin(a));
      }
    }
    std::mt19937 random(9);
    std::uniform_real_distribution<float> spread(-1.5f, 1.5f);
    std::uniform_real_distribution<float> depth(1.0f, 5.0f);
    for (int i = 0; i < 10000; ++i) built.cloud.push_back({spread(random), spread(random), depth(random)});
    return built;
  }();
  return scene;
}

// Screen points the benchmarks cycle through.
constexpr std::array<std::array<float, 2>, 8> kScreenPoints = {
    {{0.5f, 0.5f}, {0.3f, 0.4f}, {0.7f, 0.6f}, {0.1f, 0.9f},
     {0.9f, 0.1f}, {0.45f, 0.55f}, {0.6f, 0.35f}, {0.2f, 0.2f}}};

void BM_IntersectPlanes(benchmark::State& state) {
  const HitScene& scene = hitScene();
  std::size_t k = 0;
  int hits = 0;
  for (auto _ : state) {
    // Cycling through the eight points mixes rays that meet different planes or none, so the time
    // is an average over the view and not that of one lucky ray.
    const std::array<float, 2>& s = kScreenPoints[k++ % kScreenPoints.size()];
    Eigen::Vector3f hit;
    velmar::HitRay ray;
    hits += velmar::intersectPlanes(s[0], s[1], scene.inverseViewProjection, scene.planes, hit,
                                    &ray)
                ? 1
                : 0;
    benchmark::DoNotOptimize(hit.data());
  }
  // Hits per iteration. It settles at the share of the eight points that hit once many full cycles
  // have run.
  state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IntersectPlanes)->Unit(benchmark::kMicrosecond);

#ifdef VELMAR_HAVE_OPENCV
// Eigen's hyperplane and line intersection per plane, then OpenCV's polygon test on the hull in
// plane coordinates (the nearest accepted hit wins).
void BM_Peer_IntersectPlanes(benchmark::State& state) {
  const HitScene& scene = hitScene();
  // The hulls are converted to OpenCV's point type before the loop, so only the tests themselves
  // are timed.
  std::vector<std::vector<cv::Point2f>> hulls;
  for (const velmar::ReconstructedPlane& plane : scene.planes) {
    std::vector<cv::Point2f>& hull = hulls.emplace_back();
    for (const Eigen::Vector2f& uv : plane.hullPointsUVs) hull.emplace_back(uv.x(), uv.y());
  }
  std::size_t k = 0;
  int hits = 0;
  for (auto _ : state) {
    const std::array<float, 2>& s = kScreenPoints[k++ % kScreenPoints.size()];
    const velmar::HitRay ray = velmar::viewingRay(s[0], s[1], scene.inverseViewProjection);
    const Eigen::ParametrizedLine<float, 3> line(ray.origin, ray.direction);
    // The largest float stands for no hit so far and is checked again when hits are counted.
    float best = std::numeric_limits<float>::max();
    for (std::size_t p = 0; p < scene.planes.size(); ++p) {
      const velmar::ReconstructedPlane& plane = scene.planes[p];
      const Eigen::Hyperplane<float, 3> hyperplane(plane.axisZ, plane.center);
      const float t = line.intersectionParameter(hyperplane);
      // Written as a negated condition so that a NaN parameter is rejected too, besides planes
      // behind the origin, parallel ones with an infinite parameter, and those farther than the
      // best hit. After a hit at 2.4, a plane at 3.2 is skipped before the costlier polygon test.
      if (!(t >= 0.0f && t < best)) continue;
      const Eigen::Vector3f q = line.pointAt(t) - plane.center;
      // Without distance measuring, the test returns 1 inside, 0 on the edge and -1 outside, so a
      // hit on the edge counts.
      if (cv::pointPolygonTest(hulls[p], cv::Point2f(q.x(), q.y()), false) >= 0.0) best = t;
    }
    hits += best < std::numeric_limits<float>::max() ? 1 : 0;
    benchmark::DoNotOptimize(best);
  }
  state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Peer_IntersectPlanes)->Unit(benchmark::kMicrosecond);
#endif

// The service's hit test: the planes, and the point-cloud test over 10,000 points where the
// planes miss.
void BM_HitTest(benchmark::State& state) {
  const HitScene& scene = hitScene();
  velmar::ReconstructionService service(true);
  velmar::TrackingResult result;
  // Identity poses put the camera at the origin, so the service sees the same view that hitScene
  // was laid out for.
  Eigen::Map<Eigen::Matrix4f>(result.targetPose.data()).setIdentity();
  Eigen::Map<Eigen::Matrix4f>(result.cameraPose.data()).setIdentity();
  result.projectionMatrix = scene.camera.oglProjectionMatrix;
  result.valid = true;
  service.addTrackingResult(result);
  std::size_t k = 0;
  for (auto _ : state) {
    const std::array<float, 2>& s = kScreenPoints[k++ % kScreenPoints.size()];
    std::array<float, 3> point{};
    benchmark::DoNotOptimize(service.hitTest(s[0], s[1], scene.cloud, point));
  }
}
BENCHMARK(BM_HitTest)->Unit(benchmark::kMicrosecond);

// The depth test on a quarter-resolution 1280 x 720 depth layer (320 x 180) of a tilted plane.
void BM_HitTestDepth(benchmark::State& state) {
  const int width = 320;
  const int height = 180;
  std::vector<float> depth(static_cast<std::size_t>(width * height));
  for (int j = 0; j < height; ++j) {
    // Depth depends on the row alone, from 2.0 at the top to 2.0 + 0.002 * 179 = 2.358 at the
    // bottom.
    for (int i = 0; i < width; ++i) depth[j * width + i] = 2.0f + 0.002f * static_cast<float>(j);
  }
  std::vector<unsigned char> confidence(depth.size(), 255);
  zentavio::sdk::CameraFrame frame;
  frame.metadata = zentavio::sdk::CameraFrameMetadata(
      60.0f, zentavio::sdk::Size<int>(1280, 720), zentavio::sdk::CameraPosition::Back, 7, 0);
  // The buffer sizes are given in bytes: 57,600 pixels make 230,400 for the float depths and
  // 57,600 for the confidences, one byte each.
  frame.depthInfo = zentavio::sdk::CameraFrameDepthInfo(
      zentavio::sdk::Size<int>(width, height), static_cast<int32_t>(depth.size() * sizeof(float)),
      static_cast<int32_t>(confidence.size()));
  // The frame takes bare pointers into the local vectors, which must therefore stay alive and keep
  // their size while it refers to them.
  frame.depthData = depth.data();
  frame.depthAuxiliaryData = confidence.data();
  frame.hasCameraTransform = true;
  zentavio::sdk::ManagedCameraFrame kept(frame);
  kept.retainData();
  // The retained data is copied between lock and unlock, and the frame is handed to the service
  // only after that.
  kept.lock();
  kept.copyRetainedData();
  kept.unlock();
  velmar::ReconstructionService service(true);
  service.setCameraFrame(kept);
  velmar::CameraModel camera;
  // The camera model uses the full image size and the same 60 degrees as the frame's metadata, not
  // the size of the depth layer. Both sizes have the ratio 16:9, so the screen points, given as
  // fractions, fit either.
  camera.setFromFieldOfView(1280, 720, 60.0f);
  velmar::TrackingResult result;
  Eigen::Map<Eigen::Matrix4f>(result.targetPose.data()).setIdentity();
  Eigen::Map<Eigen::Matrix4f>(result.cameraPose.data()).setIdentity();
  result.projectionMatrix = camera.oglProjectionMatrix;
  result.valid = true;
  service.addTrackingResult(result);
  std::size_t k = 0;
  int hits = 0;
  for (auto _ : state) {
    const std::array<float, 2>& s = kScreenPoints[k++ % kScreenPoints.size()];
    std::array<float, 3> point{};
    std::optional<std::array<float, 3>> normal;
    hits += service.hitTestDepth(s[0], s[1], point, normal) ? 1 : 0;
  }
  state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HitTestDepth)->Unit(benchmark::kMicrosecond);

// Keeping the latest camera frame: the copy shares the frame's buffers, no allocation.
void BM_SetCameraFrame(benchmark::State& state) {
  std::vector<float> depth(320 * 180, 2.0f);
  zentavio::sdk::CameraFrame frame;
  frame.depthInfo = zentavio::sdk::CameraFrameDepthInfo(
      zentavio::sdk::Size<int>(320, 180), static_cast<int32_t>(depth.size() * sizeof(float)), 0);
  frame.depthData = depth.data();
  frame.hasCameraTransform = true;
  zentavio::sdk::ManagedCameraFrame kept(frame);
  kept.retainData();
  velmar::ReconstructionService service(true);
  // One call before the count starts, so that anything the service sets up for its first frame is
  // not charged to the loop.
  service.setCameraFrame(kept);
  const long before = threadHeapAllocations();
  for (auto _ : state) service.setCameraFrame(kept);
  // Heap allocations of this thread per call: 0 if the frame's buffers are shared, 1 if each call
  // allocated once.
  state.counters["allocations"] =
      static_cast<double>(threadHeapAllocations() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SetCameraFrame)->Unit(benchmark::kNanosecond);

}  // namespace

// Expands to the program's main function, which runs the registered benchmarks. It has to stand
// outside the unnamed namespace, or main would not be the global one.
BENCHMARK_MAIN();
