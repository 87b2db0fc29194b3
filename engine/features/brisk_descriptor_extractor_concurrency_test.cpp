/*
 * Checks that extractors can be shared and created from several threads. One test compares pattern
 * table addresses to show that equal pattern scales share a table, even when four threads ask for
 * a new scale together. The other runs the same extraction on one extractor from four threads and
 * compares each result with a single-threaded reference.
 */
#include "engine/features/brisk_descriptor_extractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <thread>

#include "engine/features/brisk_test_support.h"
#include "engine/foundation/image/bordered_integral_image.h"
#include "engine/foundation/image/sub_image.h"

namespace briskyBusiness {
namespace {

using velmar::Image;
using velmar::InterestPoint;

InterestPoint keypointAt(float x, float y, double size) {
  InterestPoint kp;
  kp.coordsPixel = {x, y};
  kp.size = size;
  kp.angle = -1.0;
  return kp;
}

TEST(BriskPatternTest, OneTablePerScaleSharedAcrossExtractorsAndThreads) {
  const BriskDescriptorExtractor a, b;
  EXPECT_EQ(&a.pattern(), &b.pattern());
  const BriskDescriptorExtractor half(true, true, 0.5f);
  EXPECT_NE(&a.pattern(), &half.pattern());

  // Concurrent first use of a new scale builds it once.
  std::vector<const BriskPattern*> seen(4);
  // The extractors outlive the joins on purpose: they keep their tables alive, so equal addresses
  // below mean one shared table and not memory reused after a free.
  std::vector<std::unique_ptr<BriskDescriptorExtractor>> extractors(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; each thread writes only its own
    // slot.
    threads.emplace_back([&, t] {
      extractors[t] = std::make_unique<BriskDescriptorExtractor>(true, true, 0.75f);
      seen[t] = &extractors[t]->pattern();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 1; t < 4; ++t) EXPECT_EQ(seen[t], seen[0]);
}

// Box bounds of a pattern point as the sampler forms them.
struct Box {
  int xL, xR, yT, yB;
};

TEST(BriskDescriptorExtractorTest, ConcurrentCallsOnOneExtractorAgree) {
  const Image<unsigned char> image = brisk_test::texturedImage(200, 160, 21);
  const BriskDescriptorExtractor extractor;
  std::vector<InterestPoint> input;
  for (int k = 0; k < 40; ++k) input.push_back(keypointAt(30 + 3.3f * k, 40 + 2.1f * k, 8 + k));
  std::vector<InterestPoint> reference = input;
  velmar::Layer<unsigned char> expected;
  extractor.compute(image, reference, expected);
  std::vector<velmar::Layer<unsigned char>> results(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // compute removes key points and sets angles, so each thread needs its own copy.
      std::vector<InterestPoint> keypoints = input;
      extractor.compute(image, keypoints, results[t]);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) {
    // Heights must agree first, since std::equal reads as many bytes from the result as expected
    // holds.
    ASSERT_EQ(result.height, expected.height);
    EXPECT_TRUE(std::equal(expected.data, expected.data + expected.elementCount(), result.data));
  }
}

}  // namespace
}  // namespace briskyBusiness
