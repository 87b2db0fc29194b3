#include "engine/foundation/serialization/async_task_handler.h"

#include <utility>

AsyncTaskHandler::~AsyncTaskHandler() = default;

void AsyncTaskHandler::addTask(std::function<void()> task) { tasks_.push_back(std::move(task)); }

void AsyncTaskHandler::runTasks() {
  // Taken out first, so the queue is empty however the tasks end (and a task may queue
  // follow-up work for a later run).
  std::vector<std::function<void()>> tasks = std::move(tasks_);
  tasks_.clear();
  for (std::function<void()>& task : tasks) {
    std::function<void()> running = std::move(task);
    running();
  }
}
