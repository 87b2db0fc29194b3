/*
 * Runs the camera manager against simulated capture devices and checks what an application would
 * see through its interfaces. The fixture builds a component, a core SDK object over it and a
 * manager over the component's camera module. A test installs device descriptions first, then
 * discovers, matches or opens cameras through the manager. Answers and events can arrive on other
 * threads, so tests block on a Waitable, drain the dispatcher or poll the module's state before
 * they assert. The device registry and the operation gates are shared by the whole process, so
 * teardown resets them for the next test.
 */
#include "api/camera_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/api_test_support.h"
#include "api/camera.h"
#include "api/component/delegate.h"
#include "api/component/vector.h"
#include "platform/native_component_internal.h"
#include "platform/system/main_view.h"
#include "platform/system/operation_gates.h"
#include "sdk/runtime/zentavio_universal_sdk.h"

namespace zentavio::sdk::api {
namespace {

using component::makeDelegate;
using component::Ref;
using component::S_OK;
using component::String;
using platform::host::nv12Format;
using testing::install;
using testing::lockStepDevice;
using testing::Waitable;

// Initialised for the effect of the call, which runs during static initialisation and so comes
// before the fixtures are built.
const bool kEnvironment = testing::installApplicationDataEnvironment();

using CameraList = std::vector<Ref<ICameraPublicNonVirtuals>>;

// Takes the getter as a member pointer, so one helper reads the identifier, the name and ToString
// alike. A failing getter is recorded without ending the test, and the text of whatever was
// written is still returned.
std::string text(HResult (ICameraPublicNonVirtuals::*member)(StringHandle*),
                 ICameraPublicNonVirtuals* camera) {
  String value;
  EXPECT_EQ((camera->*member)(value.put()), S_OK);
  return component::toStdString(value);
}

// Sorted, so that tests can compare against a fixed list without relying on the order in which
// discovery delivers devices.
std::vector<std::string> identifiers(const CameraList& cameras) {
  std::vector<std::string> ids;
  for (const auto& camera : cameras) {
    ids.push_back(text(&ICameraPublicNonVirtuals::get_Identifier, camera.get()));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The manager over the camera module of a platform component that a core SDK object has
// connected, the way the SDK class makes it.
class CameraManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    component_ = std::make_shared<platform::NativeComponentInternal>(nullptr);
    core_ = std::make_unique<universal_sdk::ZentavioUniversalSDK>(component_, 0);
    // Comes last because the manager keeps an unowned pointer to the component's camera module and
    // registers its handlers there while being created.
    manager_ = CameraManager::create(component_->getCameraModule());
  }
  void TearDown() override {
    // The manager goes first, while the module it points to still exists. The camera is then
    // stopped with the core still alive, and only after that are the core and the component
    // released.
    manager_ = nullptr;
    // As the SDK class's Close does: nothing of the core may run once it goes.
    component_->stopCameraAndWaitUntilQuiet();
    core_.reset();
    component_.reset();
    // Lets work still queued on the dispatcher finish before the gates and the device registry are
    // reset under it.
    drainDispatcher();
    platform::host::OperationGates::reset();
    platform::host::CaptureDevices::removeAll();
  }

  static void drainDispatcher() {
    // Posts an empty task and waits for it, so tasks queued earlier have run by the time this
    // returns. Work that those tasks post in turn may need another call. Without a main view there
    // is nothing to drain.
    if (auto view = platform::host::MainView::current()) view->dispatcher()->runAsync([] {}).wait();
  }

  // Turns the asynchronous discovery into a blocking call. The handler copies a reference to each
  // camera out of the vector, so the cameras stay usable after the callback has returned. If the
  // wait ends without an answer, the result is an empty list.
  CameraList discover() {
    Waitable<CameraList> found;
    auto handler = makeDelegate<CameraDiscoveryHandler>([&](CameraVector* vector) {
      CameraList cameras;
      uint32_t size = 0;
      EXPECT_EQ(vector->get_Size(&size), S_OK);
      for (uint32_t i = 0; i < size; ++i) {
        Ref<ICameraPublicNonVirtuals> camera;
        EXPECT_EQ(vector->GetAt(i, camera.put()), S_OK);
        cameras.push_back(camera);
      }
      found.set(cameras);
    });
    EXPECT_EQ(manager_->DiscoverCameras(handler.get()), S_OK);
    return found.wait().value_or(CameraList{});
  }

  // Runs a new discovery on each call, so two cameras fetched this way come from separate
  // discoveries. A missing identifier records a failure but does not stop the test; the null
  // result is the caller's to check.
  Ref<ICameraPublicNonVirtuals> cameraNamed(const std::string& id) {
    for (const auto& camera : discover()) {
      if (text(&ICameraPublicNonVirtuals::get_Identifier, camera.get()) == id) return camera;
    }
    ADD_FAILURE() << "no camera " << id;
    return Ref<ICameraPublicNonVirtuals>();
  }

  // Records Error events (code, domain, message), checking their sender.
  void recordErrors() {
    auto handler = makeDelegate<ErrorHandler>(
        [this](ICameraManagerPublicNonVirtuals* sender, IErrorPublicNonVirtuals* error) {
          // The manager implements more than one interface, so the cast picks the same interface
          // pointer that the event passes as its sender.
          EXPECT_EQ(sender, static_cast<ICameraManagerPublicNonVirtuals*>(manager_.get()));
          int32_t code = 0;
          String domain;
          String message;
          error->get_Code(&code);
          error->get_Domain(domain.put());
          error->get_Message(message.put());
          // Errors are raised on the module's threads while the test thread may be reading, so
          // both sides take this mutex. The getters run before it is taken.
          std::lock_guard lock(errorsMutex_);
          errors_.emplace_back(code, component::toStdString(domain),
                               component::toStdString(message), nullptr, true);
        });
    EventToken token = 0;
    EXPECT_EQ(manager_->add_Error(handler.get(), &token), S_OK);
  }
  std::vector<sdk::Error> errors() {
    // Returns a copy made under the lock, so a test can inspect it while further errors are being
    // appended.
    std::lock_guard lock(errorsMutex_);
    return errors_;
  }

  std::shared_ptr<platform::NativeComponentInternal> component_;
  std::unique_ptr<universal_sdk::ZentavioUniversalSDK> core_;
  Ref<CameraManager> manager_;
  std::mutex errorsMutex_;
  std::vector<sdk::Error> errors_;
};

TEST_F(CameraManagerTest, DiscoveryWithoutCamerasGivesAnEmptyVector) {
  EXPECT_TRUE(discover().empty());
}

TEST_F(CameraManagerTest, ARefusingDeviceRaisesOneErrorAndTheOthersArrive) {
  recordErrors();
  install(lockStepDevice("a-back", {nv12Format(64, 48)}));
  install(lockStepDevice("b-front", {nv12Format(64, 48)}, platform::host::Panel::Front));
  platform::host::CaptureDeviceDescription refusing = lockStepDevice("c-refusing", {nv12Format(64, 48)});
  refusing.accessRefusal = platform::host::AsyncError{-2147024891, "Access is denied.\r\n"};
  install(refusing);

  // Waiting for the discovery's answer comes before reading the errors, since the refusal is
  // reported in the course of that discovery.
  EXPECT_EQ(identifiers(discover()), (std::vector<std::string>{"a-back", "b-front"}));
  const std::vector<sdk::Error> raised = errors();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].getCode(), 1000);
  EXPECT_EQ(raised[0].getDomain(), "com.zentavio.camera_module");
  // A search from the end limited to position 0 can match only at the very start, so a result of 0
  // means that the message begins with this prefix.
  EXPECT_EQ(raised[0].getMessage().rfind("Exception occured : ", 0), 0u) << raised[0].getMessage();
}

