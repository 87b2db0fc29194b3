#include "engine/foundation/logging/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/logging/high_resolution_counter.h"

namespace velmar {
namespace {

// Restores the process-wide logger state each test changes.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedOptions_ = logOptions.load();
    savedMinimum_ = minimumLogLevel.load();
  }
  void TearDown() override {
    for (int id : listenerIds_) removeLogListener(id);
    logOptions = savedOptions_;
    minimumLogLevel = savedMinimum_;
  }

  // Collects the lines a listener with this mask receives.
  void listen(uint32_t mask) {
    listenerIds_.push_back(addLogListener(mask, [this](const char* line) {
      std::lock_guard<std::mutex> lock(linesMutex_);
      lines_.emplace_back(line);
    }));
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(linesMutex_);
    return lines_;
  }

  static void formatInto(char* out, size_t outSize, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    formatLogLine(out, outSize, LogLevel::Info, LogCategory::Compute, fmt, args);
    va_end(args);
  }

  static std::string format(uint32_t level, uint64_t category, const char* fmt, ...) {
    char out[kLogLineCapacity];
    va_list args;
    va_start(args, fmt);
    formatLogLine(out, sizeof(out), level, category, fmt, args);
    va_end(args);
    return out;
  }

 private:
  uint32_t savedOptions_ = 0;
  uint32_t savedMinimum_ = 0;
  std::vector<int> listenerIds_;
  std::mutex linesMutex_;
  std::vector<std::string> lines_;
};

using LoggingConcurrencyTest = LoggingTest;

// Lines of concurrent threads never interleave, and registering listeners while others
// log is safe (run under the sanitizers).
TEST_F(LoggingConcurrencyTest, ConcurrentLoggingAndRegistration) {
  logOptions = LogOption::Enabled | LogOption::Decorated;
  minimumLogLevel = LogLevel::Debug;
  listen(LogLevel::Info);
  std::atomic<int> extraCalls{0};
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        logMessage(LogLevel::Info, LogCategory::Tracking, "t%d i%d", t, i);
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      const int id = addLogListener(LogLevel::Info, [&](const char*) { ++extraCalls; });
      removeLogListener(id);
    }
  });
  for (std::thread& thread : threads) thread.join();
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(lines().size(), 800u);
  size_t lineCount = 0;
  size_t begin = 0;
  for (size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', begin)) {
    const std::string line = out.substr(begin, end - begin);
    EXPECT_EQ(line.rfind(">Info: [Tracking] > t", 0), 0u) << line;
    ++lineCount;
    begin = end + 1;
  }
  EXPECT_EQ(lineCount, 800u);
}

}  // namespace
}  // namespace velmar
