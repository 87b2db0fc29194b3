#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

namespace velmar {

// Robust loss of a residual block, by code. s is the block's squared residual norm, b the
// loss parameter in squared residual units (b = c^2 for a threshold c on the norm).
enum LossKind : int32_t {
  kLossNone = 0,
  kLossHuber = 1,
  kLossCauchy = 2,
  kLossTukey = 3,
  kLossRootMeanSquare = 4,  // weights like None; only changes how the scale is measured
  kLossSoftL1 = 5,
};

// Cost contribution rho(s) and weight w(s) = rho'(s) of one block.
struct RobustLoss {
  float rho;
  float weight;
};

// rho and w of the published Huber, Cauchy, Tukey biweight and soft-L1 losses (the
// problem's cost is half the summed rho). Weights other than Tukey's are raised to the
// smallest normal float. Codes without a robust loss, and a b that is not a positive
// number, give rho = s and w = 1.
// Defined here so that the per-block calls of the solvers inline it.
inline RobustLoss evaluateRobustLoss(int32_t kind, float s, float b) {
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

// Smallest value computeRobustScale returns for a robust kind; a zero or non-finite
// scale would make every later loss parameter degenerate.
inline constexpr float kMinRobustScale = 1e-4f;

// Robust scale of a list of squared residual norms (the list is reordered).
// Huber and soft-L1 (c = 1.345), Cauchy (2.3849), Tukey (4.6851):
// sqrt(upper median) * ((5 / (2n - 6) + 1) * factor) * c, where the small-sample
// correction 5 / (2n - 6) applies from 4 entries on. RootMeanSquare: sqrt(mean).
// Other kinds, and an empty list, give 1. A result that is zero, negative or not finite
// is raised to kMinRobustScale.
float computeRobustScale(int32_t kind, std::vector<float>& squaredNorms, float factor);

}  // namespace velmar
