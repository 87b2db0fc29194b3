/*
 * Checks the device-motion path from platform module through interface and service to observers,
 * and the handover to a plugin's own module. The first tests use the interface and module alone;
 * the fixture tests add a service without a plugin manager, and the last ones a real plugin
 * manager. Sensor calls are checked as an ordered log of names, and events by the first matrix
 * element, which serves as a tag. Everything runs on the test's thread, so results can be compared
 * straight after each call.
 */
#include "sdk/core/device_motion_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/core/call_log_test_support.h"
#include "sdk/core/platform_device_motion_module.h"
#include "sdk/core/plugin.h"
#include "sdk/core/plugin_manager_internal.h"
#include "sdk/core/plugin_test_support.h"
#include "sdk/core/universal_device_motion_interface.h"

namespace zentavio::universal_sdk {
namespace {

using sdk::testing::CallLog;

// Only element 0 carries the tag; make_shared zeroes the other fifteen. A tag of 2 sent through
// the service shows up as 2 in an observer's list.
sdk::DeviceRotationEvent rotationEvent(float first) {
  auto matrix = std::make_shared<float[]>(16);
  matrix[0] = first;
  return sdk::DeviceRotationEvent(matrix);
}

// A platform module that records the sensor calls and completes start and stop with true.
class RecordingMotionModule : public sdk::PlatformDeviceMotionModule {
 public:
  // Keeps a reference, so the log must be declared before the module and outlive it.
  explicit RecordingMotionModule(CallLog& log) : log_(log) {}
  void connect() override { doConnect(); }
  void disconnect() override { doDisconnect(); }
  // Only rotation calls are logged. Orientation calls fall through to the base class and leave no
  // entry, so the expected logs list rotation alone.
  void setupRotation() override { log_.add("setupRotation"); }
  void startRotation(std::function<void(bool)> completion) override {
    log_.add("startRotation");
    // Completes inside the call, so no test has to wait for a start or stop.
    completion(true);
  }
  void stopRotation(std::function<void(bool)> completion) override {
    log_.add("stopRotation");
    completion(true);
  }
  void teardownRotation() override { log_.add("teardownRotation"); }

 private:
  CallLog& log_;
};

// A module left at the base's defaults.
class DefaultMotionModule : public sdk::PlatformDeviceMotionModule {
 public:
  void connect() override { doConnect(); }
  void disconnect() override { doDisconnect(); }
};

// Reduces each rotation event to its tag, so order and loss can be checked with one vector
// comparison; orientation events are only counted.
class RecordingMotionObserver : public DeviceMotionServiceObserver {
 public:
  void rotationEventAvailable(const sdk::DeviceRotationEvent& event) override {
    rotations.push_back(event.getMatrix()[0]);
  }
  void orientationEventAvailable(const sdk::DeviceOrientationEvent&) override { ++orientations; }
  std::vector<float> rotations;
  int orientations = 0;
};

// The interface with a recording module connected, and a set-up service without a plugin
// manager.
class DeviceMotionServiceTest : public ::testing::Test {
 protected:
  DeviceMotionServiceTest()
      : interface_(std::make_shared<UniversalDeviceMotionInterface>()), module_(log_) {
    // Attached and connected before the service exists, so its first acquire already finds the
    // sensor handlers bound.
    module_.attachInterface(interface_.get());
    module_.connect();
    // With a null plugin manager doSetup and the destructor skip the observer calls, which leaves
    // the sensor logic on its own.
    service_ = std::make_unique<DeviceMotionService>(nullptr, nullptr, interface_);
    service_->setup();
    service_->addObserver(&observer_);
  }
  ~DeviceMotionServiceTest() override {
    // The destruction test resets service_ itself, so it may be null here. Otherwise the observer
    // has to leave now: it is declared after the service and is destroyed before it.
    if (service_) service_->removeObserver(&observer_);
  }

