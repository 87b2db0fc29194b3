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
  std::vector<const void*> owners;
  {
    std::lock_guard lock(tasksMutex_);
    for (const void* owner : pendingRemovals_) tasks_.erase(owner);
    pendingRemovals_.clear();
    owners.swap(tickOrder_);
    owners.clear();
    for (const auto& [owner, task] : tasks_) owners.push_back(owner);
  }
  struct KeepBuffer {
    SchedulingService& service;
    std::vector<const void*>& owners;
    ~KeepBuffer() {
      std::lock_guard lock(service.tasksMutex_);
      if (service.tickOrder_.capacity() < owners.capacity()) service.tickOrder_.swap(owners);
    }
  } keepBuffer{*this, owners};
  for (const void* owner : owners) {
    // The task is copied out and called without the mutex; its remaining time is written
    // back only when the owner still has that task afterwards.
    ScheduledTask due;
    {
      std::lock_guard lock(tasksMutex_);
      const auto entry = tasks_.find(owner);
      if (entry == tasks_.end()) continue;
      ScheduledTask& task = entry->second;
      task.remainingMs -= elapsedMs;
      if (task.remainingMs > 0) continue;
      due = task;
    }
    due.task();
    std::lock_guard lock(tasksMutex_);
    const auto entry = tasks_.find(owner);
    if (entry == tasks_.end()) continue;
    ScheduledTask& task = entry->second;
    if (task.serial != due.serial) continue;
    task.remainingMs += task.intervalMs;
    if (task.remainingMs <= 0) task.remainingMs = 0;
  }
  lastTickNs_ = nowNs;
  pausedMs_ = 0;
}

}  // namespace zentavio::universal_sdk
