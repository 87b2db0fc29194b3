/*
 * Runs the camera module over a simulated capture layer and checks what comes out at the core's
 * camera interface. The fixture starts the main view, connects a module and routes frames, camera
 * events and errors into one Sink, whose ordered list shows how things from different threads
 * followed each other. Frames arrive on a capture thread while discovery and set-up depend on the
 * main view's dispatcher, so tests wait on the Sink or on a Completion instead of sleeping.
 * Operation gates hold or fail a chosen step, which makes the races repeatable.
 */
#include "platform/camera/native_camera_module_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/camera/native_camera_frame_format_internal.h"
#include "platform/camera/native_camera_internal.h"
#include "platform/capture/capture_test_support.h"
#include "platform/capture/synthetic_producer.h"
#include "platform/system/main_view.h"
#include "sdk/core/runtime_parameters.h"
#include "sdk/core/universal_camera_interface.h"

namespace zentavio::platform {
namespace {

using host::GatedOperation;
using host::OperationGates;
using std::chrono::seconds;

constexpr auto kPatience = seconds(60);  // a bound against hangs, never a pacing

// Frames whose every luma byte is the source index modulo 256, with optional intrinsics (fx
// grows with the index when `lensChanges`).
class LensProducer : public host::FrameProducer {
 public:
  // Without a frame count the producer has no end; with one, the source stops after that many
  // frames.
  LensProducer(std::optional<int64_t> frames, std::optional<host::FrameIntrinsics> intrinsics,
               bool lensChanges = false)
      : frames_(frames), intrinsics_(intrinsics), lensChanges_(lensChanges) {}
  std::optional<int64_t> frameCount() const override { return frames_; }
  // Has to run before produce(), which takes the plane sizes from here; until then both are 0.
  bool prepare(int width, int height) override {
    width_ = width;
    height_ = height;
    return true;
  }
  void produce(int64_t index, uint8_t* nv12, host::ProducedFrame& frame) override {
    // NV12 is a full-size luma plane followed by interleaved chroma half as large, where 128 means
    // no colour. A 64 x 48 frame has 3072 luma and 1536 chroma bytes. The cast makes the product a
    // size_t before it can overflow an int.
    const std::size_t luma = static_cast<std::size_t>(width_) * height_;
    std::memset(nv12, static_cast<int>(index % 256), luma);
    std::memset(nv12 + luma, 128, luma / 2);
    // Starts from the original intrinsics for each frame, so the change does not add up: with fx
    // 100, frame 3 has 103.
    frame.intrinsics = intrinsics_;
    if (frame.intrinsics && lensChanges_) frame.intrinsics->fx += static_cast<float>(index);
  }

 private:
  std::optional<int64_t> frames_;
  std::optional<host::FrameIntrinsics> intrinsics_;
  bool lensChanges_;
  int width_ = 0;
  int height_ = 0;
};

// What reached the core: frames, camera events, errors and after-delivery calls, in order.
class Sink {
 public:
  // Holds copied values instead of the CameraFrame, so a test can read them on its own thread
  // after the callback has returned.
  struct Frame {
    int32_t id = 0;
    std::string camera;
    sdk::CameraPosition position = sdk::CameraPosition::Unknown;
    int64_t timestamp = 0;
    sdk::CameraFrameMetadata metadata;
    std::size_t planes = 0;
    int32_t size = 0;
    int32_t pixelStride = 0;
    int32_t rowStride = 0;
    bool hasTransform = false;
    sdk::Matrix4 transform;
    std::vector<uint8_t> bytes;
    std::thread::id thread;
  };

  void frame(const sdk::CameraFrame& delivered) {
    Frame f;
    f.id = delivered.getId();
    f.camera = delivered.getCameraIdentifier();
    f.position = delivered.getCameraPosition();
    f.timestamp = delivered.getTimestamp();
    f.metadata = delivered.getMetadata();
    f.planes = delivered.getPlanes().size();
    // Describes the first plane alone; the plane count beside it lets a test notice further ones.
    // A frame without planes keeps sizes of 0.
    if (!delivered.getPlanes().empty()) {
      const sdk::CameraFramePlane& plane = delivered.getPlanes()[0];
      f.size = plane.getDataSize();
      f.pixelStride = plane.getPixelStride();
      f.rowStride = plane.getRowStride();
      if (keepBytes_) f.bytes.assign(plane.getData(), plane.getData() + plane.getDataSize());
    }
    f.hasTransform = delivered.getHasCameraTransform();
    f.transform = delivered.getCameraTransform();
    f.thread = std::this_thread::get_id();
    // The copy above is made outside the lock. Both lists change under the same lock, so a waiter
    // that sees the frame also sees its entry in the order.
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(f));
    order_.push_back("frame");
    changed_.notify_all();
  }
  void note(const std::string& entry) {
    std::lock_guard lock(mutex_);
    order_.push_back(entry);
    changed_.notify_all();
  }
  void error(const sdk::Error& error) {
    std::lock_guard lock(mutex_);
    errors_.push_back(error);
    order_.push_back("error " + std::to_string(error.getCode()));
    changed_.notify_all();
  }
  // Counts from the last clear(), not from the call. To wait for a new frame, callers pass the
  // current count plus one. A timeout gives false.
  bool waitFrames(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return frames_.size() >= count; });
  }
  // Counts earlier entries too, so a test waits for a second opening with `times` set to 2; with 1
  // the first opening would satisfy it at once.
  bool waitFor(const std::string& entry, int times = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      return std::count(order_.begin(), order_.end(), entry) >= times;
    });
  }
  std::vector<Frame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }
  std::vector<sdk::Error> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  int count(const std::string& entry) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(order_.begin(), order_.end(), entry));
  }
  // The flag is a plain bool that frame() reads on the capture thread, so set it before the start.
  // While it is off, long runs do not pile up images.
  void keepBytes() { keepBytes_ = true; }
  void clear() {
    std::lock_guard lock(mutex_);
    frames_.clear();
    order_.clear();
    errors_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Frame> frames_;
  std::vector<std::string> order_;
  std::vector<sdk::Error> errors_;
  bool keepBytes_ = false;
};

