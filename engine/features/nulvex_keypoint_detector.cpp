/*
 * Detects corners over a pyramid of halved images and merges them into one list in input-image
 * pixels. addPyramidLevelScales splits a point budget into per-level settings; the constructor
 * applies it to the defaults, and detect runs one layer object per level entry. Each level image
 * is made from the one before it, and the layers keep pointers to these images, so both are held
 * until the next detection. The merge starts only after the last level is done, because a point
 * also reads its response from the maps of other levels.
 */
#include "engine/features/nulvex_keypoint_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/image/resampling.h"

namespace velmar {
namespace {

// Two thirds of the budget spread evenly over the grid, rounded down: a budget of 436547 on 4 x 4
// cells gives 291031 / 16 = 18189 per cell. `cells` must be at least 1.
int firstPassQuota(long long budget, int cells) {
  return static_cast<int>((2 * budget / 3) / (static_cast<long long>(cells) * cells));
}

// Twice the even share of a cell, so crowded cells can take over what sparse ones leave: 873094 /
// 16 gives 54568 for the same budget.
int secondPassCap(long long budget, int cells) {
  return static_cast<int>(
      std::lround(2.0 * static_cast<double>(budget) / (static_cast<double>(cells) * cells)));
}

// A copy of the image, smoothed with the 5x5 binomial blur when asked (the blur leaves its
// two-pixel border as the copy had it).
std::unique_ptr<Image<unsigned char>> levelImage(const BaseLayer<unsigned char>& source,
                                                 bool blur) {
  auto copy = std::make_unique<Image<unsigned char>>();
  copy->assign(source.width, source.height, source.data, source.stride * source.channels,
               source.bufferType);
  if (blur && copy->width > 0 && copy->height > 0) {
    Image<unsigned char> blurred;
    blurred.assign(copy->width, copy->height, copy->data, 0, copy->bufferType);
    cmp::ComputeEngine::gaussianBlur(*copy, blurred);
    *copy = blurred;
  }
  return copy;
}

}  // namespace

void KeypointDetectorSettings::addPyramidLevelScales(NulvexLevelParameters& levelTemplate) {
  levels.clear();
  const int count = std::max(levelCount, 0);
  if (count == 0) return;
  std::vector<long long> weights(static_cast<std::size_t>(count), 1);
  // Filled from the last level down, as each weight is a multiple of the next. For four levels: 1,
  // then 2, then 4, then 12 by the factor 3 at k = 1.
  for (int k = count - 1; k >= 1; --k) {
    weights[k - 1] = weights[k] * (k == count - 3 ? 3 : 2);
  }
  long long weightSum = 0;
  for (long long weight : weights) weightSum += weight;

  const int baseCells = std::max(levelTemplate.gridSize, 1);
  std::vector<NulvexLevelParameters> upper;
  long long upperBudget = 0;
  for (int j = 1; j < count; ++j) {
    NulvexLevelParameters entry = levelTemplate;
    const long long budget =
        weightSum == 0 ? weights[j] * pointBudget : weights[j] * pointBudget / weightSum;
    // Small grids would round to 0 on high levels; at least one cell is kept because the quotas
    // divide by the cell count.
    const int cells = std::max(
        static_cast<int>(std::lround(static_cast<double>(levelTemplate.gridSize) / (j + 1))), 1);
    if (count - j < 3) entry.minDistance = levelTemplate.minDistance * 0.75;
    entry.gridSize = cells;
    entry.maxPoints = static_cast<int32_t>(budget);
    entry.cellQuota = firstPassQuota(budget, cells);
    entry.cellCapacity = secondPassCap(budget, cells);
    upperBudget += budget;
    upper.push_back(entry);
  }
  // The base level takes the remainder, so no point is lost to rounding. With the default budget
  // of 2073600 the upper levels get 436547, 218273 and 109136, which leaves 1309644.
  const long long baseBudget = pointBudget - upperBudget;
  levelTemplate.gridSize = baseCells;
  levelTemplate.maxPoints = static_cast<int32_t>(baseBudget);
  levelTemplate.cellQuota = firstPassQuota(baseBudget, baseCells);
  levelTemplate.cellCapacity = secondPassCap(baseBudget, baseCells);
  levels.push_back(levelTemplate);
  levels.insert(levels.end(), upper.begin(), upper.end());
}

// Level entries passed in by the caller are replaced here; only the level count and the budget of
// the passed settings shape the defaults.
NulvexKeypointDetector::NulvexKeypointDetector(KeypointDetectorSettings settings)
    : defaultSettings(std::move(settings)) {
  activeSettings.levelCount = 4;
  activeSettings.pointBudget = 2073600;
  NulvexLevelParameters levelTemplate;
  levelTemplate.validationThreshold = 100.0;
  levelTemplate.responseThreshold = 50.0;
  levelTemplate.radius = 3;
  levelTemplate.minDistance = 0.0;
  levelTemplate.gridSize = 8;
  defaultSettings.addPyramidLevelScales(levelTemplate);
}

void NulvexKeypointDetector::detect(const Layer<unsigned char>& image,
                                    std::vector<InterestPoint>& points,
                                    const KeypointDetectorSettings* settings, bool blur) {
  activeSettings = settings != nullptr ? *settings : defaultSettings;
  const KeypointDetectorSettings& s = activeSettings;
  points.clear();
  // The response maps of the last detection are handed to the new layers when nothing else
  // shares them: a map of the same size is then refilled instead of allocated and cleared.
  std::vector<std::unique_ptr<NulvexKeypointDetectorLayer>> previous = std::move(layers);
  layers.clear();
  levelPoints.clear();
  // The old layers in `previous` still point at these images, but from here on only their response
  // maps are used.
  levelImages_.clear();

  const int levelCount = std::min(std::max(s.levelCount, 0), static_cast<int>(s.levels.size()));
  if (levelCount == 0) return;

  levelImages_.push_back(levelImage(image, blur));
  for (int i = 0; i < levelCount; ++i) {
    // The reference is to the image, not to its vector slot, so it stays valid when levelImages_
    // grows below.
    const Image<unsigned char>& current = *levelImages_.back();
    auto layer = std::make_unique<NulvexKeypointDetectorLayer>();
    if (static_cast<std::size_t>(i) < previous.size() && previous[i] != nullptr &&
        previous[i]->useCount() == 1) {
      static_cast<Layer<double>&>(*layer) = static_cast<const Layer<double>&>(*previous[i]);
      previous[i].reset();
    }
    layer->level = i;
    std::vector<InterestPoint> detected;
    layer->detect(current, detected, &s.levels[static_cast<std::size_t>(i)]);
    std::vector<InterestPoint> selected;
    layer->selectKeypoints(detected, selected, &s.levels[static_cast<std::size_t>(i)], nullptr,
                           nullptr);
    levelPoints.push_back(std::move(selected));
    layers.push_back(std::move(layer));
    if (i + 1 < levelCount) {
      Image<unsigned char> next;
      // Made from the level image after its blur, so smoothing adds up from level to level. Odd
      // sizes round down: 101 becomes 50.
      resize(current, next, current.width / 2, current.height / 2);
      levelImages_.push_back(levelImage(next, blur));
    }
  }

  // Merge, finest level first; a point landing exactly on an earlier one is dropped.
  std::unordered_set<unsigned long long> occupied;
  // Compares the exact bits of both floats. This works because the layers give whole pixel
  // positions and the scaling by powers of two is exact: (10, 6) on level 1 becomes (20, 12), the
  // same key as that pixel on level 0.
  const auto positionKey = [](const InterestPoint& point) {
    unsigned int x;
    unsigned int y;
    std::memcpy(&x, &point.coordsPixel[0], sizeof(x));
    std::memcpy(&y, &point.coordsPixel[1], sizeof(y));
    return (static_cast<unsigned long long>(x) << 32) | y;
  };
  for (int i = 0; i < levelCount; ++i) {
    for (const InterestPoint& selectedPoint : levelPoints[static_cast<std::size_t>(i)]) {
      InterestPoint point = selectedPoint;
      for (int j = 0; j < 5; ++j) {
        if (j == i) {
          point.responses[j] = static_cast<float>(point.response);
        } else if (j < levelCount) {
          // Must run before the scaling below, as responseAtLevel expects coordinates of the
          // point's own level.
          point.responses[j] =
              static_cast<float>(layers[static_cast<std::size_t>(j)]->responseAtLevel(
                  static_cast<int>(point.coordsPixel[0]), static_cast<int>(point.coordsPixel[1]),
                  point.level));
        }
      }
      if (point.level != 0) {
        const float scale = std::ldexp(1.0f, point.level);
        point.coordsPixel[0] *= scale;
        point.coordsPixel[1] *= scale;
        point.size *= scale;
      }
      if (occupied.insert(positionKey(point)).second) points.push_back(point);
    }
  }
}

}  // namespace velmar
