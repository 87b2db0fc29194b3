/*
 * Checks how a plugin keeps its modules in slots and how a frame-input module calls the handlers
 * bound to it. The plugin tests put modules into slots and then compare what iteration visits,
 * what the getters return and in which order modules are deleted. Deletion is observed through a
 * shared string log that each recorded module writes to from its destructor, so the log has to be
 * declared before the plugin that owns the modules. The last test widens the protected plugin side
 * of the frame-input module and drives it directly.
 */
#include "sdk/core/plugin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zentavio::sdk {
namespace {

// A module of kind Base that writes its name into `log` when it is deleted.
template <typename Base>
class RecordedModule : public Base {
 public:
  RecordedModule(std::vector<std::string>& log, std::string name, bool enabled = true)
      : Base(enabled), log_(log), name_(std::move(name)) {}
  // Runs when the owner lets go of the module, so an entry in the log marks the moment of
  // deletion. The log is held by reference and must outlive the module.
  ~RecordedModule() override { log_.push_back(name_); }

 private:
  std::vector<std::string>& log_;
  std::string name_;
};

// Collects the addresses of the modules that iteration hands out, in visiting order. The pointers
// are not owned and dangle once a slot is replaced or the plugin is destroyed.
std::vector<PluginModule*> visited(const Plugin& plugin) {
  std::vector<PluginModule*> modules;
  plugin.iteratePluginModules([&](PluginModule& module) { modules.push_back(&module); });
  return modules;
}

TEST(PluginTest, FreshPluginIsEnabledAndHasNoModules) {
  Plugin plugin("com.example.plugin");
  EXPECT_EQ(plugin.getIdentifier(), "com.example.plugin");
  EXPECT_TRUE(plugin.isEnabled());
  EXPECT_TRUE(plugin.canRunWithOtherPlugins());
  EXPECT_TRUE(plugin.canRunModulesTogether());
  EXPECT_EQ(plugin.getImageTrackingPluginModule(), nullptr);
  EXPECT_EQ(plugin.getInstantTrackingPluginModule(), nullptr);
  EXPECT_EQ(plugin.getObjectTrackingPluginModule(), nullptr);
  EXPECT_EQ(plugin.getARBridgePluginModule(), nullptr);
  EXPECT_EQ(plugin.getCameraFrameInputPluginModule(), nullptr);
  EXPECT_EQ(plugin.getDeviceMotionInputPluginModule(), nullptr);
  EXPECT_EQ(plugin.getRenderingPluginModule(), nullptr);
  EXPECT_TRUE(visited(plugin).empty());
  plugin.setEnabled(false);
  EXPECT_FALSE(plugin.isEnabled());
}

TEST(PluginTest, ReplacingATrackingModuleDeletesTheOldOneAndKeepsOneEntry) {
  std::vector<std::string> deleted;
  Plugin plugin("p");
  plugin.setImageTrackingPluginModule(
      std::make_unique<RecordedModule<ImageTrackingPluginModule>>(deleted, "old"));
  auto replacement = std::make_unique<RecordedModule<ImageTrackingPluginModule>>(deleted, "new");
  // The raw address is taken before the move, because the unique_ptr is null afterwards.
  ImageTrackingPluginModule* expected = replacement.get();
  plugin.setImageTrackingPluginModule(std::move(replacement));
  EXPECT_EQ(deleted, std::vector<std::string>{"old"});
  EXPECT_EQ(plugin.getImageTrackingPluginModule(), expected);
  EXPECT_EQ(visited(plugin), std::vector<PluginModule*>{expected});

  // Setting null empties the slot and deletes its module, so the log grows from "old" to "old",
  // "new".
  plugin.setImageTrackingPluginModule(nullptr);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(deleted, (std::vector<std::string>{"old", "new"}));
  EXPECT_EQ(plugin.getImageTrackingPluginModule(), nullptr);
  EXPECT_TRUE(visited(plugin).empty());
}

TEST(PluginTest, DisabledModuleStaysInItsSlotButIsNotVisited) {
  std::vector<std::string> deleted;
  Plugin plugin("p");
  auto instant = std::make_unique<InstantTrackingPluginModule>(/*enabled=*/false);
  auto object = std::make_unique<ObjectTrackingPluginModule>();
  InstantTrackingPluginModule* instantModule = instant.get();
  ObjectTrackingPluginModule* objectModule = object.get();
  plugin.setInstantTrackingPluginModule(std::move(instant));
  plugin.setObjectTrackingPluginModule(std::move(object));
  EXPECT_EQ(plugin.getInstantTrackingPluginModule(), instantModule);
  EXPECT_EQ(visited(plugin), std::vector<PluginModule*>{objectModule});
  // The flag is changed on the module itself, without setting the slot again, and the next
  // iteration must pick it up: one visited module becomes two.
  instantModule->setEnabled(true);
  EXPECT_EQ(visited(plugin).size(), 2u);
}

TEST(PluginTest, DestructionDeletesFromTheRenderingSlotToTheImageTrackingSlot) {
  std::vector<std::string> deleted;
  {
    // The inner block ends the plugin's life before the log is compared, while the log outside it
    // survives to receive the destructors' entries.
    Plugin plugin("p");
    // Filled in another order than the slots, so the order of deletion is the plugin's own.
    plugin.setRenderingPluginModule(
        std::make_unique<RecordedModule<RenderingPluginModule>>(deleted, "rendering"));
    plugin.setImageTrackingPluginModule(
        std::make_unique<RecordedModule<ImageTrackingPluginModule>>(deleted, "image"));
    plugin.setDeviceMotionInputPluginModule(
        std::make_unique<RecordedModule<DeviceMotionInputPluginModule>>(deleted, "motion"));
    plugin.setObjectTrackingPluginModule(
        std::make_unique<RecordedModule<ObjectTrackingPluginModule>>(deleted, "object"));
    plugin.setCameraFrameInputPluginModule(
        std::make_unique<RecordedModule<CameraFrameInputPluginModule>>(deleted, "camera"));
    plugin.setInstantTrackingPluginModule(
        std::make_unique<RecordedModule<InstantTrackingPluginModule>>(deleted, "instant"));
    plugin.setARBridgePluginModule(
        std::make_unique<RecordedModule<ARBridgePluginModule>>(deleted, "bridge"));
    // All seven slots are filled with enabled modules, yet three are expected: iteration leaves
    // out the rendering, motion, camera and bridge slots.
    EXPECT_EQ(visited(plugin).size(), 3u);  // the three tracking modules
    // Moving a module into an empty slot must not delete anything, so every later entry comes from
    // the plugin's destruction.
    EXPECT_TRUE(deleted.empty());
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{"rendering", "motion", "camera", "bridge", "object",
                                               "instant", "image"}));
}

