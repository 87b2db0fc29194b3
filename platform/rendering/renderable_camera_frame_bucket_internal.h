#pragma once

#include <memory>
#include <unordered_map>

#include "platform/rendering/managed_camera_frame_ring_buffer.h"
#include "sdk/core/renderable_camera_frame.h"

namespace zentavio::platform {

// A kept camera frame as a plugin's rendering module sees it.
class RenderableCameraFrameInternal final : public sdk::RenderableCameraFrame {
 public:
  explicit RenderableCameraFrameInternal(std::shared_ptr<sdk::ManagedCameraFrame> frame)
      : frame_(std::move(frame)) {}

  std::vector<sdk::CameraFramePlane> getPlanes() override { return frame_->getPlanes(); }
  const sdk::CameraFrameMetadata& getMetadata() const override { return frame_->getMetadata(); }

 private:
  std::shared_ptr<sdk::ManagedCameraFrame> frame_;
};

// The frame bucket of one render pass: frames by id from the ring, each id cached at its first
// request, so that every module of the pass receives the same frame for the same id even when
// the camera replaced the slot meanwhile. Render thread only.
class RenderableCameraFrameBucketInternal final : public sdk::RenderableCameraFrameBucket {
 public:
  static constexpr int kFrameNotFound = 10006;
  static constexpr const char* kErrorDomain = "com.zentavio.plugin.rendering_plugin_module";

  explicit RenderableCameraFrameBucketInternal(const ManagedCameraFrameRingBuffer* ring);

  void getRenderableCameraFrame(int frameId,
                                const std::function<void(sdk::RenderableCameraFrame&)>& onSuccess,
                                const std::function<void(sdk::Error&)>& onFailure) override;

 private:
  const ManagedCameraFrameRingBuffer* ring_;  // not owned
  std::unordered_map<int, std::shared_ptr<sdk::ManagedCameraFrame>> cache_;
};

}  // namespace zentavio::platform