TEST_F(CameraManagerTest, FindMatchingCallsOnlyForAMatchAndRaisesNoError) {
  recordErrors();
  install(lockStepDevice("back", {nv12Format(640, 480), nv12Format(1280, 720)}));
  install(lockStepDevice("panel-less", {nv12Format(640, 480)}, std::nullopt));
  // Holds plain integers rather than enumerators, so that values outside the enumerations, such as
  // position 7 or match mode 5, can be cast and passed in.
  struct Case {
    int32_t position;
    int32_t resolution;
    int32_t matchMode;
    const char* expected;  // null: the handler is never called
  };
  // Both devices offer 640 x 480, so in the last case the position decides: it yields the device
  // without a panel and not "back".
  const Case cases[] = {
      {2, 0, 0, nullptr},         // no front camera
      {1, 2, 0, nullptr},         // no 1920 x 1080 format
      {1, 1, 5, "back"},          // any match mode other than 0 is taken
      {7, 0, 0, "panel-less"},    // an unknown position searches position 0
  };
  for (const Case& c : cases) {
    // Labels a failure with its case: position 1 with resolution 2 shows as 102, and position 7
    // with resolution 0 as 700.
    SCOPED_TRACE(c.position * 100 + c.resolution);
    std::vector<std::string> matched;
    auto handler = makeDelegate<CameraMatchedHandler>([&](ICameraPublicNonVirtuals* camera) {
      matched.push_back(text(&ICameraPublicNonVirtuals::get_Identifier, camera));
    });
    ASSERT_EQ(manager_->FindMatchingCamera(static_cast<CameraPosition>(c.position),
                                           static_cast<CameraResolution>(c.resolution),
                                           static_cast<CameraResolutionMatchMode>(c.matchMode),
                                           handler.get()),
              S_OK);
    // A search without a match makes no callback, so there is nothing to wait on. Draining twice
    // also covers work that the first round posts, and it keeps a late callback from touching this
    // iteration's vector after it is gone.
    drainDispatcher();  // the search ends on the dispatcher
    drainDispatcher();
    if (c.expected == nullptr) {
      EXPECT_TRUE(matched.empty());
    } else {
      EXPECT_EQ(matched, std::vector<std::string>{c.expected});
    }
  }
  // Finding no match is not an error: the first two cases end silently, without an Error event.
  EXPECT_TRUE(errors().empty());
  // A resolution outside its table is refused before anything is searched.
  EXPECT_EQ(manager_->FindMatchingCamera(CameraPosition::Back, static_cast<CameraResolution>(9),
                                         CameraResolutionMatchMode::Exact, nullptr),
            component::E_INVALIDARG);
}

