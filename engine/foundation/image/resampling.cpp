#include "engine/foundation/image/resampling.h"

#include <FreeImage.h>
#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "common/free_image_users.h"
#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/image/image_library_bridge.h"

namespace velmar {

namespace {

inline unsigned char average2x2(unsigned a, unsigned b, unsigned c, unsigned d) {
  const unsigned left = (a + c + 1) >> 1;
  const unsigned right = (b + d + 1) >> 1;
  return static_cast<unsigned char>((left + right + 1) >> 1);
}

void halfsampleRow(unsigned char* out, const unsigned char* upper, const unsigned char* lower,
                   int outWidth, int first) {
  for (int x = first; x < outWidth; ++x) {
    out[x] = average2x2(upper[2 * x], upper[2 * x + 1], lower[2 * x], lower[2 * x + 1]);
  }
}

}  // namespace

void halfsampleScalar(unsigned char* destination, const unsigned char* source, int sourceWidth,
                      int sourceCount) {
  if (sourceWidth < 1 || sourceCount < 1) return;
  const int outWidth = sourceWidth / 2;
  const int outHeight = (sourceCount / sourceWidth) / 2;
  for (int y = 0; y < outHeight; ++y) {
    const unsigned char* upper = source + static_cast<long>(2 * y) * sourceWidth;
    halfsampleRow(destination + static_cast<long>(y) * outWidth, upper, upper + sourceWidth,
                  outWidth, 0);
  }
}

void halfsample(unsigned char* destination, const unsigned char* source, int sourceWidth,
                int sourceCount) {
  if (sourceWidth < 1 || sourceCount < 1) return;
  const int outWidth = sourceWidth / 2;
  const int outHeight = (sourceCount / sourceWidth) / 2;
  const int vectorWidth = outWidth - outWidth % 16;
  const __m128i lowBytes = _mm_set1_epi16(0x00ff);
  for (int y = 0; y < outHeight; ++y) {
    const unsigned char* upper = source + static_cast<long>(2 * y) * sourceWidth;
    const unsigned char* lower = upper + sourceWidth;
    unsigned char* out = destination + static_cast<long>(y) * outWidth;
    for (int x = 0; x < vectorWidth; x += 16) {
      // _mm_avg_epu8/_epu16 compute (p + q + 1) >> 1 exactly, as the scalar rule does.
      const __m128i v0 =
          _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + 2 * x)),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + 2 * x)));
      const __m128i v1 =
          _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + 2 * x + 16)),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + 2 * x + 16)));
      const __m128i h0 = _mm_avg_epu16(_mm_and_si128(v0, lowBytes), _mm_srli_epi16(v0, 8));
      const __m128i h1 = _mm_avg_epu16(_mm_and_si128(v1, lowBytes), _mm_srli_epi16(v1, 8));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(h0, h1));
    }
    halfsampleRow(out, upper, lower, outWidth, vectorWidth);
  }
}

}  // namespace velmar

namespace velmar {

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
  const auto end = [](const BaseLayer<unsigned char>& layer) {
    return reinterpret_cast<std::uintptr_t>(layer.data) +
           static_cast<std::uintptr_t>(layer.channels) * layer.stride * (layer.height - 1) +
           static_cast<std::uintptr_t>(layer.channels) * layer.width;
  };
  return begin(a) < end(b) && begin(b) < end(a);
}

void rescaleWithImageLibrary(const BaseLayer<unsigned char>& source, Layer<unsigned char>& target,
                             int width, int height) {
  zentavio::common_code::FreeImageUser user;
  BitmapHandle bitmap(toImageLibraryBitmap(source));
  if (!bitmap || width <= 0 || height <= 0) {
    target.assign(0, 0, nullptr, 0, source.bufferType);
    return;
  }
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
    rescaleWithImageLibrary(s, target, width, height);
  }
  if (aliased) destination = temporary;
}

}  // namespace velmar
