#pragma once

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
RobustLoss evaluateRobustLoss(int32_t kind, float s, float b);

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
