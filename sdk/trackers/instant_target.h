#pragma once

#include <utility>
#include <vector>

#include "sdk/core/types/matrix4.h"
#include "sdk/core/types/point.h"
#include "sdk/trackers/display_context.h"

namespace zentavio::sdk {

// The located objects an instant tracker hands out. Each carries a model and a view matrix and
// the display context of its frame; getMatrix is the display matrix and getRotatedMatrix that
// matrix turned by Rx(-90).
class InstantTarget {
 public:
  virtual ~InstantTarget() = default;
  virtual Matrix4 getRotatedMatrix() const = 0;
  virtual const Matrix4& getModelMatrix() const = 0;
  virtual const Matrix4& getViewMatrix() const = 0;
  virtual universal_sdk::DisplayContext getDisplayContext() const = 0;
  virtual Matrix4 getMatrix() const = 0;
};

// The pose the engine proposes for the map while the tracker initializes.
class InitializationPose {
 public:
  virtual ~InitializationPose() = default;
  virtual Matrix4 getRotatedMatrix() const = 0;
  virtual const Matrix4& getModelMatrix() const = 0;
  virtual const Matrix4& getViewMatrix() const = 0;
  virtual universal_sdk::DisplayContext getDisplayContext() const = 0;
  virtual Matrix4 getMatrix() const = 0;
};

// A plane the engine found in the map.
class Plane {
 public:
  virtual ~Plane() = default;
  virtual Matrix4 getRotatedMatrix() const = 0;
  virtual const Matrix4& getModelMatrix() const = 0;
  virtual const Matrix4& getViewMatrix() const = 0;
  virtual universal_sdk::DisplayContext getDisplayContext() const = 0;
  virtual Matrix4 getMatrix() const = 0;
  virtual int getUniqueId() const = 0;
  virtual int getPlaneType() const = 0;
  virtual float getConfidence() const = 0;
  virtual const std::pair<float, float>& getExtensionX() const = 0;
  virtual const std::pair<float, float>& getExtensionY() const = 0;
  virtual const std::vector<Point<float>>& getConvexHull() const = 0;
};

}  // namespace zentavio::sdk
