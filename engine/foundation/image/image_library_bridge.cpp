#include "engine/foundation/image/image_library_bridge.h"

#include <FreeImage.h>

#include <cstring>
#include <memory>

#include "common/free_image_users.h"

namespace velmar {

void BitmapDeleter::operator()(FIBITMAP* bitmap) const {
  if (bitmap != nullptr) FreeImage_Unload(bitmap);
}

namespace {

using zentavio::common_code::FreeImageUser;


struct MemoryDeleter {
  void operator()(FIMEMORY* memory) const {
    if (memory != nullptr) FreeImage_CloseMemory(memory);
  }
};
using MemoryHandle = std::unique_ptr<FIMEMORY, MemoryDeleter>;

void makeEmptyGrey(Layer<unsigned char>& destination) {
  destination.assign(0, 0, nullptr, 0, BufferType::Grey);
}

bool isDecodableFormat(FREE_IMAGE_FORMAT format) {
  return format == FIF_JPEG || format == FIF_PNG;
}

bool withinDecodeLimits(FIBITMAP* header) {
  const std::int64_t width = FreeImage_GetWidth(header);
  const std::int64_t height = FreeImage_GetHeight(header);
  return width > 0 && height > 0 && width <= kMaxDecodedImageSide &&
         height <= kMaxDecodedImageSide && width * height <= kMaxDecodedImagePixels;
}

}  // namespace

bool swapRedBlue(FIBITMAP* bitmap) {
  if (bitmap == nullptr || FreeImage_GetImageType(bitmap) != FIT_BITMAP) return false;
  const unsigned bitsPerPixel = FreeImage_GetBPP(bitmap);
  if (bitsPerPixel != 24 && bitsPerPixel != 32) return false;
  const unsigned bytesPerPixel = bitsPerPixel / 8;
  const unsigned width = FreeImage_GetWidth(bitmap);
  const unsigned height = FreeImage_GetHeight(bitmap);
  for (unsigned y = 0; y < height; ++y) {
    BYTE* pixel = FreeImage_GetScanLine(bitmap, static_cast<int>(y));
    for (unsigned x = 0; x < width; ++x, pixel += bytesPerPixel) std::swap(pixel[0], pixel[2]);
  }
  return true;
}

FIBITMAP* toImageLibraryBitmap(const BaseLayer<unsigned char>& source) {
  if (source.width <= 0 || source.height <= 0 || source.data == nullptr) return nullptr;
  FreeImageUser user;
  const unsigned bitsPerPixel =
      source.channels == 3 ? 24u : (source.channels == 4 ? 32u : 8u);
  const int pitch = source.channels * source.stride;
  BitmapHandle raw(FreeImage_ConvertFromRawBits(
      const_cast<BYTE*>(source.pixelAddress(0, 0)), source.width, source.height, pitch,
      bitsPerPixel, 0xff0000, 0x00ff00, 0x0000ff, FALSE));
  if (!raw) return nullptr;
  FIBITMAP* copy = FreeImage_Clone(raw.get());
  if (copy != nullptr && (source.channels == 3 || source.channels == 4)) swapRedBlue(copy);
  return copy;
}

namespace {

void copyBitmap(FIBITMAP* bitmap, Layer<unsigned char>& destination, bool allowConversion) {
  if (bitmap == nullptr) {
    makeEmptyGrey(destination);
    return;
  }
  const int width = static_cast<int>(FreeImage_GetWidth(bitmap));
  const int height = static_cast<int>(FreeImage_GetHeight(bitmap));
  if (width <= 0 || height <= 0) {
    makeEmptyGrey(destination);
    return;
  }
  const unsigned bitsPerPixel = FreeImage_GetBPP(bitmap);
  const bool standard = FreeImage_GetImageType(bitmap) == FIT_BITMAP;
  const bool direct = standard && (bitsPerPixel == 24 || bitsPerPixel == 32 ||
                                   (bitsPerPixel == 8 && FreeImage_GetColorType(bitmap) == FIC_MINISBLACK));
  if (!direct) {
    // Palettes, 16-bit channels and the like are brought to 8 bits per channel first.
    const FREE_IMAGE_COLOR_TYPE colour = FreeImage_GetColorType(bitmap);
    BitmapHandle converted(colour == FIC_RGBALPHA ? FreeImage_ConvertTo32Bits(bitmap)
                           : (colour == FIC_RGB || colour == FIC_PALETTE)
                               ? FreeImage_ConvertTo24Bits(bitmap)
                               : FreeImage_ConvertToGreyscale(bitmap));
    if (!allowConversion || !converted) {
      makeEmptyGrey(destination);
      return;
    }
    copyBitmap(converted.get(), destination, false);
    return;
  }
  const unsigned bytesPerPixel = FreeImage_GetLine(bitmap) / static_cast<unsigned>(width);
  int32_t type = BufferType::Grey;
  if (bytesPerPixel == 3 || bytesPerPixel == 4) {
    swapRedBlue(bitmap);
    type = bytesPerPixel == 3 ? BufferType::Rgb : BufferType::Rgba;
  }
  const int pitch = static_cast<int>(FreeImage_GetPitch(bitmap));
  const int channels = channelsForBufferType(type);
  destination.assign(width, height, nullptr, 0, type);
  for (int y = 0; y < height; ++y) {
    std::memcpy(destination.row(y), FreeImage_GetBits(bitmap) + static_cast<long>(pitch) * y,
                static_cast<std::size_t>(width) * channels);
  }
}

}  // namespace

void fromImageLibraryBitmap(FIBITMAP* bitmap, Layer<unsigned char>& destination) {
  copyBitmap(bitmap, destination, true);
}

bool decodeImage(const unsigned char* bytes, std::size_t size, Layer<unsigned char>& destination,
                 bool grey) {
  if (bytes == nullptr || size == 0) {
    makeEmptyGrey(destination);
    return false;
  }
  if (size > static_cast<std::size_t>(INT32_MAX)) return false;
  FreeImageUser user;
  MemoryHandle memory(
      FreeImage_OpenMemory(const_cast<BYTE*>(bytes), static_cast<DWORD>(size)));
  if (!memory) return false;
  const FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromMemory(memory.get(), 0);
  if (!isDecodableFormat(format)) {
    makeEmptyGrey(destination);
    return false;
  }
  {
    BitmapHandle header(FreeImage_LoadFromMemory(format, memory.get(), FIF_LOAD_NOPIXELS));
    if (!header || !withinDecodeLimits(header.get())) return false;
  }
  FreeImage_SeekMemory(memory.get(), 0, SEEK_SET);
  const int flags = (grey && format == FIF_JPEG) ? JPEG_GREYSCALE : 0;
  BitmapHandle bitmap(FreeImage_LoadFromMemory(format, memory.get(), flags));
  if (!bitmap || !FreeImage_HasPixels(bitmap.get())) return false;
  FreeImage_FlipVertical(bitmap.get());
  fromImageLibraryBitmap(bitmap.get(), destination);
  return true;
}

bool decodeImage(const std::vector<unsigned char>& bytes, Layer<unsigned char>& destination,
                 bool grey) {
  return decodeImage(bytes.data(), bytes.size(), destination, grey);
}

bool loadImageFile(const std::string& path, Layer<unsigned char>& destination) {
  FreeImageUser user;
  FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path.c_str(), 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path.c_str());
  if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format) ||
      !isDecodableFormat(format)) {
    makeEmptyGrey(destination);
    return false;
  }
  {
    BitmapHandle header(FreeImage_Load(format, path.c_str(), FIF_LOAD_NOPIXELS));
    if (!header || !withinDecodeLimits(header.get())) {
      makeEmptyGrey(destination);
      return false;
    }
  }
  BitmapHandle bitmap(FreeImage_Load(format, path.c_str(), 0));
  if (!bitmap || !FreeImage_HasPixels(bitmap.get())) {
    makeEmptyGrey(destination);
    return false;
  }
  FreeImage_FlipVertical(bitmap.get());
  fromImageLibraryBitmap(bitmap.get(), destination);
  return true;
}

}  // namespace velmar
