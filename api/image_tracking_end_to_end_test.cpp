// A photograph target followed through the whole SDK to the application's events: the core SDK
// object over the fake platform, its engine plugin and computer-vision service, and the public
// tracker manager, resource and tracker.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_support.h"
#include "api/component/delegate.h"
#include "api/image_tracker.h"
#include "api/matrix.h"
#include "api/tracker_manager.h"
#include "common/file_system.h"
#include "engine/service/update_callback.h"
#include "platform/capture/synthetic_producer.h"
#include "sdk/core/platform_test_support.h"
#include "sdk/runtime/zentavio_universal_sdk.h"
#include "sdk/trackers/dovrel_ir_plugin.h"
#include "sdk/trackers/result_conversion.h"

namespace zentavio::sdk::api {
namespace {

using namespace std::chrono_literals;
using component::makeDelegate;
using component::makeObject;
using component::Ref;
using component::S_OK;
using component::String;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int64_t kFrames = 160;
constexpr double kHoldFraction = 0.3;

sdk::Matrix4 toMatrix(const std::array<float, 16>& values) {
  sdk::Matrix4 matrix;
  for (int i = 0; i < 16; ++i) matrix.elementAt(i) = values[i];
  return matrix;
}

// Sits between the engine and its plugin: keeps the frame result the plugin is about to
// convert, so the events of this update can be compared with it.
class ResultInterposer : public velmar::UpdateCallback {
 public:
  explicit ResultInterposer(universal_sdk::DovrelIrPlugin* plugin) : plugin_(plugin) {}
  void onUpdate(const velmar::FrameResult& result) override {
    last = result;
    plugin_->onUpdate(result);
  }
  velmar::FrameResult last;

 private:
  universal_sdk::DovrelIrPlugin* plugin_;
};

struct Seen {
  std::string kind;
  int64_t frame = 0;
  sdk::Matrix4 matrix;
  std::optional<sdk::Matrix4> expected;  // from the engine result of the frame
};

// The SDK object over the fake platform, started with the camera; the public tracker manager
// over its core manager; the photograph's collection loaded; one image tracker over it; and
// the frames of a tour around the photograph.
class ImageTrackingEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmar_e2e_XXXXXX";
    storage_ = mkdtemp(pattern);
    platform_->metadata().setDirectories(storage_, storage_ + "/");
    platform_->camera().setCompletion(sdk::testing::Completion::Immediately);
    sdk_ = std::make_unique<universal_sdk::ZentavioUniversalSDKInternal>(platform_, 0);
    sdk_->start([](sdk::StartupConfiguration& c) { c.setCameraServiceEnabled(true); }, nullptr);
    ASSERT_TRUE(sdk_->isRunning());

    manager_ = Ref<ITrackerManagerPublicNonVirtuals>(
        makeObject<TrackerManager>(sdk_->getTrackerManager()));
    ASSERT_EQ(manager_->CreateTargetCollectionResource(
                  component::toRuntimeString(testing::fileUrl(photo_)).get(), resource_.put()),
              S_OK);
    std::mutex mutex;
    std::condition_variable loaded;
    std::optional<bool> loadSucceeded;
    ASSERT_EQ(resource_->Load(makeDelegate<LoadCompletionHandler>(
                                  [&](bool success, IErrorPublicNonVirtuals*) {
                                    std::lock_guard lock(mutex);
                                    loadSucceeded = success;
                                    loaded.notify_all();
                                  })
                                  .get()),
              S_OK);
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(loaded.wait_for(lock, 30s, [&] { return loadSucceeded.has_value(); }));
      ASSERT_TRUE(*loadSucceeded);
    }
    ASSERT_EQ(manager_->CreateImageTracker(resource_.get(), nullptr, tracker_.put()), S_OK);
    plugin_ = dynamic_cast<universal_sdk::DovrelIrPlugin*>(
        sdk_->getPluginManager().getPlugin(universal_sdk::DovrelIrPlugin::kIdentifier).get());
    ASSERT_NE(plugin_, nullptr);
    interposer_ = std::make_unique<ResultInterposer>(plugin_);
    plugin_->getService()->setUpdateCallback(interposer_.get());

