/*
 * Exercises the parts of the engine that involve other threads: the worker pool it starts,
 * teardown while a task is running, and the shared block lists under contention.
 */
#include "engine/foundation/compute/compute_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "engine/foundation/compute/buffer_pool.h"
#include "engine/foundation/compute/feature_extraction.h"

namespace cmp {
namespace {

TEST(ComputeEngineTest, OwnsAStartedPool) {
  ComputeEngine* engine = ComputeEngine::instance();
  ASSERT_NE(engine->pool, nullptr);
  EXPECT_TRUE(engine->pool->isStarted());
  EXPECT_EQ(engine->pool->workerCount(), std::max<size_t>(3, std::thread::hardware_concurrency()));
  // The bounded wait turns a pool that never runs the job into a failure instead of a hang.
  std::future<void> done = engine->pool->enqueue([] {}, 2, 1, 16);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// Teardown stops the pool first: a task still running when the engine goes away finishes
// with its scratch buffer before the pooled blocks are freed.
TEST(ComputeEngineTest, TeardownWaitsForRunningTasksBeforeFreeingBlocks) {
  auto engine = std::make_unique<ComputeEngine>();
  std::promise<void> started;
  std::atomic<bool> finished{false};
  auto task = std::make_shared<velmar::PoolTaskData>();
  task->work = std::packaged_task<void()>([&] {
    Buffer<float> scratch(1000);
    started.set_value();
    // Keeps the task busy while the main thread enters the destructor; the writes that follow need
    // the scratch block to be still valid.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 1000; ++i) scratch.data[i] = static_cast<float>(i);
    finished = true;
  });
  task->state = velmar::TaskState::Queued;
  engine->pool->enqueue(task, 1);
  // Without this wait teardown could begin before the task has started, and a running task would
  // not be covered.
  started.get_future().wait();
  engine.reset();
  EXPECT_TRUE(finished);
  EXPECT_EQ(task->state, velmar::TaskState::Finished);
  EXPECT_FALSE(task->dropped);
}

TEST(BufferPoolTest, ConcurrentAcquireAndRelease) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        // Counts run from 100 to 602, or 400 to 2408 bytes, so each thread moves through the 1024,
        // 2048 and 4096 byte lists.
        Buffer<unsigned int> buffer(100 + (i + t) % 700);
        buffer.data[0] = static_cast<unsigned int>(i);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_GE(pooledFreeBlockCount(1024) + pooledFreeBlockCount(2048) + pooledFreeBlockCount(4096),
            1u);
}

}  // namespace
}  // namespace cmp
