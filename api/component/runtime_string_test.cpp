/*
 * Checks the conversions at the boundary and the ownership rules of the runtime string. Two tables
 * drive the conversions: the inward one builds a String from UTF-16 and reads it back as UTF-8,
 * the outward one sends UTF-8 through toRuntimeString and compares the resulting view. The plain
 * tests after them cover the round trip, the null handle for empty text, buffers shared between
 * copies, and ordering.
 */
#include "api/component/runtime_string.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace zentavio::component {
namespace {

struct InwardCase {
  const char* name;
  std::u16string text;  // the application's UTF-16
  std::string bytes;    // what the core receives
};

void PrintTo(const InwardCase& c, std::ostream* os) { *os << c.name; }

class StringInward : public ::testing::TestWithParam<InwardCase> {};

TEST_P(StringInward, ReachesTheCoreAsUtf8) {
  // The String keeps the text whole, embedded NULs included, so the cut at the first NUL comes
  // from toStdString.
  const String string(GetParam().text);
  EXPECT_EQ(toStdString(string), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StringInward,
    ::testing::Values(
        InwardCase{"Ascii", u"abc", "\x61\x62\x63"},
        InwardCase{"CutAtNul", std::u16string(u"ab\0cd", 5), "ab"},
        InwardCase{"LeadingNul", std::u16string(u"\0x", 2), ""},
        InwardCase{"Accent", u"Caf\u00e9", "\x43\x61\x66\xC3\xA9"},
        InwardCase{"ThreeBytes", u"\u20ac", "\xE2\x82\xAC"},
        InwardCase{"SurrogatePair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        InwardCase{"UnpairedHigh", std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD"},
        InwardCase{"UnpairedLowThenAscii", std::u16string{char16_t(0xDC00), u'x'}, "\xEF\xBF\xBDx"},
        InwardCase{"HighThenAscii", std::u16string{char16_t(0xD83D), u'y'}, "\xEF\xBF\xBDy"},
        InwardCase{"Empty", u"", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct OutwardCase {
  const char* name;
  std::string bytes;    // the core's text
  std::u16string text;  // what the application receives
};

// Shows the row's name in failure messages in place of its bytes, which may be malformed on
// purpose.
void PrintTo(const OutwardCase& c, std::ostream* os) { *os << c.name; }

class StringOutward : public ::testing::TestWithParam<OutwardCase> {};

TEST_P(StringOutward, ReachesTheApplicationAsUtf16) {
  EXPECT_EQ(toRuntimeString(GetParam().bytes).view(), GetParam().text);
}

// One replacement character as a string, so that a row can join as many as it expects.
const std::u16string kFffd(1, char16_t(0xFFFD));

// The number of U+FFFD shows where decoding resumes: C0 cannot start a sequence, so C0 80 gives
// two, but E2 82 is a valid prefix cut short and gives one. The last row's literal is split
// because A is a hex digit and would otherwise be read as part of the \x82 escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringOutward,
    ::testing::Values(OutwardCase{"Ascii", "abc", u"abc"},
                      OutwardCase{"Accent", "Caf\xC3\xA9", u"Caf\u00e9"},
                      OutwardCase{"FourBytes", "\xF0\x9F\x98\x80", u"\U0001F600"},
                      OutwardCase{"LoneE9", "\xE9", kFffd},
                      OutwardCase{"LoneContinuation", "a\x80z", u"a" + kFffd + u"z"},
                      OutwardCase{"OverlongTwoBytes", "\xC0\x80", kFffd + kFffd},
                      OutwardCase{"OverlongThreeBytes", "\xE0\x80\x80", kFffd + kFffd + kFffd},
                      OutwardCase{"EncodedSurrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
                      OutwardCase{"AboveUnicode", "\xF4\x90\x80\x80",
                                  kFffd + kFffd + kFffd + kFffd},
                      OutwardCase{"TruncatedAtEnd", "x\xE2\x82", u"x" + kFffd},
                      OutwardCase{"TruncatedBeforeAscii",
                                  "\xE2\x82"
                                  "A",
                                  kFffd + u"A"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RuntimeStringTest, NonAsciiRoundTrips) {
  // Holds sequences of one, two, three and four bytes, so each width is encoded and decoded,
  // including one that needs a surrogate pair.
  const std::string core = "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE6\x97\xA5";
  EXPECT_EQ(toStdString(toRuntimeString(core)), core);
}

TEST(RuntimeStringTest, EmptyTextIsTheNullString) {
  EXPECT_TRUE(toRuntimeString(std::string()).isNull());
  EXPECT_TRUE(String(u"").isNull());
  EXPECT_EQ(toStdString(StringHandle{nullptr}), "");
  EXPECT_EQ(String(), String(u""));
  // A text that is only a NUL is not empty going out, and is empty coming back in.
  const String nul = toRuntimeString(std::string(1, '\0'));
  EXPECT_FALSE(nul.isNull());
  EXPECT_EQ(toStdString(nul), "");
}

TEST(RuntimeStringTest, CopiesShareOneImmutableBuffer) {
  String a(u"shared");
  String b = a;
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a.get()->references.load(), 2u);
  // Assignment drops a's reference to the shared block and leaves the text alone, so b keeps it as
  // the sole owner and the count falls from 2 to 1.
  a = String(u"other");
  EXPECT_EQ(b.view(), u"shared");
  EXPECT_EQ(b.get()->references.load(), 1u);
  // Adds a reference that no String owns yet. attach takes it over without counting again, so
  // adopted's destructor balances it; copyOf would leave the count one too high and the block
  // would never be freed.
  StringHandle owned = b.duplicate();
  String adopted = String::attach(owned);
  EXPECT_EQ(adopted, b);
}

TEST(RuntimeStringTest, OrderIsOrdinalOverCodeUnits) {
  // No alphabet or case folding is involved: B is 0x42 and a is 0x61.
  EXPECT_LT(String(u"B"), String(u"a"));
  EXPECT_LT(String(), String(u"a"));
  EXPECT_NE(String(u"abc"), String(u"ABC"));
  // A character beyond U+FFFF is compared by its surrogates, here 0xD83D against 0x00E9.
  EXPECT_LT(String(u"\u00e9"), String(u"\U0001F600"));
}

}  // namespace
}  // namespace zentavio::component
