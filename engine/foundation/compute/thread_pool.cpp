/*
 * Runs tasks on worker threads that each serve one lane, and lets callers withdraw tasks or stop
 * the pool. A task goes from enqueue through pushTask into a lane's heap, and popTask hands it to
 * workerLoop, which runs it and publishes its end. cancel and stop first remove what is still
 * queued, then wait for what is running. The atomic flags stopping_ and notStarted_ tell enqueue
 * whether to start the pool, refuse the task or push it.
 */
#include "engine/foundation/compute/thread_pool.h"

#include <algorithm>
#include <atomic>

namespace velmar {

namespace {

// The pool whose worker runs on this thread, and the task it runs now (null elsewhere).
thread_local const ThreadPool* tlsWorkerPool = nullptr;
// Not owning: workerLoop's own shared_ptr keeps the record alive while this points to it. cancel
// and stop compare the pool pointer with this, so a task may still act on a different pool.
thread_local const PoolTaskData* tlsRunningTask = nullptr;

// Less-than on priority makes the standard heap functions keep the largest at the front. Tasks of
// equal priority have no promised order.
bool lowerPriority(const std::shared_ptr<PoolTaskData>& a, const std::shared_ptr<PoolTaskData>& b) {
  return a->priority < b->priority;
}

// dropped is set before the state, so a poller that sees Finished already reads the right reason.
void markDropped(PoolTaskData& task) {
  task.dropped = true;
  task.state = TaskState::Finished;
}

}  // namespace

// Starts with an empty list rather than a null pointer, so workersSnapshot can be dereferenced
// before the first start.
ThreadPool::ThreadPool(std::size_t workerCount)
    : workerCount_(workerCount), workers_(std::make_shared<WorkerList>()) {}

ThreadPool::~ThreadPool() { stop(); }

// Adds to the index instead of subtracting from the unsigned count, which could wrap. With count
// 4, indices 0 and 1 get lane 0, index 2 gets lane 2 and index 3 gets lane 1.
unsigned ThreadPool::laneOfWorker(std::size_t index, std::size_t count) {
  if (index + 2 == count) return 2;
  if (index + 1 == count) return 1;
  return 0;
}

void ThreadPool::start(std::size_t n) {
  std::lock_guard<std::mutex> poolLock(poolMutex_);
  // Several enqueues may find the pool stopped and call start together; the mutex lets one create
  // the workers and the others return here.
  if (!notStarted_) return;
  stopping_ = false;
  // Three is the least that gives every lane a worker.
  const std::size_t count = std::max<std::size_t>(n, 3);
  workerCount_ = count;
  // A previous stop leaves the lanes' stop flags set; new workers must block, not spin.
  for (Lane& lane : lanes_) {
    std::lock_guard<std::mutex> laneLock(lane.mutex);
    lane.stopFlag = false;
  }
  auto workers = std::make_shared<WorkerList>();
  workers->reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto worker = std::make_unique<Worker>();
    worker->lane = laneOfWorker(i, count);
    workers->push_back(std::move(worker));
  }
  {
    // The list is published before any thread runs, so a cancel can already see the current task
    // of the first worker.
    std::lock_guard<std::mutex> workersLock(workersMutex_);
    workers_ = workers;
  }
  try {
    for (const std::unique_ptr<Worker>& worker : *workers) {
      // The thread keeps a reference to the record, which stays valid because the list holds each
      // record by unique_ptr.
      Worker& record = *worker;
      worker->thread = std::thread([this, &record] { workerLoop(record); });
    }
  } catch (...) {
    // Could not create every thread: take the started ones down again.
    stopping_ = true;
    for (Lane& lane : lanes_) {
      {
        std::lock_guard<std::mutex> laneLock(lane.mutex);
        lane.stopFlag = true;
      }
      lane.taskAvailable.notify_all();
    }
    joinWorkers(*workers);
    {
      std::lock_guard<std::mutex> workersLock(workersMutex_);
      workers_ = std::make_shared<WorkerList>();
    }
    // notStarted_ is still true here, so a later start can try again.
    stopping_ = false;
    throw;
  }
  notStarted_ = false;
}

void ThreadPool::enqueue(const std::shared_ptr<PoolTaskData>& task, unsigned lane) {
  checkLane(lane);
  if (!task) throw std::invalid_argument("ThreadPool::enqueue: null task");
  if (notStarted_) start(workerCount_);
  if (stopping_) {
    markDropped(*task);
    return;
  }
  // This also validates the record: get_future throws for one without work or whose future was
  // taken, before it can reach a lane.
  task->work.get_future();  // discarded: completion is observed through the state
  if (notStarted_) {
    markDropped(*task);
    throw std::runtime_error("enqueue on stopped ThreadPool");
  }
  pushTask(lane, task);
}

