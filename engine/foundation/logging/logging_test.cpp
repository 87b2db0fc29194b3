/*
 * Pins down the logger's line layout, names, level filtering, stream choice and listener delivery,
 * plus the conversion of counter ticks to nanoseconds. Tests of the layout go through the
 * fixture's format(), which hands the line back as a string, while tests of delivery call
 * logMessage() with stdout and stderr captured. The options and minimum level are process-wide, so
 * tests assign the options before they log and the fixture puts the old values back.
 */
#include "engine/foundation/logging/logging.h"

#include <gtest/gtest.h>

#include "engine/foundation/logging/logging_test_support.h"

namespace velmar {
namespace {

using namespace logging_test;

TEST_F(LoggingTest, DecoratedLineWithoutTimeAndThread) {
  logOptions = LogOption::Enabled | LogOption::Decorated;
  EXPECT_EQ(format(LogLevel::Info, LogCategory::Compute, "msg %d", 7), ">Info: [Compute] > msg 7");
  // Neither argument has a name of its own, so both fall back: level 16 to "Undefined" and the
  // category to "CategoryTag", although it differs from Runtime by one bit.
  EXPECT_EQ(format(16, 0x20000001, "x"), ">Undefined: [CategoryTag] > x");
  logOptions = LogOption::Enabled;
  EXPECT_EQ(format(LogLevel::Error, LogCategory::Runtime, "bare"), "bare");
}

TEST_F(LoggingTest, DecoratedLineCarriesTimestampAndThreadTag) {
  // Sets the four low option bits together, which adds the timestamp and the thread tag to the
  // decorated prefix.
  logOptions = 15;
  const std::string line = format(LogLevel::Error, LogCategory::Runtime, "boom");
  char tag[kThreadTagCapacity];
  formatThreadTag(tag);
  // rfind with position 0 can match at the start alone, so this is a prefix test. The time itself
  // varies from run to run, so the line is checked on either side of it.
  ASSERT_EQ(line.rfind(">ERROR: [Runtime][", 0), 0u) << line;
  EXPECT_NE(line.find(std::string("]") + tag + " > boom"), std::string::npos) << line;
  EXPECT_EQ(std::string(tag), "[thread:" + std::to_string(currentThreadId()) + "]");
}

TEST_F(LoggingTest, TimestampFields) {
  struct Case {
    int64_t nanoseconds;
    const char* text;
  };
  // The last field is whole microseconds, cut rather than rounded. The second case is 65 s + 42 ms
  // + 7 us, giving 00:01:05.042.007. Hours do not wrap into days, so 100 hours prints as 100.
  const Case cases[] = {
      {0, "[00:00:00.000.000]"},
      {((65LL * 1000 + 42) * 1000 + 7) * 1000, "[00:01:05.042.007]"},
      {999, "[00:00:00.000.000]"},  // below a microsecond
      {100LL * 3600 * 1000000000, "[100:00:00.000.000]"},
      {(3LL * 3600 + 59 * 60 + 59) * 1000000000 + 999999000, "[03:59:59.999.999]"},
  };
  for (const Case& c : cases) {
    char out[64];
    formatLogTimestamp(out, sizeof(out), c.nanoseconds);
    EXPECT_STREQ(out, c.text) << c.nanoseconds;
  }
}

TEST_F(LoggingTest, LevelAndCategoryNames) {
  EXPECT_STREQ(logLevelName(1), "Debug");
  EXPECT_STREQ(logLevelName(2), "Info");
  EXPECT_STREQ(logLevelName(4), "Warning");
  EXPECT_STREQ(logLevelName(8), "ERROR");
  EXPECT_STREQ(logLevelName(3), "Undefined");
  EXPECT_STREQ(logCategoryName(0x20000000), "Runtime");
  EXPECT_STREQ(logCategoryName(0x8000000000000000ULL), "Zentavio");
  EXPECT_STREQ(logCategoryName(0x40000), "EditionA");
  // Names belong to exact values: zero, a named value with an extra bit and a mix of several bits
  // all get the fallback.
  for (uint64_t unnamed : {0x0ULL, 0x20000001ULL, 0xffffULL, 0x200ULL}) {
    EXPECT_STREQ(logCategoryName(unnamed), "CategoryTag") << unnamed;
  }
}

TEST_F(LoggingTest, StreamAndFilteringByLevel) {
  logOptions = LogOption::Enabled | LogOption::Decorated;
  minimumLogLevel = LogLevel::Warning;
  struct Case {
    uint32_t level;
    bool toStdout;
    bool toStderr;
  };
  // With the minimum at Warning (4), Debug (1) and Info (2) are dropped and the rest pass. Warning
  // and Error are expected on stderr.
  const Case cases[] = {
      {LogLevel::Debug, false, false},
      {LogLevel::Info, false, false},
      {LogLevel::Warning, false, true},
      {LogLevel::Error, false, true},
      {16, true, false},  // passes 16 >= 4, "Undefined", standard output
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    logMessage(c.level, LogCategory::Service, "level %u", c.level);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // An emitted decorated line ends in a newline, which the string from format() does not have.
    const std::string expected = std::string(">") + logLevelName(c.level) + ": [Service] > level " +
                                 std::to_string(c.level) + "\n";
    EXPECT_EQ(out, c.toStdout ? expected : "") << c.level;
    EXPECT_EQ(err, c.toStderr ? expected : "") << c.level;
  }
}

TEST_F(LoggingTest, UndecoratedLinesRunTogether) {
  logOptions = LogOption::Enabled;
  ::testing::internal::CaptureStdout();
  logMessage(LogLevel::Info, LogCategory::Compute, "a");
  logMessage(LogLevel::Info, LogCategory::Compute, "b");
  // Without decoration no newline is added, so two messages join up.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ab");
}

TEST_F(LoggingTest, DisabledLoggingReachesNobody) {
  listen(0xffffffff);
  // Enabled is left out on purpose: neither the other option nor a listener that takes every level
  // may bring output back.
  logOptions = LogOption::Decorated;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Error and Info are both sent because they would use different streams.
  logMessage(LogLevel::Error, LogCategory::Runtime, "hidden");
  logMessage(LogLevel::Info, LogCategory::Runtime, "hidden");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(lines().empty());
}

TEST_F(LoggingTest, ListenersReceiveLinesMatchingTheirMask) {
  logOptions = LogOption::Enabled | LogOption::Decorated;
  // Lets all four levels through, so the listener's mask is what removes Debug and Info below.
  minimumLogLevel = LogLevel::Debug;
  // 12 is 4 | 8, the bits of Warning and Error.
  listen(12);
  std::vector<std::string> silent;
  const int zeroMask = addLogListener(0, [&](const char* line) { silent.emplace_back(line); });
  // An empty callback is refused with id 0.
  EXPECT_EQ(addLogListener(0xf, nullptr), 0);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  for (uint32_t level : {1u, 2u, 4u, 8u}) logMessage(level, LogCategory::Plugin, "m");
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(lines(), (std::vector<std::string>{">Warning: [Plugin] > m", ">ERROR: [Plugin] > m"}));
  EXPECT_TRUE(silent.empty());
  EXPECT_TRUE(removeLogListener(zeroMask));
  EXPECT_FALSE(removeLogListener(zeroMask));
}

TEST_F(LoggingTest, LongMessagesAreCut) {
  logOptions = LogOption::Enabled;
  const std::string longText(5000, 'x');
  EXPECT_EQ(format(LogLevel::Info, 1, "%s", longText.c_str()), std::string(4095, 'x'));

  logOptions = LogOption::Enabled | LogOption::Decorated;
  const std::string line = format(LogLevel::Info, 1, "%s", longText.c_str());
  // The limit covers the whole line: the 19 characters of ">Info: [Compute] > " leave room for
  // 4076 of the message.
  EXPECT_EQ(line.size(), 4095u);
  EXPECT_EQ(line.rfind(">Info: [Compute] > xxx", 0), 0u);

  // A small output buffer cuts the finished line to its size - 1.
  char out[8];
  formatInto(out, sizeof(out), "%s", "0123456789");
  // Seven characters and the terminator fill the eight bytes, so none of the message is left.
  EXPECT_STREQ(out, ">Info: ");
}

TEST(HighResolutionCounterTest, ConversionAvoidsOverflowAndKeepsRemainder) {
  EXPECT_EQ(counterToNanoseconds(0, 1000000000), 0);
  EXPECT_EQ(counterToNanoseconds(3, 1000000000), 3);
  // 10 MHz counter: 123456789 ticks = 12.3456789 s.
  EXPECT_EQ(counterToNanoseconds(123456789, 10000000), 12345678900);
  // 100 days of a 10 MHz counter: the naive product with 1e9 would overflow.
  EXPECT_EQ(counterToNanoseconds(86400001234567, 10000000), 8640000123456700);
  const int64_t before = highResolutionNanoseconds();
  EXPECT_GE(highResolutionNanoseconds(), before);
  // Holds because the logger's start time is taken on the same clock as the counter.
  EXPECT_GE(before, logStartTime());
}

}  // namespace
}  // namespace velmar
