// Least-squares solves: pose refinement, a dense 50-parameter problem and bundle adjustment
// through the Schur complement, each beside the same problem solved by Ceres where Ceres is
// installed (same residuals, same loss, one thread).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/solvers/robust_loss.h"
#include "engine/solvers/solve_least_squares.h"
#include "engine/solvers/solver_test_support.h"

#ifdef VELMAR_HAVE_CERES
#include <ceres/ceres.h>

#include "bench/ceres_six_block_manifold.h"
#endif

namespace {

using velmar::testing::BundleReprojectionCost;
using velmar::testing::BundleScene;
using velmar::testing::LeftRotationUpdate;
using velmar::testing::PoseScene;

// Both pose benchmarks take this value, the velmar side through the loss fields and the Ceres side
// through HuberLoss, so changing it here keeps the two costs alike.
constexpr float kHuberThreshold = 3.0f;  // pixels

// Pose-only reprojection: a bundle residual with the point fixed inside the block.
class PoseReprojection : public velmar::CostFunction {
 public:
  PoseReprojection(const Eigen::Vector3d& world, const Eigen::Vector2d& observed)
      : inner_(observed),
        point_{static_cast<float>(world.x()), static_cast<float>(world.y()),
               static_cast<float>(world.z())} {
    // Two residuals, one per image axis. evaluate forwards exactly two pose rows, so this count
    // and the row table there have to agree.
    residualSize = 2;
  }
  bool evaluate(const float* const* parameters, float* residuals,
                float* const* jacobianRows) const override {
    // The inner cost expects a pose block and a point block. The second pointer leads to this
    // object's own storage, so the solver sees a single block of 6 and never moves the point.
    const float* blocks[2] = {parameters[0], point_};
    // Rows are ordered by block, then by residual: 0 and 1 belong to the pose, 2 and 3 to the
    // point. The last two stay null because no derivative by the fixed point is wanted.
    float* rows[4] = {nullptr, nullptr, nullptr, nullptr};
    if (jacobianRows != nullptr) {
      rows[0] = jacobianRows[0];
      rows[1] = jacobianRows[1];
    }
    // When the caller wants no Jacobian, the inner cost gets a null table rather than a table of
    // null rows.
    return inner_.evaluate(blocks, residuals, jacobianRows != nullptr ? rows : nullptr);
  }

 private:
  BundleReprojectionCost inner_;
  float point_[3];
};

// r_i = tanh(a_i . x) - y_i over one block of 50 parameters.
struct TanhData {
  int parameters;
  std::vector<float> a;  // rows x parameters
  std::vector<float> y;
  std::vector<float> start;
  TanhData(int parameterCount, int rows) : parameters(parameterCount) {
    // The fixed seed gives both dense benchmarks the same numbers. Truth, matrix and noise come
    // from one generator in turn, so reordering these loops changes the problem.
    std::mt19937 random(5);
    std::normal_distribution<float> gaussian;
    std::vector<float> truth(parameterCount);
    for (float& value : truth) value = 0.3f * gaussian(random);
    for (int i = 0; i < rows * parameterCount; ++i) {
      // Dividing by the root of the parameter count gives each row a length near 1 at any size.
      // With truth entries of spread 0.3, the dot product then also has a spread of about 0.3,
      // where tanh is far from saturated and its gradient stays useful.
      a.push_back(gaussian(random) / std::sqrt(static_cast<float>(parameterCount)));
    }
    for (int i = 0; i < rows; ++i) {
      float dot = 0.0f;
      for (int j = 0; j < parameterCount; ++j) dot += a[i * parameterCount + j] * truth[j];
      // The noise keeps the samples from fitting exactly, so the solvers end at a small nonzero
      // cost.
      y.push_back(std::tanh(dot) + 0.01f * gaussian(random));
    }
    // At zero every dot product is 0 and the tanh derivative is 1, so the first gradient of each
    // sample is simply its row of a.
    start.assign(parameterCount, 0.0f);
  }
  // Residual and gradient row of sample i.
  float evaluate(int i, const float* x, float* gradient) const {
    // The index is widened before the multiplication, so the row offset is not computed in int.
    const float* row = a.data() + static_cast<std::size_t>(i) * parameters;
    float dot = 0.0f;
    for (int j = 0; j < parameters; ++j) dot += row[j] * x[j];
    const float value = std::tanh(dot);
    if (gradient != nullptr) {
      // The derivative of tanh is 1 - tanh², so the value already computed is reused. The target y
      // is a constant and adds nothing to the gradient.
      const float derivative = 1.0f - value * value;
      for (int j = 0; j < parameters; ++j) gradient[j] = derivative * row[j];
    }
    return value - y[i];
  }
};

class TanhCost : public velmar::CostFunction {
 public:
  // The data is borrowed, not copied: the TanhData must outlive every problem that holds one of
  // these costs. Both dense benchmarks declare it before their loop for that reason.
  TanhCost(const TanhData* data, int row) : data_(data), row_(row) { residualSize = 1; }
  bool evaluate(const float* const* parameters, float* residuals,
                float* const* jacobianRows) const override {
    // One residual and one block give a row table with a single entry, which may itself be null;
    // TanhData::evaluate then skips the gradient.
    float* gradient = jacobianRows != nullptr ? jacobianRows[0] : nullptr;
    const float value = data_->evaluate(row_, parameters[0], gradient);
    if (residuals != nullptr) residuals[0] = value;
    return true;
  }

