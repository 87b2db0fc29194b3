#include "engine/foundation/image/image_library_bridge.h"

#include <FreeImage.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/free_image_users.h"
#include "common/regular_file.h"
#include "engine/foundation/logging/logging.h"

namespace velmar {

void BitmapDeleter::operator()(FIBITMAP* bitmap) const {
  if (bitmap != nullptr) FreeImage_Unload(bitmap);
}

namespace {

using zentavio::common_code::FreeImageMessages;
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

bool isDecodableFormat(FREE_IMAGE_FORMAT format) { return format == FIF_JPEG || format == FIF_PNG; }


// What walking a JPEG's markers up to its first start-of-frame marker found.
enum class JpegFrame { kFound, kNone, kUndecided };

// The frame size a JPEG's first start-of-frame marker declares, found by walking the marker
// segments from the start the way the decoder does: bytes other than 0xFF between segments
// are passed over, as are fill bytes and stuffed zeros (0xFF 0x00), markers without a length
// (restart, TEM) stand alone, and a length below 2 skips only itself. kNone when the data is
// not a JPEG or ends (or reaches its scan) before a frame marker; kUndecided when the walk
// gives up before it ends. The
// image library starts its decompressor even for a header-only load, and for a progressive
// JPEG that allocates coefficient buffers for the whole frame, so the size must be checked
// before the library sees the data. `read(offset, count, out)` copies bytes of the data and
// returns false past its end.
template <class Read>
JpegFrame jpegFrameSize(const Read& read, std::int64_t& width, std::int64_t& height) {
  unsigned char bytes[9];
  if (!read(0, 2, bytes) || bytes[0] != 0xFF || bytes[1] != 0xD8) return JpegFrame::kNone;
  std::size_t offset = 2;
  // Each step consumes at least one byte, so the walk ends with the data; the cap bounds it
  // on huge inputs, whose frame is then left undecided.
  constexpr std::size_t kMaxStepsBeforeFrame = std::size_t{1} << 24;
  for (std::size_t step = 0; step < kMaxStepsBeforeFrame; ++step) {
    if (!read(offset, 1, bytes)) return JpegFrame::kNone;
    if (bytes[0] != 0xFF) {  // junk between segments: the decoder skips it
      ++offset;
      continue;
    }
    if (!read(offset + 1, 1, bytes + 1)) return JpegFrame::kNone;
    const unsigned char marker = bytes[1];
    if (marker == 0xFF) {  // fill byte before a marker
      ++offset;
      continue;
    }
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      offset += 2;  // a stuffed zero, TEM or a restart marker: no length follows
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return JpegFrame::kNone;  // no frame before the scan
    if (!read(offset + 2, 2, bytes + 2)) return JpegFrame::kNone;
    const std::size_t length = (std::size_t{bytes[2]} << 8) | bytes[3];
    const bool isFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                         marker != 0xCC;
    if (isFrame) {
      if (!read(offset + 4, 5, bytes)) return JpegFrame::kNone;
      height = (std::int64_t{bytes[1]} << 8) | bytes[2];
      width = (std::int64_t{bytes[3]} << 8) | bytes[4];
      return JpegFrame::kFound;
    }
    // A length below its own two bytes skips nothing more in the decoder.
    offset += 2 + std::max<std::size_t>(length, 2);
  }
  return JpegFrame::kUndecided;
}

bool withinDecodeLimits(std::int64_t width, std::int64_t height,
                        const ImageSizeLimits& limits = ImageSizeLimits()) {
  return width > 0 && height > 0 && width <= kMaxDecodedImageSide &&
         height <= kMaxDecodedImageSide && width * height <= kMaxDecodedImagePixels &&
         width <= limits.width && height <= limits.height && width * height <= limits.pixels;
}

// False (logged) for a JPEG whose declared frame is beyond the limits, or in which the walk
// finds no frame before its scan or end: the decoder cannot decode such data either, and a
// frame the walk missed must not reach the library unchecked. True otherwise; the library
// then decides.
// The size named in a refusal.
std::string sizeText(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

// Keeps why a load failed for a caller that asked (`failure` may be null).
void setFailure(std::string* failure, std::string why) {
  if (failure != nullptr) *failure = std::move(why);
}

template <class Read>
bool jpegFrameWithinLimits(const Read& read, const std::string& what,
                           const ImageSizeLimits& limits = ImageSizeLimits(),
                           std::string* failure = nullptr) {
  std::int64_t width = 0, height = 0;
  const JpegFrame frame = jpegFrameSize(read, width, height);
  if (frame != JpegFrame::kFound) {
    logMessage(LogLevel::Warning, LogCategory::DataType,
               "cannot decode %s: no frame marker found before its scan", what.c_str());
    setFailure(failure, "no JPEG frame marker before its scan");
    return false;
  }
  if (withinDecodeLimits(width, height, limits)) return true;
  logMessage(LogLevel::Warning, LogCategory::DataType,
             "cannot decode %s: its frame of %lld x %lld pixels is beyond the limits", what.c_str(),
             static_cast<long long>(width), static_cast<long long>(height));
  setFailure(failure, "its size of " + sizeText(width, height) + " is beyond the limits");
  return false;
}

// Loads in two passes through load(flags): the header alone, checked against the size
// limits before any pixels are allocated, then the pixels. Null when either pass fails,
// the size is beyond the limits, or the library complains about the pixel data: the
// header pass reads the same header and metadata and so draws the same complaints, and a
// complaint beyond those came from the pixels (a JPEG cut short or corrupt, which the
// library fills with grey and hands back as if whole). `what` names the image in the log.
template <class Load>
BitmapHandle loadWithinLimits(const Load& load, int flags, const std::string& what,
                              const ImageSizeLimits& limits = ImageSizeLimits(),
                              std::string* failure = nullptr) {
  int headerComplaints = 0;
  {
    FreeImageMessages messages(false);  // the pixel pass repeats and logs them
    BitmapHandle header(load(FIF_LOAD_NOPIXELS));
    if (!header) {
      if (messages.count() > 0) {
        logMessage(LogLevel::Warning, LogCategory::DataType, "cannot decode %s: %s", what.c_str(),
                   messages.first().c_str());
      }
      setFailure(failure, "its header cannot be read" +
                              (messages.count() > 0 ? ": " + messages.first() : std::string()));
      return nullptr;
    }
    const std::int64_t width = FreeImage_GetWidth(header.get());
    const std::int64_t height = FreeImage_GetHeight(header.get());
    if (!withinDecodeLimits(width, height, limits)) {
      if (messages.count() > 0) {
        logMessage(LogLevel::Warning, LogCategory::DataType, "cannot decode %s: %s", what.c_str(),
                   messages.first().c_str());
      }
      setFailure(failure, "its size of " + sizeText(width, height) + " is beyond the limits");
      return nullptr;
    }
    headerComplaints = messages.count();
  }
  FreeImageMessages messages;
  BitmapHandle bitmap(load(flags));
  if (!bitmap || !FreeImage_HasPixels(bitmap.get())) {
    setFailure(failure, "its pixels cannot be decoded");
    return nullptr;
  }
  if (messages.count() > headerComplaints) {
    logMessage(LogLevel::Warning, LogCategory::DataType,
               "cannot decode %s: the image library found its pixel data damaged", what.c_str());
    setFailure(failure, "its pixel data is damaged");
    return nullptr;
  }
  return bitmap;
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
  const unsigned bitsPerPixel = source.channels == 3 ? 24u : (source.channels == 4 ? 32u : 8u);
  const int pitch = source.channels * source.stride;
  BitmapHandle raw(FreeImage_ConvertFromRawBits(const_cast<BYTE*>(source.pixelAddress(0, 0)),
                                                source.width, source.height, pitch, bitsPerPixel,
                                                0xff0000, 0x00ff00, 0x0000ff, FALSE));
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
  const bool direct =
      standard && (bitsPerPixel == 24 || bitsPerPixel == 32 ||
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
  MemoryHandle memory(FreeImage_OpenMemory(const_cast<BYTE*>(bytes), static_cast<DWORD>(size)));
  if (!memory) return false;
  const FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromMemory(memory.get(), 0);
  if (!isDecodableFormat(format)) {
    makeEmptyGrey(destination);
    return false;
  }
  const auto readBytes = [&](std::size_t offset, std::size_t count, unsigned char* out) {
    if (offset > size || count > size - offset) return false;
    std::memcpy(out, bytes + offset, count);
    return true;
  };
  if (format == FIF_JPEG && !jpegFrameWithinLimits(readBytes, "image data")) return false;
  const int flags = (grey && format == FIF_JPEG) ? JPEG_GREYSCALE : 0;
  const auto load = [&](int loadFlags) {
    FreeImage_SeekMemory(memory.get(), 0, SEEK_SET);
    return FreeImage_LoadFromMemory(format, memory.get(), loadFlags);
  };
  BitmapHandle bitmap = loadWithinLimits(load, flags, "image data");
  if (!bitmap) return false;
  FreeImage_FlipVertical(bitmap.get());
  fromImageLibraryBitmap(bitmap.get(), destination);
  return true;
}

bool decodeImage(const std::vector<unsigned char>& bytes, Layer<unsigned char>& destination,
                 bool grey) {
  return decodeImage(bytes.data(), bytes.size(), destination, grey);
}

bool loadImageFile(const std::string& path, Layer<unsigned char>& destination) {
  return loadImageFile(path, destination, ImageSizeLimits());
}

bool loadImageFile(const std::string& path, Layer<unsigned char>& destination,
                   const ImageSizeLimits& limits, std::string* failure) {
  // Asked before the library opens the path: opening a FIFO for reading waits for a writer.
  const std::string notAFile = zentavio::common_code::whyNotRegularFile(path);
  if (!notAFile.empty()) {
    logMessage(LogLevel::Warning, LogCategory::FileSystem, "cannot load image \"%s\": it %s",
               path.c_str(), notAFile.c_str());
    setFailure(failure, "it " + notAFile);
    makeEmptyGrey(destination);
    return false;
  }
  FreeImageUser user;
  FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path.c_str(), 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path.c_str());
  if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format) ||
      !isDecodableFormat(format)) {
    setFailure(failure, "it is not a PNG or JPEG image");
    makeEmptyGrey(destination);
    return false;
  }
  if (format == FIF_JPEG) {
    std::ifstream file(path, std::ios::binary);
    // The walk reads a few bytes at a time, mostly forwards: served from a window of the file.
    std::vector<unsigned char> window;
    std::size_t windowStart = 0;
    const auto readBytes = [&](std::size_t offset, std::size_t count, unsigned char* out) {
      if (offset < windowStart || offset + count > windowStart + window.size()) {
        constexpr std::size_t kWindowBytes = std::size_t{1} << 16;
        window.resize(std::max(kWindowBytes, count));
        file.clear();
        file.seekg(static_cast<std::streamoff>(offset));
        file.read(reinterpret_cast<char*>(window.data()),
                  static_cast<std::streamsize>(window.size()));
        window.resize(static_cast<std::size_t>(file.gcount()));
        windowStart = offset;
        if (count > window.size()) return false;
      }
      std::memcpy(out, window.data() + (offset - windowStart), count);
      return true;
    };
    if (!jpegFrameWithinLimits(readBytes, "image \"" + path + "\"", limits, failure)) {
      makeEmptyGrey(destination);
      return false;
    }
  }
  const auto load = [&](int loadFlags) { return FreeImage_Load(format, path.c_str(), loadFlags); };
  BitmapHandle bitmap = loadWithinLimits(load, 0, "image \"" + path + "\"", limits, failure);
  if (!bitmap) {
    makeEmptyGrey(destination);
    return false;
  }
  FreeImage_FlipVertical(bitmap.get());
  fromImageLibraryBitmap(bitmap.get(), destination);
  return true;
}

}  // namespace velmar
