#pragma once

#include <array>
#include <vector>

namespace velmar {

// Least-squares polynomial smoothing of a short history of six-parameter pose vectors: a
// polynomial of order n fitted over 2m + 1 samples and evaluated (or differentiated s times)
// at position t of the window. The weights come once from Gram polynomials (Gorry's method),
// so apply() is one weighted sum. A plain value owned by one tracker.
class SavitzkyGolayFilter {
 public:
  // Six pose parameters followed by one value the filter ignores.
  using PoseRecord = std::array<float, 7>;

  // Computes the 2m + 1 weights for evaluation position t in -m..m, polynomial order n,
  // derivative order s and sample spacing h; returns the divisor h^s.
  double configure(int m, int t, int n, int s, double h);
  // The filtered six parameters of the window (record 0 oldest). False, with `out`
  // untouched, when the window size differs from the weight count or there are fewer than
  // two weights.
  bool apply(const std::vector<PoseRecord>& window, std::array<float, 6>& out) const;

  const std::vector<double>& weights() const { return weights_; }
  double divisor() const { return divisor_; }

 private:
  std::vector<double> weights_;
  double divisor_ = 1.0;
};

}  // namespace velmar
