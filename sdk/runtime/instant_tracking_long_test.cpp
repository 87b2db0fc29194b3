// The instant tracker end to end through the SDK object: frames rendered from the room reach
// it through the fake platform's camera, device rotations through the device-motion service,
// and everything the application sees comes through the tracker manager's instant tracker.
// These runs render and track a few hundred frames: they run in the optimised tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/runtime/instant_tracking_test_support.h"
#include "sdk/trackers/instant_tracker.h"
#include "sdk/trackers/target_collection_resource_internal.h"

namespace zentavio::universal_sdk {
namespace {

using instant_tracking_test::RecordingObserver;
using instant_tracking_test::RenderedSdk;

constexpr int kInitializingFrames = 10;
constexpr int kTrackedFrames = 110;

sdk::Matrix4 rotationX(float degrees) { return sdk::Matrix4().rotateX(degrees); }

// The SDK's axis change undone: the engine camera's pose against the map from an instant
// target's display pair (view · model; Rx(180) turns the SDK's camera axes back), or a plane's
// frame in the same camera's axes.
sdk::Matrix4 engineMatrix(const sdk::Matrix4& model, const sdk::Matrix4& view) {
  return rotationX(180.0f).multiply(view).multiply(model);
}

TooN::SE3<float> toSe3(const sdk::Matrix4& m) {
  TooN::Matrix<3, 3, float> r;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) r(row, column) = m.at(row, column);
  }
  return TooN::SE3<float>(TooN::SO3<float>(r), TooN::makeVector(m.at(0, 3), m.at(1, 3), m.at(2, 3)));
}

double rotationDeg(const TooN::SO3<float>& rotation) {
  return velmar::rendered_scene_test::rotationAngleDeg(rotation);
}

// Camera i from camera 0, estimated against true, as a translation error over the scene depth
// and a rotation error.
struct Errors {
  int frames = 0;
  int tracked = 0;
  double sumSquared = 0.0;
  double maxRotationDeg = 0.0;
  double relativeRmse(double depth) const {
    return std::sqrt(sumSquared / std::max(tracked, 1)) / depth;
  }
};

// The floor's up direction in the camera's axes at path frame `index`.
TooN::Vector<3, float> floorNormalInCamera(int index) {
  return instant_tracking_test::pathPose(index).get_rotation() * TooN::makeVector(0.0f, -1.0f, 0.0f);
}

class InstantTrackingLongTest : public ::testing::Test {
 protected:
  InstantTrackingLongTest() {
    char pattern[] = "/tmp/velmar_instant_maps_XXXXXX";
    folder = mkdtemp(pattern);
  }
  ~InstantTrackingLongTest() override { common_code::removePath(folder); }

  // An instant tracker on the rendered SDK with the camera height and every plane type.
  std::shared_ptr<sdk::InstantTracker> createTracker(RenderedSdk& rendered,
                                                     std::shared_ptr<RecordingObserver> observer) {
    auto [tracker, status] = rendered.trackers().createInstantTracker(
        observer, [](sdk::InstantTrackerConfiguration& c) {
          c.setDeviceHeightAboveGround(instant_tracking_test::kCameraHeight);
          c.configurePlaneDetection([](sdk::PlaneDetectionConfiguration& p) { p.setPlaneFilter(15); });
        });
    EXPECT_TRUE(status.succeeded()) << status.error.getMessage();
    return tracker;
  }

  std::string folder;
};

