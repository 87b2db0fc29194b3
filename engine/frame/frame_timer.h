#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "engine/foundation/logging/profiling_timer.h"

namespace velmar {

// The last runtimes of one tracker kind, in milliseconds; -1 marks an empty slot.
struct KindRuntimes {
  std::vector<float> samples = std::vector<float>(5, -1.0f);
  int32_t next = 0;  // slot of the next sample
};

// Time of the current engine update and the tracking time budget. The engine service starts
// it at the beginning of each update and records the update's duration at its end; the
// tracker manager asks it, per tracker kind, whether another tracker still fits into the
// budget. Update thread only.
class FrameTimer {
 public:
  static constexpr std::size_t kSampleCount = 5;
  // Assumed runtime of a tracker kind that has not run yet.
  static constexpr double kDefaultKindRuntimeMs = 15.0;

  // The timer runs from construction.
  FrameTimer();

  void start();
  // Stores the elapsed milliseconds of the update in the next sample slot.
  void stopAndRecord();
  // Milliseconds; -1 removes the budget.
  void setBudget(float milliseconds) { budget = milliseconds; }
  // True without a budget; otherwise whether the time spent in this update plus the mean of
  // the kind's recent runtimes (kDefaultKindRuntimeMs without history) stays below it.
  bool withinTimeBudget(int32_t kind);
  void recordKindRuntime(int32_t kind, float milliseconds);

  ProfilingTimer timer;
  float budget = -1.0f;  // milliseconds; -1 = no budget
  std::vector<float> samples = std::vector<float>(kSampleCount, -1.0f);  // update durations
  int32_t next = 0;
  std::map<int32_t, KindRuntimes> kindRuntimes;  // tracker kind -> recent runtimes
};

}  // namespace velmar
