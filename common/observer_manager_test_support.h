#pragma once

// An observer and an observer manager that record what they are told.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/observer_manager.h"

namespace zentavio::common_code::observer_manager_test {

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

}  // namespace zentavio::common_code::observer_manager_test