  // Declared first because module_ refers to it. The service comes after the module, so the stop
  // and teardown it issues when destroyed still reach a live module and log.
  CallLog log_;
  std::shared_ptr<UniversalDeviceMotionInterface> interface_;
  RecordingMotionModule module_;
  std::unique_ptr<DeviceMotionService> service_;
  RecordingMotionObserver observer_;
};

TEST(PlatformDeviceMotionInterfaceTest, CommonLifecycleThrowsWithItsFixedMessage) {
  UniversalDeviceMotionInterface motion;
  // The calls go through the base type, as code that knows only the common lifecycle would make
  // them.
  PlatformInterfaceLifecycle& lifecycle = motion;
  const std::string head = "PlatformDeviceMotionInterface::";
  // Compared letter for letter, so any change to this wording must match the thrown text.
  const std::string middle =
      " is not supposed to be called since this interface handles multipe sensor types. Please "
      "use the ";
  struct Case {
    const char* operation;
    std::function<void()> call;
    const char* ending;
  };
  // The ending differs within the list: the first three operations expect "method defineds", the
  // last four "methods defined". For "stop" the message starts with
  // "PlatformDeviceMotionInterface::stop is not supposed to be called".
  const std::vector<Case> cases = {
      {"setup", [&] { lifecycle.setup(); }, "method defineds in this class."},
      {"start", [&] { lifecycle.start([](bool) {}); }, "method defineds in this class."},
      {"update", [&] { lifecycle.update(); }, "method defineds in this class."},
      {"beginRender", [&] { lifecycle.beginRender(); }, "methods defined in this class."},
      {"endRender", [&] { lifecycle.endRender(); }, "methods defined in this class."},
      {"stop", [&] { lifecycle.stop([](bool) {}); }, "methods defined in this class."},
      {"teardown", [&] { lifecycle.teardown(); }, "methods defined in this class."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    try {
      c.call();
      // Reached only when the call returned normally. The failure is not fatal, so the remaining
      // operations are still checked.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      // Compares contents and not pointers, because the right-hand side is a std::string.
      EXPECT_EQ(error.what(), head + c.operation + middle + c.ending);
    }
  }
}

TEST(PlatformDeviceMotionInterfaceTest, UnboundHandlersDropTheCallAndItsCompletion) {
  UniversalDeviceMotionInterface motion;
  int completions = 0;
  motion.setupRotationSensor();
  motion.startRotationSensor([&](bool) { ++completions; });
  motion.stopOrientationSensor([&](bool) { ++completions; });
  motion.teardownRotationSensor();
  // An unbound start or stop does not even report false, so a caller must not wait for its
  // completion.
  EXPECT_EQ(completions, 0);
  // No event handler: the event reaches nobody.
  motion.onDeviceRotationEvent(rotationEvent(1.0f));
}

TEST(PlatformDeviceMotionModuleTest, DefaultsDropCompletionsAndDisconnectKeepsTeardown) {
  UniversalDeviceMotionInterface motion;
  DefaultMotionModule module;
  module.attachInterface(&motion);
  module.connect();
  int completions = 0;
  motion.startOrientationSensor([&](bool) { ++completions; });
  motion.stopOrientationSensor([&](bool) { ++completions; });
  motion.startRotationSensor([&](bool) { ++completions; });
  EXPECT_EQ(completions, 0);
  // Shows that a handler was bound, so the zero above comes from the module's default start
  // dropping the completion and not from a missing handler.
  EXPECT_TRUE(motion.hasRotationStartHandler());
  module.disconnect();
  EXPECT_FALSE(motion.hasRotationStartHandler());
  // Disconnecting removes the start handler but leaves this one bound, so a sensor can still be
  // torn down afterwards.
  EXPECT_TRUE(motion.hasRotationTeardownHandler());
}

TEST(PlatformDeviceMotionModuleTest, EventsWithoutAnInterfaceAreDropped) {
  DefaultMotionModule module;
  // Sent with no interface attached: the call must return quietly, and the event is not stored for
  // later, as the final list holds only 2.
  module.sendDeviceRotationEvent(rotationEvent(1.0f));
  UniversalDeviceMotionInterface motion;
  std::vector<float> seen;
  motion.setRotationEventHandler(
      [&](sdk::DeviceRotationEvent event) { seen.push_back(event.getMatrix()[0]); });
  // Attaching is enough for events to flow; connect is never called in this test.
  module.attachInterface(&motion);
  module.sendDeviceRotationEvent(rotationEvent(2.0f));
  EXPECT_EQ(seen, std::vector<float>{2.0f});
}

TEST_F(DeviceMotionServiceTest, SetUpDisabledAndAcquiringTwiceSetsUpOnce) {
  EXPECT_EQ(service_->getState(), Service::kStateDisabled);
  EXPECT_EQ(service_->getName(), "device_motion");
  service_->acquireRotationSensor(false);
  // The kind is already in use, so this call returns before it looks at startNow: one set-up in
  // the log and no start.
  service_->acquireRotationSensor(true);
  EXPECT_EQ(log_.entries(), std::vector<std::string>{"setupRotation"});
  EXPECT_TRUE(service_->isRotationInUse());
  EXPECT_FALSE(service_->isRotationRunning());
}

TEST_F(DeviceMotionServiceTest, AcquireStartsWhileDisabledAndEnableFollowsDisable) {
  // The service is still disabled here; the start comes from the acquire itself.
  service_->acquireRotationSensor(true);
  EXPECT_TRUE(service_->isRotationRunning());
  service_->disable();
  EXPECT_FALSE(service_->isRotationRunning());
  // doDisable puts the mark back to false after the stop, and this is what lets the enable below
  // start the sensor again.
  EXPECT_FALSE(service_->isRotationSuspended());
  service_->enable();
  EXPECT_TRUE(service_->isRotationRunning());
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"setupRotation", "startRotation",
                                                      "stopRotation", "startRotation"}));
}