// Initializing with a pose per frame, then tracking along the path: the instant target's pose
// follows the camera as the engine's own instant runs do, the floor is found as a plane, and
// the saved map relocalises a new SDK object on the same scene.
TEST_F(InstantTrackingLongTest, InitializesTracksFindsTheFloorAndRelocalisesASavedMap) {
  const std::string path = folder + "/room.zto";
  std::map<int32_t, sdk::Matrix4> firstRun;  // frame id -> engine camera-from-map pose
  {
    RenderedSdk rendered;
    auto observer = std::make_shared<RecordingObserver>();
    std::shared_ptr<sdk::InstantTracker> tracker = createTracker(rendered, observer);
    ASSERT_NE(tracker, nullptr);
    for (int i = 0; i < kInitializingFrames; ++i) rendered.step(i);
    {
      std::lock_guard lock(observer->mutex);
      // The first reading is applied by the update after it arrived.
      EXPECT_GE(observer->initializationPoses, kInitializingFrames - 2);
      int withPose = 0;
      for (const auto& frame : observer->frames) withPose += frame.initializationPose ? 1 : 0;
      EXPECT_EQ(withPose, observer->initializationPoses);
      EXPECT_EQ(observer->starts, 0);
    }
    tracker->setState(sdk::InstantTrackingState::Tracking);
    std::size_t firstTrackingFrame = 0;
    {
      std::lock_guard lock(observer->mutex);
      firstTrackingFrame = observer->frames.size();
    }
    const int last = kInitializingFrames + kTrackedFrames;
    for (int i = kInitializingFrames; i < last; ++i) rendered.step(i);

    std::vector<RecordingObserver::Frame> frames;
    std::vector<RecordingObserver::PlaneSeen> planes;
    {
      std::lock_guard lock(observer->mutex);
      ASSERT_FALSE(observer->states.empty());
      EXPECT_EQ(observer->states.back(), sdk::InstantTrackingState::Tracking);
      EXPECT_TRUE(observer->errors.empty());
      EXPECT_EQ(observer->starts, 1);
      EXPECT_EQ(observer->stops, 0);
      frames.assign(observer->frames.begin() + static_cast<std::ptrdiff_t>(firstTrackingFrame),
                    observer->frames.end());
      planes = observer->planes;
    }
    // Frame ids are the camera frames' (path index + 1).
    const RecordingObserver::Frame* reference = nullptr;
    Errors errors;
    for (const auto& frame : frames) {
      if (frame.frameId <= kInitializingFrames) continue;
      ++errors.frames;
      if (!frame.tracked) continue;
      const int index = frame.frameId - 1;
      const sdk::Matrix4 engine = engineMatrix(frame.model, frame.view);
      firstRun[frame.frameId] = engine;
      if (reference == nullptr) {
        reference = &frame;
        continue;
      }
      ++errors.tracked;
      const int referenceIndex = reference->frameId - 1;
      const TooN::SE3<float> estimated =
          toSe3(engine) * toSe3(engineMatrix(reference->model, reference->view)).inverse();
      const TooN::SE3<float> truth = instant_tracking_test::pathPose(index) *
                                     instant_tracking_test::pathPose(referenceIndex).inverse();
      const double error = TooN::norm(estimated.get_translation() - truth.get_translation());
      errors.sumSquared += error * error;
      errors.maxRotationDeg = std::max(
          errors.maxRotationDeg,
          rotationDeg(estimated.get_rotation() * truth.get_rotation().inverse()));
    }
    const double depth = instant_tracking_test::kCameraHeight / std::sin(50.0 * std::numbers::pi / 180.0);
    RecordProperty("tracked", std::to_string(errors.tracked) + " of " + std::to_string(errors.frames));
    RecordProperty("relative_rmse", std::to_string(errors.relativeRmse(depth)));
    RecordProperty("max_rotation_deg", std::to_string(errors.maxRotationDeg));
    EXPECT_GE(errors.frames, kTrackedFrames - 3);
    EXPECT_GE((errors.tracked + 1) * 100, errors.frames * 98);
    EXPECT_LE(errors.relativeRmse(depth), 0.03);
    EXPECT_LE(errors.maxRotationDeg, 2.0);

    // The floor among the planes, its normal within 5 degrees in the camera's axes.
    double bestDeg = 180.0;
    for (const auto& plane : planes) {
      if (plane.frameId < 1) continue;
      const auto frame = std::find_if(frames.begin(), frames.end(), [&](const auto& f) {
        return f.frameId == plane.frameId && f.tracked;
      });
      if (frame == frames.end()) continue;
      // The plane's normal is its model's second axis (the model ends with Rx(90)).
      const sdk::Matrix4 inCamera = engineMatrix(plane.model, frame->view);
      const TooN::Vector<3, float> normal =
          TooN::makeVector(inCamera.at(0, 1), inCamera.at(1, 1), inCamera.at(2, 1));
      const double deg =
          velmar::rendered_scene_test::angleBetweenDeg(normal, floorNormalInCamera(plane.frameId - 1));
      bestDeg = std::min({bestDeg, deg, 180.0 - deg});
    }
    RecordProperty("planes", std::to_string(planes.size()));
    RecordProperty("floor_normal_deg", std::to_string(bestDeg));
    EXPECT_FALSE(planes.empty());
    EXPECT_LE(bestDeg, 5.0);

    // Saved while frames go on; the answer comes with an update.
    bool saved = false;
    std::string savedPath;
    tracker->saveCurrentInstantTarget(
        path, [&](const std::string& p) { saved = true; savedPath = p; },
        [&](const sdk::Error& e) { ADD_FAILURE() << e.toString(); });
    rendered.step(last);
    ASSERT_TRUE(rendered.updateUntil([&] { return saved; }));
    EXPECT_EQ(savedPath, path);
    EXPECT_TRUE(std::filesystem::exists(path));
    tracker.reset();
  }

  // A new SDK object restores the map and relocalises on the same path.
  RenderedSdk restored;
  auto observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<sdk::InstantTracker> tracker = createTracker(restored, observer);
  ASSERT_NE(tracker, nullptr);
  auto [resource, created] = restored.trackers().createTargetCollectionResource("file://" + path);
  ASSERT_TRUE(created.succeeded());
  bool loaded = false;
  tracker->loadExistingInstantTarget(
      std::dynamic_pointer_cast<TargetCollectionResourceInternal>(resource),
      [](sdk::InstantTargetRestorationConfiguration&) {},
      [&](const std::string& p) { loaded = p.find("room.zto") != std::string::npos; },
      [&](const sdk::Error& e) { ADD_FAILURE() << e.toString(); });
  int compared = 0;
  double maxTranslation = 0.0;
  double maxRotation = 0.0;
  for (int i = kInitializingFrames; i < kInitializingFrames + 60; ++i) {
    restored.step(i);
  }
  EXPECT_TRUE(loaded);
  std::lock_guard lock(observer->mutex);
  ASSERT_FALSE(observer->states.empty());
  EXPECT_EQ(observer->states.back(), sdk::InstantTrackingState::Tracking);
  EXPECT_GE(observer->starts, 1);
  for (const auto& frame : observer->frames) {
    if (!frame.tracked) continue;
    const auto first = firstRun.find(frame.frameId);
    if (first == firstRun.end()) continue;
    ++compared;
    const TooN::SE3<float> difference =
        toSe3(engineMatrix(frame.model, frame.view)) * toSe3(first->second).inverse();
    maxTranslation = std::max<double>(maxTranslation, TooN::norm(difference.get_translation()));
    maxRotation = std::max(maxRotation, rotationDeg(difference.get_rotation()));
  }
  RecordProperty("relocalised_frames", std::to_string(compared));
  RecordProperty("relocalised_max_translation", std::to_string(maxTranslation));
  RecordProperty("relocalised_max_rotation_deg", std::to_string(maxRotation));
  EXPECT_GE(compared, 25);
  EXPECT_LE(maxTranslation, 0.05);
  EXPECT_LE(maxRotation, 2.0);
}

}  // namespace
}  // namespace zentavio::universal_sdk
