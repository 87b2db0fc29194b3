#pragma once

// The textured box of the hybrid tracker's engine tests as an object target through the whole
// SDK: its object-target file, the core SDK object over the fake platform started with the
// camera, the public tracker manager, resource and object tracker, and frames of the box
// rendered at known poses pushed through the fake camera module.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "api/api_test_support.h"
#include "api/component/delegate.h"
#include "api/object_tracker.h"
#include "api/tracker_manager.h"
#include "common/file_system.h"
#include "engine/foundation/compute/random_engine.h"
#include "engine/objecttracking/object_target_writer.h"
#include "engine/service/map_tracking_test_support.h"
#include "sdk/core/platform_test_support.h"
#include "sdk/runtime/zentavio_universal_sdk.h"

namespace zentavio::sdk::api::object_tracking_end_to_end_test {

using component::makeDelegate;
using component::makeObject;
using component::Ref;
using component::S_OK;
using velmar::map_tracking_test::BoxTargetMap;

inline constexpr int kWidth = 640;
inline constexpr int kHeight = 480;

class ObjectTrackingSdkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    BoxTargetMap& target = BoxTargetMap::instance();
    ASSERT_TRUE(target.error.empty()) << target.error;
    char pattern[] = "/tmp/velmar_object_e2e_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    storage_ = pattern;
    const std::string file = storage_ + "/box.zto";
    writeTarget(file);
    if (HasFatalFailure()) return;
    // The frame the file's map is read in, for the poses' truth.
    ASSERT_NE(target.load(), nullptr);
    velmar::engineRandomEngine().seed(7);

    platform_->metadata().setDirectories(storage_, storage_ + "/");
    platform_->camera().setCompletion(sdk::testing::Completion::Immediately);
    sdk_ = std::make_unique<universal_sdk::ZentavioUniversalSDKInternal>(platform_, 0);
    sdk_->start([](sdk::StartupConfiguration& c) { c.setCameraServiceEnabled(true); }, nullptr);
    ASSERT_TRUE(sdk_->isRunning());
    manager_ = Ref<ITrackerManagerPublicNonVirtuals>(
        makeObject<TrackerManager>(sdk_->getTrackerManager()));
    ASSERT_EQ(manager_->CreateTargetCollectionResource(
                  component::toRuntimeString(testing::fileUrl(file)).get(), resource_.put()),
              S_OK);
    std::mutex mutex;
    std::condition_variable loaded;
    std::optional<bool> loadSucceeded;
    ASSERT_EQ(resource_->Load(
                  makeDelegate<LoadCompletionHandler>([&](bool success, IErrorPublicNonVirtuals*) {
                    std::lock_guard lock(mutex);
                    loadSucceeded = success;
                    loaded.notify_all();
                  }).get()),
              S_OK);
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(loaded.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return loadSucceeded.has_value(); }));
      ASSERT_TRUE(*loadSucceeded);
    }
    ASSERT_EQ(manager_->CreateObjectTracker(resource_.get(), nullptr, tracker_.put()), S_OK);
  }
  // Writes the box's object target to `file` (in storage_): the engine's saver by default.
  virtual void writeTarget(const std::string& file) {
    ASSERT_TRUE(BoxTargetMap::instance().save(file));
  }
  // The same target as the collection writer makes it, from the box's mesh and its key-frame
  // map (as tracking saves one) written beside `file`.
  void writeTargetWithTheWriter(const std::string& file) {
    BoxTargetMap& target = BoxTargetMap::instance();
    const std::string mesh = storage_ + "/box.mesh";
    const std::string map = storage_ + "/box_map.zto";
    std::string error;
    ASSERT_TRUE(velmar::ObjectTargetWriter::writeMesh(mesh, *target.box.mesh, error)) << error;
    ASSERT_TRUE(target.saveKeyFrameMap(map));
    velmar::ObjectTargetWriter writer;
    writer.name = "box";
    ASSERT_TRUE(writer.write(mesh, map, file, error)) << error;
  }
  void TearDown() override {
    tracker_ = nullptr;
    resource_ = nullptr;
    manager_ = nullptr;
    if (sdk_) sdk_->stop();
    sdk_.reset();
    if (!storage_.empty()) common_code::removePath(storage_);
  }

  // The box seen from `camFromObject`, grey, with a camera's sensor noise (2 grey levels, new
  // in every frame). Noise-free frames held still at exactly a key frame's pose give the
  // recognised pose's features back to a tenth of a pixel; the optimiser's joint robust scale
  // follows them down to about 2.6 pixels and the box's edges (median error 1.2 pixels) fail
  // the fine pass on every first frame, which no real camera shows.
  std::vector<unsigned char> render(const TooN::SE3<float>& camFromObject) {
    velmar::Layer<unsigned char> image;
    std::string error;
    if (!BoxTargetMap::instance().box.render(velmar::map_tracking_test::boxCamera(), camFromObject,
                                             image, nullptr, error)) {
      ADD_FAILURE() << error;
      return {};
    }
    // NV12: the grey rows, then neutral chroma.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(kWidth) * kHeight * 3 / 2, 128);
    std::normal_distribution<float> noise(0.0f, 2.0f);
    for (int y = 0; y < kHeight; ++y) {
      const unsigned char* row = image.row(y);
      for (int x = 0; x < kWidth; ++x) {
        bytes[static_cast<std::size_t>(y) * kWidth + x] =
            static_cast<unsigned char>(std::clamp(row[x] + noise(sensorNoise_), 0.0f, 255.0f));
      }
    }
    return bytes;
  }
  // Pushes one NV12 frame through the fake camera module with the box camera's intrinsics,
  // in lock step (its recognition has run when the delivery returns); no SDK update.
  void deliver(int32_t id, const std::vector<unsigned char>& nv12) {
    const velmar::CameraModel_<float> camera = velmar::map_tracking_test::boxCamera();
    const sdk::CameraIntrinsics intrinsics(0, {kWidth / 2.0, kHeight / 2.0},
                                           {camera.focalLength[0], camera.focalLength[1]}, {});
    sdk::CameraFrameMetadata metadata(intrinsics, {kWidth, kHeight}, sdk::CameraPosition::Back, 3,
                                      1000000000);
    metadata.setLockStep(true);
    const int32_t luma = kWidth * kHeight;
    std::vector<sdk::CameraFramePlane> planes;
    planes.emplace_back(nv12.data(), luma, 1, kWidth);
    planes.emplace_back(nv12.data() + luma, static_cast<int32_t>(nv12.size()) - luma, 2, kWidth);
    sdk::CameraFrame frame(id, "fake camera", sdk::CameraPosition::Back, 1, 1000 + id, metadata,
                           planes);
    platform_->camera().processCameraFrame(frame);
  }

  std::string storage_;
  std::mt19937 sensorNoise_{3};
  std::shared_ptr<sdk::testing::FakePlatformComponent> platform_ =
      std::make_shared<sdk::testing::FakePlatformComponent>();
  std::unique_ptr<universal_sdk::ZentavioUniversalSDKInternal> sdk_;
  Ref<ITrackerManagerPublicNonVirtuals> manager_;
  Ref<ITargetCollectionResourcePublicNonVirtuals> resource_;
  Ref<IObjectTrackerPublicNonVirtuals> tracker_;
};

}  // namespace zentavio::sdk::api::object_tracking_end_to_end_test