void ThreadPool::pushTask(unsigned laneIndex, std::shared_ptr<PoolTaskData> task) {
  Lane& lane = lanes_[laneIndex];
  {
    std::lock_guard<std::mutex> laneLock(lane.mutex);
    lane.stopFlag = false;
    lane.heap.push_back(std::move(task));
    std::push_heap(lane.heap.begin(), lane.heap.end(), lowerPriority);
  }
  // Notified after the mutex is released, so the woken worker need not block on it at once.
  lane.taskAvailable.notify_one();
}

std::shared_ptr<PoolTaskData> ThreadPool::popTask(Worker& worker) {
  Lane& lane = lanes_[worker.lane];
  std::unique_lock<std::mutex> laneLock(lane.mutex);
  // stopping_ is tested beside stopFlag because a push clears stopFlag, and a worker must still
  // wake for the stop.
  lane.taskAvailable.wait(laneLock,
                          [&] { return lane.stopFlag || stopping_ || !lane.heap.empty(); });
  if (lane.heap.empty()) return nullptr;
  // Moves the task of highest priority to the back of the vector, where it can be taken off
  // cheaply.
  std::pop_heap(lane.heap.begin(), lane.heap.end(), lowerPriority);
  std::shared_ptr<PoolTaskData> task = std::move(lane.heap.back());
  lane.heap.pop_back();
  std::lock_guard<std::mutex> workerLock(worker.mutex);
  worker.currentTask = task;
  return task;
}

void ThreadPool::workerLoop(Worker& worker) {
  tlsWorkerPool = this;
  Lane& lane = lanes_[worker.lane];
  while (!stopping_) {
    std::shared_ptr<PoolTaskData> task = popTask(worker);
    // A stop may arrive while the worker waits or just after it took a task. If the lane is empty,
    // a task in hand is dropped; otherwise it is still run, and the loop condition then ends the
    // worker.
    if (stopping_) {
      bool laneEmpty = false;
      {
        std::lock_guard<std::mutex> laneLock(lane.mutex);
        laneEmpty = lane.heap.empty();
      }
      if (laneEmpty) {
        if (task) {
          markDropped(*task);
          notifyTaskFinished();
        }
        return;
      }
    }
    if (!task) continue;
    if (task->state == TaskState::Fresh) {
      // Never run a record nobody marked queued; end it so that cancel does not wait on it.
      markDropped(*task);
      notifyTaskFinished();
      continue;
    }
    task->state = TaskState::Running;
    task->queuedTimer.stop();
    task->runTimer.restart();
    tlsRunningTask = task.get();
    try {
      // The packaged task keeps the body's exception for the future; what reaches here is
      // misuse of the record (no work, or run before), which must not end the worker.
      task->work();
    } catch (...) {
    }
    tlsRunningTask = nullptr;
    // The timer stops before the state is published, so whoever sees Finished may read it.
    task->runTimer.stop();
    task->state = TaskState::Finished;
    notifyTaskFinished();
  }
}

// The empty lock makes the worker wait until a cancel that saw its task unfinished is really
// waiting, so that the notification is not lost between check and wait.
void ThreadPool::notifyTaskFinished() {
  { std::lock_guard<std::mutex> finishedLock(finishedMutex_); }
  taskFinished_.notify_all();
}

std::vector<std::shared_ptr<PoolTaskData>> ThreadPool::takeQueuedTasks(unsigned laneIndex,
                                                                       const TaskMatch& match) {
  checkLane(laneIndex);
  Lane& lane = lanes_[laneIndex];
  std::vector<std::shared_ptr<PoolTaskData>> removed;
  std::lock_guard<std::mutex> laneLock(lane.mutex);
  // Compacts the survivors to the front while matches move to removed. Until the first match, kept
  // equals it and a pointer is moved onto itself, which shared_ptr leaves intact.
  auto kept = lane.heap.begin();
  for (auto it = lane.heap.begin(); it != lane.heap.end(); ++it) {
    if (match(**it)) {
      markDropped(**it);
      removed.push_back(std::move(*it));
    } else {
      *kept++ = std::move(*it);
    }
  }
  lane.heap.erase(kept, lane.heap.end());
  // Removing elements can break the heap order: 16, 5, 9 without the 16 leaves 5, 9, whose front
  // is not the largest.
  std::make_heap(lane.heap.begin(), lane.heap.end(), lowerPriority);
  return removed;
}

std::size_t ThreadPool::removeQueuedTasks(unsigned lane, const TaskMatch& match) {
  // The removed records are released here, outside the lane mutex: their work may own
  // objects whose destructors call back into the pool.
  return takeQueuedTasks(lane, match).size();
}

void ThreadPool::clearLane(unsigned lane) {
  removeQueuedTasks(lane, [](const PoolTaskData&) { return true; });
}

void ThreadPool::dropQueuedRecognizeTasks(unsigned lane) {
  removeQueuedTasks(
      lane, [](const PoolTaskData& task) { return task.priority == kRecognizeTaskPriority; });
}

bool ThreadPool::anyQueuedTask(unsigned laneIndex, const TaskMatch& match) const {
  checkLane(laneIndex);
  const Lane& lane = lanes_[laneIndex];
  std::lock_guard<std::mutex> laneLock(lane.mutex);
  return std::any_of(lane.heap.begin(), lane.heap.end(),
                     [&](const std::shared_ptr<PoolTaskData>& task) { return match(*task); });
}

