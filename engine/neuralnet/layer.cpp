/*
 * Translates layer and activation names into the integers kept in meta-information, and fills
 * float buffers with random starting values. The fillers write in index order and advance the
 * caller's generator, so equal generator states give equal values.
 */
#include "engine/neuralnet/layer.h"

#include <cmath>
#include <stdexcept>

#include "engine/neuralnet/rng.h"

namespace MiniDNN {

int layer_id(const std::string& type) {
  if (type == "FullyConnected") return 0;
  if (type == "Convolutional") return 1;
  if (type == "MaxPooling") return 2;
  throw std::invalid_argument("[function layer_id]: Layer is not of a known type");
}

int activation_id(const std::string& type) {
  if (type == "Identity") return 0;
  if (type == "ReLU") return 1;
  if (type == "Sigmoid") return 2;
  if (type == "Softmax") return 3;
  if (type == "Tanh") return 4;
  if (type == "Mish") return 5;
  throw std::invalid_argument("[function activation_id]: Activation is not of a known type");
}

// Maps a draw u to 2hu - h, so u = 0.25 with h = 2 gives -1.
void fill_uniform(float* values, std::size_t count, float halfWidth, RNG& rng) {
  for (std::size_t i = 0; i < count; ++i) values[i] = 2.0f * halfWidth * rng.rand() - halfWidth;
}

// Box-Muller in pairs; an odd count takes a fresh pair for its last value.
void fill_normal(float* values, std::size_t count, float mean, float deviation, RNG& rng) {
  constexpr double kTwoPi = 6.283185307179586;
  std::size_t i = 0;
  for (; i + 1 < count; i += 2) {
    const float u1 = rng.rand();
    const float u2 = rng.rand();
    // u1 must be above zero, because log(0) would make the radius infinite.
    const float r = std::sqrt(-2.0f * std::log(u1));
    const double theta = kTwoPi * static_cast<double>(u2);
    values[i] = static_cast<float>(r * deviation * std::cos(theta) + mean);
    values[i + 1] = static_cast<float>(r * deviation * std::sin(theta) + mean);
  }
  // Only the cosine value is kept here, so a count of 3 uses four draws.
  if (i < count) {
    const float u1 = rng.rand();
    const float u2 = rng.rand();
    const float r = std::sqrt(-2.0f * std::log(u1));
    values[i] = static_cast<float>(r * deviation * std::cos(kTwoPi * static_cast<double>(u2)) + mean);
  }
}

}  // namespace MiniDNN
