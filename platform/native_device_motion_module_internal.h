#pragma once

#include <functional>
#include <memory>

#include "platform/orientation_sensor.h"
#include "sdk/core/platform_device_motion_module.h"

namespace zentavio::platform {

// The platform's device-motion module: the rotation kind over the orientation sensor (the
// installed default sensor), the orientation kind left at the base's defaults. Every reading
// becomes one DeviceRotationEvent: the transpose of the sensor's matrix with its second and
// third rows negated (Rx(-180) · Aᵀ), in Matrix4's column-major layout.
//
// Threads: set-up, start, stop and teardown on the device-motion service's threads (which
// serialises them); readings on the sensor's thread. The reading handler is unregistered by
// stop, by teardown and by the destructor, each waiting for a reading in progress, so no
// reading reaches a destroyed module.
class NativeDeviceMotionModuleInternal : public sdk::PlatformDeviceMotionModule {
 public:
  static constexpr uint32_t kMinimumReportIntervalMs = 16;

  NativeDeviceMotionModuleInternal() = default;
  ~NativeDeviceMotionModuleInternal() override;

  void connect() override { doConnect(); }
  void disconnect() override { doDisconnect(); }

  // Takes the default sensor (none on a device without one).
  void setupRotation() override;
  // With a sensor: the report interval becomes the larger of its minimum and 16 ms, the
  // reading handler is registered (once, however often start is called), then completion
  // (true). Without: completion(false). A failing sensor call throws SensorError and the
  // completion is not called.
  void startRotation(std::function<void(bool)> completion) override;
  void stopRotation(std::function<void(bool)> completion) override;
  void teardownRotation() override;

  bool hasSensor() const { return sensor_ != nullptr; }

 private:
  void onReadingChanged(const host::OrientationSensorReadingChangedEventArgs& args);
  void unregisterReadingHandler();

  std::shared_ptr<host::OrientationSensor> sensor_;
  host::EventToken readingToken_ = 0;  // 0 while no handler is registered
};

}  // namespace zentavio::platform
