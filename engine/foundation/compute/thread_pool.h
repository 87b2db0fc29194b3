#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "engine/foundation/compute/pool_task_data.h"

namespace velmar {

// The engine's process-wide worker pool (owned by cmp::ComputeEngine). Three lanes, each a
// max-heap of tasks by priority served by its own workers: lane 0 by all workers but the
// last two, lane 2 by the second-to-last, lane 1 by the last. Tasks carry an owner id so a
// component can withdraw its queued tasks and wait for its running ones before it is torn
// down (cancel). Any thread may enqueue, cancel or stop.
//
// Locks: poolMutex_ (start, stop) is taken before a lane or worker mutex; popTask holds a
// lane mutex and then its worker's mutex, nobody takes them the other way round;
// finishedMutex_ is taken before lane or worker mutexes, never while holding one.
class ThreadPool {
 public:
  static constexpr unsigned kLaneCount = 3;
  static constexpr int kRecognizeTaskPriority = 16;

  using TaskMatch = std::function<bool(const PoolTaskData&)>;

  // A pool of max(workerCount, 3) workers, not started yet.
  explicit ThreadPool(std::size_t workerCount);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Stops the pool (queued tasks are dropped, running ones finish).
  ~ThreadPool();

  // Creates max(n, 3) workers unless the pool runs already (then n is ignored).
  void start(std::size_t n);

  // Queues a prepared record (work, name, priority and ownerId filled, state Queued,
  // queuedTimer restarted). Starts a stopped pool. While a stop is running nothing is
  // queued and the record is marked dropped. Throws std::future_error (no_state) for a
  // record without work and (future_already_retrieved) when its future was taken, and
  // std::runtime_error "enqueue on stopped ThreadPool" when a stop completed during the
  // call. Completion is observed through the record's state.
  void enqueue(const std::shared_ptr<PoolTaskData>& task, unsigned lane);

  // Wraps a callable into a new "UNNAMED" record and queues it; the future reports
  // completion or rethrows the callable's exception. While a stop is running nothing is
  // queued and the returned future has no shared state.
  template <typename Callable>
  requires std::invocable<Callable&> std::future<void> enqueue(Callable&& callable, unsigned lane,
                                                               int ownerId = -1, int priority = 0) {
    checkLane(lane);
    if (notStarted_) start(workerCount_);
    if (stopping_) return std::future<void>();
    auto task = std::make_shared<PoolTaskData>();
    task->work = std::packaged_task<void()>(std::forward<Callable>(callable));
    task->state = TaskState::Queued;
    task->queuedTimer.restart();
    task->ownerId = ownerId;
    task->priority = priority;
    std::future<void> future = task->work.get_future();
    if (notStarted_) throw std::runtime_error("enqueue on stopped ThreadPool");
    pushTask(lane, std::move(task));
    return future;
  }

  // Removes every queued task of the owner (they never run) and returns once none of its
  // tasks is queued or running. Throws std::logic_error when called from a task of the
  // same owner, which could never finish. Owner ids are keys for the whole process: a
  // component that may exist more than once in it tags its tasks with an id of its own.
  void cancel(int ownerId);
  // An owner id no other caller of this function gets, from kFirstAllocatedOwnerId up; fixed
  // ids below that (tracker numbers, tests) never meet one. Any thread.
  static int newOwnerId();
  static constexpr int kFirstAllocatedOwnerId = 1 << 24;

  // Removes the queued tasks of priority 16 ("Recognize Task") from the lane.
  void dropQueuedRecognizeTasks(unsigned lane);

  // Drops every queued task, lets the running ones finish and joins the workers. The next
  // enqueue starts the pool again. Throws std::logic_error when called from a pool task.
  void stop();

  // Drops every queued task of the lane.
  void clearLane(unsigned lane);

  // True when a queued task of the lane matches. The predicate runs under the lane mutex
  // and must not call back into the pool.
  bool anyQueuedTask(unsigned lane, const TaskMatch& match) const;
  // Removes the queued tasks of the lane that match (the rest keep their relative order);
  // returns how many were removed.
  std::size_t removeQueuedTasks(unsigned lane, const TaskMatch& match);
  // True when a worker of the lane holds a matching current task that has not finished.
  bool anyUnfinishedCurrentTask(unsigned lane, const TaskMatch& match) const;

  std::size_t workerCount() const { return workerCount_; }
  // The lane of each worker, in worker order; empty while the pool is not started.
  std::vector<unsigned> workerLanes() const;
  std::size_t queuedTaskCount(unsigned lane) const;
  bool isStarted() const { return !notStarted_; }

 private:
  struct Lane {
    std::vector<std::shared_ptr<PoolTaskData>> heap;  // max-heap by priority
    mutable std::mutex mutex;                         // guards heap and stopFlag
    std::condition_variable taskAvailable;
    bool stopFlag = false;  // set by stop, cleared by every push
  };

  struct Worker {
    std::thread thread;
    unsigned lane = 0;
    std::shared_ptr<PoolTaskData> currentTask;  // guarded by mutex; kept after it finished
    mutable std::mutex mutex;
  };

  using WorkerList = std::vector<std::unique_ptr<Worker>>;

  static void checkLane(unsigned lane) {
    if (lane >= kLaneCount) throw std::out_of_range("ThreadPool lane must be 0, 1 or 2");
  }
  static unsigned laneOfWorker(std::size_t index, std::size_t count);

  void pushTask(unsigned lane, std::shared_ptr<PoolTaskData> task);
  // Waits for a task of the worker's lane and makes it the worker's current task before
  // the lane mutex is released, so cancel never misses a task between queue and worker.
  // Returns null when the pool stops with the lane empty.
  std::shared_ptr<PoolTaskData> popTask(Worker& worker);
  void workerLoop(Worker& worker);
  std::vector<std::shared_ptr<PoolTaskData>> takeQueuedTasks(unsigned lane, const TaskMatch& match);
  std::shared_ptr<const WorkerList> workersSnapshot() const;
  bool ownerHasUnfinishedTask(int ownerId) const;
  void notifyTaskFinished();
  void joinWorkers(const WorkerList& workers);

  std::array<Lane, kLaneCount> lanes_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> notStarted_{true};
  std::atomic<std::size_t> workerCount_;

  std::mutex poolMutex_;  // serialises start and stop
  // Guards the workers_ pointer; the list it points to is immutable once published, so a
  // cancel can look at workers while a stop joins them.
  mutable std::mutex workersMutex_;
  std::shared_ptr<const WorkerList> workers_;

  // Signalled whenever a worker finishes (or drops) a task; cancel waits on it.
  std::mutex finishedMutex_;
  std::condition_variable taskFinished_;
};

}  // namespace velmar
