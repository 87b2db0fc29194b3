/*
 * Checks the inline and the portable Hamming distance against a bit-by-bit count on seeded random
 * bytes, then against distances known in advance. Both forms get the same pointers and length in
 * each case, so a failure shows which one departs from the definition.
 */
#include "engine/features/hamming_distance.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace velmar {
namespace {

// Bit by bit: the definition both forms must reproduce.
int referenceDistance(const unsigned char* a, const unsigned char* b, int bytes) {
  int distance = 0;
  for (int i = 0; i < bytes; ++i) {
    for (int bit = 0; bit < 8; ++bit) distance += ((a[i] ^ b[i]) >> bit) & 1;
  }
  return distance;
}

TEST(HammingDistanceTest, FastAndPortableFormsMatchTheDefinitionOnRandomDescriptors) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> byte(0, 255);
  // Odd lengths and offsets: the word loop, the byte tail and unaligned reads.
  for (int bytes = 0; bytes <= 70; ++bytes) {
    for (int offset = 0; offset < 8; offset += 3) {
      // The extra byte keeps the vectors non-empty when both the length and the offset are 0.
      std::vector<unsigned char> a(static_cast<std::size_t>(bytes + offset) + 1);
      std::vector<unsigned char> b(a.size());
      for (int trial = 0; trial < 20; ++trial) {
        for (auto& v : a) v = static_cast<unsigned char>(byte(random));
        for (auto& v : b) v = static_cast<unsigned char>(byte(random));
        // Some descriptors nearly equal, as real matches are.
        if (trial % 2 == 1) {
          b = a;
          // 0x41 has two bits set, so the expected distance is 2. The modulo keeps the changed
          // byte inside the compared range, behind the offset.
          if (bytes > 0) b[static_cast<std::size_t>(offset + trial % bytes)] ^= 0x41;
        }
        const unsigned char* pa = a.data() + offset;
        const unsigned char* pb = b.data() + offset;
        const int expected = referenceDistance(pa, pb, bytes);
        ASSERT_EQ(hammingDistance(pa, pb, bytes), expected) << bytes << " bytes at " << offset;
        ASSERT_EQ(hammingDistancePortable(pa, pb, bytes), expected)
            << bytes << " bytes at " << offset;
      }
    }
  }
}

TEST(HammingDistanceTest, ExtremeDescriptors) {
  const std::vector<unsigned char> zeros(64, 0x00), ones(64, 0xff);
  struct Case {
    const unsigned char* a;
    const unsigned char* b;
    int bytes;
    int expected;
  };
  // The 13-byte case runs one 8-byte word and five tail bytes: 13 * 8 = 104 differing bits. The
  // last case checks that length 0 gives 0.
  const Case cases[] = {
      {zeros.data(), ones.data(), 64, 512}, {ones.data(), ones.data(), 64, 0},
      {zeros.data(), ones.data(), 32, 256}, {zeros.data(), ones.data(), 13, 104},
      {zeros.data(), ones.data(), 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hammingDistance(c.a, c.b, c.bytes), c.expected) << c.bytes;
    EXPECT_EQ(hammingDistancePortable(c.a, c.b, c.bytes), c.expected) << c.bytes;
  }
}

}  // namespace
}  // namespace velmar
