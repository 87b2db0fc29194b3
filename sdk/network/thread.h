#pragma once

#include <thread>

namespace zentavio::universal_sdk {

// A small base that owns one std::thread running `run`. `join` raises std::system_error
// (invalid_argument) for a thread that is not joinable and (resource_deadlock_would_occur)
// when called from the thread itself. Derived classes join before they are destroyed.
class Thread {
 public:
  Thread() = default;
  virtual ~Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  virtual void run() = 0;

  void start() {
    thread = std::thread([this] { run(); });
  }
  void join();

 protected:
  bool running = false;  // the loop's own flag, written by its thread after start
  std::thread thread;
};

}  // namespace zentavio::universal_sdk
