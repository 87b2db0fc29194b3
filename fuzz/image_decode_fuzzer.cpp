// JPEG and PNG data through the image bridge: from memory (grey or colour) and from a file.
#include <cstddef>
#include <cstdint>

#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/image/layer.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmar::fuzz::FuzzInput input(data, size);
  const uint8_t mode = input.takeByte();
  velmar::Layer<unsigned char> image;
  if (mode % 3 == 2) {
    const velmar::fuzz::TemporaryInputFile file(input.rest(), input.restSize());
    (void)velmar::loadImageFile(file.path(), image);
  } else {
    (void)velmar::decodeImage(input.rest(), input.restSize(), image, mode % 3 == 1);
  }
  return 0;
}
