// Web addresses through the address check: any bytes, valid UTF-8 or not, answer true or false
// without raising, running out of stack or taking long.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sdk/network/url_validation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  (void)zentavio::common_code::isValidUrl(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
