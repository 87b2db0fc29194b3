#include "engine/neuralnet/rng.h"

namespace MiniDNN {

void RNG::seed(int s) {
  state_ = s != 0 ? (static_cast<uint32_t>(s) & modulus_) : 1u;
}

// Schrage-free form of the product modulo 2^31 - 1: split the state into 16-bit halves and
// fold the carries back, all in 32-bit unsigned arithmetic.
float RNG::rand() {
  const uint32_t hi = (state_ >> 16) * multiplier_;
  uint32_t lo = (state_ & 0xFFFFu) * multiplier_ + ((hi & 0x7FFFu) << 16);
  if (lo > modulus_) lo = (lo & modulus_) + 1;
  lo += hi >> 15;
  if (lo > modulus_) lo = (lo & modulus_) + 1;
  state_ = lo;
  return static_cast<float>(lo) / static_cast<float>(modulus_);
}

}  // namespace MiniDNN
