#pragma once

#include <cstdint>

namespace MiniDNN {

// The Park-Miller minimal standard generator: state(k+1) = 16807 state(k) mod (2^31 - 1).
class RNG {
 public:
  RNG() = default;
  explicit RNG(int seedValue) { seed(seedValue); }
  virtual ~RNG() = default;

  // The state becomes s AND modulus, or 1 for s = 0.
  virtual void seed(int s);
  // The next value in (0, 1]; the single-precision quotient can round to exactly 1.
  virtual float rand();

  uint32_t state() const { return state_; }

 private:
  uint32_t multiplier_ = 16807;
  uint32_t modulus_ = 2147483647;
  uint32_t state_ = 1;
};

}  // namespace MiniDNN
