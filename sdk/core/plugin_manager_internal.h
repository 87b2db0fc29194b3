#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/fnv1a_hash.h"
#include "common/observer_manager.h"
#include "sdk/core/camera_service_observer.h"
#include "sdk/core/device_motion_service.h"
#include "sdk/core/plugin.h"
#include "sdk/core/plugin_manager.h"
#include "sdk/core/plugin_parameter_collection.h"
#include "sdk/core/service_manager.h"

namespace zentavio::universal_sdk {

// What the plugin manager asks of the SDK object that owns it.
class PluginManagerInternalDelegate {
 public:
  virtual ~PluginManagerInternalDelegate() = default;
  // The folder handed to every plugin at registration.
  virtual std::string getPluginDirectory() = 0;
  // The platform's parameter handles, read at the moment of the call.
  virtual PluginParameterCollectionInternal createPluginParameterCollection() = 0;
  // True while the SDK runs: a plugin registered then is started at once, and a removed one
  // is stopped.
  virtual bool isRunning() = 0;
  // A plugin about to be stored and announced, called without any lock of the manager held (the
  // SDK brings up the services the plugin needs here).
  virtual void pluginRegistering(sdk::Plugin& /*plugin*/) {}
};

// The registry of one SDK object's plugins: registers and removes plugins under their
// identifiers, initialises them, starts and stops them with the SDK and with their own enabled
// flags (a change of the flag takes effect at the next update), drives their per-frame hooks
// and forwards the camera service's deliveries to them.
//
// Threads: pluginMutex_ (recursive) guards the registry, the reserved identifiers and the two
// lists; the lifecycle calls, update and finishUpdate run under it, through
// forEachEnabledPlugin. Registration and removal come from application threads, update from the
// render loop, deliveries from the camera (and sensor) threads. A delivery does not take
// pluginMutex_: it walks a copy of the registry published under pluginMutex_ whenever the
// registry changes, so it never waits for an update held inside a plugin. Before a plugin is
// stopped or deinitialised it is silenced (no new deliveries reach it) and the manager waits
// for its hooks running on other threads; stop() closes the gates and waits for every
// delivery in flight. A hook that removes its own plugin is not waited for.
// Observers are called under their list's mutex and never under pluginMutex_: an observer may
// stop the camera, which waits for the frame in progress, whose tick takes pluginMutex_. The
// lock order is the observer list's mutex, then pluginMutex_; the list is taken whole by
// registration, removal and addObserver (whose replay therefore hears a plugin exactly once),
// and only tried by update, which leaves a changed flag to a later update while another thread
// holds the list. So a plugin's lifecycle hooks (run under pluginMutex_) must not register or
// remove plugins or observers.
class PluginManagerInternal : public sdk::PluginManager,
                              public ServiceManagerObserver,
                              public common_code::ObserverManager<sdk::PluginManagerObserver>,
                              public CameraServiceObserver,
                              public DeviceMotionServiceObserver {
 public:
  static constexpr const char* kErrorDomain = "com.zentavio.plugin";

  // The delegate (not owned, may be null in tests: then no directory, an empty parameter
  // collection and a stopped SDK) and the SDK option given to every plugin.
  PluginManagerInternal(PluginManagerInternalDelegate* delegate, int sdkOption);
  ~PluginManagerInternal() override;
  PluginManagerInternal(const PluginManagerInternal&) = delete;
  PluginManagerInternal& operator=(const PluginManagerInternal&) = delete;

  // Fails with 10001 (null), 10002 (no identifier) or 10003 (identifier registered or being
  // registered); otherwise initialises the plugin (once), gives it the SDK option, starts it
  // with 0 while the SDK runs, stores it and tells the observers.
  sdk::CallStatus registerPlugin(std::shared_ptr<sdk::Plugin> plugin) override;
  // Fails with 10004 for an unknown identifier; otherwise tells the observers, stops the
  // plugin while the SDK runs, deinitialises it and drops it.
  sdk::CallStatus removePlugin(const std::string& identifier) override;
  std::shared_ptr<sdk::Plugin> getPlugin(const std::string& identifier) override;
  // The observer list's add (the new observer hears pluginAdded for every enabled plugin) and
  // remove.
  void addObserver(sdk::PluginManagerObserver* observer) override;
  void removeObserver(sdk::PluginManagerObserver* observer) override;

  // Opens the forwarding gates, then starts every enabled plugin with the value.
  void start(int value);
  // Closes the gates, waits for deliveries in flight, then stops every enabled plugin.
  void stop();
  // Reconciles the plugins' enabled flags (start and pluginEnabled, or stop and
  // pluginDisabled, for a changed flag; a change waits for a later update while another thread
  // holds the observer list), then updates every enabled plugin.
  void update();
  void finishUpdate(sdk::RecognizedTargetsBucket& bucket);
  // Deinitialises every registered plugin, enabled or not (the SDK object's destructor).
  void deinitializeAll();
  // Calls visit for every registered plugin whose flag is set, in registry order, under
  // pluginMutex_. Every call this manager makes on all enabled plugins goes through it.
  void forEachEnabledPlugin(const std::function<void(std::shared_ptr<sdk::Plugin>&)>& visit);

  bool isForwardingCameraFrames() const { return forwardCameraFrames_.load(); }
  bool isForwardingDeviceMotion() const { return forwardDeviceMotion_.load(); }

  // ServiceManagerObserver: follows the "camera" service's deliveries and the "device_motion"
  // service's events while they exist.
  void serviceAdded(const std::string& name, Service* service) override;
  bool canRemoveService(const std::string& name) override;
  void serviceRemoved(const std::string& name, Service* service) override;

  // CameraServiceObserver: while the gate is open, every enabled plugin gets
  // prepareCameraFrames then cameraFramesAvailable, one plugin after the other.
  void cameraFramesAvailable(std::vector<sdk::ManagedCameraFrame>& frames) override;
  // DeviceMotionServiceObserver: while the device-motion gate is open, every enabled plugin
  // gets the event, one plugin after the other, on the sensor's thread.
  void rotationEventAvailable(const sdk::DeviceRotationEvent& event) override;
  void orientationEventAvailable(const sdk::DeviceOrientationEvent& event) override;

 protected:
  void didAddObserver(sdk::PluginManagerObserver* observer) override;

  // Calls hook on every enabled plugin of the published registry copy while gate is open,
  // skipping silenced plugins, without pluginMutex_.
  void deliverToEnabledPlugins(const std::atomic<bool>& gate,
                               const std::function<void(sdk::Plugin&)>& hook);

 private:
  using Registry =
      std::unordered_map<std::string, std::shared_ptr<sdk::Plugin>, common_code::Fnv1aHash>;
  using PluginList = std::vector<std::shared_ptr<sdk::Plugin>>;

  // Publishes a copy of the registry for deliveries; pluginMutex_ held.
  void publishRegistry();
  std::shared_ptr<const PluginList> publishedRegistry() const;
  bool isRegistered(const sdk::Plugin* plugin) const;  // pluginMutex_ held

  // Stops deliveries to the plugin and waits for its hooks running on other threads.
  void silence(sdk::Plugin* plugin);
  void unsilence(sdk::Plugin* plugin);
  // Waits for every delivery hook running on another thread.
  void waitForDeliveries();

  PluginManagerInternalDelegate* delegate_;  // not owned
  const int sdkOption_;

  mutable std::recursive_mutex pluginMutex_;  // guards the five fields below
  Registry plugins_;
  std::unordered_set<std::string> reservedIdentifiers_;  // registrations in progress
  PluginList enabledPlugins_;
  PluginList disabledPlugins_;
  PluginList updateBuffer_;  // the registry copy of update, kept for its capacity

  mutable std::mutex publishedMutex_;  // guards published_
  std::shared_ptr<const PluginList> published_;

  std::atomic<bool> forwardCameraFrames_{false};
  std::atomic<bool> forwardDeviceMotion_{false};

  std::mutex deliveryMutex_;  // guards the two fields below
  std::condition_variable deliveryFinished_;
  std::vector<std::pair<std::thread::id, const sdk::Plugin*>> runningHooks_;
  std::set<const sdk::Plugin*> silenced_;
};

}  // namespace zentavio::universal_sdk