// A completion that can be waited for.
class Completion {
 public:
  std::function<void(bool)> callback() {
    // The lambda shares ownership of the state, so a completion that comes after this object is
    // gone, for example after a timeout, still has somewhere to write.
    return [state = state_](bool result) {
      std::lock_guard lock(state->mutex);
      state->results.push_back(result);
      state->threads.push_back(std::this_thread::get_id());
      state->changed.notify_all();
    };
  }
  // The first result; fails the test when none comes.
  bool get() {
    std::unique_lock lock(state_->mutex);
    const bool came =
        state_->changed.wait_for(lock, kPatience, [&] { return !state_->results.empty(); });
    EXPECT_TRUE(came) << "the completion was never called";
    return came && state_->results.front();
  }
  // Does not wait, so a test can show that a completion came at once or has not come yet.
  std::size_t calls() {
    std::lock_guard lock(state_->mutex);
    return state_->results.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> results;
    std::vector<std::thread::id> threads;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

host::SourceFormat nv12(int width, int height, uint32_t rate = 30) {
  return host::SourceFormat{width, height, rate, 1, host::kNv12Subtype};
}

// A device "<id>" with one colour record source "<id>#video".
host::CaptureDeviceDescription device(const std::string& id, std::shared_ptr<host::FrameProducer> producer,
                                      host::Pace pace = host::Pace::RealTime,
                                      std::vector<host::SourceFormat> formats = {nv12(64, 48)},
                                      std::optional<host::Panel> panel = host::Panel::Back) {
  host::CaptureDeviceDescription description = host::testDevice(id, std::move(producer), pace, std::move(formats));
  description.panel = panel;
  return description;
}

std::shared_ptr<host::FrameProducer> endless() {
  // The optical centre (32, 24) is the middle of the default 64 x 48 format.
  return std::make_shared<LensProducer>(std::nullopt, host::FrameIntrinsics{50, 50, 32, 24});
}

// The module over the core's camera interface, connected, on a running main view.
class CameraModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The view comes first because the module runs its work on the view's dispatcher. Tests that
    // loop over cases call SetUp() again themselves, which is why the sink is emptied here.
    host::MainView::start();
    sink_.clear();
    makeModule();
  }
  void TearDown() override {
    // The module goes first, and the drain then runs what it had queued while the devices and the
    // dispatcher still exist. Stopping the view earlier would leave that work with nowhere to run.
    module_.reset();
    drainDispatcher();
    OperationGates::reset();
    host::CaptureDevices::removeAll();
    host::MainView::stop();
  }

  // Also called in the middle of a test to build a second module; the interface and the sink stay
  // the same, so their contents carry over.
  void makeModule() {
    module_ = std::make_unique<NativeCameraModuleInternal>(nullptr, runtime_);
    *module_->getCameraParameters() =
        sdk::CameraParameters(cameraInterface_.getCameraParametersInternal());
    module_->attachInterface(&cameraInterface_);
    // The handlers are in place before connect(), so nothing delivered from then on can miss them.
    cameraInterface_.setFrameCallback([this](sdk::CameraFrame frame) { sink_.frame(frame); });
    module_->setCameraEventHandlers([this] { sink_.note("opened"); },
                                    [this] { sink_.note("closed"); },
                                    [this](sdk::Error&& error) { sink_.error(error); });
    module_->connect();
  }

  // Returns void because ASSERT_TRUE can be used only in a function that does.
  static void install(host::CaptureDeviceDescription description) {
    std::string reason;
    ASSERT_TRUE(host::CaptureDevices::install(std::move(description), &reason)) << reason;
  }
  static void drainDispatcher() {
    // The empty task waits its turn behind those already queued, so they have run once the wait
    // ends. A held gate does not block this: tests drain while a step is held. Without a running
    // view there is nothing to drain.
    if (auto view = host::MainView::current()) view->dispatcher()->runAsync([] {}).wait();
  }

  // Blocks until the completion comes. A false result can also mean a timeout, but get() then
  // records a test failure as well.
  bool start() {
    Completion done;
    module_->doStart(done.callback());
    return done.get();
  }
  bool stop() {
    Completion done;
    module_->doStop(done.callback());
    return done.get();
  }
  // Every camera the module discovers, in device-id order.
  std::vector<std::shared_ptr<NativeCamera>> discover(std::vector<sdk::Error>* errors = nullptr) {
    std::promise<std::vector<std::shared_ptr<NativeCamera>>> found;
    module_->discoverCameras(
        [&found](std::unordered_set<std::shared_ptr<NativeCamera>>&& cameras) {
          std::vector<std::shared_ptr<NativeCamera>> list(cameras.begin(), cameras.end());
          // The set has no fixed order; sorting by identifier lets tests address cameras by index.
          std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
            return a->getIdentifier() < b->getIdentifier();
          });
          found.set_value(std::move(list));
        },
        [errors](sdk::Error&& error) {
          // The caller reads the list once discover() has returned, so enumeration errors have to
          // be reported before the cameras are.
          if (errors) errors->push_back(error);
        });
    return found.get_future().get();
  }

  sdk::RuntimeParametersInternal runtimeInternal_;
  sdk::RuntimeParameters runtime_{&runtimeInternal_};
  Sink sink_;
  universal_sdk::UniversalCameraInterface cameraInterface_{nullptr};
  // Declared last so that it is destroyed before the sink and the interface that its callbacks
  // use.
  std::unique_ptr<NativeCameraModuleInternal> module_;
};

// Discovery and set-up.

TEST(CameraSetUpTest, FieldOfViewFollowsThe35mmFocalLength) {
  struct Case {
    std::optional<uint32_t> focalLength;
    float degrees;
  };
  // Half the 36 mm width of a 35 mm frame over the focal length gives the half angle: 2 atan(18 /
  // 27) is 67.38 degrees and 2 atan(18 / 18) is 90. A missing or zero length falls back to 57.
  const Case cases[] = {{27, 67.38014f}, {std::nullopt, 57.0f}, {0, 57.0f}, {18, 90.0f}};
  for (const Case& c : cases) {
    // A label for failures; the -1 is converted to uint32_t, so a missing length shows as
    // 4294967295.
    SCOPED_TRACE(c.focalLength.value_or(-1));
    EXPECT_NEAR(fieldOfViewFromFocalLength(c.focalLength), c.degrees, 1e-3f);
  }
}

