#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zentavio::common_code {

// Header names this layer looks up.
inline constexpr std::string_view kHeaderContentDescription = "Content-Description";
inline constexpr std::string_view kHeaderContentLength = "Content-Length";
inline constexpr std::string_view kHeaderContentType = "Content-Type";
inline constexpr std::string_view kHeaderDate = "Date";

// HTTP header names are case-insensitive (and HTTP/2 delivers them in lower case), so every
// header map of this layer hashes and compares names without regard to ASCII case. A name is
// stored with the spelling it first arrived in.
struct HeaderNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept;
};
struct HeaderNameEqual {
  using is_transparent = void;
  bool operator()(std::string_view left, std::string_view right) const noexcept;
};
using HeaderMap = std::unordered_map<std::string, std::string, HeaderNameHash, HeaderNameEqual>;

// The value stored under `name`, or the empty text when there is none.
std::string headerValue(const HeaderMap& headers, std::string_view name);

// Splits one raw header line (up to its first line feed) into name and value. "Name: value"
// gives the name unchanged and the value with trailing spaces, CR and LF and then leading
// spaces removed; a line without a colon (the status line) gives "status-line" and the whole
// line. A value made only of spaces, CR and LF is kept as it is. Empty input gives two empty
// texts.
std::pair<std::string, std::string> parseHeaderLine(const char* bytes, std::size_t length);

// The fields of a response whose header lines arrive one at a time (the resource loader).
// Unlike a transfer's header map, the last line with a name wins, and blank values are not
// stored.
class Header {
 public:
  virtual ~Header() = default;

  void parseLine(const char* bytes, std::size_t length);

  HeaderMap fields;
};

// Seconds since 1970-01-01 00:00 UTC of an HTTP date in the fixed form
// "Tue, 15 Nov 1994 08:12:31 GMT" (English names, two-digit day, 24-hour clock); -1 for any
// text that does not have that form. Independent of the process locale and time zone.
int64_t parseHttpDate(std::string_view text);

// The "Date" header of a response as parseHttpDate reads it; -1 when there is none.
int64_t responseDate(const HeaderMap& headers);

}  // namespace zentavio::common_code
