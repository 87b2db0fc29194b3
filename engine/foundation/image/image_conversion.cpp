#include "engine/foundation/image/image_conversion.h"

#include <FreeImage.h>

#include <memory>

#include "engine/foundation/image/image_library_bridge.h"

namespace velmar {
namespace {

inline unsigned char greyOf(const unsigned char* pixel) {
  return static_cast<unsigned char>((4899u * pixel[0] + 9617u * pixel[1] + 1868u * pixel[2]) >>
                                    14);
}


}  // namespace

void rgbToGrey(unsigned char* destination, const unsigned char* source, int pixelCount) {
  for (int i = 0; i < pixelCount; ++i) destination[i] = greyOf(source + 3 * i);
}

void rgbaToGrey(unsigned char* destination, const unsigned char* source, int pixelCount) {
  for (int i = 0; i < pixelCount; ++i) destination[i] = greyOf(source + 4 * i);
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