bool ThreadPool::anyUnfinishedCurrentTask(unsigned laneIndex, const TaskMatch& match) const {
  checkLane(laneIndex);
  const std::shared_ptr<const WorkerList> workers = workersSnapshot();
  for (const std::unique_ptr<Worker>& worker : *workers) {
    if (worker->lane != laneIndex) continue;
    std::lock_guard<std::mutex> workerLock(worker->mutex);
    const PoolTaskData* task = worker->currentTask.get();
    // The state must be tested because a worker keeps its last task as current until it pops the
    // next one.
    if (task != nullptr && task->state != TaskState::Finished && match(*task)) return true;
  }
  return false;
}

// The copied pointer keeps the list and its workers alive for the caller even after a stop has
// replaced workers_.
std::shared_ptr<const ThreadPool::WorkerList> ThreadPool::workersSnapshot() const {
  std::lock_guard<std::mutex> workersLock(workersMutex_);
  return workers_;
}

bool ThreadPool::ownerHasUnfinishedTask(int ownerId) const {
  const TaskMatch ownedBy = [ownerId](const PoolTaskData& task) { return task.ownerId == ownerId; };
  for (unsigned lane : {2u, 1u, 0u}) {
    // The queue is checked before the workers: popTask moves a task from one to the other under
    // the lane mutex, so a task leaving the queue after the first check is found by the second.
    if (anyQueuedTask(lane, ownedBy) || anyUnfinishedCurrentTask(lane, ownedBy)) return true;
  }
  return false;
}

int ThreadPool::newOwnerId() {
  static std::atomic<int> next{kFirstAllocatedOwnerId};
  // fetch_add returns the old value, so the first caller gets 16777216 and the next 16777217.
  return next.fetch_add(1);
}

void ThreadPool::cancel(int ownerId) {
  if (tlsWorkerPool == this && tlsRunningTask != nullptr && tlsRunningTask->ownerId == ownerId) {
    throw std::logic_error("ThreadPool::cancel: a task cannot cancel its own owner id");
  }
  const TaskMatch ownedBy = [ownerId](const PoolTaskData& task) { return task.ownerId == ownerId; };
  for (;;) {
    for (unsigned lane = 0; lane < kLaneCount; ++lane) removeQueuedTasks(lane, ownedBy);
    // Held from the check until the wait releases it, which pairs with the lock in
    // notifyTaskFinished.
    std::unique_lock<std::mutex> finishedLock(finishedMutex_);
    // Tasks queued meanwhile are removed on the next pass; running ones signal when done.
    if (!ownerHasUnfinishedTask(ownerId)) return;
    bool queuedMeanwhile = false;
    for (unsigned lane = 0; lane < kLaneCount && !queuedMeanwhile; ++lane) {
      queuedMeanwhile = anyQueuedTask(lane, ownedBy);
    }
    if (!queuedMeanwhile) taskFinished_.wait(finishedLock);
  }
}

std::vector<unsigned> ThreadPool::workerLanes() const {
  std::vector<unsigned> lanes;
  for (const std::unique_ptr<Worker>& worker : *workersSnapshot()) lanes.push_back(worker->lane);
  return lanes;
}

std::size_t ThreadPool::queuedTaskCount(unsigned laneIndex) const {
  checkLane(laneIndex);
  std::lock_guard<std::mutex> laneLock(lanes_[laneIndex].mutex);
  return lanes_[laneIndex].heap.size();
}

void ThreadPool::joinWorkers(const WorkerList& workers) {
  for (const std::unique_ptr<Worker>& worker : workers) {
    // After a failed start some records never got a thread, and joining those would throw.
    if (worker->thread.joinable()) worker->thread.join();
  }
}

void ThreadPool::stop() {
  if (tlsWorkerPool == this) {
    throw std::logic_error("ThreadPool::stop: a pool task cannot stop its own pool");
  }
  std::lock_guard<std::mutex> poolLock(poolMutex_);
  // Set before the lanes are cleared, so enqueues that see it add nothing behind the clearing.
  stopping_ = true;
  for (unsigned laneIndex = 0; laneIndex < kLaneCount; ++laneIndex) {
    clearLane(laneIndex);
    Lane& lane = lanes_[laneIndex];
    {
      // Under the lane mutex a worker is either before its test of the flag or already waiting, so
      // it cannot miss the notification below.
      std::lock_guard<std::mutex> laneLock(lane.mutex);
      lane.stopFlag = true;
    }
    lane.taskAvailable.notify_all();
  }
  const std::shared_ptr<const WorkerList> workers = workersSnapshot();
  joinWorkers(*workers);
  {
    std::lock_guard<std::mutex> workersLock(workersMutex_);
    workers_ = std::make_shared<WorkerList>();
  }
  // Tasks pushed by enqueues that raced with the stop stay queued for the next start.
  stopping_ = false;
  notStarted_ = true;
}

}  // namespace velmar
