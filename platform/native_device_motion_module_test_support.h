#pragma once

// The native device-motion module attached to an interface whose rotation events are
// collected, over a fake orientation sensor.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/file_system.h"
#include "platform/native_device_motion_module_internal.h"
#include "platform/orientation_sensor.h"
#include "sdk/core/device_motion_service.h"
#include "sdk/core/platform_test_support.h"
#include "sdk/core/plugin.h"
#include "sdk/core/service_manager.h"
#include "sdk/core/service_names.h"
#include "sdk/core/universal_device_motion_interface.h"
#include "sdk/runtime/zentavio_universal_sdk.h"

namespace zentavio::platform::native_device_motion_module_test {

using host::OrientationSensor;
using host::OrientationSensorSample;
using host::SensorCall;
using host::SensorError;

inline OrientationSensorSample sample(int64_t ms, host::SensorRotationMatrix m) {
  OrientationSensorSample s;
  s.milliseconds = ms;
  s.rotation = m;
  return s;
}

// The module attached to an interface whose rotation events are collected, over an installed
// sensor (removed again at the end).
class NativeDeviceMotionModuleTest : public ::testing::Test {
 protected:
  NativeDeviceMotionModuleTest() {
    motion_.setRotationEventHandler([this](sdk::DeviceRotationEvent event) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(event.getMatrix(), event.getMatrix() + 16);
    });
  }
  ~NativeDeviceMotionModuleTest() override {
    if (sensor_) sensor_->stopPlaying();
    OrientationSensor::installDefault(nullptr);
  }

  std::shared_ptr<OrientationSensor> install(uint32_t minimumIntervalMs = 16) {
    sensor_ = std::make_shared<OrientationSensor>(minimumIntervalMs);
    OrientationSensor::installDefault(sensor_);
    return sensor_;
  }
  std::unique_ptr<NativeDeviceMotionModuleInternal> connectedModule() {
    auto module = std::make_unique<NativeDeviceMotionModuleInternal>();
    module->attachInterface(&motion_);
    module->connect();
    return module;
  }
  std::vector<std::vector<float>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Starts rotation through the interface and reports the completion's value (-1: none).
  int start() {
    int result = -1;
    motion_.startRotationSensor([&](bool ok) { result = ok ? 1 : 0; });
    return result;
  }

  universal_sdk::UniversalDeviceMotionInterface motion_;
  std::shared_ptr<OrientationSensor> sensor_;
  std::mutex mutex_;
  std::vector<std::vector<float>> events_;
};

}  // namespace zentavio::platform::native_device_motion_module_test
