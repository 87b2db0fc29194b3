#include "sdk/core/plugin_manager_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

std::vector<ManagedCameraFrame> twoFrames() {
  std::vector<ManagedCameraFrame> frames;
  frames.emplace_back(sdk::CameraFrame());
  frames.emplace_back(sdk::CameraFrame());
  return frames;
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

// An observer that waits, inside a registration's notification, for an update on another
// thread (the camera service stopping the camera waits for the frame in progress, whose tick
// updates the plugins): the update neither waits for the registration's locks nor loses the
// flag change it meets, which a later update takes up. Before the mend the update waited for
// the plugin lock the registration held.
TEST(PluginManagerConcurrency, AnObserverWaitingForAnUpdateDoesNotHoldItUp) {
  CallLog log;
  TestPluginDelegate delegate;
  PluginManagerInternal manager(&delegate, 0);
  auto toggled = std::make_shared<RecordingPlugin>("toggled", log);
  ASSERT_TRUE(manager.registerPlugin(toggled).succeeded());
  struct WaitsForATick : sdk::PluginManagerObserver {
    PluginManagerInternal& manager;
    std::atomic<bool> tickEnded{false};
    std::atomic<int> disabled{0};
    explicit WaitsForATick(PluginManagerInternal& m) : manager(m) {}
    void pluginAdded(sdk::Plugin& plugin) override {
      if (plugin.getIdentifier() != "new") return;
      auto tick = std::async(std::launch::async, [this] { manager.update(); });
      if (tick.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "An update waited for the registration notifying: deadlock\n");
        std::abort();
      }
      tickEnded = true;
    }
    void pluginRemoved(sdk::Plugin&) override {}
    void pluginEnabled(sdk::Plugin&) override {}
    void pluginDisabled(sdk::Plugin& plugin) override {
      if (plugin.getIdentifier() == "toggled") disabled.fetch_add(1);
    }
  } observer(manager);
  manager.addObserver(&observer);
  toggled->setEnabled(false);  // a change for the tick to meet
  ASSERT_TRUE(manager.registerPlugin(std::make_shared<RecordingPlugin>("new", log)).succeeded());
  EXPECT_TRUE(observer.tickEnded.load());
  // The change the busy tick left is taken up by the next update, once.
  manager.update();
  manager.update();
  EXPECT_EQ(observer.disabled.load(), 1);
  manager.removeObserver(&observer);
  manager.deinitializeAll();
}

}  // namespace
}  // namespace zentavio::universal_sdk
