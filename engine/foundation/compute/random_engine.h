#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>

namespace velmar {

// The engine's one process-wide random source: an MT19937 seeded once from the system's random
// device, shared by the RANSAC samplers, the relocaliser, plane detection, the random forests and
// the mapping back end on any thread. Every draw takes the lock, so concurrent draws are
// race-free; tests reseed it to make runs reproducible. `draw` is the shared uniform integer
// distribution over [0, 32767]; `drawModulo` turns a draw into an index the way the samplers do.
class EngineRandomEngine {
 public:
  using result_type = std::mt19937::result_type;
  static constexpr int kMaxDraw = 32767;

  EngineRandomEngine();
  EngineRandomEngine(const EngineRandomEngine&) = delete;
  EngineRandomEngine& operator=(const EngineRandomEngine&) = delete;

  // Restarts the generator and the shared distribution from `seed`.
  void seed(result_type seed);

  // One value of the shared uniform distribution over [0, 32767], both bounds included.
  int draw();
  // draw() modulo `modulus`; 0 when the modulus is 0.
  std::size_t drawModulo(std::size_t modulus);

  // Raw 32-bit output, so standard distributions and algorithms can use the shared generator.
  static constexpr result_type min() { return std::mt19937::min(); }
  static constexpr result_type max() { return std::mt19937::max(); }
  result_type operator()();

 private:
  std::mutex mutex_;  // guards generator_ and distribution_
  std::mt19937 generator_;
  std::uniform_int_distribution<int> distribution_{0, kMaxDraw};
};

// The process-wide instance (created on first use).
EngineRandomEngine& engineRandomEngine();

}  // namespace velmar
