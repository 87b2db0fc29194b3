#include "engine/estimators/m_estimator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velmar {

namespace {

constexpr double kHuberConstant = 1.345;
constexpr double kTukeyCauchyConstant = 4.6851;
constexpr double kMadToSigma = 1.4826;

}  // namespace

double MEstimator::robustSquaredScale(std::vector<double>& values, int kind) {
  if (values.empty()) return 0.0;
  const std::size_t n = values.size();
  double tuning = 0.0;
  switch (kind) {
    case 1:
      tuning = kHuberConstant;
      break;
    case 2:
    case 3:
      tuning = kTukeyCauchyConstant;
      break;
    default: {
      double sum = 0.0;
      for (double value : values) sum += value;
      return sum / static_cast<double>(n);
    }
  }
  std::sort(values.begin(), values.end());
  const double median = values[n / 2];
  // Small-sample correction over an unsigned count, as the scale has always been computed.
  const uint64_t dof = static_cast<uint64_t>(2 * n) - 6u;
  const double correction = 1.0 + 5.0 / static_cast<double>(dof);
  const double scale = std::sqrt(median) * correction * kMadToSigma * tuning;
  return scale * scale;
}

double MEstimator::robustWeight(double r2, double s2, int kind) {
  // An exact fit keeps full weight, also against a zero scale (where the formulas give 0/0).
  if (r2 == 0.0) return 1.0;
  switch (kind) {
    case 1:
      return s2 > r2 ? 1.0 : std::sqrt(s2 / r2);
    case 2:
      return 1.0 / (r2 / s2 + 1.0);
    case 3: {
      if (r2 > s2) return 0.0;
      const double t = 1.0 - r2 / s2;
      return t * t;
    }
    default:
      return 1.0;
  }
}

}  // namespace velmar
