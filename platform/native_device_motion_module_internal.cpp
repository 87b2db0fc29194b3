#include "platform/native_device_motion_module_internal.h"

#include <algorithm>
#include <utility>

#include "sdk/core/sensor_event.h"
#include "sdk/core/types/matrix4.h"

namespace zentavio::platform {

NativeDeviceMotionModuleInternal::~NativeDeviceMotionModuleInternal() {
  try {
    unregisterReadingHandler();
  } catch (const host::SensorError&) {
    // The handler stays with a failing sensor; nothing more can be done here.
  }
  sensor_.reset();
}

void NativeDeviceMotionModuleInternal::unregisterReadingHandler() {
  if (sensor_ == nullptr || readingToken_ == 0) return;
  sensor_->removeReadingChanged(readingToken_);
  readingToken_ = 0;
}

void NativeDeviceMotionModuleInternal::setupRotation() {
  std::shared_ptr<host::OrientationSensor> sensor = host::OrientationSensor::getDefault();
  if (sensor != sensor_) unregisterReadingHandler();
  sensor_ = std::move(sensor);
}

void NativeDeviceMotionModuleInternal::startRotation(std::function<void(bool)> completion) {
  if (sensor_ == nullptr) {
    completion(false);
    return;
  }
  const uint32_t interval = std::max(sensor_->minimumReportInterval(), kMinimumReportIntervalMs);
  sensor_->setReportInterval(interval);
  if (readingToken_ == 0) {
    readingToken_ = sensor_->addReadingChanged(
        [this](host::OrientationSensor&, const host::OrientationSensorReadingChangedEventArgs& args) {
          onReadingChanged(args);
        });
  }
  completion(true);
}

void NativeDeviceMotionModuleInternal::stopRotation(std::function<void(bool)> completion) {
  if (sensor_ == nullptr) {
    completion(false);
    return;
  }
  unregisterReadingHandler();
  completion(true);
}

void NativeDeviceMotionModuleInternal::teardownRotation() {
  // A handler still registered would outlive the module's hold on the sensor.
  unregisterReadingHandler();
  sensor_.reset();
}

void NativeDeviceMotionModuleInternal::onReadingChanged(
    const host::OrientationSensorReadingChangedEventArgs& args) {
  host::SensorRotationMatrix m;
  try {
    m = args.rotationMatrix();
  } catch (const host::SensorError&) {
    return;  // this reading is abandoned; the next one is handled as usual
  }
  // A is the sensor's matrix transposed into the column-major layout.
  const sdk::Matrix4 a(m[0], m[1], m[2], 0.0f, m[3], m[4], m[5], 0.0f, m[6], m[7], m[8], 0.0f,
                       0.0f, 0.0f, 0.0f, 1.0f);
  static const sdk::Matrix4 kFlip = sdk::Matrix4().rotate(-180.0f, 1.0f, 0.0f, 0.0f);
  const sdk::Matrix4 e = kFlip.multiply(a);
  std::shared_ptr<float[]> matrix = std::make_shared<float[]>(16);
  std::copy(e.data(), e.data() + 16, matrix.get());
  sendDeviceRotationEvent(sdk::DeviceRotationEvent(std::move(matrix)));
}

}  // namespace zentavio::platform
