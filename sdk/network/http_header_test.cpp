/*
 * Checks how header lines are split, how header maps treat the case of names, and how HTTP dates
 * become seconds. Line and date cases are tables of labelled structs fed through parameterized
 * tests, and the label also becomes the test's name. The date test reads each text twice, the
 * second time under a changed TZ, which a scoped object puts back so that later tests see the
 * process as it was.
 */
#include "sdk/network/http_header.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>

namespace zentavio::common_code {
namespace {

struct LineCase {
  const char* label;
  std::string line;
  std::string name;
  std::string value;
};

// GoogleTest finds this overload by argument type and prints the label in failure messages instead
// of the contents of the struct.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.label; }

class ParseHeaderLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ParseHeaderLineTest, SplitsNameAndValue) {
  const LineCase& c = GetParam();
  const auto [name, value] = parseHeaderLine(c.line.data(), c.line.size());
  EXPECT_EQ(name, c.name);
  EXPECT_EQ(value, c.value);
}

// Trimmed and OnlyBlanksStay mark the two paths of a value: text loses its outer blanks, while
// blanks alone keep even the carriage return. The tab case pins down that a tab does not count as
// a blank.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseHeaderLineTest,
    ::testing::Values(
        LineCase{"Trimmed", "Server:   x  \r\n", "Server", "x"},
        LineCase{"StatusLine", "HTTP/1.1 200 OK\r\n", "status-line", "HTTP/1.1 200 OK"},
        LineCase{"OnlyBlanksStay", "X-Blank:  \r\n", "X-Blank", "  \r"},
        LineCase{"BlankLineIsStatusLine", "\r\n", "status-line", "\r"},
        LineCase{"Empty", "", "", ""},
        LineCase{"FirstColonSplits", "Date: Tue, 15 Nov 1994 08:12:31 GMT\r\n", "Date",
                 "Tue, 15 Nov 1994 08:12:31 GMT"},
        LineCase{"NameKeptAsReceived", "content-type:text/html\r\n", "content-type", "text/html"},
        LineCase{"OnlyFirstLine", "A: 1\r\nB: 2\r\n", "A", "1"},
        LineCase{"InnerSpacesKept", "X:  a  b \r\n", "X", "a  b"},
        LineCase{"TabsAreNotTrimmed", "X:\tv\t\r\n", "X", "\tv\t"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(HeaderMapTest, NamesMatchWithoutRegardToCaseAndKeepTheirFirstSpelling) {
  HeaderMap headers;
  headers.emplace("Content-Type", "text/html");
  // emplace reports false because the lower-case name hashes and compares equal to the stored one,
  // and the first value stays.
  EXPECT_FALSE(headers.emplace("content-type", "application/json").second);
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers.begin()->first, "Content-Type");
  EXPECT_EQ(headerValue(headers, "CONTENT-TYPE"), "text/html");
  EXPECT_EQ(headerValue(headers, "Content-Length"), "");
  // Same letters, different length or other characters: different names.
  EXPECT_EQ(headers.count("Content-Typ"), 0u);
  EXPECT_EQ(headers.count("Content_Type"), 0u);
}

TEST(HeaderTest, LastLineWinsAndBlankValuesAreNotStored) {
  Header header;
  // The blank lines have names of their own, so a size of 1 shows that neither was stored.
  for (const std::string line :
       {"ETag: \"first\"\r\n", "etag: \"second\"\r\n", "X-Blank:   \r\n", "X-Empty:\r\n"}) {
    header.parseLine(line.data(), line.size());
  }
  ASSERT_EQ(header.fields.size(), 1u);
  EXPECT_EQ(header.fields.begin()->first, "etag");
  EXPECT_EQ(headerValue(header.fields, "ETag"), "\"second\"");
}

struct DateCase {
  const char* label;
  std::string text;
  int64_t seconds;
};

void PrintTo(const DateCase& c, std::ostream* out) { *out << c.label; }

// Sets TZ for the lifetime of the object, so that a local-time conversion would show.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The value is copied into a string because the pointer from getenv may stop being valid once
    // setenv changes the variable.
    if (const char* current = std::getenv("TZ")) previous_ = current;
    setenv("TZ", zone, 1);
    // tzset makes the C library take up the new TZ at once.
    tzset();
  }
  ~ScopedTimeZone() {
    // An unset TZ differs from an empty one, so the optional decides between restoring and
    // removing.
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

class ParseHttpDateTest : public ::testing::TestWithParam<DateCase> {};

TEST_P(ParseHttpDateTest, ReadsTheFixedFormInUtc) {
  const DateCase& c = GetParam();
  EXPECT_EQ(parseHttpDate(c.text), c.seconds);
  // EST5 lies five hours behind UTC, so a conversion through local time would be off by 18000
  // seconds here.
  const ScopedTimeZone zone("EST5");
  EXPECT_EQ(parseHttpDate(c.text), c.seconds);
}

// EndOf2038 is one second past the largest signed 32-bit value, 2147483647. NoSuchDay uses a leap
// year, where February still ends at 29.
INSTANTIATE_TEST_SUITE_P(
    Dates, ParseHttpDateTest,
    ::testing::Values(DateCase{"Rfc", "Tue, 15 Nov 1994 08:12:31 GMT", 784887151},
                      DateCase{"Epoch", "Thu, 01 Jan 1970 00:00:00 GMT", 0},
                      DateCase{"LeapDay", "Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
                      DateCase{"EndOf2038", "Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},
                      DateCase{"NamesIgnoreCase", "tue, 15 NOV 1994 08:12:31 GMT", 784887151},
                      DateCase{"OtherFormat", "Tuesday, 15-Nov-94 08:12:31 GMT", -1},
                      DateCase{"AsctimeFormat", "Tue Nov 15 08:12:31 1994", -1},
                      DateCase{"NoZone", "Tue, 15 Nov 1994 08:12:31", -1},
                      DateCase{"OtherZone", "Tue, 15 Nov 1994 08:12:31 EST", -1},
                      DateCase{"UnknownMonth", "Tue, 15 Foo 1994 08:12:31 GMT", -1},
                      DateCase{"NoSuchDay", "Fri, 30 Feb 2024 08:12:31 GMT", -1},
                      DateCase{"HourOutOfRange", "Tue, 15 Nov 1994 24:00:00 GMT", -1},
                      DateCase{"TrailingText", "Tue, 15 Nov 1994 08:12:31 GMT+1", -1},
                      DateCase{"Truncated", "Tue, 15 Nov", -1}, DateCase{"Empty", "", -1}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ResponseDateTest, ReadsTheDateHeaderInAnyCaseAndAnswersMinusOneWithoutIt) {
  HeaderMap headers;
  EXPECT_EQ(responseDate(headers), -1);
  // The lower-case name is found through kHeaderDate, and 00:01:40 is 60 + 40 seconds after the
  // epoch.
  headers.emplace("date", "Thu, 01 Jan 1970 00:01:40 GMT");
  EXPECT_EQ(responseDate(headers), 100);
}

}  // namespace
}  // namespace zentavio::common_code
