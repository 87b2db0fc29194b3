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

TEST(ComputeTaskTest, AddKeepsTheFirstImplementationOfAKey) {
  ComputeEngine::Task<int&> task;
  task.add(2, [](int& value) {
    value = 1;
    return true;
  });
  task.add(2, [](int& value) {
    value = 2;
    return true;
  });
  int value = 0;
  EXPECT_TRUE(task.run(2, value));
  EXPECT_EQ(value, 1);
  EXPECT_FALSE(task.run(5, value));  // no implementation under key 5
}

TEST(ComputeTaskTest, RunAllTriesKeysInAscendingOrder) {
  struct Case {
    std::vector<std::pair<int, bool>> implementations;  // key, result
    bool expected;
    std::vector<int> calledKeys;
  };
  const Case cases[] = {
      {{{2, false}}, false, {2}},
      {{{4, true}, {2, false}}, true, {2, 4}},
      {{{1, true}, {2, true}}, true, {1}},
      {{}, false, {}},
  };
  for (const Case& c : cases) {
    ComputeEngine::Task<std::vector<int>&> task;
    for (const auto& [key, result] : c.implementations) {
      task.add(key, [key = key, result = result](std::vector<int>& called) {
        called.push_back(key);
        return result;
      });
    }
    std::vector<int> called;
    EXPECT_EQ(task.run(ComputeEngine::kRunAll, called), c.expected);
    EXPECT_EQ(called, c.calledKeys);
  }
}

TEST(ComputeTaskTest, EmptyImplementationRaisesBadFunctionCall) {
  ComputeEngine::Task<> task;
  task.add(2, std::function<bool()>());
  EXPECT_THROW(task.run(2), std::bad_function_call);
}

TEST(ComputeEngineTest, RegistryRunsByIdAndKey) {
  ComputeEngine* engine = ComputeEngine::instance();
  ASSERT_EQ(engine, ComputeEngine::instance());
  constexpr int kId = 100;  // an id no kernel family uses
  int out = -1;
  EXPECT_FALSE((engine->runTask<int, int&>(kId, 2, 3, out)));  // no task yet
  EXPECT_EQ(out, -1);

  engine->registerTask<int, int&>(kId, ComputeEngine::kDefaultImplementation, [](int in, int& out) {
    out = in * 2;
    return true;
  });
  EXPECT_TRUE((engine->runTask<int, int&>(kId, 2, 21, out)));
  EXPECT_EQ(out, 42);
  EXPECT_TRUE((engine->runTask<int, int&>(kId, ComputeEngine::kRunAll, 5, out)));
  EXPECT_EQ(out, 10);
  EXPECT_FALSE((engine->runTask<int, int&>(kId, 7, 5, out)));  // key without implementation
  EXPECT_EQ(out, 10);
  EXPECT_THROW(engine->runTask<float>(kId, 2, 1.0f), std::logic_error);
  EXPECT_THROW(engine->registerTask<float>(kId, 2, [](float) { return true; }), std::logic_error);
  const std::vector<int> ids = engine->taskIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), kId), ids.end());
}

// Keeps a reference to a function in the program, so that its object file is linked.
template <typename Function>
bool linkIn(Function* function) {
  static Function* volatile kept;
  kept = function;
  return kept != nullptr;
}

// Linking one run operation of each kernel family links its registration hook, so the
// engine comes up with every kernel task: ids 0 to 8 and 11 to 16.
TEST(ComputeEngineTest, RegistryHoldsEveryKernelTask) {
  ASSERT_TRUE(linkIn(&ComputeEngine::downsampleQuarter));
  ASSERT_TRUE(linkIn(&ComputeEngine::gaussianBlur));
  ASSERT_TRUE(linkIn(&ComputeEngine::laplacianStatistics));
  ASSERT_TRUE(linkIn(&ComputeEngine::buildPyramid));
  ASSERT_TRUE(linkIn(&ComputeEngine::convertNv12ToRgb));
  ASSERT_TRUE(linkIn(&detectTrackingInterestPoints));

  const ComputeEngine engine;
  EXPECT_EQ(engine.taskIds(),
            (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16}));
  for (int id : {9, 10}) EXPECT_EQ(engine.findTask(id), nullptr);
}

