#include "sdk/network/url_validation.h"

#include <gtest/gtest.h>

#include <locale>
#include <ostream>
#include <stdexcept>
#include <string>

namespace zentavio::common_code {
namespace {

struct UrlCase {
  const char* label;
  std::string text;
  bool valid;
};

void PrintTo(const UrlCase& c, std::ostream* out) { *out << c.label; }

class IsValidUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(IsValidUrlTest, MatchesThePatternOverUtf16) {
  EXPECT_EQ(isValidUrl(GetParam().text), GetParam().valid);
}

// The process locale does not change what the pattern's classes accept.
TEST_P(IsValidUrlTest, AnswersTheSameUnderAnotherGlobalLocale) {
  std::locale utf8;
  try {
    utf8 = std::locale("C.UTF-8");
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no C.UTF-8 locale";
  }
  const std::locale previous = std::locale::global(utf8);
  const bool valid = isValidUrl(GetParam().text);
  std::locale::global(previous);
  EXPECT_EQ(valid, GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IsValidUrlTest,
    ::testing::Values(UrlCase{"PortPathQuery", "https://cloud.example.com:8443/v4/g?x=1", true},
                      UrlCase{"PublicAddress", "http://8.8.8.8/x", true},
                      UrlCase{"Umlaut",
                              "https://b\xc3\xbc"
                              "cher.de",
                              true},
                      // U+00E0 is C3 A0 in UTF-8: its second byte lies below the pattern's 0xA1.
                      UrlCase{"AGrave", "https://\xc3\xa0.de", true},
                      UrlCase{"AMacron", "https://\xc4\x80x.de", true},
                      UrlCase{"CjkHost", "https://\xe4\xbe\x8b\xe3\x81\x88.jp", true},
                      UrlCase{"EmojiTopLevelDomain", "https://a.\xf0\x9f\x98\x80", true},
                      UrlCase{"FtpWithUser", "ftp://user:secret@files.example.org/a", true},
                      UrlCase{"TrailingDot", "https://example.com.", true},
                      UrlCase{"Fragment", "https://example.com#top", true},
                      UrlCase{"Empty", "", false},
                      UrlCase{"PrivateNetwork192", "http://192.168.1.1/", false},
                      UrlCase{"PrivateNetwork10", "http://10.0.0.1", false},
                      UrlCase{"PrivateNetwork172", "http://172.16.5.4", false},
                      UrlCase{"LinkLocal", "http://169.254.1.1", false},
                      UrlCase{"BroadcastOctet", "http://8.8.8.255", false},
                      UrlCase{"UpperCaseHost", "https://Cloud.example.com", false},
                      UrlCase{"SingleLabel", "https://localhost:443", false},
                      UrlCase{"Loopback", "https://127.0.0.1:8443", false},
                      UrlCase{"FileScheme", "file:///etc/passwd", false},
                      UrlCase{"SpaceInPath", "https://a.example.com/a b", false},
                      UrlCase{"NoBreakSpaceInHost",
                              "https://a\xc2\xa0"
                              "b.example.com",
                              false},
                      UrlCase{"NoBreakSpaceInPath",
                              "https://a.example.com/a\xc2\xa0"
                              "b",
                              false},
                      UrlCase{"IdeographicSpaceInPath",
                              "https://a.example.com/a\xe3\x80\x80"
                              "b",
                              false},
                      UrlCase{"C1ControlInHost",
                              "https://a\xc2\x85"
                              "b.example.com",
                              false},
                      UrlCase{"InvalidUtf8",
                              "https://b\xfc"
                              "cher.de",
                              false},
                      UrlCase{"TruncatedUtf8", "https://example.com/\xc3", false},
                      UrlCase{"OverlongUtf8", "https://example.com/\xc0\xaf", false},
                      UrlCase{"EncodedSurrogate", "https://example.com/\xed\xa0\x80", false},
                      UrlCase{"OneLetterTopLevelDomain", "https://example.c", false},
                      UrlCase{"SixDigitPort", "https://example.com:123456", false}),
    [](const auto& info) { return std::string(info.param.label); });

// Texts that take a backtracking matcher exponential time (nested repetitions over many host
// labels) or more stack than a thread has (one recursion per character) are answered all the
// same.
TEST(IsValidUrlHostileTest, NestedLabelsAndLongTextsAreAnswered) {
  std::string labels = "ftp://user:secret@";
  for (int i = 0; i < 40; ++i) labels += "filele.orrees.ex3333333ample.o";
  EXPECT_FALSE(isValidUrl(labels + "/a"));
  EXPECT_TRUE(isValidUrl(labels + "rg/a"));
  const std::string longPath = "https://example.com/" + std::string(60000, 'a');
  EXPECT_TRUE(isValidUrl(longPath));
  EXPECT_FALSE(isValidUrl(longPath + " "));
}

}  // namespace
}  // namespace zentavio::common_code
