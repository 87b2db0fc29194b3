#pragma once

#include <string>

#include "sdk/core/types/matrix4.h"
#include "sdk/core/types/point_3d.h"
#include "sdk/trackers/display_context.h"

namespace zentavio::sdk {

class ObjectTracker;

// A recognised object as the application sees it during a tracker notification. The extent is
// the size of the object's bounding box along x, y and z; matrices are column-major.
class ObjectTarget {
 public:
  virtual ~ObjectTarget() = default;
  virtual const std::string& getName() const = 0;
  virtual int getUniqueId() const = 0;
  virtual ObjectTracker* getTracker() const = 0;
  virtual float getTrackingValue() const = 0;
  virtual Point3D<float> getTargetExtent() const = 0;
  virtual Matrix4 getRotatedMatrix() const = 0;
  virtual const Matrix4& getModelMatrix() const = 0;
  virtual const Matrix4& getViewMatrix() const = 0;
  virtual universal_sdk::DisplayContext getDisplayContext() const = 0;
  virtual Matrix4 getMatrix() const = 0;
};

}  // namespace zentavio::sdk
