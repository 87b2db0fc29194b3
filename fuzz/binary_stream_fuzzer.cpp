// Tagged binary streams: a plain tree without a template, and the engine's persisted records
// over their templates, so that their deserialize() runs on whatever the stream held.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "engine/foundation/serialization/binary_stream.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/persisted_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmar::fuzz::FuzzInput input(data, size);
  const uint8_t selector = input.takeByte();
  const uint8_t mode = input.takeByte();
  std::istringstream bytes(
      std::string(reinterpret_cast<const char*>(input.rest()), input.restSize()));
  BinaryInputStream stream(bytes);
  velmar::fuzz::readPersistedRecord(stream, selector, mode);
  (void)stream.isValid();
  return 0;
}
