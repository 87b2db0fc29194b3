#include "common/observer_manager.h"

#include <gtest/gtest.h>

#include "common/observer_manager_test_support.h"

namespace zentavio::common_code {
namespace {

using namespace observer_manager_test;

// One thread notifies in a loop while another adds and removes observers: a removed observer
// is never called once removeObserver has returned.
TEST(ObserverManagerConcurrency, RemovedObserverIsNeverCalledAgain) {
  Subject subject;
  Observer steady("steady");
  subject.addObserver(&steady);
  std::atomic<bool> done{false};
  std::atomic<int> lateCalls{0};
  std::atomic<int> calls{0};
  struct Watched {
    Observer observer;
    std::atomic<bool> removed{false};
  };

  std::thread notifier([&] {
    while (!done.load()) subject.notify();
  });
  for (int round = 0; round < 200; ++round) {
    Watched watched;
    watched.observer.name = "watched";
    watched.observer.onNotify = [&] {
      if (watched.removed.load()) lateCalls.fetch_add(1);
      calls.fetch_add(1);
    };
    const int before = calls.load();
    subject.addObserver(&watched.observer);
    while (calls.load() == before) std::this_thread::yield();  // called at least once
    subject.removeObserver(&watched.observer);
    watched.removed = true;
  }
  done = true;
  notifier.join();
  EXPECT_EQ(lateCalls.load(), 0);
}

}  // namespace
}  // namespace zentavio::common_code
