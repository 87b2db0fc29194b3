#pragma once

// The logging tests' fixture: it restores the process-wide logger state a test changes and
// collects the lines a listener receives.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/logging/high_resolution_counter.h"
#include "engine/foundation/logging/logging.h"

namespace velmar::logging_test {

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

}  // namespace velmar::logging_test