TEST(BufferPoolTest, PooledCapacity) {
  struct Case {
    size_t bytes;
    size_t capacity;
  };
  const Case cases[] = {
      {0, 1024},    {1, 1024},    {1023, 1024}, {1024, 2048},     {1500, 2048},
      {2047, 2048}, {2048, 4096}, {4096, 8192}, {307200, 524288}, {1 << 20, 1 << 21},
  };
  for (const Case& c : cases) EXPECT_EQ(pooledCapacity(c.bytes), c.capacity) << c.bytes;

  EXPECT_EQ(Buffer<float>(256).capacity, 2048u);
  EXPECT_EQ(Buffer<float>(255).capacity, 1024u);
  EXPECT_EQ(Buffer<unsigned char>(640 * 480).capacity, 524288u);
  EXPECT_EQ(Buffer<short>(0).capacity, 1024u);
  EXPECT_THROW(Buffer<float>(-1), std::invalid_argument);
}

TEST(BufferPoolTest, FreeListsAreFirstInFirstOut) {
  // A capacity no other test uses: 3 MiB + 1 byte -> 4 MiB blocks.
  constexpr int kBytes = 3 * 1024 * 1024 + 1;
  const size_t capacity = pooledCapacity(kBytes);
  ASSERT_EQ(pooledFreeBlockCount(capacity), 0u);

  void* reused = nullptr;
  {
    auto buffer = std::make_shared<Buffer<char>>(kBytes);
    reused = buffer->data;
  }
  EXPECT_EQ(pooledFreeBlockCount(capacity), 1u);
  EXPECT_EQ(std::make_shared<Buffer<char>>(kBytes)->data, reused);

  auto first = std::make_shared<Buffer<char>>(kBytes);
  auto second = std::make_shared<Buffer<char>>(kBytes);
  void* firstBlock = first->data;
  void* secondBlock = second->data;
  ASSERT_NE(firstBlock, secondBlock);
  second.reset();  // released first
  first.reset();
  EXPECT_EQ(pooledFreeBlockCount(capacity), 2u);
  auto a = std::make_shared<Buffer<char>>(kBytes);
  auto b = std::make_shared<Buffer<char>>(kBytes);
  EXPECT_EQ(a->data, secondBlock);
  EXPECT_EQ(b->data, firstBlock);
  // Blocks of other element types with the same byte capacity share the list.
  b.reset();
  EXPECT_EQ(std::make_shared<Buffer<float>>(kBytes / 4 + 1)->data, firstBlock);
}

// The free list is a ring that grows when full: order must survive growth with the ring's
// start in the middle, for power-of-two capacities and for any other capacity alike.
TEST(BufferPoolTest, FirstInFirstOutAcrossRingGrowth) {
  const size_t capacities[] = {size_t{1} << 25, 1500};  // capacities no Buffer uses
  for (const size_t capacity : capacities) {
    SCOPED_TRACE(capacity);
    ASSERT_EQ(pooledFreeBlockCount(capacity), 0u);
    std::vector<void*> released;
    auto release = [&](int count) {
      for (int i = 0; i < count; ++i) {
        released.push_back(std::malloc(16));  // the raw calls never look inside a block
        releasePooledBlock(released.back(), capacity);
      }
    };
    release(5);
    EXPECT_EQ(acquirePooledBlock(capacity), released[0]);
    EXPECT_EQ(acquirePooledBlock(capacity), released[1]);
    std::free(released[0]);
    std::free(released[1]);
    release(30);  // wraps the ring, then grows it twice
    ASSERT_EQ(pooledFreeBlockCount(capacity), 33u);
    for (size_t i = 2; i < released.size(); ++i) {
      void* block = acquirePooledBlock(capacity);
      ASSERT_EQ(block, released[i]) << i;
      std::free(block);
    }
    EXPECT_EQ(pooledFreeBlockCount(capacity), 0u);
  }
}

}  // namespace
}  // namespace cmp
