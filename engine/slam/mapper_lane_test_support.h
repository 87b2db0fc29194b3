#pragma once

#include <cstddef>
#include <string>
#include <thread>

#include "engine/foundation/compute/thread_pool.h"
#include "engine/slam/slam_test_support.h"

// The mappers' lane (1) of the engine's pool as their tests look at it: an owner's queued
// tasks, and waiting until none is queued or running.
namespace velmar::mapper_lane_test {

// Whether a task of the owner with the name and priority waits on the lane.
inline bool queued(int owner, const std::string& name, int priority) {
  return slam_test::enginePool().anyQueuedTask(1, [&](const PoolTaskData& task) {
    return task.ownerId == owner && task.name == name && task.priority == priority;
  });
}

inline std::size_t queuedCount(int owner) {
  std::size_t count = 0;
  slam_test::enginePool().anyQueuedTask(1, [&](const PoolTaskData& task) {
    if (task.ownerId == owner) ++count;
    return false;
  });
  return count;
}

// Waits until no task of the owner is queued or running.
inline void drain(int owner) {
  auto owned = [owner](const PoolTaskData& task) { return task.ownerId == owner; };
  while (slam_test::enginePool().anyQueuedTask(1, owned) ||
         slam_test::enginePool().anyUnfinishedCurrentTask(1, owned)) {
    std::this_thread::yield();
  }
}

}  // namespace velmar::mapper_lane_test