    platform::host::SyntheticSceneOptions options;
    options.targetPath = photo_;
    options.frames = kFrames;
    options.preset = platform::host::TrajectoryPreset::Tour;
    options.holdFraction = kHoldFraction;
    std::string reason;
    producer_ = platform::host::SyntheticProducer::create(options, &reason);
    ASSERT_NE(producer_, nullptr) << reason;
    ASSERT_TRUE(producer_->prepare(kWidth, kHeight));
    const platform::host::FrameIntrinsics lens = producer_->intrinsics();
    fieldOfView_ = 2.0f * std::atan(lens.cx / lens.fx) * 180.0f / 3.14159265f;
  }
  void TearDown() override {
    if (plugin_ != nullptr) plugin_->getService()->setUpdateCallback(plugin_);
    tracker_ = nullptr;
    resource_ = nullptr;
    manager_ = nullptr;
    if (sdk_) sdk_->stop();
    sdk_.reset();
    common_code::removePath(storage_);
  }

  // Renders frame `index`, pushes it through the fake camera module and runs one SDK update.
  platform::host::FrameTruth pushFrame(int64_t index) {
    platform::host::ProducedFrame produced;
    producer_->produce(index, nv12_.data(), produced);
    sdk::CameraFrame frame = sdk::testing::makeTestFrame(static_cast<int32_t>(index),
                                                         {kWidth, kHeight}, fieldOfView_, nv12_);
    platform_->camera().processCameraFrame(frame);
    sdk_->update();
    return produced.truth.value_or(platform::host::FrameTruth{});
  }

  const std::string photo_ = std::string(VELMAR_PHOTOS_DIR) + "/chelsea.png";
  std::string storage_;
  std::unique_ptr<ResultInterposer> interposer_;  // outlives the SDK object
  std::shared_ptr<sdk::testing::FakePlatformComponent> platform_ =
      std::make_shared<sdk::testing::FakePlatformComponent>();
  std::unique_ptr<universal_sdk::ZentavioUniversalSDKInternal> sdk_;
  Ref<ITrackerManagerPublicNonVirtuals> manager_;
  Ref<ITargetCollectionResourcePublicNonVirtuals> resource_;
  Ref<IImageTrackerPublicNonVirtuals> tracker_;
  universal_sdk::DovrelIrPlugin* plugin_ = nullptr;
  std::shared_ptr<platform::host::SyntheticProducer> producer_;
  float fieldOfView_ = 60.0f;
  std::vector<unsigned char> nv12_ = std::vector<unsigned char>(kWidth * kHeight * 3 / 2);
};

