/*
 * Draws random numbers from one Mersenne Twister that the whole process shares, each member taking
 * the mutex for its step on the generator.
 */
#include "engine/foundation/compute/random_engine.h"

namespace velmar {

EngineRandomEngine::EngineRandomEngine() : generator_(std::random_device{}()) {}

void EngineRandomEngine::seed(result_type seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  generator_.seed(seed);
  // Clears anything the distribution kept from earlier draws, so the sequence depends on the seed
  // alone.
  distribution_.reset();
}

int EngineRandomEngine::draw() {
  std::lock_guard<std::mutex> lock(mutex_);
  return distribution_(generator_);
}

// Takes no lock itself: draw() locks the mutex, which is not recursive.
std::size_t EngineRandomEngine::drawModulo(std::size_t modulus) {
  if (modulus == 0) return 0;
  return static_cast<std::size_t>(draw()) % modulus;
}

EngineRandomEngine::result_type EngineRandomEngine::operator()() {
  std::lock_guard<std::mutex> lock(mutex_);
  return generator_();
}

EngineRandomEngine& engineRandomEngine() {
  // Never destroyed: pool tasks may still draw while the process exits.
  static EngineRandomEngine* const instance = new EngineRandomEngine;
  return *instance;
}

}  // namespace velmar
