#pragma once

#include <functional>
#include <mutex>

#include "sdk/core/observable_parameter.h"
#include "sdk/core/types/scale_2d.h"
#include "sdk/core/types/size.h"

namespace zentavio::sdk {

// The rendering surface's state: its size, the camera-frame size mirrored from the camera
// parameters, the aspect-fill scale of the camera image on the surface and the
// camera-to-surface angle. The runtime interface owns one; the surface setters run on the
// platform's render thread, the frame-size setter on the capture thread.
//
// Threads: the camera-frame size and the recomputation and publication of the scale run under
// `scaleMutex_`; surface size and angle are published before it is taken (their handlers may
// reach the camera interface, which holds its own mutex while it publishes the frame size that
// ends here), so a scale is published after the value that caused it and always from the
// newest sizes and angle.
class RuntimeParametersInternal {
 public:
  RuntimeParametersInternal();
  RuntimeParametersInternal(const RuntimeParametersInternal&) = delete;
  RuntimeParametersInternal& operator=(const RuntimeParametersInternal&) = delete;

  Size<int> getSurfaceSize() const { return surfaceSize_.getValue(); }
  Size<int> getCameraFrameSize() const;
  Scale2D<float> getCameraFrameScale() const { return cameraFrameScale_.getValue(); }
  float getCameraToSurfaceAngle() const { return cameraToSurfaceAngle_.getValue(); }

  void addSurfaceSizeChangedHandler(const void* key, std::function<void(Size<int>)> handler);
  void removeSurfaceSizeChangedHandler(const void* key);
  void addCameraFrameScaleChangedHandler(const void* key,
                                         std::function<void(Scale2D<float>)> handler);
  void removeCameraFrameScaleChangedHandler(const void* key);
  void addCameraToSurfaceAngleChangedHandler(const void* key, std::function<void(float)> handler);
  void removeCameraToSurfaceAngleChangedHandler(const void* key);

  // Each publishes its value (the frame size is not observable), then, when the surface and
  // the camera frame both have positive width and height, the recomputed aspect-fill scale.
  void setSurfaceSize(Size<int> size);
  void setCameraToSurfaceAngle(float degrees);
  void setCameraFrameSize(Size<int> size);

 private:
  void recomputeScale();

  ObservableParameter<Size<int>> surfaceSize_;            // starts set, 0 x 0
  mutable std::recursive_mutex scaleMutex_;               // see the class comment
  Size<int> cameraFrameSize_;                             // guarded by scaleMutex_
  ObservableParameter<Scale2D<float>> cameraFrameScale_;  // starts set, (0, 0)
  ObservableParameter<float> cameraToSurfaceAngle_;       // degrees; starts set, 0
};

// A handle on a RuntimeParametersInternal; copies refer to the same values. A handle that refers
// to nothing answers the default values and ignores handler registration and removal.
class RuntimeParameters {
 public:
  RuntimeParameters() = default;
  explicit RuntimeParameters(RuntimeParametersInternal* parameters) : parameters_(parameters) {}

  void addSurfaceSizeChangedHandler(const void* key, std::function<void(Size<int>)> handler);
  void removeSurfaceSizeChangedHandler(const void* key);
  void addCameraFrameScaleChangedHandler(const void* key,
                                         std::function<void(Scale2D<float>)> handler);
  void removeCameraFrameScaleChangedHandler(const void* key);
  void addCameraToSurfaceAngleChangedHandler(const void* key, std::function<void(float)> handler);
  void removeCameraToSurfaceAngleChangedHandler(const void* key);

  Size<int> getSurfaceSize() const;
  float getCameraToSurfaceAngle() const;

  RuntimeParametersInternal* getInternal() const { return parameters_; }

 private:
  RuntimeParametersInternal* parameters_ = nullptr;  // not owned
};

}  // namespace zentavio::sdk
