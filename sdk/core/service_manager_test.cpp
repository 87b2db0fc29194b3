/*
 * Drives one manager on a single thread with services that write each hook, and their deletion, to
 * a log shared with the recording observers. Most tests register services, clear the log, perform
 * one operation and compare what was written, so order is checked as well as outcome. The worker's
 * and the services' callbacks let a test alter a service before its set-up or call back into the
 * manager in the middle of a pass or a deletion. The registry is an unordered map, so where
 * several services are walked the entries are sorted or counted first.
 */
#include "sdk/core/service_manager.h"

#include <gtest/gtest.h>

#include "sdk/core/service_manager_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace service_manager_test;

using Entries = std::vector<std::string>;

// Members are built from top to bottom and destroyed in reverse: the manager goes first and
// deletes the services still registered while the log they write to and the worker are alive.
struct ServiceManagerFixture : ::testing::Test {
  ServiceLog log;
  TestServiceWorker worker{{"camera", "scheduling", "computer_vision", "a", "b", "c"}, &log};
  ServiceManager manager{&worker};

  // The cast holds because the worker creates only TestService objects. An unregistered name gives
  // null, so tests call this for names they know to be registered.
  TestService* service(const std::string& name) {
    return static_cast<TestService*>(manager.getService(name));
  }
};

TEST_F(ServiceManagerFixture, RegistersEachNameOnceAndOnlyNamesTheWorkerKnows) {
  EXPECT_TRUE(manager.registerService("scheduling"));
  EXPECT_FALSE(manager.registerService("scheduling"));
  // Still one: the duplicate is refused before the worker is asked to create anything.
  EXPECT_EQ(worker.created, 1);
  // The empty name is refused too, although observers hear of the computer-vision service under
  // it: that name is for announcements and is no registry key.
  for (const char* unknown : {"html", "x", ""}) {
    EXPECT_FALSE(manager.registerService(unknown)) << unknown;
    EXPECT_FALSE(manager.hasService(unknown)) << unknown;
    EXPECT_EQ(manager.getService(unknown), nullptr) << unknown;
  }
  EXPECT_TRUE(manager.hasService("scheduling"));
  EXPECT_EQ(manager.getService("scheduling")->getName(), "scheduling");
}

TEST_F(ServiceManagerFixture, ServiceNamingItselfAfterARegisteredOneIsRefusedAndDeleted) {
  ASSERT_TRUE(manager.registerService("a"));
  // The service created for "b" will call itself "a", so the clash can only be found once the
  // object exists, and the refusal has to delete it.
  worker.rename = [](const std::string&) { return std::string("a"); };
  EXPECT_FALSE(manager.registerService("b"));
  EXPECT_FALSE(manager.hasService("b"));
  EXPECT_EQ(log.count("a.deleted"), 1);  // the new one, not the registered one
  EXPECT_EQ(service("a")->getState(), Service::kStateDisabled);
}

TEST_F(ServiceManagerFixture, RegistrationSetsUpSizesAndEnablesOnlyWhenStarted) {
  ASSERT_TRUE(manager.registerService("a"));
  // The size is passed on even before the surface has one: width and height start at 0, hence 0x0.
  // No enable follows, as the manager is not started.
  EXPECT_EQ(log.entries(), (Entries{"a.setup", "a.surfaceSizeChanged 0x0"}));
  EXPECT_EQ(service("a")->getState(), Service::kStateDisabled);

  manager.enableAllServices();
  EXPECT_EQ(service("a")->getState(), Service::kStateEnabled);
  log.clear();
  manager.surfaceSizeChanged(1280, 720);
  // "b" arrives after the size was announced and is given the stored 1280x720, before it is
  // enabled, so an enable hook can count on a known size.
  ASSERT_TRUE(manager.registerService("b"));
  EXPECT_EQ(log.entries(), (Entries{"a.surfaceSizeChanged 1280x720", "b.setup",
                                    "b.surfaceSizeChanged 1280x720", "b.enable"}));
  EXPECT_EQ(service("b")->getState(), Service::kStateEnabled);

  manager.disableAllServices();
  EXPECT_EQ(service("a")->getState(), Service::kStateDisabled);
  EXPECT_EQ(service("b")->getState(), Service::kStateDisabled);
  // disableAllServices also ends the started state: "c", registered afterwards, stays disabled,
  // unlike "b" above.
  ASSERT_TRUE(manager.registerService("c"));
  EXPECT_EQ(service("c")->getState(), Service::kStateDisabled);
}

