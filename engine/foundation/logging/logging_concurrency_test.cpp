/*
 * Runs four logging threads beside one that keeps adding and removing a listener, then checks that
 * no line was lost, torn or merged, both in the captured output and at the fixture's listener.
 */
#include "engine/foundation/logging/logging.h"

#include <gtest/gtest.h>

#include "engine/foundation/logging/logging_test_support.h"

namespace velmar {
namespace {

using namespace logging_test;

using LoggingConcurrencyTest = LoggingTest;

// Lines of concurrent threads never interleave, and registering listeners while others
// log is safe (run under the sanitizers).
TEST_F(LoggingConcurrencyTest, ConcurrentLoggingAndRegistration) {
  // Timestamp and ThreadTag stay off so that each line starts with the same fixed prefix, which
  // the check below relies on.
  logOptions = LogOption::Enabled | LogOption::Decorated;
  minimumLogLevel = LogLevel::Debug;
  listen(LogLevel::Info);
  std::atomic<int> extraCalls{0};
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        logMessage(LogLevel::Info, LogCategory::Tracking, "t%d i%d", t, i);
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      // Several logging threads may call this at once, hence the atomic counter; the joins below
      // keep it alive for as long as callbacks can run.
      const int id = addLogListener(LogLevel::Info, [&](const char*) { ++extraCalls; });
      removeLogListener(id);
    }
  });
  for (std::thread& thread : threads) thread.join();
  const std::string out = ::testing::internal::GetCapturedStdout();

  // 4 threads x 200 messages.
  EXPECT_EQ(lines().size(), 800u);
  size_t lineCount = 0;
  size_t begin = 0;
  for (size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', begin)) {
    const std::string line = out.substr(begin, end - begin);
    // rfind with position 0 tests for a prefix; a torn line would fail it, and two merged lines
    // would lower the count.
    EXPECT_EQ(line.rfind(">Info: [Tracking] > t", 0), 0u) << line;
    ++lineCount;
    begin = end + 1;
  }
  EXPECT_EQ(lineCount, 800u);
}

}  // namespace
}  // namespace velmar