TEST_F(CameraManagerTest, CamerasAndFormatsDescribeTheDevice) {
  install(lockStepDevice("back", {nv12Format(1280, 720, 30000, 1001), nv12Format(640, 480)}));
  install(lockStepDevice("panel-less", {nv12Format(640, 480)}, std::nullopt));
  Ref<ICameraPublicNonVirtuals> camera = cameraNamed("back");
  Ref<ICameraPublicNonVirtuals> other = cameraNamed("panel-less");
  ASSERT_TRUE(camera && other);

  EXPECT_EQ(text(&ICameraPublicNonVirtuals::ToString, camera.get()),
            text(&ICameraPublicNonVirtuals::get_Name, camera.get()));
  // Starts at a different value, so that reading Unspecified proves the getter wrote it.
  CameraPosition position = CameraPosition::Front;
  EXPECT_EQ(other->get_Position(&position), S_OK);
  EXPECT_EQ(position, CameraPosition::Unspecified);

  using FormatView = component::IVectorView<Ref<ICameraFormatPublicNonVirtuals>>;
  Ref<FormatView> first;
  Ref<FormatView> second;
  ASSERT_EQ(camera->get_Formats(first.put()), S_OK);
  ASSERT_EQ(camera->get_Formats(second.put()), S_OK);
  // Every call here gives a new view, and below, new format objects as well. Pointer equality
  // therefore says nothing about whether two formats are the same.
  EXPECT_NE(first.get(), second.get());
  uint32_t size = 0;
  ASSERT_EQ(first->get_Size(&size), S_OK);
  ASSERT_EQ(size, 2u);
  Ref<ICameraFormatPublicNonVirtuals> hd;
  Ref<ICameraFormatPublicNonVirtuals> hdAgain;
  ASSERT_EQ(first->GetAt(0, hd.put()), S_OK);
  ASSERT_EQ(second->GetAt(0, hdAgain.put()), S_OK);
  EXPECT_NE(hd.get(), hdAgain.get());
  SizeValue hdSize;
  float rate = 0.0f;
  ASSERT_EQ(hd->get_Size(&hdSize), S_OK);
  ASSERT_EQ(hd->get_FrameRate(&rate), S_OK);
  EXPECT_EQ(hdSize.Width, 1280.0f);
  EXPECT_EQ(hdSize.Height, 720.0f);
  // 30000 / 1001 is about 29.97003. Neighbouring floats at this size are about 2e-6 apart, so the
  // tolerance leaves room for a few rounding steps only.
  EXPECT_NEAR(rate, 29.97003f, 1e-5f);

  // Selecting, reading back (a new object each time), clearing.
  ASSERT_EQ(camera->put_SelectedFormat(hd.get()), S_OK);
  Ref<ICameraFormatPublicNonVirtuals> selected;
  Ref<ICameraFormatPublicNonVirtuals> selectedAgain;
  ASSERT_EQ(camera->get_SelectedFormat(selected.put()), S_OK);
  ASSERT_EQ(camera->get_SelectedFormat(selectedAgain.put()), S_OK);
  ASSERT_TRUE(selected);
  EXPECT_NE(selected.get(), selectedAgain.get());
  // A format of another camera is refused and changes nothing.
  Ref<FormatView> foreignFormats;
  Ref<ICameraFormatPublicNonVirtuals> foreign;
  ASSERT_EQ(other->get_Formats(foreignFormats.put()), S_OK);
  // This format is described exactly like the second one of "back", 640 x 480, so the refusal
  // below rests on which camera it belongs to and not on its size.
  ASSERT_EQ(foreignFormats->GetAt(0, foreign.put()), S_OK);
  EXPECT_EQ(camera->put_SelectedFormat(foreign.get()), component::E_INVALIDARG);
  SizeValue stillSelected;
  ASSERT_EQ(camera->get_SelectedFormat(selected.put()), S_OK);
  ASSERT_EQ(selected->get_Size(&stillSelected), S_OK);
  // A width of 640 here would mean that the refused format had replaced the selection.
  EXPECT_EQ(stillSelected.Width, 1280.0f);
  // Null is a valid argument that clears the selection; the getter then succeeds and gives null.
  ASSERT_EQ(camera->put_SelectedFormat(nullptr), S_OK);
  ASSERT_EQ(camera->get_SelectedFormat(selected.put()), S_OK);
  EXPECT_FALSE(selected);
}

