// Cloud recognition through the public classes against the local recognition server on
// 127.0.0.1 (which recognises with the engine): the collection initialised, one recognition on
// a camera frame holding the target, then continuous recognition over a rendered tour whose
// target the cloud tracker takes over and tracks. The core SDK object runs over the fake
// platform.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/cloud_recognition_service.h"
#include "api/cloud_recognition_service_configuration.h"
#include "api/cloud_recognition_service_response.h"
#include "api/component/delegate.h"
#include "api/image_tracker.h"
#include "api/tracker_manager.h"
#include "common/file_system.h"
#include "platform/capture/synthetic_producer.h"
#include "sdk/cloud/cloud_recognition_regions.h"
#include "sdk/cloud/cloud_recognition_test_server_test_support.h"
#include "sdk/core/platform_test_support.h"
#include "sdk/network/test_https_server_test_support.h"
#include "sdk/network/tls_trust.h"
#include "sdk/runtime/zentavio_universal_sdk.h"

namespace zentavio::sdk::api {
namespace {

using namespace std::chrono_literals;
using component::makeDelegate;
using component::makeObject;
using component::Ref;
using component::S_OK;
using universal_sdk::cloud_testing::CloudRecognitionTestServer;
using universal_sdk::cloud_testing::CloudTarget;

// Both dimensions are even, as NV12's half-resolution chroma needs. One frame takes 640 * 480 * 3
// / 2 = 460800 bytes, the size of nv12_.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
// Length of the rendered tour and the modulus in pushFrame, so the continuous phase can go round
// the tour more than once.
constexpr int64_t kFrames = 160;

// One answer of a recognition handler, as the application read it.
struct Recognition {
  // The defaults stand for "nothing received": an answer that carries just an error leaves the
  // response fields as they are here and fills in only error.
  bool hasResponse = false;
  bool recognized = false;
  std::string name;
  int32_t rating = 0;
  int32_t physicalHeight = 0;
  std::string metadata;
  std::string error;
};

// Owns the whole chain from certificates and server to SDK, manager and frame producer. The order
// in SetUp matters because each stage uses the one before it, and TearDown releases the public
// objects before the SDK and the server they work with. Handlers arrive on network threads, so
// they share recognitions_ with the test body only under mutex_.
class CloudRecognitionEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so the pattern has to be a writable
    // array and not a string literal.
    char pattern[] = "/tmp/velmar_cloud_e2e_XXXXXX";
    storage_ = mkdtemp(pattern);
    certificates_ = std::make_unique<common_code::testing::TestCertificates>(storage_ + "/ca.pem");
    // The CA file lies in the temporary directory, so TearDown sets this path back to empty before
    // it removes the file.
    common_code::setTrustedCertificateAuthoritiesFile(certificates_->caFilePath());
    // The photo is the server's only target, with physical height 120 and rating "5". The test
    // later reads the rating back as the integer 5.
    CloudTarget target{"chelsea", universal_sdk::cloud_testing::readFileBytes(photo_),
                       Json::Value(Json::objectValue), 120, "5"};
    // A real line feed inside the value: JSON must escape it, which lets the test check that the
    // metadata still arrives as a single line.
    target.metadata["line"] = "a\nb";
    server_ = std::make_unique<CloudRecognitionTestServer>(certificates_->trusted(),
                                                           std::vector<CloudTarget>{target});
    ASSERT_EQ(server_->loadedTargets(), 1);
    // The deployment's configuration: the Europe region is the local server.
    universal_sdk::setCloudRegionBaseAddress(universal_sdk::kCloudRegionEurope,
                                             server_->baseAddress());

    // The fake platform gets its directories and camera behaviour before the SDK object is built
    // over it.
    platform_->metadata().setDirectories(storage_, storage_ + "/");
    platform_->camera().setCompletion(sdk::testing::Completion::Immediately);
    sdk_ = std::make_unique<universal_sdk::ZentavioUniversalSDKInternal>(platform_, 0);
    sdk_->start([](sdk::StartupConfiguration& c) { c.setCameraServiceEnabled(true); }, nullptr);
    ASSERT_TRUE(sdk_->isRunning());
    // The public manager wraps the tracker manager of the running SDK, so it is made only after
    // isRunning has been confirmed.
    manager_ = Ref<ITrackerManagerPublicNonVirtuals>(
        makeObject<TrackerManager>(sdk_->getTrackerManager()));

