#pragma once

#include <vector>

namespace velmar {

// Robust M-estimation by iteratively reweighted least squares. The scale and weight of
// the robust losses are static so that other refinements (the planar homography
// refinement) can use them alone. Loss kinds: 1 Huber, 2 Cauchy, 3 Tukey biweight.
// Stateless; safe to call from any thread.
class MEstimator {
 public:
  // Squared robust scale of squared errors: (sqrt(median) * (1 + 5 / (2n - 6)) * 1.4826 * c)^2
  // with the upper median values[n / 2] and c = 1.345 (Huber) or 4.6851 (Cauchy, Tukey);
  // sorts `values` in place. 2n - 6 is an unsigned 64-bit count (tiny correction for n <= 2,
  // infinite scale for n = 3). Other kinds return the mean and leave `values` unsorted.
  // An empty list gives 0.
  static double robustSquaredScale(std::vector<double>& values, int kind);

  // Weight of a squared error r2 against the squared scale s2: Huber 1 when s2 > r2 else
  // sqrt(s2 / r2); Cauchy 1 / (r2 / s2 + 1); Tukey 0 when r2 > s2 else (1 - r2 / s2)^2;
  // any other kind 1. A zero error weighs 1 (also when s2 is 0).
  static double robustWeight(double r2, double s2, int kind);
};

}  // namespace velmar
