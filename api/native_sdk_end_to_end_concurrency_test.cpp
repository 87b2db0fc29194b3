// A photograph followed through the SDK object on our platform layer: the synthetic camera
// delivers lock-step frames, each frame makes one tick, and the application receives its
// image tracker's events with pose matrices that place the photograph where it was drawn.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_support.h"
#include "api/component/delegate.h"
#include "api/component/module.h"
#include "api/native_sdk_interface.h"
#include "api/target_placement.h"
#include "platform/capture/synthetic_producer.h"
#include "platform/system/operation_gates.h"

namespace zentavio::sdk::api {
namespace {

using namespace std::chrono_literals;
using component::makeDelegate;
using component::Ref;
using component::S_OK;
using component::String;

const bool kEnvironment = testing::installApplicationDataEnvironment();

constexpr int kWidth = 640;
constexpr int kHeight = 480;
// The tour's moving part keeps its pace (101 frames of turns). Still frames render once, so
// the still lead-in (over three times the frames to first recognition at a camera's pace)
// and the frames after the tour, in which the photograph that came back is found again, cost
// little.
constexpr int64_t kFrames = 240;
constexpr int64_t kExtraFrames = 45;
constexpr double kHoldFraction = 0.4;
constexpr double kFieldOfView = 60.0;

// One entry of the order in which things happened: an event of the tracker, or the camera's
// per-frame observer (which runs once the frame's delivery and tick returned).
struct Entry {
  std::string kind;  // "recognized", "tracked", "lost" or "frame"
  std::thread::id thread;
  std::string name;
  float matrix[16] = {};
  TargetScale scale;
  IImageTargetPublicNonVirtuals* target = nullptr;  // identity only, never dereferenced
  int64_t frame = -1;
  platform::host::FrameTruth truth;
};

class Journal {
 public:
  void add(Entry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<Entry> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // A recognition came and no loss after it.
  bool tracking() {
    std::lock_guard lock(mutex_);
    for (auto e = entries_.rbegin(); e != entries_.rend(); ++e) {
      if (e->kind == "recognized" || e->kind == "tracked") return true;
      if (e->kind == "lost") return false;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

Entry eventEntry(const char* kind, IImageTargetPublicNonVirtuals* target) {
  Entry entry;
  entry.kind = kind;
  entry.thread = std::this_thread::get_id();
  entry.target = target;
  String name;
  component::check(target->get_Name(name.put()));
  entry.name = component::toStdString(name);
  component::check(target->get_TargetScale(&entry.scale));
  Ref<IMatrixPublicNonVirtuals> matrix;
  component::check(target->get_Matrix(matrix.put()));
  MatrixValues values;
  component::check(matrix->get_Values(&values));
  std::copy(values.elements, values.elements + 16, entry.matrix);
  return entry;
}

// The objects both runs make through the public classes: the SDK activated, the photograph
// loaded as a target collection and an image tracker on it.
struct PublicObjects {
  Ref<IZentavioNativeSDKPublicNonVirtuals> sdk;
  Ref<ITrackerManagerPublicNonVirtuals> trackers;
  Ref<ITargetCollectionResourcePublicNonVirtuals> resource;
  Ref<IImageTrackerPublicNonVirtuals> tracker;
};

void makePublicObjects(const std::string& photo, PublicObjects& objects) {
  Ref<component::IActivationFactory> factory;
  ASSERT_EQ(component::Module::getActivationFactory(kZentavioNativeSDKClassName, factory.put()),
            S_OK);
  Ref<component::IInspectable> instance;
  ASSERT_EQ(factory->ActivateInstance(instance.put()), S_OK);
  objects.sdk = instance.as<IZentavioNativeSDKPublicNonVirtuals>();
  ASSERT_EQ(objects.sdk->get_TrackerManager(objects.trackers.put()), S_OK);
  ASSERT_EQ(objects.trackers->CreateTargetCollectionResource(
                component::toRuntimeString(testing::fileUrl(photo)).get(), objects.resource.put()),
            S_OK);
  testing::Waitable<bool> loaded;
  ASSERT_EQ(objects.resource->Load(
                makeDelegate<LoadCompletionHandler>(
                    [&](bool success, IErrorPublicNonVirtuals*) { loaded.set(success); })
                    .get()),
            S_OK);
  ASSERT_EQ(loaded.wait(), std::optional<bool>(true));
  ASSERT_EQ(objects.trackers->CreateImageTracker(objects.resource.get(), nullptr,
                                                 objects.tracker.put()),
            S_OK);
}
TEST(NativeSdkEndToEndTest, APhotographIsRecognisedTrackedLostAndFoundAgain) {
  const std::string photo = std::string(VELMAR_PHOTOS_DIR) + "/chelsea.png";
  platform::host::SyntheticSceneOptions options;
  options.targetPath = photo;
  options.frames = kFrames;
  options.preset = platform::host::TrajectoryPreset::Tour;
  options.holdFraction = kHoldFraction;
  options.fieldOfViewDegrees = kFieldOfView;
  options.reuseStillFrames = true;
  std::string reason;
  auto producer = platform::host::SyntheticProducer::create(options, &reason);
  ASSERT_NE(producer, nullptr) << reason;

  Journal journal;
  std::atomic<bool> stopped{false};
  std::atomic<int> lateEvents{0};
  platform::host::CaptureDeviceDescription device = platform::host::describeSyntheticDevice(
      "synthetic", "synthetic camera", producer, {platform::host::nv12Format(kWidth, kHeight)},
      platform::host::Pace::LockStep);
  // The tour once, then its still start again (the source loops) so the photograph that came
  // back has frames to be found again in.
  device.loop = true;
  std::promise<void> finished;
  int64_t observed = 0;  // the producer thread's
  device.observer = [&](const platform::host::FrameObservation& observation) {
    Entry entry;
    entry.kind = "frame";
    entry.thread = std::this_thread::get_id();
    entry.frame = observed++;
    if (entry.frame == kFrames + kExtraFrames) finished.set_value();
    if (observation.truth != nullptr) entry.truth = *observation.truth;
    journal.add(entry);
    // While the photograph is not tracked, a camera's frame period: recognition runs on the
    // engine's pool beside the frames.
    if (!journal.tracking()) std::this_thread::sleep_for(33ms);
  };
  testing::install(std::move(device));

  PublicObjects objects;
  ASSERT_NO_FATAL_FAILURE(makePublicObjects(photo, objects));
  Ref<IZentavioNativeSDKPublicNonVirtuals>& sdk = objects.sdk;
  Ref<ITrackerManagerPublicNonVirtuals>& trackers = objects.trackers;
  Ref<ITargetCollectionResourcePublicNonVirtuals>& resource = objects.resource;
  Ref<IImageTrackerPublicNonVirtuals>& tracker = objects.tracker;
  EventToken token = 0;
  const auto record = [&](const char* kind, IImageTargetPublicNonVirtuals* target) {
    if (stopped.load()) lateEvents.fetch_add(1);
    journal.add(eventEntry(kind, target));
  };
  ASSERT_EQ(tracker->add_RecognizedTarget(
                makeDelegate<ImageTrackerRecognizedTargetEventHandler>(
                    [&](IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals* t) {
                      record("recognized", t);
                    })
                    .get(),
                &token),
            S_OK);
  ASSERT_EQ(tracker->add_TrackedTarget(
                makeDelegate<ImageTrackerTrackedTargetEventHandler>(
                    [&](IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals* t) {
                      record("tracked", t);
                    })
                    .get(),
                &token),
            S_OK);
  ASSERT_EQ(tracker->add_LostTarget(
                makeDelegate<ImageTrackerLostTargetEventHandler>(
                    [&](IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals* t) {
                      record("lost", t);
                    })
                    .get(),
                &token),
            S_OK);

  // The camera opened through the camera manager, its frames held until the SDK has started.
  platform::host::OperationGates::hold(platform::host::GatedOperation::StartFrameReader);
  Ref<ICameraManagerPublicNonVirtuals> cameras;
  ASSERT_EQ(sdk->get_CameraManager(cameras.put()), S_OK);
  testing::Waitable<Ref<ICameraPublicNonVirtuals>> matched;
  ASSERT_EQ(cameras->FindMatchingCamera(
                CameraPosition::Back, CameraResolution::Resolution640x480,
                CameraResolutionMatchMode::Exact,
                makeDelegate<CameraMatchedHandler>([&](ICameraPublicNonVirtuals* camera) {
                  matched.set(Ref<ICameraPublicNonVirtuals>(camera));
                }).get()),
            S_OK);
  const auto camera = matched.wait();
  ASSERT_TRUE(camera && *camera);
  ASSERT_EQ(cameras->OpenCamera(camera->get()), S_OK);
  Ref<component::IActivationFactory> configurationFactory;
  ASSERT_EQ(component::Module::getActivationFactory(kStartupConfigurationClassName,
                                                    configurationFactory.put()),
            S_OK);
  Ref<component::IInspectable> configurationObject;
  ASSERT_EQ(configurationFactory->ActivateInstance(configurationObject.put()), S_OK);
  auto configuration = configurationObject.as<IStartupConfigurationPublicNonVirtuals>();
  ASSERT_EQ(configuration->put_CameraResolution(CameraResolution::Resolution640x480), S_OK);
  std::optional<bool> started;
  ASSERT_EQ(sdk->StartWithConfiguration(
                makeDelegate<StartHandler>([&](bool success, IErrorPublicNonVirtuals*) {
                  started = success;
                }).get(),
                configuration.get()),
            S_OK);
  ASSERT_EQ(started, std::optional<bool>(true));
  while (platform::host::OperationGates::heldCount(platform::host::GatedOperation::StartFrameReader) == 0) {
    std::this_thread::sleep_for(1ms);
  }
  platform::host::OperationGates::release(platform::host::GatedOperation::StartFrameReader);
  // A hang bound only: the run takes minutes under ThreadSanitizer on two busy cores.
  ASSERT_EQ(finished.get_future().wait_for(1500s), std::future_status::ready);

  // The field of view the application knows: the vertical one presented on the surface, which
  // is the frame.
  float verticalFieldOfView = 0.0f;
  ASSERT_EQ(cameras->get_VerticalFieldOfView(&verticalFieldOfView), S_OK);
  const double fieldOfView = 2.0 * std::atan(std::tan(verticalFieldOfView * M_PI / 360.0) *
                                              kWidth / kHeight) * 180.0 / M_PI;
  ASSERT_EQ(sdk->Stop(), S_OK);
  stopped.store(true);
  // The application lets its objects go, then closes the SDK.
  tracker = nullptr;
  resource = nullptr;
  trackers = nullptr;
  cameras = nullptr;
  ASSERT_EQ(sdk.as<component::IClosable>()->Close(), S_OK);
  EXPECT_EQ(lateEvents.load(), 0);

  // Events belong to the frame whose observer call follows them, on the same thread.
  std::vector<Entry> entries = journal.entries();
  std::vector<Entry> frameEvents;
  int64_t firstRecognition = -1;
  int64_t leftAt = -1;       // first frame with the photograph entirely out of view
  int64_t lostAt = -1;
  int64_t recognisedAgain = -1;
  int recognitions = 0;
  double worst = 0.0;
  IImageTargetPublicNonVirtuals* recognised = nullptr;
  const std::string stem = "chelsea";
  std::vector<double> errors;
  for (const Entry& entry : entries) {
    if (entry.kind != "frame") {
      frameEvents.push_back(entry);
      continue;
    }
    const int64_t k = entry.frame;
    bool allLeft = true;
    for (const auto& corner : entry.truth.corners) {
      allLeft = allLeft && (corner[0] < 0 || corner[0] > kWidth || corner[1] < 0 || corner[1] > kHeight);
    }
    if (allLeft && leftAt < 0 && firstRecognition >= 0) leftAt = k;
    for (const Entry& event : frameEvents) {
      SCOPED_TRACE(event.kind + " at frame " + std::to_string(k));
      EXPECT_EQ(event.thread, entry.thread);
      EXPECT_EQ(event.name, stem);
      if (event.kind == "recognized") {
        ++recognitions;
        if (firstRecognition < 0) firstRecognition = k;
        if (lostAt >= 0 && recognisedAgain < 0) recognisedAgain = k;
        recognised = event.target;
      }
      if (event.kind == "lost") {
        if (lostAt < 0) lostAt = k;
        EXPECT_EQ(event.target, recognised);
        continue;
      }
      const TargetPlacement placement =
          placeTarget(event.matrix, event.scale, fieldOfView, kWidth, kHeight);
      EXPECT_TRUE(placement.inFront);
      double error = 0.0;
      for (int c = 0; c < 4; ++c) {
        error = std::max(error, std::hypot(placement.corners[c][0] - entry.truth.corners[c][0],
                                           placement.corners[c][1] - entry.truth.corners[c][1]));
      }
      worst = std::max(worst, error);
      errors.push_back(error);
    }
    frameEvents.clear();
  }
  const int64_t stillFrames = static_cast<int64_t>(std::ceil(kHoldFraction * kFrames));
  std::printf("field of view %.4f degrees\n", fieldOfView);
  std::printf("frames to first recognition: %lld (still frames %lld); worst corner error %.2f px;"
              " left view at %lld, lost at %lld, recognised again at %lld\n",
              static_cast<long long>(firstRecognition), static_cast<long long>(stillFrames), worst,
              static_cast<long long>(leftAt), static_cast<long long>(lostAt),
              static_cast<long long>(recognisedAgain));
  ASSERT_FALSE(errors.empty());
  std::sort(errors.begin(), errors.end());
  const double median = errors[errors.size() / 2];
  std::printf("corner errors: median %.2f px, worst %.2f px over %zu poses\n", median,
              errors.back(), errors.size());
  // Still, the rectangles hold to about 1.5 px. Moving, the tracker's pose smoothing over its
  // last poses lags the truth by about half a frame, which at the tour's fastest turn (and on
  // corners extrapolated beyond the frame) reaches some 15 px.
  EXPECT_LE(median, 3.0);
  EXPECT_LE(errors.back(), 15.0);
  ASSERT_GE(firstRecognition, 0) << "never recognised";
  EXPECT_LE(3 * firstRecognition, stillFrames);
  ASSERT_GE(leftAt, 0);
  ASSERT_GE(lostAt, 0);
  EXPECT_LE(lostAt - leftAt, 5);
  EXPECT_GT(recognisedAgain, lostAt);
  EXPECT_GE(recognitions, 2);
  EXPECT_TRUE(frameEvents.empty());  // nothing after the last frame
  platform::host::OperationGates::reset();
  platform::host::CaptureDevices::removeAll();
}

// The application stops the SDK from its RecognizedTarget handler, on the camera thread inside
// the frame's tick: the call returns, the SDK reports itself stopped, and nothing arrives
// afterwards; the SDK starts again from the application's thread.
TEST(NativeSdkEndToEndTest, AHandlerMayStopTheSdkOnTheFramesTick) {
  const std::string photo = std::string(VELMAR_PHOTOS_DIR) + "/chelsea.png";
  platform::host::SyntheticSceneOptions options;
  options.targetPath = photo;
  options.frames = 30;
  options.preset = platform::host::TrajectoryPreset::Static;
  options.fieldOfViewDegrees = kFieldOfView;
  std::string reason;
  auto producer = platform::host::SyntheticProducer::create(options, &reason);
  ASSERT_NE(producer, nullptr) << reason;
  std::atomic<bool> recognised{false};
  platform::host::CaptureDeviceDescription device = platform::host::describeSyntheticDevice(
      "synthetic", "synthetic camera", producer, {platform::host::nv12Format(kWidth, kHeight)},
      platform::host::Pace::LockStep);
  device.loop = true;
  device.observer = [&](const platform::host::FrameObservation&) {
    // Recognition runs on the engine's pool beside the frames.
    if (!recognised.load()) std::this_thread::sleep_for(33ms);
  };
  testing::install(std::move(device));

  PublicObjects objects;
  ASSERT_NO_FATAL_FAILURE(makePublicObjects(photo, objects));
  Ref<IZentavioNativeSDKPublicNonVirtuals>& sdk = objects.sdk;
  Ref<ITrackerManagerPublicNonVirtuals>& trackers = objects.trackers;
  Ref<ITargetCollectionResourcePublicNonVirtuals>& resource = objects.resource;
  Ref<IImageTrackerPublicNonVirtuals>& tracker = objects.tracker;

  std::atomic<bool> stopReturned{false};
  std::atomic<int> late{0};
  testing::Waitable<bool> stopped;
  EventToken token = 0;
  ASSERT_EQ(tracker->add_RecognizedTarget(
                makeDelegate<ImageTrackerRecognizedTargetEventHandler>(
                    [&](IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals*) {
                      if (stopReturned.load()) {
                        late.fetch_add(1);
                        return;
                      }
                      recognised.store(true);
                      bool running = true;
                      const HResult result = sdk->Stop();
                      const HResult asked = sdk->get_IsRunning(&running);
                      stopReturned.store(true);
                      stopped.set(result == S_OK && asked == S_OK && !running);
                    })
                    .get(),
                &token),
            S_OK);
  ASSERT_EQ(tracker->add_TrackedTarget(
                makeDelegate<ImageTrackerTrackedTargetEventHandler>(
                    [&](IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals*) {
                      if (stopReturned.load()) late.fetch_add(1);
                    })
                    .get(),
                &token),
            S_OK);
  Ref<IStartupConfigurationPublicNonVirtuals> configuration;
  {
    Ref<component::IActivationFactory> configurationFactory;
    ASSERT_EQ(component::Module::getActivationFactory(kStartupConfigurationClassName,
                                                      configurationFactory.put()),
              S_OK);
    Ref<component::IInspectable> object;
    ASSERT_EQ(configurationFactory->ActivateInstance(object.put()), S_OK);
    configuration = object.as<IStartupConfigurationPublicNonVirtuals>();
  }
  ASSERT_EQ(configuration->put_CameraResolution(CameraResolution::Resolution640x480), S_OK);
  ASSERT_EQ(sdk->StartWithConfiguration(nullptr, configuration.get()), S_OK);
  ASSERT_EQ(stopped.wait(), std::optional<bool>(true));
  std::this_thread::sleep_for(200ms);
  bool running = true;
  ASSERT_EQ(sdk->get_IsRunning(&running), S_OK);
  EXPECT_FALSE(running);
  EXPECT_EQ(late.load(), 0);
  // Started again, the SDK runs until the application stops it.
  ASSERT_EQ(sdk->StartWithConfiguration(nullptr, configuration.get()), S_OK);
  ASSERT_EQ(sdk->get_IsRunning(&running), S_OK);
  EXPECT_TRUE(running);
  ASSERT_EQ(sdk->Stop(), S_OK);
  tracker = nullptr;
  resource = nullptr;
  trackers = nullptr;
  ASSERT_EQ(sdk.as<component::IClosable>()->Close(), S_OK);
  platform::host::CaptureDevices::removeAll();
}

}  // namespace
}  // namespace zentavio::sdk::api
