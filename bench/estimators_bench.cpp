// Pose refinement from tracking points: the least-squares estimator (robust, Tukey) and the
// M-estimator on 100 and 300 points with 0.5 px noise and 20 % outliers, from a start pose
// 5 degrees and 5 % of the distance off. Beside them, where installed, OpenCV's
// Levenberg-Marquardt PnP refinement (no robust loss) and a pose-only Ceres problem with the
// same Tukey threshold. Every row reports its final error: the RMS reprojection error of the
// true inliers at the refined pose, in pixels.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "engine/estimators/bundle_baal.h"
#include "engine/estimators/key_frame_reprojection_error.h"
#include "engine/map/map.h"
#include "engine/map/map_guards.h"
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

// The scenes are generated with kFx and kFy, while finalError and the Ceres residuals project with
// all four values. The principal point is not passed to makeCamera, so it has to agree with the
// one that camera uses, or each error would carry a constant shift.
constexpr float kFx = 500.0f;
constexpr float kFy = 510.0f;
constexpr float kCx = 320.0f;
constexpr float kCy = 240.0f;
constexpr double kLossScale = 2.5;
// 1.2 * 2.5 gives 3.0. Only the Ceres loss takes this product; BundleBaal is given the bare
// kLossScale.
constexpr double kTukeyThreshold = 1.2 * kLossScale;  // pixels, as the closing phase uses
constexpr int kIterations = 50;

// The fixed seed gives each estimator and its peers the same points for a given count, so their
// final errors can be compared.
TrackingScene makeScene(int count) {
  return velmar::testing::makeTrackingScene(velmar::testing::makeCamera(kFx, kFy), count, 0.5f,
                                            0.2f, 42u);
}

TooN::SE3<float> startPose(const TrackingScene& scene) {
  return velmar::testing::perturbedPose(scene.truePose, 5.0f, 0.05f);
}

