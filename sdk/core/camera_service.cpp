/*
 * Turns platform camera deliveries into sorted lists of managed frames for observers, and moves
 * the platform camera between set up, started, stopped and torn down. Enabling, disabling, plugin
 * changes and completions read cameraState_, pick a transition and retry when another thread got
 * there first. A request that meets a running start or stop only records a new state, which
 * onCameraStarted or onCameraStopped carries out. When an input module takes over, its notice
 * waits in pendingInputAction_ until the camera rests or the service is enabled.
 */
#include "sdk/core/camera_service.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <utility>

#include "sdk/core/camera_frame_input_plugin_module.h"
#include "sdk/core/plugin.h"
#include "sdk/core/plugin_manager_internal.h"
#include "sdk/core/service_names.h"
#include "sdk/core/universal_camera_interface.h"

namespace zentavio::universal_sdk {

namespace {

// Frames are ordered by ascending rank: unlisted kinds, then 0, 3, 2 and 1.
int frameKindRank(int32_t kind) {
  // With kinds 1, 0 and 7 the ranks are 3, 0 and -1, so the sorted order is 7, 0, 1.
  switch (kind) {
    case 1:
      return 3;
    case 2:
      return 2;
    case 3:
      return 1;
    case 0:
      return 0;
    default:
      return -1;
  }
}

// Stored when no notice is waiting, so the pending action stays callable.
void noInputAction(bool /*released*/) {}

}  // namespace

// How start and stop completions reach the service: the destructor cuts the line and waits for
// completions running on other threads; later completions find no service and do nothing.
struct CameraService::Lifeline {
  std::mutex mutex;  // guards the fields below
  std::condition_variable finished;
  CameraService* service = nullptr;
  std::vector<std::thread::id> running;
};

CameraService::CameraService(ServiceManager* owner, PluginManagerInternal* pluginManager,
                             std::shared_ptr<UniversalCameraInterface> cameraInterface)
    : Service(owner, kCameraServiceName, /*startDisabled=*/true),
      pluginManager_(pluginManager),
      cameraInterface_(std::move(cameraInterface)),
      lifeline_(std::make_shared<Lifeline>()),
      pendingInputAction_(noInputAction) {
  lifeline_->service = this;
  if (cameraInterface_ != nullptr) cameraInterface_->cameraServiceAttached();
}

CameraService::~CameraService() {
  std::set<sdk::Plugin*> plugins;
  {
    // Copied so that the modules are called without inputMutex_ held.
    std::lock_guard lock(inputMutex_);
    plugins = knownPlugins_;
  }
  for (sdk::Plugin* plugin : plugins) {
    if (auto* module = plugin->getCameraFrameInputPluginModule()) {
      module->setServiceNotificationHandler([] {});
    }
  }
  if (pluginManager_ != nullptr) {
    static_cast<sdk::PluginManager*>(pluginManager_)->removeObserver(this);
  }
  {
    // Dropped before releaseCamera(), because a stop that completes inside that call would
    // otherwise run the notice and start a module's input during destruction.
    std::lock_guard lock(inputMutex_);
    pendingInputAction_ = noInputAction;
  }
  if (cameraInterface_ != nullptr) {
    cameraInterface_->cameraServiceDetached();
    cameraInterface_->setFrameCallback([](sdk::CameraFrame) {});
    cameraInterface_->setFramesCallback([](std::vector<sdk::CameraFrame>&) {});
  }
  releaseCamera();
  {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(lifeline_->mutex);
    lifeline_->service = nullptr;
    // Entries of this thread are left out: when the destructor runs inside a completion, waiting
    // for that one would never end.
    lifeline_->finished.wait(lock, [&] {
      return std::all_of(lifeline_->running.begin(), lifeline_->running.end(),
                         [&](std::thread::id id) { return id == self; });
    });
  }
  std::lock_guard lock(inputMutex_);
  knownPlugins_.clear();
}

void CameraService::doSetup() {
  if (pluginManager_ != nullptr) {
    static_cast<sdk::PluginManager*>(pluginManager_)->addObserver(this);
  }
  if (cameraInterface_ != nullptr) {
    cameraInterface_->setFrameCallback(
        [this](sdk::CameraFrame frame) { onCameraFrame(std::move(frame)); });
    cameraInterface_->setFramesCallback(
        [this](std::vector<sdk::CameraFrame>& frames) { onCameraFrames(frames); });
  }
  setupCompleted();
}

void CameraService::onSetupCompleted() {
  if (cameraInterface_ == nullptr) return;
  {
    // The addObserver call in doSetup may already have reported a plugin that supplies frames; the
    // platform camera then stays untouched.
    std::lock_guard lock(inputMutex_);
    if (activeInputModule_ != nullptr) return;
  }
  setUpIfNeeded();
}

bool CameraService::doEnable() {
  enabled_.store(true);
  if (cameraInterface_ == nullptr) {
    runPendingInputAction(true);
    return true;
  }
  while (true) {
    int32_t state = cameraState_.load();
    // Tested before the active module: a module that asked for the platform camera while the
    // service was disabled left state 2, and then the camera starts instead of the module's input.
    if (state == kCameraStartPending) {
      if (startFrom(state)) return true;
      continue;
    }
    bool inputModuleActive = false;
    {
      std::lock_guard lock(inputMutex_);
      inputModuleActive = activeInputModule_ != nullptr;
    }
    if (inputModuleActive) {
      runPendingInputAction(true);
      return true;
    }
    switch (state) {
      case kCameraNotSetUp:
        setUpIfNeeded();
        continue;
      case kCameraStartingStopRequested:
        // Withdraws the stop request; the start still in progress serves this enable, so start()
        // is not called twice.
        if (exchangeState(state, kCameraStarting)) return true;
        continue;
      case kCameraStopping:
        // The stop completion starts the camera again.
        if (exchangeState(state, kCameraStartPending)) return true;
        continue;
      case kCameraStopped:
        if (startFrom(state)) return true;
        continue;
      default:
        return true;
    }
  }
}

bool CameraService::doDisable() {
  enabled_.store(false);
  if (cameraInterface_ == nullptr) return true;
  while (true) {
    int32_t state = cameraState_.load();
    if (state == kCameraRunning) {
      if (stopFrom(state)) return true;
    } else if (state == kCameraStarting) {
      // The start completion stops the camera.
      if (exchangeState(state, kCameraStartingStopRequested)) return true;
    } else {
      // Nothing runs in 0 and 1, and 5 and 6 already lead to a stop. In 2 the cleared enabled_
      // makes onCameraStopped rest in 1 instead of starting again.
      return true;
    }
  }
}

void CameraService::update() {
  if (cameraInterface_ != nullptr && cameraState_.load() == kCameraRunning) {
    cameraInterface_->update();
  }
}

void CameraService::pluginAdded(sdk::Plugin& plugin) {
  sdk::CameraFrameInputPluginModule* module = plugin.getCameraFrameInputPluginModule();
  const bool supplies = module != nullptr && plugin.isEnabled();
  {
    std::lock_guard lock(inputMutex_);
    knownPlugins_.insert(&plugin);
    if (supplies) {
      activeInputModule_ = module;
      // Stored before releaseCamera(), whose stop may complete inside the call and take the notice
      // out. A running camera goes 4, 6, 1, 0 and then the module's input starts; with a camera at
      // rest the notice waits for doEnable.
      pendingInputAction_ = moduleNotice(module);
    }
  }
  if (!supplies) return;
  releaseCamera();
  module->setServiceNotificationHandler([this] { onPlatformCameraRequested(); });
}

void CameraService::pluginRemoved(sdk::Plugin& plugin) {
  sdk::CameraFrameInputPluginModule* module = plugin.getCameraFrameInputPluginModule();
  {
    std::lock_guard lock(inputMutex_);
    knownPlugins_.erase(&plugin);
    if (module == nullptr || !plugin.isEnabled()) return;
    pendingInputAction_ = noInputAction;
    activeInputModule_ = nullptr;
  }
  module->setCameraFrameHandler({});
  module->setServiceStateHandler({});
  // The plugin may outlive the service: its module must not call back into it.
  module->setServiceNotificationHandler({});
}

void CameraService::pluginEnabled(sdk::Plugin& plugin) {
  sdk::CameraFrameInputPluginModule* module = plugin.getCameraFrameInputPluginModule();
  if (module == nullptr) return;
  {
    std::lock_guard lock(inputMutex_);
    activeInputModule_ = module;
    pendingInputAction_ = moduleNotice(module);
  }
  if (cameraState_.load() > kCameraNotSetUp) releaseCamera();
}

void CameraService::pluginDisabled(sdk::Plugin& plugin) {
  if (plugin.getCameraFrameInputPluginModule() == nullptr) return;
  std::lock_guard lock(inputMutex_);
  pendingInputAction_ = noInputAction;
}

void CameraService::onCameraFrame(sdk::CameraFrame frame) {
  std::vector<sdk::CameraFrame> frames;
  frames.push_back(std::move(frame));
  onCameraFrames(frames);
}

void CameraService::onCameraFrames(std::vector<sdk::CameraFrame>& frames) {
  std::vector<sdk::ManagedCameraFrame> managed;
  managed.reserve(frames.size());
  for (const sdk::CameraFrame& frame : frames) managed.emplace_back(frame);
  // Stable, so equal ranks keep their delivered order; two different unlisted kinds share rank -1
  // and are not reordered either.
  std::stable_sort(managed.begin(), managed.end(),
                   [](const sdk::ManagedCameraFrame& a, const sdk::ManagedCameraFrame& b) {
                     return frameKindRank(a.getFrameKind()) < frameKindRank(b.getFrameKind());
                   });
  // Observers share one list, and retained data is copied only after the last of them, so one copy
  // serves all.
  CameraObservers::forEachObserver(
      [&](CameraServiceObserver* observer) { observer->cameraFramesAvailable(managed); });
  if (cameraInterface_ != nullptr) cameraInterface_->cameraFramesProcessed(managed);
  // From here on the frames no longer refer to the platform's buffers.
  for (sdk::ManagedCameraFrame& frame : managed) {
    frame.lock();
    frame.copyRetainedData();
    frame.unlock();
  }
}

void CameraService::onPlatformCameraRequested() {
  if (!enabled_.load()) {
    // Held from the setup to the new state so that no teardown comes between; setUpIfNeeded locks
    // it again, which needs a recursive mutex.
    std::lock_guard lock(lifecycleMutex_);
    if (cameraInterface_ != nullptr) setUpIfNeeded();
    int32_t state = cameraState_.load();
    // A failed exchange loads the current state into `state`, so the empty body retries with a
    // fresh value.
    while (!exchangeState(state, kCameraStartPending)) {
    }
    return;
  }
  if (cameraInterface_ == nullptr) return;
  while (true) {
    setUpIfNeeded();
    const int32_t state = cameraState_.load();
    if (state != kCameraNotSetUp && startFrom(state)) return;
  }
}

bool CameraService::exchangeState(int32_t& expected, int32_t desired) {
  return cameraState_.compare_exchange_strong(expected, desired);
}

void CameraService::setUpIfNeeded() {
  if (cameraInterface_ == nullptr) return;
  // Under lifecycleMutex_ nobody else leaves or reaches state 0.
  std::lock_guard lock(lifecycleMutex_);
  if (cameraState_.load() != kCameraNotSetUp) return;
  cameraInterface_->setup();
  cameraState_.store(kCameraStopped);
}

bool CameraService::startFrom(int32_t from) {
  // State 3 is entered before start() because the completion may run inside that call; setting it
  // afterwards would overwrite the 4 that onCameraStarted stored.
  if (cameraInterface_ == nullptr || !exchangeState(from, kCameraStarting)) return false;
  cameraInterface_->start(completion(&CameraService::onCameraStarted));
  return true;
}

bool CameraService::stopFrom(int32_t from) {
  if (cameraInterface_ == nullptr || !exchangeState(from, kCameraStopping)) return false;
  cameraInterface_->stop(completion(&CameraService::onCameraStopped));
  return true;
}

void CameraService::onCameraStarted(bool success) {
  while (true) {
    int32_t state = cameraState_.load();
    if (!success) {
      // The camera never ran: it is at rest as after a stop. The module reported the failure.
      if (exchangeState(state, kCameraStopped)) break;
    } else if (state == kCameraStartingStopRequested) {
      if (stopFrom(state)) return;
    } else if (exchangeState(state, kCameraRunning)) {
      return;
    }
  }
  // Reported as true although the start failed: a notice asks whether the camera is free, so the
  // waiting module may start its input.
  cameraAtRest(true);
}

// A restart needs a successful stop, state 2 and an enabled service. Otherwise 6 or 2 becomes 1,
// also after a failed stop, and the result reaches the waiting module through cameraAtRest.
void CameraService::onCameraStopped(bool success) {
  while (true) {
    int32_t state = cameraState_.load();
    if (success && state == kCameraStartPending && enabled_.load()) {
      if (!exchangeState(state, kCameraStarting)) continue;
      // A disable that read the state before this exchange did nothing; this read sees it.
      if (!enabled_.load()) {
        int32_t starting = kCameraStarting;
        exchangeState(starting, kCameraStartingStopRequested);
      }
      cameraInterface_->start(completion(&CameraService::onCameraStarted));
      return;
    }
    if (state != kCameraStopping && state != kCameraStartPending) break;
    if (exchangeState(state, kCameraStopped)) break;
  }
  cameraAtRest(success);
}

void CameraService::cameraAtRest(bool success) {
  if (cameraInterface_ != nullptr && teardownRequested_.load()) {
    std::lock_guard lock(lifecycleMutex_);
    int32_t stopped = kCameraStopped;
    // Checked again under the lock, since releaseCamera() may have torn down and cleared the
    // request meanwhile. Only state 1 allows the teardown.
    if (teardownRequested_.load() && exchangeState(stopped, kCameraNotSetUp)) {
      cameraInterface_->teardown();
      teardownRequested_.store(false);
    }
  }
  runPendingInputAction(success);
}

void CameraService::releaseCamera() {
  // Set before the state is read, so a completion that brings the camera to rest in between finds
  // the request in cameraAtRest.
  teardownRequested_.store(true);
  if (cameraInterface_ == nullptr) return;
  while (true) {
    int32_t state = cameraState_.load();
    switch (state) {
      case kCameraStarting:
        if (exchangeState(state, kCameraStartingStopRequested)) return;
        continue;
      case kCameraRunning:
        // The stop completion tears the camera down.
        if (stopFrom(state)) return;
        continue;
      case kCameraStopped:
      case kCameraStartPending: {
        // Held over the exchange and the teardown: otherwise setUpIfNeeded could see 0 and call
        // setup() before teardown() has finished.
        std::lock_guard lock(lifecycleMutex_);
        if (!exchangeState(state, kCameraNotSetUp)) continue;
        cameraInterface_->teardown();
        teardownRequested_.store(false);
        return;
      }
      default:
        return;
    }
  }
}

void CameraService::runPendingInputAction(bool value) {
  std::function<void(bool)> action;
  {
    std::lock_guard lock(inputMutex_);
    // Leaving the no-op behind lets a notice run once, even when doEnable and a completion arrive
    // together.
    action = std::exchange(pendingInputAction_, noInputAction);
  }
  if (action) action(value);
}

std::function<void(bool)> CameraService::moduleNotice(sdk::CameraFrameInputPluginModule* module) {
  return [module](bool released) {
    if (released) {
      module->startFrameInput();
    } else {
      module->frameInputFailed(sdk::Error(-1, "", ""));
    }
  };
}

std::function<void(bool)> CameraService::completion(void (CameraService::*handler)(bool)) {
  // Captures a share of the lifeline, not the service, so a completion arriving after the
  // destructor still has a mutex to lock and a null service to find.
  return [lifeline = lifeline_, handler](bool success) {
    CameraService* service = nullptr;
    const std::thread::id self = std::this_thread::get_id();
    {
      std::lock_guard lock(lifeline->mutex);
      service = lifeline->service;
      if (service == nullptr) return;
      lifeline->running.push_back(self);
    }
    struct Done {
      Lifeline& lifeline;
      std::thread::id self;
      ~Done() {
        {
          std::lock_guard lock(lifeline.mutex);
          // Erases one entry only: a completion nested in another on the same thread adds its id
          // twice, and the outer one must stay counted.
          lifeline.running.erase(std::find(lifeline.running.begin(), lifeline.running.end(), self));
        }
        lifeline.finished.notify_all();
      }
    } done{*lifeline, self};
    (service->*handler)(success);
  };
}

}  // namespace zentavio::universal_sdk