TEST_F(ImageTrackingEndToEndTest, APhotographIsRecognisedTrackedAndLostThroughThePublicClasses) {
  int64_t current = -1;
  std::vector<Seen> seen;
  // The pose of the engine's valid result in this update, in the SDK's axes, as the
  // application receives it for the back camera at display angle 0: V · P · Rx(-90).
  const auto expectedPose = [&]() -> std::optional<sdk::Matrix4> {
    for (const auto& [datasetId, results] : interposer_->last.trackingResults) {
      for (const auto& [name, result] : results) {
        if (!result.valid) continue;
        sdk::Matrix4 model = toMatrix(result.targetPose);
        sdk::Matrix4 view = toMatrix(result.cameraPose);
        universal_sdk::convertTrackingPose(model, view);
        return view.multiply(model).multiply(sdk::Matrix4().rotateX(-90.0f));
      }
    }
    return std::nullopt;
  };
  const auto record = [&](const char* kind, IImageTargetPublicNonVirtuals* target) {
    Seen event{kind, current, {}, expectedPose()};
    if (target != nullptr) {
      Ref<IMatrixPublicNonVirtuals> matrix;
      component::check(target->get_Matrix(matrix.put()));
      event.matrix = static_cast<Matrix*>(matrix.get())->matrix();
    }
    seen.push_back(event);
  };
  EventToken token = 0;
  ASSERT_EQ(tracker_->add_RecognizedTarget(
                makeDelegate<ImageTrackerRecognizedTargetEventHandler>(
                    [&](IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals* target) {
                      record("recognized", target);
                    })
                    .get(),
                &token),
            S_OK);
  ASSERT_EQ(tracker_->add_TrackedTarget(
                makeDelegate<ImageTrackerTrackedTargetEventHandler>(
                    [&](IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals* target) {
                      record("tracked", target);
                    })
                    .get(),
                &token),
            S_OK);
  ASSERT_EQ(tracker_->add_LostTarget(
                makeDelegate<ImageTrackerLostTargetEventHandler>(
                    [&](IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals* target) {
                      record("lost", target);
                    })
                    .get(),
                &token),
            S_OK);

  const int64_t stillFrames = static_cast<int64_t>(std::ceil(kHoldFraction * kFrames));
  int64_t firstRecognition = -1;
  int outOfViewInARow = 0;
  for (current = 0; current < kFrames; ++current) {
    const platform::host::FrameTruth truth = pushFrame(current);
    bool outOfView = true;  // every corner left of the frame
    for (const auto& corner : truth.corners) outOfView = outOfView && corner[0] < 0.0f;
    outOfViewInARow = outOfView ? outOfViewInARow + 1 : 0;
    // Stop while the target is out of view, before the tour brings it back.
    if (outOfViewInARow > platform::host::Trajectory::kTourFramesOutOfView / 2) break;
    if (firstRecognition < 0) {
      if (!seen.empty()) {
        firstRecognition = current;
      } else {
        // Recognition runs beside the frames; give it a camera's frame period.
        std::this_thread::sleep_for(33ms);
      }
    }
  }
  std::printf("frames to first recognition: %lld (still frames %lld)\n",
              static_cast<long long>(firstRecognition), static_cast<long long>(stillFrames));

  ASSERT_GE(firstRecognition, 0) << "never recognised";
  EXPECT_LE(3 * firstRecognition, stillFrames);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().kind, "recognized");
  int recognitions = 0, losses = 0, tracked = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const Seen& event = seen[i];
    SCOPED_TRACE(event.kind + " at frame " + std::to_string(event.frame));
    recognitions += event.kind == "recognized";
    losses += event.kind == "lost";
    tracked += event.kind == "tracked";
    if (event.kind == "lost") {
      EXPECT_EQ(i + 1, seen.size());  // nothing after the loss
      continue;
    }
    ASSERT_TRUE(event.expected.has_value());
    for (int k = 0; k < 16; ++k) {
      EXPECT_NEAR(event.matrix.elementAt(k), event.expected->elementAt(k),
                  1e-5f * (1.0f + std::fabs(event.expected->elementAt(k))))
          << "element " << k;
    }
  }
  EXPECT_EQ(recognitions, 1);
  EXPECT_EQ(losses, 1);
  EXPECT_GT(tracked, kFrames / 3);
}

// The application closes its tracker from its own RecognizedTarget handler: the core tracker
// goes after that update, on the same thread, and with it "computer_vision".
TEST_F(ImageTrackingEndToEndTest, ATrackerClosedInsideItsOwnHandlerGoesAfterTheUpdate) {
  int recognitions = 0;
  bool serviceDuringHandler = false;
  EventToken token = 0;
  ASSERT_EQ(tracker_->add_RecognizedTarget(
                makeDelegate<ImageTrackerRecognizedTargetEventHandler>(
                    [&](IImageTrackerPublicNonVirtuals* sender, IImageTargetPublicNonVirtuals*) {
                      ++recognitions;
                      Ref<IImageTrackerPublicNonVirtuals> held(sender);
                      component::check(held.as<component::IClosable>()->Close());
                      serviceDuringHandler =
                          sdk_->getServiceManager().hasService("computer_vision");
                    })
                    .get(),
                &token),
            S_OK);
  for (int64_t i = 0; i < kFrames / 4 && recognitions == 0; ++i) {
    pushFrame(i);
    if (recognitions == 0) std::this_thread::sleep_for(33ms);
  }
  ASSERT_EQ(recognitions, 1);
  EXPECT_TRUE(serviceDuringHandler);
  EXPECT_FALSE(sdk_->getServiceManager().hasService("computer_vision"));
  pushFrame(kFrames / 4);  // later frames reach no one
  EXPECT_EQ(recognitions, 1);
}

}  // namespace
}  // namespace zentavio::sdk::api