TEST_F(ServiceManagerFixture, SetServiceEnabledAnswersByStateAndRegistration) {
  // Runs on each new service before its set-up, which is why completesSetup still has an effect
  // here.
  worker.onCreate = [](TestService& s) {
    if (s.getName() == "b") s.completesSetup = false;
    if (s.getName() == "c") s.enableSucceeds = false;
  };
  ASSERT_TRUE(manager.registerService("camera"));
  ASSERT_TRUE(manager.registerService("b"));  // stays setting up
  ASSERT_TRUE(manager.registerService("c"));  // refuses to be enabled
  ASSERT_EQ(service("b")->getState(), Service::kStateSettingUp);

  struct Case {
    const char* name;
    bool enabled;
    int32_t code;  // 0: success
    const char* message;
  };
  // The rows run in order on the same three services, so each depends on the ones before it.
  // "camera" is enabled by the first row and therefore answers 1003 in the second; "b", still
  // setting up, gets the same answer as an enabled service. "c" refuses with 1005 and stays
  // disabled, so switching it off later gives 1004. Moving a row changes the expected codes.
  const Case cases[] = {
      {"camera", true, 0, ""},
      {"camera", true, 1003, "The service is already enabled."},
      {"b", true, 1003, "The service is already enabled."},
      {"x", true, 1001, "Unable to enable service. The service is not registered at the moment."},
      {"c", true, 1005, "Unable to enable service."},
      {"x", false, 1002,
       "The service is not registered at the moment and therefore, can't be disabled."},
      {"c", false, 1004, "The service is already disabled."},
      {"camera", false, 0, ""},
      {"camera", false, 1004, "The service is already disabled."},
  };
  for (const Case& c : cases) {
    const sdk::CallStatus status = manager.setServiceEnabled(c.name, c.enabled);
    SCOPED_TRACE(std::string(c.name) + (c.enabled ? " on" : " off"));
    // A success carries error code 0; the domain and message are compared for failures only.
    if (c.code == 0) {
      EXPECT_TRUE(status.succeeded());
      EXPECT_EQ(status.error.getCode(), 0);
      continue;
    }
    EXPECT_FALSE(status.succeeded());
    EXPECT_EQ(status.error.getCode(), c.code);
    EXPECT_EQ(status.error.getDomain(), "com.zentavio.internal.services");
    EXPECT_EQ(status.error.getMessage(), c.message);
    EXPECT_EQ(status.error.getUnderlyingError(), nullptr);
  }
  EXPECT_EQ(service("c")->getState(), Service::kStateDisabled);
}

TEST_F(ServiceManagerFixture, ServiceFlagIsSetAndReadByName) {
  ASSERT_TRUE(manager.registerService("camera"));
  auto [value, status] = manager.getServiceFlag("camera");
  EXPECT_FALSE(value);
  EXPECT_TRUE(status.succeeded());
  EXPECT_TRUE(manager.setServiceFlag("camera", true));
  EXPECT_TRUE(manager.getServiceFlag("camera").first);
  EXPECT_FALSE(manager.setServiceFlag("x", true));

  // The value is false both for a missing service and for a flag that is not set, so only the
  // status tells them apart. Code 1001 is also what setServiceEnabled answers for an unregistered
  // service, but in the other domain: a caller has to compare domain and code together.
  auto [missing, failure] = manager.getServiceFlag("x");
  EXPECT_FALSE(missing);
  EXPECT_FALSE(failure.succeeded());
  EXPECT_EQ(failure.error.getCode(), 1001);
  EXPECT_EQ(failure.error.getDomain(), "com.zentavio.service_manager");
  EXPECT_EQ(failure.error.getMessage(), "Could not find the requested Service.");
}

