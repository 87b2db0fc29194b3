#include "engine/tracking/patch_warp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/estimators/planar_target_geometry.h"

namespace velmar {

namespace {

constexpr int32_t kMinValidPixels = 9;
constexpr float kCeilingOffset = 0.99999f;

}  // namespace

bool warpPatch(unsigned char* patch, int32_t n, const unsigned char* source,
               SourceWidth sourceWidth, SourceHeight sourceHeight,
               DestinationHeight destinationHeight, DestinationWidth destinationWidth,
               const std::array<float, 9>& homography, bool bilinear, float centreX, float centreY,
               unsigned char* validity, bool& incomplete, const unsigned char* sourceMask) {
  incomplete = true;
  if (n < 1) return false;
  const int32_t sw = sourceWidth.value;
  const int32_t sh = sourceHeight.value;
  const std::size_t patchBytes = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  std::memset(patch, 0, patchBytes);
  std::memset(validity, 0, patchBytes);

  Matrix3x3f inverse{};
  if (!invert3x3(inverse, homography)) return false;

  const int32_t halfSide = n / 2;
  const float originX = centreX - static_cast<float>(halfSide);
  const float originY = centreY - static_cast<float>(halfSide);
  const int32_t xs = static_cast<int32_t>(std::floor(originX));
  const int32_t ys = static_cast<int32_t>(std::floor(originY));
  const int32_t firstX = std::max(xs, 0);
  const int32_t firstY = std::max(ys, 0);
  const int32_t endX = std::min(xs + n, destinationWidth.value);
  const int32_t endY = std::min(ys + n, destinationHeight.value);
  if (firstX >= endX || firstY >= endY) return false;

  const float startX = std::max(originX, 0.0f);
  const float startY = std::max(originY, 0.0f);
  auto pixelAt = [&](int32_t x, int32_t y) -> int32_t {
    if (sourceMask != nullptr && sourceMask[static_cast<std::ptrdiff_t>(y) * sw + x] == 0) return 0;
    return source[static_cast<std::ptrdiff_t>(y) * sw + x];
  };
  int32_t validCount = 0;
  for (int32_t y = firstY; y < endY; ++y) {
    const float dy = startY + static_cast<float>(y - firstY);
    for (int32_t x = firstX; x < endX; ++x) {
      const float dx = startX + static_cast<float>(x - firstX);
      const float w = inverse[6] * dx + inverse[7] * dy + inverse[8];
      const float sx = (inverse[0] * dx + inverse[1] * dy + inverse[2]) / w;
      const float sy = (inverse[3] * dx + inverse[4] * dy + inverse[5]) / w;
      if (!(sx > -0.5f && sx < static_cast<float>(sw) - 0.5f && sy > -0.5f &&
            sy < static_cast<float>(sh) - 0.5f)) {
        continue;
      }
      const int32_t ix = std::max(static_cast<int32_t>(sx), 0);
      const int32_t iy = std::max(static_cast<int32_t>(sy), 0);
      const std::size_t index = static_cast<std::size_t>(y - ys) * n + (x - xs);
      if (bilinear) {
        int32_t ix2 = static_cast<int32_t>(sx + kCeilingOffset);
        if (ix2 >= sw) ix2 = ix;
        int32_t iy2 = static_cast<int32_t>(sy + kCeilingOffset);
        if (iy2 >= sh) iy2 = iy;
        const float wx0 = ix == ix2 ? 1.0f : static_cast<float>(ix2) - sx;
        const float wx1 = ix == ix2 ? 0.0f : sx - static_cast<float>(ix);
        const float wy0 = iy == iy2 ? 1.0f : static_cast<float>(iy2) - sy;
        const float wy1 = iy == iy2 ? 0.0f : sy - static_cast<float>(iy);
        const float value = wy0 * (wx0 * static_cast<float>(pixelAt(ix, iy)) +
                                   wx1 * static_cast<float>(pixelAt(ix2, iy))) +
                            wy1 * (wx0 * static_cast<float>(pixelAt(ix, iy2)) +
                                   wx1 * static_cast<float>(pixelAt(ix2, iy2)));
        patch[index] = static_cast<unsigned char>(value);
      } else {
        patch[index] =
            static_cast<unsigned char>(source[static_cast<std::ptrdiff_t>(iy) * sw + ix]);
      }
      if (sourceMask == nullptr || sourceMask[static_cast<std::ptrdiff_t>(iy) * sw + ix] != 0) {
        validity[index] = 1;
        ++validCount;
      }
    }
  }
  incomplete = validCount < n * n;
  return validCount >= kMinValidPixels;
}

}  // namespace velmar