 private:
  const TanhData* data_;
  int row_;
};

// Solve time and linear solves (trial steps) summed over the benchmark's iterations; the
// per-iteration time divides the two, on both sides, since the iteration counters of the
// two minimisers count differently.
struct SolveTally {
  double seconds = 0.0;
  int64_t solves = 0;
  int iterations = 0;      // of the last run
  double finalCost = 0.0;  // of the last run

  void add(const velmar::SolverOptions& options, double runSeconds) {
    const velmar::SolverSummary& summary = options.summary;
    // Iterations 1 .. summary.iterations each solved once; a run that used up its
    // iterations stops with the counter at maxIterations without solving there.
    seconds += runSeconds;
    // With maxIterations at 50, a run that stops at iteration 12 adds 12 solves and one that
    // reaches 50 adds 49. A run that ends at iteration 0 adds none.
    solves += summary.iterations > 0 ? std::min(summary.iterations, options.maxIterations - 1) : 0;
    iterations = summary.iterations;
    finalCost = summary.finalCost;
  }
  void report(benchmark::State& state) const {
    state.counters["solver_iterations"] = iterations;
    state.counters["linear_solves"] =
        state.iterations() > 0 ? static_cast<double>(solves) / state.iterations() : 0.0;
    state.counters["final_cost"] = finalCost;
    // The divisor is the number of linear solves, not of solver iterations: 0.2 s over 40 solves
    // reports 5 ms. The test avoids a division by zero when no run took a step.
    state.counters["ms_per_iteration"] = solves > 0 ? 1e3 * seconds / solves : 0.0;
  }
};

void BM_PoseRefinement(benchmark::State& state) {
  const PoseScene scene(static_cast<int>(state.range(0)), 0.5, 0, 3);
  SolveTally tally;
  for (auto _ : state) {
    float pose[6];
    // The pose is set back to the same offset start in every pass; without this, later passes
    // would begin at the previous solution and have almost nothing to do.
    for (int i = 0; i < 6; ++i) pose[i] = static_cast<float>(scene.truePose[i]) + 0.03f;
    velmar::LeastSquaresProblem problem;
    for (std::size_t i = 0; i < scene.world.size(); ++i) {
      auto* cost = new PoseReprojection(scene.world[i], scene.observed[i]);
      cost->lossKind = velmar::kLossHuber;
      cost->lossScale = kHuberThreshold;
      // The squared threshold is stored beside the threshold itself, 9 for 3 pixels, so the two
      // fields have to be changed together.
      cost->lossScaleSquared = kHuberThreshold * kHuberThreshold;
      problem.addResidualBlock(cost, {pose}, {6});
    }
    problem.setParameterization(new LeftRotationUpdate, pose);
    velmar::SolverOptions options;
    // Only the solve lies between the two clock readings. The benchmark's own time also covers
    // building the problem in this loop, so ms_per_iteration is the figure to compare between
    // solvers.
    const auto begin = std::chrono::steady_clock::now();
    velmar::solveLeastSquares(options, problem);
    // The summary is read from the options object after the solve, so this call has to follow it.
    // A fresh options object in each pass keeps the runs apart.
    tally.add(options,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    benchmark::DoNotOptimize(pose[0]);
  }
  tally.report(state);
}
BENCHMARK(BM_PoseRefinement)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_DenseProblem(benchmark::State& state) {
  // Six samples per parameter: the argument 50 gives 300 residual blocks of one row each, all on
  // the same block of 50.
  const TanhData data(static_cast<int>(state.range(0)), 6 * static_cast<int>(state.range(0)));
  SolveTally tally;
  for (auto _ : state) {
    std::vector<float> x = data.start;
    velmar::LeastSquaresProblem problem;
    for (std::size_t i = 0; i < data.y.size(); ++i) {
      problem.addResidualBlock(new TanhCost(&data, static_cast<int>(i)), {x.data()},
                               {data.parameters});
    }
    velmar::SolverOptions options;
    const auto begin = std::chrono::steady_clock::now();
    velmar::solveLeastSquares(options, problem);
    tally.add(options,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
  tally.report(state);
}
BENCHMARK(BM_DenseProblem)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_BundleAdjustment(benchmark::State& state) {
  const BundleScene scene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0.5,
                          7, 6);
  SolveTally tally;
  for (auto _ : state) {
    state.PauseTiming();
    // The solver works in place on these copies, so the scene stays untouched for the next pass.
    // The problem is given pointers into them, so they are declared before it and must not be
    // resized afterwards.
    auto poses = scene.poses;
    auto points = scene.points;
    velmar::LeastSquaresProblem problem;
    for (const auto& observation : scene.observations) {
      problem.addResidualBlock(new BundleReprojectionCost(observation.pixel),
                               {poses[observation.pose].data(), points[observation.point].data()},
                               {6, 3});
    }
    for (auto& pose : poses) {
      problem.setParameterization(new LeftRotationUpdate, pose.data());
      problem.setParameterBlockGroup(pose.data(), 1);
    }
    // Points form group 0 and poses group 1, as in the Ceres ordering below. No observation joins
    // two points, so the points' part of the normal equations falls into separate 3x3 blocks that
    // are cheap to eliminate.
    for (auto& point : points) problem.setParameterBlockGroup(point.data(), 0);
    // Moving all poses and points together leaves the reprojections unchanged. Holding one pose
    // removes that freedom, and leaves 9 x 6 = 54 pose unknowns when there are 10 poses.
    problem.setParameterBlockConstant(poses[0].data());
    velmar::SolverOptions options;
    options.linearSolverKind = 1;
    state.ResumeTiming();
    const auto begin = std::chrono::steady_clock::now();
    velmar::solveLeastSquares(options, problem);
    tally.add(options,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
  tally.report(state);
}
BENCHMARK(BM_BundleAdjustment)->Args({10, 1000})->Args({30, 5000})->Unit(benchmark::kMillisecond);

#ifdef VELMAR_HAVE_CERES

// Ceres adapters around the same residual code (the Jacobian is by the left-composed step,
// so the pose manifold's plus Jacobian is the identity).
using CeresPoseManifold = CeresSixBlockManifold<LeftRotationUpdate>;

// Evaluates a velmar cost function on double blocks for Ceres.
template <int kResiduals, int... kBlocks>
class CeresAdapter : public ceres::SizedCostFunction<kResiduals, kBlocks...> {
 public:
  // The adapter owns the cost and deletes it, so each cost may be given to one adapter only. The
  // Ceres problem in turn owns the adapter by default, which is why the callers use a bare new.
  explicit CeresAdapter(velmar::CostFunction* cost) : cost_(cost) {}
  ~CeresAdapter() override { delete cost_; }
  bool Evaluate(const double* const* parameters, double* residuals,
                double** jacobians) const override {
    constexpr int sizes[] = {kBlocks...};
    constexpr int blockCount = sizeof...(kBlocks);
    // Values and Jacobian rows lie in fixed stack arrays 64 wide, and a larger block would write
    // past them.
    static_assert(((kBlocks <= 64) && ...), "blocks of at most 64 parameters");
    float values[blockCount][64];
    const float* blockPointers[blockCount];
    float jacobianStorage[blockCount][kResiduals][64];
    float* rowPointers[blockCount * kResiduals];
    for (int b = 0; b < blockCount; ++b) {
      // Ceres iterates in double, but the parameters are narrowed to float here, so residuals and
      // derivatives carry float precision only.
      std::copy(parameters[b], parameters[b] + sizes[b], values[b]);
      blockPointers[b] = values[b];
      for (int r = 0; r < kResiduals; ++r) {
        // Same order as in PoseReprojection, block first: with 2 residuals, entry 3 is block 1,
        // residual 1. Ceres passes a null Jacobian for a block it needs no derivative of, such as
        // a constant pose, and that null is handed on.
        rowPointers[b * kResiduals + r] =
            jacobians != nullptr && jacobians[b] != nullptr ? jacobianStorage[b][r] : nullptr;
      }
    }
    float residualValues[kResiduals];
    cost_->evaluate(blockPointers, residualValues, jacobians != nullptr ? rowPointers : nullptr);
    for (int r = 0; r < kResiduals; ++r) residuals[r] = residualValues[r];
    if (jacobians != nullptr) {
      for (int b = 0; b < blockCount; ++b) {
        if (jacobians[b] == nullptr) continue;
        for (int r = 0; r < kResiduals; ++r) {
          // Ceres wants each Jacobian packed row by row, while the storage rows are 64 apart, so
          // the values are copied singly. In a 2x6 block, row 1, column 2 goes to index 8.
          for (int j = 0; j < sizes[b]; ++j)
            jacobians[b][r * sizes[b] + j] = jacobianStorage[b][r][j];
        }
      }
    }
    return true;
  }

 private:
  velmar::CostFunction* cost_;
};

// One set of options for all Ceres benchmarks, so they differ only in the linear solver. Silent
// logging keeps printing out of the measured time.
ceres::Solver::Options ceresOptions(ceres::LinearSolverType type) {
  ceres::Solver::Options options;
  options.linear_solver_type = type;
  options.max_num_iterations = 50;
  options.num_threads = 1;
  options.logging_type = ceres::SILENT;
  return options;
}

void addCeres(SolveTally& tally, const ceres::Solver::Summary& summary) {
  tally.seconds += summary.total_time_in_seconds;
  // Ceres counts its linear solves itself, so the clamping in SolveTally::add is not needed here.
  tally.solves += summary.num_linear_solves;
  // The list also holds an entry for the starting point, so 12 steps show as 13.
  tally.iterations = static_cast<int>(summary.iterations.size());
  tally.finalCost = summary.final_cost;
}

void BM_Peer_PoseRefinement(benchmark::State& state) {
  const PoseScene scene(static_cast<int>(state.range(0)), 0.5, 0, 3);
  ceres::Solver::Summary summary;
  SolveTally tally;
  for (auto _ : state) {
    double pose[6];
    for (int i = 0; i < 6; ++i) pose[i] = scene.truePose[i] + 0.03;
    ceres::Problem problem;
    for (std::size_t i = 0; i < scene.world.size(); ++i) {
      problem.AddResidualBlock(
          new CeresAdapter<2, 6>(new PoseReprojection(scene.world[i], scene.observed[i])),
          new ceres::HuberLoss(kHuberThreshold), pose);
    }
    // Ceres knows a block only once a residual uses it, so the manifold has to be set after the
    // loop above.
    problem.SetManifold(pose, new CeresPoseManifold);
    ceres::Solve(ceresOptions(ceres::DENSE_NORMAL_CHOLESKY), &problem, &summary);
    addCeres(tally, summary);
  }
  tally.report(state);
}
BENCHMARK(BM_Peer_PoseRefinement)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_Peer_DenseProblem(benchmark::State& state) {
  const TanhData data(static_cast<int>(state.range(0)), 6 * static_cast<int>(state.range(0)));
  ceres::Solver::Summary summary;
  SolveTally tally;
  for (auto _ : state) {
    std::vector<double> x(data.start.begin(), data.start.end());
    ceres::Problem problem;
    for (std::size_t i = 0; i < data.y.size(); ++i) {
      problem.AddResidualBlock(new CeresAdapter<1, 50>(new TanhCost(&data, static_cast<int>(i))),
                               nullptr, x.data());
    }
    ceres::Solve(ceresOptions(ceres::DENSE_NORMAL_CHOLESKY), &problem, &summary);
    addCeres(tally, summary);
  }
  tally.report(state);
}
// The argument has to stay 50, because the block size is fixed at compile time in CeresAdapter<1,
// 50> while the data is sized from the argument.
BENCHMARK(BM_Peer_DenseProblem)->Arg(50)->Unit(benchmark::kMillisecond);

void peerBundleAdjustment(benchmark::State& state, ceres::LinearSolverType type) {
  const BundleScene scene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 0.5,
                          7, 6);
  ceres::Solver::Summary summary;
  SolveTally tally;
  for (auto _ : state) {
    state.PauseTiming();
    // The scene is copied into double blocks, as Ceres optimises doubles. The copying and the
    // building of the problem happen while the timer is paused.
    std::vector<std::array<double, 6>> poses(scene.poses.size());
    std::vector<std::array<double, 3>> points(scene.points.size());
    for (std::size_t c = 0; c < poses.size(); ++c) {
      for (int i = 0; i < 6; ++i) poses[c][i] = scene.poses[c][i];
    }
    for (std::size_t p = 0; p < points.size(); ++p) {
      for (int i = 0; i < 3; ++i) points[p][i] = scene.points[p][i];
    }
    ceres::Problem problem;
    for (const auto& observation : scene.observations) {
      problem.AddResidualBlock(
          new CeresAdapter<2, 6, 3>(new BundleReprojectionCost(observation.pixel)), nullptr,
          poses[observation.pose].data(), points[observation.point].data());
    }
    for (auto& pose : poses) problem.SetManifold(pose.data(), new CeresPoseManifold);
    problem.SetParameterBlockConstant(poses[0].data());
    auto* ordering = new ceres::ParameterBlockOrdering;
    // Ceres eliminates the lowest group first, and its Schur solvers need that group to share no
    // residual block, which holds for the points.
    for (auto& point : points) ordering->AddElementToGroup(point.data(), 0);
    for (auto& pose : poses) ordering->AddElementToGroup(pose.data(), 1);
    ceres::Solver::Options options = ceresOptions(type);
    // The options take ownership of the ordering. It names blocks by address, so it is built anew
    // for each pass's vectors.
    options.linear_solver_ordering.reset(ordering);
    state.ResumeTiming();
    ceres::Solve(options, &problem, &summary);
    addCeres(tally, summary);
  }
  tally.report(state);
}

// Factors the reduced pose system as a dense matrix; the sparse variant below runs the same body
// with a sparse factorisation.
void BM_Peer_BundleAdjustmentDenseSchur(benchmark::State& state) {
  peerBundleAdjustment(state, ceres::DENSE_SCHUR);
}
BENCHMARK(BM_Peer_BundleAdjustmentDenseSchur)
    ->Args({10, 1000})
    ->Args({30, 5000})
    ->Unit(benchmark::kMillisecond);

void BM_Peer_BundleAdjustmentSparseSchur(benchmark::State& state) {
  peerBundleAdjustment(state, ceres::SPARSE_SCHUR);
}
BENCHMARK(BM_Peer_BundleAdjustmentSparseSchur)
    ->Args({10, 1000})
    ->Args({30, 5000})
    ->Unit(benchmark::kMillisecond);

#endif  // VELMAR_HAVE_CERES

}  // namespace

// Runs the benchmarks registered above; without VELMAR_HAVE_CERES those are the velmar ones alone.
BENCHMARK_MAIN();
