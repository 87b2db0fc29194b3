#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zentavio::common_code {

// The 64-bit FNV-1a hash of a byte string.
inline uint64_t fnv1a64(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// A hasher for unordered containers keyed by text.
struct Fnv1aHash {
  std::size_t operator()(std::string_view text) const {
    return static_cast<std::size_t>(fnv1a64(text));
  }
};

}  // namespace zentavio::common_code
