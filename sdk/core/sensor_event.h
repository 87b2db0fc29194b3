#pragma once

#include <cstdint>
#include <memory>
#include <utility>

namespace zentavio::sdk {

// The base of the events the device-motion road carries.
class SensorEvent {
 public:
  explicit SensorEvent(int64_t value = 0) : value_(value) {}
  virtual ~SensorEvent() = default;
  SensorEvent(const SensorEvent&) = default;
  SensorEvent& operator=(const SensorEvent&) = default;

  int64_t getValue() const { return value_; }

 private:
  int64_t value_;
};

// The device's rotation as a 4x4 matrix of 16 floats in Matrix4's column-major layout. Copies
// share the array, so an event travels from the sensor thread to every plugin without copying
// the matrix.
class DeviceRotationEvent : public SensorEvent {
 public:
  explicit DeviceRotationEvent(std::shared_ptr<float[]> matrix) : matrix_(std::move(matrix)) {}

  const float* getMatrix() const { return matrix_.get(); }
  const std::shared_ptr<float[]>& getSharedMatrix() const { return matrix_; }

 private:
  std::shared_ptr<float[]> matrix_;
};

// The event of the orientation sensor kind; nothing in this system produces one.
class DeviceOrientationEvent : public SensorEvent {};

}  // namespace zentavio::sdk
