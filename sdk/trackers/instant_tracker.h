/*
 * Declares the interface through which an application drives an instant tracker: its settings, the
 * switch between the two states, saving and loading a target, and queries about the scene.
 * Operations that return void but produce a result deliver it through the callables passed to
 * them.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/core/types/error.h"
#include "sdk/core/types/point.h"
#include "sdk/core/types/point_3d.h"

namespace zentavio::universal_sdk {
// A forward declaration is enough here, since the type appears only inside a shared_ptr parameter.
class TargetCollectionResourceInternal;
}  // namespace zentavio::universal_sdk

namespace zentavio::sdk {

class InstantTargetRestorationConfiguration;

// Initializing: the engine proposes a pose every frame; Tracking: a map is running.
enum class InstantTrackingState : int { Initializing = 0, Tracking = 1 };

// An instant tracker as the application holds it: tracking without a prepared target.
class InstantTracker {
 public:
  virtual ~InstantTracker() = default;
  virtual void setEnabled(bool enabled) = 0;
  virtual void setDeviceHeightAboveGround(float height) = 0;
  virtual void setTrackingPlaneOrientation(float degrees) = 0;
  virtual bool canStartTracking() = 0;
  virtual void setState(InstantTrackingState state) = 0;
  // Success and failure are separate callables, and the error details reach only the second.
  virtual void saveCurrentInstantTarget(const std::string& path,
                                        std::function<void(const std::string&)> success,
                                        std::function<void(const Error&)> failure) = 0;
  virtual void loadExistingInstantTarget(
      std::shared_ptr<universal_sdk::TargetCollectionResourceInternal> resource,
      std::function<void(InstantTargetRestorationConfiguration&)> configure,
      std::function<void(const std::string&)> success,
      std::function<void(const Error&)> failure) = 0;
  virtual void convertScreenCoordinate(Point<float> point,
                                       std::function<void(bool, Point3D<float>)> callback) = 0;
  // The points arrive by const reference, so a receiver that wants to keep them should copy them
  // during the call.
  virtual void getPointCloud(std::function<void(const std::vector<Point3D<float>>&)> callback) = 0;
};

}  // namespace zentavio::sdk
