/*
 * Binds the operations of a motion module, four for rotation and four for orientation, to the
 * core's device-motion interface, and forwards rotation events to it. Control comes in through the
 * bound handlers, while events go out directly through the attached pointer.
 */
#include "sdk/core/platform_device_motion_module.h"

#include <utility>

#include "sdk/core/universal_device_motion_interface.h"

namespace zentavio::sdk {

void PlatformDeviceMotionModule::doConnect() {
  universal_sdk::UniversalDeviceMotionInterface* motion = deviceMotionInterface_;
  if (motion == nullptr) return;
  // Through the virtual operations, so a derived module's own forms are called.
  motion->setRotationSetupHandler([this] { setupRotation(); });
  // The completion is moved along to the operation, so an override that starts or stops a sensor
  // is the one that has to call it.
  motion->setRotationStartHandler(
      [this](std::function<void(bool)> completion) { startRotation(std::move(completion)); });
  motion->setRotationStopHandler(
      [this](std::function<void(bool)> completion) { stopRotation(std::move(completion)); });
  motion->setRotationTeardownHandler([this] { teardownRotation(); });
  motion->setOrientationSetupHandler([this] { setupOrientation(); });
  motion->setOrientationStartHandler(
      [this](std::function<void(bool)> completion) { startOrientation(std::move(completion)); });
  motion->setOrientationStopHandler(
      [this](std::function<void(bool)> completion) { stopOrientation(std::move(completion)); });
  motion->setOrientationTeardownHandler([this] { teardownOrientation(); });
}

// The two teardown lambdas stay bound and keep pointing at this module, so it has to remain alive
// while the interface may still call them.
void PlatformDeviceMotionModule::doDisconnect() {
  universal_sdk::UniversalDeviceMotionInterface* motion = deviceMotionInterface_;
  if (motion == nullptr) return;
  motion->setRotationSetupHandler({});
  motion->setRotationStartHandler({});
  motion->setRotationStopHandler({});
  motion->setOrientationSetupHandler({});
  motion->setOrientationStartHandler({});
  motion->setOrientationStopHandler({});
}

void PlatformDeviceMotionModule::sendDeviceRotationEvent(const DeviceRotationEvent& event) {
  // Only the attached pointer counts here: connecting and disconnecting leave it unchanged, so
  // events pass in either state.
  if (deviceMotionInterface_ != nullptr) deviceMotionInterface_->onDeviceRotationEvent(event);
}

}  // namespace zentavio::sdk