// RMS reprojection error of the true inliers under (R, t).
double finalError(const TrackingScene& scene, const TooN::SE3<float>& pose) {
  // Outliers are skipped by the scene's own flags, not by what an estimator rejected, so each row
  // is judged on the same points. Both axes go into one squared distance per point: a single
  // inlier off by 3 px in u and 4 px in v gives sqrt(25) = 5. A scene without inliers would give
  // NaN.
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

// Runs one configured estimator from the same start in each pass. The resets are cheap and stay
// inside the timed loop; the counters describe the last pass.
void runEstimator(benchmark::State& state, velmar::EstimatorInterface& estimator) {
  TrackingScene scene = makeScene(static_cast<int>(state.range(0)));
  const TooN::SE3<float> start = startPose(scene);
  TooN::SE3<float> pose = start;
  velmar::EstimationResult result;
  for (auto _ : state) {
    // The found flags belong to the scene and outlive a pass. Without this reset, a point whose
    // flag was cleared in one pass would be missing from the next, and later passes would time a
    // smaller problem.
    for (TrackingPoint* point : scene.points) point->found = true;
    // The pose is both input and output, so a pass that began from the previous result would have
    // almost nothing left to refine.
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
  // The scale goes in without the 1.2 factor that kTukeyThreshold has already applied for Ceres.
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
  // The outliers go in with the inliers, and with no robust loss they pull on the pose, so this
  // row's final error is not expected to match the robust rows.
  for (const TrackingPoint* point : scene.points) {
    world.emplace_back(point->worldPos[0], point->worldPos[1], point->worldPos[2]);
    image.emplace_back(point->pixFound[0], point->pixFound[1]);
  }
  const cv::Mat cameraMatrix = (cv::Mat_<double>(3, 3) << kFx, 0, kCx, 0, kFy, kCy, 0, 0, 1);
  const TooN::SE3<float> start = startPose(scene);
  // The logarithm of the rotation is its axis scaled by the angle in radians, which is the form
  // OpenCV expects in rvec: 5 degrees about y becomes about (0, 0.087, 0). The SO3 constructor
  // below turns the refined vector back into a rotation.
  const TooN::Vector<3, float> w = start.get_rotation().ln();
  const TooN::Vector<3, float> t = start.get_translation();
  cv::Mat rvec;
  cv::Mat tvec;
  // Refinement ends at whichever comes first, the iteration limit or a change below the epsilon.
  const cv::TermCriteria criteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, kIterations,
                                  FLT_EPSILON);
  for (auto _ : state) {
    // solvePnPRefineLM overwrites rvec and tvec, so both are rebuilt from the start pose in each
    // pass. They are made as double matrices, which the at<double> reads after the loop rely on.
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

// This row and the next run the same code; the two names let each engine estimator have a peer row
// named after it.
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

  // Ceres calls this with double for plain values and with its dual-number type for derivatives,
  // so constants are wrapped in T and the arithmetic stays in T throughout.
  template <typename T>
  bool operator()(const T* pose, T* residuals) const {
    const T point[3] = {T(world[0]), T(world[1]), T(world[2])};
    T camera[3];
    ceres::AngleAxisRotatePoint(pose, point, camera);
    // Rotation first, then translation, as in the engine's pose * worldPos. The layout pose[0..2]
    // rotation and pose[3..5] translation must match how runCeresRefine fills and reads the array.
    for (int i = 0; i < 3; ++i) camera[i] += pose[3 + i];
    residuals[0] = T(kFx) * camera[0] / camera[2] + T(kCx) - T(observed[0]);
    residuals[1] = T(kFy) * camera[1] / camera[2] + T(kCy) - T(observed[1]);
    return true;
  }
};

// Unlike the engine rows, each timed pass also builds and destroys the ceres::Problem, so its
// allocations are part of the reported time.
void runCeresRefine(benchmark::State& state) {
  const TrackingScene scene = makeScene(static_cast<int>(state.range(0)));
  const TooN::SE3<float> start = startPose(scene);
  const TooN::Vector<3, float> w = start.get_rotation().ln();
  const TooN::Vector<3, float> t = start.get_translation();
  ceres::Solver::Options options;
  // There are only 6 unknowns against 200 or 600 residuals, so the normal equations shrink to a
  // dense 6 by 6 system.
  options.linear_solver_type = ceres::DENSE_NORMAL_CHOLESKY;
  options.max_num_iterations = kIterations;
  options.num_threads = 1;
  options.logging_type = ceres::SILENT;
  double pose[6];
  for (auto _ : state) {
    // Solve writes its result into pose, so the start values are put back before each problem is
    // built.
    for (int i = 0; i < 3; ++i) {
      pose[i] = w[i];
      pose[3 + i] = t[i];
    }
    ceres::Problem problem;
    for (const TrackingPoint* point : scene.points) {
      // The problem owns the cost and loss objects, and the cost owns its functor, so nothing is
      // deleted here. The pose array stays the caller's and must outlive the problem.
      auto* cost = new ceres::AutoDiffCostFunction<PoseReprojection, 2, 6>(
          new PoseReprojection{{point->worldPos[0], point->worldPos[1], point->worldPos[2]},
                               {point->pixFound[0], point->pixFound[1]}});
      // The loss works on the squared length of the two residuals together. Beyond 3.0 px it is
      // flat: a point 5 px off has 25 against a limit of 9 and no longer pulls on the pose.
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

// Map bundle adjustment: a local window of 6 key frames with 500 and 2,000 points, and the
// global adjustment of 30 key frames with 5,000 points. Key frames on an arc around the points,
// observations with 0.5 px noise, poses and points started off the truth; the first key frame
// is fixed. Beside them, where installed, the same problems in Ceres with SPARSE_SCHUR. Rows
// report time per iteration and the final cost (half the summed squared pixel errors).

struct MapScene {
  // True and start poses share one index, the key frame number. Only the starting positions of the
  // points are kept, as the true ones are needed just to make the observations.
  std::vector<TooN::SE3<float>> truePoses;
  std::vector<TooN::SE3<float>> startPoses;
  std::vector<TooN::Vector<3, float>> startPositions;
  // keyFrame and point index startPoses and startPositions; u and v are the noisy pixels.
  struct Seen {
    int keyFrame;
    int point;
    float u, v;
  };
  std::vector<Seen> observations;
};

// Builds the same scene for the same counts, since the generator is seeded with a constant; the
// engine and Ceres rows rely on that to solve equal problems. Adding, removing or reordering a
// draw changes all the values after it.
MapScene makeMapScene(int keyFrameCount, int pointCount) {
  MapScene scene;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> coordinate(-1.5f, 1.5f);
  std::uniform_real_distribution<float> offset(-0.05f, 0.05f);
  std::normal_distribution<float> noise(0.0f, 0.5f);
  for (int i = 0; i < keyFrameCount; ++i) {
    // Angles start at -0.3 rad and stop one step short of 0.3: with 6 key frames, i = 0 gives
    // -0.3, i = 3 gives 0 and i = 5 gives 0.2.
    const float angle = 0.6f * static_cast<float>(i) / static_cast<float>(keyFrameCount) - 0.3f;
    // Points lie within 1.5 in x and y and 0.9 in z, so at 6 units and these small angles their
    // depth stays above 4.6 and the projection below never divides by a value near zero.
    const TooN::SE3<float> pose(TooN::SO3<float>(TooN::makeVector(0.0f, angle, 0.0f)),
                                TooN::makeVector(0.1f * static_cast<float>(i % 5), 0.0f, 6.0f));
    scene.truePoses.push_back(pose);
    // At most 0.05 * 0.3 = 0.015 rad and 0.05 units per axis. Multiplied from the left, the step
    // moves the pose in camera coordinates.
    const TooN::SE3<float> step(
        TooN::SO3<float>(TooN::makeVector(offset(random), offset(random), offset(random)) * 0.3f),
        TooN::makeVector(offset(random), offset(random), offset(random)));
    // The first key frame starts at the truth because it is the one held fixed; an error there
    // could not be corrected. Its step is still drawn, which keeps the random sequence independent
    // of this choice.
    scene.startPoses.push_back(i == 0 ? pose : step * pose);
  }
  for (int j = 0; j < pointCount; ++j) {
    const TooN::Vector<3, float> position =
        TooN::makeVector(coordinate(random), coordinate(random), 0.6f * coordinate(random));
    scene.startPositions.push_back(position +
                                   TooN::makeVector(offset(random), offset(random), offset(random)));
    // Each key frame sees each point, so 6 key frames and 500 points make 3,000 observations, and
    // 30 with 5,000 make 150,000.
    for (int i = 0; i < keyFrameCount; ++i) {
      const TooN::Vector<3, float> p = scene.truePoses[static_cast<std::size_t>(i)] * position;
      scene.observations.push_back({i, j, kFx * p[0] / p[2] + kCx + noise(random),
                                    kFy * p[1] / p[2] + kCy + noise(random)});
    }
  }
  return scene;
}

// The vectors keep the key frames and points that were added to the map. resetMap writes through
// them, so it counts on these copies referring to the same objects as the map's.
struct BuiltMap {
  velmar::Map map;
  std::vector<velmar::KeyFrame> keyFrames;
  std::vector<velmar::MapPoint> points;
};

// Adds the structure only: poses and positions are not set here, so resetMap has to run before the
// first adjustment.
void buildMap(const MapScene& scene, BuiltMap& built) {
  const velmar::CameraModel_<float> camera = velmar::testing::makeCamera(kFx, kFy);
  velmar::MapWriter writer(built.map);
  for (std::size_t i = 0; i < scene.startPoses.size(); ++i) {
    velmar::KeyFrame keyFrame;
    keyFrame.setCameraModel(camera);
    // Matches makeMapScene, which leaves key frame 0 unperturbed, and the constant block in
    // runCeresMapAdjustment.
    keyFrame.setFixed(i == 0);
    built.keyFrames.push_back(keyFrame);
    writer.addKeyFrame(keyFrame);
  }
  for (std::size_t j = 0; j < scene.startPositions.size(); ++j) {
    built.points.emplace_back();
  }
  // Key frames and points go in before the observations that refer to them.
  writer.addMapPoints(built.points);
  std::vector<velmar::Observation> observations;
  for (const MapScene::Seen& seen : scene.observations) {
    velmar::Measurement measurement;
    measurement.rootPos = TooN::makeVector(seen.u, seen.v);
    observations.emplace_back(built.keyFrames[static_cast<std::size_t>(seen.keyFrame)],
                              built.points[static_cast<std::size_t>(seen.point)], measurement);
  }
  writer.addObservations(observations);
}

// Restores what an adjustment may change, so that each pass solves the same problem. The bad flag
// is cleared too, or a point marked in one pass would stay marked in the next.
void resetMap(const MapScene& scene, BuiltMap& built) {
  for (std::size_t i = 0; i < built.keyFrames.size(); ++i) {
    built.keyFrames[i].setCamFromWorld(scene.startPoses[i]);
  }
  for (std::size_t j = 0; j < built.points.size(); ++j) {
    built.points[j].setWorldPos(scene.startPositions[j]);
    built.points[j]->bad = false;
  }
}

void reportAdjustment(benchmark::State& state, const velmar::BundleBaal& bundle, int iterations) {
  const velmar::SolverSummary& summary = bundle.solverOptions.summary;
  state.counters["final_cost"] = summary.finalCost;
  state.counters["iterations"] = summary.iterations;
  // The flags multiply the value by the number of passes, divide by the measured time and invert
  // the result: 10 passes of 5 solver iterations in 1 s give 1 / 50 = 0.02 s. The count comes from
  // the last pass and stands for all of them, which fits because each starts from the same reset
  // state.
  state.counters["time_per_iteration"] = benchmark::Counter(
      static_cast<double>(iterations), benchmark::Counter::kIsIterationInvariantRate |
                                           benchmark::Counter::kInvert);
}

void BM_BundleAdjustLocal(benchmark::State& state) {
  const MapScene scene = makeMapScene(6, static_cast<int>(state.range(0)));
  BuiltMap built;
  buildMap(scene, built);
  // The window and the point set cover the whole map, so no key frame lies outside the local
  // problem.
  const std::set<velmar::KeyFrame> window(built.keyFrames.begin(), built.keyFrames.end());
  const std::set<velmar::MapPoint> points(built.points.begin(), built.points.end());
  velmar::BundleBaal bundle;
  bundle.iterations = 20;
  for (auto _ : state) {
    state.PauseTiming();
    resetMap(scene, built);
    state.ResumeTiming();
    // The guard is taken after timing resumes and released at the end of the pass, so it is gone
    // before the next resetMap.
    velmar::MapWriter hold(built.map);
    benchmark::DoNotOptimize(
        bundle.bundleAdjustLocal(window, points, built.map, false, false, true));
  }
  reportAdjustment(state, bundle, bundle.solverOptions.summary.iterations);
}
BENCHMARK(BM_BundleAdjustLocal)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_BundleAdjustGlobal(benchmark::State& state) {
  const MapScene scene = makeMapScene(30, static_cast<int>(state.range(0)));
  BuiltMap built;
  buildMap(scene, built);
  velmar::BundleBaal bundle;
  bundle.iterations = 20;
  for (auto _ : state) {
    state.PauseTiming();
    resetMap(scene, built);
    state.ResumeTiming();
    velmar::MapReader hold(built.map);
    benchmark::DoNotOptimize(bundle.bundleAdjustGlobal(built.map));
  }
  reportAdjustment(state, bundle, bundle.solverOptions.summary.iterations);
}
BENCHMARK(BM_BundleAdjustGlobal)->Arg(5000)->Unit(benchmark::kMillisecond);

#ifdef VELMAR_HAVE_CERES

// Pinhole reprojection over (angle-axis, translation) and a point, both as parameter blocks.
struct MapReprojection {
  double observed[2];

  // The parameter order, pose then point, has to match the sizes 2, 6, 3 of the cost function and
  // the pointer order in AddResidualBlock.
  template <typename T>
  bool operator()(const T* pose, const T* point, T* residuals) const {
    T camera[3];
    ceres::AngleAxisRotatePoint(pose, point, camera);
    for (int i = 0; i < 3; ++i) camera[i] += pose[3 + i];
    residuals[0] = T(kFx) * camera[0] / camera[2] + T(kCx) - T(observed[0]);
    residuals[1] = T(kFy) * camera[1] / camera[2] + T(kCy) - T(observed[1]);
    return true;
  }
};

// Solves the scene of the matching engine row. Copying the start values is not timed, but building
// the problem is, whereas the engine rows build their map once before the loop; time_per_iteration
// therefore includes that setup.
void runCeresMapAdjustment(benchmark::State& state, int keyFrameCount) {
  const MapScene scene = makeMapScene(keyFrameCount, static_cast<int>(state.range(0)));
  ceres::Solver::Options options;
  options.linear_solver_type = ceres::SPARSE_SCHUR;
  options.max_num_iterations = 20;
  options.num_threads = 1;
  options.logging_type = ceres::SILENT;
  ceres::Solver::Summary summary;
  for (auto _ : state) {
    state.PauseTiming();
    // Ceres identifies a parameter block by its address, so these arrays are sized once and must
    // not be resized while the problem exists. Key frame 2 starts at poses[12], point 10 at
    // points[30].
    std::vector<double> poses(6 * scene.startPoses.size());
    std::vector<double> points(3 * scene.startPositions.size());
    for (std::size_t i = 0; i < scene.startPoses.size(); ++i) {
      const TooN::Vector<3, float> w = scene.startPoses[i].get_rotation().ln();
      for (int k = 0; k < 3; ++k) {
        poses[6 * i + k] = w[k];
        poses[6 * i + 3 + k] = scene.startPoses[i].get_translation()[k];
      }
    }
    for (std::size_t j = 0; j < scene.startPositions.size(); ++j) {
      for (int k = 0; k < 3; ++k) points[3 * j + k] = scene.startPositions[j][k];
    }
    state.ResumeTiming();
    ceres::Problem problem;
    for (const MapScene::Seen& seen : scene.observations) {
      auto* cost = new ceres::AutoDiffCostFunction<MapReprojection, 2, 6, 3>(
          new MapReprojection{{seen.u, seen.v}});
      // A null loss means plain least squares, so final_cost is half the sum of squared residuals.
      // With 3,000 observations and 0.5 px noise per axis, the true scene would cost about 0.5 *
      // 6,000 * 0.25 = 750, and a fitted one somewhat less.
      problem.AddResidualBlock(cost, nullptr, &poses[6 * static_cast<std::size_t>(seen.keyFrame)],
                               &points[3 * static_cast<std::size_t>(seen.point)]);
    }
    // Holds key frame 0, the first six values. Ceres accepts this only for a block it already
    // knows, so it has to follow the AddResidualBlock calls.
    problem.SetParameterBlockConstant(poses.data());
    ceres::Solve(options, &problem, &summary);
  }
  state.counters["final_cost"] = summary.final_cost;
  // The list also has an entry for the starting point, so a solve of 20 steps counts as 21 here
  // and in time_per_iteration.
  state.counters["iterations"] = static_cast<double>(summary.iterations.size());
  state.counters["time_per_iteration"] = benchmark::Counter(
      static_cast<double>(summary.iterations.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The key frame counts, 6 here and 30 below, repeat those of the engine's local and global rows
// and have to change together with them.
void BM_Peer_BundleAdjustLocalCeres(benchmark::State& state) { runCeresMapAdjustment(state, 6); }
BENCHMARK(BM_Peer_BundleAdjustLocalCeres)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
void BM_Peer_BundleAdjustGlobalCeres(benchmark::State& state) {
  runCeresMapAdjustment(state, 30);
}
BENCHMARK(BM_Peer_BundleAdjustGlobalCeres)->Arg(5000)->Unit(benchmark::kMillisecond);

#endif  // VELMAR_HAVE_CERES

}  // namespace

BENCHMARK_MAIN();
