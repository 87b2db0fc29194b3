#include "engine/map/random_forest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <sstream>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/random_engine.h"
#include "engine/foundation/serialization/binary_stream.h"
#include "engine/foundation/serialization/zip_bin_stream.h"

namespace velmar {
namespace {

constexpr uint32_t kEmpty = RandomForest::emptyMarker;

// Random descriptors of `words` words each, from a local generator.
std::vector<uint32_t> randomWords(std::size_t descriptors, int words, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint32_t> result(descriptors * static_cast<std::size_t>(words));
  for (uint32_t& word : result) word = generator();
  return result;
}

// Descriptor `index` of the store, as a one-descriptor query.
std::vector<uint32_t> storedQuery(const RandomForest& forest, uint32_t index) {
  const auto begin = forest.descriptors.begin() + index * forest.descriptorWords;
  return {begin, begin + forest.descriptorWords};
}

// Every descriptor index of tree `tree`, read from the flat form.
std::multiset<uint32_t> indicesOfTree(const RandomForest& forest, uint32_t tree) {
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
void expectIndexesEveryDescriptor(const RandomForest& forest) {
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

TEST(RandomForestTest, IncrementalTrainingQueuesOneTaskPerTreeOnLaneZero) {
  constexpr uint32_t kTrees = 6;
  constexpr int kOwner = 4711;
  RandomForest forest(8, kTrees, 2);
  forest.train({randomWords(30, 8, 1), randomWords(30, 8, 2)}, kOwner);

  // Hold every lane-0 worker so the tree tasks stay queued where they can be counted.
  ThreadPool& pool = *cmp::ComputeEngine::instance()->pool;
  pool.start(pool.workerCount());
  const std::vector<unsigned> lanes = pool.workerLanes();
  const int laneZeroWorkers = static_cast<int>(std::count(lanes.begin(), lanes.end(), 0u));
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> held{0};
  std::vector<std::future<void>> blockers;
  for (int i = 0; i < laneZeroWorkers; ++i) {
    blockers.push_back(pool.enqueue(
        [&held, opened] {
          ++held;
          opened.wait();
        },
        0));
  }
  while (held.load() < laneZeroWorkers) std::this_thread::yield();

  std::thread trainer([&] { forest.train({randomWords(40, 8, 3), randomWords(9, 8, 4)}, kOwner); });
  const auto isTreeTask = [](const PoolTaskData& task) {
    return task.ownerId == kOwner && task.name == "UNNAMED" && task.priority == 0;
  };
  while (pool.queuedTaskCount(0) < kTrees) std::this_thread::yield();
  int treeTasks = 0;
  pool.anyQueuedTask(0, [&](const PoolTaskData& task) {
    treeTasks += isTreeTask(task) ? 1 : 0;
    return false;
  });
  EXPECT_EQ(treeTasks, static_cast<int>(kTrees));
  gate.set_value();
  trainer.join();
  for (auto& blocker : blockers) blocker.get();

  EXPECT_EQ(forest.descriptors_split, (std::vector<int32_t>{30, 60, 100, 109}));
  expectIndexesEveryDescriptor(forest);
}

TEST(RandomForestTest, TrainingWhileThePoolStopsInsertsOnTheCallingThread) {
  RandomForest forest(8, 4, 1);
  forest.addDescriptorSet(randomWords(20, 8, 1));

  // A stop waits for the running task; meanwhile the pool queues nothing.
  ThreadPool& pool = *cmp::ComputeEngine::instance()->pool;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> running{false};
  std::future<void> blocker = pool.enqueue(
      [&running, opened] {
        running = true;
        opened.wait();
      },
      1);
  while (!running.load()) std::this_thread::yield();
  std::thread stopper([&pool] { pool.stop(); });
  while (pool.enqueue([] {}, 2).valid()) std::this_thread::yield();

  forest.train({randomWords(30, 8, 2), randomWords(10, 8, 3)}, -1);
  EXPECT_EQ(forest.descriptors_split, (std::vector<int32_t>{20, 50, 60}));
  expectIndexesEveryDescriptor(forest);

  gate.set_value();
  stopper.join();
  blocker.get();
}

}  // namespace
}  // namespace velmar
