// The registry calls the camera thread makes every frame: reading the three kind flags and
// copying the active datasets (1 and 16 active), alone and while another thread changes
// properties as commands do. The peer is the same std::map copy (and the flags) under a plain
// std::mutex. Counters report heap allocations per call, counted on the measuring thread only:
// the flags allocate nothing, the copy only its own map nodes.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "engine/recognition/target_collection.h"
#include "engine/service/map_manager_impl.h"

namespace {

thread_local long heapAllocations = 0;

}  // namespace

// Kept out of line so that the compiler never pairs an inlined free with a new expression.
__attribute__((noinline)) void* operator new(std::size_t size) {
  ++heapAllocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* memory) noexcept { std::free(memory); }
__attribute__((noinline)) void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace {

using velmar::DatasetBase;
using velmar::MapManagerImpl;
using velmar::TargetTrackingProperties;
using velmar::ZTC;

std::shared_ptr<ZTC> imageCollection(int id) {
  auto collection = std::make_shared<ZTC>();
  collection->headerRead = true;
  collection->targetsRead = true;
  for (int i = 0; i < 4; ++i)
    collection->targets.emplace_back().name = "target_" + std::to_string(id * 4 + i);
  return collection;
}

// A registry with `active` active image collections of four targets each.
void fill(MapManagerImpl& manager, int active) {
  for (int id = 1; id <= active; ++id) {
    manager.addDataset(id, imageCollection(id));
    manager.activateDataset(id);
  }
}

// Changes the properties of the active datasets in a loop while it lives, as commands would.
class CommandThread {
 public:
  CommandThread(MapManagerImpl& manager, int active, bool run) {
    if (!run) return;
    thread_ = std::thread([&manager, active, this] {
      TargetTrackingProperties change;
      change.targetName = "*";
      for (int round = 0; !stop_.load(std::memory_order_relaxed); ++round) {
        change.pyramidRequired = round % 2 == 0;
        manager.changeDatasetPropertiesForTarget(1 + round % active, change, nullptr);
        std::this_thread::yield();
      }
    });
  }
  ~CommandThread() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// args: {active datasets, another thread changes properties (0/1)}
void BM_KindFlags(benchmark::State& state) {
  MapManagerImpl manager;
  fill(manager, static_cast<int>(state.range(0)));
  CommandThread commands(manager, static_cast<int>(state.range(0)), state.range(1) != 0);
  const long before = heapAllocations;
  for (auto _ : state) benchmark::DoNotOptimize(manager.activeKindFlags());
  state.counters["allocations"] = benchmark::Counter(static_cast<double>(heapAllocations - before),
                                                     benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_KindFlags)->Args({16, 0})->Args({16, 1});

void BM_ActiveDatasets(benchmark::State& state) {
  MapManagerImpl manager;
  fill(manager, static_cast<int>(state.range(0)));
  CommandThread commands(manager, static_cast<int>(state.range(0)), state.range(1) != 0);
  const long before = heapAllocations;
  for (auto _ : state) {
    auto active = manager.activeDatasets();
    benchmark::DoNotOptimize(active);
  }
  state.counters["allocations"] = benchmark::Counter(static_cast<double>(heapAllocations - before),
                                                     benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ActiveDatasets)->Args({1, 0})->Args({16, 0})->Args({1, 1})->Args({16, 1});

// The peer: the same map and flags under one std::mutex, a writer rewriting an entry and the
// flags under it.
struct LockedRegistry {
  std::mutex mutex;
  std::map<int, std::shared_ptr<DatasetBase>> active;
  std::array<bool, 3> flags{};
};

class PeerWriter {
 public:
  PeerWriter(LockedRegistry& registry, bool run) {
    if (!run) return;
    thread_ = std::thread([&registry, this] {
      for (int round = 0; !stop_.load(std::memory_order_relaxed); ++round) {
        {
          std::lock_guard<std::mutex> lock(registry.mutex);
          registry.flags[1] = round % 2 == 0;
          registry.active.begin()->second = registry.active.rbegin()->second;
        }
        std::this_thread::yield();
      }
    });
  }
  ~PeerWriter() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void fill(LockedRegistry& registry, int active) {
  for (int id = 1; id <= active; ++id) registry.active[id] = imageCollection(id);
}

void BM_Peer_KindFlags(benchmark::State& state) {
  LockedRegistry registry;
  fill(registry, static_cast<int>(state.range(0)));
  PeerWriter writer(registry, state.range(1) != 0);
  const long before = heapAllocations;
  for (auto _ : state) {
    std::array<bool, 3> flags;
    {
      std::lock_guard<std::mutex> lock(registry.mutex);
      flags = registry.flags;
    }
    benchmark::DoNotOptimize(flags);
  }
  state.counters["allocations"] = benchmark::Counter(static_cast<double>(heapAllocations - before),
                                                     benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Peer_KindFlags)->Args({16, 0})->Args({16, 1});

void BM_Peer_ActiveDatasets(benchmark::State& state) {
  LockedRegistry registry;
  fill(registry, static_cast<int>(state.range(0)));
  PeerWriter writer(registry, state.range(1) != 0);
  const long before = heapAllocations;
  for (auto _ : state) {
    std::map<int, std::shared_ptr<DatasetBase>> active;
    {
      std::lock_guard<std::mutex> lock(registry.mutex);
      active = registry.active;
    }
    benchmark::DoNotOptimize(active);
  }
  state.counters["allocations"] = benchmark::Counter(static_cast<double>(heapAllocations - before),
                                                     benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Peer_ActiveDatasets)->Args({1, 0})->Args({16, 0})->Args({1, 1})->Args({16, 1});

}  // namespace

BENCHMARK_MAIN();
