/*
 * Builds a mask by flood filling from the image corners. `maskCornerConnectedWhite` sets the whole
 * mask to 255 and then runs `clearConnectedWhite` once per corner on that same mask. The fill uses
 * the mask both as its output and as its record of visited pixels, so a region cleared from one
 * corner is not walked again from the next.
 */
#include "engine/foundation/image/image_masks.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace velmar {

namespace {

bool inside(const BaseLayer<unsigned char>& layer, int x, int y) {
  return x >= 0 && y >= 0 && x < layer.width && y < layer.height;
}

}  // namespace

void clearConnectedWhite(int x, int y, const BaseLayer<unsigned char>& source,
                         BaseLayer<unsigned char>& mask) {
  if (!inside(source, x, y)) return;
  // Neighbours are checked against the source's bounds alone, so a smaller mask would be written
  // outside its buffer.
  if (mask.width < source.width || mask.height < source.height) return;
  if (*source.pixelAddress(x, y) != 255 || *mask.pixelAddress(x, y) == 0) return;
  // Every pixel is pushed at most once (its mask is cleared first), so the stack stays within
  // the image's pixel count.
  std::vector<std::pair<int32_t, int32_t>> stack;
  *mask.pixelAddress(x, y) = 0;
  stack.emplace_back(x, y);
  constexpr int kStepX[4] = {-1, 1, 0, 0};  // left, right, up, down
  constexpr int kStepY[4] = {0, 0, -1, 1};
  while (!stack.empty()) {
    const auto [cx, cy] = stack.back();
    stack.pop_back();
    for (int k = 0; k < 4; ++k) {
      const int nx = cx + kStepX[k], ny = cy + kStepY[k];
      if (!inside(source, nx, ny)) continue;
      if (*source.pixelAddress(nx, ny) != 255) continue;
      unsigned char* cell = mask.pixelAddress(nx, ny);
      if (*cell == 0) continue;
      *cell = 0;
      stack.emplace_back(nx, ny);
    }
  }
}

void maskCornerConnectedWhite(const BaseLayer<unsigned char>& source,
                              Layer<unsigned char>& destination) {
  destination.assign(source.width, source.height, nullptr, 0, BufferType::Grey);
  for (int y = 0; y < destination.height; ++y) {
    unsigned char* row = destination.row(y);
    for (int x = 0; x < destination.width; ++x) row[x] = 255;
  }
  // For a 0 x 0 source both values are -1 and `inside` rejects all four seeds. In a one-column
  // image the left and right corners coincide, and the repeated call returns at once because the
  // mask is already 0 there.
  const int right = source.width - 1, bottom = source.height - 1;
  clearConnectedWhite(0, 0, source, destination);
  clearConnectedWhite(0, bottom, source, destination);
  clearConnectedWhite(right, 0, source, destination);
  clearConnectedWhite(right, bottom, source, destination);
}

}  // namespace velmar
