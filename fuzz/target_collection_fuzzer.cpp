// Target collections: the decoded stream (tar-wrapped or bare) read from memory, and the
// ".lzma" file form decoded through a temporary file first.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "engine/recognition/target_collection.h"
#include "engine/recognition/target_collection_reader.h"
#include "engine/recognition/temp_decompressed_file.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmar::fuzz::FuzzInput input(data, size);
  const uint8_t mode = input.takeByte();
  velmar::ZTC collection;
  if (mode % 2 == 1) {
    const velmar::fuzz::TemporaryInputFile file(input.rest(), input.restSize(), ".lzma");
    velmar::TempDecompressedFile decompressed(file.path());
    if (decompressed.decoded()) velmar::readTargetCollection(decompressed.stream(), collection);
  } else {
    std::istringstream stream(
        std::string(reinterpret_cast<const char*>(input.rest()), input.restSize()));
    velmar::readTargetCollection(stream, collection);
  }
  (void)collection.isLoaded();
  return 0;
}
