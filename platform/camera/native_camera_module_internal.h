#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/camera/media_capture_internal.h"
#include "platform/camera/native_camera_module.h"
#include "platform/capture/video_frame.h"
#include "sdk/core/runtime_parameters.h"
#include "sdk/core/types/camera_frame_metadata.h"
#include "sdk/core/types/matrix4.h"

namespace zentavio::platform {

// Where the camera module stands: no capture, a start begun and not completed successfully, a
// stop begun and not completed, or capturing.
enum class CameraModuleState : int32_t { Idle = 0, Starting = 1, Stopping = 2, Running = 3 };

// ByteBuffer over the module's own NV12 bytes, which the platform bitmap copies into.
class ByteAccessBuffer : public host::ByteBuffer {
 public:
  ByteAccessBuffer(uint8_t* data, uint32_t size) : ByteBuffer(data, size) {}
};

// The platform's camera: discovers cameras, opens one, starts and stops capture for the core
// and delivers every frame to it.
//
// Lifecycle: doStart and doStop are serialised by the lifecycle mutex and return at once; the
// set-up and tear-down run on the main view's dispatcher and their completion handlers hold the
// lifecycle state weakly, so they do nothing once the module is gone. Every completion is
// called exactly once (unless disconnect came first for a stop), after the mutex is released:
// doStart while Running answers true at once, while a set-up is in flight with that start's
// outcome, after a failed or cancelled start or while stopping false. A start succeeds only
// with a camera and a running reader; otherwise the capture is torn down and the module is
// Idle again.
//
// Frames: the reader's handler runs on the capture thread, takes no lock that doStart or
// doStop hold, copies the pixels
// into one buffer per capture and hands the frame to processCameraFrame; the after-delivery
// handler runs once per delivered frame after that returned, with no module lock held. doStop
// removes the handler before the tear-down and waits for a frame in progress without holding
// the lifecycle mutex, so the frame's consumers may call back into the module.
class NativeCameraModuleInternal : public NativeCameraModule {
 public:
  NativeCameraModuleInternal(sdk::ZentavioPlatformComponent* component,
                             sdk::RuntimeParameters& runtimeParameters);
  ~NativeCameraModuleInternal() override;
  NativeCameraModuleInternal(const NativeCameraModuleInternal&) = delete;
  NativeCameraModuleInternal& operator=(const NativeCameraModuleInternal&) = delete;

  void connect() override;
  void disconnect() override;

  void doStart(std::function<void(bool)> completion) override;
  void doStop(std::function<void(bool)> completion) override;

  void findMatchingCamera(sdk::CameraPosition position, CameraResolution resolution,
                          CameraResolutionMatchMode matchMode,
                          std::function<void(std::shared_ptr<NativeCamera>&&)> cameraFound,
                          std::function<void(sdk::Error&&)> error) override;
  void discoverCameras(
      std::function<void(std::unordered_set<std::shared_ptr<NativeCamera>>&&)> camerasFound,
      std::function<void(sdk::Error&&)> error) override;
  // Makes the camera current and starts capture with it, restarting when another camera runs;
  // a camera of another kind counts as none. Always succeeds.
  sdk::CallStatus openCamera(std::shared_ptr<sdk::Camera> camera) override;
  std::shared_ptr<NativeCamera> getCurrentCamera() override;
  // The controls of the last capture, valid while its record lives; null before any start.
  NativeCameraControls* getCameraControls() override;
  void setCameraEventHandlers(std::function<void()> opened, std::function<void()> closed,
                              std::function<void(sdk::Error&&)> error) override;
  void setCameraPosition(sdk::CameraPosition position) override;
  void setCameraResolution(CameraResolution resolution) override;
  void setSpatialCoordinateSystem(
      std::shared_ptr<const host::CoordinateSystem> coordinateSystem) override;

  // Called on the capture thread after every delivered frame, once processCameraFrame has
  // returned; the platform component's headless tick uses it. Empty to clear.
  void setAfterDeliveryHandler(std::function<void()> handler);

  CameraModuleState getState() const;
  // The record of the last start (for tests and the platform component).
  std::shared_ptr<MediaCaptureInternal> getCapture() const;
  float getFieldOfView() const;

  // The handling of one FrameArrived event of `record`'s reader.
  void onFrameArrived(host::FrameReader& reader, const std::shared_ptr<MediaCaptureInternal>& record);

 private:
  struct Lifecycle;

  void readFrameMetadata(const host::SourceFormat& format,
                         const std::optional<host::FrameIntrinsics>& intrinsics,
                         const MediaCaptureInternal& record);
  // False when the module is not connected (nothing is delivered).
  bool deliverFrame(const uint8_t* data, const std::shared_ptr<NativeCamera>& camera,
                    const sdk::Matrix4* transform);

  std::shared_ptr<Lifecycle> lifecycle_;
  std::shared_ptr<std::atomic<bool>> isConnected_;
  std::atomic<bool> metadataRead_{false};

  // The capture thread's: one capture's frames at a time (a start follows the removal of the
  // previous reader's handler).
  int32_t frameCounter_ = 0;
  int32_t frameByteSize_ = 0;
  sdk::CameraFrameMetadata frameMetadata_;
  std::vector<uint8_t> frameBuffer_;
  int64_t lastTimestamp_ = 0;

  mutable std::mutex spatialMutex_;
  std::shared_ptr<const host::CoordinateSystem> spatialCoordinateSystem_;  // guarded
  mutable std::mutex afterDeliveryMutex_;
  std::shared_ptr<const std::function<void()>> afterDelivery_;  // guarded
};

}  // namespace zentavio::platform