TEST_F(CameraModuleTest, DiscoveryListsColourRecordCamerasWithTheirPanelsAndFormats) {
  install(device("d-back", endless(), host::Pace::RealTime, {nv12(640, 480), nv12(1280, 720)},
                 host::Panel::Back));
  install(device("d-front", endless(), host::Pace::RealTime, {nv12(64, 48)}, host::Panel::Front));
  install(device("d-none", endless(), host::Pace::RealTime, {nv12(64, 48)}, std::nullopt));
  install(device("d-top", endless(), host::Pace::RealTime, {nv12(64, 48)}, host::Panel::Top));
  host::CaptureDeviceDescription preview = device("d-preview", endless());
  preview.sources[0].streamType = host::StreamType::Preview;
  install(preview);
  host::CaptureDeviceDescription refusing = device("d-refusing", endless());
  refusing.accessRefusal = host::AsyncError{-2147024891, "Access is denied.\r\n"};
  install(refusing);

  std::vector<sdk::Error> errors;
  const auto cameras = discover(&errors);
  // Of six devices four are listed. The preview-only one is left out without an error, while the
  // refusing one reports an error and does not stop the others from being found.
  ASSERT_EQ(cameras.size(), 4u);
  // A camera with no panel and one on a panel that is neither front nor back both end up as
  // Unspecified.
  const std::pair<const char*, sdk::CameraPosition> expected[] = {
      {"d-back", sdk::CameraPosition::Back},
      {"d-front", sdk::CameraPosition::Front},
      {"d-none", sdk::CameraPosition::Unspecified},
      {"d-top", sdk::CameraPosition::Unspecified}};
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    EXPECT_EQ(cameras[i]->getIdentifier(), expected[i].first);
    EXPECT_EQ(cameras[i]->getPosition(), expected[i].second);
    EXPECT_EQ(cameras[i]->getName(), std::string("camera ") + expected[i].first);
  }
  ASSERT_EQ(cameras[0]->getFormats().size(), 2u);
  EXPECT_EQ(cameras[0]->getFormats()[1]->getSize(), sdk::Size<int>(1280, 720));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].getCode(), 1000);
  EXPECT_EQ(errors[0].getDomain(), "com.zentavio.camera_module");
  // The system's text gets a prefix and loses its trailing line break.
  EXPECT_EQ(errors[0].getMessage(), "Exception occured : Access is denied.");
}

TEST_F(CameraModuleTest, CallbacksRunOnTheDispatcherAndWithoutItReportError1000) {
  install(device("d", endless()));
  std::promise<bool> onDispatcher;
  module_->discoverCameras(
      [&onDispatcher](std::unordered_set<std::shared_ptr<NativeCamera>>&&) {
        onDispatcher.set_value(host::MainView::current()->dispatcher()->hasThreadAccess());
      },
      {});
  EXPECT_TRUE(onDispatcher.get_future().get());

  host::MainView::stop();
  std::vector<sdk::Error> errors;
  bool listed = false;
  module_->discoverCameras([&listed](auto&&) { listed = true; },
                           [&errors](sdk::Error&& error) { errors.push_back(error); });
  // Nothing is waited for here: without a dispatcher the error has to be reported before
  // discoverCameras() returns.
  EXPECT_FALSE(listed);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].getCode(), 1000);
  EXPECT_EQ(errors[0].getMessage(), "Unable to run task on CoreWindow dispatcher");
  // A start reports the same and completes false.
  EXPECT_FALSE(start());
  EXPECT_EQ(module_->getState(), CameraModuleState::Idle);
  ASSERT_EQ(sink_.errors().size(), 1u);
  EXPECT_EQ(sink_.errors()[0].getMessage(), "Unable to run task on CoreWindow dispatcher");
  EXPECT_EQ(sink_.count("opened"), 0);
  // A stop ends without a dispatcher too.
  EXPECT_TRUE(stop());
}

TEST_F(CameraModuleTest, MatchingTakesTheFirstCameraInIdOrderAndTheSetUpTheLast) {
  install(device("cam-b", endless(), host::Pace::RealTime, {nv12(640, 480)}));
  install(device("cam-a", endless(), host::Pace::RealTime, {nv12(320, 240), nv12(640, 480)}));
  install(device("cam-front", endless(), host::Pace::RealTime, {nv12(640, 480)},
                 host::Panel::Front));
  struct Case {
    sdk::CameraPosition position;
    CameraResolution resolution;
    const char* expected;  // null: never called back
  };
  // cam-a was installed second but comes first by id, and its matching format is its second one,
  // so the selection cannot simply be the first format. In the last two cases no back camera has a
  // format of the wanted size.
  const Case cases[] = {
      {sdk::CameraPosition::Back, CameraResolution::Resolution640x480, "cam-a"},
      {sdk::CameraPosition::Front, CameraResolution::Resolution640x480, "cam-front"},
      {sdk::CameraPosition::Back, CameraResolution::Resolution1280x720, nullptr},
      {sdk::CameraPosition::Back, static_cast<CameraResolution>(7), nullptr},
  };
  for (const Case& c : cases) {
    std::shared_ptr<NativeCamera> found;
    host::AsyncAction search = findMatchingCameraAsync(
        c.position, c.resolution, [&found](std::shared_ptr<NativeCamera>&& camera) { found = camera; },
        {});
    // A search without a match also completes normally; the missing callback is the one sign of
    // it.
    ASSERT_EQ(search.wait(), host::AsyncStatus::Completed);
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->getIdentifier(), c.expected);
    ASSERT_NE(found->getSelectedFormat(), nullptr);
    EXPECT_EQ(found->getSelectedFormat()->getSize(), sdk::Size<int>(640, 480));
  }
  // Without a camera the set-up takes the last back camera in id order.
  ASSERT_TRUE(start());
  ASSERT_TRUE(sink_.waitFrames(1));
  // cam-a and cam-b are both at the back, so the last in id order is cam-b; cam-front sorts later
  // but is at another position.
  EXPECT_EQ(sink_.frames()[0].camera, "cam-b");
  EXPECT_EQ(module_->getCurrentCamera()->getIdentifier(), "cam-b");
}

