#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>

#include "sdk/core/platform_interface_lifecycle.h"
#include "sdk/core/sensor_event.h"

namespace zentavio::universal_sdk {

// The core's device-motion interface: one set of set-up, start, stop and teardown operations
// per sensor kind (rotation, orientation) in place of the common lifecycle, whose seven
// operations throw std::runtime_error. It carries the sensor events from the platform module
// into the SDK through two event handlers.
class PlatformDeviceMotionInterface : public PlatformInterfaceLifecycle {
 public:
  using RotationEventHandler = std::function<void(sdk::DeviceRotationEvent)>;
  using OrientationEventHandler = std::function<void(sdk::DeviceOrientationEvent)>;

  ~PlatformDeviceMotionInterface() override = default;

  void setup() override;
  void start(std::function<void(bool)> completion) override;
  void update() override;
  void beginRender() override;
  void endRender() override;
  void stop(std::function<void(bool)> completion) override;
  void teardown() override;

  virtual void setupRotationSensor() = 0;
  virtual void startRotationSensor(std::function<void(bool)> completion) = 0;
  virtual void stopRotationSensor(std::function<void(bool)> completion) = 0;
  virtual void teardownRotationSensor() = 0;
  virtual void setupOrientationSensor() = 0;
  virtual void startOrientationSensor(std::function<void(bool)> completion) = 0;
  virtual void stopOrientationSensor(std::function<void(bool)> completion) = 0;
  virtual void teardownOrientationSensor() = 0;

  // An empty function removes the handler; once the setter has returned, an event in progress
  // on another thread has finished with the old one.
  void setRotationEventHandler(RotationEventHandler handler);
  void setOrientationEventHandler(OrientationEventHandler handler);

 protected:
  mutable std::shared_mutex eventHandlersMutex_;  // guards the two event handlers
  RotationEventHandler rotationEventHandler_;
  OrientationEventHandler orientationEventHandler_;
};

// The implementation the SDK object creates and shares with the device-motion service and the
// platform's device-motion module. The module binds the eight platform handlers when it
// connects; each per-sensor operation calls its handler, and does nothing (dropping the
// completion uncalled) while the handler is not bound.
//
// Threads: handlersMutex_ guards the platform handlers, which are called outside it. Events
// arrive on the sensor thread and are handed on under the shared event-handler lock.
class UniversalDeviceMotionInterface : public PlatformDeviceMotionInterface {
 public:
  using SimpleHandler = std::function<void()>;
  using CompletionHandler = std::function<void(std::function<void(bool)>)>;

  void setRotationSetupHandler(SimpleHandler handler);
  void setRotationStartHandler(CompletionHandler handler);
  void setRotationStopHandler(CompletionHandler handler);
  void setRotationTeardownHandler(SimpleHandler handler);
  void setOrientationSetupHandler(SimpleHandler handler);
  void setOrientationStartHandler(CompletionHandler handler);
  void setOrientationStopHandler(CompletionHandler handler);
  void setOrientationTeardownHandler(SimpleHandler handler);

  void setupRotationSensor() override;
  void startRotationSensor(std::function<void(bool)> completion) override;
  void stopRotationSensor(std::function<void(bool)> completion) override;
  void teardownRotationSensor() override;
  void setupOrientationSensor() override;
  void startOrientationSensor(std::function<void(bool)> completion) override;
  void stopOrientationSensor(std::function<void(bool)> completion) override;
  void teardownOrientationSensor() override;

  // Calls the rotation-event handler with a copy of the event (sharing the matrix); dropped
  // when none is bound.
  void onDeviceRotationEvent(const sdk::DeviceRotationEvent& event);
  void onDeviceOrientationEvent(const sdk::DeviceOrientationEvent& event);

  // For tests and diagnostics: whether the platform side bound the handler.
  bool hasRotationStartHandler() const;
  bool hasRotationTeardownHandler() const;

 private:
  void callSimple(const SimpleHandler& handler);
  void callCompletion(const CompletionHandler& handler, std::function<void(bool)> completion);

  mutable std::mutex handlersMutex_;  // guards the eight handlers below
  SimpleHandler rotationSetup_;
  CompletionHandler rotationStart_;
  CompletionHandler rotationStop_;
  SimpleHandler rotationTeardown_;
  SimpleHandler orientationSetup_;
  CompletionHandler orientationStart_;
  CompletionHandler orientationStop_;
  SimpleHandler orientationTeardown_;
};

}  // namespace zentavio::universal_sdk
