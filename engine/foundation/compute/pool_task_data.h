#pragma once

#include <atomic>
#include <future>
#include <string>

#include "engine/foundation/logging/profiling_timer.h"

namespace velmar {

// States of a PoolTaskData.
namespace TaskState {
inline constexpr int Fresh = 0;   // never queued
inline constexpr int Queued = 1;  // set by the component before it hands the task over
inline constexpr int Running = 2;
inline constexpr int Finished = 3;  // ran, or was dropped without running (see `dropped`)
}  // namespace TaskState

// One task of the worker pool, always held by std::shared_ptr: the component that queued
// it, the lane queue and the worker that runs it share it. The component fills work, name,
// priority and ownerId, sets state Queued and restarts queuedTimer before handing it over;
// the worker (or runInline) moves it through Running to Finished. state and dropped are
// atomics so that owners may poll them from any thread.
struct PoolTaskData {
  // Runs the task on the calling thread, for components set to run synchronously: the same
  // state and timer steps a worker takes. An exception of the body is stored for the
  // future's holder; running a record without work throws std::future_error (no_state),
  // running one twice std::future_error (promise_already_satisfied), and the record still
  // ends Finished.
  void runInline();

  std::packaged_task<void()> work;
  std::string name = "UNNAMED";
  int priority = 0;            // heap key of the lane: larger runs first
  ProfilingTimer queuedTimer;  // time waiting in the lane
  ProfilingTimer runTimer;     // time running
  std::atomic<int> state{TaskState::Fresh};
  int ownerId = -1;  // key of ThreadPool::cancel
  // Set, together with state Finished, when the pool discarded the task without running it
  // (cancelled, cleared, or offered while the pool was stopping); its future then reports
  // std::future_errc::broken_promise.
  std::atomic<bool> dropped{false};
};

}  // namespace velmar
