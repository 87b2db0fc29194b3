/*
 * Checks the two refusals of Thread::join and one join that succeeds, with a thread whose callable
 * body receives the thread object itself.
 */
#include "sdk/network/thread.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <system_error>

namespace zentavio::universal_sdk {
namespace {

// Runs a callable once on its thread.
class CallableThread : public Thread {
 public:
  explicit CallableThread(std::function<void(CallableThread&)> body) : body_(std::move(body)) {}
  // The join comes first because body_ is destroyed right after this, while run may still be using
  // it, and destroying a joinable std::thread terminates the process.
  ~CallableThread() override {
    if (thread.joinable()) thread.join();
  }
  void run() override { body_(*this); }

 private:
  std::function<void(CallableThread&)> body_;
};

TEST(ThreadTest, JoinRefusesAThreadNotStartedAndTheThreadItself) {
  CallableThread idle([](CallableThread&) {});
  try {
    idle.join();
    FAIL() << "joined a thread that never started";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::invalid_argument);
  }

  // The code crosses threads through the promise; get() below blocks until the callable has set
  // it.
  std::promise<std::error_code> fromItself;
  CallableThread self([&](CallableThread& thread) {
    try {
      thread.join();
      fromItself.set_value({});
    } catch (const std::system_error& error) {
      fromItself.set_value(error.code());
    }
  });
  self.start();
  EXPECT_EQ(fromItself.get_future().get(), std::errc::resource_deadlock_would_occur);
  self.join();  // from outside it works
}

}  // namespace
}  // namespace zentavio::universal_sdk
