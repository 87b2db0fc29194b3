/*
 * Builds the platform's modules around the rendering system the application chose, binds them to
 * the core's interfaces on connect and unbinds them on disconnect. Without a rendering system, the
 * thread that delivered a frame makes the tick; with one, the system makes its ticks through the
 * same runner. Plugin deliveries and ticks are counted under one mutex, and a thread-local pointer
 * marks the component whose tick the thread is in. The waiting methods use both: they block until
 * the count is zero, but return at once when called from the component's own tick.
 */
#include "platform/native_component_internal.h"

#include <chrono>
#include <exception>
#include <utility>

#include "engine/foundation/logging/logging.h"
#include "platform/system/main_view.h"
#include "sdk/core/camera_frame_input_plugin_module.h"
#include "sdk/core/platform_runtime_interface.h"
#include "sdk/core/plugin.h"
#include "sdk/core/universal_camera_interface.h"

namespace zentavio::platform {
namespace {

// The tick the calling thread is inside, if any.
thread_local const NativeComponentInternal* tickingComponent = nullptr;

// Lives only while the configure callable runs; the constructor then moves the kept system out of
// it.
class NativeComponentConfigurationInternal final : public NativeComponentConfiguration {
 public:
  std::shared_ptr<ExternalGlRenderingSystem> createExternalRenderingSystem() override {
    auto system = std::make_shared<ExternalGlRenderingSystemInternal>();
    renderingSystem = system;
    return system;
  }
  std::shared_ptr<InternalGlRenderingSystem> createInternalRenderingSystem(
      const NativeRenderingSurface& surface,
      std::shared_ptr<InternalGlRenderingDataSource> dataSource) override {
    // The system is built before it is stored, so a constructor that throws leaves the system made
    // earlier in place.
    auto system =
        std::make_shared<InternalGlRenderingSystemInternal>(surface, std::move(dataSource));
    renderingSystem = system;
    return system;
  }

