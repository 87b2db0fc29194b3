#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/layer.h"

struct FIBITMAP;

namespace velmar {

// The bridge to the image library (FreeImage): JPEG and PNG decoding, and bitmaps for the
// filtered rescale and grey conversion. Layers hold RGB(A) with red first and row 0 on top;
// a bitmap's first scan line in memory is a layer's row 0.

// Owns an image-library bitmap and unloads it.
struct BitmapDeleter {
  void operator()(FIBITMAP* bitmap) const;
};
using BitmapHandle = std::unique_ptr<FIBITMAP, BitmapDeleter>;

// Largest decoded image accepted: a side above kMaxDecodedImageSide or more than
// kMaxDecodedImagePixels pixels is rejected from the header, before pixels are allocated. A
// JPEG's frame size is read from its markers before the library sees the data at all: the
// library's header pass already allocates whole-frame buffers for a progressive JPEG.
inline constexpr int kMaxDecodedImageSide = 16384;
inline constexpr std::int64_t kMaxDecodedImagePixels = std::int64_t{1} << 26;

// Tighter limits a caller sets for one load (each side and the pixel count), checked from
// the header like the limits above, which always hold as well.
struct ImageSizeLimits {
  std::int64_t width = kMaxDecodedImageSide;
  std::int64_t height = kMaxDecodedImageSide;
  std::int64_t pixels = kMaxDecodedImagePixels;
};

// A new bitmap holding a copy of the source (24 bits per pixel for three channels, 32 for
// four, 8 otherwise), red and blue swapped into the library's order. The caller unloads it.
// Null for an empty source.
FIBITMAP* toImageLibraryBitmap(const BaseLayer<unsigned char>& source);

// The bitmap's pixels into the destination (RGB for 3 bytes per pixel, RGBA for 4, grey
// otherwise); red and blue are swapped in the bitmap. A null bitmap gives an empty grey layer.
void fromImageLibraryBitmap(FIBITMAP* bitmap, Layer<unsigned char>& destination);

// Exchanges the first and third byte of every pixel in place; false, changing nothing,
// unless the bitmap is a standard bitmap of 24 or 32 bits per pixel.
bool swapRedBlue(FIBITMAP* bitmap);

// Decodes JPEG or PNG data held in memory, top row first; with `grey` a JPEG decodes to one
// channel. Returns true when the destination holds the decoded image. Empty or unsupported
// data gives an empty grey layer; data of a supported format that cannot be decoded, whose
// size is beyond the limits above, or whose pixel data the library reports damaged (a JPEG
// cut short decodes with grey filling the rest) leaves the destination as it was and logs
// why. All return false. The library's messages go to the log (category DataType).
bool decodeImage(const unsigned char* bytes, std::size_t size, Layer<unsigned char>& destination,
                 bool grey);
bool decodeImage(const std::vector<unsigned char>& bytes, Layer<unsigned char>& destination,
                 bool grey);

// Loads a JPEG or PNG file (format from the signature, else from the name). Returns true when
// the destination holds the image; anything else gives an empty grey layer and false. A path
// that is not a regular file (a FIFO, a directory) is refused before it is opened, and so is
// a file whose pixel data the library reports damaged; both are logged.
bool loadImageFile(const std::string& path, Layer<unsigned char>& destination);
// The same load refusing, from the header and before any pixel is decoded, an image beyond
// the given limits. A failed load says why in `failure` when one is given ("it does not
// exist", "it is not a PNG or JPEG image", "its size of W x H pixels is beyond the limits",
// "its pixel data is damaged", ...).
bool loadImageFile(const std::string& path, Layer<unsigned char>& destination,
                   const ImageSizeLimits& limits, std::string* failure = nullptr);

}  // namespace velmar
