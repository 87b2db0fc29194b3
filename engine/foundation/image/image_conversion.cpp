#include "engine/foundation/image/image_conversion.h"

#include <FreeImage.h>
#include <emmintrin.h>
#include <tmmintrin.h>

#include <memory>

#include "engine/foundation/image/image_library_bridge.h"

namespace velmar {
namespace {

inline unsigned char greyOf(const unsigned char* pixel) {
  return static_cast<unsigned char>((4899u * pixel[0] + 9617u * pixel[1] + 1868u * pixel[2]) >>
                                    14);
}

// Grey of four pixels held as R G B x bytes in one register: the same integer sums as greyOf
// (every product and sum fits a signed 32-bit lane, so the result is exact).
inline __m128i greyOfFour(__m128i pixels) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i weights = _mm_setr_epi16(4899, 9617, 1868, 0, 4899, 9617, 1868, 0);
  const __m128i low = _mm_madd_epi16(_mm_unpacklo_epi8(pixels, zero), weights);
  const __m128i high = _mm_madd_epi16(_mm_unpackhi_epi8(pixels, zero), weights);
  return _mm_srli_epi32(_mm_hadd_epi32(low, high), 14);
}

// Sixteen grey bytes from four registers of four pixels each.
inline void storeSixteen(unsigned char* destination, __m128i a, __m128i b, __m128i c,
                         __m128i d) {
  const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(greyOfFour(a), greyOfFour(b)),
                                          _mm_packs_epi32(greyOfFour(c), greyOfFour(d)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(destination), packed);
}

inline __m128i load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

void rgbToGrey(unsigned char* destination, const unsigned char* source, int pixelCount) {
  // Four packed pixels spread to R G B 0; a 16-byte load at pixel i reads up to pixel i + 5,
  // so the last group of a block starts 6 pixels before the row's end at the latest.
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  int i = 0;
  for (; i + 18 <= pixelCount; i += 16) {
    const unsigned char* p = source + 3 * i;
    storeSixteen(destination + i, _mm_shuffle_epi8(load(p), spread),
                 _mm_shuffle_epi8(load(p + 12), spread), _mm_shuffle_epi8(load(p + 24), spread),
                 _mm_shuffle_epi8(load(p + 36), spread));
  }
  for (; i < pixelCount; ++i) destination[i] = greyOf(source + 3 * i);
}

void rgbaToGrey(unsigned char* destination, const unsigned char* source, int pixelCount) {
  // The alpha byte meets a zero weight.
  int i = 0;
  for (; i + 16 <= pixelCount; i += 16) {
    const unsigned char* p = source + 4 * i;
    storeSixteen(destination + i, load(p), load(p + 16), load(p + 32), load(p + 48));
  }
  for (; i < pixelCount; ++i) destination[i] = greyOf(source + 4 * i);
}

void greyToRgb(unsigned char* destination, const unsigned char* source, int pixelCount) {
  for (int i = 0; i < pixelCount; ++i) {
    destination[3 * i] = destination[3 * i + 1] = destination[3 * i + 2] = source[i];
  }
}

void convertToGrey(const BaseLayer<unsigned char>& source, Layer<unsigned char>& destination) {
  // The source may share or overlap the destination's pixels: convert into a fresh layer.
  Layer<unsigned char> grey(source.width, source.height, nullptr, BufferType::Grey);
  if (source.width > 0 && source.height > 0) {
    if (source.bufferType == BufferType::Rgb || source.bufferType == BufferType::Rgba) {
      for (int y = 0; y < source.height; ++y) {
        if (source.bufferType == BufferType::Rgb) {
          rgbToGrey(grey.row(y), source.pixelAddress(0, y), source.width);
        } else {
          rgbaToGrey(grey.row(y), source.pixelAddress(0, y), source.width);
        }
      }
    } else {
      BitmapHandle bitmap(toImageLibraryBitmap(source));
      BitmapHandle greyBitmap(bitmap ? FreeImage_ConvertToGreyscale(bitmap.get()) : nullptr);
      if (greyBitmap) fromImageLibraryBitmap(greyBitmap.get(), grey);
    }
  }
  destination = grey;
}

void extractAlpha(const BaseLayer<unsigned char>& source, Layer<unsigned char>& destination) {
  if (source.channels != 4) {
    destination = Layer<unsigned char>();
    return;
  }
  BitmapHandle bitmap(toImageLibraryBitmap(source));
  if (!bitmap || !FreeImage_IsTransparent(bitmap.get())) return;
  BitmapHandle alpha(FreeImage_GetChannel(bitmap.get(), FICC_ALPHA));
  if (alpha) fromImageLibraryBitmap(alpha.get(), destination);
}

}  // namespace velmar
