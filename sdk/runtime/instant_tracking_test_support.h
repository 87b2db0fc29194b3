// An SDK object over the fake platform whose camera delivers frames rendered from the SLAM
// tests' room along a slow path over the floor, and an instant-tracker observer that records
// what it hears. Shared by the instant-tracking end-to-end and concurrency tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/file_system.h"
#include "engine/initialization/rendered_scene_test_support.h"
#include "sdk/core/device_motion_service.h"
#include "sdk/core/platform_test_support.h"
#include "sdk/core/service_names.h"
#include "sdk/core/types/camera_frame.h"
#include "sdk/core/types/camera_frame_metadata.h"
#include "sdk/core/types/camera_intrinsics.h"
#include "sdk/runtime/zentavio_universal_sdk.h"
#include "sdk/trackers/instant_target.h"
#include "sdk/trackers/instant_tracker_observer.h"
#include "sdk/trackers/tracker_manager_internal.h"

namespace zentavio::universal_sdk::instant_tracking_test {

using velmar::CameraModel_;
using velmar::Layer;
namespace rendered_scene_test = velmar::rendered_scene_test;
using rendered_scene_test::Vector3d;

// What an instant tracker reported, under a mutex (frames arrive on the update thread).
class RecordingObserver : public sdk::InstantTrackerObserver {
 public:
  struct Frame {
    int32_t frameId = -1;
    bool initializationPose = false;
    bool tracked = false;
    sdk::Matrix4 model;
    sdk::Matrix4 view;
  };

  void didProcessFrame(const sdk::FrameRecord& frame) override {
    std::lock_guard lock(mutex);
    frames.push_back(Frame{frame.frameId, false, false, {}, {}});
  }
  void didChangeState(sdk::InstantTrackingState state) override {
    std::lock_guard lock(mutex);
    states.push_back(state);
  }
  void didFailStateChange(sdk::InstantTrackingState, const sdk::Error& error) override {
    std::lock_guard lock(mutex);
    errors.push_back(error);
  }
  void didEncounterError(const sdk::Error& error) override {
    std::lock_guard lock(mutex);
    errors.push_back(error);
  }
  void didChangeInitializationPose(sdk::InitializationPose& pose) override {
    std::lock_guard lock(mutex);
    ++initializationPoses;
    if (!frames.empty()) {
      frames.back().initializationPose = true;
      frames.back().model = pose.getModelMatrix();
      frames.back().view = pose.getViewMatrix();
    }
  }
  void didStartTracking(sdk::InstantTarget& target) override {
    std::lock_guard lock(mutex);
    ++starts;
    record(target);
  }
  void didTrack(sdk::InstantTarget& target) override {
    std::lock_guard lock(mutex);
    record(target);
  }
  void didStopTracking() override {
    std::lock_guard lock(mutex);
    ++stops;
  }
  void didRecognizePlane(sdk::Plane& plane) override { keepPlane(plane); }
  void didTrackPlane(sdk::Plane& plane) override { keepPlane(plane); }

  std::mutex mutex;
  std::vector<Frame> frames;
  std::vector<sdk::InstantTrackingState> states;
  std::vector<sdk::Error> errors;
  int initializationPoses = 0;
  int starts = 0;
  int stops = 0;
  // The last model matrix of each plane id, with its type.
  struct PlaneSeen {
    int id = 0;
    int type = 0;
    sdk::Matrix4 model;
    int32_t frameId = -1;
  };
  std::vector<PlaneSeen> planes;

