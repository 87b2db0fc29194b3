#pragma once

// Descriptors and trained forests for the random-forest tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/random_engine.h"
#include "engine/foundation/serialization/binary_stream.h"
#include "engine/foundation/serialization/zip_bin_stream.h"
#include "engine/map/random_forest.h"

namespace velmar::random_forest_test {

inline constexpr uint32_t kEmpty = RandomForest::emptyMarker;

// Random descriptors of `words` words each, from a local generator.
inline std::vector<uint32_t> randomWords(std::size_t descriptors, int words, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint32_t> result(descriptors * static_cast<std::size_t>(words));
  for (uint32_t& word : result) word = generator();
  return result;
}

// Descriptor `index` of the store, as a one-descriptor query.
inline std::vector<uint32_t> storedQuery(const RandomForest& forest, uint32_t index) {
  const auto begin = forest.descriptors.begin() + index * forest.descriptorWords;
  return {begin, begin + forest.descriptorWords};
}

// Every descriptor index of tree `tree`, read from the flat form.
inline std::multiset<uint32_t> indicesOfTree(const RandomForest& forest, uint32_t tree) {
  std::multiset<uint32_t> indices;
  std::vector<uint32_t> stack{forest.forest[tree]};
  while (!stack.empty()) {
    const uint32_t offset = stack.back();
    stack.pop_back();
    const uint32_t head = forest.forest[offset];
    if (head & RandomForest::leafFlag) {
      const uint32_t n = ((head >> 28) & 7) + 1;
      indices.insert(head & RandomForest::leafIndexMask);
      for (uint32_t i = 1; i < n; ++i) indices.insert(forest.forest[offset + i]);
      continue;
    }
    for (uint32_t c = 0; c < 4; ++c) {
      indices.insert(forest.forest[offset + c]);
      if (forest.forest[offset + 4 + c] != kEmpty) stack.push_back(forest.forest[offset + 4 + c]);
    }
  }
  return indices;
}

// The forest indexes every stored descriptor exactly once per tree, and a query equal to a
// stored descriptor finds that descriptor at distance 0 in every tree (the descent follows
// the path the descriptor took when it was placed).
inline void expectIndexesEveryDescriptor(const RandomForest& forest) {
  ASSERT_TRUE(forest.isConsistent());
  const uint32_t count = forest.descriptorCount();
  std::multiset<uint32_t> all;
  for (uint32_t i = 0; i < count; ++i) all.insert(i);
  for (uint32_t t = 0; t < forest.treeCount(); ++t) {
    ASSERT_EQ(indicesOfTree(forest, t), all) << "tree " << t;
  }
  for (uint32_t i = 0; i < count; i += std::max(1u, count / 64)) {
    const std::vector<uint32_t> query = storedQuery(forest, i);
    for (uint32_t t = 0; t < forest.treeCount(); ++t) {
      unsigned index;
      unsigned distance;
      forest.findNearest(t, query, 0, index, distance, 1.0f);
      EXPECT_EQ(index, i) << "tree " << t;
      EXPECT_EQ(distance, 0u);
    }
  }
}

}  // namespace velmar::random_forest_test
