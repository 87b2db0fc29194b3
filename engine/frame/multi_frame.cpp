/*
 * Turns one delivery of camera frames into key frames in two stages. prepare works from metadata
 * alone and settles sizes, camera models and list order; buildPyramid later reads the pixels and
 * fills the same key frames, which levelFor finds again by camera position. Both stages take their
 * divisor from downscaleDivisor, so a level 0 image and its camera model come out at the same
 * size. The calls have to run as addFrames, prepare, buildPyramid, then buildGradientImages.
 */
#include "engine/frame/multi_frame.h"

#include <TooN/TooN.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/configuration/cv_config.h"
#include "engine/foundation/image/resampling.h"
#include "engine/foundation/image/texture_mask.h"
#include "engine/foundation/logging/logging.h"
#include "engine/frame/frame_grey_image.h"

namespace velmar {
namespace {

constexpr int32_t kDepthOnlyKind = 3;
// Reference width for workingSizeFactor: a level 0 of 1280 gives 2, while 480 would give 0.75 and
// is held at 1.
constexpr float kWorkingLevelWidth = 640.0f;

// Position of a frame kind in `levels`: kinds outside 0 to 3 first, then 1, 2, 0, 3.
int kindRank(int32_t kind) {
  switch (kind) {
    case 1:
      return 1;
    case 2:
      return 2;
    case 0:
      return 3;
    case kDepthOnlyKind:
      return 4;
    default:
      return 0;
  }
}

int32_t positionOf(const zentavio::sdk::ManagedCameraFrame& frame) {
  return static_cast<int32_t>(frame.getCameraPosition());
}

// A copy of the frame's depth buffer as one float per pixel; false (and one ERROR line) when
// the buffer holds fewer bytes than its size states.
bool copyDepth(zentavio::sdk::ManagedCameraFrame& frame, Layer<float>& depth) {
  const zentavio::sdk::CameraFrameDepthInfo& info = frame.getDepthInfo();
  const int32_t width = info.getSize().width;
  const int32_t height = info.getSize().height;
  // Sizes are bounded before any arithmetic or allocation depends on them; this refusal writes no
  // log line.
  if (width <= 0 || height <= 0 || width > kMaxFrameSide || height > kMaxFrameSide) return false;
  const float* source = frame.getRetainedDepthData();
  if (source == nullptr) return false;
  // Widened to 64 bits before multiplying, so large sides cannot overflow. For 160x120 this is
  // 76800 bytes, and a buffer of 76799 is refused.
  const int64_t needed = static_cast<int64_t>(width) * height * static_cast<int64_t>(sizeof(float));
  if (info.getDepthDataSize() < needed) {
    logMessage(
        LogLevel::Error, LogCategory::CameraFrame,
        "depth buffer of frame %d holds %d bytes, its %dx%d pixels need %lld; no depth layer",
        frame.getFrameId(), info.getDepthDataSize(), width, height, static_cast<long long>(needed));
    return false;
  }
  depth.assign(width, height, nullptr, 0, BufferType::Grey);
  // One copy for the whole image, which relies on rows following each other without padding in
  // both buffers.
  std::memcpy(depth.data, source, static_cast<std::size_t>(needed));
  return true;
}

}  // namespace

int32_t downscaleDivisor(int32_t width, int32_t height, const ServiceSettings& settings) {
  // High resolution is tested first and therefore wins when low power mode is set too.
  if (settings.highResolution.load()) return 1;
  if (settings.lowPowerMode.load()) return (width < 1280 || height < 720) ? 2 : 4;
  // These limits are strict and both sides must exceed them: 1920x1080 falls through to 3 and
  // gives 640x360, while 1921x1081 gets 4. A wide, low frame such as 1920x480 matches none of them
  // and stays at full size.
  if (width > 1920 && height > 1080) return 4;
  if (width > 1280 && height > 960) return 3;
  if (width > 640 && height > 480) return 2;
  return 1;
}

void MultiFrame::clear() {
  frames.clear();
  levels.clear();
  depthLayers.clear();
  // currentFrameId, cameraPosition and hasExternalPose keep their values here.
  hasFrames = false;
  pyramidBuilt = false;
  maxFrameWidth = 0;
}

void MultiFrame::reset() {
  // Only the flags and counters change; frames, levels, depthLayers and pyramidBuilt stay as they
  // are.
  hasFrames = false;
  currentFrameId = -1;
  maxFrameWidth = 0;
}

void MultiFrame::addFrames(const std::vector<zentavio::sdk::ManagedCameraFrame>& delivered) {
  for (const zentavio::sdk::ManagedCameraFrame& frame : delivered) {
    // Runs ahead of the width check, so a frame that is then skipped has been retained as well.
    frame.retainData();
    const int32_t width = frame.getMetadata().getFrameSize().width;
    if (width <= 0) continue;
    maxFrameWidth = std::max(maxFrameWidth, width);
    frames.push_back(std::make_shared<zentavio::sdk::ManagedCameraFrame>(frame));
    hasFrames = true;
  }
}

zentavio::sdk::ManagedCameraFrame* MultiFrame::currentFrame() const {
  // Kind is the outer loop, so it outranks delivery order: kinds 0, 2, 1 give the third frame. The
  // returned pointer belongs to `frames` and ends with clear.
  for (int32_t kind : {1, 2, 0}) {
    for (const auto& frame : frames) {
      if (frame->getFrameKind() == kind) return frame.get();
    }
  }
  return nullptr;
}

KeyFrame& MultiFrame::levelFor(int32_t position) {
  // A std::list keeps its elements in place, so a returned reference survives later appends and
  // the sort in prepare.
  for (KeyFrame& keyFrame : levels) {
    if (keyFrame->cameraPosition == position) return keyFrame;
  }
  levels.emplace_back();
  levels.back()->cameraPosition = position;
  return levels.back();
}

void MultiFrame::prepare(ServiceSettings& settings) {
  for (const auto& frame : frames) {
    // Such a frame gets no working size or camera model; its key frame is first made in
    // buildPyramid.
    if (frame->getFrameKind() == kDepthOnlyKind) continue;
    const int32_t position = positionOf(*frame);
    KeyFrame& keyFrame = levelFor(position);
    keyFrame->frameKind = frame->getFrameKind();

    const zentavio::sdk::CameraFrameMetadata& metadata = frame->getMetadata();
    const int32_t width = metadata.getFrameSize().width;
    const int32_t height = metadata.getFrameSize().height;
    const int32_t divisor = downscaleDivisor(width, height, settings);
    const int32_t reducedWidth = width / divisor;
    const int32_t reducedHeight = height / divisor;
    // The shift reduces only the working size, not level 0 or the camera model: a 1280x720 image
    // with shift 1 works at 640x360.
    const unsigned int shift = applyMaskingScaleExponent(reducedWidth);
    settings.workingWidth = reducedWidth >> shift;
    settings.workingHeight = reducedHeight >> shift;

    const zentavio::sdk::Size<int> reduced(reducedWidth, reducedHeight);
    // try_emplace leaves an existing entry alone, so `stored` still holds the size from the
    // earlier delivery. The comparison must come before the new size is stored. It is the reduced
    // size that counts: going from 1280x720 to 1920x1080 gives 640x360 both times, hence no
    // change.
    const auto [stored, inserted] = settings.workingSizes.try_emplace(position, reduced);
    settings.workingSizeChanged = inserted || stored->second.width != reduced.width ||
                                  stored->second.height != reduced.height;
    stored->second = reduced;

    CameraModel_<float> camera;
    camera.setFromFrameMetadata(reducedWidth, reducedHeight, metadata);
    keyFrame.setCameraModel(camera);
  }
  levels.sort([](const KeyFrame& a, const KeyFrame& b) {
    const int rankA = kindRank(a->frameKind);
    const int rankB = kindRank(b->frameKind);
    if (rankA != rankB) return rankA < rankB;
    return a->cameraPosition < b->cameraPosition;
  });
  // With no frame of kind 1, 2 or 0, cameraPosition keeps its earlier value.
  if (const zentavio::sdk::ManagedCameraFrame* current = currentFrame()) {
    cameraPosition = static_cast<int32_t>(current->getMetadata().getCameraPosition());
  }
}

void MultiFrame::buildPyramid(const ServiceSettings& settings) {
  FrameGreyImage image;
  for (const auto& frame : frames) {
    // Positions that prepare skipped are appended here, after the sort, and so stand at the end of
    // `levels`.
    KeyFrame& keyFrame = levelFor(positionOf(*frame));
    currentFrameId = frame->getFrameId();
    const zentavio::sdk::CameraFrameMetadata& metadata = frame->getMetadata();

    Layer<float> depth;
    if (frame->getDepthData() != nullptr && copyDepth(*frame, depth)) {
      depthLayers[positionOf(*frame)] = depth;
    }
    keyFrame->timestamp = frame->getTimestamp();
    keyFrame->timestampUnit = metadata.getTimeValue();

    Layer<unsigned char>& level0 = keyFrame.level(0).im;
    float scale = 1.0f;
    // The grey image can point straight into the frame's plane, so it is usable only while the
    // frame's bytes are; level 0 takes the resampled result.
    const FrameGreyStatus status = readFrameGrey(frame->getPlanes(), metadata, image);
    if (status == FrameGreyStatus::Ok) {
      scale = resizeToWorkingLevel(image.grey, level0, settings);
    } else {
      // An empty level 0 makes the steps below skip the pyramid and the mask, and leaves both
      // scale values at 1.
      level0 = Layer<unsigned char>();
      logMessage(LogLevel::Error, LogCategory::CameraFrame,
                 status == FrameGreyStatus::PlaneTooShort
                     ? "the first plane of frame %d is shorter than its %dx%d pixels; no image"
                     : "frame %d (%dx%d) has no readable first plane; no image",
                 frame->getFrameId(), metadata.getFrameSize().width,
                 metadata.getFrameSize().height);
    }
    // Starts at level 1 because level 0 has just been filled.
    if (level0.width > 0) keyFrame.rebuildPyramid(1);
    if (settings.pyramidRequired.load() && level0.width > 0) {
      computeTextureMask(level0, keyFrame.trackingLevel(0).im);
    }
    keyFrame->imageScale = scale;
    keyFrame->workingSizeFactor =
        std::max(1.0f, static_cast<float>(level0.width) / kWorkingLevelWidth);
    if (frame->hasCameraTransform()) {
      keyFrame.setExternalPose(cameraTransformToPose(frame->getCameraTransform()));
      hasExternalPose = true;
    }
  }
  pyramidBuilt = true;
}

void MultiFrame::buildGradientImages() {
  // Once per key frame: a second call would append a second set.
  for (const KeyFrame& keyFrame : levels) {
    if (keyFrame->gradientImages.empty()) keyFrame.buildGradientImages();
  }
}

float MultiFrame::resizeToWorkingLevel(const BaseLayer<unsigned char>& source,
                                       Layer<unsigned char>& destination,
                                       const ServiceSettings& settings) {
  // Also keeps the division by the source width below from dividing by zero.
  if (source.width <= 0 || source.height <= 0) {
    destination = Layer<unsigned char>();
    return 1.0f;
  }
  const int32_t divisor = downscaleDivisor(source.width, source.height, settings);
  resize(source, destination, source.width / divisor, source.height / divisor);
  // Taken from the real widths because the integer division truncates: 1279 / 2 is 639, so the
  // scale is 639/1279 and not exactly 0.5.
  return static_cast<float>(destination.width) / static_cast<float>(source.width);
}

TooN::SE3<float> MultiFrame::cameraTransformToPose(const zentavio::sdk::Matrix4& transform) {
  TooN::Vector<3, float> rows[3];
  TooN::Vector<3, float> translation;
  for (int r = 0; r < 3; ++r) {
    rows[r] = TooN::makeVector(transform.at(r, 0), transform.at(r, 1), transform.at(r, 2));
    translation[r] = transform.at(r, 3);
  }
  // Row 0 keeps its direction and is only scaled; row 1 loses its part along row 0, and row 2 its
  // parts along both. The order matters, since each step projects onto rows that are already unit
  // length.
  rows[0] = TooN::unit(rows[0]);
  rows[1] = TooN::unit(rows[1] - (rows[1] * rows[0]) * rows[0]);
  rows[2] = TooN::unit(rows[2] - (rows[2] * rows[0]) * rows[0] - (rows[2] * rows[1]) * rows[1]);
  TooN::Matrix<3, 3, float> transposed;
  for (int r = 0; r < 3; ++r) {
    // Row r becomes column r, which inverts the rotation because the rows are orthonormal by now.
    for (int c = 0; c < 3; ++c) transposed(c, r) = rows[r][c];
  }
  const TooN::SO3<float> rotation(transposed);
  // Solving y = R x + t for x gives R^T y - R^T t. Without rotation, a translation of (1, 2, 3)
  // becomes (-1, -2, -3).
  return TooN::SE3<float>(rotation, -(rotation * translation));
}

}  // namespace velmar