 private:
  void record(sdk::InstantTarget& target) {
    if (frames.empty()) return;
    frames.back().tracked = true;
    frames.back().model = target.getModelMatrix();
    frames.back().view = target.getViewMatrix();
  }
  void keepPlane(sdk::Plane& plane) {
    std::lock_guard lock(mutex);
    const int32_t frameId = frames.empty() ? -1 : frames.back().frameId;
    for (PlaneSeen& seen : planes) {
      if (seen.id == plane.getUniqueId()) {
        seen = PlaneSeen{plane.getUniqueId(), plane.getPlaneType(), plane.getModelMatrix(), frameId};
        return;
      }
    }
    planes.push_back(PlaneSeen{plane.getUniqueId(), plane.getPlaneType(), plane.getModelMatrix(),
                               frameId});
  }
};

inline constexpr int kWidth = 640;
inline constexpr int kHeight = 480;
inline constexpr double kFrameSeconds = 1.0 / 30.0;
inline constexpr float kCameraHeight = 1.2f;  // above the room's floor (y = 1.2)

inline CameraModel_<float> vgaCamera() {
  CameraModel_<float> camera;
  camera.setIntrinsics(kWidth, kHeight, {500.0f, 500.0f, 319.5f, 239.5f}, 0);
  return camera;
}

// The path over the floor (room coordinates, y down): 1.2 above it, looking down about 50
// degrees, drifting sideways at 0.15 m/s and turning up to 12 degrees either way.
inline TooN::SE3<float> pathPose(int index) {
  const double t = index * kFrameSeconds;
  const double degree = std::numbers::pi / 180.0;
  const double yaw = -12.0 * degree * std::sin(2.0 * std::numbers::pi * t / 4.0);
  const double pitch = (50.0 + 3.0 * std::sin(0.9 * t)) * degree;
  const Vector3d centre = TooN::makeVector(-1.0 + 0.15 * t, 0.0, -0.6 + 0.05 * std::sin(0.7 * t));
  const Vector3d direction = TooN::makeVector(std::cos(pitch) * std::sin(yaw), std::sin(pitch),
                                              std::cos(pitch) * std::cos(yaw));
  return rendered_scene_test::lookAtPose(centre, centre + direction, 0.0,
                                         TooN::makeVector(0.0, -1.0, 0.0));
}

// The floor as z = 0 with z up: plane (x, y, z) is room (x, 1.2 - z, y).
inline TooN::SE3<float> roomFromPlane() {
  TooN::Matrix<3, 3, float> r = TooN::Zeros;
  r(0, 0) = 1.0f;
  r(2, 1) = 1.0f;
  r(1, 2) = -1.0f;
  return TooN::SE3<float>(TooN::SO3<float>(r), TooN::makeVector(0.0f, 1.2f, 0.0f));
}

// The frame `index` of the path as the platform camera delivers it: one grey plane with the
// renderer's intrinsics.
inline sdk::CameraFrame cameraFrame(const Layer<unsigned char>& image, int index,
                                    std::vector<unsigned char>& storage) {
  storage.resize(static_cast<std::size_t>(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) storage[static_cast<std::size_t>(y) * kWidth + x] = image.row(y)[x];
  }
  const sdk::CameraIntrinsics intrinsics(0, {319.5, 239.5}, {500.0, 500.0}, {});
  const sdk::CameraFrameMetadata metadata(intrinsics, {kWidth, kHeight},
                                          sdk::CameraPosition::Back, 2, 1000000000);
  std::vector<sdk::CameraFramePlane> planes;
  planes.emplace_back(storage.data(), static_cast<int32_t>(storage.size()), 1, kWidth);
  const int64_t timestamp = static_cast<int64_t>(index) * 33333333;
  return sdk::CameraFrame(index + 1, "rendered camera", sdk::CameraPosition::Back, 1, timestamp,
                          metadata, planes);
}

// The device rotation a phone would report at the path's pose: the camera-from-plane rotation
// (the engine keeps its tilt and drops its heading).
inline sdk::DeviceRotationEvent rotationEvent(int index) {
  const TooN::SE3<float> cameraFromPlane = pathPose(index) * roomFromPlane();
  const TooN::Matrix<3, 3, float> r = cameraFromPlane.get_rotation().get_matrix();
  std::shared_ptr<float[]> matrix(new float[16]);
  for (int i = 0; i < 16; ++i) matrix[i] = 0.0f;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) matrix[row + 4 * column] = r(row, column);
  }
  matrix[15] = 1.0f;
  return sdk::DeviceRotationEvent(matrix);
}

// A started SDK object with the camera on, in its own temporary storage folder.
class RenderedSdk {
 public:
  RenderedSdk() {
    char pattern[] = "/tmp/velmar_instant_XXXXXX";
    storage = mkdtemp(pattern);
    platform->metadata().setDirectories(storage, storage + "/");
    platform->camera().setCompletion(sdk::testing::Completion::Immediately);
    sdk = std::make_unique<ZentavioUniversalSDKInternal>(platform, 0);
    sdk->start([](sdk::StartupConfiguration& c) { c.setCameraServiceEnabled(true); }, nullptr);
    std::string error;
    EXPECT_TRUE(rendered_scene_test::addRoom(scene, error)) << error;
  }
  ~RenderedSdk() {
    sdk.reset();
    common_code::removePath(storage);
  }

  sdk::TrackerManager& trackers() { return *sdk->getTrackerManager(); }

  // Renders frame `index`, sends the device rotation, delivers the frame and runs one update.
  void step(int index, bool withRotation = true) {
    if (withRotation) {
      if (auto* motion = dynamic_cast<DeviceMotionService*>(
              sdk->getServiceManager().getService(kDeviceMotionServiceName))) {
        motion->notifyRotationEvent(rotationEvent(index));
      }
    }
    Layer<unsigned char> image =
        rendered_scene_test::render(scene, vgaCamera(), pathPose(index), nullptr);
    rendered_scene_test::RenderEffects effects;
    effects.noiseSigma = 1.0;
    rendered_scene_test::applyEffects(image, effects, rng);
    sdk::CameraFrame frame = cameraFrame(image, index, bytes);
    platform->camera().processCameraFrame(frame);
    sdk->update();
  }
  // Updates without a new frame until `done` holds (at most `updates` times).
  template <typename Done>
  bool updateUntil(Done done, int updates = 50) {
    for (int i = 0; i < updates && !done(); ++i) sdk->update();
    return done();
  }

  std::string storage;
  std::shared_ptr<sdk::testing::FakePlatformComponent> platform =
      std::make_shared<sdk::testing::FakePlatformComponent>();
  std::unique_ptr<ZentavioUniversalSDKInternal> sdk;
  rendered_scene_test::Scene scene;
  std::mt19937 rng{5};
  std::vector<unsigned char> bytes;
};

}  // namespace zentavio::universal_sdk::instant_tracking_test
