// A cloud-recognition server's answers through the client's readers: the first byte chooses
// the status (initialization or recognition answer, and which status), the second the body's
// kind; the rest is the body. Recognition answers that choose a target must name one on the
// server's own https origin; the chosen target's fields are read as the client reports them.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_input.h"
#include "sdk/cloud/cloud_recognition_protocol.h"

using namespace zentavio::common_code;
using namespace zentavio::universal_sdk::cloud_protocol;

namespace {

constexpr int kStatuses[] = {200, 201, 204, 205, 302, 400, 401, 404, 500, 503, 199, 100};
constexpr const char* kBase = "https://cloud.zentavio.test:8443";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmar::fuzz::FuzzInput input(data, size);
  const uint8_t choice = input.takeByte();
  const uint8_t kind = input.takeByte();
  const std::string body(reinterpret_cast<const char*>(input.rest()), input.restSize());

  HTTPResponse response;
  response.statusCode = kStatuses[(choice >> 1) % (sizeof kStatuses / sizeof kStatuses[0])];
  switch (kind % 4) {
    case 0:
      response.body = std::make_shared<JSONResponseBody>(body);
      break;
    case 1:
      response.body = std::make_shared<TextResponseBody>(body);
      break;
    case 2:
      response.body = std::make_shared<BinaryResponseBody>(body);
      break;
    default:
      response.body = std::make_shared<ResponseBody>();
      break;
  }
  response.bodyKind = response.body->kind;

  if ((choice & 1) == 0) {
    const InitializationOutcome outcome = interpretInitializationAnswer(response, "c1");
    // Exactly one of success and error.
    if (outcome.initialized == (outcome.error != nullptr)) __builtin_trap();
    return 0;
  }
  const RecognitionOutcome outcome = interpretRecognitionAnswer(response, kBase);
  if (outcome.kind == RecognitionOutcome::Kind::FetchTarget) {
    // Never followed anywhere but the server's own origin, over TLS (the scheme in any case).
    std::string scheme = outcome.targetUrl.substr(0, 8);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "https://" || !isSameHttpsOrigin(outcome.targetUrl, kBase)) __builtin_trap();
    const RecognizedTarget target = readRecognizedTarget(outcome.target);
    if (!target.metadata.empty() && target.metadata.back() != '\n') __builtin_trap();
  }
  if ((outcome.kind == RecognitionOutcome::Kind::Failed) != (outcome.error != nullptr)) {
    __builtin_trap();
  }
  return 0;
}
