#pragma once

#include <functional>
#include <set>
#include <string>

#include "sdk/core/types/call_status.h"
#include "sdk/core/types/matrix4.h"

namespace zentavio::sdk {

// How the engine finds one target of an object tracker: 0 recognises it in every frame it is
// not tracked; every other value is passed on as the engine's default kind (1).
enum class ObjectTrackerRecognitionType : int { Recognition = 0, Default = 1 };

// An object tracker as the application holds it: recognises and tracks the objects of one
// object-target file and reports them to its observer.
class ObjectTracker {
 public:
  virtual ~ObjectTracker() = default;
  virtual void setEnabled(bool enabled) = 0;
  virtual bool isEnabled() const = 0;
  virtual void setExtendedTargets(const std::set<std::string>& names) = 0;
  virtual void stopExtendedTracking() = 0;
  virtual bool hasExtendedTargets() const = 0;
  // The completion hears whether the engine took the change.
  virtual void changeRecognitionType(const std::string& targetName,
                                     ObjectTrackerRecognitionType type,
                                     std::function<void(CallStatus)> completion) = 0;
  // The pose the engine aligns its trackers with.
  virtual void updateAlignmentPose(const Matrix4& pose) = 0;
};

}  // namespace zentavio::sdk
