// Camera frames from callers, in memory: NV12 and split-plane YUV to RGB with widths and
// heights from the input (zero and negative included), planes of exactly the documented size
// (so a read past them is caught), the vector forms checked byte for byte against the scalar
// forms, and the RGB result turned grey through a view with its own origin and stride.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/foundation/compute/yuv_conversion.h"
#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/image_conversion.h"
#include "engine/foundation/image/layer.h"
#include "fuzz/fuzz_input.h"

namespace {

// Frames above this many pixels are passed over: they only slow the search down (the
// kernels treat every width alike past 16 columns, and 32767 x 2 still fits).
constexpr long kMaxFramePixels = long{1} << 16;

// A plane of exactly `size` bytes, filled cyclically from the input's remaining bytes.
std::vector<unsigned char> plane(std::size_t size, const uint8_t* fill, std::size_t fillSize) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = fillSize == 0 ? 0 : fill[i % fillSize];
  return bytes;
}

void requireEqual(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  if (a != b) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmar::fuzz::FuzzInput input(data, size);
  const int width = static_cast<int16_t>(input.takeUint16());
  const int height = static_cast<int16_t>(input.takeUint16());
  const int viewX = input.takeByte();
  const int viewY = input.takeByte();
  const int viewWidth = input.takeUint16();
  const int viewHeight = input.takeUint16();
  const uint8_t* fill = input.rest();
  const std::size_t fillSize = input.restSize();

  const long pixels = long{width} * height;
  if (width > 0 && height > 0 && pixels > kMaxFramePixels) return 0;
  const std::size_t frameBytes = width > 0 && height > 0 ? static_cast<std::size_t>(pixels) : 0;

  // Negative or zero sizes convert nothing and touch nothing: null planes prove it.
  if (frameBytes == 0) {
    cmp::nv12ToRgb(nullptr, nullptr, nullptr, width, height);
    cmp::nv12ToRgbScalar(nullptr, nullptr, nullptr, width, height);
    cmp::yuvPlanesToRgb(nullptr, nullptr, nullptr, nullptr, width, height);
    cmp::yuvPlanesToRgbScalar(nullptr, nullptr, nullptr, nullptr, width, height);
    return 0;
  }

  const std::vector<unsigned char> y = plane(frameBytes, fill, fillSize);
  const std::size_t chromaRows = static_cast<std::size_t>(height + 1) / 2;
  const std::size_t uvBytes = chromaRows * width + (width % 2);
  const std::vector<unsigned char> uv = plane(uvBytes, fill + fillSize / 2, fillSize - fillSize / 2);
  // Split planes: samples at every second byte, the last one at the largest offset used.
  const std::size_t splitBytes =
      2 * static_cast<std::size_t>(width / 2) * ((height - 1) / 2) + 2 * ((width - 1) / 2) + 1;
  const std::vector<unsigned char> u = plane(splitBytes, fill, fillSize);
  const std::vector<unsigned char> v = plane(splitBytes, fill + fillSize / 3, fillSize - fillSize / 3);

  std::vector<unsigned char> rgb(3 * frameBytes), rgbScalar(3 * frameBytes);
  cmp::nv12ToRgb(rgb.data(), y.data(), uv.data(), width, height);
  cmp::nv12ToRgbScalar(rgbScalar.data(), y.data(), uv.data(), width, height);
  requireEqual(rgb, rgbScalar);
  std::vector<unsigned char> split(3 * frameBytes), splitScalar(3 * frameBytes);
  cmp::yuvPlanesToRgb(split.data(), y.data(), u.data(), v.data(), width, height);
  cmp::yuvPlanesToRgbScalar(splitScalar.data(), y.data(), u.data(), v.data(), width, height);
  requireEqual(split, splitScalar);

  // Grey from a view inside the RGB frame: origin (viewX, viewY), the frame's row step.
  const int originX = viewX % width;
  const int originY = viewY % height;
  const int columns = 1 + viewWidth % (width - originX);
  const int rows = 1 + viewHeight % (height - originY);
  velmar::BaseLayer<unsigned char> view(columns, rows, width, 3,
                                        rgb.data() + 3 * (static_cast<std::size_t>(originY) * width + originX),
                                        velmar::BufferType::Rgb);
  velmar::Layer<unsigned char> grey;
  velmar::convertToGrey(view, grey);
  std::vector<unsigned char> rowGrey(columns);
  for (int row = 0; row < rows; ++row) {
    velmar::rgbToGrey(rowGrey.data(), view.pixelAddress(0, row), columns);
    if (std::memcmp(rowGrey.data(), grey.pixelAddress(0, row), columns) != 0) std::abort();
  }
  return 0;
}
