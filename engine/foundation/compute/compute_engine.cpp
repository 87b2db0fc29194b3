/*
 * Builds the engine by filling its task registry from the linked kernel hooks and then starting
 * the worker pool, and takes it down in the reverse order. Lookups share a reader lock on the
 * registry, while registration and teardown take it exclusively.
 */
#include "engine/foundation/compute/compute_engine.h"

#include <thread>

namespace cmp {

// Weak references: a hook whose kernel family is not linked into the program is null.
extern void registerResamplingTasks(ComputeEngine&) __attribute__((weak));
extern void registerBlurTask(ComputeEngine&) __attribute__((weak));
extern void registerFeatureTasks(ComputeEngine&) __attribute__((weak));
extern void registerGradientTask(ComputeEngine&) __attribute__((weak));
extern void registerLaplacianTasks(ComputeEngine&) __attribute__((weak));
extern void registerTrackingFeatureTask(ComputeEngine&) __attribute__((weak));
extern void registerColourConversionTasks(ComputeEngine&) __attribute__((weak));

ComputeEngine* ComputeEngine::instance() {
  // Never destroyed: threads of live SDK objects may still run tasks while the process exits.
  static ComputeEngine* const engine = new ComputeEngine;
  return engine;
}

ComputeEngine::ComputeEngine() {
  using Hook = void (*)(ComputeEngine&);
  const Hook hooks[] = {registerResamplingTasks,      registerBlurTask,
                        registerFeatureTasks,         registerGradientTask,
                        registerLaplacianTasks,       registerTrackingFeatureTask,
                        registerColourConversionTasks};
  for (Hook hook : hooks) {
    if (hook != nullptr) hook(*this);
  }
  // Started only after the hooks have run, so no worker of this pool can see a half-filled
  // registry.
  pool = std::make_unique<velmar::ThreadPool>(std::thread::hardware_concurrency());
  pool->start(std::thread::hardware_concurrency());
}

ComputeEngine::~ComputeEngine() {
  if (pool) pool->stop();
  pool.reset();
  // The free lists belong to the process, not to this engine: destroying a second engine empties
  // them for the others too.
  freePooledBlocks();
  std::unique_lock<std::shared_mutex> lock(tasksMutex_);
  tasks_.clear();
}

// Returns a shared pointer copied under the lock, so the task stays alive while it runs without
// the lock held.
std::shared_ptr<ComputeEngine::BaseTask> ComputeEngine::findTask(int id) const {
  std::shared_lock<std::shared_mutex> lock(tasksMutex_);
  const auto entry = tasks_.find(id);
  return entry == tasks_.end() ? nullptr : entry->second;
}

// Ids come out in ascending order, the order of the map.
std::vector<int> ComputeEngine::taskIds() const {
  std::shared_lock<std::shared_mutex> lock(tasksMutex_);
  std::vector<int> ids;
  for (const auto& entry : tasks_) ids.push_back(entry.first);
  return ids;
}

}  // namespace cmp