TEST_F(DeviceMotionServiceTest, AReleasedSensorWaitsForTheNextAcquire) {
  service_->acquireRotationSensor(true);
  service_->releaseRotationSensor();
  // Unlike a disable, releasing a running sensor leaves the mark raised.
  EXPECT_TRUE(service_->isRotationSuspended());
  log_.clear();
  // doEnable passes the kind over, since it is no longer in use and is also marked suspended.
  service_->enable();
  EXPECT_TRUE(log_.entries().empty());
  // Set-up runs again because the release tore the sensor down, and the start clears the mark.
  service_->acquireRotationSensor(true);
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"setupRotation", "startRotation"}));
  EXPECT_FALSE(service_->isRotationSuspended());
  // Releasing what is not in use does nothing.
  service_->releaseOrientationSensor();
}

TEST_F(DeviceMotionServiceTest, EventsReachObserversOnlyWhileRotationIsAcquired) {
  // No handler is installed before the acquire, so tag 1 is lost. Tag 4 is lost in the same way,
  // because the release replaces the handler with an empty one.
  interface_->onDeviceRotationEvent(rotationEvent(1.0f));
  service_->acquireRotationSensor(true);
  interface_->onDeviceRotationEvent(rotationEvent(2.0f));
  interface_->onDeviceRotationEvent(rotationEvent(3.0f));
  service_->releaseRotationSensor();
  interface_->onDeviceRotationEvent(rotationEvent(4.0f));
  EXPECT_EQ(observer_.rotations, (std::vector<float>{2.0f, 3.0f}));
}

TEST_F(DeviceMotionServiceTest, DestructionStopsAndTearsDownWhatIsInUse) {
  service_->acquireRotationSensor(true);
  log_.clear();
  // Done by hand because the service goes before the fixture's destructor, which then skips its
  // own removal.
  service_->removeObserver(&observer_);
  service_.reset();
  // The order matters: a running sensor is stopped before it is torn down.
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"stopRotation", "teardownRotation"}));
  interface_->onDeviceRotationEvent(rotationEvent(1.0f));  // no handler left (ASan)
}

// A plugin that feeds its own device motion.
class MotionInputPlugin : public sdk::Plugin {
 public:
  MotionInputPlugin() : sdk::Plugin("com.example.motion") {}
  void initialize(std::string, sdk::PluginParameterCollection&) override {
    // The module exists only once initialize has run, so the service can find it in pluginAdded
    // only if registration initializes the plugin first.
    setDeviceMotionInputPluginModule(std::make_unique<sdk::DeviceMotionInputPluginModule>());
  }
};

