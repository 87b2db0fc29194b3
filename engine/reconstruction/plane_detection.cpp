#include "engine/reconstruction/plane_detection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace velmar {

namespace {

// Margin around the points' bounds (2^-22).
constexpr float kBoxMargin = 2.384185791015625e-07f;
constexpr float kLargestCoordinate = 1000.0f;
constexpr double kBoxShare = 0.95;

bool finitePosition(const Eigen::Vector3f& p) { return p.allFinite(); }

// Half side L of the box holding 95 % of the valid points by their largest absolute coordinate.
float boxHalfSide(std::span<const Eigen::Vector3f> positions, int64_t validCount,
                  float binSize) {
  const int bins = binSize == 0.0f ? 30 : 70;
  const float width = binSize == 0.0f ? kLargestCoordinate / 29.0f : binSize;
  std::vector<int64_t> histogram(bins, 0);
  for (const Eigen::Vector3f& p : positions) {
    if (!finitePosition(p)) continue;
    const float largest = std::min(p.cwiseAbs().maxCoeff(), kLargestCoordinate);
    const float bin = std::floor(largest / width);
    const int index = bin >= 0.0f && bin < static_cast<float>(bins) ? static_cast<int>(bin)
                                                                     : bins - 1;
    ++histogram[index];
  }
  const auto needed = static_cast<int64_t>(std::ceil(kBoxShare * static_cast<double>(validCount)));
  int64_t cumulative = 0;
  for (int i = 0; i < bins; ++i) {
    cumulative += histogram[i];
    if (cumulative >= needed) return static_cast<float>(i + 2) * width;
  }
  return 0.0f;
}

}  // namespace

int32_t intakePoints(PlaneDetectionContext& context, const PlanePointInput& input,
                     PointIntakeCounts* counts) {
  const ReconstructionConfiguration& config = context.configuration;
  const std::span<const Eigen::Vector3f> positions = input.positions;
  const std::size_t total = positions.size();
  const bool keyFramesApply = input.keyFrameCounts.size() == total;
  const bool parallaxApplies = input.parallax.size() == total;
  context.points.clear();

  PointIntakeCounts tally;
  tally.total = static_cast<int32_t>(total);
  int64_t validCount = 0;
  Eigen::Vector3f lowest = Eigen::Vector3f::Constant(std::numeric_limits<float>::infinity());
  Eigen::Vector3f highest = -lowest;
  for (std::size_t i = 0; i < total; ++i) {
    if (!parallaxApplies || input.parallax[i] >= 0.0f) ++tally.parallaxValid;
    if (!parallaxApplies || input.parallax[i] >= config.pointsParallaxMin) ++tally.parallaxEnough;
    if (!keyFramesApply || input.keyFrameCounts[i] >= config.pointsKeyframesMin) {
      ++tally.keyFramesEnough;
    }
    if (!finitePosition(positions[i])) continue;
    ++validCount;
    lowest = lowest.cwiseMin(positions[i]);
    highest = highest.cwiseMax(positions[i]);
  }
  const auto finish = [&](int32_t inGrid) {
    tally.inGrid = inGrid;
    if (counts != nullptr) *counts = tally;
    return inGrid;
  };
  if (validCount == 0 || !(lowest.array() < highest.array()).all()) return finish(0);

  const float half = boxHalfSide(positions, validCount, config.binSize);
  Eigen::Vector3f boxMin = lowest.array() - kBoxMargin;
  Eigen::Vector3f boxMax = highest.array() + kBoxMargin;
  if (config.filterPointsByGrid) {
    boxMin = boxMin.cwiseMax(Eigen::Vector3f::Constant(-half));
    boxMax = boxMax.cwiseMin(Eigen::Vector3f::Constant(half));
  } else {
    boxMin = boxMin.cwiseMin(Eigen::Vector3f::Constant(-half));
    boxMax = boxMax.cwiseMax(Eigen::Vector3f::Constant(half));
  }
  context.boxMin = boxMin;
  context.boxMax = boxMax;
  context.boxLargestSide = (boxMax - boxMin).maxCoeff();
  const float cellsPerUnit =
      context.boxLargestSide > 0.0f ? 29.0f / context.boxLargestSide : 0.0f;
  context.grid.reset(VoxelGrid::kResolution, boxMin, cellsPerUnit);

  int32_t inGrid = 0;
  for (std::size_t i = 0; i < total; ++i) {
    const Eigen::Vector3f& p = positions[i];
    if (!finitePosition(p)) continue;
    const bool insideBox = (p.array().abs() < half).all();
    tally.insideBox += insideBox ? 1 : 0;
    const int32_t keyFrames = keyFramesApply ? input.keyFrameCounts[i] : 0;
    const float parallax = parallaxApplies ? input.parallax[i] : 0.0f;
    if (keyFramesApply && keyFrames < config.pointsKeyframesMin) continue;
    if (parallaxApplies && !(parallax >= config.pointsParallaxMin)) continue;
    Eigen::Vector3i cell;
    bool inCell = true;
    for (int axis = 0; axis < 3; ++axis) {
      const float scaled = (p[axis] - boxMin[axis]) * cellsPerUnit;
      // Compared before the conversion: far-off values would not fit an integer.
      inCell = inCell && scaled >= 0.0f && scaled < static_cast<float>(VoxelGrid::kResolution);
      cell[axis] = inCell ? static_cast<int>(scaled) : 0;
    }
    if (config.filterPointsByGrid && !(insideBox && inCell)) continue;
    const auto id = static_cast<int32_t>(context.points.size());
    context.points.emplace_back(p.x(), p.y(), p.z(), id, static_cast<int32_t>(i), keyFrames,
                                parallax);
    if (inCell) {
      context.grid.cells[context.grid.linearIndex(cell)].push_back(id);
      ++inGrid;
    }
  }
  return finish(inGrid);
}

void markUsedPoints(const PlaneDetectionContext& context, std::size_t inputCount,
                    std::vector<float>& used) {
  used.assign(inputCount, 0.0f);
  for (const recon::Point3dProps& point : context.points) {
    for (int32_t source : point.sources) {
      if (source >= 0 && static_cast<std::size_t>(source) < inputCount) used[source] = 1.0f;
    }
  }
}

}  // namespace velmar
