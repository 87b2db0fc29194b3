#pragma once

#include <functional>

#include "sdk/core/observable_parameter.h"
#include "sdk/core/types/camera_frame_metadata.h"
#include "sdk/core/types/size.h"

namespace zentavio::sdk {

// The camera's published state: its field of view, the field of view as presented on the
// rendering surface, the frame size and the camera position. The camera interface owns one and
// is the only caller of the setters (on the capture thread, and on the surface thread for the
// presented field of view); others read the values or register handlers keyed by observer.
// Each value follows ObservableParameter's locking.
class CameraParametersInternal {
 public:
  CameraParametersInternal();
  CameraParametersInternal(const CameraParametersInternal&) = delete;
  CameraParametersInternal& operator=(const CameraParametersInternal&) = delete;

  float getFieldOfView() const { return fieldOfView_.getValue(); }
  float getPresentedFieldOfView() const { return presentedFieldOfView_.getValue(); }
  Size<int> getFrameSize() const { return frameSize_.getValue(); }
  CameraPosition getCameraPosition() const { return cameraPosition_.getValue(); }

  void addFieldOfViewChangedHandler(const void* key, std::function<void(float)> handler);
  void removeFieldOfViewChangedHandler(const void* key);
  void addPresentedFieldOfViewChangedHandler(const void* key, std::function<void(float)> handler);
  void removePresentedFieldOfViewChangedHandler(const void* key);
  void addFrameSizeChangedHandler(const void* key, std::function<void(Size<int>)> handler);
  void removeFrameSizeChangedHandler(const void* key);
  void addCameraPositionChangedHandler(const void* key,
                                       std::function<void(CameraPosition)> handler);
  void removeCameraPositionChangedHandler(const void* key);

  void setFieldOfView(float degrees) { fieldOfView_.set(degrees); }
  void setPresentedFieldOfView(float degrees) { presentedFieldOfView_.set(degrees); }
  void setFrameSize(Size<int> size) { frameSize_.set(size); }
  void setCameraPosition(CameraPosition position) { cameraPosition_.set(position); }

 private:
  ObservableParameter<float> fieldOfView_;              // degrees; starts set, 0
  ObservableParameter<float> presentedFieldOfView_;     // degrees; starts unset, 0
  ObservableParameter<Size<int>> frameSize_;            // starts unset, 0 x 0
  ObservableParameter<CameraPosition> cameraPosition_;  // starts unset, unspecified
};

// A handle on a CameraParametersInternal; copies refer to the same values. A handle that refers
// to nothing (a camera module's handle before the SDK object wires it) answers the default
// values and ignores handler registration and removal.
class CameraParameters {
 public:
  CameraParameters() = default;
  explicit CameraParameters(CameraParametersInternal* parameters) : parameters_(parameters) {}

  void addFrameSizeChangedHandler(const void* key, std::function<void(Size<int>)> handler);
  void removeFrameSizeChangedHandler(const void* key);
  void addCameraPositionChangedHandler(const void* key,
                                       std::function<void(CameraPosition)> handler);
  void removeCameraPositionChangedHandler(const void* key);
  void addPresentedFieldOfViewChangedHandler(const void* key, std::function<void(float)> handler);

  Size<int> getFrameSize() const;
  CameraPosition getCameraPosition() const;
  float getPresentedFieldOfView() const;

  CameraParametersInternal* getInternal() const { return parameters_; }

 private:
  CameraParametersInternal* parameters_ = nullptr;  // not owned
};

}  // namespace zentavio::sdk
