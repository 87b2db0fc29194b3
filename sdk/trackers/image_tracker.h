#pragma once

#include <set>
#include <string>

namespace zentavio::sdk {

// An image tracker as the application holds it: recognises and tracks the targets of one
// target collection and reports them to its observer.
class ImageTracker {
 public:
  virtual ~ImageTracker() = default;
  virtual void setEnabled(bool enabled) = 0;
  virtual bool isEnabled() const = 0;
  // Targets tracked beyond their image; the module switches the difference on and off.
  virtual void setExtendedTargets(const std::set<std::string>& names) = 0;
  virtual void stopExtendedTracking() = 0;
  virtual bool hasExtendedTargets() const = 0;
  virtual void setDistanceChangedThreshold(int millimetres) = 0;
  virtual void setRotationChangedThreshold(float degrees) = 0;
  virtual void setTranslationChangedThreshold(float threshold) = 0;
};

}  // namespace zentavio::sdk
