#include "engine/solvers/robust_loss.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace velmar {

RobustLoss evaluateRobustLoss(int32_t kind, float s, float b) {
  if (!(b > 0.0f)) return {s, 1.0f};
  switch (kind) {
    case kLossHuber: {
      if (s <= b) return {s, 1.0f};
      const float rootB = std::sqrt(b);
      const float rootS = std::sqrt(s);
      return {2.0f * rootB * rootS - b, std::max(rootB / rootS, FLT_MIN)};
    }
    case kLossCauchy: {
      const float ratio = s / b;
      return {b * std::log(1.0f + ratio), std::max(1.0f / (1.0f + ratio), FLT_MIN)};
    }
    case kLossTukey: {
      if (s <= b) {
        const float a = 1.0f - s / b;
        return {(1.0f - a * a * a) * b / 3.0f, a * a};
      }
      return {b / 3.0f, 0.0f};
    }
    case kLossSoftL1: {
      const float h = std::sqrt(1.0f + s / b);
      return {2.0f * b * (h - 1.0f), std::max(1.0f / h, FLT_MIN)};
    }
    default:
      return {s, 1.0f};
  }
}

float computeRobustScale(int32_t kind, std::vector<float>& squaredNorms, float factor) {
  float c;
  switch (kind) {
    case kLossHuber:
    case kLossSoftL1:
      c = 1.345f;
      break;
    case kLossCauchy:
      c = 2.3849f;
      break;
    case kLossTukey:
      c = 4.6851f;
      break;
    case kLossRootMeanSquare:
      c = 0.0f;
      break;
    default:
      return 1.0f;
  }
  if (squaredNorms.empty()) return 1.0f;

  const auto n = static_cast<int64_t>(squaredNorms.size());
  float scale;
  if (kind == kLossRootMeanSquare) {
    float sum = 0.0f;
    for (float value : squaredNorms) sum += value;
    scale = std::sqrt(sum / static_cast<float>(n));
  } else {
    auto middle = squaredNorms.begin() + n / 2;
    std::nth_element(squaredNorms.begin(), middle, squaredNorms.end());
    // 1 + 5 / (2n - 6) corrects for two rows per block and six parameters; it is only
    // meaningful with more blocks than parameters per row pair allow (n >= 4).
    const float correction = n >= 4 ? 5.0f / static_cast<float>(2 * n - 6) + 1.0f : 1.0f;
    scale = std::sqrt(*middle) * (correction * factor) * c;
  }
  if (!(scale > 0.0f) || !std::isfinite(scale)) return kMinRobustScale;
  return scale;
}

}  // namespace velmar