TEST_F(CameraModuleTest, SetUpFallsBackToAnotherPositionAndAcceptsPreviewSourcesOfAGivenCamera) {
  install(device("front-only", endless(), host::Pace::RealTime, {nv12(64, 48)}, host::Panel::Front));
  std::shared_ptr<NativeCamera> found;
  ASSERT_EQ(findMatchingCameraAsync(sdk::CameraPosition::Back, CameraResolution::Resolution640x480,
                                    [&found](auto&& camera) { found = camera; }, {})
                .wait(),
            host::AsyncStatus::Completed);
  // The search is strict about the position, while the start below accepts a front camera when
  // there is none at the back.
  EXPECT_EQ(found, nullptr);
  module_->setCameraPosition(sdk::CameraPosition::Back);
  ASSERT_TRUE(start());
  ASSERT_TRUE(sink_.waitFrames(1));
  EXPECT_EQ(sink_.frames()[0].camera, "front-only");
  EXPECT_EQ(sink_.frames()[0].position, sdk::CameraPosition::Front);
  ASSERT_TRUE(stop());

  host::CaptureDeviceDescription preview = device("preview", endless());
  preview.sources[0].streamType = host::StreamType::Preview;
  install(preview);
  for (const auto& camera : discover()) EXPECT_NE(camera->getIdentifier(), "preview");
  // Built by hand because discovery does not list a camera whose one source is a preview. The ids
  // follow the pattern that device() gives its sources.
  module_->openCamera(std::make_shared<NativeCameraInternal>("preview", "preview#video",
                                                             "camera preview",
                                                             sdk::CameraPosition::Back));
  ASSERT_TRUE(sink_.waitFor("opened", 2));
  // The count is read after the second opening, so the extra frame comes from the new capture.
  ASSERT_TRUE(sink_.waitFrames(sink_.frames().size() + 1));
  EXPECT_EQ(sink_.frames().back().camera, "preview");
}

TEST_F(CameraModuleTest, TheSelectedFormatIsAppliedByItsSizeWhateverTheResolution) {
  install(device("d", endless(), host::Pace::RealTime,
                 {nv12(640, 480), nv12(1280, 720, 30), nv12(1280, 720, 15), nv12(1024, 576)}));
  struct Case {
    sdk::Size<int> selected;
    CameraResolution resolution;
    host::SourceFormat applied;
  };
  // 1280 x 720 is offered at two rates and the one listed first is applied. In the second case the
  // module's resolution is 640 x 480, yet the selected 1024 x 576 wins.
  const Case cases[] = {
      {{1280, 720}, CameraResolution::Resolution1280x720, nv12(1280, 720, 30)},
      {{1024, 576}, CameraResolution::Resolution640x480, nv12(1024, 576)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected.width);
    std::shared_ptr<NativeCamera> camera = discover().at(0);
    for (NativeCameraFrameFormat* format : camera->getFormats()) {
      if (format->getSize() == c.selected) {
        camera->setSelectedFormat(format);
        break;
      }
    }
    module_->setCameraResolution(c.resolution);
    module_->openCamera(camera);
    // The index of the case plus one is the number of openings so far. Each round discovers new
    // camera objects, so the second openCamera() restarts the capture instead of keeping it.
    ASSERT_TRUE(sink_.waitFor("opened", static_cast<int>(&c - cases) + 1));
    std::shared_ptr<MediaCaptureInternal> record = module_->getCapture();
    // The record's mutex guards its session. The lock ends with this round, before the next
    // openCamera() has to tear the capture down.
    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->mediaCapture->frameSource("d#video")->currentFormat(), c.applied);
  }
}

TEST_F(CameraModuleTest, FailedEventsReachTheErrorHandler) {
  install(device("d", endless()));
  ASSERT_TRUE(start());
  ASSERT_TRUE(host::CaptureDevices::raiseFailed("d", -1072873822, "The capture device was lost."));
  // The device's own code and text arrive unchanged, unlike a failed start, which reports the
  // module's code 6000.
  ASSERT_TRUE(sink_.waitFor("error -1072873822"));
  const sdk::Error error = sink_.errors().back();
  EXPECT_EQ(error.getDomain(), "com.zentavio.camera_module");
  EXPECT_EQ(error.getMessage(), "The capture device was lost.");
}

// Lifecycle.

