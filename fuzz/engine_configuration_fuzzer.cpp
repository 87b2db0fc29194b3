// JSON engine configuration documents, applied to every registered configuration set.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "engine/configuration/load_engine_configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::istringstream document(std::string(reinterpret_cast<const char*>(data), size));
  (void)velmar::loadEngineConfiguration(document);
  return 0;
}
