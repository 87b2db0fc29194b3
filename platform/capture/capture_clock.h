#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace zentavio::platform::host {

// The clock that paces a device's frames and times its handlers. Time is a duration since the
// clock's own origin. Tests replace it with a SteppedClock.
class CaptureClock {
 public:
  using Time = std::chrono::nanoseconds;

  virtual ~CaptureClock() = default;
  virtual Time now() const = 0;
  // Blocks until now() >= due; false when `stop` was requested first.
  virtual bool waitUntil(Time due, std::stop_token stop) = 0;
};

// Real time, from std::chrono::steady_clock.
class SteadyCaptureClock : public CaptureClock {
 public:
  Time now() const override;
  bool waitUntil(Time due, std::stop_token stop) override;

 private:
  std::mutex mutex_;
  std::condition_variable_any never_;
};

// Time that moves only when a test moves it; waiting threads wake when it passes their time.
// Safe to use from any thread.
class SteppedClock : public CaptureClock {
 public:
  Time now() const override;
  bool waitUntil(Time due, std::stop_token stop) override;

  void advance(Time step);
  // Blocks until at least `count` threads wait in waitUntil (lets a test act when the producer
  // has nothing left to do before its next frame).
  void waitForWaiters(int count) const;
  int waiters() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  Time now_{0};      // guarded by mutex_
  int waiters_ = 0;  // guarded by mutex_
};

}  // namespace zentavio::platform::host
