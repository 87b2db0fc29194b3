#include "sdk/core/plugin_manager_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/plugin_test_support.h"
#include "sdk/core/types/camera_frame.h"

namespace zentavio::universal_sdk {
namespace {

using sdk::ManagedCameraFrame;
using sdk::testing::CallLog;
using sdk::testing::Gate;
using sdk::testing::RecordingPlugin;
using sdk::testing::RecordingPluginObserver;
using sdk::testing::TestPluginDelegate;
using Entries = std::vector<std::string>;

constexpr int kSdkOption = 3;

std::vector<ManagedCameraFrame> twoFrames() {
  std::vector<ManagedCameraFrame> frames;
  frames.emplace_back(sdk::CameraFrame());
  frames.emplace_back(sdk::CameraFrame());
  return frames;
}

struct PluginManagerFixture : ::testing::Test {
  CallLog log;
  TestPluginDelegate delegate;
  PluginManagerInternal manager{&delegate, kSdkOption};

  std::shared_ptr<RecordingPlugin> plugin(const std::string& id, bool enabled = true) {
    auto p = std::make_shared<RecordingPlugin>(id, log);
    p->setEnabled(enabled);
    return p;
  }
};

TEST_F(PluginManagerFixture, RegistrationAndRemovalErrors) {
  ASSERT_TRUE(manager.registerPlugin(plugin("p1")).succeeded());
  auto duplicate = plugin("p1");
  log.clear();
  struct Case {
    std::function<sdk::CallStatus()> call;
    int32_t code;
    std::string message;
  };
  const Case cases[] = {
      {[&] { return manager.registerPlugin(nullptr); }, 10001,
       "The given shared_ptr equals nullptr. This is not allowed"},
      {[&] { return manager.registerPlugin(plugin("")); }, 10002,
       "Cannot add plugin because it has no id."},
      {[&] { return manager.registerPlugin(duplicate); }, 10003,
       "Cannot add plugin because another plugin with the same id already exists."},
      {[&] { return manager.removePlugin("p7"); }, 10004,
       "No plugin found for the given identifier 'p7'"},
  };
  for (const Case& c : cases) {
    const sdk::CallStatus status = c.call();
    EXPECT_FALSE(status.succeeded()) << c.code;
    EXPECT_EQ(status.error.getCode(), c.code);
    EXPECT_EQ(status.error.getDomain(), "com.zentavio.plugin");
    EXPECT_EQ(status.error.getMessage(), c.message);
    EXPECT_EQ(status.error.getUnderlyingError(), nullptr);
  }
  // The refused plugins were never initialised; the registered one is still there.
  EXPECT_TRUE(log.entries().empty());
  EXPECT_NE(manager.getPlugin("p1"), duplicate);
  EXPECT_EQ(manager.getPlugin("p7"), nullptr);
}

TEST_F(PluginManagerFixture, RegisteringWhileRunningStartsThePluginBeforeObserversHear) {
  RecordingPluginObserver observer("o", log);
  manager.addObserver(&observer);
  delegate.running = true;
  ASSERT_TRUE(manager.registerPlugin(plugin("p")).succeeded());
  EXPECT_EQ(log.entries(), (Entries{"p:initialize /plugins with runtime", "p:setSdkOption 3",
                                    "p:start 0", "o:added p"}));
  manager.removeObserver(&observer);
}

TEST_F(PluginManagerFixture, RegisteringWhileStoppedStartsNothingUntilStart) {
  ASSERT_TRUE(manager.registerPlugin(plugin("p")).succeeded());
  ASSERT_TRUE(manager.registerPlugin(plugin("q", /*enabled=*/false)).succeeded());
  EXPECT_EQ(log.count("p:start 0"), 0);
  log.clear();
  manager.start(5);
  EXPECT_EQ(log.entries(), (Entries{"p:start 5"}));
  log.clear();
  manager.stop();
  EXPECT_EQ(log.entries(), (Entries{"p:stop"}));
}

TEST_F(PluginManagerFixture, ChangedEnabledFlagTakesEffectAtTheNextUpdate) {
  RecordingPluginObserver observer("o", log);
  manager.addObserver(&observer);
  auto p = plugin("p", /*enabled=*/false);
  ASSERT_TRUE(manager.registerPlugin(p).succeeded());
  log.clear();
  manager.update();
  EXPECT_TRUE(log.entries().empty());

  p->setEnabled(true);
  EXPECT_TRUE(log.entries().empty());
  manager.update();
  EXPECT_EQ(log.entries(), (Entries{"p:start 0", "o:enabled p", "p:update"}));

  log.clear();
  manager.update();
  EXPECT_EQ(log.entries(), (Entries{"p:update"}));

  log.clear();
  p->setEnabled(false);
  manager.update();
  EXPECT_EQ(log.entries(), (Entries{"p:stop", "o:disabled p"}));
  manager.removeObserver(&observer);
}

TEST_F(PluginManagerFixture, NewObserverHearsOfEnabledPluginsOnly) {
  ASSERT_TRUE(manager.registerPlugin(plugin("on")).succeeded());
  ASSERT_TRUE(manager.registerPlugin(plugin("off", /*enabled=*/false)).succeeded());
  log.clear();
  RecordingPluginObserver observer("o", log);
  manager.addObserver(&observer);
  EXPECT_EQ(log.entries(), (Entries{"o:added on"}));
  manager.addObserver(&observer);  // already listed: no second replay
  EXPECT_EQ(log.entries().size(), 1u);
  manager.removeObserver(&observer);
}

TEST_F(PluginManagerFixture, RemovalTellsObserversStopsWhileRunningAndDeinitialises) {
  RecordingPluginObserver observer("o", log);
  manager.addObserver(&observer);
  for (bool running : {true, false}) {
    delegate.running = running;
    auto p = plugin("p", /*enabled=*/false);  // stopped while running even when disabled
    ASSERT_TRUE(manager.registerPlugin(p).succeeded());
    log.clear();
    ASSERT_TRUE(manager.removePlugin("p").succeeded());
    if (running) {
      EXPECT_EQ(log.entries(), (Entries{"o:removed p", "p:stop", "p:deinitialize"}));
    } else {
      EXPECT_EQ(log.entries(), (Entries{"o:removed p", "p:deinitialize"}));
    }
    EXPECT_EQ(manager.getPlugin("p"), nullptr);
    EXPECT_EQ(p.use_count(), 1);
  }
  manager.removeObserver(&observer);
}

TEST_F(PluginManagerFixture, FramesReachEnabledPluginsOnlyBetweenStartAndStop) {
  ASSERT_TRUE(manager.registerPlugin(plugin("p")).succeeded());
  ASSERT_TRUE(manager.registerPlugin(plugin("q", /*enabled=*/false)).succeeded());
  std::vector<ManagedCameraFrame> frames = twoFrames();
  log.clear();
  manager.cameraFramesAvailable(frames);
  EXPECT_TRUE(log.entries().empty());
  manager.start(0);
  log.clear();
  manager.cameraFramesAvailable(frames);
  EXPECT_EQ(log.entries(), (Entries{"p:prepare 2", "p:frames 2"}));
  manager.stop();
  log.clear();
  manager.cameraFramesAvailable(frames);
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(PluginManagerFixture, DeinitializeAllReachesEveryPlugin) {
  ASSERT_TRUE(manager.registerPlugin(plugin("p")).succeeded());
  ASSERT_TRUE(manager.registerPlugin(plugin("q", /*enabled=*/false)).succeeded());
  log.clear();
  manager.deinitializeAll();
  Entries entries = log.entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (Entries{"p:deinitialize", "q:deinitialize"}));
}

TEST_F(PluginManagerFixture, HookRemovingItsOwnPluginIsNotWaitedFor) {
  auto p = plugin("p");
  ASSERT_TRUE(manager.registerPlugin(p).succeeded());
  manager.start(0);
  p->onFrames = [&](std::vector<ManagedCameraFrame>&) { manager.removePlugin("p"); };
  std::vector<ManagedCameraFrame> frames = twoFrames();
  manager.cameraFramesAvailable(frames);
  EXPECT_EQ(manager.getPlugin("p"), nullptr);
  EXPECT_EQ(log.count("p:deinitialize"), 1);
}

TEST(PluginManagerConcurrency, OneIdentifierRegisteredFromTwoThreads) {
  for (int round = 0; round < 50; ++round) {
    CallLog log;
    TestPluginDelegate delegate;
    PluginManagerInternal manager(&delegate, 0);
    auto first = std::make_shared<RecordingPlugin>("same", log);
    auto second = std::make_shared<RecordingPlugin>("same", log);
    // Slow initialisation widens the window in which the identifier is taken but not stored.
    first->onInitialize = [] { std::this_thread::yield(); };
    second->onInitialize = [] { std::this_thread::yield(); };
    std::promise<void> go;
    std::shared_future<void> ready = go.get_future().share();
    auto registerOne = [&](std::shared_ptr<RecordingPlugin> plugin) {
      ready.wait();
      return manager.registerPlugin(plugin);
    };
    auto a = std::async(std::launch::async, registerOne, first);
    auto b = std::async(std::launch::async, registerOne, second);
    go.set_value();
    const sdk::CallStatus statusA = a.get();
    const sdk::CallStatus statusB = b.get();
    ASSERT_NE(statusA.succeeded(), statusB.succeeded()) << round;
    const sdk::CallStatus& refused = statusA.succeeded() ? statusB : statusA;
    EXPECT_EQ(refused.error.getCode(), 10003);
    EXPECT_EQ(log.count("same:initialize /plugins with runtime"), 1);
    EXPECT_EQ(manager.getPlugin("same"), statusA.succeeded() ? first : second);
  }
}

TEST(PluginManagerConcurrency, DeliveryDoesNotWaitForAnUpdateHeldInAPlugin) {
  CallLog log;
  TestPluginDelegate delegate;
  PluginManagerInternal manager(&delegate, 0);
  auto held = std::make_shared<RecordingPlugin>("held", log);
  auto other = std::make_shared<RecordingPlugin>("other", log);
  ASSERT_TRUE(manager.registerPlugin(held).succeeded());
  ASSERT_TRUE(manager.registerPlugin(other).succeeded());
  manager.start(0);
  Gate gate;
  held->onUpdate = [&] { gate.wait(); };
  std::thread renderLoop([&] { manager.update(); });
  gate.waitUntilEntered();

  // The update holds the registry lock inside "held"; the delivery must still go through.
  auto delivery = std::async(std::launch::async, [&] {
    std::vector<ManagedCameraFrame> frames = twoFrames();
    manager.cameraFramesAvailable(frames);
  });
  const bool delivered = delivery.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(delivered);
  EXPECT_EQ(held->framesSeen, 2);
  EXPECT_EQ(other->framesSeen, 2);
  gate.open();
  renderLoop.join();
  delivery.wait();
}

TEST(PluginManagerConcurrency, StopWaitsForDeliveriesInFlight) {
  CallLog log;
  TestPluginDelegate delegate;
  PluginManagerInternal manager(&delegate, 0);
  auto p = std::make_shared<RecordingPlugin>("p", log);
  ASSERT_TRUE(manager.registerPlugin(p).succeeded());
  manager.start(0);
  Gate gate;
  p->onFrames = [&](std::vector<ManagedCameraFrame>&) {
    gate.wait();
    log.add("p:frames done");
  };
  std::thread camera([&] {
    std::vector<ManagedCameraFrame> frames = twoFrames();
    manager.cameraFramesAvailable(frames);
  });
  gate.waitUntilEntered();
  std::thread stopper([&] { manager.stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log.count("p:stop"), 0);  // still waiting for the delivery
  gate.open();
  stopper.join();
  camera.join();
  const Entries entries = log.entries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2], "p:frames done");
  EXPECT_EQ(entries.back(), "p:stop");
}

TEST(PluginManagerConcurrency, RegistrationAndRemovalAgainstUpdatesAndDeliveries) {
  CallLog log;
  TestPluginDelegate delegate;
  delegate.running = true;
  PluginManagerInternal manager(&delegate, 0);
  manager.start(0);
  std::atomic<bool> done{false};
  std::thread renderLoop([&] {
    while (!done.load()) manager.update();
  });
  std::thread camera([&] {
    std::vector<ManagedCameraFrame> frames = twoFrames();
    while (!done.load()) manager.cameraFramesAvailable(frames);
  });
  for (int i = 0; i < 300; ++i) {
    const std::string id = "p" + std::to_string(i % 4);
    if (manager.getPlugin(id) != nullptr) {
      EXPECT_TRUE(manager.removePlugin(id).succeeded());
    } else {
      auto p = std::make_shared<RecordingPlugin>(id, log);
      p->setEnabled(i % 3 != 0);
      EXPECT_TRUE(manager.registerPlugin(p).succeeded());
    }
    if (auto p = manager.getPlugin("p1")) p->setEnabled(i % 2 == 0);
    if (i % 50 == 0) log.clear();
  }
  done = true;
  renderLoop.join();
  camera.join();
  manager.stop();
  manager.deinitializeAll();
}

// A service brought up by a plugin adds itself as an observer from inside the notification,
// while another thread adds and removes observers: both must take the manager's two locks in
// one order, or the two threads can wait on each other for good.
TEST(PluginManagerConcurrency, ObserverAddedFromANotificationWhileAnotherThreadObserves) {
  CallLog log;
  TestPluginDelegate delegate;
  PluginManagerInternal manager(&delegate, 0);
  RecordingPluginObserver inner("inner", log);
  RecordingPluginObserver watcher("watcher", log);
  struct BringsUpAService : sdk::PluginManagerObserver {
    PluginManagerInternal& manager;
    sdk::PluginManagerObserver& service;
    BringsUpAService(PluginManagerInternal& m, sdk::PluginManagerObserver& s)
        : manager(m), service(s) {}
    void pluginAdded(sdk::Plugin&) override { bringUp(); }
    void pluginRemoved(sdk::Plugin&) override {}
    void pluginEnabled(sdk::Plugin&) override { bringUp(); }
    void pluginDisabled(sdk::Plugin&) override {}
    void bringUp() {
      manager.addObserver(&service);
      manager.removeObserver(&service);
    }
  } bringsUp(manager, inner);
  manager.addObserver(&bringsUp);
  std::atomic<bool> done{false};
  std::thread observing([&] {
    while (!done.load()) {
      manager.addObserver(&watcher);
      manager.removeObserver(&watcher);
    }
  });
  for (int i = 0; i < 200; ++i) {
    const std::string id = "p" + std::to_string(i);
    auto p = std::make_shared<RecordingPlugin>(id, log);
    p->setEnabled(i % 2 == 0);
    EXPECT_TRUE(manager.registerPlugin(p).succeeded());
    p->setEnabled(i % 2 != 0);
    manager.update();
    if (i % 50 == 0) log.clear();
  }
  done = true;
  observing.join();
  manager.removeObserver(&bringsUp);
  manager.deinitializeAll();
}

}  // namespace
}  // namespace zentavio::universal_sdk
