// A server's answer through the network layer's body reader: the "Content-Type" value (the
// first line of the input, under a header name spelt as the first byte chooses) and the body
// (the rest) become a typed body; JSON is parsed, multipart parts are read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "sdk/network/http_response.h"

using namespace zentavio::common_code;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmar::fuzz::FuzzInput input(data, size);
  const uint8_t spelling = input.takeByte();
  const char* rest = reinterpret_cast<const char*>(input.rest());
  const std::string text(rest, input.restSize());
  const std::size_t lineFeed = text.find('\n');
  HeaderMap headers;
  if (spelling % 3 != 2) {
    headers.emplace(spelling % 3 == 0 ? "Content-Type" : "content-type", text.substr(0, lineFeed));
  }
  const std::string bodyText = lineFeed == std::string::npos ? "" : text.substr(lineFeed + 1);
  const auto body = std::make_shared<std::vector<char>>(bodyText.begin(), bodyText.end());
  const std::shared_ptr<ResponseBody> response = makeResponseBody(headers, body);
  if (auto* json = dynamic_cast<JSONResponseBody*>(response.get())) {
    (void)json->json().size();
  } else if (auto* multipart = dynamic_cast<MultipartFormResponseBody*>(response.get())) {
    std::size_t total = 0;
    for (const auto& [name, part] : multipart->parts) total += name.size() + part.data.size();
    // Every part holds at most what the body held.
    if (total > 2 * body->size() + 64 * multipart->parts.size()) __builtin_trap();
  }
  return 0;
}