  std::shared_ptr<RenderingSystemInternal> renderingSystem;
};

}  // namespace

NativeComponentInternal::NativeComponentInternal(ConfigureCallable configure,
                                                 NativeMetadataOptions metadataOptions)
    : metadataModule_(std::move(metadataOptions)), runtimeModule_(this) {
  // Held in a local so that the callable and whatever it captured can be released below, before
  // the camera and rendering modules are built.
  ConfigureCallable consumed = std::move(configure);
  if (!host::MainView::current()) host::MainView::start();
  {
    NativeComponentConfigurationInternal configuration;
    if (consumed) consumed(configuration);
    renderingSystem_ = std::move(configuration.renderingSystem);
  }
  consumed = nullptr;
  // Takes the runtime module's parameters by reference, so the runtime module has to exist first;
  // as a member set up in the initializer list, it does.
  cameraModule_ =
      std::make_unique<NativeCameraModuleInternal>(this, *runtimeModule_.getRuntimeParameters());
  renderingModule_ = std::make_unique<NativeRenderingModuleInternal>(this, renderingSystem_);
  if (renderingSystem_) {
    // The surface is the renderer's, not the camera frame.
    runtimeModule_.setSurfaceFollowsFrame(false);
    // The system's ticks go through runTick too, so suspendTicks can hold them back and the waits
    // count them.
    renderingSystem_->setTickRunner([this](const std::function<void()>& body) { runTick(body); });
  }
  deviceMotionModule_ = std::make_shared<NativeDeviceMotionModuleInternal>();
  cameraModule_->setAfterDeliveryHandler([this] { tick(); });
}

// The modules are released here rather than by member destruction because the mutex, the condition
// variable and the tick counter are declared after them and would be destroyed first, while a last
// frame may still need them for its tick.
NativeComponentInternal::~NativeComponentInternal() {
  // Stops a render loop and detaches the system, which the application may still hold.
  renderingModule_.reset();
  renderingSystem_.reset();
  // The camera module's destructor stops a running capture and waits for a frame in progress.
  cameraModule_.reset();
  deviceMotionModule_.reset();
}

void NativeComponentInternal::connect(universal_sdk::PlatformRuntimeInterface& runtimeInterface,
                                      universal_sdk::UniversalCameraInterface& cameraInterface) {
  runtimeInterface.setPlatformSetupHandler([this] { return onRuntimeStart(); });
  runtimeInterface.setPlatformTeardownHandler([this] { onRuntimeTeardown(); });
  cameraInterface.setCameraFrameHandler(
      [this](const sdk::ManagedCameraFrame& frame) { onCameraFrame(frame); });
  cameraInterface.setCameraFramesHandler(
      [this](std::vector<sdk::ManagedCameraFrame>& frames) { onCameraFrames(frames); });
  // Kept because disconnect is given only the runtime interface and must unbind the camera
  // handlers as well.
  cameraInterface_ = &cameraInterface;
  metadataModule_.connect();
  runtimeModule_.connect();
  cameraModule_->connect();
  trackingModule_.connect();
  // The rendering module gets its interface here, just before it connects.
  renderingModule_->attachInterface(&runtimeInterface);
  renderingModule_->connect();
  if (deviceMotionModule_) deviceMotionModule_->connect();
}

void NativeComponentInternal::disconnect(
    universal_sdk::PlatformRuntimeInterface& runtimeInterface) {
  if (deviceMotionModule_) deviceMotionModule_->disconnect();
  renderingModule_->disconnect();
  trackingModule_.disconnect();
  cameraModule_->disconnect();
  runtimeModule_.disconnect();
  metadataModule_.disconnect();
  // The interfaces may outlive the component: nothing of it stays bound there.
  runtimeInterface.setPlatformSetupHandler([] { return sdk::CallStatus::makeSuccess(); });
  runtimeInterface.setPlatformTeardownHandler([] {});
  // Null before a connect and after a disconnect, so the camera handlers are cleared once per
  // connection.
  if (cameraInterface_ != nullptr) {
    cameraInterface_->setCameraFrameHandler({});
    cameraInterface_->setCameraFramesHandler({});
    cameraInterface_ = nullptr;
  }
}

void NativeComponentInternal::pluginAdded(sdk::Plugin& plugin) {
  if (sdk::CameraFrameInputPluginModule* input = plugin.getCameraFrameInputPluginModule()) {
    input->setCameraFrameHandler([this](sdk::CameraFrame& frame) { deliverPluginFrame(frame); });
    input->setCameraToSurfaceAngleHandler(
        [this](float degrees) { runtimeModule_.cameraToSurfaceAngleChanged(degrees); });
    if (!input->isEnabled()) disableCameraFrameRendering();
  }
  // Without a rendering system a plugin's rendering module is not registered anywhere.
  if (renderingSystem_) {
    if (sdk::RenderingPluginModule* rendering = plugin.getRenderingPluginModule()) {
      renderingSystem_->addRenderingPluginModule(rendering);
    }
  }
}

void NativeComponentInternal::pluginRemoved(sdk::Plugin& plugin) {
  if (sdk::CameraFrameInputPluginModule* input = plugin.getCameraFrameInputPluginModule()) {
    input->setCameraFrameHandler({});
    input->setCameraToSurfaceAngleHandler({});
  }
  if (renderingSystem_) {
    if (sdk::RenderingPluginModule* rendering = plugin.getRenderingPluginModule()) {
      renderingSystem_->removeRenderingPluginModule(rendering);
    }
  }
}

void NativeComponentInternal::pluginEnabled(sdk::Plugin& /*plugin*/) {}

void NativeComponentInternal::pluginDisabled(sdk::Plugin& /*plugin*/) {}

void NativeComponentInternal::onCameraFrame(const sdk::ManagedCameraFrame& frame) {
  if (renderingSystem_) renderingModule_->getFrameRing().push(frame);
}

void NativeComponentInternal::disableCameraFrameRendering() {
  renderingModule_->disableCameraFrameRendering();
}

void NativeComponentInternal::onCameraFrames(std::vector<sdk::ManagedCameraFrame>& /*frames*/) {}

sdk::CallStatus NativeComponentInternal::onRuntimeStart() { return sdk::CallStatus::makeSuccess(); }

void NativeComponentInternal::onRuntimeTeardown() {}

// Counts the delivery itself as in flight, apart from its tick, so a wait also covers the frame's
// processing. For one frame the count goes from 0 to 1, to 2 during the tick, and back to 0. A
// frame whose processing throws a standard exception is logged and still gets its tick.
void NativeComponentInternal::deliverPluginFrame(sdk::CameraFrame& frame) {
  {
    std::lock_guard lock(quietMutex_);
    ++ticksInFlight_;
  }
  try {
    cameraModule_->processCameraFrame(frame);
  } catch (const std::exception& failure) {
    velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::Runtime,
                       "A plugin's camera frame failed: %s", failure.what());
  }
  tick();
  {
    std::lock_guard lock(quietMutex_);
    --ticksInFlight_;
  }
  quietChanged_.notify_all();
}

