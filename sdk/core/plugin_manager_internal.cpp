#include "sdk/core/plugin_manager_internal.h"

#include <algorithm>

#include "sdk/core/camera_service.h"
#include "sdk/core/service_names.h"

namespace zentavio::universal_sdk {

namespace {

using sdk::Plugin;
using PluginObservers = common_code::ObserverManager<sdk::PluginManagerObserver>;

sdk::CallStatus failure(int32_t code, std::string message) {
  return sdk::CallStatus(0, sdk::Error(code, PluginManagerInternal::kErrorDomain, message));
}

bool contains(const std::vector<std::shared_ptr<Plugin>>& list, const Plugin* plugin) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::shared_ptr<Plugin>& p) { return p.get() == plugin; });
}

void removeFrom(std::vector<std::shared_ptr<Plugin>>& list, const Plugin* plugin) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const std::shared_ptr<Plugin>& p) { return p.get() == plugin; }),
             list.end());
}

}  // namespace

PluginManagerInternal::PluginManagerInternal(PluginManagerInternalDelegate* delegate, int sdkOption)
    : delegate_(delegate), sdkOption_(sdkOption), published_(std::make_shared<PluginList>()) {
  plugins_.rehash(8);
  plugins_.max_load_factor(1.0f);
}

PluginManagerInternal::~PluginManagerInternal() {
  forwardCameraFrames_.store(false);
  forwardDeviceMotion_.store(false);
  waitForDeliveries();
}

sdk::CallStatus PluginManagerInternal::registerPlugin(std::shared_ptr<Plugin> plugin) {
  if (plugin == nullptr) {
    return failure(10001, "The given shared_ptr equals nullptr. This is not allowed");
  }
  const std::string identifier = plugin->getIdentifier();
  {
    std::lock_guard lock(pluginMutex_);
    if (identifier.empty()) return failure(10002, "Cannot add plugin because it has no id.");
    // The identifier stays reserved until the plugin is stored or its set-up failed, so a
    // second registration of it fails and the plugin is initialised once.
    if (plugins_.count(identifier) != 0 || !reservedIdentifiers_.insert(identifier).second) {
      return failure(10003,
                     "Cannot add plugin because another plugin with the same id already exists.");
    }
  }
  struct Reservation {
    PluginManagerInternal& manager;
    const std::string& identifier;
    ~Reservation() {
      std::lock_guard lock(manager.pluginMutex_);
      manager.reservedIdentifiers_.erase(identifier);
    }
  } reservation{*this, identifier};

  PluginParameterCollectionInternal parameters =
      delegate_ != nullptr ? delegate_->createPluginParameterCollection()
                           : PluginParameterCollectionInternal(nullptr, nullptr, nullptr);
  plugin->initialize(delegate_ != nullptr ? delegate_->getPluginDirectory() : std::string(),
                     parameters);
  plugin->setSdkOption(sdkOption_);
  if (delegate_ != nullptr && delegate_->isRunning()) plugin->start(0);
  // Before any lock of this manager: the delegate may register services, whose set-up adds
  // observers here under the service registry's lock.
  if (delegate_ != nullptr) delegate_->pluginRegistering(*plugin);
  // The observer list first, then the registry (the order of addObserver's replay): an
  // observer added meanwhile hears of the plugin once, by its replay or by this notification.
  // The registry lock is not held while the observers hear: one may stop the camera, which
  // waits for the frame in progress, whose tick takes the registry lock.
  std::unique_lock observers(observerMutex());
  {
    std::lock_guard lock(pluginMutex_);
    plugins_.emplace(identifier, plugin);
    PluginList& list = plugin->isEnabled() ? enabledPlugins_ : disabledPlugins_;
    if (!contains(list, plugin.get())) list.push_back(plugin);
    publishRegistry();
  }
  forEachObserver([&](sdk::PluginManagerObserver* observer) { observer->pluginAdded(*plugin); });
  return sdk::CallStatus::makeSuccess();
}

sdk::CallStatus PluginManagerInternal::removePlugin(const std::string& identifier) {
  const auto notFound = [&] {
    return failure(10004, "No plugin found for the given identifier '" + identifier + "'");
  };
  std::shared_ptr<Plugin> plugin;
  {
    std::lock_guard lock(pluginMutex_);
    const auto entry = plugins_.find(identifier);
    if (entry == plugins_.end()) return notFound();
    plugin = entry->second;
  }
  // Outside pluginMutex_: a running hook may need it.
  silence(plugin.get());
  // The observer list before the registry, as registerPlugin; the observers hear without the
  // registry lock.
  std::unique_lock observers(observerMutex());
  const auto stillRegistered = [&] {
    std::lock_guard lock(pluginMutex_);
    const auto entry = plugins_.find(identifier);
    return entry != plugins_.end() && entry->second == plugin;
  };
  if (!stillRegistered()) {
    unsilence(plugin.get());
    return notFound();
  }
  forEachObserver([&](sdk::PluginManagerObserver* observer) { observer->pluginRemoved(*plugin); });
  {
    std::lock_guard lock(pluginMutex_);
    // An observer may have removed it meanwhile (on this thread); it goes once.
    const auto entry = plugins_.find(identifier);
    if (entry != plugins_.end() && entry->second == plugin) {
      if (delegate_ != nullptr && delegate_->isRunning()) plugin->stop();
      plugin->deinitialize();
      removeFrom(enabledPlugins_, plugin.get());
      removeFrom(disabledPlugins_, plugin.get());
      plugins_.erase(entry);
      publishRegistry();
    }
  }
  unsilence(plugin.get());
  return sdk::CallStatus::makeSuccess();
}

