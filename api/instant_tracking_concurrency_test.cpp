// The public instant tracker over the started SDK: frames rendered from a room reach the core
// through the fake platform's camera and device rotations through the device-motion service;
// the application's side is the public tracker manager and tracker, read through their
// interfaces only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/component/delegate.h"
#include "api/instant_tracker_configuration.h"
#include "api/instant_tracking_test_support.h"
#include "api/plane_detection_configuration.h"
#include "api/tracker_manager.h"
#include "api/zentavio_native_sdk_test_support.h"
#include "engine/service/update_callback.h"
#include "sdk/runtime/instant_tracking_test_support.h"
#include "sdk/trackers/dovrel_ir_plugin.h"
#include "sdk/trackers/instant_result_conversion.h"

namespace zentavio::sdk::api {
namespace {

using namespace instant_tracking_test;
using component::S_OK;
using universal_sdk::instant_tracking_test::RenderedSdk;

constexpr int kInitializingFrames = 10;
constexpr int kTrackedFrames = 30;

// Sits between the engine and its plugin: keeps the frame result the plugin is about to
// convert, so the events of this update can be compared with it.
class ResultInterposer : public velmar::UpdateCallback {
 public:
  explicit ResultInterposer(universal_sdk::DovrelIrPlugin* plugin) : plugin_(plugin) {}
  void onUpdate(const velmar::FrameResult& result) override {
    {
      std::lock_guard lock(mutex);
      last = result;
    }
    plugin_->onUpdate(result);
  }
  std::mutex mutex;
  velmar::FrameResult last;

