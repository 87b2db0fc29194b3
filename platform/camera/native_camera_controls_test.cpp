/*
 * Drives the camera controls against a simulated capture device and checks them through the
 * device's call log as well as through their getters. controlsFor() installs the device, opens a
 * session on it and builds the controls over that session and the fixture's parameters; state_
 * then shows what reached the device. The device id is fixed, so a test that loops over cases
 * calls TearDown() before the next round. Operation gates and scripted call failures bring about
 * the orderings and errors that a plain run would not show.
 */
#include "platform/camera/native_camera_controls_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/capture_test_support.h"
#include "sdk/core/camera_parameters.h"
#include "sdk/core/runtime_parameters.h"

namespace zentavio::platform {
namespace {

using host::DeviceControlsDescription;
using host::GatedOperation;
using host::OperationGates;

// Controls over a session on a device with the given controls, a 1280 x 720 frame and a
// 1280 x 720 surface at angle 0.
class CameraControlsTest : public host::CaptureFixture {
 protected:
  std::shared_ptr<NativeCameraControlsInternal> controlsFor(
      DeviceControlsDescription controls = DeviceControlsDescription::all()) {
    host::CaptureDeviceDescription description = host::testDevice(
        "dev", std::make_shared<host::IndexProducer>(std::nullopt), host::Pace::RealTime);
    description.controls = std::move(controls);
    EXPECT_TRUE(host::CaptureDevices::install(std::move(description)));
    auto session = openSession("dev");
    // The description was moved into install(), so the control state has to be fetched from the
    // installed device.
    state_ = host::CaptureDevices::find("dev")->controlState();
    // Surface and frame have the same size and no rotation between them, so a surface point in
    // these tests can be read directly as a frame pixel.
    runtimeInternal_.setSurfaceSize(sdk::Size<int>(1280, 720));
    runtimeInternal_.setCameraToSurfaceAngle(0.0f);
    cameraInternal_.setFrameSize(sdk::Size<int>(1280, 720));
    return std::make_shared<NativeCameraControlsInternal>(session, &runtime_, &camera_);
  }

  std::vector<std::string> log() const { return state_->callLog(); }
  int count(const std::string& entry) const {
    // log() returns a new vector on each call, so both iterators must come from one stored copy.
    const auto entries = log();
    return static_cast<int>(std::count(entries.begin(), entries.end(), entry));
  }
  // The last region the device was given, from the call log.
  std::string lastRegionCall() const {
    const auto entries = log();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      // rfind() with position 0 can match only at the start, which makes this a prefix test.
      if (it->rfind("regions.setRegionsWithLock", 0) == 0) return *it;
    }
    return {};
  }