// A pending surface size is reported before the update, so that the update and render of the same
// tick already follow it.
void NativeComponentInternal::tick() {
  if (hasRenderingSystem()) return;
  runTick([this] {
    runtimeModule_.reportPendingSurface();
    runtimeModule_.update();
    runtimeModule_.render();
  });
}

void NativeComponentInternal::runTick(const std::function<void()>& body) {
  {
    std::lock_guard lock(quietMutex_);
    // The flag is read and the count raised under one lock: a tick either sees the suspension and
    // leaves, or is counted before suspendTicks looks at the count.
    if (ticksSuspended_) return;
    ++ticksInFlight_;
  }
  // The previous value is put back afterwards, so a tick that runs inside another component's tick
  // does not erase the outer mark.
  const NativeComponentInternal* outer = tickingComponent;
  tickingComponent = this;
  try {
    body();
  } catch (const std::exception& failure) {
    // Nothing goes back into the capture or plugin thread.
    velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::Runtime,
                       "A frame's tick failed: %s", failure.what());
  }
  tickingComponent = outer;
  // Counts a tick whose body failed, but not one skipped by suspension. It is raised before the
  // in-flight count drops, so whoever waited for quiet sees the new number.
  tickCount_.fetch_add(1);
  {
    std::lock_guard lock(quietMutex_);
    --ticksInFlight_;
  }
  quietChanged_.notify_all();
}

bool NativeComponentInternal::isInsideTick() const { return tickingComponent == this; }

void NativeComponentInternal::suspendTicks() {
  std::unique_lock lock(quietMutex_);
  // Set before the check below, so even a call from inside a tick keeps later ticks from starting.
  ticksSuspended_ = true;
  if (tickingComponent == this) return;
  quietChanged_.wait(lock, [this] { return ticksInFlight_ == 0; });
}

// Ticks skipped during the suspension are not made up; the next frame makes the next one.
void NativeComponentInternal::resumeTicks() {
  std::lock_guard lock(quietMutex_);
  ticksSuspended_ = false;
}

void NativeComponentInternal::stopCameraAndWaitUntilQuiet() {
  // Inside a tick no stop is requested, and the wait below returns at once as well.
  if (tickingComponent != this) {
    const CameraModuleState state = cameraModule_->getState();
    if (state == CameraModuleState::Starting || state == CameraModuleState::Running) {
      cameraModule_->doStop({});
    }
  }
  waitUntilQuiet();
}

void NativeComponentInternal::waitUntilQuiet() {
  if (tickingComponent == this) return;
  // The camera's stop detached its frame handler before it returned (waiting for a frame in
  // progress); its tear-down and completion follow on the main view's dispatcher. From that
  // very thread (an SDK object released there) they cannot be waited for, and need not be:
  // no frame reaches the module any more.
  std::shared_ptr<host::MainView> view = host::MainView::current();
  const bool onDispatcher = view && view->dispatcher()->hasThreadAccess();
  if (!onDispatcher) {
    // The camera's state is not guarded by quietMutex_, so the wait has a timeout of one
    // millisecond, after which the state is read again.
    while (cameraModule_->getState() != CameraModuleState::Idle) {
      std::unique_lock lock(quietMutex_);
      quietChanged_.wait_for(lock, std::chrono::milliseconds(1));
    }
    // The stop's completion (and the closed event) run on the dispatcher after the state
    // changed; let them finish. A camera that never started has nothing there.
    if (view && cameraModule_->getCapture()) view->dispatcher()->runAsync([] {}).wait();
  }
  // An idle camera is not enough: a plugin may still be delivering a frame, or a rendering system
  // may be inside a tick.
  std::unique_lock lock(quietMutex_);
  quietChanged_.wait(lock, [this] { return ticksInFlight_ == 0; });
}

}  // namespace zentavio::platform
