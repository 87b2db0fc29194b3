#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/image_target.h"
#include "api/image_tracker.h"
#include "api/image_tracker_configuration.h"
#include "api/image_tracking_test_support.h"
#include "api/matrix.h"
#include "api/tracker_manager.h"
#include "engine/foundation/logging/logging.h"
#include "sdk/trackers/image_target_internal.h"
#include "sdk/trackers/image_tracker_configuration.h"
#include "sdk/trackers/image_tracker_internal.h"

namespace zentavio::sdk::api {
namespace {

using component::E_FAIL;
using component::E_INVALIDARG;
using component::E_POINTER;
using component::makeDelegate;
using component::makeObject;
using component::Ref;
using component::RO_E_CLOSED;
using component::S_OK;
using component::String;
using testing::EventRecorder;
using universal_sdk::DisplayContext;
using universal_sdk::ImageTargetInternal;
using universal_sdk::ImageTargetRecord;
using universal_sdk::ImageTrackerConfigurationInternal;
using universal_sdk::ImageTrackerInternal;

// A core image tracker that records what reaches it.
class RecordingCoreTracker : public sdk::ImageTracker {
 public:
  void setEnabled(bool value) override { enabled = value; }
  bool isEnabled() const override { return enabled; }
  void setExtendedTargets(const std::set<std::string>& names) override {
    extended = names;
    ++extendedCalls;
  }
  void stopExtendedTracking() override { ++stops; }
  bool hasExtendedTargets() const override { return !extended.empty(); }
  void setDistanceChangedThreshold(int millimetres) override { threshold = millimetres; }
  void setRotationChangedThreshold(float) override {}
  void setTranslationChangedThreshold(float) override {}

  bool enabled = false;
  std::set<std::string> extended;
  int extendedCalls = 0;
  int stops = 0;
  int threshold = 0;
};

// The core manager the public one calls: applies the configure callable to a fresh core
// configuration, keeps it and the observer, and hands out a recording tracker, a real core
// tracker or nothing.
class FakeCoreManager : public sdk::TrackerManager {
 public:
  enum class Kind { Recording, Real, Refused };

  void queryPlatformTrackingAvailability(std::function<void(int)>) override {}
  sdk::CreationResult<sdk::TargetCollectionResource> createTargetCollectionResource(
      const std::string&) override {
    return {nullptr, sdk::CallStatus::makeSuccess()};
  }
  sdk::CreationResult<sdk::ImageTracker> createImageTracker(
      std::shared_ptr<sdk::TargetCollectionResource>,
      std::shared_ptr<sdk::ImageTrackerObserver> observer,
      std::function<void(sdk::ImageTrackerConfiguration&)> configure) override {
    configuration = std::make_shared<ImageTrackerConfigurationInternal>();
    if (configure) configure(*configuration);
    lastObserver = observer;
    switch (kind) {
      case Kind::Recording:
        recording = std::make_shared<RecordingCoreTracker>();
        return {recording, sdk::CallStatus::makeSuccess()};
      case Kind::Real:
        real = std::make_shared<ImageTrackerInternal>(nullptr, configuration, observer);
        return {real, sdk::CallStatus::makeSuccess()};
      case Kind::Refused:
        break;
    }
    return {nullptr, sdk::CallStatus(0, sdk::Error(1, "test", "refused", nullptr, true))};
  }
  sdk::RecognizedTargetsBucket* getRecognizedTargetsBucket() override { return nullptr; }
  sdk::CallStatus applyEngineConfiguration(const std::string&) override {
    return sdk::CallStatus::makeSuccess();
  }

  Kind kind = Kind::Recording;
  std::shared_ptr<ImageTrackerConfigurationInternal> configuration;
  std::shared_ptr<sdk::ImageTrackerObserver> lastObserver;
  std::shared_ptr<RecordingCoreTracker> recording;
  std::shared_ptr<ImageTrackerInternal> real;
};

ImageTargetRecord makeRecord(const std::string& name, int32_t id, float x = 0.0f,
                             int height = 0) {
  ImageTargetRecord record;
  record.targetName = name;
  record.uniqueId = id;
  record.targetImageWidth = 200;
  record.targetImageHeight = 100;
  record.physicalTargetHeight = sdk::Unit<int>::Millimeter(height);
  record.model.translate(x, 0.0f, -2.0f);
  return record;
}

constexpr DisplayContext kBack{0.0f, 1};

struct PublicTrackingFixture : ::testing::Test {
  FakeCoreManager core;
  Ref<ITrackerManagerPublicNonVirtuals> manager{makeObject<TrackerManager>(&core)};

  Ref<IImageTrackerPublicNonVirtuals> createTracker(
      IImageTrackerConfigurationPublicNonVirtuals* configuration = nullptr) {
    Ref<IImageTrackerPublicNonVirtuals> tracker;
    component::check(manager->CreateImageTracker(nullptr, configuration, tracker.put()));
    return tracker;
  }
  sdk::ImageTrackerObserver& observer() { return *core.lastObserver; }
};

class PublicTrackingConcurrencyTest : public PublicTrackingFixture {};

TEST_F(PublicTrackingConcurrencyTest, CloseDuringNotificationsIsSound) {
  for (int round = 0; round < 20; ++round) {
    auto tracker = createTracker();
    std::shared_ptr<sdk::ImageTrackerObserver> bridge = core.lastObserver;
    std::atomic<int> reads{0};
    EventToken token = 0;
    ASSERT_EQ(tracker->add_TrackedTarget(
                  makeDelegate<ImageTrackerTrackedTargetEventHandler>(
                      [&](IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals* target) {
                        if (target == nullptr) return;
                        int32_t value = 0;
                        target->get_SecondMillimeterValue(&value);
                        ++reads;
                      })
                      .get(),
                  &token),
              S_OK);
    std::thread engine([&] {
      for (int i = 0; i < 200; ++i) {
        ImageTargetInternal target(nullptr, makeRecord("t" + std::to_string(i % 4), 1, 0.1f, 50),
                                   kBack);
        target.updateDistanceToCamera();
        bridge->didRecognizeTarget(target);
        bridge->didTrackTarget(target);
        if (i % 3 == 0) bridge->didLoseTarget(target);
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
    EXPECT_EQ(tracker.as<component::IClosable>()->Close(), S_OK);
    engine.join();
    EXPECT_FALSE(static_cast<ImageTracker*>(tracker.get())->findTarget("t01"));
  }
}

}  // namespace
}  // namespace zentavio::sdk::api
