// Zip archives of tagged binary entries, read from a file as the engine reads saved targets
// and maps: a plain tree and the persisted records, as in the binary stream target.
#include <cstddef>
#include <cstdint>

#include "engine/foundation/serialization/zip_bin_stream.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/persisted_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmar::fuzz::FuzzInput input(data, size);
  const uint8_t selector = input.takeByte();
  const uint8_t mode = input.takeByte();
  const velmar::fuzz::TemporaryInputFile file(input.rest(), input.restSize(), ".zip");
  ZipBinInputStream stream(file.path());
  if (stream.isValid()) {
    (void)stream.hasEntry("0");
    velmar::fuzz::readPersistedRecord(stream, selector, mode);
    (void)stream.isValid();
  }
  return 0;
}
