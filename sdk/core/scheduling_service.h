#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <unordered_map>

#include "sdk/core/service.h"

namespace zentavio::universal_sdk {

// One periodic task of the scheduling service. tick subtracts the elapsed time and, once the
// period has run out, calls the task and starts the next period minus the overrun (never
// below 0), so a task runs at most once per tick.
struct ScheduledTask {
  std::function<void()> task;
  int64_t intervalMs = 0;
  int64_t remainingMs = 0;
  uint64_t serial = 0;  // tells a replaced task from the one an update called

  // Throws std::bad_function_call for an empty task that is due.
  void tick(int64_t elapsedMs);
};

// The service "scheduling": runs periodic tasks, one per owner, on the SDK update. Elapsed time
// is measured on a monotonic clock and leaves out the pause between the last disable and the
// following enable.
//
// Threads: tasksMutex_ guards the task table and the pending removals. scheduleTask and
// removeTask come from application threads, update from the render loop; update calls each due
// task with the mutex released, so a task may schedule or remove tasks (its own included). The
// clock fields are touched only by the service's own lifecycle and update (the SDK serialises
// them).
class SchedulingService : public Service {
 public:
  // Nanoseconds of a monotonic clock.
  using Clock = std::function<int64_t()>;

  // The clock defaults to std::chrono::steady_clock; tests pass one they step.
  explicit SchedulingService(ServiceManager* owner, Clock clock = {});
  ~SchedulingService() override;

  // Stores the task under the owner when the owner has none; a task already stored is kept.
  // A removal of the owner still pending is withdrawn and the new task replaces the old one.
  void scheduleTask(const void* owner, std::function<void()> task, int64_t intervalMs);
  // The owner's task goes at the next update.
  void removeTask(const void* owner);

  // Ticks every task with the time since the last update. An exception from a task leaves the
  // rest unticked and the clock fields unchanged, and propagates.
  void update() override;

  bool hasTask(const void* owner) const;
  // The task's remaining time, or -1 when the owner has none.
  int64_t remainingMs(const void* owner) const;

 protected:
  void doSetup() override;
  void onSetupCompleted() override {}
  bool doEnable() override;
  bool doDisable() override;

 private:
  int64_t now() const;

  Clock clock_;
  int64_t lastTickNs_ = 0;
  int64_t pauseStartNs_ = 0;
  int64_t pausedMs_ = 0;
  mutable std::mutex tasksMutex_;  // guards tasks_ and pendingRemovals_
  std::unordered_map<const void*, ScheduledTask> tasks_;
  std::set<const void*> pendingRemovals_;
  uint64_t nextSerial_ = 0;                // guarded by tasksMutex_
  std::vector<const void*> tickOrder_;  // update's owner snapshot, kept for its capacity
};

}  // namespace zentavio::universal_sdk
