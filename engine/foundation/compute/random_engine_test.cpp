/*
 * Checks seeding, range, modulo and use with standard algorithms on the process-wide generator.
 * The tests share that one instance, so those that compare or bound sequences seed it first.
 */
#include "engine/foundation/compute/random_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace velmar {
namespace {

std::vector<int> drawMany(int count) {
  std::vector<int> values(static_cast<std::size_t>(count));
  for (int& value : values) value = engineRandomEngine().draw();
  return values;
}

TEST(EngineRandomEngineTest, SeedingMakesDrawsReproducible) {
  engineRandomEngine().seed(1234);
  const std::vector<int> first = drawMany(200);
  engineRandomEngine().seed(1234);
  EXPECT_EQ(drawMany(200), first);
  engineRandomEngine().seed(4321);
  EXPECT_NE(drawMany(200), first);
}

// 200000 draws over 32768 values give about six per value, enough to expect both end points; the
// fixed seed keeps the outcome the same from run to run.
TEST(EngineRandomEngineTest, DrawsCoverZeroTo32767) {
  engineRandomEngine().seed(7);
  const std::vector<int> values = drawMany(200000);
  EXPECT_EQ(*std::min_element(values.begin(), values.end()), 0);
  EXPECT_EQ(*std::max_element(values.begin(), values.end()), EngineRandomEngine::kMaxDraw);
}

TEST(EngineRandomEngineTest, ModuloHelper) {
  EngineRandomEngine& random = engineRandomEngine();
  EXPECT_EQ(random.drawModulo(0), 0u);
  EXPECT_EQ(random.drawModulo(1), 0u);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(random.drawModulo(13), 13u);
  // The same seed before each call shows that drawModulo uses exactly one draw and reduces it.
  random.seed(55);
  const int draw = random.draw();
  random.seed(55);
  EXPECT_EQ(random.drawModulo(97), static_cast<std::size_t>(draw) % 97u);
}

TEST(EngineRandomEngineTest, WorksWithStandardAlgorithms) {
  std::vector<int> values = {1, 2, 3, 4, 5, 6, 7, 8};
  engineRandomEngine().seed(3);
  std::shuffle(values.begin(), values.end(), engineRandomEngine());
  // Sorting undoes the shuffle, so the check holds for whichever permutation came out and only
  // proves that no element was lost.
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(&engineRandomEngine(), &engineRandomEngine());
}

}  // namespace
}  // namespace velmar
