#include "sdk/network/url_validation.h"

// GCC 12 reports libstdc++'s regex compiler as maybe using an uninitialised std::function (a
// false positive of its analysis, located in the library's headers).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <cstddef>
#include <cstdint>
#include <locale>
#include <optional>

namespace zentavio::common_code {

namespace {

// The address pattern, in ECMAScript syntax. Its class \u00a1-\uffff is meant over UTF-16;
// over char it reads as the bytes 0xA1-0xFF, so the text is mapped before matching (below).
constexpr const char* kUrlPattern =
    R"(^(?:(?:https?|ftp):\/\/)(?:\S+(?::\S*)?@)?(?:(?!(?:10|127)(?:\.\d{1,3}){3})(?!(?:169\.254|192\.168)(?:\.\d{1,3}){2})(?!172\.(?:1[6-9]|2\d|3[0-1])(?:\.\d{1,3}){2})(?:[1-9]\d?|1\d\d|2[01]\d|22[0-3])(?:\.(?:1?\d{1,2}|2[0-4]\d|25[0-5])){2}(?:\.(?:[1-9]\d?|1\d\d|2[0-4]\d|25[0-4]))|(?:(?:[a-z\u00a1-\uffff0-9]-*)*[a-z\u00a1-\uffff0-9]+)(?:\.(?:[a-z\u00a1-\uffff0-9]-*)*[a-z\u00a1-\uffff0-9]+)*(?:\.(?:[a-z\u00a1-\uffff]{2,}))\.?)(?::\d{2,5})?(?:[/?#]\S*)?$)";

// Stands for one UTF-16 unit from U+00A1 upward: inside the pattern's 0xA1-0xFF range, not
// white space, not a digit.
constexpr char kWideMarker = static_cast<char>(0xA1);
// Stands for a code point from U+0080 to U+00A0 that is not white space: outside every class
// of the pattern but \S.
constexpr char kNarrowMarker = static_cast<char>(0x80);

// ECMAScript's white space and line terminators beyond ASCII.
bool isWideWhiteSpace(uint32_t codePoint) {
  return codePoint == 0x00A0 || codePoint == 0x1680 ||
         (codePoint >= 0x2000 && codePoint <= 0x200A) || codePoint == 0x2028 ||
         codePoint == 0x2029 || codePoint == 0x202F || codePoint == 0x205F || codePoint == 0x3000 ||
         codePoint == 0xFEFF;
}

// Next code point of well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
std::optional<uint32_t> decodeUtf8(const std::string& text, std::size_t& position) {
  const auto byteAt = [&text](std::size_t index) {
    return static_cast<unsigned char>(text[index]);
  };
  const unsigned char lead = byteAt(position);
  if (lead < 0x80) {
    ++position;
    return lead;
  }
  int continuation = 0;
  uint32_t codePoint = 0;
  uint32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1, codePoint = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2, codePoint = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3, codePoint = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (position + continuation >= text.size()) return std::nullopt;
  for (int i = 1; i <= continuation; ++i) {
    const unsigned char next = byteAt(position + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    codePoint = (codePoint << 6) | (next & 0x3F);
  }
  if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return std::nullopt;
  }
  position += continuation + 1;
  return codePoint;
}

// The text as the pattern sees it, one byte per UTF-16 unit; nothing for invalid UTF-8.
std::optional<std::string> mapForPattern(const std::string& text) {
  std::string mapped;
  mapped.reserve(text.size());
  std::size_t position = 0;
  while (position < text.size()) {
    const std::optional<uint32_t> codePoint = decodeUtf8(text, position);
    if (!codePoint) return std::nullopt;
    if (*codePoint < 0x80) {
      mapped += static_cast<char>(*codePoint);
    } else if (isWideWhiteSpace(*codePoint)) {
      mapped += ' ';
    } else if (*codePoint < 0xA1) {
      mapped += kNarrowMarker;
    } else {
      mapped.append(*codePoint > 0xFFFF ? 2 : 1, kWideMarker);
    }
  }
  return mapped;
}

// Compiled once, in the classic locale. With libstdc++ the matcher simulates the automaton
// breadth-first (its polynomial mode, same answers): the pattern's nested repetitions over
// host labels take exponential time under backtracking, and backtracking recurses once per
// character.
const std::regex& urlRegex() {
  static const std::regex pattern = [] {
    std::regex compiled;
    compiled.imbue(std::locale::classic());
#ifdef __GLIBCXX__
    compiled.assign(kUrlPattern, std::regex::ECMAScript | std::regex_constants::__polynomial);
#else
    compiled.assign(kUrlPattern, std::regex::ECMAScript);
#endif
    return compiled;
  }();
  return pattern;
}

}  // namespace

bool isValidUrl(const std::string& text) {
  if (text.empty()) return false;
  try {
    const std::optional<std::string> mapped = mapForPattern(text);
    return mapped && std::regex_match(*mapped, urlRegex());
  } catch (...) {
    return false;
  }
}

}  // namespace zentavio::common_code