TEST_F(CameraModuleTest, StartsThatCannotCaptureCompleteFalseAndReturnToIdle) {
  struct Case {
    const char* name;
    std::function<void(NativeCameraModuleInternal&, std::vector<std::shared_ptr<void>>&)> arrange;
    const char* message;
  };
  // Each case stops the set-up one stage later: at finding a camera, at finding a usable source
  // group, and at starting the reader.
  const Case cases[] = {
      {"no camera", [](auto&, auto&) {}, "No matching camera found"},
      {"no compatible group",
       [](NativeCameraModuleInternal& module, auto&) {
         host::CaptureDeviceDescription depth = device("depth", endless());
         depth.sources[0].kind = host::SourceKind::Depth;
         ASSERT_TRUE(host::CaptureDevices::install(depth));
         // A given camera skips the matching, so the set-up gets as far as the source group before
         // it finds a depth source alone.
         module.openCamera(std::make_shared<NativeCameraInternal>("depth", "depth#video", "depth",
                                                                  sdk::CameraPosition::Back));
       },
       "No compatible mediagroup found"},
      {"reader without exclusive control",
       [](auto&, std::vector<std::shared_ptr<void>>& keep) {
         ASSERT_TRUE(host::CaptureDevices::install(device("busy", endless())));
         auto session = host::CaptureSession::create();
         host::CaptureSessionSettings settings;
         settings.videoDeviceId = "busy";
         ASSERT_EQ(session->initialize(settings).wait(), host::AsyncStatus::Completed);
         auto created = session->createFrameReader("busy#video", host::kNv12Subtype);
         ASSERT_EQ(created.wait(), host::AsyncStatus::Completed);
         auto other = created.getResults();
         auto started = other->start();
         ASSERT_EQ(started.wait(), host::AsyncStatus::Completed);
         // Keeps the rival session and its reader alive until the module's start has failed. If
         // they went at the end of this lambda, the source would be free again.
         keep.push_back(session);
         keep.push_back(other);
       },
       "Unable to start the frame reader"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<void>> keep;
    c.arrange(*module_, keep);
    // openCamera() already starts a capture by itself; this lets its queued work run before the
    // start that is checked.
    drainDispatcher();
    EXPECT_FALSE(start());
    EXPECT_EQ(module_->getState(), CameraModuleState::Idle);
    ASSERT_FALSE(sink_.errors().empty());
    EXPECT_EQ(sink_.errors().back().getCode(), 6000);
    EXPECT_EQ(sink_.errors().back().getMessage(), c.message);
    EXPECT_EQ(sink_.count("opened"), 0);
    EXPECT_TRUE(sink_.frames().empty());
    // Lets go of the rival session before TearDown() removes its device.
    keep.clear();
    TearDown();
    SetUp();
  }
}

TEST_F(CameraModuleTest, AFailedInitialisationStaysStartingUntilStopped) {
  install(device("d", endless()));
  const auto cameras = discover();
  OperationGates::fail(GatedOperation::InitializeSession, -2147024891, "Access is denied.");
  module_->openCamera(cameras.at(0));  // starts; the start below joins it
  EXPECT_FALSE(start());
  // Differs from the failures in the test above, which return to Idle. The state stays Starting
  // here, so later starts are turned down until a stop resets it.
  EXPECT_EQ(module_->getState(), CameraModuleState::Starting);
  OperationGates::stopFailing(GatedOperation::InitializeSession);
  // The gate no longer fails, so this false comes from the earlier attempt and not from a new one.
  EXPECT_FALSE(start());  // answered at once
  EXPECT_EQ(module_->getState(), CameraModuleState::Starting);
  EXPECT_TRUE(stop());
  EXPECT_EQ(module_->getState(), CameraModuleState::Idle);
  EXPECT_TRUE(start());
  EXPECT_EQ(module_->getState(), CameraModuleState::Running);
}

TEST_F(CameraModuleTest, StopBeforeAnyStartCompletesTrueAndControlsAreNull) {
  EXPECT_EQ(module_->getCameraControls(), nullptr);
  EXPECT_TRUE(stop());
  EXPECT_EQ(module_->getState(), CameraModuleState::Idle);
  // No capture was running, so the stop completes without a closed event.
  EXPECT_EQ(sink_.count("closed"), 0);
}

TEST_F(CameraModuleTest, OpenCameraRestartsOnlyForAnotherCamera) {
  install(device("one", endless()));
  install(device("two", endless()));
  const auto cameras = discover();
  // While Idle it starts.
  module_->openCamera(cameras[0]);
  ASSERT_TRUE(sink_.waitFor("opened"));
  ASSERT_TRUE(sink_.waitFrames(1));
  EXPECT_EQ(module_->getCurrentCamera(), cameras[0]);
  const auto record = module_->getCapture();
  // The camera in use: nothing restarts.
  EXPECT_TRUE(module_->openCamera(cameras[0]).succeeded());
  // A restart would build a new record, so the same pointer shows that the capture went on
  // untouched.
  EXPECT_EQ(module_->getCapture(), record);
  // Another camera: closed, then opened; later frames name it.
  module_->openCamera(cameras[1]);
  ASSERT_TRUE(sink_.waitFor("opened", 2));
  const auto order = sink_.order();
  const auto closed = std::find(order.begin(), order.end(), "closed");
  ASSERT_NE(closed, order.end());
  // The search begins at the closed entry, so the first opening cannot satisfy it.
  EXPECT_NE(std::find(closed, order.end(), "opened"), order.end());
  const std::size_t seen = sink_.frames().size();
  ASSERT_TRUE(sink_.waitFrames(seen + 1));
  EXPECT_EQ(sink_.frames().back().camera, "two");
  // The same device from a separate enumeration is another camera object: capture restarts.
  const auto again = discover();
  // Cameras are compared as objects, not by id: each discovery builds new ones, so reopening the
  // same device with an object from a later discovery costs a restart.
  ASSERT_NE(again[1], cameras[1]);
  module_->openCamera(again[1]);
  ASSERT_TRUE(sink_.waitFor("opened", 3));
  EXPECT_EQ(sink_.count("closed"), 2);
  EXPECT_NE(module_->getCapture(), record);
}

TEST_F(CameraModuleTest, ASecondStartWhileRunningCompletesTrueAndMeasuresAgain) {
  install(device("d", std::make_shared<LensProducer>(std::nullopt, host::FrameIntrinsics{100, 100, 32, 24}, true)));
  ASSERT_TRUE(start());
  ASSERT_TRUE(sink_.waitFrames(3));
  const auto record = module_->getCapture();
  const double firstFx = sink_.frames()[0].metadata.getIntrinsics().getFocalLength()[0];
  // The producer's fx grows by one per frame, so an equal value in the third frame shows that the
  // lens is measured once and then reused.
  EXPECT_EQ(sink_.frames()[2].metadata.getIntrinsics().getFocalLength()[0], firstFx);
  Completion second;
  module_->doStart(second.callback());
  EXPECT_EQ(second.calls(), 1u);  // at once
  EXPECT_TRUE(second.get());
  // The running capture is kept; the second start merely asks for a new measurement of the lens.
  EXPECT_EQ(module_->getCapture(), record);
  // The frame after the one that may have been in progress is measured again.
  const std::size_t seen = sink_.frames().size();
  ASSERT_TRUE(sink_.waitFrames(seen + 2));
  EXPECT_GT(sink_.frames()[seen + 1].metadata.getIntrinsics().getFocalLength()[0], firstFx);
  EXPECT_EQ(sink_.count("opened"), 1);
}

// Adds nothing to the fixture; the separate suite name lets these tests be filtered on their own.
class CameraModuleConcurrencyTest : public CameraModuleTest {};

TEST_F(CameraModuleConcurrencyTest, StartsDuringASetUpShareItsOutcome) {
  install(device("d", endless()));
  // Holds the set-up before it can finish, so the second start is certain to fall in the middle of
  // it.
  OperationGates::hold(GatedOperation::FindSourceGroups);
  Completion first;
  Completion second;
  module_->doStart(first.callback());
  module_->doStart(second.callback());
  // Neither start may answer early: the second has to wait for the outcome of the first, not
  // report success because a set-up is under way.
  EXPECT_EQ(first.calls() + second.calls(), 0u);
  OperationGates::release(GatedOperation::FindSourceGroups);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(sink_.waitFor("opened"));
  EXPECT_EQ(sink_.count("opened"), 1);
}

TEST_F(CameraModuleConcurrencyTest, StopDuringAHeldSetUpCancelsItAndTearsDown) {
  install(device("d", endless()));
  OperationGates::hold(GatedOperation::FindSourceGroups);
  Completion started;
  module_->doStart(started.callback());
  // Brings the set-up up to the held step, so the stop below interrupts work in progress and not
  // work still in the queue.
  drainDispatcher();
  ASSERT_EQ(OperationGates::heldCount(GatedOperation::FindSourceGroups), 1);
  Completion stopped;
  module_->doStop(stopped.callback());
  // The gate is still held, so the stop must complete without waiting for the set-up to end.
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(sink_.waitFor("closed"));
  OperationGates::release(GatedOperation::FindSourceGroups);
  EXPECT_TRUE(started.get());  // cancelled: true, and the core stops the camera on it
  // The released set-up has to notice the cancellation: if it went on, it would open the camera
  // after the stop.
  EXPECT_EQ(sink_.count("opened"), 0);
  EXPECT_EQ(module_->getState(), CameraModuleState::Idle);
  EXPECT_TRUE(sink_.frames().empty());
}

TEST_F(CameraModuleConcurrencyTest, ConsumersMayCallTheModuleWhileAStopWaitsForTheirFrame) {
  install(device("d", endless()));
  std::atomic<bool> armed{false};
  std::atomic<bool> taken{false};
  std::promise<void> inFrame;
  std::shared_ptr<host::FrameReader> reader;
  cameraInterface_.setFrameCallback([&](sdk::CameraFrame) {
    // `reader` is a plain pointer written by the test thread, and the store to `armed` publishes
    // it; frames before that must not touch it. `taken` lets a single frame through, since a
    // promise can be set just once.
    if (!armed.load() || taken.exchange(true)) return;
    inFrame.set_value();
    // Once the stop waits for this frame, ask the module for its state.
    while (reader->frameArrivedRemovalsWaiting() == 0) std::this_thread::yield();
    // A stop that held the module's lock while waiting for this frame would deadlock here, as the
    // frame could not end before the lock came free.
    sink_.note(module_->getState() == CameraModuleState::Stopping ? "stopping" : "other");
  });
  ASSERT_TRUE(start());
  {
    const auto record = module_->getCapture();
    std::lock_guard lock(record->mutex);
    reader = record->frameReader;
  }
  armed.store(true);
  inFrame.get_future().wait();
  EXPECT_TRUE(stop());
  EXPECT_EQ(sink_.count("stopping"), 1);
}

TEST_F(CameraModuleConcurrencyTest, DisconnectBeforeAHeldStopCompletesSilencesIt) {
  install(device("d", endless()));
  ASSERT_TRUE(start());
  OperationGates::hold(GatedOperation::StopFrameReader);
  Completion stopped;
  module_->doStop(stopped.callback());
  drainDispatcher();
  // Makes sure the stop has reached the reader before the disconnect, so that its later steps are
  // the ones to be silenced.
  ASSERT_EQ(OperationGates::heldCount(GatedOperation::StopFrameReader), 1);
  module_->disconnect();
  OperationGates::release(GatedOperation::StopFrameReader);
  drainDispatcher();
  // After the disconnect the rest of the stop reports nothing: no completion, no closed event, and
  // the state remains where the stop had put it.
  EXPECT_EQ(stopped.calls(), 0u);
  EXPECT_EQ(sink_.count("closed"), 0);
  EXPECT_EQ(module_->getState(), CameraModuleState::Stopping);
}

TEST_F(CameraModuleConcurrencyTest, DestroyingTheModuleStopsCaptureAndLateStopsTouchNothing) {
  install(device("d", endless()));
  ASSERT_TRUE(start());
  ASSERT_TRUE(sink_.waitFrames(1));
  // This copy keeps the record alive past the module, so its tear-down can be watched from here.
  auto record = module_->getCapture();
  module_.reset();
  {
    std::lock_guard lock(record->mutex);
    // Destruction sets the flag before it returns but need not wait for the tear-down, which the
    // loop below polls for.
    EXPECT_TRUE(record->stopRequested);
  }
  // The tear-down ends once the reader's thread has: then the record holds no session.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    {
      // Taken anew in each round and given back before the yield, so the tear-down can get at the
      // record in between.
      std::lock_guard lock(record->mutex);
      if (!record->mediaCapture && !record->frameReader) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the capture was never torn down";
    std::this_thread::yield();
  }
  const std::size_t frames = sink_.frames().size();

  // A stop held while the module is destroyed, then released.
  makeModule();
  ASSERT_TRUE(start());
  OperationGates::hold(GatedOperation::StopFrameReader);
  Completion stopped;
  module_->doStop(stopped.callback());
  drainDispatcher();
  module_.reset();
  OperationGates::release(GatedOperation::StopFrameReader);
  drainDispatcher();
  // The stop's completion must not be called once its module is gone, even though the reader's
  // stop itself still ends.
  EXPECT_EQ(stopped.calls(), 0u);
  // The sink is not emptied between the two modules, so its count can only have grown.
  EXPECT_GE(sink_.frames().size(), frames);
}

