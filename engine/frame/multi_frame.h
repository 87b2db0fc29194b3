#pragma once

#include <TooN/se3.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/layer.h"
#include "engine/frame/service_settings.h"
#include "engine/map/key_frame.h"
#include "sdk/core/types/camera_frame.h"
#include "sdk/core/types/matrix4.h"

namespace velmar {

// Downscale divisor of a W x H camera frame, first matching rule: high resolution 1; low
// power 2 below 1280 x 720 (either side), else 4; above 1920 x 1080 4, above 1280 x 960 3,
// above 640 x 480 2 (both sides), else 1.
int32_t downscaleDivisor(int32_t width, int32_t height, const ServiceSettings& settings);

// What the engine tracks on for one camera delivery: one key frame per camera position whose
// level 0 is a grey image reduced to the working resolution (about 640 wide), with a camera
// model at that size, and optional depth image and external pose. The engine service fills one
// on the camera thread (clear, addFrames, prepare, under its frame mutex) and hands it to its
// tracker manager on the update thread, which builds the pyramids (buildPyramid) before the
// trackers read `levels`. No lock of its own: one thread at a time.
//
// Every delivery gets new key frames (clear releases them, levelFor makes new ones): trackers
// keep a handle to the previous frame's key frame, so none is refilled in place.
class MultiFrame {
 public:
  MultiFrame() = default;
  MultiFrame(const MultiFrame&) = default;
  MultiFrame& operator=(const MultiFrame&) = default;
  virtual ~MultiFrame() = default;

  // Releases the frames, key frames and depth layers; hasFrames, pyramidBuilt false,
  // maxFrameWidth 0.
  void clear();
  // hasFrames false, currentFrameId -1, maxFrameWidth 0.
  void reset();
  // Retains every delivered frame (its bytes outlive the delivery once the camera service
  // copied them) and keeps a shared copy of each whose width is above 0.
  void addFrames(const std::vector<zentavio::sdk::ManagedCameraFrame>& delivered);
  // The first kept frame of kind 1, else of kind 2, else of kind 0; null otherwise.
  zentavio::sdk::ManagedCameraFrame* currentFrame() const;
  // The key frame of the camera position, appended (new id, new data) when missing.
  KeyFrame& levelFor(int32_t position);
  // Camera thread, no pixel work: per kept frame of kind other than 3 its key frame, working
  // size (settings' workingWidth, workingHeight, workingSizes, workingSizeChanged and the
  // MASKING_SCALE_EXP override) and camera model; then orders `levels` by frame kind (1, 2,
  // 0, 3; other kinds first), ties by camera position.
  void prepare(ServiceSettings& settings);
  // Update thread: per kept frame its key frame's level 0 (the grey first plane reduced by the
  // downscale divisor), levels 1 to 3 (halving), depth layer, time stamp, scales, texture mask
  // (with pyramidRequired) and external pose. A plane or depth buffer shorter than its frame
  // states gives an empty level 0 or no depth layer and one ERROR log line. Sets pyramidBuilt.
  void buildPyramid(const ServiceSettings& settings);
  // The gradient images of every key frame's levels, once per key frame.
  void buildGradientImages();

  // Resamples the source by the downscale divisor of its size into the destination; returns
  // destination width / source width.
  static float resizeToWorkingLevel(const BaseLayer<unsigned char>& source,
                                    Layer<unsigned char>& destination,
                                    const ServiceSettings& settings);
  // The camera pose of a column-major camera transform: rotation rows re-orthonormalised by
  // Gram-Schmidt, then inverted (R^T, -R^T t).
  static TooN::SE3<float> cameraTransformToPose(const zentavio::sdk::Matrix4& transform);

  std::vector<std::shared_ptr<zentavio::sdk::ManagedCameraFrame>> frames;  // width above 0
  std::list<KeyFrame> levels;               // one per camera position, created on demand
  std::map<int, Layer<float>> depthLayers;  // camera position -> depth image
  bool hasExternalPose = false;             // a frame carried a camera transform; nothing clears it
  bool hasFrames = false;                   // a delivered frame was kept
  bool pyramidBuilt = false;                // the pyramids of `levels` are built for this delivery
  int32_t currentFrameId = -1;              // id of the last frame whose pyramid was built
  int32_t maxFrameWidth = 0;                // pixels, largest among the kept frames
  int32_t cameraPosition = 1;               // of the current frame (2 = front camera)
};

}  // namespace velmar