    platform::host::SyntheticSceneOptions options;
    options.targetPath = photo_;
    options.frames = kFrames;
    options.preset = platform::host::TrajectoryPreset::Tour;
    options.holdFraction = 0.3;
    std::string reason;
    producer_ = platform::host::SyntheticProducer::create(options, &reason);
    ASSERT_NE(producer_, nullptr) << reason;
    ASSERT_TRUE(producer_->prepare(kWidth, kHeight));
    const platform::host::FrameIntrinsics lens = producer_->intrinsics();
    // Horizontal field of view in degrees, from half the image width over the focal length, with
    // the principal point at the centre. For example, cx = 320 and fx = 554 give 2 * atan(0.578),
    // about 60 degrees. The camera frames must carry the same lens the scene was rendered with, or
    // the tracker would work with a wrong perspective.
    fieldOfView_ = 2.0f * std::atan(lens.cx / lens.fx) * 180.0f / 3.14159265f;
  }
  // GoogleTest runs this even when an ASSERT in SetUp fails, so sdk_ may still be null here. The
  // public references go first, then the SDK stops, and only then does the server disappear. The
  // region address and the trusted CA file are reset last so that they do not point at this test's
  // server and files.
  void TearDown() override {
    tracker_ = nullptr;
    service_ = nullptr;
    manager_ = nullptr;
    if (sdk_) sdk_->stop();
    sdk_.reset();
    server_.reset();
    universal_sdk::setCloudRegionBaseAddress(universal_sdk::kCloudRegionEurope,
                                             "https://europe.cloud-recognition.invalid");
    common_code::setTrustedCertificateAuthoritiesFile("");
    certificates_.reset();
    common_code::removePath(storage_ + "/ca.pem");
    common_code::removePath(storage_);
  }

  // Renders frame `index` (modulo the tour), pushes it through the fake camera module and
  // runs one SDK update.
  void pushFrame(int64_t index) {
    platform::host::ProducedFrame produced;
    // Only the rendered picture wraps round: index 165 shows tour frame 5, while the camera frame
    // is still made with 165, so its number keeps rising across rounds. nv12_ is overwritten on
    // each call.
    producer_->produce(index % kFrames, nv12_.data(), produced);
    sdk::CameraFrame frame = sdk::testing::makeTestFrame(static_cast<int32_t>(index),
                                                         {kWidth, kHeight}, fieldOfView_, nv12_);
    platform_->camera().processCameraFrame(frame);
    sdk_->update();
  }

  // Makes a handler that copies an answer into a plain Recognition, so the test can examine it
  // after the response and error objects are gone. The handler captures this, so the fixture must
  // outlive any recognition still running.
  Ref<RecognitionHandler> recorder() {
    return makeDelegate<RecognitionHandler>(
        [this](ICloudRecognitionServiceResponsePublicNonVirtuals* response,
               IErrorPublicNonVirtuals* error) {
          Recognition seen;
          if (response != nullptr) {
            seen.hasResponse = true;
            component::check(response->get_Recognized(&seen.recognized));
            Ref<ITargetInformationsPublicNonVirtuals> informations;
            component::check(response->get_TargetInformations(informations.put()));
            component::String name, metadata;
            component::check(informations->get_Name(name.put()));
            component::check(informations->get_Rating(&seen.rating));
            component::check(informations->get_PhysicalHeight(&seen.physicalHeight));
            component::check(response->get_Metadata(metadata.put()));
            seen.name = component::toStdString(name);
            seen.metadata = component::toStdString(metadata);
          }
          if (error != nullptr) {
            component::String message;
            component::check(error->get_Message(message.put()));
            seen.error = component::toStdString(message);
          }
          // The lock is taken only after all getters have returned, which keeps the time under
          // mutex_ short. Appending and notifying under it means a waiting test cannot miss the
          // change.
          std::lock_guard lock(mutex_);
          recognitions_.push_back(seen);
          changed_.notify_all();
        });
  }
  // Returns a copy, since a network thread may append to the vector at any moment.
  std::vector<Recognition> recognitions() {
    std::lock_guard lock(mutex_);
    return recognitions_;
  }