TEST_F(CameraModuleConcurrencyTest, ReplacingTheCaptureUnderAHeldRegionTaskIsSafe) {
  host::CaptureDeviceDescription description = device("d", endless());
  description.controls = host::DeviceControlsDescription::all();
  install(description);
  ASSERT_TRUE(start());
  NativeCameraControls* controls = module_->getCameraControls();
  ASSERT_NE(controls, nullptr);
  OperationGates::hold(GatedOperation::DeviceControl);
  controls->setRegionOfInterest({10, 10}, true, true);
  ASSERT_EQ(OperationGates::heldCount(GatedOperation::DeviceControl), 1);
  // The stop completes although a region task of the same capture is still held.
  ASSERT_TRUE(stop());
  ASSERT_TRUE(start());  // a new record replaces the old one and its controls
  // The old pointer is just compared, not used: its controls belonged to the record that was
  // replaced.
  EXPECT_NE(module_->getCameraControls(), controls);
  OperationGates::release(GatedOperation::DeviceControl);
  const auto log = host::CaptureDevices::find("d")->controlState()->callLog();
  // The lock is the last step of a focus region, so the task ran to its end after its capture had
  // been replaced.
  EXPECT_EQ(log.back(), "focus.lock()");
}

// Frame delivery.

// A lock-step device's frames say so, for the SDK to finish each before the next comes.
TEST_F(CameraModuleTest, FramesAreOneNv12PlaneOfTheFormatsByteSize) {
  struct Case {
    int width;
    int height;
    int32_t bytes;
    host::Pace pace;
  };
  // NV12 takes one and a half bytes per pixel: 1280 x 720 x 3 / 2 = 1382400 and 640 x 480 x 3 / 2
  // = 460800.
  const Case cases[] = {{1280, 720, 1382400, host::Pace::RealTime},
                        {640, 480, 460800, host::Pace::LockStep}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    install(device("d", endless(), c.pace, {nv12(c.width, c.height)}));
    ASSERT_TRUE(start());
    ASSERT_TRUE(sink_.waitFrames(1));
    const Sink::Frame frame = sink_.frames()[0];
    EXPECT_EQ(frame.planes, 1u);
    EXPECT_EQ(frame.size, c.bytes);
    EXPECT_EQ(frame.pixelStride, -1);
    EXPECT_EQ(frame.rowStride, -1);
    EXPECT_EQ(frame.metadata.getColorSpace(), 3);
    EXPECT_EQ(frame.metadata.getFrameSize(), sdk::Size<int>(c.width, c.height));
    EXPECT_EQ(frame.metadata.getCameraPosition(), sdk::CameraPosition::Back);
    EXPECT_EQ(frame.metadata.isLockStep(), c.pace == host::Pace::LockStep);
    // Ends the capture and removes the device, whose id the next case uses again, then builds a
    // new module with an empty sink.
    TearDown();
    SetUp();
  }
}

