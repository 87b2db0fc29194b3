#include "engine/foundation/logging/profiling_timer.h"

#include <mutex>
#include <utility>

#include "engine/foundation/logging/high_resolution_counter.h"

namespace velmar {

namespace {

std::mutex& profilingMutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by profilingMutex().
std::vector<ProfilingRecord>& recordList() {
  static std::vector<ProfilingRecord> records;
  return records;
}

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
