/*
 * Checks how incremental forest training uses the shared thread pool: tree tasks queue while the
 * pool runs, and insertion needs no pool while it stops. Both tests occupy workers with tasks that
 * wait on a shared future and start training before opening that gate. Both also check the
 * cumulative set ends and the trees' contents.
 */
#include "engine/map/random_forest.h"

#include <gtest/gtest.h>

#include "engine/map/random_forest_test_support.h"

namespace velmar {
namespace {

using namespace random_forest_test;

TEST(RandomForestTest, IncrementalTrainingQueuesOneTaskPerTreeOnLaneZero) {
  constexpr uint32_t kTrees = 6;
  constexpr int kOwner = 4711;
  RandomForest forest(8, kTrees, 2);
  // Two sets fill the rebuild limit of 2, so the later train call inserts into existing trees
  // instead of rebuilding.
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
  // Returning false keeps the visit going, so every queued task is counted.
  pool.anyQueuedTask(0, [&](const PoolTaskData& task) {
    treeTasks += isTreeTask(task) ? 1 : 0;
    return false;
  });
  EXPECT_EQ(treeTasks, static_cast<int>(kTrees));
  // Must precede the join: the tree tasks cannot run while the blockers hold their workers.
  gate.set_value();
  trainer.join();
  for (auto& blocker : blockers) blocker.get();

  // Running ends of the sets: 30, 30+30, 60+40, 100+9.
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
  // The stop blocks until the gate opens, so it gets its own thread; an invalid future from the
  // probe below shows it has begun.
  std::thread stopper([&pool] { pool.stop(); });
  while (pool.enqueue([] {}, 2).valid()) std::this_thread::yield();

  // The gate is still closed here, so training that waited for the stop to finish would hang.
  forest.train({randomWords(30, 8, 2), randomWords(10, 8, 3)}, -1);
  EXPECT_EQ(forest.descriptors_split, (std::vector<int32_t>{20, 50, 60}));
  expectIndexesEveryDescriptor(forest);

  gate.set_value();
  stopper.join();
  blocker.get();
}

}  // namespace
}  // namespace velmar
