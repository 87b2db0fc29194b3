/*
 * Answers a request from the pass's own cache or else from the ring, through one of two callbacks
 * and before returning. The cache key is the id asked for, not the frame's own: if the ring
 * answers 2 with frame 7, later requests for 2 get frame 7 again. A request for -1, the newest
 * frame, is fixed in the same way.
 */
#include "platform/rendering/renderable_camera_frame_bucket_internal.h"

#include <string>

namespace zentavio::platform {

RenderableCameraFrameBucketInternal::RenderableCameraFrameBucketInternal(
    const ManagedCameraFrameRingBuffer* ring)
    : ring_(ring), cache_(8) {
  cache_.max_load_factor(1.0f);
}

void RenderableCameraFrameBucketInternal::getRenderableCameraFrame(
    int frameId, const std::function<void(sdk::RenderableCameraFrame&)>& onSuccess,
    const std::function<void(sdk::Error&)>& onFailure) {
  std::shared_ptr<sdk::ManagedCameraFrame> frame;
  if (auto cached = cache_.find(frameId); cached != cache_.end()) {
    frame = cached->second;
  } else {
    if (ring_ != nullptr) frame = ring_->get(frameId);
    if (!frame) {
      sdk::Error error(kFrameNotFound, kErrorDomain,
                       "Unable to find renderable camera frame for the given id '" +
                           std::to_string(frameId) + "'.");
      if (onFailure) onFailure(error);
      return;
    }
    // Failed ids are not cached, so the next request asks the ring again.
    cache_.emplace(frameId, frame);
  }
  // The wrapper lives on the stack, so a callback must not keep the reference beyond its own
  // return.
  RenderableCameraFrameInternal wrapped(frame);
  if (onSuccess) onSuccess(wrapped);
}

}  // namespace zentavio::platform