TEST_F(CameraModuleTest, FieldOfViewComesFromIntrinsicsElseFromTheFocalLength) {
  struct Case {
    std::optional<host::FrameIntrinsics> intrinsics;
    std::optional<uint32_t> focalLength;
    float degrees;
  };
  // Intrinsics come first: 2 atan(640 / 1000) is 65.24 degrees. Without them the 35 mm focal
  // length is used, 2 atan(18 / 27) or 67.38, and without either the fallback of 57.
  const Case cases[] = {{host::FrameIntrinsics{1000, 1000, 640, 360}, std::nullopt, 65.2385f},
                        {std::nullopt, std::nullopt, 57.0f},
                        {std::nullopt, 27, 67.38014f}};
  for (const Case& c : cases) {
    host::CaptureDeviceDescription description = device(
        "d", std::make_shared<LensProducer>(std::nullopt, c.intrinsics), host::Pace::RealTime,
        {nv12(1280, 720)});
    description.focalLength35mm = c.focalLength;
    install(description);
    ASSERT_TRUE(start());
    ASSERT_TRUE(sink_.waitFrames(1));
    const Sink::Frame frame = sink_.frames()[0];
    EXPECT_NEAR(frame.metadata.getFieldOfView(), c.degrees, 1e-3f);
    EXPECT_EQ(frame.metadata.getTimeValue(), 1000000000);
    EXPECT_EQ(frame.metadata.isFieldOfViewOnly(), !c.intrinsics.has_value());
    TearDown();
    SetUp();
  }
}

TEST_F(CameraModuleTest, TimeStampsAreNondecreasingNanosecondsOfTheWallClock) {
  // Reads system_clock, since the stamps are expected to be wall-clock time; a steady clock counts
  // from another origin and could not be compared.
  auto wallClock = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  install(device("d", endless()));
  const int64_t before = wallClock();
  ASSERT_TRUE(start());
  ASSERT_TRUE(sink_.waitFrames(5));
  const int64_t after = wallClock();
  const auto frames = sink_.frames();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_GE(frames[i].timestamp, before) << i;
    EXPECT_LE(frames[i].timestamp, after) << i;
    if (i > 0) {
      EXPECT_GE(frames[i].timestamp, frames[i - 1].timestamp);
    }
  }
  // Frames a thirtieth of a second apart differ in their stamps.
  EXPECT_GT(frames.back().timestamp, frames.front().timestamp);
}

TEST_F(CameraModuleTest, TransformsAreTurnedIntoTheSdkAxesAndOnlyWhenKnown) {
  auto target = std::make_shared<host::CoordinateSystem>();
  host::CaptureDeviceDescription description = device("d", endless(), host::Pace::LockStep);
  // Six frames in lock step, so position i in the sink is source frame i and the hooks below can
  // be checked by index.
  description.producer = std::make_shared<LensProducer>(6, std::nullopt);
  description.frameHooks = [target](int64_t index) {
    host::FrameHooks hooks;
    // Frame 0 has no coordinate system, frame 1 has one but no transform to the target, and the
    // frames from 2 on have both.
    hooks.withCoordinateSystem = index != 0;
    if (index >= 2) {
      hooks.transformTarget = target;
      hooks.transform = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1};  // translate (1, 2, 3)
    }
    return hooks;
  };
  install(description);
  // The same object as in the hooks, so the transform they describe leads to the system that the
  // module asks for.
  module_->setSpatialCoordinateSystem(target);
  ASSERT_TRUE(start());
  ASSERT_TRUE(sink_.waitFrames(6));
  const auto frames = sink_.frames();
  EXPECT_FALSE(frames[0].hasTransform);  // no coordinate system
  EXPECT_FALSE(frames[1].hasTransform);  // no transform to the target
  for (int i = 2; i < 6; ++i) {
    ASSERT_TRUE(frames[i].hasTransform) << i;
    // x stays, the new y is the old z negated and the new z is the old y, so (1, 2, 3) becomes (1,
    // -3, 2). Elements 12 to 14 hold the translation.
    EXPECT_NEAR(frames[i].transform.elementAt(12), 1.0f, 1e-5f);
    EXPECT_NEAR(frames[i].transform.elementAt(13), -3.0f, 1e-5f);
    EXPECT_NEAR(frames[i].transform.elementAt(14), 2.0f, 1e-5f);
  }
}

TEST_F(CameraModuleTest, IdsCountHandledFramesAcrossRestartsAndDisconnection) {
  auto observed = std::make_shared<host::ObservationLog>();
  host::CaptureDeviceDescription description =
      device("d", std::make_shared<LensProducer>(4, std::nullopt), host::Pace::LockStep);
  description.observer = [observed](const host::FrameObservation& o) { observed->record(o); };
  description.frameHooks = [](int64_t index) {
    host::FrameHooks hooks;
    // Frames 1 and 2 fail, one for lack of a bitmap and one in the copy. Neither uses up an id, so
    // a run of four frames takes two.
    hooks.withoutBitmap = index == 1;
    hooks.failingCopy = index == 2;
    return hooks;
  };
  install(description);
  // Four source frames while disconnected: two are handled (0 and 3), none delivered.
  module_->disconnect();
  ASSERT_TRUE(start());
  // Waits until the first run is through before connecting again; otherwise one of its frames
  // could still be delivered.
  observed->waitFor(4);
  EXPECT_TRUE(sink_.frames().empty());
  // Connected again: the next run's handled frames get ids 2 and 3.
  module_->connect();
  ASSERT_TRUE(stop());
  ASSERT_TRUE(start());
  ASSERT_TRUE(sink_.waitFrames(2));
  const auto frames = sink_.frames();
  // The first run used ids 0 and 1 although nothing was delivered, and the restart does not reset
  // the counter.
  EXPECT_EQ(frames[0].id, 2);
  EXPECT_EQ(frames[1].id, 3);
}

