#pragma once

// Instant tracking through the engine service as the SDK's instant-tracking module drives it:
// a start-map command of kind 2, one device-orientation reading a frame (the device height in
// its translation), frames rendered at known poses, then update. The scene is a photo floor
// seen from above, optionally with a textured box moving over it.

#include <gtest/gtest.h>

#include <TooN/TooN.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/foundation/compute/random_engine.h"
#include "engine/initialization/rendered_scene_test_support.h"
#include "engine/map/map_guards.h"
#include "engine/service/dv_command_factory.h"
#include "engine/service/dovrel_ir3d_service.h"
#include "engine/service/engine_service_test_support.h"
#include "engine/slam/slam_descriptor_tracker.h"
#include "engine/tracking/frame_result.h"

namespace velmar::instant_start_test {

// One start of a map for a table of starts: its start-map kind (2 instant, 10 two-view,
// 14 generic) and whether frames come with orientation readings.
struct StartCase {
  const char* name;
  int32_t kind;
  bool readings = true;
};

inline void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

inline std::string startCaseName(const ::testing::TestParamInfo<StartCase>& info) {
  return std::string(info.param.name);
}

using rendered_scene_test::Scene;
using rendered_scene_test::Vector3d;
using TooN::makeVector;

constexpr int32_t kInstantDataset = 31;
constexpr float kFocal = 500.0f;

inline CameraModel_<float> vgaCamera() {
  CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, {kFocal, kFocal, 320.0f, 240.0f}, 0);
  return camera;
}

// An orientation reading as the SDK's module sends it for a camera at camFromFloor (the scene's
// floor frame, z into the floor): the camera-from-world rotation of a world whose z points up
// (gravity (0, 0, -1)), given row by row, and the device height as the translation's z.
inline std::unique_ptr<zentavio::sdk::Matrix4> reading(const TooN::SE3<float>& camFromFloor,
                                                       float height) {
  const TooN::Matrix<3, 3, float> rows =
      (camFromFloor * rendered_scene_test::upMapFromScene()).get_rotation().get_matrix();
  auto m = std::make_unique<zentavio::sdk::Matrix4>();
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m->at(r, c) = rows(r, c);
  }
  m->at(2, 3) = height;
  m->at(3, 3) = 1.0f;
  return m;
}

// The camera `distance` in front of the floor z = 0 (camera z towards the floor) at (x, y),
// turned by `tiltRadians` about its x axis.
inline TooN::SE3<float> overFloor(double x, double y, double distance, double tiltRadians = 0.0) {
  const TooN::SO3<float> rotation(makeVector(static_cast<float>(tiltRadians), 0.0f, 0.0f));
  const TooN::Vector<3, float> centre =
      makeVector(static_cast<float>(x), static_cast<float>(y), static_cast<float>(-distance));
  return TooN::SE3<float>(rotation, -(rotation * centre));
}

// A textured box: its six faces as rectangles, lower corner `corner`, edges along the axes.
inline bool addBox(Scene& scene, const Vector3d& corner, const Vector3d& size, std::string& error) {
  const Vector3d ex = makeVector(size[0], 0.0, 0.0);
  const Vector3d ey = makeVector(0.0, size[1], 0.0);
  const Vector3d ez = makeVector(0.0, 0.0, size[2]);
  return scene.add("astronaut.png", corner, ex, ey, error) &&
         scene.add("coffee.png", corner + ez, ex, ey, error) &&
         scene.add("chelsea.png", corner, ex, ez, error) &&
         scene.add("camera.png", corner + ey, ex, ez, error) &&
         scene.add("gravel.png", corner, ey, ez, error) &&
         scene.add("brick.png", corner + ex, ey, ez, error);
}

// The service with the SDK module's settings and a start of `kind` issued (2: instant).
class InstantRun {
 public:
  explicit InstantRun(int32_t kind = 2) : service(true) {
    engineRandomEngine().seed(7);
    service.setUpdateCallback(&callback);
    auto factory = service.commandFactory();
    service.executeCommand(factory->createSetInstantTrackingPlaneOrientationCommand(0.0, nullptr));
    service.executeCommand(factory->createStartMapCommand(kInstantDataset, kind, nullptr));
  }
  ~InstantRun() { service.setUpdateCallback(nullptr); }

  // One frame: the reading (when given), the delivery, the update.
  void frame(const Layer<unsigned char>& image, std::unique_ptr<zentavio::sdk::Matrix4> orientation) {
    if (orientation != nullptr) {
      service.executeCommand(
          service.commandFactory()->createUpdateOrientationCommand(std::move(orientation), nullptr));
    }
    engine_service_test::deliver(service, image, 1000 + frames, camera_frame_test::kGrey, kFocal);
    service.update();
    service.postProcessTrackers();
    ++frames;
  }

  SlamDescriptorTracker* tracker() {
    const auto trackers = service.trackerManager().trackersOfTarget(kInstantDataset);
    if (trackers.empty()) return nullptr;
    return dynamic_cast<SlamDescriptorTracker*>(trackers.front().get());
  }

  bool mapInitialised() {
    SlamDescriptorTracker* t = tracker();
    return t != nullptr && t->mapper.initialized;
  }

  DovrelIr3dService service;
  engine_service_test::RecordingCallback callback;
  int frames = 0;
};

}  // namespace velmar::instant_start_test
