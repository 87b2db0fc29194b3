#include "engine/solvers/robust_loss.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace velmar {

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
