// Header lines and dates as a server sends them: the line parser of transfers and of the
// resource loader's Header, the case-insensitive header map, and the date reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sdk/network/http_header.h"

using namespace zentavio::common_code;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const auto [name, value] = parseHeaderLine(text, size);
  if (name.size() + value.size() > size + 11) __builtin_trap();  // "status-line" at most
  HeaderMap headers;
  headers.emplace(name, value);
  Header header;
  header.parseLine(text, size);
  (void)parseHttpDate(std::string(text, size));
  (void)responseDate(headers);
  (void)headerValue(header.fields, name);
  return 0;
}