  sdk::RuntimeParametersInternal runtimeInternal_;
  // Takes the address of the member above, which therefore has to be declared first.
  sdk::RuntimeParameters runtime_{&runtimeInternal_};
  sdk::CameraParametersInternal cameraInternal_;
  sdk::CameraParameters camera_{&cameraInternal_};
  std::shared_ptr<host::DeviceControlState> state_;
};

TEST_F(CameraControlsTest, ZoomPrefersDirectAndElseTheFirstListedTransition) {
  struct Case {
    std::vector<host::ZoomTransitionMode> modes;
    std::string expected;
  };
  // Direct wins although it is listed second (logged as 1). Without Direct the first entry,
  // Smooth, is taken (2), and an empty list gives 0.
  const Case cases[] = {
      {{host::ZoomTransitionMode::Smooth, host::ZoomTransitionMode::Direct}, "zoom.configure(2.5,1)"},
      {{host::ZoomTransitionMode::Smooth, host::ZoomTransitionMode::Auto}, "zoom.configure(2.5,2)"},
      {{}, "zoom.configure(2.5,0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    DeviceControlsDescription controls = DeviceControlsDescription::all();
    controls.zoom->transitionModes = c.modes;
    auto camera = controlsFor(controls);
    camera->setZoom(2.5f);
    EXPECT_EQ(log().back(), c.expected);
    EXPECT_FLOAT_EQ(camera->getZoom(), 2.5f);
    // gtest calls TearDown() once more after the body, so it must bear being called twice in a
    // row.
    TearDown();
  }
}

TEST_F(CameraControlsTest, SingleFocusLocksOnceUntilContinuousReleasesIt) {
  auto camera = controlsFor();
  camera->setFocusMode(1);
  camera->setFocusMode(1);
  // Modes 1 and 3 share one lock: the first call takes it, and the next two find it held and leave
  // the device alone.
  camera->setFocusMode(3);
  EXPECT_EQ(count("focus.lock()"), 1);
  EXPECT_EQ(camera->getFocusMode(), 3);
  // Leaving the locked state takes three device calls: the unlock, a configure for mode 2 and one
  // focus.
  camera->setFocusMode(2);
  EXPECT_FALSE(camera->isFocusLocked());
  EXPECT_EQ(count("focus.unlock()"), 1);
  EXPECT_EQ(count("focus.configure(2,0)"), 1);
  EXPECT_EQ(count("focus.focus()"), 1);
  camera->setFocusMode(1);
  EXPECT_EQ(count("focus.lock()"), 2);
  camera->setFocusMode(0);
  // An unknown mode is stored and reported as given, but neither 0 nor 9 adds a lock to the two
  // already counted.
  camera->setFocusMode(9);
  EXPECT_EQ(camera->getFocusMode(), 9);
  EXPECT_EQ(count("focus.lock()"), 2);
}

TEST_F(CameraControlsTest, FocusModeQueriesTreatUnknownModesAsAuto) {
  struct Case {
    std::vector<host::FocusMode> modes;
    bool auto_;
  };
  // With Single alone the unknown modes 7 and -1 are unsupported because Auto is; once Auto is
  // listed they all count as supported.
  const Case cases[] = {{{host::FocusMode::Single}, false},
                        {{host::FocusMode::Auto, host::FocusMode::Manual}, true}};
  for (const Case& c : cases) {
    DeviceControlsDescription controls = DeviceControlsDescription::all();
    controls.focus->modes = c.modes;
    auto camera = controlsFor(controls);
    EXPECT_EQ(camera->isFocusModeSupported(7), c.auto_);
    EXPECT_EQ(camera->isFocusModeSupported(-1), c.auto_);
    EXPECT_EQ(camera->isFocusModeSupported(0), c.auto_);
    EXPECT_EQ(camera->supportsFocusMode(7), c.auto_);
    TearDown();
  }
}

TEST_F(CameraControlsTest, MissingControlsAnswerFalseOrZeroAndIgnoreChanges) {
  // A default description has no controls at all, so each setter below must return without a
  // device call and each query must fall back.
  auto camera = controlsFor(DeviceControlsDescription{});
  camera->setFocusMode(1);
  EXPECT_EQ(camera->getFocusMode(), 0);
  camera->setZoom(2.0f);
  camera->setFocusValue(3);
  camera->setExposureDuration(1000);
  camera->enableAutoExposure();
  camera->enableTorch();
  camera->setTorchPower(50.0f);
  camera->setRegionOfInterest({10, 10}, true, true);
  EXPECT_FALSE(camera->isZoomSupported());
  EXPECT_FALSE(camera->isFocusSupported());
  EXPECT_FALSE(camera->isFocusModeSupported(0));
  EXPECT_FALSE(camera->isExposureSupported());
  EXPECT_FALSE(camera->isRegionOfInterestFocusSupported());
  EXPECT_FALSE(camera->isRegionOfInterestExposureSupported());
  EXPECT_FALSE(camera->isTorchSupported());
  EXPECT_FALSE(camera->isTorchPowerSupported());
  EXPECT_FALSE(camera->isTorchEnabled());
  EXPECT_EQ(camera->getZoom(), 0.0f);
  EXPECT_EQ(camera->getMaxZoom(), 0.0f);
  EXPECT_EQ(camera->getFocusValue(), 0u);
  EXPECT_EQ(camera->getMaxFocusValue(), 0u);
  EXPECT_EQ(camera->getExposureDuration(), 0);
  EXPECT_EQ(camera->getMaxExposureDuration(), 0);
  EXPECT_EQ(camera->getTorchPower(), 0.0f);
  // Even the support queries leave no trace: a missing control is noticed before any logged call
  // is made.
  EXPECT_TRUE(log().empty());
}

TEST_F(CameraControlsTest, ValuesComeFromTheDeviceAndExposureIsIn100Nanoseconds) {
  auto camera = controlsFor();
  EXPECT_TRUE(camera->isZoomSupported());
  EXPECT_FLOAT_EQ(camera->getMaxZoom(), 4.0f);
  // 10000000 units of 100 ns are one second.
  EXPECT_EQ(camera->getMaxExposureDuration(), 10000000);
  camera->setExposureDuration(int64_t{5000000000});  // 500 s: beyond 32 bits
  EXPECT_EQ(camera->getExposureDuration(), int64_t{5000000000});
  camera->setFocusValue(420);
  EXPECT_EQ(camera->getFocusValue(), 420u);
  camera->enableTorch();
  EXPECT_TRUE(camera->isTorchEnabled());
  camera->setTorchPower(40.0f);
  EXPECT_FLOAT_EQ(camera->getTorchPower(), 40.0f);
  camera->disableTorch();
  EXPECT_FALSE(camera->isTorchEnabled());
}

TEST_F(CameraControlsTest, RegionIsAnEighthOfTheShorterSideKeptInsideTheFrame) {
  auto camera = controlsFor();
  struct Case {
    sdk::Point<int> point;
    int x;
    int y;
  };
  // The side is 720 / 8 = 90, centred on the point: 640 - 45 = 595 and 360 - 45 = 315. At the
  // origin -45 is raised to 0; at the far corner 1234 and 674 are lowered to 1280 - 90 = 1190 and
  // 720 - 90 = 630.
  const Case cases[] = {{{640, 360}, 595, 315}, {{0, 0}, 0, 0}, {{1279, 719}, 1190, 630}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.point.x << "," << c.point.y);
    camera->setRegionOfInterest(c.point, false, true);
    const std::array<float, 4> bounds = camera->getRegionBounds();
    EXPECT_FLOAT_EQ(bounds[0], c.x / 1280.0f);
    EXPECT_FLOAT_EQ(bounds[1], c.y / 720.0f);
    EXPECT_FLOAT_EQ(bounds[2], 90.0f / 1280.0f);
    EXPECT_FLOAT_EQ(bounds[3], 90.0f / 720.0f);
    EXPECT_NE(lastRegionCall().find(",exposure},lock"), std::string::npos) << lastRegionCall();
  }
  // The bottom-right region ends at the frame's edges.
  const std::array<float, 4> last = camera->getRegionBounds();
  EXPECT_FLOAT_EQ((last[0] + last[2]) * 1280.0f, 1280.0f);
  EXPECT_FLOAT_EQ((last[1] + last[3]) * 720.0f, 720.0f);
  // A focus region unlocks, sets the region, focuses once and locks.
  state_->clearCallLog();
  camera->setRegionOfInterest({640, 360}, true, false);
  // The bounds are fractions of the frame: 595 / 1280, 315 / 720, 90 / 1280 and 90 / 720. The
  // whole log is compared, so an extra call or another order fails the test.
  const std::vector<std::string> expected = {
      "regions.autoFocusSupported()", "focus.unlock()",
      "regions.setRegionsWithLock({0.464844,0.4375,0.0703125,0.125,focus},lock)",
      "focus.configure(1,0)", "focus.focus()", "focus.lock()"};
  EXPECT_EQ(log(), expected);
  EXPECT_TRUE(camera->isFocusLocked());
}

TEST_F(CameraControlsTest, ManualValuesClearTheRegionFlagBeforeTheDeviceCall) {
  struct Case {
    const char* name;
    std::function<void(NativeCameraControls&)> change;
    const char* deviceCall;
    const char* regionFlags;  // of the region the held task then sets
  };
  // The region is requested for focus and exposure. A manual focus value takes focus away and
  // leaves exposure; either exposure change does the reverse.
  const Case cases[] = {
      {"focus value", [](NativeCameraControls& c) { c.setFocusValue(5); }, "focus.setValue(5)",
       ",exposure},lock"},
      {"exposure", [](NativeCameraControls& c) { c.setExposureDuration(100); },
       "exposure.setValue(100)", ",focus},lock"},
      {"auto exposure", [](NativeCameraControls& c) { c.enableAutoExposure(); },
       "exposure.setAuto(true)", ",focus},lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto camera = controlsFor();
    OperationGates::hold(GatedOperation::DeviceControl);
    camera->setRegionOfInterest({640, 360}, true, true);  // the task waits at the unlock
    ASSERT_EQ(OperationGates::heldCount(GatedOperation::DeviceControl), 1);
    c.change(*camera);
    // The manual call gets through while the region task is still held, so it does not queue
    // behind that task.
    EXPECT_EQ(log().back(), c.deviceCall);
    OperationGates::release(GatedOperation::DeviceControl);
    // The task reads the flags when it resumes, not when it was requested; otherwise both would
    // still appear here.
    EXPECT_NE(lastRegionCall().find(c.regionFlags), std::string::npos) << lastRegionCall();
    TearDown();
  }
}

TEST_F(CameraControlsTest, FailingSynchronousCallsThrowAndAsynchronousOnesAreDropped) {
  auto camera = controlsFor();
  state_->failCall("zoom.configure", -2147467259, "zoom refused");
  state_->failCall("torch.supported", -2147467259, "torch gone");
  EXPECT_THROW(camera->setZoom(2.0f), host::AsyncFailure);
  EXPECT_THROW(camera->isTorchSupported(), host::AsyncFailure);
  state_->failCall("focus.lock", 5, "lock refused");
  EXPECT_NO_THROW(camera->setFocusMode(1));
  // The refused lock is logged too, which shows that it was attempted and its failure dropped.
  EXPECT_EQ(count("focus.lock()"), 1);
  // A failing step ends the region task silently.
  state_->failCall("focus.unlock", 5, "unlock refused");
  EXPECT_NO_THROW(camera->setRegionOfInterest({1, 1}, true, false));
  // The unlock precedes the region in the task, so when it fails no region reaches the device.
  EXPECT_EQ(lastRegionCall(), "");
}

}  // namespace
}  // namespace zentavio::platform
