/*
 * Turns the bytes of a response into a typed body chosen by the prefix of its content type. For
 * multipart bodies, extractBoundary supplies the delimiter and the constructor walks the bytes
 * with one LineReader: it skips to the first delimiter, then alternates between collecting headers
 * and letting readPart consume the data. The reader's position and its lasting failed state are
 * what drive that loop to its end. JSON is kept as text and parsed later, on request.
 */
#include "sdk/network/http_response.h"

#include <json/reader.h>

#include <array>
#include <exception>
#include <limits>

namespace zentavio::common_code {

namespace {

// The comparison is case-sensitive, and an empty prefix matches every text.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Reads a body as lines ending at a line feed, like std::getline over a string stream: the
// last line may lack its line feed, and a read at the end fails and stays failed.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  bool failed() const { return failed_; }

  bool readLine(std::string_view& line) {
    // A body "a\n" gives the line "a" and then fails; no empty last line follows the line feed.
    if (failed_ || position_ >= text_.size()) {
      failed_ = true;
      return false;
    }
    const std::size_t lineFeed = text_.find('\n', position_);
    const std::size_t end = lineFeed == std::string_view::npos ? text_.size() : lineFeed;
    line = text_.substr(position_, end - position_);
    position_ = lineFeed == std::string_view::npos ? text_.size() : lineFeed + 1;
    return true;
  }

  // Up to `count` bytes, fewer when the body ends first.
  std::string_view readBytes(uint64_t count) {
    // position_ never exceeds the size, so this cannot wrap. Comparing before the cast keeps a
    // large count from being cut where size_t is narrower than 64 bits.
    const std::size_t available = text_.size() - position_;
    const std::size_t taken = count < available ? static_cast<std::size_t>(count) : available;
    const std::string_view bytes = text_.substr(position_, taken);
    position_ += taken;
    return bytes;
  }

  // Skips lines up to and including the next one that begins with the boundary.
  void skipPastBoundary(std::string_view boundary) {
    std::string_view line;
    while (readLine(line)) {
      if (startsWith(line, boundary)) return;
    }
  }

 private:
  // This is a view, so the bytes must outlive the reader and the lines it hands out.
  std::string_view text_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

// A "Content-Length" value as a byte count: leading decimal digits, saturating; a negative or
// non-numeric value counts as 0.
uint64_t contentLength(const std::string& value) {
  std::size_t position = 0;
  if (position < value.size() && value[position] == '+') ++position;
  uint64_t length = 0;
  for (; position < value.size() && value[position] >= '0' && value[position] <= '9'; ++position) {
    const uint64_t digit = static_cast<uint64_t>(value[position] - '0');
    // Tested before multiplying, since the product itself could wrap. After 1844674407370955161 a
    // digit 5 still fits exactly, while a 6 saturates.
    if (length > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      return std::numeric_limits<uint64_t>::max();
    }
    length = length * 10 + digit;
  }
  return length;
}

// Expects the reader just after the blank line that ended the headers. The JSON and octet-stream
// branches also consume the next delimiter line, so the caller goes on with the headers of the
// following part.
BodyPart readPart(HeaderMap headers, LineReader& reader, const std::string& boundary) {
  BodyPart part;
  const std::string contentType = headerValue(headers, kHeaderContentType);
  if (startsWith(contentType, kContentTypeJson)) {
    std::string_view line;
    while (reader.readLine(line) && !startsWith(line, boundary)) {
      part.data.insert(part.data.end(), line.begin(), line.end());
    }
  } else if (startsWith(contentType, kContentTypeOctetStream)) {
    const std::string_view encoded =
        reader.readBytes(contentLength(headerValue(headers, kHeaderContentLength)));
    part.data.assign(encoded.begin(), encoded.end());
    decodeBase64InPlace(part.data);
    // The length may stop before the line feed or short of the data, so whatever is left is
    // skipped up to the delimiter.
    reader.skipPastBoundary(boundary);
  }
  // Moved last, because the lookups above still read the map.
  part.headers = std::move(headers);
  return part;
}

}  // namespace

const Json::Value& JSONResponseBody::json() {
  if (value.isNull()) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // Parsing into a local keeps the remains of a failed parse out of value, where anything but
    // null would count as the finished result.
    Json::Value parsed;
    try {
      // The reader throws past its nesting limit.
      if (reader->parse(text.data(), text.data() + text.size(), &parsed, nullptr)) {
        value = std::move(parsed);
      }
    } catch (const std::exception&) {
    }
  }
  return value;
}