  // The same photo is the server's target and the picture in the rendered scene, which is why a
  // recognition is expected to succeed.
  const std::string photo_ = std::string(VELMAR_PHOTOS_DIR) + "/chelsea.png";
  std::string storage_;
  std::unique_ptr<common_code::testing::TestCertificates> certificates_;
  std::unique_ptr<CloudRecognitionTestServer> server_;
  std::shared_ptr<sdk::testing::FakePlatformComponent> platform_ =
      std::make_shared<sdk::testing::FakePlatformComponent>();
  std::unique_ptr<universal_sdk::ZentavioUniversalSDKInternal> sdk_;
  Ref<ITrackerManagerPublicNonVirtuals> manager_;
  Ref<ICloudRecognitionServicePublicNonVirtuals> service_;
  Ref<IImageTrackerPublicNonVirtuals> tracker_;
  std::shared_ptr<platform::host::SyntheticProducer> producer_;
  // Degrees; SetUp replaces this default with the value derived from the producer's lens.
  float fieldOfView_ = 60.0f;
  // 307200 bytes of luma followed by 153600 bytes of interleaved chroma.
  std::vector<unsigned char> nv12_ = std::vector<unsigned char>(kWidth * kHeight * 3 / 2);
  std::mutex mutex_;
  // Signals both the initialisation result and new recognitions, so each wait names its own
  // condition in a predicate.
  std::condition_variable changed_;
  // In order of arrival: entry 0 is the answer to the single Recognize call, later entries come
  // from continuous recognition.
  std::vector<Recognition> recognitions_;
};

