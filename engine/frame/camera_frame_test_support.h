#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/foundation/image/layer.h"
#include "sdk/core/types/camera_frame.h"
#include "sdk/core/types/camera_frame_metadata.h"
#include "sdk/core/types/camera_intrinsics.h"
#include "sdk/core/types/matrix4.h"

// Camera deliveries as the camera service makes them, for the tests and the benchmark of the
// multi-frame buffer and the engine service: frames over memory the test owns, retained by
// their consumers during the delivery, their bytes copied and the memory freed afterwards.
namespace velmar::camera_frame_test {

using zentavio::sdk::CameraFrame;
using zentavio::sdk::CameraFrameMetadata;
using zentavio::sdk::CameraFramePlane;
using zentavio::sdk::CameraPosition;
using zentavio::sdk::ManagedCameraFrame;

inline constexpr int32_t kGrey = 2;
inline constexpr int32_t kNv12 = 3;
inline constexpr int32_t kRgb = 5;
inline constexpr int32_t kRgba = 6;

// Metadata of a pinhole camera with the focal length in pixels (principal point at the centre),
// or a 60 degree field of view when focal is 0.
inline CameraFrameMetadata metadataFor(int width, int height, int32_t colorSpace,
                                       CameraPosition position = CameraPosition::Back,
                                       double focal = 0.0) {
  const zentavio::sdk::Size<int> size(width, height);
  if (focal <= 0.0) return CameraFrameMetadata(60.0f, size, position, colorSpace, 1000000000);
  const zentavio::sdk::CameraIntrinsics intrinsics(0, {width / 2.0, height / 2.0}, {focal, focal},
                                                   {});
  return CameraFrameMetadata(intrinsics, size, position, colorSpace, 1000000000);
}

// The bytes of a grey image delivered in a colour space: grey, NV12 (the luma rows, then the
// interleaved half-size chroma rows, all 128, in the same plane) or RGB/RGBA (r = g = b = grey,
// alpha 255). Rows are rowStride bytes apart; 0 packs them.
inline std::vector<unsigned char> encode(const Layer<unsigned char>& grey, int32_t colorSpace,
                                         int32_t rowStride = 0) {
  const int32_t pixelBytes = colorSpace == kRgb ? 3 : (colorSpace == kRgba ? 4 : 1);
  const int32_t step = rowStride > 0 ? rowStride : grey.width * pixelBytes;
  const int32_t rows = colorSpace == kNv12 ? grey.height + grey.height / 2 : grey.height;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(step) * rows, 128);
  for (int32_t y = 0; y < grey.height; ++y) {
    unsigned char* row = bytes.data() + static_cast<std::size_t>(y) * step;
    const unsigned char* source = grey.row(y);
    if (pixelBytes == 1) {
      std::copy(source, source + grey.width, row);
      continue;
    }
    for (int32_t x = 0; x < grey.width; ++x) {
      unsigned char* pixel = row + x * pixelBytes;
      pixel[0] = pixel[1] = pixel[2] = source[x];
      if (pixelBytes == 4) pixel[3] = 255;
    }
  }
  return bytes;
}

// One delivery. Add frames over bytes the delivery owns, hand `frames` to the consumer, then
// end(): the camera service's copy step, after which the "platform" memory is freed, so that
// a later read of it is a use after free.
struct Delivery {
  ManagedCameraFrame& add(int32_t id, int32_t kind, const CameraFrameMetadata& metadata,
                          std::vector<unsigned char> bytes, int32_t rowStride = -1,
                          int32_t dataSize = -1) {
    buffers.push_back(std::make_unique<std::vector<unsigned char>>(std::move(bytes)));
    const std::vector<unsigned char>& stored = *buffers.back();
    const int32_t size = dataSize >= 0 ? dataSize : static_cast<int32_t>(stored.size());
    std::vector<CameraFramePlane> planes;
    if (!stored.empty()) planes.emplace_back(stored.data(), size, -1, rowStride);
    CameraFrame frame(id, "test", metadata.getCameraPosition(), kind, 1000 + id, metadata, planes);
    if (transform != nullptr) {
      frame.cameraTransform = *transform;
      frame.hasCameraTransform = true;
    }
    if (!depth.empty()) {
      depthBuffers.push_back(std::make_unique<std::vector<float>>(depth));
      frame.depthData = depthBuffers.back()->data();
      frame.depthInfo = zentavio::sdk::CameraFrameDepthInfo(
          depthSize, depthBytes >= 0 ? depthBytes : static_cast<int32_t>(depth.size() * 4), 0);
    }
    frames.emplace_back(frame);
    return frames.back();
  }

  void end() {
    for (ManagedCameraFrame& frame : frames) {
      frame.lock();
      frame.copyRetainedData();
      frame.unlock();
    }
    buffers.clear();
    depthBuffers.clear();
  }

  std::vector<ManagedCameraFrame> frames;
  std::vector<std::unique_ptr<std::vector<unsigned char>>> buffers;
  std::vector<std::unique_ptr<std::vector<float>>> depthBuffers;
  // For the frames added next: a camera transform, a depth buffer of depthSize with
  // depthBytes stated (-1: its real size).
  const zentavio::sdk::Matrix4* transform = nullptr;
  std::vector<float> depth;
  zentavio::sdk::Size<int> depthSize{0, 0};
  int32_t depthBytes = -1;
};

}  // namespace velmar::camera_frame_test
