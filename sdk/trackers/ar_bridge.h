#pragma once

#include <memory>

#include "sdk/core/types/call_status.h"
#include "sdk/core/types/error.h"
#include "sdk/core/types/matrix4.h"

namespace zentavio::sdk {

// What an application fills before a bridge is made; the bridge has no settings of its own.
class ARBridgeConfiguration {
 public:
  virtual ~ARBridgeConfiguration() = default;
};

// Receives every error a bridge reports, on the thread of the request that failed.
class ARBridgeErrorListener {
 public:
  virtual ~ARBridgeErrorListener() = default;
  virtual void didEncounterError(const Error& error) = 0;
};

// The camera pose of the platform's session, with the request's status.
struct TrackedCameraPoseResult {
  Matrix4 pose;
  CallStatus status = CallStatus::makeSuccess();
};

// A raycast from a point of the rendering surface (pixels) into the platform's scene.
struct RaycastQuery {
  float x = 0.0f;
  float y = 0.0f;
};

// Where a raycast met the platform's scene: the pose of the hit in camera space.
struct RaycastHit {
  Matrix4 pose;
  float distance = 0.0f;
};

// A raycast's hit (empty without one) and the request's status.
struct RaycastResult {
  std::shared_ptr<RaycastHit> hit;
  CallStatus status = CallStatus::makeSuccess();
};

// Access to a platform's own AR session: its state, the tracked camera pose, raycasts and a
// reset. Made by the tracker manager.
class ARBridge {
 public:
  // Session states as a bridge reads them; other values mean a running session with limited or
  // no tracking.
  static constexpr int kSessionNotInitialized = 0;
  static constexpr int kNativeARNotSupported = 1;
  static constexpr int kSessionStarting = 2;
  static constexpr int kFullTracking = 5;

  virtual ~ARBridge() = default;
  virtual int getSessionState() = 0;
  virtual void resetSession() = 0;
  virtual TrackedCameraPoseResult getTrackedCameraPose() = 0;
  virtual RaycastResult raycast(const RaycastQuery& query) = 0;
};

}  // namespace zentavio::sdk