TEST_F(CloudRecognitionEndToEndTest, InitialisedRecognisedOnceThenFoundAndTrackedContinuously) {
  // The region value from the statics, through a configuration object.
  Ref<ICloudServerRegionStatics> regions(makeObject<CloudServerRegionActivationFactory>());
  component::String europe;
  ASSERT_EQ(regions->get_Europe(europe.put()), S_OK);
  // The region is a key and not an address; SetUp has mapped it to the local server's base
  // address.
  EXPECT_EQ(component::toStdString(europe), "CloudRecognitionServerURL_Europe");
  Ref<CloudRecognitionServiceConfiguration> configuration =
      makeObject<CloudRecognitionServiceConfiguration>();
  ASSERT_EQ(configuration->SetServerRegion(europe.get()), S_OK);
  // The temporary strings live until the end of this full expression, so the handles taken from
  // them stay valid during the call.
  ASSERT_EQ(manager_->CreateCloudRecognitionService(
                component::toRuntimeString(CloudRecognitionTestServer::kToken).get(),
                component::toRuntimeString("g1").get(), component::toRuntimeString("c1").get(),
                configuration.get(), service_.put()),
            S_OK);
  component::String token;
  ASSERT_EQ(service_->get_ClientToken(token.put()), S_OK);
  EXPECT_EQ(component::toStdString(token), CloudRecognitionTestServer::kToken);

  // Initialise the cloud collection.
  std::optional<bool> initialized;
  // The handler may run on a network thread, hence the lock. The optional keeps "no answer yet"
  // apart from "answered with failure", so a failed initialisation ends the wait at once instead
  // of running into the timeout.
  ASSERT_EQ(service_->Initialize(makeDelegate<LoadCompletionHandler>(
                                     [&](bool success, IErrorPublicNonVirtuals*) {
                                       std::lock_guard lock(mutex_);
                                       initialized = success;
                                       changed_.notify_all();
                                     })
                                     .get()),
            S_OK);
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 20s, [&] { return initialized.has_value(); }));
    ASSERT_TRUE(*initialized);
  }
  bool isInitialized = false;
  ASSERT_EQ(service_->get_IsInitialized(&isInitialized), S_OK);
  EXPECT_TRUE(isInitialized);

  // Recognise once: the next camera frame (the target seen straight on) goes to the server.
  ASSERT_EQ(service_->Recognize(recorder().get()), S_OK);
  pushFrame(0);
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 60s, [&] { return !recognitions_.empty(); }));
  }
  // Held by value: recognitions() returns a temporary vector, and a reference to its first entry
  // would dangle after this statement.
  const Recognition once = recognitions().front();
  EXPECT_EQ(once.error, "");
  ASSERT_TRUE(once.hasResponse);
  EXPECT_TRUE(once.recognized);
  EXPECT_EQ(once.name, "chelsea");
  EXPECT_EQ(once.rating, 5);
  EXPECT_EQ(once.physicalHeight, 120);
  // The line feed inside the value arrives as a backslash and an n, while the one that ends the
  // text is a real line feed.
  EXPECT_EQ(once.metadata, "{\"line\":\"a\\nb\"}\n");

  // Continuous recognition hands the target to a cloud image tracker, which then tracks it.
  ASSERT_EQ(manager_->CreateCloudImageTracker(service_.get(), nullptr, tracker_.put()), S_OK);
  // Atomic because handlers add to these counters while the loop below reads them.
  std::atomic<int> recognized{0};
  std::atomic<int> tracked{0};
  std::mutex namesMutex;
  std::vector<std::string> names;
  EventToken eventToken = 0;
  const auto nameOf = [](IImageTargetPublicNonVirtuals* target) {
    component::String name;
    component::check(target->get_Name(name.put()));
    return component::toStdString(name);
  };
  ASSERT_EQ(tracker_->add_RecognizedTarget(
                makeDelegate<ImageTrackerRecognizedTargetEventHandler>(
                    [&](IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals* target) {
                      ++recognized;
                      std::lock_guard lock(namesMutex);
                      names.push_back(nameOf(target));
                    })
                    .get(),
                &eventToken),
            S_OK);
  ASSERT_EQ(tracker_->add_TrackedTarget(
                makeDelegate<ImageTrackerTrackedTargetEventHandler>(
                    [&](IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals*) {
                      ++tracked;
                    })
                    .get(),
                &eventToken),
            S_OK);
  std::atomic<int> interruptions{0};
  // Frames are pushed at least 30 ms apart, so at most about four fall within each 100 ms
  // interval. Each interruption must suggest a pause of 1000 ms, but the test does not require
  // that one occurs.
  ASSERT_EQ(service_->StartContinuousRecognition(
                100,
                makeDelegate<InterruptionHandler>([&](int32_t pause) {
                  EXPECT_EQ(pause, 1000);
                  ++interruptions;
                }).get(),
                recorder().get()),
            S_OK);
  // Starts at 1 because frame 0 served the single recognition.
  int64_t frame = 1;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  // Ends at ten tracked updates or at the deadline, whichever comes first; the expectations below
  // tell the two apart. A round of 160 frames sleeps for at least 4.8 s, so 90 s allows for up to
  // about eighteen rounds.
  while (tracked.load() < 10 && std::chrono::steady_clock::now() < deadline) {
    pushFrame(frame++);
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_EQ(service_->StopContinuousRecognition(), S_OK);
  std::printf("frames until ten tracked updates: %lld, recognitions answered: %zu\n",
              static_cast<long long>(frame), recognitions().size());

  EXPECT_GE(recognized.load(), 1);
  EXPECT_GE(tracked.load(), 10);
  {
    std::lock_guard lock(namesMutex);
    // An assertion rather than an expectation, as front() on an empty vector would be undefined.
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "chelsea");
  }
  const std::vector<Recognition> all = recognitions();
  // One answer belongs to the single recognition, so two is the least that proves continuous
  // recognition answered as well.
  ASSERT_GE(all.size(), 2u);
  bool continuousRecognised = false;
  // Skips entry 0, which would otherwise satisfy the check by itself. One hit is enough, since the
  // target need not be recognised in every view of the tour.
  for (std::size_t i = 1; i < all.size(); ++i) {
    continuousRecognised |= all[i].recognized && all[i].name == "chelsea";
  }
  EXPECT_TRUE(continuousRecognised);
}

}  // namespace
}  // namespace zentavio::sdk::api