// A frame-input module whose plugin side is reachable from the test.
class TestInputModule : public CameraFrameInputPluginModule {
 public:
  using CameraFrameInputPluginModule::deliverCameraFrame;
  using CameraFrameInputPluginModule::notifyCameraToSurfaceAngle;
  using CameraFrameInputPluginModule::notifyService;
  using CameraFrameInputPluginModule::notifyServiceState;
};

TEST(CameraFrameInputPluginModuleTest, CallsTheBoundHandlersAndNothingWithoutThem) {
  TestInputModule module;
  // Unbound: nothing happens.
  CameraFrame frame;
  // Calling an empty std::function throws std::bad_function_call, so these four calls pass only if
  // the module checks for a handler first.
  module.notifyService();
  module.deliverCameraFrame(frame);
  module.notifyServiceState(true);
  module.notifyCameraToSurfaceAngle(90.0f);

  std::vector<std::string> calls;
  module.setServiceNotificationHandler([&] { calls.push_back("service"); });
  module.setCameraFrameHandler(
      [&](CameraFrame& f) { calls.push_back("frame " + std::to_string(f.id)); });
  module.setServiceStateHandler([&](bool on) { calls.push_back(on ? "state on" : "state off"); });
  // The cast to int keeps the text short: std::to_string(270.0f) would give "270.000000".
  module.setCameraToSurfaceAngleHandler(
      [&](float angle) { calls.push_back("angle " + std::to_string(static_cast<int>(angle))); });
  // The handler reads the id when it is called, so the delivery below logs "frame 7".
  frame.id = 7;
  module.notifyService();
  module.deliverCameraFrame(frame);
  module.notifyServiceState(false);
  module.notifyCameraToSurfaceAngle(270.0f);
  // The whole list is compared, so a replay of the earlier unbound calls would show up as extra
  // entries such as "state on" or "angle 90".
  EXPECT_EQ(calls, (std::vector<std::string>{"service", "frame 7", "state off", "angle 270"}));
}

}  // namespace
}  // namespace zentavio::sdk
