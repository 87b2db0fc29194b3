#pragma once

// Test-only helpers for the image kernel tests: reproducible random images and odd sizes.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace cmp::testing {

// count random bytes from a fixed seed.
inline std::vector<unsigned char> randomBytes(std::size_t count, uint32_t seed) {
  std::mt19937 engine(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<unsigned char> bytes(count);
  for (unsigned char& value : bytes) value = static_cast<unsigned char>(byte(engine));
  return bytes;
}

struct ImageSize {
  int width;
  int height;
};

// Sizes around the vector widths and the kernels' block sizes, mostly odd.
inline std::vector<ImageSize> awkwardSizes() {
  return {{1, 1},   {2, 3},    {5, 5},   {7, 9},    {9, 7},    {15, 11},  {17, 13}, {31, 5},
          {33, 9},  {35, 17},  {47, 23}, {49, 41},  {63, 31},  {65, 45},  {77, 49}, {97, 53},
          {129, 7}, {131, 67}, {193, 9}, {257, 43}, {641, 11}, {1031, 13}};
}

}  // namespace cmp::testing
