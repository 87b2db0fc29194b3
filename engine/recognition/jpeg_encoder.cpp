/*
 * Turns a pixel layer into JPEG bytes by way of a library bitmap and an in-memory stream. Every
 * failure returns before the output is filled, so it stays empty.
 */
#include "engine/recognition/jpeg_encoder.h"

#include <FreeImage.h>

#include <memory>

#include "common/free_image_users.h"
#include "engine/foundation/image/image_library_bridge.h"

namespace velmar {

namespace {

struct MemoryCloser {
  void operator()(FIMEMORY* memory) const { FreeImage_CloseMemory(memory); }
};

}  // namespace

bool encodeJpeg(const BaseLayer<unsigned char>& layer, std::vector<unsigned char>& bytes) {
  bytes.clear();
  if (layer.width <= 0 || layer.height <= 0 || layer.data == nullptr) return true;
  if (layer.channels != 1 && layer.channels != 3 && layer.channels != 4) return false;
  // Declared before the bitmap and the stream, so it is destroyed after both have been released.
  zentavio::common_code::FreeImageUser user;
  BitmapHandle bitmap(toImageLibraryBitmap(layer));
  if (!bitmap) return false;
  if (layer.channels == 4) {
    bitmap.reset(FreeImage_ConvertTo24Bits(bitmap.get()));  // JPEG has no alpha
    if (!bitmap) return false;
  }
  // The library's first scan line is the bottom row of the picture.
  if (!FreeImage_FlipVertical(bitmap.get())) return false;
  std::unique_ptr<FIMEMORY, MemoryCloser> memory(FreeImage_OpenMemory());
  if (!memory || !FreeImage_SaveToMemory(FIF_JPEG, bitmap.get(), memory.get(), JPEG_DEFAULT)) {
    return false;
  }
  BYTE* data = nullptr;
  DWORD size = 0;
  if (!FreeImage_AcquireMemory(memory.get(), &data, &size) || data == nullptr) return false;
  // The pointer refers to the stream's own buffer, which goes away when memory closes, so the
  // bytes are copied out here.
  bytes.assign(data, data + size);
  return true;
}

}  // namespace velmar
