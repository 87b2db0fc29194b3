#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmar {

// One finished measurement of a named ProfilingTimer.
struct ProfilingRecord {
  std::string name;
  uint64_t tag = 0;
  std::string firstLabel;
  std::string secondLabel;
  std::string threadId;  // the measuring thread's numeric id in decimal
  int64_t start = 0;     // high-resolution nanoseconds
  int64_t duration = 0;  // nanoseconds, end - start
};

// Stopwatch on the high-resolution counter. Pool tasks carry two (queued and running time);
// trackers time their frames with them. A named timer appends a ProfilingRecord to the
// process-wide list each time it stops. A timer belongs to one owner and is not locked.
class ProfilingTimer {
 public:
  ProfilingTimer();
  explicit ProfilingTimer(std::string name);
  ProfilingTimer(const ProfilingTimer&) = default;
  ProfilingTimer& operator=(const ProfilingTimer&) = default;
  ~ProfilingTimer();

  // Starts measuring again from now; the previous end stays until the next stop.
  void restart();
  // Ends the measurement; a named timer appends its record.
  void stop();
  // (end - start) in milliseconds, stopping the timer first when it runs.
  double elapsedMilliseconds();
  // (now - start) in milliseconds; does not stop the timer.
  double millisecondsSinceStart() const;

  bool isStopped() const { return stopped_; }
  int64_t startNanoseconds() const { return start_; }
  int64_t endNanoseconds() const { return end_; }

  uint64_t tag = 0;  // copied into the record
  std::string name;  // empty: nothing is recorded
  std::string firstLabel;
  std::string secondLabel;

 private:
  bool stopped_ = false;
  int64_t start_ = 0;
  int64_t end_ = 0;
};

// A copy of the records appended so far, in the order the measurements ended.
std::vector<ProfilingRecord> profilingRecords();

// Empties the process-wide record list (the list is otherwise unbounded).
void clearProfilingRecords();

}  // namespace velmar
