#include "engine/foundation/compute/pool_task_data.h"

namespace velmar {

void PoolTaskData::runInline() {
  state = TaskState::Running;
  queuedTimer.stop();
  runTimer.restart();
  // Ends the record even when running it is a caller error, so nobody waits on it forever.
  struct FinishGuard {
    PoolTaskData& task;
    ~FinishGuard() {
      task.runTimer.stop();
      task.state = TaskState::Finished;
    }
  } finish{*this};
  work();
}

}  // namespace velmar
