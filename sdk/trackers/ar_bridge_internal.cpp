/*
 * Gates each AR request on the session state: the state handler is called first, then the request
 * either goes to its own bound handler or is answered with a fixed error built by report().
 * Handlers are bound while the constructor attaches the bridge to the plugin's module, and the
 * destructor detaches it again. A refused pose or raycast returns the same error that the listener
 * received, while a refused reset can only tell the listener.
 */
#include "sdk/trackers/ar_bridge_internal.h"

#include <utility>

namespace zentavio::universal_sdk {

namespace {

constexpr const char* kRaycastNotTracking =
    "Could not perform raycast because the AR session isn't tracking yet or only tracking in a "
    "limited capacity. The raycast shall only be performed in a full tracking state.";
constexpr const char* kResetNotSupported =
    "Could not reset the AR session because native AR functionalities are not supported in the "
    "first place.";
constexpr const char* kPoseNotSupported =
    "Could not retrieve tracked camera pose because native AR functionalities are not supported "
    "in the first place.";
constexpr const char* kRaycastNotSupported =
    "Could not perform raycast because native AR functionalities are not supported in the first "
    "place.";
constexpr const char* kPoseNotInitialized =
    "Could not retrieve tracked camera pose because the AR session hasn't been initialized yet.";
constexpr const char* kRaycastNotInitialized =
    "Could not perform raycast because the AR session hasn't been initialized yet.";

}  // namespace

ARBridgeInternal::ARBridgeInternal(std::shared_ptr<sdk::Plugin> plugin,
                                   std::shared_ptr<ARBridgeConfigurationInternal> configuration,
                                   std::shared_ptr<sdk::ARBridgeErrorListener> errorListener)
    : plugin_(std::move(plugin)),
      configuration_(std::move(configuration)),
      errorListener_(std::move(errorListener)) {
  // Reads the member because the parameter has already been moved from.
  if (plugin_) module_ = plugin_->getARBridgePluginModule();
  // Attaching waits for the constructor body because the module calls the handler setters, and the
  // handler members are declared after module_.
  if (module_ != nullptr) module_->attachBridge(this);
}

ARBridgeInternal::~ARBridgeInternal() {
  // Members are still alive here, so the module may clear handlers, and plugin_ still keeps the
  // module itself alive.
  if (module_ != nullptr) module_->detachBridge(this);
}

int ARBridgeInternal::getSessionState() { return sessionStateHandler_(); }

sdk::Error ARBridgeInternal::report(int code, const char* message) {
  sdk::Error error(code, kErrorDomain, message);
  // The listener may be null; the error then only reaches the caller.
  if (errorListener_) errorListener_->didEncounterError(error);
  return error;
}

void ARBridgeInternal::resetSession() {
  // Only state 1 refuses a reset; state 0 is still forwarded.
  if (getSessionState() == kNativeARNotSupported) {
    report(1002, kResetNotSupported);
    return;
  }
  resetSessionHandler_();
}

sdk::TrackedCameraPoseResult ARBridgeInternal::getTrackedCameraPose() {
  const int state = getSessionState();
  if (state == kSessionNotInitialized || state == kNativeARNotSupported) {
    sdk::Error error = state == kSessionNotInitialized ? report(1003, kPoseNotInitialized)
                                                       : report(1002, kPoseNotSupported);
    return {sdk::Matrix4(), sdk::CallStatus(0, std::move(error))};
  }
  return trackedCameraPoseHandler_();
}

sdk::RaycastResult ARBridgeInternal::raycast(const sdk::RaycastQuery& query) {
  const int state = getSessionState();
  // Stricter than the pose request: state 2 yields a pose but raycast error 1003, and state 3
  // gives 1001.
  if (state == kFullTracking) return raycastHandler_(query);
  sdk::Error error = (state == kSessionNotInitialized || state == kSessionStarting)
                         ? report(1003, kRaycastNotInitialized)
                     : state == kNativeARNotSupported ? report(1002, kRaycastNotSupported)
                                                      : report(1001, kRaycastNotTracking);
  return {nullptr, sdk::CallStatus(0, std::move(error))};
}

}  // namespace zentavio::universal_sdk
