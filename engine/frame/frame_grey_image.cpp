/*
 * Turns the first plane of a camera frame into a grey image, checking its size and layout before
 * any pixel is read. Colour frames are converted; others use the plane's bytes as they are.
 */
#include "engine/frame/frame_grey_image.h"

#include "engine/foundation/image/image_conversion.h"

namespace velmar {
namespace {

constexpr int32_t kColorSpaceRgb = 5;
constexpr int32_t kColorSpaceRgba = 6;

}  // namespace

// Every other colour space counts as grey, one byte per pixel, so only the first height rows are
// used.
int32_t bufferTypeForColorSpace(int32_t colorSpace) {
  if (colorSpace == kColorSpaceRgb) return BufferType::Rgb;
  if (colorSpace == kColorSpaceRgba) return BufferType::Rgba;
  return BufferType::Grey;
}

FrameGreyStatus readFrameGrey(const std::vector<zentavio::sdk::CameraFramePlane>& planes,
                              const zentavio::sdk::CameraFrameMetadata& metadata,
                              FrameGreyImage& image) {
  // Cleared first, so an early return does not leave the previous frame's image behind.
  image.plane = BaseLayer<unsigned char>();
  image.grey = BaseLayer<unsigned char>();
  if (planes.empty() || planes[0].getData() == nullptr) return FrameGreyStatus::NoImage;
  const int32_t width = metadata.getFrameSize().width;
  const int32_t height = metadata.getFrameSize().height;
  if (width <= 0 || height <= 0 || width > kMaxFrameSide || height > kMaxFrameSide) {
    return FrameGreyStatus::NoImage;
  }
  const int32_t type = bufferTypeForColorSpace(metadata.getColorSpace());
  const int32_t pixelBytes = channelsForBufferType(type);
  const int64_t packedRow = static_cast<int64_t>(width) * pixelBytes;
  const int32_t rowStride = planes[0].getRowStride();
  // A stride of -1 means packed rows.
  const int64_t rowStep = rowStride == -1 ? packedRow : rowStride;
  if (rowStep < packedRow) return FrameGreyStatus::PlaneTooShort;
  // The last row needs no padding: 640x480 RGB with a stride of 2048 needs 2048 * 479 + 1920 =
  // 982912 bytes.
  const int64_t needed = rowStep * (height - 1) + packedRow;
  if (planes[0].getDataSize() < needed) return FrameGreyStatus::PlaneTooShort;

  // Views count their stride in pixels; a colour row step that is no whole number of pixels
  // is compacted instead.
  auto* bytes = const_cast<unsigned char*>(planes[0].getData());  // views are read only
  // For RGB a step of 306 is a stride of 102 pixels, while 304 leaves a remainder and is
  // compacted.
  if (rowStep % pixelBytes == 0) {
    image.plane = BaseLayer<unsigned char>(
        width, height, static_cast<int32_t>(rowStep / pixelBytes), pixelBytes, bytes, type);
  } else {
    image.compacted.assign(width, height, bytes, static_cast<int32_t>(rowStep), type);
    image.plane = image.compacted;
  }
  if (pixelBytes == 1) {
    image.grey = image.plane;
  } else {
    convertToGrey(image.plane, image.converted);
    image.grey = image.converted;
  }
  return FrameGreyStatus::Ok;
}

}  // namespace velmar
