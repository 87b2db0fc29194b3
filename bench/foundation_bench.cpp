// Worker-pool latency and scratch-buffer reuse. Peers: std::async (a thread per task) and
// plain malloc/free.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include "engine/foundation/compute/buffer_pool.h"
#include "engine/foundation/compute/thread_pool.h"

namespace {

// Enqueue a batch of tasks on one lane and wait until the last has run.
void BM_TaskEnqueueToRun(benchmark::State& state) {
  velmar::ThreadPool pool(3);
  pool.start(3);
  const int batch = static_cast<int>(state.range(0));
  std::vector<std::future<void>> futures(batch);
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) futures[i] = pool.enqueue([] {}, 2, 1, i % 8);
    for (auto& future : futures) future.wait();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_TaskEnqueueToRun)->Arg(1)->Arg(64)->UseRealTime();

// The prepared-record form, completion observed through the record's state.
void BM_PreparedTaskEnqueueToRun(benchmark::State& state) {
  velmar::ThreadPool pool(3);
  pool.start(3);
  for (auto _ : state) {
    auto task = std::make_shared<velmar::PoolTaskData>();
    std::promise<void> ran;
    std::future<void> done = ran.get_future();
    task->work = std::packaged_task<void()>([&ran] { ran.set_value(); });
    task->state = velmar::TaskState::Queued;
    task->queuedTimer.restart();
    pool.enqueue(task, 1);
    done.wait();
  }
}
BENCHMARK(BM_PreparedTaskEnqueueToRun)->UseRealTime();

void BM_Peer_TaskEnqueueToRun(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  std::vector<std::future<void>> futures(batch);
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) futures[i] = std::async(std::launch::async, [] {});
    for (auto& future : futures) future.wait();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_Peer_TaskEnqueueToRun)->Arg(1)->Arg(64)->UseRealTime();

// Acquire and release one scratch block of the given byte size, held in scope as kernels hold
// their working buffers.
void BM_BufferAcquireRelease(benchmark::State& state) {
  const int bytes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    cmp::Buffer<unsigned char> buffer(bytes);
    benchmark::DoNotOptimize(buffer.data);
  }
}
BENCHMARK(BM_BufferAcquireRelease)->Arg(1024)->Arg(640 * 480)->Arg(1280 * 720 * 4);

void BM_Peer_BufferAcquireRelease(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* block = std::malloc(bytes);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}
BENCHMARK(BM_Peer_BufferAcquireRelease)->Arg(1024)->Arg(640 * 480)->Arg(1280 * 720 * 4);

// The same block held by a shared pointer, as level images and feature arrays hold theirs; the
// peer holds a malloc'd block the same way, so both pay for the shared pointer.
struct MallocBlock {
  explicit MallocBlock(size_t bytes) : data(std::malloc(bytes)) {}
  MallocBlock(const MallocBlock&) = delete;
  MallocBlock& operator=(const MallocBlock&) = delete;
  ~MallocBlock() { std::free(data); }
  void* data;
};

void BM_SharedBufferAcquireRelease(benchmark::State& state) {
  const int bytes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto buffer = std::make_shared<cmp::Buffer<unsigned char>>(bytes);
    benchmark::DoNotOptimize(buffer->data);
  }
}
BENCHMARK(BM_SharedBufferAcquireRelease)->Arg(1024)->Arg(640 * 480)->Arg(1280 * 720 * 4);

void BM_Peer_SharedBufferAcquireRelease(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto block = std::make_shared<MallocBlock>(bytes);
    benchmark::DoNotOptimize(block->data);
  }
}
BENCHMARK(BM_Peer_SharedBufferAcquireRelease)->Arg(1024)->Arg(640 * 480)->Arg(1280 * 720 * 4);

}  // namespace

BENCHMARK_MAIN();
