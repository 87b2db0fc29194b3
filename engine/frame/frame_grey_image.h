#pragma once

#include <cstdint>
#include <vector>

#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/layer.h"
#include "sdk/core/types/camera_frame.h"
#include "sdk/core/types/camera_frame_metadata.h"

namespace velmar {

// What reading a camera frame's first plane gave.
enum class FrameGreyStatus {
  Ok,
  NoImage,        // no plane, no bytes, or a frame size that is not positive or too large
  PlaneTooShort,  // the plane (or its row step) holds less than the rows the frame states
};

// The first plane of a camera frame and its grey image. `plane` and `grey` are views: they
// point into the plane's bytes (or into the two layers below) and are valid while those live.
struct FrameGreyImage {
  BaseLayer<unsigned char> plane;  // the frame's own layout: RGB (5), RGBA (6), else 1 byte
  BaseLayer<unsigned char> grey;   // the plane itself for one-byte layouts
  Layer<unsigned char> compacted;  // colour rows copied packed when their step is uneven
  Layer<unsigned char> converted;  // grey copy of a colour plane
};

// Largest frame side read; larger frames are refused.
inline constexpr int32_t kMaxFrameSide = 16384;

// Reads the first plane of a camera frame as the recogniser and the multi-frame buffer use it.
// Colour space 5 is RGB, 6 RGBA; every other (2 grey, 3 NV12, whose first plane is the luma,
// delivered alone or with its chroma behind it) is read as one byte per pixel. A row stride of
// -1 means packed rows; padded rows are kept as the view's stride (the image kernels compact
// strided views). No pixel is copied for one-byte layouts; colour planes are converted to grey
// by (4899 R + 9617 G + 1868 B) >> 14.
FrameGreyStatus readFrameGrey(const std::vector<zentavio::sdk::CameraFramePlane>& planes,
                              const zentavio::sdk::CameraFrameMetadata& metadata,
                              FrameGreyImage& image);

// Buffer type of a colour-space code: RGB for 5, RGBA for 6, grey otherwise.
int32_t bufferTypeForColorSpace(int32_t colorSpace);

}  // namespace velmar