TEST(DeviceMotionServicePluginTest, AnInputPluginPausesThePlatformSensors) {
  CallLog log;
  auto motion = std::make_shared<UniversalDeviceMotionInterface>();
  // Declared before the service and so destroyed after it: the release in the service's destructor
  // still calls into this module.
  RecordingMotionModule module(log);
  module.attachInterface(motion.get());
  module.connect();
  PluginManagerInternal plugins(nullptr, 0);
  DeviceMotionService service(nullptr, &plugins, motion);
  service.setup();
  service.enable();
  RecordingMotionObserver observer;
  service.addObserver(&observer);
  // Enabling had nothing in use to start, so this acquire makes the only start; clearing the log
  // then leaves just what the plugin causes.
  service.acquireRotationSensor(true);
  log.clear();

  auto plugin = std::make_shared<MotionInputPlugin>();
  ASSERT_TRUE(plugins.registerPlugin(plugin).succeeded());
  EXPECT_EQ(log.entries(), std::vector<std::string>{"stopRotation"});
  // The handover stops the sensor without passing through the service's disable, so its state does
  // not change.
  EXPECT_EQ(service.getState(), Service::kStateEnabled);
  // Sent from the plugin's module, past the platform, yet it arrives although the platform sensor
  // is stopped.
  plugin->getDeviceMotionInputPluginModule()->sendRotationEvent(rotationEvent(5.0f));
  EXPECT_EQ(observer.rotations, std::vector<float>{5.0f});

  ASSERT_TRUE(plugins.removePlugin("com.example.motion").succeeded());
  // The log was not cleared in between, so the earlier stop is still there and the removal added
  // one start.
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"stopRotation", "startRotation"}));
  EXPECT_EQ(service.getState(), Service::kStateEnabled);
  // The observer is destroyed before the service, so it must leave the list first.
  service.removeObserver(&observer);
}

// The plugin manager forwards the service's events to its enabled plugins while it runs.
class RotationPlugin : public sdk::Plugin {
 public:
  explicit RotationPlugin(std::string identifier) : sdk::Plugin(std::move(identifier)) {}
  // Called by the plugin manager, not by the service; the plugin is never an observer itself.
  void deviceMotionEvent(const sdk::DeviceRotationEvent& event) override {
    rotations.push_back(event.getMatrix()[0]);
  }
  std::vector<float> rotations;
};

TEST(DeviceMotionServicePluginTest, ThePluginManagerForwardsEventsWhileStarted) {
  auto motion = std::make_shared<UniversalDeviceMotionInterface>();
  PluginManagerInternal plugins(nullptr, 0);
  DeviceMotionService service(nullptr, &plugins, motion);
  service.setup();
  // A second link between the two: setup made the service an observer of the plugin manager, and
  // this makes the manager an observer of the service's events.
  service.addObserver(&plugins);
  auto enabled = std::make_shared<RotationPlugin>("com.example.enabled");
  auto disabled = std::make_shared<RotationPlugin>("com.example.disabled");
  // Switched off before registration, so this plugin is never enabled while events flow.
  disabled->setEnabled(false);
  ASSERT_TRUE(plugins.registerPlugin(enabled).succeeded());
  ASSERT_TRUE(plugins.registerPlugin(disabled).succeeded());
  service.acquireRotationSensor(true);
  motion->onDeviceRotationEvent(rotationEvent(1.0f));  // not started: gate closed
  plugins.start(0);
  motion->onDeviceRotationEvent(rotationEvent(2.0f));
  plugins.stop();
  motion->onDeviceRotationEvent(rotationEvent(3.0f));
  // Tag 1 came before start and tag 3 after stop, so only 2 gets through, although the sensor
  // stayed acquired for all three.
  EXPECT_EQ(enabled->rotations, std::vector<float>{2.0f});
  EXPECT_TRUE(disabled->rotations.empty());
  // The service was declared after the plugin manager and is destroyed first; it should not go
  // while the manager is still on its list.
  service.removeObserver(&plugins);
}

}  // namespace
}  // namespace zentavio::universal_sdk
