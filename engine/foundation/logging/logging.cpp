/*
 * Turns a printf-style call into one finished line, writes it to a standard stream and hands it to
 * the registered listeners. logMessage filters, writeLogLine formats into a stack buffer, writes
 * under a spin lock and then calls the listeners with no lock held. Listener registration works by
 * copy and replace: a published list is not modified, so a logging thread can walk its own
 * reference while another thread installs a new list. Options and minimum level are relaxed
 * atomics, read anew for each call.
 */
#include "engine/foundation/logging/logging.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/foundation/logging/high_resolution_counter.h"

namespace velmar {

std::atomic<uint32_t> logOptions{7};
std::atomic<uint32_t> minimumLogLevel{LogLevel::Info};

namespace {

struct LogListener {
  int id = 0;
  // OR of LogLevel bits; 0 matches no level.
  uint32_t levelMask = 0;
  LogListenerCallback callback;
};

using ListenerList = std::vector<LogListener>;

// Guards logListeners; writers replace the list, readers take a reference to the current
// one and call it without the lock.
std::mutex logListenersMutex;
// Null until the first registration. A replaced list lives on until the last thread walking it
// drops its reference.
std::shared_ptr<const ListenerList> logListeners;
// Starts at 1 because addLogListener returns 0 for a refused callback; ids are not reused after
// removal.
int nextListenerId = 1;  // guarded by logListenersMutex

// Serialises the write of one line, its newline and the flush: 0 free, 1 held.
std::atomic<unsigned char> logWriteLock{0};

// The calling thread's tag, formed once when the thread first logs with tags on.
struct ThreadTag {
  ThreadTag() { formatThreadTag(text); }
  char text[kThreadTagCapacity];
};

// The tag is thread_local, so the system call for the id runs once per thread; the returned
// pointer is valid until that thread ends.
const char* currentThreadTag() {
  thread_local const ThreadTag tag;
  return tag.text;
}

// Holds the mutex just long enough to copy the pointer, so slow listeners do not hold up
// registration.
std::shared_ptr<const ListenerList> currentListeners() {
  std::lock_guard<std::mutex> lock(logListenersMutex);
  return logListeners;
}

// Takes the start time while the module's static data is initialised.
const int64_t logStartTimeAtLoad = logStartTime();

}  // namespace

int64_t logStartTime() {
  // A function-local static is initialised once, even under concurrent first calls, and also works
  // when another static initialiser logs before logStartTimeAtLoad has been set.
  static const int64_t startTime = highResolutionNanoseconds();
  return startTime;
}

const char* logLevelName(uint32_t level) {
  switch (level) {
    case LogLevel::Debug:
      return "Debug";
    case LogLevel::Info:
      return "Info";
    case LogLevel::Warning:
      return "Warning";
    case LogLevel::Error:
      return "ERROR";
    default:
      return "Undefined";
  }
}

const char* logCategoryName(uint64_t category) {
  switch (category) {
    case LogCategory::Compute:
      return "Compute";
    case LogCategory::DataType:
      return "DataType";
    case LogCategory::Mapping:
      return "Mapping";
    case LogCategory::Optimizer:
      return "Optimizer";
    case LogCategory::Recognition:
      return "Recognition";
    case LogCategory::Reconstruction:
      return "Reconstruction";
    case LogCategory::Recording:
      return "Recording";
    case LogCategory::Service:
      return "Service";
    case LogCategory::Tracking:
      return "Tracking";
    case LogCategory::CameraFrame:
      return "CameraFrame";
    case LogCategory::CloudRecognition:
      return "CloudRecognition";
    case LogCategory::EditionA:
      return "EditionA";
    case LogCategory::FileSystem:
      return "FileSystem";
    case LogCategory::EditionB:
      return "EditionB";
    case LogCategory::EditionC:
      return "EditionC";
    case LogCategory::Memory:
      return "Memory";
    case LogCategory::Native:
      return "Native";
    case LogCategory::Network:
      return "Network";
    case LogCategory::Plugin:
      return "Plugin";
    case LogCategory::Rendering:
      return "Rendering";
    case LogCategory::Resource:
      return "Resource";
    case LogCategory::Runtime:
      return "Runtime";
    case LogCategory::Services:
      return "Services";
    case LogCategory::EditionD:
      return "EditionD";
    case LogCategory::EditionE:
      return "EditionE";
    case LogCategory::Zentavio:
      return "Zentavio";
    default:
      return "CategoryTag";
  }
}

char* formatThreadTag(char* buffer) {
  std::snprintf(buffer, kThreadTagCapacity, "[thread:%" PRId64 "]", currentThreadId());
  return buffer;
}

void formatLogTimestamp(char* out, std::size_t outSize, int64_t elapsedNanoseconds) {
  constexpr int64_t kMicrosecondsPerHour = 3600000000;
  constexpr int64_t kMicrosecondsPerMinute = 60000000;
  constexpr int64_t kMicrosecondsPerSecond = 1000000;
  // Nanoseconds below one microsecond are dropped. For 3723004005999 ns, micros is 3723004005,
  // which splits into 1 h, 2 min, 3 s, 4 ms and 5 us and prints as [01:02:03.004.005].
  const int64_t micros = elapsedNanoseconds / 1000;
  const int64_t hours = micros / kMicrosecondsPerHour;
  int64_t rest = micros - hours * kMicrosecondsPerHour;
  const int64_t minutes = rest / kMicrosecondsPerMinute;
  rest -= minutes * kMicrosecondsPerMinute;
  const int64_t seconds = rest / kMicrosecondsPerSecond;
  rest -= seconds * kMicrosecondsPerSecond;
  const int64_t milliseconds = rest / 1000;
  const int64_t microseconds = rest - milliseconds * 1000;
  std::snprintf(out, outSize, "[%02ld:%02ld:%02llu.%03llu.%03llu]", static_cast<long>(hours),
                static_cast<long>(minutes), static_cast<unsigned long long>(seconds),
                static_cast<unsigned long long>(milliseconds),
                static_cast<unsigned long long>(microseconds));
}

void formatLogLine(char* out, std::size_t outSize, uint32_t level, uint64_t category,
                   const char* format, va_list args) {
  if (out == nullptr || outSize == 0) return;
  char message[kLogLineCapacity] = "";
  // This consumes args, so the caller cannot use the list again without a va_copy. A null format
  // leaves the message empty.
  if (format != nullptr) std::vsnprintf(message, sizeof(message), format, args);

  const uint32_t options = logOptions.load(std::memory_order_relaxed);
  // Without decoration the message stands alone, even if the Timestamp or ThreadTag bits are set.
  if ((options & LogOption::Decorated) == 0) {
    std::snprintf(out, outSize, "%s", message);
    return;
  }
  char timestamp[64] = "";
  if ((options & LogOption::Timestamp) != 0) {
    formatLogTimestamp(timestamp, sizeof(timestamp), highResolutionNanoseconds() - logStartTime());
  }
  const char* threadTag = (options & LogOption::ThreadTag) != 0 ? currentThreadTag() : "";
  // Gives for example ">Info: [Tracking][00:00:01.500.000] > ready". The prefix shares the buffer
  // with the message, so a message near the capacity is cut a second time here.
  std::snprintf(out, outSize, ">%s: [%s]%s%s > %s", logLevelName(level), logCategoryName(category),
                timestamp, threadTag, message);
}

void writeLogLine(uint32_t level, uint64_t category, const char* format, va_list args) {
  char line[kLogLineCapacity];
  // Formatting happens before the lock is taken, which keeps the spinning of other threads short.
  formatLogLine(line, sizeof(line), level, category, format, args);
  const bool decorated = (logOptions.load(std::memory_order_relaxed) & LogOption::Decorated) != 0;

  unsigned char expected = 0;
  while (!logWriteLock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
    // A failed exchange stores the value it saw in expected. Left at 1, the next attempt would
    // swap 1 for 1 and enter while another thread holds the lock.
    expected = 0;
  }
  std::FILE* stream = (level == LogLevel::Warning || level == LogLevel::Error) ? stderr : stdout;
  std::fputs(line, stream);
  if (decorated) std::fputs("\n", stream);
  std::fflush(stream);
  // The release pairs with the acquire above, so the next holder sees this thread's writes as
  // complete.
  logWriteLock.exchange(0, std::memory_order_release);

  // Taken after the write lock is released, so a callback may add or remove listeners without
  // deadlock; such a change applies from the next list taken, not to this loop.
  const std::shared_ptr<const ListenerList> listeners = currentListeners();
  if (!listeners) return;
  for (const LogListener& listener : *listeners) {
    // The pointer refers to this call's stack buffer, so a listener that keeps the text must copy
    // it.
    if ((listener.levelMask & level) != 0) listener.callback(line);
  }
}

void logMessage(uint32_t level, uint64_t category, const char* format, ...) {
  if ((logOptions.load(std::memory_order_relaxed) & LogOption::Enabled) == 0) return;
  // Level bits rise with severity, so a plain comparison works: a minimum of Warning (4) drops
  // Debug (1) and Info (2). Both tests come before any formatting, which keeps dropped calls
  // cheap.
  if (level < minimumLogLevel.load(std::memory_order_relaxed)) return;
  va_list args;
  va_start(args, format);
  writeLogLine(level, category, format, args);
  va_end(args);
}

int addLogListener(uint32_t levelMask, LogListenerCallback callback) {
  if (!callback) return 0;
  std::lock_guard<std::mutex> lock(logListenersMutex);
  // Copies the current list instead of appending to it, because other threads may be walking it
  // without the lock.
  auto updated = logListeners ? std::make_shared<ListenerList>(*logListeners)
                              : std::make_shared<ListenerList>();
  const int id = nextListenerId++;
  updated->push_back(LogListener{id, levelMask, std::move(callback)});
  logListeners = std::move(updated);
  return id;
}

bool removeLogListener(int listenerId) {
  std::lock_guard<std::mutex> lock(logListenersMutex);
  if (!logListeners) return false;
  auto updated = std::make_shared<ListenerList>();
  bool found = false;
  for (const LogListener& listener : *logListeners) {
    if (listener.id == listenerId) {
      found = true;
    } else {
      updated->push_back(listener);
    }
  }
  // An unknown id leaves the published list in place and discards the copy.
  if (found) logListeners = std::move(updated);
  return found;
}

}  // namespace velmar