 private:
  universal_sdk::DovrelIrPlugin* plugin_;
};

// The public configuration the rendered path needs: the camera's height over the floor and
// every plane type.
Ref<IInstantTrackerConfigurationPublicNonVirtuals> roomConfiguration() {
  Ref<IInstantTrackerConfigurationPublicNonVirtuals> configuration(
      makeObject<InstantTrackerConfiguration>());
  component::check(configuration->SetDeviceHeightAboveGround(
      universal_sdk::instant_tracking_test::kCameraHeight));
  Ref<IPlaneDetectionConfigurationPublicNonVirtuals> planes(
      makeObject<PlaneDetectionConfiguration>());
  component::check(planes->SetDetectionEnabled(15));
  component::check(configuration->SetPlaneDetectionConfiguration(planes.get()));
  return configuration;
}

struct Seen {
  std::string kind;
  sdk::Matrix4 matrix;
  std::optional<sdk::Matrix4> expected;  // from the engine result of the update
};

// Initializing with a pose per frame, then tracking: the events come in order and every
// matrix is the core's record of that update, as the application's axes give it.
TEST(PublicInstantTrackingEndToEnd, EventsFollowTheCoreResultsInOrder) {
  RenderedSdk rendered;
  Ref<ITrackerManagerPublicNonVirtuals> manager(
      makeObject<TrackerManager>(rendered.sdk->getTrackerManager()));
  Ref<IInstantTrackerPublicNonVirtuals> tracker;
  ASSERT_EQ(manager->CreateInstantTracker(roomConfiguration().get(), tracker.put()), S_OK);
  auto* plugin = dynamic_cast<universal_sdk::DovrelIrPlugin*>(
      rendered.sdk->getPluginManager().getPlugin(universal_sdk::DovrelIrPlugin::kIdentifier).get());
  ASSERT_NE(plugin, nullptr);
  ResultInterposer interposer(plugin);
  plugin->getService()->setUpdateCallback(&interposer);

  // Rz(0) · view · model · Rx(-90) of the update's first record (back camera, angle 0).
  const auto expected = [&]() -> std::optional<sdk::Matrix4> {
    universal_sdk::InstantFrameResult converted;
    {
      std::lock_guard lock(interposer.mutex);
      universal_sdk::convertInstantResults(converted, interposer.last);
    }
    if (converted.records.empty()) return std::nullopt;
    const universal_sdk::LocationRecord& record = converted.records.front();
    return record.view.multiply(record.model).multiply(sdk::Matrix4().rotateX(-90.0f));
  };
  std::vector<Seen> seen;
  std::vector<InstantTrackingState> states;
  int planes = 0;
  const auto record = [&](const char* kind, IMatrixPublicNonVirtuals* matrix) {
    seen.push_back(Seen{kind, valuesOf(matrix), expected()});
  };
  EventToken token = 0;
  ASSERT_EQ(
      tracker->add_ChangedInitializationPose(
          makeDelegate<ChangedInitializationPoseEventHandler>(
              [&](IInstantTrackerPublicNonVirtuals*, IInitializationPosePublicNonVirtuals* pose) {
                Ref<IMatrixPublicNonVirtuals> matrix;
                component::check(pose->get_Matrix(matrix.put()));
                record("pose", matrix.get());
              })
              .get(),
          &token),
      S_OK);
  const auto target = [&](const char* kind) {
    return [&, kind](IInstantTrackerPublicNonVirtuals*, IInstantTargetPublicNonVirtuals* t) {
      Ref<IMatrixPublicNonVirtuals> matrix;
      component::check(t->get_Matrix(matrix.put()));
      record(kind, matrix.get());
    };
  };
  ASSERT_EQ(tracker->add_StartedTracking(
                makeDelegate<StartedTrackingEventHandler>(target("started")).get(), &token),
            S_OK);
  ASSERT_EQ(
      tracker->add_DidTrack(makeDelegate<DidTrackEventHandler>(target("tracked")).get(), &token),
      S_OK);
  ASSERT_EQ(tracker->add_ChangedState(
                makeDelegate<ChangedStateEventHandler>([&](IInstantTrackerPublicNonVirtuals*,
                                                           InstantTrackingState state) {
                  states.push_back(state);
                  seen.push_back(Seen{"state", {}, std::nullopt});
                }).get(),
                &token),
            S_OK);
  ASSERT_EQ(tracker->add_RecognizedPlane(
                makeDelegate<InstantTrackerRecognizedPlaneEventHandler>(
                    [&](IInstantTrackerPublicNonVirtuals*, IPlanePublicNonVirtuals*) { ++planes; })
                    .get(),
                &token),
            S_OK);

  for (int i = 0; i < kInitializingFrames; ++i) rendered.step(i);
  ASSERT_EQ(tracker->SetState(InstantTrackingState::Tracking), S_OK);
  for (int i = kInitializingFrames; i < kInitializingFrames + kTrackedFrames; ++i) {
    rendered.step(i);
  }
  plugin->getService()->setUpdateCallback(plugin);

  ASSERT_FALSE(seen.empty());
  std::vector<std::string> order;
  for (const Seen& event : seen) {
    if (order.empty() || order.back() != event.kind) order.push_back(event.kind);
  }
  // The registration reports the state the tracker starts in.
  EXPECT_EQ(order, (std::vector<std::string>{"state", "pose", "state", "started", "tracked"}));
  EXPECT_EQ(states, (std::vector<InstantTrackingState>{InstantTrackingState::Initializing,
                                                       InstantTrackingState::Tracking}));
  int poses = 0;
  int tracked = 0;
  for (const Seen& event : seen) {
    if (event.kind == "state") continue;
    SCOPED_TRACE(event.kind);
    poses += event.kind == "pose";
    tracked += event.kind == "tracked";
    ASSERT_TRUE(event.expected.has_value());
    for (int k = 0; k < 16; ++k) {
      EXPECT_NEAR(event.matrix.elementAt(k), event.expected->elementAt(k),
                  1e-5f * (1.0f + std::fabs(event.expected->elementAt(k))))
          << "element " << k;
    }
  }
  // The first reading is applied by the update after it arrived.
  EXPECT_GE(poses, kInitializingFrames - 2);
  EXPECT_GE(tracked, kTrackedFrames * 9 / 10);
  RecordProperty("planes_recognised", planes);
}

// The application drops its tracker while the render loop delivers frames: the SDK keeps
// running, the released tracker hears nothing more, and a new tracker can be made and started.
TEST(PublicInstantTrackingConcurrency, ATrackerReleasedWhileRunningLeavesTheSdkRunning) {
  RenderedSdk rendered;
  Ref<ITrackerManagerPublicNonVirtuals> manager(
      makeObject<TrackerManager>(rendered.sdk->getTrackerManager()));
  std::atomic<int> frames{0};
  std::atomic<bool> stop{false};
  std::thread renderLoop([&] {
    for (int i = 0; i < 300 && !stop.load(); ++i) {
      rendered.step(i);
      frames.store(i + 1);
    }
  });
  const auto waitFrames = [&](int count) {
    const int from = frames.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (frames.load() < from + count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return frames.load() >= from + count;
  };

  std::atomic<int> firstEvents{0};
  {
    Ref<IInstantTrackerPublicNonVirtuals> tracker;
    ASSERT_EQ(manager->CreateInstantTracker(roomConfiguration().get(), tracker.put()), S_OK);
    EventToken token = 0;
    ASSERT_EQ(tracker->add_ChangedInitializationPose(
                  makeDelegate<ChangedInitializationPoseEventHandler>(
                      [&](IInstantTrackerPublicNonVirtuals*,
                          IInitializationPosePublicNonVirtuals*) { firstEvents.fetch_add(1); })
                      .get(),
                  &token),
              S_OK);
    ASSERT_EQ(tracker->add_DidTrack(
                  makeDelegate<DidTrackEventHandler>([&](IInstantTrackerPublicNonVirtuals*,
                                                         IInstantTargetPublicNonVirtuals*) {
                    firstEvents.fetch_add(1);
                  }).get(),
                  &token),
              S_OK);
    ASSERT_TRUE(waitFrames(10));
    ASSERT_EQ(tracker->SetState(InstantTrackingState::Tracking), S_OK);
    ASSERT_TRUE(waitFrames(5));
  }  // the last reference goes here, frames still flowing
  const int heardBeforeRelease = firstEvents.load();
  ASSERT_TRUE(waitFrames(5));
  EXPECT_EQ(firstEvents.load(), heardBeforeRelease);
  EXPECT_GT(heardBeforeRelease, 0);
  EXPECT_TRUE(rendered.sdk->isRunning());

  // The one-at-a-time rule let go of the released tracker: a second one gets a core tracker.
  std::atomic<int> secondEvents{0};
  Ref<IInstantTrackerPublicNonVirtuals> second;
  ASSERT_EQ(manager->CreateInstantTracker(roomConfiguration().get(), second.put()), S_OK);
  EventToken token = 0;
  ASSERT_EQ(second->add_ChangedInitializationPose(
                makeDelegate<ChangedInitializationPoseEventHandler>(
                    [&](IInstantTrackerPublicNonVirtuals*, IInitializationPosePublicNonVirtuals*) {
                      secondEvents.fetch_add(1);
                    })
                    .get(),
                &token),
            S_OK);
  ASSERT_TRUE(waitFrames(8));
  stop.store(true);
  renderLoop.join();
  EXPECT_GT(secondEvents.load(), 0);
  EXPECT_TRUE(rendered.sdk->isRunning());
  second = nullptr;
  manager = nullptr;
}

// The application closes its SDK object while it still holds the instant tracker: the tracker
// answers as closed from then on, and its last release afterwards reaches no core.
TEST(PublicInstantTrackingConcurrency, TheSdkObjectsCloseClosesItsInstantTracker) {
  Ref<IZentavioNativeSDKPublicNonVirtuals> sdk = zentavio_native_sdk_test::activate();
  ASSERT_EQ(sdk->Start(), S_OK);
  Ref<ITrackerManagerPublicNonVirtuals> manager;
  ASSERT_EQ(sdk->get_TrackerManager(manager.put()), S_OK);
  Ref<IInstantTrackerPublicNonVirtuals> tracker;
  ASSERT_EQ(manager->CreateInstantTracker(nullptr, tracker.put()), S_OK);
  bool can = true;
  EXPECT_EQ(tracker->CanStartTracking(&can), S_OK);
  EXPECT_EQ(tracker->SetDeviceHeightAboveGround(1.2f), S_OK);

  ASSERT_EQ(sdk.tryAs<component::IClosable>()->Close(), S_OK);
  EventToken token = 0;
  EXPECT_EQ(tracker->CanStartTracking(&can), component::RO_E_CLOSED);
  EXPECT_EQ(tracker->SetState(InstantTrackingState::Tracking), component::RO_E_CLOSED);
  EXPECT_EQ(tracker->add_ChangedState(
                makeDelegate<ChangedStateEventHandler>([](IInstantTrackerPublicNonVirtuals*,
                                                          InstantTrackingState) {
                }).get(),
                &token),
            component::RO_E_CLOSED);
  sdk = nullptr;
  manager = nullptr;
  tracker = nullptr;
  zentavio_native_sdk_test::drainDispatcher();
}

}  // namespace
}  // namespace zentavio::sdk::api
