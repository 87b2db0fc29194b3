/*
 * These tests drive the plugin manager from the test's own thread and compare what it did with
 * exact lists of log entries. Plugins and observers write to one shared log, so a single
 * comparison covers the order of calls between them as well as the calls themselves. Tests clear
 * the log after their set-up wherever registration entries would get in the way. The fixture gives
 * each test a new manager, so no registration or open gate carries over from one test to the next.
 */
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

// Appears in the expected entry "p:setSdkOption 3", so the two must change together.
constexpr int kSdkOption = 3;

// The size matters: it is the 2 in the expected "p:prepare 2" and "p:frames 2".
std::vector<ManagedCameraFrame> twoFrames() {
  std::vector<ManagedCameraFrame> frames;
  frames.emplace_back(sdk::CameraFrame());
  frames.emplace_back(sdk::CameraFrame());
  return frames;
}

// The manager keeps a raw pointer to the delegate. Members are destroyed in reverse order, so the
// delegate must stay declared before the manager to outlive it.
struct PluginManagerFixture : ::testing::Test {
  CallLog log;
  TestPluginDelegate delegate;
  PluginManagerInternal manager{&delegate, kSdkOption};

  // The flag is set before registration, so registerPlugin files the plugin straight into the
  // matching list and the next update sees no change.
  std::shared_ptr<RecordingPlugin> plugin(const std::string& id, bool enabled = true) {
    auto p = std::make_shared<RecordingPlugin>(id, log);
    p->setEnabled(enabled);
    return p;
  }
};

TEST_F(PluginManagerFixture, RegistrationAndRemovalErrors) {
  ASSERT_TRUE(manager.registerPlugin(plugin("p1")).succeeded());
  auto duplicate = plugin("p1");
  // Drops the entries of the successful registration, so that the emptiness check below speaks for
  // the refused calls alone.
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
  // The same identifier must still lead to the first object, not to the refused one.
  EXPECT_NE(manager.getPlugin("p1"), duplicate);
  EXPECT_EQ(manager.getPlugin("p7"), nullptr);
}

TEST_F(PluginManagerFixture, RegisteringWhileRunningStartsThePluginBeforeObserversHear) {
  RecordingPluginObserver observer("o", log);
  manager.addObserver(&observer);
  delegate.running = true;
  ASSERT_TRUE(manager.registerPlugin(plugin("p")).succeeded());
  // The 0 comes from registerPlugin itself, which starts a plugin when the delegate reports a
  // running SDK; manager.start is not called here.
  EXPECT_EQ(log.entries(), (Entries{"p:initialize /plugins with runtime", "p:setSdkOption 3",
                                    "p:start 0", "o:added p"}));
  // The observer is a local and dies before the fixture's manager, so it must leave the list
  // first.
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
  // The plugin is already in the disabled list, which agrees with its flag, so nothing is
  // reconciled and the update hook skips it.
  manager.update();
  EXPECT_TRUE(log.entries().empty());

  p->setEnabled(true);
  EXPECT_TRUE(log.entries().empty());
  manager.update();
  // Reconciling comes before the update pass, so a newly enabled plugin is started and updated
  // within the same call.
  EXPECT_EQ(log.entries(), (Entries{"p:start 0", "o:enabled p", "p:update"}));

  log.clear();
  manager.update();
  EXPECT_EQ(log.entries(), (Entries{"p:update"}));

  log.clear();
  p->setEnabled(false);
  manager.update();
  // There is no "p:update" because the flag is already off when the update pass runs.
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
  // The second round registers "p" again, which also shows that removal frees the identifier.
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
    // Only the local pointer is left: the registry, both lists and the copy published for
    // deliveries have let go of the plugin.
    EXPECT_EQ(p.use_count(), 1);
  }
  manager.removeObserver(&observer);
}

TEST_F(PluginManagerFixture, FramesReachEnabledPluginsOnlyBetweenStartAndStop) {
  ASSERT_TRUE(manager.registerPlugin(plugin("p")).succeeded());
  ASSERT_TRUE(manager.registerPlugin(plugin("q", /*enabled=*/false)).succeeded());
  std::vector<ManagedCameraFrame> frames = twoFrames();
  log.clear();
  // Both gates begin closed, so even an enabled plugin gets no frames before start.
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
  // The registry is an unordered map, so the order in which plugins are visited is unspecified.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (Entries{"p:deinitialize", "q:deinitialize"}));
}

TEST_F(PluginManagerFixture, HookRemovingItsOwnPluginIsNotWaitedFor) {
  auto p = plugin("p");
  ASSERT_TRUE(manager.registerPlugin(p).succeeded());
  manager.start(0);
  // The hook runs on the thread that calls removePlugin. silence() ignores running hooks of its
  // own thread; if it counted this one, the wait could never end and the test would hang.
  p->onFrames = [&](std::vector<ManagedCameraFrame>&) { manager.removePlugin("p"); };
  std::vector<ManagedCameraFrame> frames = twoFrames();
  manager.cameraFramesAvailable(frames);
  EXPECT_EQ(manager.getPlugin("p"), nullptr);
  EXPECT_EQ(log.count("p:deinitialize"), 1);
}

}  // namespace
}  // namespace zentavio::universal_sdk
