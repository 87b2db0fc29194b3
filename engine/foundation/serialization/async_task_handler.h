#pragma once

#include <functional>
#include <vector>

// A queue of deferred work run later, in order, on the thread that calls runTasks(). The
// zip reader queues the decoding of each archive entry here while it walks the archive.
class AsyncTaskHandler {
 public:
  virtual ~AsyncTaskHandler();

  void addTask(std::function<void()> task);
  // Runs every task in queue order, then empties the queue (also when a task throws). Each
  // task is destroyed as soon as it has run, so what it holds (an entry's bytes) is freed
  // before the next one runs. An empty callable raises std::bad_function_call.
  void runTasks();
  // Drops every queued task without running it.
  void clearTasks() { tasks_.clear(); }
  std::size_t taskCount() const { return tasks_.size(); }

 private:
  std::vector<std::function<void()>> tasks_;
};
