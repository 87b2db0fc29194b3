#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "common/observer_manager.h"
#include "sdk/core/camera_service_observer.h"
#include "sdk/core/plugin_manager.h"
#include "sdk/core/service.h"
#include "sdk/core/types/camera_frame.h"

namespace zentavio::sdk {
class CameraFrameInputPluginModule;
}

namespace zentavio::universal_sdk {

class PluginManagerInternal;
class UniversalCameraInterface;

// The service named "camera": the single point through which camera frames reach the system.
// Every delivery of the core camera interface becomes a list of managed frames sorted by frame
// kind (unlisted kinds first, then 0, 3, 2 and 1 last; equal kinds keep their order), handed
// to the observers; afterwards the bytes of the frames an observer retained are copied. The
// service also drives the platform camera through the interface (set up, start, stop, tear
// down) with a state machine that tolerates requests arriving while a start or stop runs, and
// releases the camera to a plugin's camera-frame input module while one is active.
//
// Threads: deliveries arrive on capture threads, enable and disable from the SDK, start and
// stop completions on the platform camera module's thread. Every change of cameraState_ is a
// compare-exchange from the state it was decided on; a lost race reads again and decides
// again. lifecycleMutex_ keeps the interface's setup and teardown in step with the state
// leaving and reaching 0. inputMutex_ guards the pending input action, the active module and
// the known plugins; the action is taken out under it and run outside it. Completions reach
// the service through a lifeline its destructor cuts, waiting for one in progress.
class CameraService : public Service,
                      public common_code::ObserverManager<CameraServiceObserver>,
                      public sdk::PluginManagerObserver {
 public:
  // Platform camera states.
  static constexpr int32_t kCameraNotSetUp = 0;
  static constexpr int32_t kCameraStopped = 1;
  static constexpr int32_t kCameraStartPending = 2;
  static constexpr int32_t kCameraStarting = 3;
  static constexpr int32_t kCameraRunning = 4;
  static constexpr int32_t kCameraStartingStopRequested = 5;
  static constexpr int32_t kCameraStopping = 6;

  // The plugin manager is not owned and outlives the service; the camera interface may be
  // null (the service then only routes a plugin's frames).
  CameraService(ServiceManager* owner, PluginManagerInternal* pluginManager,
                std::shared_ptr<UniversalCameraInterface> cameraInterface);
  ~CameraService() override;

  void addObserver(CameraServiceObserver* observer) { CameraObservers::addObserver(observer); }
  void removeObserver(CameraServiceObserver* observer) {
    CameraObservers::removeObserver(observer);
  }

  void update() override;
  bool isCameraAvailable() override { return cameraInterface_ != nullptr; }

  int32_t getCameraState() const { return cameraState_.load(); }

  // PluginManagerObserver: follows the plugins that supply camera frames.
  void pluginAdded(sdk::Plugin& plugin) override;
  void pluginRemoved(sdk::Plugin& plugin) override;
  void pluginEnabled(sdk::Plugin& plugin) override;
  void pluginDisabled(sdk::Plugin& plugin) override;

  // One delivery (see the class comment), on the delivering thread.
  void onCameraFrames(std::vector<sdk::CameraFrame>& frames);
  void onCameraFrame(sdk::CameraFrame frame);
  // An input module asks for the platform camera: started now when the service is enabled,
  // else when it is enabled.
  void onPlatformCameraRequested();

 protected:
  void doSetup() override;
  void onSetupCompleted() override;
  bool doEnable() override;
  bool doDisable() override;

 private:
  using CameraObservers = common_code::ObserverManager<CameraServiceObserver>;
  struct Lifeline;

  bool exchangeState(int32_t& expected, int32_t desired);
  // Sets the camera up when it is not (state 0 to 1).
  void setUpIfNeeded();
  // From `from` to 3 and the interface's start; false when the state was no longer `from`.
  bool startFrom(int32_t from);
  // From `from` to 6 and the interface's stop; false when the state was no longer `from`.
  bool stopFrom(int32_t from);
  void onCameraStarted(bool success);
  void onCameraStopped(bool success);
  // The camera came to rest (state 1): teardown when requested, then the pending action.
  void cameraAtRest(bool success);
  void releaseCamera();
  void runPendingInputAction(bool value);
  std::function<void(bool)> moduleNotice(sdk::CameraFrameInputPluginModule* module);
  std::function<void(bool)> completion(void (CameraService::*handler)(bool));

  PluginManagerInternal* pluginManager_;  // not owned
  std::shared_ptr<UniversalCameraInterface> cameraInterface_;
  std::shared_ptr<Lifeline> lifeline_;
  std::atomic<int32_t> cameraState_{kCameraNotSetUp};
  std::atomic<bool> teardownRequested_{false};
  // The service's own view of being enabled, set first thing in doEnable and doDisable (the
  // base state changes only after them); completions decide on it.
  std::atomic<bool> enabled_{false};
  std::recursive_mutex lifecycleMutex_;  // serialises setup and teardown with states 0 and 1

  std::mutex inputMutex_;  // guards the three fields below
  std::function<void(bool)> pendingInputAction_;
  sdk::CameraFrameInputPluginModule* activeInputModule_ = nullptr;  // not owned
  std::set<sdk::Plugin*> knownPlugins_;
};

}  // namespace zentavio::universal_sdk
