#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sdk/network/http_header.h"
#include "sdk/network/network_request.h"

namespace zentavio::common_code {

// Content types; a response's "Content-Type" is matched by prefix, so parameters may follow.
inline constexpr std::string_view kContentTypeOctetStream = "application/octet-stream";
inline constexpr std::string_view kContentTypeJpeg = "image/jpeg";
inline constexpr std::string_view kContentTypeJson = "application/json";
inline constexpr std::string_view kContentTypeMultipartMixed = "multipart/mixed";
inline constexpr std::string_view kContentTypeTextPlain = "text/plain";
inline constexpr std::string_view kContentTypeTextHtml = "text/html";
inline constexpr std::string_view kContentTypeUnknown = "unknown";

// Body kinds; 0 and 3 are never produced.
inline constexpr int32_t kBodyKindText = 1;
inline constexpr int32_t kBodyKindJson = 2;
inline constexpr int32_t kBodyKindMultipart = 4;
inline constexpr int32_t kBodyKindBinary = 5;
inline constexpr int32_t kBodyKindNone = 6;

// A response body by kind. The base, kind 6, holds nothing: the body of a content type this
// layer does not read.
class ResponseBody {
 public:
  explicit ResponseBody(int32_t kind = kBodyKindNone) : kind(kind) {}
  virtual ~ResponseBody() = default;

  int32_t kind;
};

// Kind 1 ("text/html"): the bytes as text.
class TextResponseBody : public ResponseBody {
 public:
  explicit TextResponseBody(std::string text)
      : ResponseBody(kBodyKindText), text(std::move(text)) {}
  std::string text;
};

// Kind 2 ("application/json"): the bytes, parsed on first use.
class JSONResponseBody : public ResponseBody {
 public:
  explicit JSONResponseBody(std::string text)
      : ResponseBody(kBodyKindJson), text(std::move(text)) {}

  // The parsed value: strict JSON (no comments) whose root is an object or an array. A text
  // that does not parse gives the null value, and the next call tries again. One thread at
  // a time.
  const Json::Value& json();

  std::string text;
  Json::Value value;
};

// Kind 4 ("multipart/mixed"): the parts by name. Lines end at a line feed (a carriage return
// before it stays part of the line). A part's name is its "Content-Description", else
// "unnamed-N" counting the unnamed parts; a second part with a taken name is dropped. JSON
// parts hold their lines joined without separators; octet-stream parts hold the
// base64-decoded bytes of their "Content-Length" (at most what is left of the body, a
// negative or non-numeric length reads nothing); parts of other types hold no data, and the
// lines after their headers are read as the next part's headers. A blank header block, or a
// delimiter where headers are expected, makes no part. A body past kMaxParts parts, or one
// whose delimiters enclose no part at all, is damaged: `error` says why and `parts` is empty.
class MultipartFormResponseBody : public ResponseBody {
 public:
  static constexpr std::size_t kMaxParts = 256;

  MultipartFormResponseBody(int32_t kind, const std::shared_ptr<std::vector<char>>& bytes,
                            const std::string& boundary);

  std::unordered_map<std::string, BodyPart> parts;
  std::string error;  // empty when the body was read
};

// Why a body made by makeResponseBody is damaged; empty when it is not.
std::string responseBodyError(const ResponseBody& body);

// Kind 5 ("application/octet-stream"): the bytes.
class BinaryResponseBody : public ResponseBody {
 public:
  explicit BinaryResponseBody(std::string data)
      : ResponseBody(kBodyKindBinary), data(std::move(data)) {}
  std::string data;
};

// What a transfer answered: the HTTP status (0 when none arrived), the transfer's total time
// in seconds (0 for connections), the "Date" header in seconds since 1970 UTC (-1 when absent
// or unreadable) and the typed body.
struct HTTPResponse {
  int32_t statusCode = 0;
  double totalTime = 0.0;
  int64_t date = -1;
  int32_t bodyKind = kBodyKindNone;
  std::shared_ptr<ResponseBody> body;
};

// The body of a transfer, by the prefix of its "Content-Type": multipart/mixed, JSON, HTML
// text, octet-stream, and kind 6 without content for anything else or no header.
std::shared_ptr<ResponseBody> makeResponseBody(const HeaderMap& headers,
                                               const std::shared_ptr<std::vector<char>>& bytes);

// "--" and the "boundary" parameter of a "Content-Type" value (quotes kept), or empty.
std::string extractBoundary(const std::string& contentType);

// Decodes base64 (standard alphabet) in place. Padding and every character outside the
// alphabet (line breaks of MIME base64 among them) give no bits. Differs from the engine's
// decodeBase64, which decodes characters outside the alphabet as 0.
void decodeBase64InPlace(std::vector<char>& data);

}  // namespace zentavio::common_code
