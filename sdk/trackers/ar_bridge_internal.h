#pragma once

#include <functional>
#include <memory>

#include "sdk/core/plugin.h"
#include "sdk/trackers/ar_bridge.h"

namespace zentavio::universal_sdk {

class ARBridgeConfigurationInternal : public sdk::ARBridgeConfiguration {};

// Forwards each request to the handlers that the platform's AR-bridge plugin module binds when
// the bridge is attached to it, and answers with a fixed error ("com.zentavio.arbridge") where
// the session cannot serve the request. Every request reads the session state first: without a
// bound state handler each one throws std::bad_function_call. Errors go to the listener and,
// except for reset, into the returned status.
//
// Used from the application's thread; the handlers run on the caller's thread. The module binds
// and clears the handlers from attachBridge and detachBridge, on the thread that makes or
// releases the bridge.
class ARBridgeInternal : public sdk::ARBridge {
 public:
  static constexpr const char* kErrorDomain = "com.zentavio.arbridge";

  using SessionStateHandler = std::function<int()>;
  using ResetSessionHandler = std::function<void()>;
  using TrackedCameraPoseHandler = std::function<sdk::TrackedCameraPoseResult()>;
  using RaycastHandler = std::function<sdk::RaycastResult(const sdk::RaycastQuery&)>;

  // Attaches the bridge to the plugin's AR-bridge module, when the plugin has one.
  ARBridgeInternal(std::shared_ptr<sdk::Plugin> plugin,
                   std::shared_ptr<ARBridgeConfigurationInternal> configuration,
                   std::shared_ptr<sdk::ARBridgeErrorListener> errorListener);
  // Detaches the bridge from the module it was attached to.
  ~ARBridgeInternal() override;
  ARBridgeInternal(const ARBridgeInternal&) = delete;
  ARBridgeInternal& operator=(const ARBridgeInternal&) = delete;

  int getSessionState() override;
  void resetSession() override;
  sdk::TrackedCameraPoseResult getTrackedCameraPose() override;
  sdk::RaycastResult raycast(const sdk::RaycastQuery& query) override;

  // The module's side.
  void setSessionStateHandler(SessionStateHandler handler) {
    sessionStateHandler_ = std::move(handler);
  }
  void setResetSessionHandler(ResetSessionHandler handler) {
    resetSessionHandler_ = std::move(handler);
  }
  void setTrackedCameraPoseHandler(TrackedCameraPoseHandler handler) {
    trackedCameraPoseHandler_ = std::move(handler);
  }
  void setRaycastHandler(RaycastHandler handler) { raycastHandler_ = std::move(handler); }

  const std::shared_ptr<sdk::Plugin>& plugin() const { return plugin_; }

 private:
  // Makes the error, hands it to the listener and returns it.
  sdk::Error report(int code, const char* message);

  std::shared_ptr<sdk::Plugin> plugin_;
  std::shared_ptr<ARBridgeConfigurationInternal> configuration_;
  std::shared_ptr<sdk::ARBridgeErrorListener> errorListener_;
  sdk::ARBridgePluginModule* module_ = nullptr;  // owned by plugin_, attached to
  SessionStateHandler sessionStateHandler_;
  ResetSessionHandler resetSessionHandler_;
  TrackedCameraPoseHandler trackedCameraPoseHandler_;
  RaycastHandler raycastHandler_;
};

}  // namespace zentavio::universal_sdk
