// Image<unsigned char>::fromCameraFrame: a camera frame's planes as one packed three-byte
// colour image. Plane sizes and strides are checked before any byte is read.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/logging/logging.h"
#include "sdk/core/types/camera_frame.h"

namespace velmar {
namespace {

using zentavio::sdk::CameraFramePlane;

// Colour-space codes of camera frames.
constexpr int32_t kGrey = 2;
constexpr int32_t kNv12 = 3;
constexpr int32_t kRgb = 5;
// Larger frame sides are refused before anything is sized from them.
constexpr int64_t kMaxFrameSide = 16384;

// Where `rows` rows of `rowBytes` bytes lie in a plane, starting `offset` bytes in: the first
// byte and the row step (the plane's row stride, or rowBytes when it is -1, packed).
struct PlaneRows {
  const unsigned char* first = nullptr;
  int64_t stride = 0;
};

// False (with one warning) when the plane is missing or shorter than stride x rows after
// `offset`, or when its stated stride is shorter than a row. `extra` bytes more are needed
// after the rows (the NV12 rule's last chroma byte for odd widths).
bool locateRows(const CameraFramePlane& plane, int64_t rowBytes, int64_t rows, int64_t offset,
                int64_t extra, PlaneRows& located) {
  const int64_t stride = plane.getRowStride() == -1 ? rowBytes : plane.getRowStride();
  const int64_t size = plane.getDataSize();
  if (plane.getData() == nullptr || size < 0 || stride < rowBytes) {
    logMessage(LogLevel::Warning, LogCategory::CameraFrame,
               "camera frame plane unusable (size %lld, row stride %lld, row of %lld bytes)",
               static_cast<long long>(size), static_cast<long long>(plane.getRowStride()),
               static_cast<long long>(rowBytes));
    return false;
  }
  const int64_t needed = offset + stride * rows + extra;
  if (size < needed) {
    logMessage(LogLevel::Warning, LogCategory::CameraFrame,
               "camera frame plane holds %lld bytes, its frame needs %lld",
               static_cast<long long>(size), static_cast<long long>(needed));
    return false;
  }
  located.first = plane.getData() + offset;
  located.stride = stride;
  return true;
}

// The rows as one packed block of rowBytes x rows bytes, followed by `extra` bytes; a packed
// plane is used in place, padded rows are copied into `scratch`. The extra bytes come from
// the plane when they lie inside it, else they are 0.
const unsigned char* packedRows(const PlaneRows& rows, int64_t rowBytes, int64_t count,
                                int64_t extra, int64_t planeEnd, const unsigned char* planeStart,
                                std::vector<unsigned char>& scratch) {
  const unsigned char* planeLimit = planeStart + planeEnd;
  if (rows.stride == rowBytes && rows.first + rowBytes * count + extra <= planeLimit) {
    return rows.first;
  }
  scratch.assign(static_cast<std::size_t>(rowBytes * count + extra), 0);
  for (int64_t r = 0; r < count; ++r) {
    std::copy_n(rows.first + r * rows.stride, rowBytes, scratch.data() + r * rowBytes);
  }
  const unsigned char* after = rows.first + (count - 1) * rows.stride + rowBytes;
  for (int64_t e = 0; e < extra; ++e) {
    if (after + e < planeLimit) scratch[static_cast<std::size_t>(rowBytes * count + e)] = after[e];
  }
  return scratch.data();
}

}  // namespace

template <>
Image<unsigned char> Image<unsigned char>::fromCameraFrame(
    const zentavio::sdk::ManagedCameraFrame& frame) {
  Image<unsigned char> image;
  if (frame.isPlaceholder()) return image;
  const int32_t colorSpace = frame.getMetadata().getColorSpace();
  if (colorSpace != kGrey && colorSpace != kNv12 && colorSpace != kRgb) return image;
  const int64_t width = frame.getMetadata().getFrameSize().width;
  const int64_t height = frame.getMetadata().getFrameSize().height;
  if (width <= 0 || height <= 0 || width > kMaxFrameSide || height > kMaxFrameSide) return image;
  // getPlanes is not const; a copy shares the frame's bytes.
  zentavio::sdk::ManagedCameraFrame shared(frame);
  const std::vector<CameraFramePlane> planes = shared.getPlanes();
  if (planes.empty()) return image;
  const CameraFramePlane& first = planes[0];
  std::vector<unsigned char> lumaScratch;
  PlaneRows luma;

  if (colorSpace == kRgb) {
    if (!locateRows(first, 3 * width, height, 0, 0, luma)) return image;
    Image<unsigned char> rgb(static_cast<int32_t>(width), static_cast<int32_t>(height), nullptr,
                             BufferType::Rgb);
    for (int64_t r = 0; r < height; ++r) {
      std::copy_n(luma.first + r * luma.stride, 3 * width, rgb.row(static_cast<int32_t>(r)));
    }
    return rgb;
  }

  if (colorSpace == kGrey) {
    if (!locateRows(first, width, height, 0, 0, luma)) return image;
    Image<unsigned char> rgb(static_cast<int32_t>(width), static_cast<int32_t>(height), nullptr,
                             BufferType::Rgb);
    for (int64_t r = 0; r < height; ++r) {
      const unsigned char* source = luma.first + r * luma.stride;
      unsigned char* target = rgb.row(static_cast<int32_t>(r));
      for (int64_t x = 0; x < width; ++x) {
        target[3 * x] = target[3 * x + 1] = target[3 * x + 2] = source[x];
      }
    }
    return rgb;
  }

  // NV12: the interleaved chroma is plane 1, or follows the luma rows in a one-plane frame.
  // The conversion reads chroma row r / 2 at (r / 2) W and, for an odd width, one byte more
  // after the last row.
  const int64_t chromaRows = (height + 1) / 2;
  const int64_t chromaExtra = width % 2;
  if (!locateRows(first, width, height, 0, 0, luma)) return image;
  const bool onePlane = planes.size() < 2;
  const CameraFramePlane& chromaPlane = onePlane ? first : planes[1];
  const int64_t chromaOffset = onePlane ? luma.stride * height : 0;
  const bool chromaPacked = chromaPlane.getRowStride() == -1;
  PlaneRows chroma;
  if (!locateRows(chromaPlane, width, chromaRows, chromaOffset, chromaPacked ? chromaExtra : 0,
                  chroma)) {
    return image;
  }
  std::vector<unsigned char> chromaScratch;
  const unsigned char* y =
      packedRows(luma, width, height, 0, first.getDataSize(), first.getData(), lumaScratch);
  const unsigned char* uv =
      packedRows(chroma, width, chromaRows, chromaExtra, chromaPlane.getDataSize(),
                 chromaPlane.getData(), chromaScratch);
  Image<unsigned char> rgb(static_cast<int32_t>(width), static_cast<int32_t>(height), nullptr,
                           BufferType::Rgb);
  cmp::ComputeEngine::convertNv12ToRgb(rgb.data, y, uv, static_cast<int>(width),
                                       static_cast<int>(height));
  return rgb;
}

}  // namespace velmar
