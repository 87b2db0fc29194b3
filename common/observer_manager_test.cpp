#include "common/observer_manager.h"

#include <gtest/gtest.h>

#include "common/observer_manager_test_support.h"

namespace zentavio::common_code {
namespace {

using namespace observer_manager_test;

using Hooks = std::vector<std::string>;
using Names = std::vector<std::string>;

TEST(ObserverManagerTest, AddAndRemoveCallTheirHooks) {
  Subject subject;
  Observer a("a");
  subject.addObserver(&a);
  subject.addObserver(&a);
  EXPECT_EQ(subject.hooks, (Hooks{"willAdd a", "didAdd a", "willAdd a"}));
  EXPECT_EQ(subject.observerCount(), 1u);

  subject.hooks.clear();
  Observer stranger("stranger");
  subject.removeObserver(&stranger);
  EXPECT_EQ(subject.hooks, (Hooks{"willRemove stranger"}));
  subject.removeObserver(&a);
  subject.removeObserver(&a);
  EXPECT_EQ(subject.hooks,
            (Hooks{"willRemove stranger", "willRemove a", "didRemove a", "willRemove a"}));
  EXPECT_EQ(subject.observerCount(), 0u);

  // A null observer is neither stored nor handed to a hook.
  subject.hooks.clear();
  subject.addObserver(nullptr);
  subject.removeObserver(nullptr);
  EXPECT_TRUE(subject.hooks.empty());
  EXPECT_TRUE(subject.notify().empty());
}

TEST(ObserverManagerTest, RemovingTheMiddleKeepsTheOrder) {
  Subject subject;
  Observer a("a"), b("b"), c("c");
  for (Observer* o : {&a, &b, &c}) subject.addObserver(o);
  EXPECT_EQ(subject.notify(), (Names{"a", "b", "c"}));
  subject.removeObserver(&b);
  EXPECT_EQ(subject.notify(), (Names{"a", "c"}));
  subject.addObserver(&b);
  EXPECT_EQ(subject.notify(), (Names{"a", "c", "b"}));
}

TEST(ObserverManagerTest, ChangesDuringANotificationTakeEffectSafely) {
  Subject subject;
  Observer a("a"), b("b"), c("c"), late("late");
  for (Observer* o : {&a, &b, &c}) subject.addObserver(o);

  // a removes b (not called any more) and adds a newcomer (first called by the next walk).
  a.onNotify = [&] {
    subject.removeObserver(&b);
    subject.addObserver(&late);
  };
  EXPECT_EQ(subject.notify(), (Names{"a", "c"}));
  a.onNotify = nullptr;
  EXPECT_EQ(subject.notify(), (Names{"a", "c", "late"}));

  // An observer that removes itself and one that re-adds a removed one at the same address:
  // the re-added observer is new to this walk and waits for the next.
  subject.addObserver(&b);  // a, c, late, b
  c.onNotify = [&] {
    subject.removeObserver(&c);
    subject.removeObserver(&b);
    subject.addObserver(&b);
  };
  EXPECT_EQ(subject.notify(), (Names{"a", "c", "late"}));
  c.onNotify = nullptr;
  EXPECT_EQ(subject.notify(), (Names{"a", "late", "b"}));

  // A nested notification from inside an observer walks the list as it is then.
  late.onNotify = [&] {
    late.onNotify = nullptr;
    EXPECT_EQ(subject.notify(), (Names{"a", "late", "b"}));
  };
  EXPECT_EQ(subject.notify(), (Names{"a", "late", "b"}));
}

TEST(ObserverManagerTest, ManyObserversAreWalkedInOrder) {
  Subject subject;
  std::vector<Observer> observers;
  for (int i = 0; i < 40; ++i) observers.emplace_back(std::to_string(i));
  for (Observer& o : observers) subject.addObserver(&o);
  // The twentieth removes the last one while the walk is past the inline snapshot size.
  observers[19].onNotify = [&] { subject.removeObserver(&observers[39]); };
  const Names called = subject.notify();
  ASSERT_EQ(called.size(), 39u);
  for (int i = 0; i < 39; ++i) EXPECT_EQ(called[static_cast<size_t>(i)], std::to_string(i));
}

}  // namespace
}  // namespace zentavio::common_code
