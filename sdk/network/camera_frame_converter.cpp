#include "sdk/network/camera_frame_converter.h"

#include <FreeImage.h>

#include <cstdio>
#include <cstring>

#include "common/free_image_users.h"
#include "engine/foundation/image/image_library_bridge.h"

namespace zentavio::common_code {

namespace {

bool withinImageLimits(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= velmar::kMaxDecodedImageSide &&
         height <= velmar::kMaxDecodedImageSide && width * height <= velmar::kMaxDecodedImagePixels;
}

// Bits per pixel of a colour-space code: RGB 24, RGBA 32, everything else one 8-bit channel
// (NV12 by its luma plane).
unsigned bitsPerPixelOf(int32_t colorSpace) {
  if (colorSpace == 5) return 24;
  if (colorSpace == 6) return 32;
  return 8;
}

}  // namespace

CameraFrameConverter::CameraFrameConverter() {
  acquireFreeImage();
  stream_ = FreeImage_OpenMemory();
}

CameraFrameConverter::~CameraFrameConverter() {
  if (stream_ != nullptr) FreeImage_CloseMemory(stream_);
  releaseFreeImage();
}

unsigned char* CameraFrameConverter::convertToJpeg(sdk::ManagedCameraFrame& frame,
                                                   int32_t* jpegSize, int32_t targetHeight,
                                                   int32_t targetWidth) {
  if (jpegSize != nullptr) *jpegSize = 0;
  const sdk::Size<int> frameSize = frame.getMetadata().getFrameSize();
  const int64_t width = frameSize.width;
  const int64_t height = frameSize.height;
  if (stream_ == nullptr || !withinImageLimits(width, height) ||
      !withinImageLimits(targetWidth, targetHeight)) {
    return nullptr;
  }
  const std::vector<sdk::CameraFramePlane> planes = frame.getPlanes();
  if (planes.empty()) return nullptr;
  const sdk::CameraFramePlane& plane = planes.front();
  const unsigned bitsPerPixel = bitsPerPixelOf(frame.getMetadata().getColorSpace());
  const int64_t rowBytes = width * (bitsPerPixel / 8);
  // Packed rows unless the plane states a longer row.
  const int64_t rowStride = plane.getRowStride() > rowBytes ? plane.getRowStride() : rowBytes;
  const unsigned char* pixels = plane.getData();
  if (pixels == nullptr || plane.getDataSize() < rowStride * (height - 1) + rowBytes) {
    return nullptr;
  }

  velmar::BitmapHandle bitmap(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height),
                                                 static_cast<int>(bitsPerPixel)));
  if (!bitmap) return nullptr;
  BYTE* bits = FreeImage_GetBits(bitmap.get());
  const int64_t pitch = FreeImage_GetPitch(bitmap.get());
  if (rowStride == pitch && rowBytes == pitch) {
    std::memcpy(bits, pixels, static_cast<std::size_t>(pitch * height));
  } else {
    for (int64_t row = 0; row < height; ++row) {
      std::memcpy(bits + row * pitch, pixels + row * rowStride, static_cast<std::size_t>(rowBytes));
    }
  }

  velmar::BitmapHandle scaled(
      FreeImage_Rescale(bitmap.get(), targetWidth, targetHeight, FILTER_BOX));
  bitmap.reset();
  if (!scaled) return nullptr;
  // The box filter treats channels alike, so the swap into the library's blue-first order
  // runs on the small image.
  if (bitsPerPixel != 8) velmar::swapRedBlue(scaled.get());
  // Frame row 0 went to the bitmap's first (bottom) scan line: flip it to the top.
  if (!FreeImage_FlipVertical(scaled.get())) return nullptr;
  if (bitsPerPixel == 32) {
    scaled.reset(FreeImage_ConvertTo24Bits(scaled.get()));
    if (!scaled) return nullptr;
  }
  if (!FreeImage_SeekMemory(stream_, 0, SEEK_SET) ||
      !FreeImage_SaveToMemory(FIF_JPEG, scaled.get(), stream_, 0)) {
    return nullptr;
  }
  const long encodedSize = FreeImage_TellMemory(stream_);
  BYTE* data = nullptr;
  DWORD streamSize = 0;
  if (encodedSize <= 0 || !FreeImage_AcquireMemory(stream_, &data, &streamSize)) return nullptr;
  if (jpegSize != nullptr) *jpegSize = static_cast<int32_t>(encodedSize);
  return data;
}

}  // namespace zentavio::common_code
