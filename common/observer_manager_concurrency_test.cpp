#include "common/observer_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zentavio::common_code {
namespace {

struct Observer {
  explicit Observer(std::string name_ = {}) : name(std::move(name_)) {}
  std::string name;
  std::function<void()> onNotify;  // runs inside the notification
};

// A subject that records its hooks and notifies through forEachObserver.
class Subject : public ObserverManager<Observer> {
 public:
  std::vector<std::string> hooks;

  std::vector<std::string> notify() {
    std::vector<std::string> called;
    forEachObserver([&](Observer* observer) {
      called.push_back(observer->name);
      if (observer->onNotify) observer->onNotify();
    });
    return called;
  }

 protected:
  void willAddObserver(Observer* o) override { hooks.push_back("willAdd " + o->name); }
  void didAddObserver(Observer* o) override { hooks.push_back("didAdd " + o->name); }
  void willRemoveObserver(Observer* o) override { hooks.push_back("willRemove " + o->name); }
  void didRemoveObserver(Observer* o) override { hooks.push_back("didRemove " + o->name); }
};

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
