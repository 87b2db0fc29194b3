/*
 * Builds the addresses, headers and errors of the cloud recognition exchange and turns the
 * server's answers into outcomes. It sends nothing itself: a caller passes in an HTTP response and
 * gets back a result to act on. The initialization answer becomes success or an error; the
 * recognition answer may carry the target's data directly or name an address to fetch it from.
 * JSON from the server is read through small helpers that replace missing or wrongly typed values
 * with fallbacks.
 */
#include "sdk/cloud/cloud_recognition_protocol.h"

#include <json/writer.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

namespace zentavio::universal_sdk::cloud_protocol {
namespace {

// Returns a reference into the object, or to a shared null value when the name is absent or the
// value is not an object. Callers can therefore read missing members without checks, but must keep
// the object alive while they use the result.
const Json::Value& member(const Json::Value& object, const char* name) {
  static const Json::Value kNull;
  if (!object.isObject()) return kNull;
  const Json::Value* found = object.find(name, name + std::char_traits<char>::length(name));
  return found != nullptr ? *found : kNull;
}

bool hasMember(const Json::Value& object, const char* name) {
  // A member that is present with the value null counts here, while member() gives null for both
  // cases.
  return object.isObject() && object.isMember(name);
}

// Text of a string, number or boolean; `fallback` for anything else (absent, null, arrays and
// objects), which jsoncpp would refuse to convert.
std::string textOf(const Json::Value& value, const std::string& fallback) {
  if (value.isString() || value.isNumeric() || value.isBool()) return value.asString();
  return fallback;
}

int32_t intOf(const Json::Value& value, int32_t fallback) {
  // A number with a fraction or one beyond 32 bits gives the fallback, where asInt() would throw
  // for a value out of range.
  return value.isInt() ? value.asInt() : fallback;
}

double scoreOf(const Json::Value& target) {
  const Json::Value& score = member(target, "score");
  return score.isNumeric() ? score.asDouble() : 0.0;
}

// A whole decimal integer (optional sign) that fits 32 bits; otherwise 0.
int32_t decimalOf(const std::string& text) {
  int32_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // std::from_chars accepts a minus sign but not a plus sign, so the plus is stepped over.
  if (first != last && *first == '+') ++first;
  const auto [end, error] = std::from_chars(first, last, value);
  // Text left over after the digits makes the result 0: "12" gives 12, while "12a" and "3.5" give
  // 0. A value that overflows sets the error and gives 0 too.
  return error == std::errc() && end == last && first != last ? value : 0;
}

std::string jsonLine(const Json::Value& object, const char* name) {
  // An absent member gives an empty string, but one holding null gives "null" and a line break.
  return hasMember(object, name) ? compactJson(member(object, name)) + "\n" : std::string();
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Host and port of an https address without user information; false for anything else.
bool httpsAuthority(const std::string& url, std::string& host, std::string& port) {
  constexpr std::string_view kScheme = "https://";
  // The scheme is compared without regard to case, and something must follow it.
  if (url.size() <= kScheme.size() || lowerCase(url.substr(0, kScheme.size())) != kScheme) {
    return false;
  }
  for (const char c : url) {
    // Spaces, control characters and backslashes are refused, since URL parsers differ in how they
    // treat them and could find another host than this code does.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '\\') return false;
  }
  const std::size_t begin = kScheme.size();
  // The authority ends at the first slash, question mark or hash; without one it runs to the end
  // of the address.
  const std::size_t end = url.find_first_of("/?#", begin);
  const std::string authority = url.substr(begin, end == std::string::npos ? end : end - begin);
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  std::size_t colon = authority.rfind(':');
  if (authority.front() == '[') {  // a bracketed IPv6 literal
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    // Colons within the brackets belong to the address, so the search starts at the closing one.
    // In "[::1]:8443" the bracket closes at index 4 and the port's colon must be at 5.
    colon = authority.find(':', close);
    if (colon != std::string::npos && colon != close + 1) return false;
  }
  host = lowerCase(authority.substr(0, colon));
  // Without a colon the https default applies, so an address that spells out 443 compares equal to
  // one that leaves it out.
  port = colon == std::string::npos ? "443" : authority.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Leading zeros go, so "0443" becomes "443". The limit of size minus one keeps the last digit:
  // "000" becomes "0", not an empty string.
  port.erase(0, std::min(port.find_first_not_of('0'), port.size() - 1));
  return !host.empty();
}

std::unique_ptr<sdk::Error> serverError(int32_t status, const std::string& message,
                                        const std::string& body) {
  // Two levels: the inner error holds the HTTP status and the body, and the outer one, from
  // makeError(), holds the message under the SDK's own code and domain.
  return makeError(message, std::make_unique<sdk::Error>(status, kServerErrorDomain, body));
}

std::string initializationFailure(const Json::Value& body, const std::string& collectionId) {
  std::string text = "CloudTracker could not initialize target collection '" + collectionId + "'.";
  // With a code of 404 and a reason of NotFound, this part reads "404 - NotFound. " followed by
  // the server's message. Missing fields become 0 or empty text.
  text += "  --  Underlaying error: " + std::to_string(intOf(member(body, "code"), 0)) + " - " +
          textOf(member(body, "reason"), "") + ". " + textOf(member(body, "message"), "") +
          "Causes: ";
  const Json::Value& causes = member(body, "cause");
  if (causes.isArray()) {
    for (Json::ArrayIndex i = 0; i < causes.size(); ++i) {
      const Json::Value& cause = causes[i];
      // Entries that are not objects are left out, but the numbering follows the array: if entry 0
      // is skipped, the first cause shown is number 1.
      if (!cause.isObject()) continue;
      text += " -- cause " + std::to_string(i) + " - " +
              textOf(member(cause, "item"), "missing item") + ": " +
              textOf(member(cause, "value"), "no value") + " --";
    }
  }
  text += " See " + textOf(member(body, "moreInfo"), "") + " for more information.";
  return text;
}

}  // namespace

Addresses makeAddresses(const std::string& baseAddress, const std::string& groupId,
                        const std::string& targetCollectionId) {
  // Without a group id both addresses stay empty.
  if (groupId.empty()) return {};
  // The parts are joined as given, without escaping; a slash at the end of baseAddress would be
  // doubled.
  const std::string prefix = baseAddress + "/v4/g/" + groupId + "/i/" + targetCollectionId + "/";
  return {prefix + "initialization?response=v2", prefix + "recognition?response=v2"};
}

std::string sdkDescription(const std::string& osName, const std::string& osVersion,
                           const std::string& extension, const std::string& sdkVersion) {
  Json::Value description(Json::objectValue);
  // Indexing a missing name creates it, so the nested objects need no set-up of their own.
  description["device"]["os"]["name"] = osName;
  description["device"]["os"]["version"] = osVersion;
  description["sdk"]["extension"] = extension;
  description["sdk"]["type"] = "universal";
  description["sdk"]["version"] = sdkVersion;
  return compactJson(description);
}

common_code::HeaderMap initializationHeaders(const std::string& clientToken,
                                             const std::string& description) {
  common_code::HeaderMap headers;
  headers.emplace("X-Token", clientToken);
  headers.emplace("X-SDK-VERSION", description);
  return headers;
}

common_code::HeaderMap recognitionHeaders(const std::string& clientToken,
                                          const std::string& description) {
  // A recognition request carries the same token and description headers and adds the type of its
  // image body.
  common_code::HeaderMap headers = initializationHeaders(clientToken, description);
  headers.emplace("Content-Type", "image/jpeg");
  return headers;
}

int32_t jpegHeightFor(int32_t frameWidth, int32_t frameHeight) {
  // Keeps the division below away from zero; 0 tells the caller that there is no usable height.
  if (frameWidth <= 0 || frameHeight <= 0) return 0;
  const float ratio = static_cast<float>(frameWidth) / static_cast<float>(frameHeight);
  // Keeps the frame's proportions at the fixed width, dropping the fraction: a 1280 by 640 frame
  // has ratio 2 and gets half of kJpegWidth. A frame wider than kJpegWidth times its height gives
  // 0.
  return static_cast<int32_t>(static_cast<float>(kJpegWidth) / ratio);
}

std::unique_ptr<sdk::Error> makeError(const std::string& message,
                                      std::unique_ptr<sdk::Error> underlying) {
  // Takes ownership of the underlying error, which may be null when there is no deeper cause.
  return std::make_unique<sdk::Error>(kErrorCode, kErrorDomain, message, std::move(underlying));
}

std::unique_ptr<sdk::Error> missingGroupError() { return makeError(kMissingGroupMessage); }

std::unique_ptr<sdk::Error> transferError(const sdk::Error& networkError,
                                          const std::string& prefix) {
  // The network error is copied, so the caller keeps its own.
  return makeError(prefix + networkError.getMessage(), std::make_unique<sdk::Error>(networkError));
}

std::string compactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // Empty indentation makes jsoncpp write everything on one line, which lets jsonLine() end the
  // text with a single line break.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

InitializationOutcome interpretInitializationAnswer(const common_code::HTTPResponse& response,
                                                    const std::string& targetCollectionId) {
  InitializationOutcome outcome;
  const int32_t status = response.statusCode;
  // Success rests on the status alone; the body is not looked at.
  if (status >= 200 && status <= 204) {
    outcome.initialized = true;
    return outcome;
  }
  // Takes what is left below 400, such as 205 or a redirect like 302, and reports the code without
  // reading the body.
  if (status < 400) {
    outcome.error = makeError("Unable to load target collection with id '" + targetCollectionId +
                              "'. The server responded with code '" + std::to_string(status) +
                              "'.");
    return outcome;
  }
  // Stays in place when there is no body or its kind is neither JSON nor text.
  std::string message = "Received unknown server response while initializing the target collection";
  if (response.body && response.bodyKind == common_code::kBodyKindJson) {
    // The cast is unchecked: bodyKind must name the body's real type.
    auto* json = static_cast<common_code::JSONResponseBody*>(response.body.get());
    const Json::Value& value = json->json();
    message = value.isObject()
                  ? initializationFailure(value, targetCollectionId)
                  : "CloudTracker target collection initialization received invalid JSON "
                    "response. Please contact Zentavio support for more information.";
  } else if (response.body && response.bodyKind == common_code::kBodyKindText) {
    message = static_cast<const common_code::TextResponseBody*>(response.body.get())->text;
  }
  outcome.error = makeError(message);
  return outcome;
}

RecognitionOutcome interpretRecognitionAnswer(const common_code::HTTPResponse& response,
                                              const std::string& serverBaseAddress) {
  RecognitionOutcome outcome;
  const int32_t status = response.statusCode;
  const bool jsonBody = response.body && response.bodyKind == common_code::kBodyKindJson;
  if (status >= 400) {
    // An error status without a JSON body returns the outcome as constructed, with no error set
    // here.
    if (!jsonBody) return outcome;
    auto* json = static_cast<common_code::JSONResponseBody*>(response.body.get());
    outcome.kind = RecognitionOutcome::Kind::Failed;
    // The body's text is passed on when it parsed to an object; otherwise the error says that it
    // was not parsable and carries no body.
    outcome.error = json->json().isObject()
                        ? serverError(status, kServerErrorMessage, json->text)
                        : serverError(status, kNotParsableMessage, "");
    return outcome;
  }
  if (status == 204) {
    outcome.kind = RecognitionOutcome::Kind::NotRecognized;
    return outcome;
  }
  if (status != 200 || !response.body) return outcome;
  // A binary body is the target's data itself, so no further fetch is needed.
  if (response.bodyKind == common_code::kBodyKindBinary) {
    outcome.kind = RecognitionOutcome::Kind::Recognized;
    outcome.targetData =
        static_cast<const common_code::BinaryResponseBody*>(response.body.get())->data;
    return outcome;
  }
  if (!jsonBody) return outcome;
  const Json::Value& value = static_cast<common_code::JSONResponseBody*>(response.body.get())->json();
  if (!value.isObject()) {
    // Unparsable, nested past the reader's limit, or not an object: the application hears of it.
    outcome.kind = RecognitionOutcome::Kind::Failed;
    outcome.error = serverError(status, kNotParsableMessage, "");
    return outcome;
  }
  const Json::Value& targets = member(value, "targets");
  // An object without a filled targets array returns the outcome as constructed, not as a failure.
  if (!targets.isArray() || targets.empty()) return outcome;
  Json::ArrayIndex best = 0;
  // Starting from the first entry, not from zero, lets a list with only negative scores still have
  // a best one.
  double bestScore = scoreOf(targets[0]);
  for (Json::ArrayIndex i = 1; i < targets.size(); ++i) {
    const double score = scoreOf(targets[i]);
    // A strict comparison keeps the earlier entry on a tie: scores 0.4, 0.9, 0.9 choose index 1. A
    // missing score counts as 0.
    if (score > bestScore) {
      best = i;
      bestScore = score;
    }
  }
  const Json::Value& target = targets[best];
  // A target that is not an object gives an empty address here and is turned down below.
  const std::string url = textOf(member(target, "url"), "");
  // The target's data comes from the recognition server only, over TLS.
  if (!target.isObject() || !isSameHttpsOrigin(url, serverBaseAddress)) {
    outcome.kind = RecognitionOutcome::Kind::Failed;
    outcome.error = serverError(status, kNotParsableMessage, "");
    return outcome;
  }
  // The caller still has to fetch the data from targetUrl; target keeps the JSON entry that
  // describes it.
  outcome.kind = RecognitionOutcome::Kind::FetchTarget;
  outcome.target = target;
  outcome.targetUrl = url;
  return outcome;
}

RecognizedTarget readRecognizedTarget(const Json::Value& target) {
  RecognizedTarget result;
  result.name = textOf(member(target, "name"), "");
  // Going through text accepts the rating both as the number 3 and as the string "3".
  result.rating = decimalOf(textOf(member(target, "rating"), "0"));
  // -1 marks a height that is absent or not a 32-bit integer.
  result.physicalHeight = intOf(member(target, "physicalHeight"), -1);
  result.metadata = jsonLine(target, "metadata");
  result.experience = jsonLine(target, "experience");
  return result;
}

bool isSameHttpsOrigin(const std::string& url, const std::string& baseAddress) {
  std::string host, port, baseHost, basePort;
  return httpsAuthority(url, host, port) && httpsAuthority(baseAddress, baseHost, basePort) &&
         host == baseHost && port == basePort;
}

}  // namespace zentavio::universal_sdk::cloud_protocol
