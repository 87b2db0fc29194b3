/*
 * Implements the real clock and the hand-driven one. Both waits end at the due time or on a stop
 * request, and a stop wins if both have happened.
 */
#include "platform/capture/capture_clock.h"

namespace zentavio::platform::host {

CaptureClock::Time SteadyCaptureClock::now() const {
  return std::chrono::duration_cast<Time>(std::chrono::steady_clock::now().time_since_epoch());
}

bool SteadyCaptureClock::waitUntil(Time due, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const std::chrono::steady_clock::time_point deadline(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(due));
  // Nothing notifies this condition and its predicate stays false, so the wait ends at the
  // deadline or on a stop request.
  never_.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

CaptureClock::Time SteppedClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool SteppedClock::waitUntil(Time due, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  ++waiters_;
  // Wakes waitForWaiters, which shares this condition with the threads waiting for time to
  // advance.
  changed_.notify_all();
  const bool reached = changed_.wait(lock, stop, [this, due] { return now_ >= due; });
  --waiters_;
  changed_.notify_all();
  return reached && !stop.stop_requested();
}

void SteppedClock::advance(Time step) {
  std::lock_guard lock(mutex_);
  now_ += step;
  changed_.notify_all();
}

void SteppedClock::waitForWaiters(int count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this, count] { return waiters_ >= count; });
}

int SteppedClock::waiters() const {
  std::lock_guard lock(mutex_);
  return waiters_;
}

}  // namespace zentavio::platform::host