std::shared_ptr<Plugin> PluginManagerInternal::getPlugin(const std::string& identifier) {
  std::lock_guard lock(pluginMutex_);
  const auto entry = plugins_.find(identifier);
  return entry == plugins_.end() ? nullptr : entry->second;
}

void PluginManagerInternal::addObserver(sdk::PluginManagerObserver* observer) {
  PluginObservers::addObserver(observer);
}

void PluginManagerInternal::removeObserver(sdk::PluginManagerObserver* observer) {
  PluginObservers::removeObserver(observer);
}

void PluginManagerInternal::didAddObserver(sdk::PluginManagerObserver* observer) {
  // Under the observer list's lock (held by the caller); the registry lock only for the copy.
  PluginList enabled;
  {
    std::lock_guard lock(pluginMutex_);
    for (auto& [identifier, plugin] : plugins_) {
      if (plugin->isEnabled()) enabled.push_back(plugin);
    }
  }
  for (const std::shared_ptr<Plugin>& plugin : enabled) observer->pluginAdded(*plugin);
}

void PluginManagerInternal::start(int value) {
  {
    std::lock_guard lock(deliveryMutex_);
    silenced_.clear();
    forwardCameraFrames_.store(true);
    forwardDeviceMotion_.store(true);
  }
  forEachEnabledPlugin([&](std::shared_ptr<Plugin>& plugin) { plugin->start(value); });
}

void PluginManagerInternal::stop() {
  forwardCameraFrames_.store(false);
  forwardDeviceMotion_.store(false);
  waitForDeliveries();
  forEachEnabledPlugin([](std::shared_ptr<Plugin>& plugin) { plugin->stop(); });
}

void PluginManagerInternal::update() {
  // The copy reuses a kept buffer, so an update allocates nothing once warm.
  PluginList registry;
  {
    std::lock_guard lock(pluginMutex_);
    registry.swap(updateBuffer_);
    registry.clear();
    for (auto& [identifier, plugin] : plugins_) registry.push_back(plugin);
  }
  struct KeepBuffer {
    PluginManagerInternal& manager;
    PluginList& registry;
    ~KeepBuffer() {
      registry.clear();
      std::lock_guard lock(manager.pluginMutex_);
      manager.updateBuffer_.swap(registry);
    }
  } keepBuffer{*this, registry};
  for (const std::shared_ptr<Plugin>& plugin : registry) {
    const bool enabled = plugin->isEnabled();
    {
      std::lock_guard lock(pluginMutex_);
      if (!isRegistered(plugin.get())) continue;
      if (contains(enabled ? enabledPlugins_ : disabledPlugins_, plugin.get())) continue;
    }
    // A changed flag is taken up with the observer list held, before the registry lock as
    // everywhere. The list is only tried: a thread holding it may be telling an observer that
    // waits for this very tick (the camera's stop waits for the frame in progress), so a busy
    // list leaves the change to a later update.
    std::unique_lock observers(observerMutex(), std::try_to_lock);
    if (!observers.owns_lock()) continue;
    {
      std::lock_guard lock(pluginMutex_);
      if (!isRegistered(plugin.get())) continue;
      PluginList& now = enabled ? enabledPlugins_ : disabledPlugins_;
      if (contains(now, plugin.get())) continue;
      now.push_back(plugin);
      removeFrom(enabled ? disabledPlugins_ : enabledPlugins_, plugin.get());
    }
    if (enabled) {
      unsilence(plugin.get());
      plugin->start(0);
      forEachObserver(
          [&](sdk::PluginManagerObserver* observer) { observer->pluginEnabled(*plugin); });
    } else {
      silence(plugin.get());
      plugin->stop();
      forEachObserver(
          [&](sdk::PluginManagerObserver* observer) { observer->pluginDisabled(*plugin); });
    }
  }
  forEachEnabledPlugin([](std::shared_ptr<Plugin>& plugin) { plugin->update(); });
}

void PluginManagerInternal::finishUpdate(sdk::RecognizedTargetsBucket& bucket) {
  forEachEnabledPlugin([&](std::shared_ptr<Plugin>& plugin) { plugin->finishUpdate(bucket); });
}

void PluginManagerInternal::deinitializeAll() {
  forwardCameraFrames_.store(false);
  forwardDeviceMotion_.store(false);
  waitForDeliveries();
  std::lock_guard lock(pluginMutex_);
  for (auto& [identifier, plugin] : plugins_) plugin->deinitialize();
}

