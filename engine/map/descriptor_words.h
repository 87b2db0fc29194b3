#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmar {

// Binary descriptors as the descriptor forests store them: bytes taken four at a time into
// 32-bit words, the first byte in the top bits. Appends the words of the first `count` bytes
// and returns the bytes used (a multiple of 4); a trailing partial word is left out.
inline std::size_t appendDescriptorWords(const unsigned char* bytes, std::size_t count,
                                         std::vector<uint32_t>& words) {
  const std::size_t whole = count / 4 * 4;
  for (std::size_t i = 0; i < whole; i += 4) {
    words.push_back(static_cast<uint32_t>(bytes[i]) << 24 |
                    static_cast<uint32_t>(bytes[i + 1]) << 16 |
                    static_cast<uint32_t>(bytes[i + 2]) << 8 | static_cast<uint32_t>(bytes[i + 3]));
  }
  return whole;
}

}  // namespace velmar
