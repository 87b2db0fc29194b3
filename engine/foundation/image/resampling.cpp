/*
 * Scales 8-bit images to a requested size: a plain copy when the size is unchanged, dedicated
 * kernels for one-channel images shrunk to exactly 1/2, 1/3, 1/4 or 2/3, and FreeImage for the
 * rest. resize packs a strided source, picks the path and sizes the target before a kernel writes
 * into it. When source and destination share pixels, the result is built in a separate layer and
 * assigned to the destination at the end.
 */
#include "engine/foundation/image/resampling.h"

#include <FreeImage.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "common/free_image_users.h"
#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/fixed_ratio_resampling.h"
#include "engine/foundation/image/image_library_bridge.h"

namespace velmar {

// One halving kernel serves the engine: the compute engine's, here over packed rows.
void halfsampleScalar(unsigned char* destination, const unsigned char* source, int sourceWidth,
                      int sourceCount) {
  // sourceCount is a number of pixels, from which the rows follow by division: 20 pixels at width
  // 8 give 2 rows and the last 4 pixels are ignored. A width of 0 must return here, before it
  // becomes a divisor.
  if (sourceWidth < 1 || sourceCount < 1) return;
  cmp::halfSampleScalar(source, sourceWidth, destination, sourceWidth / 2, sourceWidth,
                        sourceCount / sourceWidth);
}

void halfsample(unsigned char* destination, const unsigned char* source, int sourceWidth,
                int sourceCount) {
  if (sourceWidth < 1 || sourceCount < 1) return;
  cmp::halfSample(source, sourceWidth, destination, sourceWidth / 2, sourceWidth,
                  sourceCount / sourceWidth);
}

void thirdsample(unsigned char* destination, const unsigned char* source, int sourceWidth,
                 int sourceCount) {
  if (sourceWidth < 3 || sourceCount < 9) return;
  const int outWidth = sourceWidth / 3;
  const int outHeight = (sourceCount / sourceWidth) / 3;
  for (int y = 0; y < outHeight; ++y) {
    const unsigned char* upper = source + static_cast<long>(3 * y) * sourceWidth;
    const unsigned char* lower = upper + sourceWidth;
    unsigned char* out = destination + static_cast<long>(y) * outWidth;
    for (int x = 0; x < outWidth; ++x) {
      const unsigned s00 = upper[3 * x];
      const unsigned s10 = upper[3 * x + 1];
      const unsigned s01 = lower[3 * x];
      const unsigned s11 = lower[3 * x + 1];
      // Only the upper left 2 x 2 pixels of each 3 x 3 block count, s00 most and s11 least. With
      // s00 = 100, s10 = 50, s01 = 20 and s11 = 10 the sum is 100 + 50 + 55 + 20 = 225, which
      // gives 56. Four values of 255 sum to 1020 and give 255, so the result fits a byte.
      out[x] = static_cast<unsigned char>((s00 + s10 + ((s11 + s00) >> 1) + s01) >> 2);
    }
  }
}

namespace {

// True when the two pixel ranges share any byte.
bool overlaps(const BaseLayer<unsigned char>& a, const Layer<unsigned char>& b) {
  if (a.data == nullptr || b.data == nullptr || a.height <= 0 || b.height <= 0) return false;
  const auto begin = [](const BaseLayer<unsigned char>& layer) {
    return reinterpret_cast<std::uintptr_t>(layer.data);
  };
  // The last row ends after width pixels, not after stride: one channel, width 10, stride 16 and
  // height 4 span 16 x 3 + 10 = 58 bytes.
  const auto end = [](const BaseLayer<unsigned char>& layer) {
    return reinterpret_cast<std::uintptr_t>(layer.data) +
           static_cast<std::uintptr_t>(layer.channels) * layer.stride * (layer.height - 1) +
           static_cast<std::uintptr_t>(layer.channels) * layer.width;
  };
  return begin(a) < end(b) && begin(b) < end(a);
}

void rescaleWithImageLibrary(const BaseLayer<unsigned char>& source, Layer<unsigned char>& target,
                             int width, int height) {
  // Declared before the bitmap handles, so it is destroyed after them.
  zentavio::common_code::FreeImageUser user;
  BitmapHandle bitmap(toImageLibraryBitmap(source));
  if (!bitmap || width <= 0 || height <= 0) {
    target.assign(0, 0, nullptr, 0, source.bufferType);
    return;
  }
  // Width alone picks the filter: 100 x 100 to 50 x 200 is bilinear although the height grows.
  const FREE_IMAGE_FILTER filter = source.width > width ? FILTER_BILINEAR : FILTER_BICUBIC;
  BitmapHandle rescaled(FreeImage_Rescale(bitmap.get(), width, height, filter));
  bitmap.reset();
  fromImageLibraryBitmap(rescaled.get(), target);
}

}  // namespace

void resize(const BaseLayer<unsigned char>& source, Layer<unsigned char>& destination, int width,
            int height) {
  // Results go to a fresh layer whenever the destination's pixels are read as the source.
  const bool aliased = overlaps(source, destination);
  Layer<unsigned char> temporary;
  Layer<unsigned char>& target = aliased ? temporary : destination;

  // The exact paths read packed rows: pack a strided view first.
  Layer<unsigned char> packedCopy;
  const BaseLayer<unsigned char>* packed = &source;
  if (source.stride != source.width && source.width > 0 && source.height > 0) {
    // The row step is counted in elements: stride x channels.
    packedCopy.assign(source.width, source.height, source.data, source.stride * source.channels,
                      source.bufferType);
    packed = &packedCopy;
  }
  const BaseLayer<unsigned char>& s = *packed;

  // Tested before the channel count, so images of several channels are also copied without
  // FreeImage.
  if (width == s.width && height == s.height) {
    if (target.width != s.width || target.height != s.height ||
        target.bufferType != s.bufferType || target.stride != s.width) {
      target.assign(s.width, s.height, nullptr, 0, s.bufferType);
    }
    if (s.width > 0 && s.height > 0) {
      std::memcpy(target.data, s.data, static_cast<std::size_t>(s.channels) * s.width * s.height);
    }
  } else if (s.channels != 1 || width <= 0 || height <= 0) {
    rescaleWithImageLibrary(s, target, width, height);
  } else if (2 * width == s.width && 2 * height == s.height) {
    target.assign(width, height, nullptr, 0, BufferType::Grey);
    // The last argument is a pixel count; with one channel and packed rows, dividing it by the
    // width gives back the height.
    halfsample(target.data, s.data, s.width, s.stride * s.channels * s.height);
  } else if (3 * width == s.width && 3 * height == s.height) {
    target.assign(width, height, nullptr, 0, BufferType::Grey);
    thirdsample(target.data, s.data, s.width, s.stride * s.channels * s.height);
  } else if (4 * width == s.width && 4 * height == s.height) {
    target.assign(width, height, nullptr, 0, BufferType::Grey);
    cmp::ComputeEngine::downsampleQuarter(s, target);
  } else if (3 * width == 2 * s.width && 3 * height == 2 * s.height) {
    target.assign(width, height, nullptr, 0, BufferType::Grey);
    cmp::ComputeEngine::downsampleTwoThirds(s, target);
  } else {
    // Ratios are compared by multiplication, so inexact ones end up here: width 101 to 50 is no
    // halving, as 100 differs from 101.
    rescaleWithImageLibrary(s, target, width, height);
  }
  if (aliased) destination = temporary;
}

}  // namespace velmar
