/*
 * Runs the rotation and orientation sensors on behalf of the components that acquire them, and
 * fans their events out to the observers. Acquiring installs an event handler, sets the sensor up
 * and may start it; releasing undoes these steps in reverse. Enabling and disabling touch only
 * kinds in use, and the plugin callbacks reuse those two paths to hand over between platform
 * sensors and a plugin's module. Platform and plugin events meet in the same two notify methods.
 */
#include "sdk/core/device_motion_service.h"

#include <utility>

#include "sdk/core/plugin.h"
#include "sdk/core/plugin_manager_internal.h"
#include "sdk/core/service_names.h"

namespace zentavio::universal_sdk {

// Only stores its collaborators. The plugin manager is not observed until doSetup, so no plugin
// callback comes from it before then.
DeviceMotionService::DeviceMotionService(
    ServiceManager* owner, PluginManagerInternal* pluginManager,
    std::shared_ptr<UniversalDeviceMotionInterface> deviceMotionInterface)
    : Service(owner, kDeviceMotionServiceName, /*startDisabled=*/true),
      pluginManager_(pluginManager),
      deviceMotionInterface_(std::move(deviceMotionInterface)) {}

DeviceMotionService::~DeviceMotionService() {
  // Comes before the release, so a plugin callback from the manager no longer starts or stops a
  // kind that is being torn down.
  if (pluginManager_ != nullptr) pluginManager_->removeObserver(this);
  std::lock_guard lock(serviceMutex_);
  releaseLocked(rotation_, /*rotation=*/true);
  releaseLocked(orientation_, /*rotation=*/false);
}

void DeviceMotionService::doSetup() {
  if (pluginManager_ != nullptr) pluginManager_->addObserver(this);
  setupCompleted();
}

// Clears the suspended mark, which makes the kind eligible for doEnable again after a release. The
// flags change even without an interface, so running records the request and not a sensor's
// answer.
void DeviceMotionService::startLocked(SensorKind& kind, bool rotation) {
  kind.running = true;
  kind.suspended = false;
  if (deviceMotionInterface_ == nullptr) return;
  if (rotation) {
    deviceMotionInterface_->startRotationSensor([](bool) {});
  } else {
    deviceMotionInterface_->startOrientationSensor([](bool) {});
  }
}

// Leaves the suspended mark to the caller: releaseLocked lets it stand, doDisable puts the earlier
// value back.
void DeviceMotionService::stopLocked(SensorKind& kind, bool rotation) {
  kind.running = false;
  if (deviceMotionInterface_ == nullptr) return;
  if (rotation) {
    deviceMotionInterface_->stopRotationSensor([](bool) {});
  } else {
    deviceMotionInterface_->stopOrientationSensor([](bool) {});
  }
}

void DeviceMotionService::releaseLocked(SensorKind& kind, bool rotation) {
  // Makes a repeated release harmless and lets the destructor release both kinds without checking
  // them.
  if (!kind.inUse) return;
  kind.inUse = false;
  if (kind.running) {
    // Raised only for a running sensor: acquire(true) then release leaves it true, acquire(false)
    // then release does not touch it.
    kind.suspended = true;
    stopLocked(kind, rotation);
  }
  if (deviceMotionInterface_ == nullptr) return;
  if (rotation) {
    deviceMotionInterface_->teardownRotationSensor();
    // The old handler captured `this`. The interface is shared and may outlive the service, so it
    // must not keep that pointer.
    deviceMotionInterface_->setRotationEventHandler({});
  } else {
    deviceMotionInterface_->teardownOrientationSensor();
    deviceMotionInterface_->setOrientationEventHandler({});
  }
}

void DeviceMotionService::acquireRotationSensor(bool startNow) {
  std::lock_guard lock(serviceMutex_);
  // Uses are not counted: one release ends the use however many acquires came before. A second
  // acquire also ignores startNow, so acquire(false) then acquire(true) leaves the sensor set up
  // but not started.
  if (rotation_.inUse) return;
  rotation_.inUse = true;
  if (deviceMotionInterface_ != nullptr) {
    // Installed before set-up and start, so the first event already finds its handler.
    deviceMotionInterface_->setRotationEventHandler(
        [this](const sdk::DeviceRotationEvent& event) { notifyRotationEvent(event); });
    deviceMotionInterface_->setupRotationSensor();
  }
  if (startNow && !rotation_.running) startLocked(rotation_, /*rotation=*/true);
}

void DeviceMotionService::releaseRotationSensor() {
  std::lock_guard lock(serviceMutex_);
  releaseLocked(rotation_, /*rotation=*/true);
}

void DeviceMotionService::acquireOrientationSensor(bool startNow) {
  std::lock_guard lock(serviceMutex_);
  if (orientation_.inUse) return;
  orientation_.inUse = true;
  if (deviceMotionInterface_ != nullptr) {
    deviceMotionInterface_->setOrientationEventHandler(
        [this](const sdk::DeviceOrientationEvent& event) { notifyOrientationEvent(event); });
    deviceMotionInterface_->setupOrientationSensor();
  }
  if (startNow && !orientation_.running) startLocked(orientation_, /*rotation=*/false);
}

void DeviceMotionService::releaseOrientationSensor() {
  std::lock_guard lock(serviceMutex_);
  releaseLocked(orientation_, /*rotation=*/false);
}

bool DeviceMotionService::doEnable() {
  std::lock_guard lock(serviceMutex_);
  // A running kind is passed over, so acquire(true) followed by enabling gives one start, not two.
  if (rotation_.inUse && !rotation_.suspended && !rotation_.running) {
    startLocked(rotation_, /*rotation=*/true);
  }
  if (orientation_.inUse && !orientation_.suspended && !orientation_.running) {
    startLocked(orientation_, /*rotation=*/false);
  }
  return true;
}

bool DeviceMotionService::doDisable() {
  std::lock_guard lock(serviceMutex_);
  // The suspended mark is raised only while the stop runs: a disable is not a release.
  for (auto [kind, rotation] : {std::pair{&rotation_, true}, std::pair{&orientation_, false}}) {
    if (!kind->inUse || !kind->running) continue;
    // False for a running kind, because startLocked cleared it. The mark therefore goes false,
    // true, false, and doEnable can start the kind later. The mutex is recursive, so a call back
    // into isRotationSuspended on this thread during the stop reads true.
    const bool suspended = kind->suspended;
    kind->suspended = true;
    stopLocked(*kind, rotation);
    kind->suspended = suspended;
  }
  return true;
}

void DeviceMotionService::notifyRotationEvent(const sdk::DeviceRotationEvent& event) {
  MotionObservers::forEachObserver(
      [&](DeviceMotionServiceObserver* observer) { observer->rotationEventAvailable(event); });
}

void DeviceMotionService::notifyOrientationEvent(const sdk::DeviceOrientationEvent& event) {
  MotionObservers::forEachObserver(
      [&](DeviceMotionServiceObserver* observer) { observer->orientationEventAvailable(event); });
}

void DeviceMotionService::pluginAdded(sdk::Plugin& plugin) {
  sdk::DeviceMotionInputPluginModule* module = plugin.getDeviceMotionInputPluginModule();
  if (module == nullptr) return;
  // These replace the platform as the source: the module's events go straight to the notify
  // methods, whatever the sensor flags say.
  module->setRotationEventHandler(
      [this](const sdk::DeviceRotationEvent& event) { notifyRotationEvent(event); });
  module->setOrientationEventHandler(
      [this](const sdk::DeviceOrientationEvent& event) { notifyOrientationEvent(event); });
  // Called directly and not through disable(), so the sensors stop while the service's own state
  // stays as it was.
  doDisable();
}

void DeviceMotionService::pluginRemoved(sdk::Plugin& plugin) {
  // A plugin without the module stopped nothing when it was added, so its removal must not start
  // anything.
  if (plugin.getDeviceMotionInputPluginModule() == nullptr) return;
  doEnable();
}

// Each getter returns a snapshot taken under the mutex; the flag may change as soon as the call
// returns. The lock compiles in a const method because serviceMutex_ is mutable.
#define VELMAR_DEVICE_MOTION_FLAG(Getter, expression) \
  bool DeviceMotionService::Getter() const {          \
    std::lock_guard lock(serviceMutex_);              \
    return expression;                                \
  }
VELMAR_DEVICE_MOTION_FLAG(isRotationInUse, rotation_.inUse)
VELMAR_DEVICE_MOTION_FLAG(isRotationRunning, rotation_.running)
VELMAR_DEVICE_MOTION_FLAG(isRotationSuspended, rotation_.suspended)
VELMAR_DEVICE_MOTION_FLAG(isOrientationInUse, orientation_.inUse)
VELMAR_DEVICE_MOTION_FLAG(isOrientationRunning, orientation_.running)
#undef VELMAR_DEVICE_MOTION_FLAG

}  // namespace zentavio::universal_sdk