TEST_F(CameraManagerTest, OpeningACameraMakesItCurrentAndRaisesCameraOpened) {
  install(lockStepDevice("back", {nv12Format(64, 48)}));
  Ref<ICameraPublicNonVirtuals> current;
  ASSERT_EQ(manager_->get_CurrentCamera(current.put()), S_OK);
  EXPECT_FALSE(current);
  EXPECT_EQ(manager_->OpenCamera(nullptr), component::E_INVALIDARG);

  Waitable<ICameraManagerPublicNonVirtuals*> opened;
  auto handler = makeDelegate<CameraOpenedHandler>(
      [&](ICameraManagerPublicNonVirtuals* sender) { opened.set(sender); });
  EventToken token = 0;
  // Subscribed before the open, because the event may be raised on another thread before
  // OpenCamera's caller gets any further.
  ASSERT_EQ(manager_->add_CameraOpened(handler.get(), &token), S_OK);
  Ref<ICameraPublicNonVirtuals> camera = cameraNamed("back");
  ASSERT_EQ(manager_->OpenCamera(camera.get()), S_OK);
  EXPECT_EQ(opened.wait(), static_cast<ICameraManagerPublicNonVirtuals*>(manager_.get()));

  Ref<ICameraPublicNonVirtuals> again;
  ASSERT_EQ(manager_->get_CurrentCamera(current.put()), S_OK);
  ASSERT_EQ(manager_->get_CurrentCamera(again.put()), S_OK);
  ASSERT_TRUE(current && again);
  // The current camera is wrapped anew on each read, and is not the object passed to OpenCamera
  // either. Applications have to compare identifiers.
  EXPECT_NE(current.get(), camera.get());
  EXPECT_NE(current.get(), again.get());
  EXPECT_EQ(text(&ICameraPublicNonVirtuals::get_Identifier, current.get()), "back");
}

TEST_F(CameraManagerTest, ControlsNeedACaptureSessionAndTakeTheFocusModeConverted) {
  platform::host::CaptureDeviceDescription device = lockStepDevice("back", {nv12Format(64, 48)});
  device.controls = platform::host::DeviceControlsDescription::all();
  install(device);
  auto state = platform::host::CaptureDevices::find("back")->controlState();

  // Begins as true, so the false below must come from the fallback used without a session. The
  // exposure of 5 serves the same purpose and has to be overwritten with zero.
  bool supported = true;
  ASSERT_EQ(manager_->get_IsZoomSupported(&supported), S_OK);
  EXPECT_FALSE(supported);
  ASSERT_EQ(manager_->SetZoom(2.0f), S_OK);
  TimeSpan exposure{5};
  ASSERT_EQ(manager_->get_ExposureDuration(&exposure), S_OK);
  EXPECT_EQ(exposure, TimeSpan{});
  // SetZoom reported success although no session was running; the empty log shows that the change
  // did not reach the device.
  EXPECT_TRUE(state->callLog().empty());

  Waitable<bool> opened;
  auto handler = makeDelegate<CameraOpenedHandler>(
      [&](ICameraManagerPublicNonVirtuals*) { opened.set(true); });
  EventToken token = 0;
  ASSERT_EQ(manager_->add_CameraOpened(handler.get(), &token), S_OK);
  ASSERT_EQ(manager_->OpenCamera(cameraNamed("back").get()), S_OK);
  // The controls answer from a running capture session, so the checks below have to wait for the
  // opened event.
  ASSERT_TRUE(opened.wait().has_value());

  ASSERT_EQ(manager_->get_IsZoomSupported(&supported), S_OK);
  EXPECT_TRUE(supported);
  ASSERT_EQ(manager_->SetFocusMode(FocusMode::Continuous), S_OK);
  FocusMode mode = FocusMode::Auto;
  ASSERT_EQ(manager_->get_FocusMode(&mode), S_OK);
  EXPECT_EQ(mode, FocusMode::Continuous);
  // An unknown focus mode is accepted and becomes Auto, unlike an unknown resolution in
  // FindMatchingCamera, which is refused. The mode was Continuous just before, so reading Auto
  // shows that this call changed it.
  ASSERT_EQ(manager_->SetFocusMode(static_cast<FocusMode>(9)), S_OK);
  ASSERT_EQ(manager_->get_FocusMode(&mode), S_OK);
  EXPECT_EQ(mode, FocusMode::Auto);
}

