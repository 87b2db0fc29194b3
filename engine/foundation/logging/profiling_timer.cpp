#include "engine/foundation/logging/profiling_timer.h"

#include <mutex>
#include <utility>

#include "engine/foundation/logging/high_resolution_counter.h"

namespace velmar {

namespace {

// The record list and its mutex. Named timers may be static objects of their own, stopped
// by their destructors while the process exits, in any order relative to this list; so the
// list is created on first use and never destroyed (a deliberate, reachable leak).
struct ProfilingList {
  std::mutex profilingMutex;
  std::vector<ProfilingRecord> records;  // guarded by profilingMutex
};

ProfilingList& profilingList() {
  static ProfilingList* const list = new ProfilingList;
  return *list;
}

std::mutex& profilingMutex() { return profilingList().profilingMutex; }

// Guarded by profilingMutex().
std::vector<ProfilingRecord>& recordList() { return profilingList().records; }

}  // namespace

ProfilingTimer::ProfilingTimer() : start_(highResolutionNanoseconds()) {}

ProfilingTimer::ProfilingTimer(std::string timerName)
    : name(std::move(timerName)), start_(highResolutionNanoseconds()) {}

ProfilingTimer::~ProfilingTimer() {
  if (!stopped_) stop();
}

void ProfilingTimer::restart() {
  stopped_ = false;
  start_ = highResolutionNanoseconds();
}

void ProfilingTimer::stop() {
  stopped_ = true;
  end_ = highResolutionNanoseconds();
  if (name.empty()) return;
  ProfilingRecord record{
      name, tag, firstLabel, secondLabel, std::to_string(currentThreadId()), start_, end_ - start_};
  std::lock_guard<std::mutex> lock(profilingMutex());
  recordList().push_back(std::move(record));
}

double ProfilingTimer::elapsedMilliseconds() {
  if (!stopped_) stop();
  return static_cast<double>(end_ - start_) * 0.001 * 0.001;
}

double ProfilingTimer::millisecondsSinceStart() const {
  return static_cast<double>(highResolutionNanoseconds() - start_) * 0.001 * 0.001;
}

std::vector<ProfilingRecord> profilingRecords() {
  std::lock_guard<std::mutex> lock(profilingMutex());
  return recordList();
}

void clearProfilingRecords() {
  std::lock_guard<std::mutex> lock(profilingMutex());
  recordList().clear();
}

}  // namespace velmar
