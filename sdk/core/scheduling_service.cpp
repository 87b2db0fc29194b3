#include "sdk/core/scheduling_service.h"

#include <chrono>
#include <utility>

#include "sdk/core/service_names.h"

namespace zentavio::universal_sdk {

void ScheduledTask::tick(int64_t elapsedMs) {
  remainingMs -= elapsedMs;
  if (remainingMs > 0) return;
  task();
  remainingMs += intervalMs;
  if (remainingMs <= 0) remainingMs = 0;
}

SchedulingService::SchedulingService(ServiceManager* owner, Clock clock)
    : Service(owner, kSchedulingServiceName, /*startDisabled=*/false), clock_(std::move(clock)) {
  lastTickNs_ = now();
}

SchedulingService::~SchedulingService() = default;

int64_t SchedulingService::now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SchedulingService::doSetup() {
  lastTickNs_ = now();
  setupCompleted();
}

bool SchedulingService::doDisable() {
  pauseStartNs_ = now();
  return true;
}

bool SchedulingService::doEnable() {
  pausedMs_ = (now() - pauseStartNs_) / 1000000;
  return true;
}

void SchedulingService::scheduleTask(const void* owner, std::function<void()> task,
                                     int64_t intervalMs) {
  std::lock_guard lock(tasksMutex_);
  if (pendingRemovals_.erase(owner) != 0) {
    // A stop followed by a restart before the next update: the restart wins.
    tasks_[owner] = ScheduledTask{std::move(task), intervalMs, intervalMs, ++nextSerial_};
    return;
  }
  if (tasks_.count(owner) != 0) return;
  tasks_.emplace(owner, ScheduledTask{std::move(task), intervalMs, intervalMs, ++nextSerial_});
}

void SchedulingService::removeTask(const void* owner) {
  std::lock_guard lock(tasksMutex_);
  pendingRemovals_.insert(owner);
}

bool SchedulingService::hasTask(const void* owner) const {
  std::lock_guard lock(tasksMutex_);
  return tasks_.count(owner) != 0;
}

int64_t SchedulingService::remainingMs(const void* owner) const {
  std::lock_guard lock(tasksMutex_);
  const auto entry = tasks_.find(owner);
  return entry == tasks_.end() ? -1 : entry->second.remainingMs;
}

void SchedulingService::update() {
  const int64_t nowNs = now();
  const int64_t elapsedMs = (nowNs - lastTickNs_) / 1000000 - pausedMs_;
  std::unique_lock lock(tasksMutex_);
  for (const void* owner : pendingRemovals_) tasks_.erase(owner);
  pendingRemovals_.clear();
  // The owners as they are now; the table may change while a task runs.
  std::vector<const void*> owners;
  owners.swap(tickOrder_);
  owners.clear();
  for (const auto& [owner, task] : tasks_) owners.push_back(owner);
  for (const void* owner : owners) {
    const auto entry = tasks_.find(owner);
    if (entry == tasks_.end()) continue;
    ScheduledTask& task = entry->second;
    task.remainingMs -= elapsedMs;
    if (task.remainingMs > 0) continue;
    // Called without the mutex, so it may schedule or remove tasks, its own included; its
    // next period starts only when the owner still has this very task afterwards.
    const ScheduledTask due = task;
    lock.unlock();
    due.task();
    lock.lock();
    const auto after = tasks_.find(owner);
    if (after == tasks_.end() || after->second.serial != due.serial) continue;
    after->second.remainingMs += after->second.intervalMs;
    if (after->second.remainingMs <= 0) after->second.remainingMs = 0;
  }
  // The buffer is kept for the next update (lost when a task throws).
  if (tickOrder_.capacity() < owners.capacity()) tickOrder_.swap(owners);
  lock.unlock();
  lastTickNs_ = nowNs;
  pausedMs_ = 0;
}

}  // namespace zentavio::universal_sdk