MultipartFormResponseBody::MultipartFormResponseBody(
    int32_t kind, const std::shared_ptr<std::vector<char>>& bytes, const std::string& boundary)
    : ResponseBody(kind) {
  if (!bytes) return;
  LineReader reader(std::string_view(bytes->data(), bytes->size()));
  reader.skipPastBoundary(boundary);
  if (reader.failed()) return;  // no delimiter: no parts, and nothing damaged
  int unnamedCount = 0;
  while (!reader.failed()) {
    HeaderMap headers;
    std::string_view line;
    if (!reader.readLine(line)) break;
    while (!line.empty()) {
      // A delimiter where headers are expected closes an empty part.
      if (startsWith(line, boundary)) {
        headers.clear();
      } else {
        auto [name, value] = parseHeaderLine(line.data(), line.size());
        // emplace keeps the first of two headers with the same name, unlike Header::parseLine.
        headers.emplace(std::move(name), std::move(value));
      }
      // When the body ends inside a header block, the headers gathered so far still make a part.
      if (!reader.readLine(line)) break;
    }
    if (headers.empty()) continue;
    // Checked before the part is read: with 256 parts stored, the next block that has headers
    // discards them all, even if its name is already taken.
    if (parts.size() >= kMaxParts) {
      parts.clear();
      error = "The multipart body holds more than " + std::to_string(kMaxParts) + " parts";
      return;
    }
    std::string name = headerValue(headers, kHeaderContentDescription);
    if (name.empty()) name = "unnamed-" + std::to_string(unnamedCount++);
    BodyPart part = readPart(std::move(headers), reader, boundary);
    // A taken name leaves the map unchanged, but the part has been read by then, so the reader is
    // already past it.
    parts.emplace(std::move(name), std::move(part));
  }
  if (parts.empty()) error = "The multipart body holds delimiters but no part";
}

std::string responseBodyError(const ResponseBody& body) {
  if (body.kind != kBodyKindMultipart) return {};
  // kind is a public field and does not prove the type, so the result of the cast is checked.
  const auto* multipart = dynamic_cast<const MultipartFormResponseBody*>(&body);
  return multipart != nullptr ? multipart->error : std::string();
}

std::shared_ptr<ResponseBody> makeResponseBody(const HeaderMap& headers,
                                               const std::shared_ptr<std::vector<char>>& bytes) {
  const std::string contentType = headerValue(headers, kHeaderContentType);
  // The text, JSON and binary bodies own a copy of the bytes; a null pointer counts as an empty
  // body.
  const auto text = [&bytes] {
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  };
  if (startsWith(contentType, kContentTypeMultipartMixed)) {
    return std::make_shared<MultipartFormResponseBody>(kBodyKindMultipart, bytes,
                                                       extractBoundary(contentType));
  }
  if (startsWith(contentType, kContentTypeJson)) return std::make_shared<JSONResponseBody>(text());
  if (startsWith(contentType, kContentTypeTextHtml)) {
    return std::make_shared<TextResponseBody>(text());
  }
  if (startsWith(contentType, kContentTypeOctetStream)) {
    return std::make_shared<BinaryResponseBody>(text());
  }
  return std::make_shared<ResponseBody>(kBodyKindNone);
}

std::string extractBoundary(const std::string& contentType) {
  std::size_t segmentBegin = 0;
  // Without a further semicolon segmentEnd is the size, so segmentBegin becomes size + 1 and the
  // loop ends. "multipart/mixed; boundary=XYZ" is cut into "multipart/mixed", which has no equals
  // sign, and " boundary=XYZ", which gives "--XYZ".
  while (segmentBegin <= contentType.size()) {
    std::size_t segmentEnd = contentType.find(';', segmentBegin);
    if (segmentEnd == std::string::npos) segmentEnd = contentType.size();
    const std::string_view segment =
        std::string_view(contentType).substr(segmentBegin, segmentEnd - segmentBegin);
    const std::size_t equals = segment.find('=');
    if (equals != std::string_view::npos) {
      std::string_view key = segment.substr(0, equals);
      while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
      std::string_view value = segment.substr(equals + 1);
      value = value.substr(0, value.find('\n'));
      if (key == "boundary") {
        while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
        return "--" + std::string(value);
      }
    }
    segmentBegin = segmentEnd + 1;
  }
  return {};
}

void decodeBase64InPlace(std::vector<char>& data) {
  static constexpr std::array<int8_t, 256> kValues = [] {
    std::array<int8_t, 256> values{};
    values.fill(-1);
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
      values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
    return values;
  }();
  // Six bits per alphabet character; a byte is written whenever eight have gathered, so the
  // output never overtakes the input.
  uint32_t bits = 0;
  int bitCount = 0;
  std::size_t written = 0;
  for (const char c : data) {
    const int8_t value = kValues[static_cast<unsigned char>(c)];
    if (value < 0) continue;
    // At most 6 bits wait from earlier characters, so the count peaks at 12. For "TWFu", T is 19
    // and W is 22: 19 * 64 + 22 = 1238, and 1238 >> 4 = 77, the letter M, with 4 bits left over.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      data[written++] = static_cast<char>((bits >> bitCount) & 0xFF);
    }
  }
  // Fewer than eight leftover bits are dropped: the last T of "TWFuT" gives nothing.
  data.resize(written);
}

}  // namespace zentavio::common_code
