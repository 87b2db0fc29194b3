#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

#include "sdk/core/types/error.h"
#include "sdk/network/http_header.h"
#include "sdk/network/http_response.h"

namespace zentavio::universal_sdk {

// What the cloud-recognition client sends to and reads from its server: addresses, headers, the
// SDK description, and the interpretation of each answer. Pure functions, so any thread may
// call them.
namespace cloud_protocol {

inline constexpr int32_t kErrorCode = 1001;
inline constexpr const char* kErrorDomain = "com.zentavio.cloud_recognition_service";
inline constexpr const char* kServerErrorDomain = "com.zentavio.cloud_recognition_server";
inline constexpr const char* kMissingGroupMessage =
    "The GroudID is missing and the request can't be performed";
inline constexpr const char* kServerErrorMessage = "Internal cloud recognition server error occured";
inline constexpr const char* kNotParsableMessage =
    "Received server response is not parsable. Please contact Zentavio support for more "
    "information.";
inline constexpr const char* kNoConnectionPrefix = "Network connection could not be established. ";
// Seconds to connect for the initialization; the other requests keep the layer's default.
inline constexpr int64_t kInitializationConnectTimeout = 10;
// The uploaded image's width; its height keeps the frame's aspect ratio.
inline constexpr int32_t kJpegWidth = 640;

// The two request addresses of a client; both empty when the group identifier is.
struct Addresses {
  std::string initialization;
  std::string recognition;
};
Addresses makeAddresses(const std::string& baseAddress, const std::string& groupId,
                        const std::string& targetCollectionId);

// The "X-SDK-VERSION" value: compact one-line JSON in key order, no final line feed.
std::string sdkDescription(const std::string& osName, const std::string& osVersion,
                           const std::string& extension, const std::string& sdkVersion);

common_code::HeaderMap initializationHeaders(const std::string& clientToken,
                                             const std::string& description);
common_code::HeaderMap recognitionHeaders(const std::string& clientToken,
                                          const std::string& description);

// 640 x (640 / (width / height)), in single precision, truncated.
int32_t jpegHeightFor(int32_t frameWidth, int32_t frameHeight);

// The client's errors (code 1001, the client's domain).
std::unique_ptr<sdk::Error> makeError(const std::string& message,
                                      std::unique_ptr<sdk::Error> underlying = nullptr);
std::unique_ptr<sdk::Error> missingGroupError();
// A failed transfer: the network error's message (after `prefix`) and a copy of it beneath.
std::unique_ptr<sdk::Error> transferError(const sdk::Error& networkError,
                                          const std::string& prefix = {});

// The outcome of an initialization answer: initialized, or the failure's error.
struct InitializationOutcome {
  bool initialized = false;
  std::unique_ptr<sdk::Error> error;
};
InitializationOutcome interpretInitializationAnswer(const common_code::HTTPResponse& response,
                                                    const std::string& targetCollectionId);

// What a recognition or target-fetch answer asks the client to do.
struct RecognitionOutcome {
  enum class Kind {
    Nothing,        // dropped: no callable is called
    FetchTarget,    // `target` is the best target; fetch `target["url"]`
    Recognized,     // the fetched target data is in `targetData`
    NotRecognized,  // status 204
    Failed,         // `error`
  };
  Kind kind = Kind::Nothing;
  Json::Value target;
  std::string targetUrl;
  std::string targetData;
  std::unique_ptr<sdk::Error> error;
};
// `serverBaseAddress` bounds where a target may be fetched from: its scheme (https), host and
// port. A chosen target whose "url" lies elsewhere fails with the not-parsable error.
RecognitionOutcome interpretRecognitionAnswer(const common_code::HTTPResponse& response,
                                              const std::string& serverBaseAddress);

// The target's fields as the client reports them; a field that is absent or of an unusable
// type keeps its default.
struct RecognizedTarget {
  std::string name;
  int32_t rating = 0;
  int32_t physicalHeight = -1;
  std::string metadata;    // compact JSON and a line feed, or empty
  std::string experience;  // the same
};
RecognizedTarget readRecognizedTarget(const Json::Value& target);

// Compact one-line JSON of a value (no final line feed).
std::string compactJson(const Json::Value& value);

// True when `url` is an https address on the same host and port as `baseAddress`.
bool isSameHttpsOrigin(const std::string& url, const std::string& baseAddress);

}  // namespace cloud_protocol
}  // namespace zentavio::universal_sdk
