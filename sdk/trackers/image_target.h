/*
 * Defines the abstract view of a recognised image target: its identity, size, pose and bounding
 * box, plus its relation to a second target. The comparison getters compute distance, rotation and
 * translation on request, while the three callback setters register functions that receive the
 * same kinds of values together with the two targets concerned.
 */
#pragma once

#include <functional>
#include <string>

#include "sdk/core/types/matrix4.h"
#include "sdk/core/types/point_3d.h"
#include "sdk/core/types/rectangle.h"
#include "sdk/core/types/scale_2d.h"
#include "sdk/core/types/size.h"
#include "sdk/trackers/display_context.h"

namespace zentavio::sdk {

// A forward declaration is enough, since the tracker is only passed as a pointer here.
class ImageTracker;

// A recognised image target as the application sees it during a tracker notification.
// Distances are in millimetres (-1 when unknown); matrices are column-major.
class ImageTarget {
 public:
  using DistanceChangedCallback = std::function<void(int, ImageTarget&, ImageTarget&)>;
  using VectorChangedCallback =
      std::function<void(float, float, float, ImageTarget&, ImageTarget&)>;

  virtual ~ImageTarget() = default;
  virtual const std::string& getName() const = 0;
  virtual ImageTracker* getTracker() const = 0;
  virtual int getUniqueId() const = 0;
  virtual float getTrackingValue() const = 0;
  virtual Size<int> getTargetImageSize() const = 0;
  virtual Scale2D<float> getTargetScale() const = 0;
  virtual int getPhysicalTargetHeight() const = 0;
  virtual int getDistanceToCamera() const = 0;
  virtual int getDistanceTo(const ImageTarget& other) const = 0;
  virtual void setDistanceChangedCallback(DistanceChangedCallback callback) = 0;
  // ImageTargetInternal answers in degrees, as the other target's angles minus this one's; rotated
  // selects getRotatedMatrix instead of getMatrix as the pose of both.
  virtual Point3D<float> getRotationDifferenceTo(const ImageTarget& other, bool rotated) const = 0;
  virtual void setRotationChangedCallback(VectorChangedCallback callback) = 0;
  virtual Point3D<float> getRelativeTranslationTo(const ImageTarget& other, bool rotated) const = 0;
  virtual void setTranslationChangedCallback(VectorChangedCallback callback) = 0;
  virtual Rectangle<int> getBoundingBox() const = 0;
  virtual Rectangle<int> getBoundingBoxOnSurface(Size<int> cameraFrameSize, Size<int> surfaceSize,
                                                 int unused, float cameraToSurfaceAngle) const = 0;
  virtual Matrix4 getRotatedMatrix() const = 0;
  // The model and view matrices are returned by reference, so copy them if they must outlast the
  // target or a later pose update.
  virtual const Matrix4& getModelMatrix() const = 0;
  virtual const Matrix4& getViewMatrix() const = 0;
  virtual universal_sdk::DisplayContext getDisplayContext() const = 0;
  virtual Matrix4 getMatrix() const = 0;
  virtual int isCylinderTarget() const = 0;
  virtual int getBaseCircumference() const = 0;
  virtual int getTopCircumference() const = 0;
};

}  // namespace zentavio::sdk
