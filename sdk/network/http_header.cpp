/*
 * Splits raw response header lines into names and values, and turns HTTP date text into seconds
 * since 1970. Header maps fold ASCII case both when hashing and when comparing, through the same
 * toLowerAscii, so the two must change together. parseLine hands its bytes to parseHeaderLine and
 * stores the result in fields, while responseDate looks up the date text and passes it to
 * parseHttpDate. The date readers share one position that moves forward as pieces match, so they
 * must be called in the order of the text.
 */
#include "sdk/network/http_header.h"

#include <array>

namespace zentavio::common_code {

namespace {

constexpr char toLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equalIgnoringCase(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (toLowerAscii(left[i]) != toLowerAscii(right[i])) return false;
  }
  return true;
}

bool isBlankCharacter(char c) { return c == ' ' || c == '\r' || c == '\n'; }

// Reads 1 to maxDigits decimal digits at `position`; false when there is none.
bool readNumber(std::string_view text, std::size_t& position, int maxDigits, int& value) {
  value = 0;
  int digits = 0;
  while (position < text.size() && digits < maxDigits && text[position] >= '0' &&
         text[position] <= '9') {
    value = value * 10 + (text[position] - '0');
    ++position;
    ++digits;
  }
  return digits > 0;
}

// At the end of the text substr gives an empty view, so a literal that is cut off fails and the
// position stays put.
bool readLiteral(std::string_view text, std::size_t& position, std::string_view literal) {
  if (text.substr(position, literal.size()) != literal) return false;
  position += literal.size();
  return true;
}

// Index of the three-letter English name at `position` in `names`, or -1.
template <std::size_t N>
int readName(std::string_view text, std::size_t& position,
             const std::array<std::string_view, N>& names) {
  if (position + 3 > text.size()) return -1;
  const std::string_view candidate = text.substr(position, 3);
  for (std::size_t i = 0; i < N; ++i) {
    if (equalIgnoringCase(candidate, names[i])) {
      position += 3;
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool isLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1-12).
int64_t daysFromCivil(int64_t year, int month, int day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end.
  year -= month <= 2 ? 1 : 0;
  // Taking 399 off a negative year makes the division round down: -1 gives era -1 and yearOfEra
  // 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  // With March as month 0, November is 8: 15 November gives (153 * 8 + 2) / 5 + 14 = 259.
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

}  // namespace

std::size_t HeaderNameHash::operator()(std::string_view name) const noexcept {
  // FNV-1a over the lower-cased bytes.
  std::size_t hash = 14695981039346656037ull;
  for (const char c : name) {
    // Without the unsigned cast a byte above 0x7F could be sign-extended and flip the high bits of
    // the hash.
    hash ^= static_cast<unsigned char>(toLowerAscii(c));
    hash *= 1099511628211ull;
  }
  return hash;
}

bool HeaderNameEqual::operator()(std::string_view left, std::string_view right) const noexcept {
  return equalIgnoringCase(left, right);
}

std::string headerValue(const HeaderMap& headers, std::string_view name) {
  const auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

std::pair<std::string, std::string> parseHeaderLine(const char* bytes, std::size_t length) {
  if (bytes == nullptr || length == 0) return {};
  std::string_view line(bytes, length);
  const std::size_t lineFeed = line.find('\n');
  if (lineFeed != std::string_view::npos) line = line.substr(0, lineFeed);

  std::string name;
  std::string value;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    name = "status-line";
    value = std::string(line);
  } else {
    name = std::string(line.substr(0, colon));
    value = std::string(line.substr(colon + 1));
  }
  bool onlyBlanks = true;
  for (const char c : value) onlyBlanks = onlyBlanks && isBlankCharacter(c);
  // A value of blanks alone skips the trimming and so stays distinct from an empty one.
  if (!onlyBlanks) {
    std::size_t end = value.size();
    while (end > 0 && isBlankCharacter(value[end - 1])) --end;
    std::size_t begin = 0;
    while (begin < end && value[begin] == ' ') ++begin;
    value = value.substr(begin, end - begin);
  }
  return {std::move(name), std::move(value)};
}

void Header::parseLine(const char* bytes, std::size_t length) {
  auto [name, value] = parseHeaderLine(bytes, length);
  bool onlyBlanks = true;
  for (const char c : value) onlyBlanks = onlyBlanks && isBlankCharacter(c);
  // Returning before the erase lets an earlier value of the same name survive a later blank line.
  if (onlyBlanks) return;
  // The last line wins, under the spelling it came with.
  fields.erase(name);
  // emplace leaves an existing entry alone, so without the erase the first line would win.
  fields.emplace(std::move(name), std::move(value));
}

int64_t parseHttpDate(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr std::array<int, 12> kMonthDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  std::size_t position = 0;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  // The weekday has to be a known name but is not compared with the date.
  if (readName(text, position, kDays) < 0 || !readLiteral(text, position, ", ") ||
      !readNumber(text, position, 2, day) || !readLiteral(text, position, " ")) {
    return -1;
  }
  // A failed read gives -1, which becomes 0 here, so the months run from 1 to 12.
  const int month = readName(text, position, kMonths) + 1;
  if (month == 0 || !readLiteral(text, position, " ") || !readNumber(text, position, 4, year) ||
      !readLiteral(text, position, " ") || !readNumber(text, position, 2, hour) ||
      !readLiteral(text, position, ":") || !readNumber(text, position, 2, minute) ||
      !readLiteral(text, position, ":") || !readNumber(text, position, 2, second) ||
      !readLiteral(text, position, " GMT") || position != text.size()) {
    return -1;
  }
  const int monthDays = kMonthDays[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0);
  // readNumber takes no sign, so upper bounds are enough for the time; second 60 lets a leap
  // second through.
  if (day < 1 || day > monthDays || hour > 23 || minute > 59 || second > 60) return -1;
  // 15 Nov 1994 is day 9084, so 08:12:31 gives 9084 * 86400 + 28800 + 720 + 31 = 784887151.
  return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

int64_t responseDate(const HeaderMap& headers) {
  const auto found = headers.find(kHeaderDate);
  return found == headers.end() ? -1 : parseHttpDate(found->second);
}

}  // namespace zentavio::common_code
