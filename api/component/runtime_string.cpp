/*
 * Converts text between UTF-16 and UTF-8 one code point at a time. Each direction decodes from its
 * input, substitutes U+FFFD for what cannot be decoded and passes the result to the append helper
 * of the other encoding. The helpers check nothing themselves, so the loops must hand them only
 * valid code points that are not surrogates.
 */
#include "api/component/runtime_string.h"

namespace zentavio::component {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Picks the shortest form by range. U+20AC takes three bytes: its top four bits give 0xE2, then
// two groups of six bits give 0x82 and 0xAC.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void appendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    // The remaining 20 bits are split ten and ten. U+1F600 leaves 0xF600, which gives 0xD800 +
    // 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

bool isHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::string utf16ToUtf8(std::u16string_view text) {
  const std::size_t end = text.find(u'\0');
  if (end != std::u16string_view::npos) text = text.substr(0, end);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (isHighSurrogate(c)) {
      if (i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
        c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
      } else {
        // Only the high half is consumed, so the next unit is examined afresh: 0xD83D followed by
        // y gives U+FFFD and then y.
        c = kReplacement;
      }
    } else if (isLowSurrogate(c)) {
      c = kReplacement;
    }
    appendUtf8(out, c);
  }
  return out;
}

// Each maximal ill-formed subpart becomes one U+FFFD: a lead byte that cannot start a sequence,
// or a valid prefix cut short by a byte that cannot continue it (that byte starts anew).
std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input, since no sequence produces more code units than it has bytes; four bytes
  // give at most two units.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    int trailing = 0;
    char32_t c = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      trailing = 1;
      c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trailing = 2;
      c = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no encoded surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trailing = 3;
      c = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      // Reached by 0x80 to 0xC1 and 0xF5 to 0xFF: stray continuation bytes, leads of overlong
      // two-byte forms and leads beyond Unicode.
      out.push_back(static_cast<char16_t>(kReplacement));
      ++i;
      continue;
    }
    ++i;
    bool complete = true;
    // The lead restricts only the first continuation byte, so the range is widened to 0x80..0xBF
    // after it.
    for (int k = 0; k < trailing; ++k, low = 0x80, high = 0xBF) {
      if (i >= text.size()) {
        complete = false;
        break;
      }
      const auto next = static_cast<unsigned char>(text[i]);
      // The offending byte is not consumed. E2 82 41 gives one U+FFFD and then A, while E0 80 80
      // fails at its second byte and gives three, one for each byte.
      if (next < low || next > high) {
        complete = false;
        break;
      }
      c = (c << 6) | (next & 0x3F);
      ++i;
    }
    appendUtf16(out, complete ? c : kReplacement);
  }
  return out;
}

}  // namespace zentavio::component
