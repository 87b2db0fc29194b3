#pragma once

// The universal camera interface's test harness: a rig that feeds it frames and records what
// it presents, and the vertical field of view for a horizontal one.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/platform_runtime_interface.h"
#include "sdk/core/platform_test_support.h"
#include "sdk/core/universal_camera_interface.h"

namespace zentavio::universal_sdk::universal_camera_interface_test {

using sdk::CameraFrame;
using sdk::CameraFrameMetadata;
using sdk::CameraPosition;
using sdk::ManagedCameraFrame;
using sdk::Size;
using sdk::testing::FakePlatformComponent;
using sdk::testing::makeTestFrame;
using Events = std::vector<std::string>;

inline std::string format(const char* prefix, float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%s %.2f", prefix, value);
  return text;
}

// The camera and runtime interfaces over the fake platform, wired and connected as the SDK
// object does it.
struct WiredPlatform {
  WiredPlatform() : runtime(&platform, nullptr), camera(&platform) {
    platform.runtime().attachInterface(&runtime);
    *platform.runtime().getRuntimeParameters() =
        sdk::RuntimeParameters(&runtime.getRuntimeParameters());
    platform.camera().attachInterface(&camera);
    *platform.camera().getCameraParameters() =
        sdk::CameraParameters(camera.getCameraParametersInternal());
    platform.connect(runtime, camera);
  }
  ~WiredPlatform() {
    if (platform.camera().isConnected()) platform.disconnect(runtime);
  }

  FakePlatformComponent platform;
  PlatformRuntimeInterface runtime;
  UniversalCameraInterface camera;
};

// A wired platform whose `events` record every publication of the camera parameters.
class CameraInterfaceTest : public ::testing::Test, protected WiredPlatform {
 protected:
  CameraInterfaceTest() {
    sdk::CameraParametersInternal& parameters = *camera.getCameraParametersInternal();
    parameters.addFieldOfViewChangedHandler(
        this, [this](float v) { events.push_back(format("fov", v)); });
    parameters.addPresentedFieldOfViewChangedHandler(
        this, [this](float v) { events.push_back(format("presented", v)); });
    parameters.addFrameSizeChangedHandler(this, [this](Size<int> s) {
      events.push_back("size " + std::to_string(s.width) + "x" + std::to_string(s.height));
    });
    parameters.addCameraPositionChangedHandler(this, [this](CameraPosition p) {
      events.push_back("position " + std::to_string(static_cast<int>(p)));
    });
  }
  ~CameraInterfaceTest() override {
    sdk::CameraParametersInternal& parameters = *camera.getCameraParametersInternal();
    parameters.removeFieldOfViewChangedHandler(this);
    parameters.removePresentedFieldOfViewChangedHandler(this);
    parameters.removeFrameSizeChangedHandler(this);
    parameters.removeCameraPositionChangedHandler(this);
  }

  void push(Size<int> size, float fieldOfView, CameraPosition position = CameraPosition::Back) {
    CameraFrame frame = makeTestFrame(nextId++, size, fieldOfView, bytes, 3, 1, position);
    platform.camera().processCameraFrame(frame);
  }

  std::vector<unsigned char> bytes = std::vector<unsigned char>(1280 * 720 * 3 / 2, 7);
  int nextId = 0;
  Events events;
};

// 2 atan(tan(f / 2) x h / w) in degrees, in double precision.
inline double vertical(double fieldOfView, double width, double height) {
  const double pi = 3.14159265358979323846;
  return 2.0 * std::atan(std::tan(fieldOfView * pi / 360.0) * height / width) * 180.0 / pi;
}

}  // namespace zentavio::universal_sdk::universal_camera_interface_test
