/*
 * Passes per-sensor set-up, start, stop and teardown calls out to the platform handlers bound for
 * them, and passes rotation and orientation events back in to the two event handlers. Each
 * direction has its own lock. A plain mutex guards the platform handlers and is released before
 * one runs, while a shared mutex guards the event handlers and stays held until the handler
 * returns. The common lifecycle operations end in an exception.
 */
#include "sdk/core/universal_device_motion_interface.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace zentavio::universal_sdk {

namespace {

// The two endings differ on purpose: callers match the messages as they are.
[[noreturn]] void throwNotSupposed(const char* operation, bool pluralEnding) {
  // With pluralEnding false, as for setup, the text ends "Please use the method defineds in this
  // class."; with true, as for stop, it reads "methods defined".
  throw std::runtime_error(std::string("PlatformDeviceMotionInterface::") + operation +
                           " is not supposed to be called since this interface handles multipe "
                           "sensor types. Please use the " +
                           (pluralEnding ? "methods defined" : "method defineds") +
                           " in this class.");
}

}  // namespace

void PlatformDeviceMotionInterface::setup() { throwNotSupposed("setup", false); }
// The exception leaves before the completion could be used, so a caller gets no false result
// through it.
void PlatformDeviceMotionInterface::start(std::function<void(bool)> /*completion*/) {
  throwNotSupposed("start", false);
}
void PlatformDeviceMotionInterface::update() { throwNotSupposed("update", false); }
void PlatformDeviceMotionInterface::beginRender() { throwNotSupposed("beginRender", true); }
void PlatformDeviceMotionInterface::endRender() { throwNotSupposed("endRender", true); }
void PlatformDeviceMotionInterface::stop(std::function<void(bool)> /*completion*/) {
  throwNotSupposed("stop", true);
}
void PlatformDeviceMotionInterface::teardown() { throwNotSupposed("teardown", true); }

void PlatformDeviceMotionInterface::setRotationEventHandler(RotationEventHandler handler) {
  // The exclusive lock waits for events that hold the shared one, so an event handler must not
  // call either setter: its own thread would still hold the lock.
  std::unique_lock lock(eventHandlersMutex_);
  rotationEventHandler_ = std::move(handler);
}

void PlatformDeviceMotionInterface::setOrientationEventHandler(OrientationEventHandler handler) {
  std::unique_lock lock(eventHandlersMutex_);
  orientationEventHandler_ = std::move(handler);
}

// Stamps out the eight setters, which differ only in name, handler type and field. The lock keeps
// callSimple and callCompletion from copying a half-assigned function.
#define VELMAR_DEVICE_MOTION_SETTER(Setter, Type, field) \
  void UniversalDeviceMotionInterface::Setter(Type handler) { \
    std::lock_guard lock(handlersMutex_);                    \
    field = std::move(handler);                              \
  }
VELMAR_DEVICE_MOTION_SETTER(setRotationSetupHandler, SimpleHandler, rotationSetup_)
VELMAR_DEVICE_MOTION_SETTER(setRotationStartHandler, CompletionHandler, rotationStart_)
VELMAR_DEVICE_MOTION_SETTER(setRotationStopHandler, CompletionHandler, rotationStop_)
VELMAR_DEVICE_MOTION_SETTER(setRotationTeardownHandler, SimpleHandler, rotationTeardown_)
VELMAR_DEVICE_MOTION_SETTER(setOrientationSetupHandler, SimpleHandler, orientationSetup_)
VELMAR_DEVICE_MOTION_SETTER(setOrientationStartHandler, CompletionHandler, orientationStart_)
VELMAR_DEVICE_MOTION_SETTER(setOrientationStopHandler, CompletionHandler, orientationStop_)
VELMAR_DEVICE_MOTION_SETTER(setOrientationTeardownHandler, SimpleHandler, orientationTeardown_)
#undef VELMAR_DEVICE_MOTION_SETTER

void UniversalDeviceMotionInterface::callSimple(const SimpleHandler& handler) {
  SimpleHandler call;
  {
    std::lock_guard lock(handlersMutex_);
    // The copy lets the handler run unlocked, so it may bind handlers or call another sensor
    // operation without deadlock. A call already under way can therefore still run the old handler
    // after a setter has returned, and whatever that handler captures must live that long.
    call = handler;
  }
  if (call) call();
}

// The handler parameter refers to the field itself, such as rotationStart_. Passing it by value
// would read the field before the lock is taken.
void UniversalDeviceMotionInterface::callCompletion(const CompletionHandler& handler,
                                                    std::function<void(bool)> completion) {
  CompletionHandler call;
  {
    std::lock_guard lock(handlersMutex_);
    call = handler;
  }
  // Unbound: the completion is dropped without being called.
  if (call) call(std::move(completion));
}

void UniversalDeviceMotionInterface::setupRotationSensor() { callSimple(rotationSetup_); }
void UniversalDeviceMotionInterface::startRotationSensor(std::function<void(bool)> completion) {
  callCompletion(rotationStart_, std::move(completion));
}
void UniversalDeviceMotionInterface::stopRotationSensor(std::function<void(bool)> completion) {
  callCompletion(rotationStop_, std::move(completion));
}
void UniversalDeviceMotionInterface::teardownRotationSensor() { callSimple(rotationTeardown_); }
void UniversalDeviceMotionInterface::setupOrientationSensor() { callSimple(orientationSetup_); }
void UniversalDeviceMotionInterface::startOrientationSensor(
    std::function<void(bool)> completion) {
  callCompletion(orientationStart_, std::move(completion));
}
void UniversalDeviceMotionInterface::stopOrientationSensor(std::function<void(bool)> completion) {
  callCompletion(orientationStop_, std::move(completion));
}
void UniversalDeviceMotionInterface::teardownOrientationSensor() {
  callSimple(orientationTeardown_);
}

void UniversalDeviceMotionInterface::onDeviceRotationEvent(const sdk::DeviceRotationEvent& event) {
  // Shared locking lets events on different threads run side by side, so a handler may be entered
  // concurrently.
  std::shared_lock lock(eventHandlersMutex_);
  if (rotationEventHandler_) rotationEventHandler_(event);
}

void UniversalDeviceMotionInterface::onDeviceOrientationEvent(
    const sdk::DeviceOrientationEvent& event) {
  std::shared_lock lock(eventHandlersMutex_);
  if (orientationEventHandler_) orientationEventHandler_(event);
}

bool UniversalDeviceMotionInterface::hasRotationStartHandler() const {
  std::lock_guard lock(handlersMutex_);
  // The answer holds only for this moment, as a setter may run once the lock is released.
  return static_cast<bool>(rotationStart_);
}

bool UniversalDeviceMotionInterface::hasRotationTeardownHandler() const {
  std::lock_guard lock(handlersMutex_);
  return static_cast<bool>(rotationTeardown_);
}

}  // namespace zentavio::universal_sdk