TEST_F(CameraModuleConcurrencyTest, AfterDeliveryRunsOncePerFrameOnTheCaptureThreadAndMayStop) {
  install(device("d", std::make_shared<LensProducer>(50, std::nullopt), host::Pace::LockStep));
  std::atomic<int> after{0};
  Completion stopped;
  std::mutex threadMutex;
  std::vector<std::thread::id> threads;
  module_->setAfterDeliveryHandler([&] {
    sink_.note("after");
    {
      std::lock_guard lock(threadMutex);
      threads.push_back(std::this_thread::get_id());
    }
    // Stops from the capture thread itself. If doStop() waited in place for the current frame to
    // end, it would wait for its own caller.
    if (++after == 5) module_->doStop(stopped.callback());
  });
  ASSERT_TRUE(start());
  EXPECT_TRUE(stopped.get());
  const auto order = sink_.order();
  int frames = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == "frame") {
      ++frames;
      ASSERT_LT(i + 1, order.size());
      // Each frame is followed directly by its handler call, with no other entry between them, not
      // even the closed event of the stop.
      EXPECT_EQ(order[i + 1], "after");
    }
  }
  EXPECT_EQ(frames, after.load());
  const auto delivered = sink_.frames();
  std::lock_guard lock(threadMutex);
  // Pairs by index, which holds because the handler runs once per frame and in the order of
  // delivery.
  for (std::size_t i = 0; i < delivered.size(); ++i) EXPECT_EQ(threads[i], delivered[i].thread);
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST_F(CameraModuleTest, FramesOfARecordWithoutACameraNameUnknown) {
  install(device("d", std::make_shared<LensProducer>(1, std::nullopt), host::Pace::LockStep));
  auto session = host::CaptureSession::create();
  host::CaptureSessionSettings settings;
  settings.videoDeviceId = "d";
  ASSERT_EQ(session->initialize(settings).wait(), host::AsyncStatus::Completed);
  auto created = session->createFrameReader("d#video", host::kNv12Subtype);
  ASSERT_EQ(created.wait(), host::AsyncStatus::Completed);
  std::shared_ptr<host::FrameReader> reader = created.getResults();
  // The null camera is the point of this test. The module's set-up always picks a camera, so the
  // record is made by hand and the reader's frames go straight to onFrameArrived().
  auto record = std::make_shared<MediaCaptureInternal>(
      nullptr, &runtime_, module_->getCameraParameters(), sdk::CameraPosition::Back,
      CameraResolution::Resolution1280x720);
  reader->addFrameArrived(
      [this, record](host::FrameReader& source) { module_->onFrameArrived(source, record); });
  auto started = reader->start();
  ASSERT_EQ(started.wait(), host::AsyncStatus::Completed);
  ASSERT_TRUE(sink_.waitFrames(1));
  // Ends the reader before the checks; its handler uses this fixture and its module, so it must
  // not run on past the test.
  reader->stopAndWait();
  EXPECT_EQ(sink_.frames()[0].camera, "Unknown");
  EXPECT_EQ(sink_.frames()[0].position, sdk::CameraPosition::Unknown);
  EXPECT_EQ(sink_.frames()[0].metadata.getFieldOfView(), 57.0f);
}

// End to end: a lock-step synthetic camera through the module into the core's interface.
TEST_F(CameraModuleTest, SyntheticFramesReachTheCoreInOrderWithTheirBytesAndFieldOfView) {
  constexpr int64_t kFrames = 12;
  host::SyntheticSceneOptions options;
  options.targetImage = host::SyntheticProducer::makeClutter(3, 128);
  options.frames = kFrames;
  options.preset = host::TrajectoryPreset::Orbit;
  options.fieldOfViewDegrees = 62.0;
  std::string reason;
  auto producer = host::SyntheticProducer::create(options, &reason);
  ASSERT_NE(producer, nullptr) << reason;
  // A second producer with the same options renders the expected images, which relies on equal
  // options giving equal frames. It needs its own prepare() before its lens and frames can be
  // read.
  auto reference = host::SyntheticProducer::create(options, &reason);
  ASSERT_TRUE(reference->prepare(160, 120));
  const host::FrameIntrinsics lens = reference->intrinsics();
  // With the optical centre in the middle, cx is half the width, so atan(cx / fx) is half the
  // horizontal angle.
  const float fieldOfView = 2.0f * std::atan(lens.cx / lens.fx) * 180.0f / 3.14159265f;
  install(host::describeSyntheticDevice("synthetic", "Synthetic camera", producer, {nv12(160, 120)},
                                        host::Pace::LockStep));
  // Must come before the start, as the capture thread reads the flag with each frame.
  sink_.keepBytes();
  ASSERT_TRUE(start());
  ASSERT_TRUE(sink_.waitFrames(kFrames));
  const auto frames = sink_.frames();
  // Lock step neither drops nor repeats a frame, so the count is exact and frame i can be compared
  // with image i.
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
  std::vector<uint8_t> expected(160 * 120 * 3 / 2);
  for (int64_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    host::ProducedFrame produced;
    reference->produce(i, expected.data(), produced);
    EXPECT_EQ(frames[i].id, i);
    EXPECT_EQ(frames[i].camera, "synthetic");
    // Compares inside EXPECT_TRUE so that a mismatch does not print two buffers of 28800 bytes.
    EXPECT_TRUE(frames[i].bytes == expected);
    EXPECT_NEAR(frames[i].metadata.getFieldOfView(), fieldOfView, 1e-4f);
  }
  // Ties the reference to the 62 degrees asked for; without this an error shared by both producers
  // would pass unnoticed.
  EXPECT_NEAR(fieldOfView, 62.0f, 0.1f);
  // The frame's lens and size must also reach the core's shared camera parameters, not just the
  // metadata of each frame.
  EXPECT_NEAR(cameraInterface_.getCameraParametersInternal()->getFieldOfView(), fieldOfView, 1e-4f);
  EXPECT_EQ(cameraInterface_.getCameraParametersInternal()->getFrameSize(), sdk::Size<int>(160, 120));
}

}  // namespace
}  // namespace zentavio::platform
