#include "engine/foundation/image/cross_box_smoothing.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/foundation/image/integral_image.h"

namespace velmar {

namespace {

// Sum of the source over columns x0..x1 and rows y0..y1 (inclusive) from an inclusive
// summed-area table; differences are taken modulo 2^32, exact while the box sum fits.
uint32_t boxSum(const IntegralImage<unsigned int>& integral, int x0, int y0, int x1, int y1) {
  const auto at = [&integral](int x, int y) -> uint32_t {
    return x < 0 || y < 0 ? 0u : integral.row(y)[x];
  };
  return at(x1, y1) - at(x0 - 1, y1) - at(x1, y0 - 1) + at(x0 - 1, y0 - 1);
}

}  // namespace

void crossBoxSmooth(const BaseLayer<unsigned char>& source, Layer<unsigned char>& destination,
                    int a) {
  const int W = source.width, H = source.height;
  destination.assign(std::max(W, 0), std::max(H, 0), nullptr, 0, BufferType::Grey);
  if (W < 3 || H < 3 || a < 3 || source.channels != 1 || source.data == nullptr) return;
  const IntegralImage<unsigned int> integral(source);
  const int n = (a - 1) / 2;
  const std::ptrdiff_t sourceRowStep = static_cast<std::ptrdiff_t>(source.stride) * source.channels;
  const auto sourceRow = [&](int y) { return source.data + y * sourceRowStep; };

  // Border bands are copied; n may exceed half the image, so the bands are clamped.
  const int band = std::min(n, std::min(W, H));
  for (int y = 0; y < H; ++y) {
    const bool borderRow = y < band || y >= H - band;
    if (borderRow) {
      std::memcpy(destination.row(y), sourceRow(y), static_cast<std::size_t>(W));
      continue;
    }
    unsigned char* out = destination.row(y);
    const unsigned char* in = sourceRow(y);
    for (int x = 0; x < band; ++x) out[x] = in[x];
    for (int x = W - band; x < W; ++x) out[x] = in[x];
  }

  const uint64_t divisor = 2ull * static_cast<uint64_t>(a) * static_cast<uint64_t>(a - 2);
  for (int y = n; y <= H - n - 1; ++y) {
    unsigned char* out = destination.row(y);
    for (int x = n; x <= W - n - 1; ++x) {
      const uint64_t wide = boxSum(integral, x - n, y - n + 1, x + n, y + n - 1);
      const uint64_t tall = boxSum(integral, x - n + 1, y - n, x + n - 1, y + n);
      out[x] = static_cast<unsigned char>((wide + tall) / divisor);
    }
  }
}

}  // namespace velmar