TEST_F(ServiceManagerFixture, OneVetoKeepsTheServiceButEveryObserverIsAsked) {
  RecordingObserver first("1", log), second("2", log), third("3", log);
  manager.addObserver(&first);
  manager.addObserver(&second);
  manager.addObserver(&third);
  ASSERT_TRUE(manager.registerService("a"));
  // serviceAdded comes from the completion of set-up, so observers hear of the service before it
  // is given its surface size.
  EXPECT_EQ(log.entries(), (Entries{"a.setup", "1:added a", "2:added a", "3:added a",
                                    "a.surfaceSizeChanged 0x0"}));

  log.clear();
  // The veto sits in the middle to show that the third observer is still asked after the second
  // has refused.
  second.allowRemoval = false;
  manager.unregisterService("a");
  EXPECT_EQ(log.entries(), (Entries{"1:canRemove a", "2:canRemove a", "3:canRemove a"}));
  EXPECT_TRUE(manager.hasService("a"));

  log.clear();
  second.allowRemoval = true;
  manager.unregisterService("a");
  // All the answers are collected before the first serviceRemoved. The observers read the state
  // from the service itself, so its deletion has to come after the last of them.
  EXPECT_EQ(log.entries(),
            (Entries{"1:canRemove a", "2:canRemove a", "3:canRemove a", "1:removed a state 4",
                     "2:removed a state 4", "3:removed a state 4", "a.deleted"}));
  EXPECT_FALSE(manager.hasService("a"));
  // The observers are locals of the test and are gone before the fixture's manager, which must not
  // be left holding pointers to them.
  manager.removeObserver(&first);
  manager.removeObserver(&second);
  manager.removeObserver(&third);
}

TEST_F(ServiceManagerFixture, ServiceStillSettingUpIsNotRemoved) {
  worker.onCreate = [](TestService& s) { s.completesSetup = false; };
  RecordingObserver observer("o", log);
  manager.addObserver(&observer);
  ASSERT_TRUE(manager.registerService("a"));
  log.clear();
  manager.unregisterService("a");
  manager.unregisterService("x");
  // An empty log means the observer was not even asked: the set-up state is checked before any
  // veto. The unknown "x" is ignored just as quietly.
  EXPECT_TRUE(log.entries().empty());
  EXPECT_TRUE(manager.hasService("a"));
  manager.removeObserver(&observer);
}

TEST_F(ServiceManagerFixture, NewObserverHearsEveryServiceBeforeItIsListedAndOnEveryAdd) {
  for (const char* name : {"camera", "computer_vision", "scheduling"}) {
    ASSERT_TRUE(manager.registerService(name));
  }
  // Given the manager, the observer can look itself up during the replay and mark an entry with "
  // (listed)" when it is already in the list.
  RecordingObserver observer("o", log, &manager);
  for (int round = 0; round < 2; ++round) {
    log.clear();
    manager.addObserver(&observer);
    Entries entries = log.entries();
    std::sort(entries.begin(), entries.end());
    // The computer-vision service is replayed under the empty name; the second add replays
    // again to the observer already listed.
    const std::string listed = round == 0 ? "" : " (listed)";
    EXPECT_EQ(entries, (Entries{"o:added " + listed, "o:added camera" + listed,
                                "o:added scheduling" + listed}))
        << round;
    // The second add replays the services but does not list the observer twice, so a single remove
    // is enough.
    EXPECT_EQ(manager.observerCount(), 1u);
  }
  manager.removeObserver(&observer);
  EXPECT_EQ(manager.observerCount(), 0u);
}

TEST_F(ServiceManagerFixture, ForeignServiceCompletingSetupIsNotAnnounced) {
  RecordingObserver observer("o", log);
  manager.addObserver(&observer);
  // It bears the name "a" and reports to the manager, but was not created through registerService.
  // The manager compares the object and not just the name, so its completed set-up stays
  // unannounced.
  TestService foreign(&manager, "a", true, &log);
  foreign.setup();
  EXPECT_EQ(log.entries(), (Entries{"a.setup"}));
  manager.removeObserver(&observer);
}

TEST_F(ServiceManagerFixture, PassesReachOnlyEnabledServicesRenderInTwoPasses) {
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(manager.registerService(name));
  ASSERT_TRUE(manager.setServiceEnabled("a", true).succeeded());
  ASSERT_TRUE(manager.setServiceEnabled("c", true).succeeded());
  log.clear();
  manager.update();
  manager.render();
  Entries entries = log.entries();
  // Two enabled services times three hooks give six entries; "b" is disabled and adds none. Each
  // pair is sorted on its own, because the order of services is free while the order of phases is
  // not: both beginRender calls must precede the first endRender.
  ASSERT_EQ(entries.size(), 6u);
  std::sort(entries.begin(), entries.begin() + 2);
  std::sort(entries.begin() + 2, entries.begin() + 4);
  std::sort(entries.begin() + 4, entries.end());
  EXPECT_EQ(entries, (Entries{"a.update", "c.update", "a.beginRender", "c.beginRender",
                              "a.endRender", "c.endRender"}));
  log.clear();
  manager.surfaceSizeChanged(640, 480);  // every service, whatever its state
  EXPECT_EQ(log.entries().size(), 3u);
}