void PluginManagerInternal::forEachEnabledPlugin(
    const std::function<void(std::shared_ptr<Plugin>&)>& visit) {
  std::lock_guard lock(pluginMutex_);
  for (auto& [identifier, plugin] : plugins_) {
    if (plugin->isEnabled()) visit(plugin);
  }
}

void PluginManagerInternal::serviceAdded(const std::string& name, Service* service) {
  if (name == kDeviceMotionServiceName) {
    if (auto* motion = dynamic_cast<DeviceMotionService*>(service)) motion->addObserver(this);
    return;
  }
  if (name != kCameraServiceName) return;
  if (auto* camera = dynamic_cast<CameraService*>(service)) camera->addObserver(this);
}

bool PluginManagerInternal::canRemoveService(const std::string& /*name*/) { return true; }

void PluginManagerInternal::serviceRemoved(const std::string& name, Service* service) {
  if (name == kDeviceMotionServiceName) {
    if (auto* motion = dynamic_cast<DeviceMotionService*>(service)) motion->removeObserver(this);
    return;
  }
  if (name != kCameraServiceName) return;
  if (auto* camera = dynamic_cast<CameraService*>(service)) camera->removeObserver(this);
}

void PluginManagerInternal::cameraFramesAvailable(std::vector<sdk::ManagedCameraFrame>& frames) {
  deliverToEnabledPlugins(forwardCameraFrames_, [&](Plugin& plugin) {
    plugin.prepareCameraFrames(frames);
    plugin.cameraFramesAvailable(frames);
  });
}

void PluginManagerInternal::rotationEventAvailable(const sdk::DeviceRotationEvent& event) {
  deliverToEnabledPlugins(forwardDeviceMotion_,
                          [&](Plugin& plugin) { plugin.deviceMotionEvent(event); });
}

void PluginManagerInternal::orientationEventAvailable(const sdk::DeviceOrientationEvent& event) {
  deliverToEnabledPlugins(forwardDeviceMotion_,
                          [&](Plugin& plugin) { plugin.deviceMotionEvent(event); });
}

void PluginManagerInternal::deliverToEnabledPlugins(const std::atomic<bool>& gate,
                                                    const std::function<void(Plugin&)>& hook) {
  if (!gate.load()) return;
  const std::shared_ptr<const PluginList> registry = publishedRegistry();
  const std::thread::id self = std::this_thread::get_id();
  for (const std::shared_ptr<Plugin>& plugin : *registry) {
    if (!plugin->isEnabled()) continue;
    {
      // The gate is read under deliveryMutex_: once stop() or silence() holds it, no hook
      // starts that they would not wait for.
      std::lock_guard lock(deliveryMutex_);
      if (!gate.load()) return;
      if (silenced_.count(plugin.get()) != 0) continue;
      runningHooks_.emplace_back(self, plugin.get());
    }
    struct HookDone {
      PluginManagerInternal& manager;
      std::pair<std::thread::id, const Plugin*> entry;
      ~HookDone() {
        {
          std::lock_guard lock(manager.deliveryMutex_);
          auto& running = manager.runningHooks_;
          running.erase(std::find(running.begin(), running.end(), entry));
        }
        manager.deliveryFinished_.notify_all();
      }
    } hookDone{*this, {self, plugin.get()}};
    hook(*plugin);
  }
}

void PluginManagerInternal::publishRegistry() {
  auto copy = std::make_shared<PluginList>();
  copy->reserve(plugins_.size());
  for (auto& [identifier, plugin] : plugins_) copy->push_back(plugin);
  std::lock_guard lock(publishedMutex_);
  published_ = std::move(copy);
}

std::shared_ptr<const PluginManagerInternal::PluginList> PluginManagerInternal::publishedRegistry()
    const {
  std::lock_guard lock(publishedMutex_);
  return published_;
}

bool PluginManagerInternal::isRegistered(const Plugin* plugin) const {
  const auto entry = plugins_.find(plugin->getIdentifier());
  return entry != plugins_.end() && entry->second.get() == plugin;
}

void PluginManagerInternal::silence(Plugin* plugin) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(deliveryMutex_);
  silenced_.insert(plugin);
  deliveryFinished_.wait(lock, [&] {
    return std::none_of(runningHooks_.begin(), runningHooks_.end(), [&](const auto& entry) {
      return entry.second == plugin && entry.first != self;
    });
  });
}

void PluginManagerInternal::unsilence(Plugin* plugin) {
  std::lock_guard lock(deliveryMutex_);
  silenced_.erase(plugin);
}

void PluginManagerInternal::waitForDeliveries() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(deliveryMutex_);
  deliveryFinished_.wait(lock, [&] {
    return std::none_of(runningHooks_.begin(), runningHooks_.end(),
                        [&](const auto& entry) { return entry.first != self; });
  });
}

}  // namespace zentavio::universal_sdk