TEST_F(CameraManagerTest, FieldOfViewFollowsTheFrameOnTheCameraThread) {
  install(platform::host::describeProducerDevice(
      "wide", "wide camera", std::make_shared<testing::FieldOfViewProducer>(60.0),
      {nv12Format(1280, 720)}, 60.0, platform::host::Pace::LockStep));
  auto cameraDevice = platform::host::CaptureDevices::find("wide");
  ASSERT_TRUE(cameraDevice);
  Waitable<std::pair<float, std::thread::id>> changed;
  auto handler = makeDelegate<VerticalFieldOfViewChangedEventHandler>([&](float degrees) {
    // Keeps the first notification and ignores later ones, so the value and the thread id belong
    // together.
    if (!changed.peek()) changed.set({degrees, std::this_thread::get_id()});
  });
  EventToken token = 0;
  ASSERT_EQ(manager_->add_VerticalFieldOfViewChanged(handler.get(), &token), S_OK);
  ASSERT_EQ(manager_->OpenCamera(cameraNamed("wide").get()), S_OK);
  const auto value = changed.wait();
  ASSERT_TRUE(value.has_value());
  // Converts the horizontal angle of 60 degrees by the frame's aspect: tan(30°) is 0.5774, times
  // 720 / 1280 gives 0.3248, whose arctangent is 17.99 degrees, doubled to 35.98.
  const double expected =
      2.0 * std::atan(std::tan(30.0 * M_PI / 180.0) * 720.0 / 1280.0) * 180.0 / M_PI;
  EXPECT_NEAR(value->first, expected, 0.05);
  EXPECT_NEAR(value->first, 35.98, 0.01);
  // The handler ran on a thread other than the test's, so an application handler must not assume
  // it is called on the thread that subscribed.
  EXPECT_NE(value->second, std::this_thread::get_id());
  EXPECT_FALSE(platform::host::MainView::current()->dispatcher()->hasThreadAccess() &&
               value->second == std::this_thread::get_id());
  float read = 0.0f;
  ASSERT_EQ(manager_->get_VerticalFieldOfView(&read), S_OK);
  EXPECT_NEAR(read, 35.98, 0.01);
}

TEST_F(CameraManagerTest, NotificationsAfterTheManagerWasReleasedAreDropped) {
  install(lockStepDevice("back", {nv12Format(64, 48)}));
  // Fetched while the manager still exists, since discovery goes through it.
  Ref<ICameraPublicNonVirtuals> camera = cameraNamed("back");
  int calls = 0;
  auto handler = makeDelegate<CameraOpenedHandler>([&](ICameraManagerPublicNonVirtuals*) { ++calls; });
  EventToken token = 0;
  ASSERT_EQ(manager_->add_CameraOpened(handler.get(), &token), S_OK);
  manager_ = nullptr;  // the application's last reference
  // With the manager gone, the open goes straight to the module, which the component keeps alive.
  // The application's camera object is unwrapped to the core camera that the module takes.
  platform::NativeCameraModuleInternal* module = component_->getCameraModule();
  module->openCamera(camera.tryAs<ICoreCameraAccess>()->coreCamera());
  // The capture opens on the dispatcher; its opened notification finds no manager.
  while (module->getState() != platform::CameraModuleState::Running) std::this_thread::yield();
  // Reaching Running does not show that the notification has been handled, so dispatcher work
  // queued by then is run before the count is read.
  drainDispatcher();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace zentavio::sdk::api