TEST_F(ServiceManagerFixture, ServiceUnregisteringItselfInUpdateIsDeletedAfterThePass) {
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(manager.registerService(name));
  manager.enableAllServices();
  bool deletedDuringHook = false;
  // "b" leaves the registry during its own hook, yet the object has to outlive the call, since its
  // code is still running. The flag records whether the deletion came too early.
  service("b")->onUpdate = [&] {
    manager.unregisterService("b");
    deletedDuringHook = log.count("b.deleted") != 0;
    EXPECT_FALSE(manager.hasService("b"));
  };
  log.clear();
  manager.update();
  EXPECT_FALSE(deletedDuringHook);
  const Entries entries = log.entries();
  ASSERT_FALSE(entries.empty());
  // The deletion is the last entry wherever "b" stood in the walk, because it waits until the
  // other services have had their turn.
  EXPECT_EQ(entries.back(), "b.deleted");
  EXPECT_EQ(log.count("a.update") + log.count("c.update"), 2);

  log.clear();
  manager.update();
  Entries second = log.entries();
  std::sort(second.begin(), second.end());
  EXPECT_EQ(second, (Entries{"a.update", "c.update"}));
}

TEST_F(ServiceManagerFixture, ServiceUnregisteringAnotherInUpdateSkipsIt) {
  for (const char* name : {"a", "b"}) ASSERT_TRUE(manager.registerService(name));
  manager.enableAllServices();
  service("a")->onUpdate = [&] { manager.unregisterService("b"); };
  service("b")->onUpdate = [&] { manager.unregisterService("a"); };
  // If "a" comes first, its hook unregisters "b", the walk skips "b" and deletes it at the end:
  // one update and one deletion. The other order mirrors this.
  manager.update();
  // Whichever ran first removed the other before its turn.
  EXPECT_EQ(log.count("a.update") + log.count("b.update"), 1);
  EXPECT_EQ(log.count("a.deleted") + log.count("b.deleted"), 1);
}

// deleteAllServices deletes one service at a time, each leaving the registry just before it
// goes: a destructor still finds the services not deleted yet (the computer-vision service,
// deleted first, takes itself off the camera service's observers), and never one already gone.
// No observer hears of deleteAllServices itself; an unregistration a destructor asks for is an
// ordinary one.
TEST_F(ServiceManagerFixture, DeleteAllServicesLetsEachDestructorSeeTheServicesStillAlive) {
  for (const char* name : {"camera", "computer_vision"}) ASSERT_TRUE(manager.registerService(name));
  RecordingObserver observer("o", log);
  manager.addObserver(&observer);
  std::vector<bool> seen;
  service("computer_vision")->onDestroy = [&] {
    seen.push_back(manager.hasService("camera"));
    manager.unregisterService("camera");
  };
  log.clear();
  manager.deleteAllServices();
  EXPECT_EQ(seen, std::vector<bool>{true});
  // The removal asked for by the destructor takes the ordinary path, with question, notice and
  // deletion. "camera" is then out of the registry, so deleteAllServices does not delete it a
  // second time.
  EXPECT_EQ(log.entries(), (Entries{"computer_vision.deleted", "o:canRemove camera",
                                    "o:removed camera state 4", "camera.deleted"}));
  EXPECT_FALSE(manager.hasService("computer_vision"));
  EXPECT_FALSE(manager.hasService("camera"));
  manager.removeObserver(&observer);

  // Two services looking at each other: the first deleted sees the second, the second nothing.
  for (const char* name : {"a", "b"}) ASSERT_TRUE(manager.registerService(name));
  // With "a" deleted first, its destructor adds 1 for "b", and "b" then adds 0. A sum of 0 would
  // mean that the registry was emptied beforehand, 2 that a deleted service was still listed.
  int sawTheOther = 0;
  service("a")->onDestroy = [&] { sawTheOther += manager.hasService("b") ? 1 : 0; };
  service("b")->onDestroy = [&] { sawTheOther += manager.hasService("a") ? 1 : 0; };
  manager.deleteAllServices();
  EXPECT_EQ(sawTheOther, 1);
  EXPECT_EQ(log.count("a.deleted"), 1);
  EXPECT_EQ(log.count("b.deleted"), 1);
}

}  // namespace
}  // namespace zentavio::universal_sdk
