#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace velmar {

// The process-wide logger: free functions over a few process-wide variables, usable from
// any thread and before any other part of the system exists. A call names a level, a
// category and a printf format; the line goes to standard output (standard error for
// Warning and ERROR) and to every registered listener whose level mask matches.

// Level bit flags.
namespace LogLevel {
inline constexpr uint32_t Debug = 1;
inline constexpr uint32_t Info = 2;
inline constexpr uint32_t Warning = 4;
inline constexpr uint32_t Error = 8;
}  // namespace LogLevel

// Category bit flags; logCategoryName names exactly one of them.
namespace LogCategory {
inline constexpr uint64_t Compute = 0x1;
inline constexpr uint64_t DataType = 0x2;
inline constexpr uint64_t Mapping = 0x4;
inline constexpr uint64_t Optimizer = 0x8;
inline constexpr uint64_t Recognition = 0x10;
inline constexpr uint64_t Reconstruction = 0x20;
inline constexpr uint64_t Recording = 0x40;
inline constexpr uint64_t Service = 0x80;
inline constexpr uint64_t Tracking = 0x100;
inline constexpr uint64_t CameraFrame = 0x10000;
inline constexpr uint64_t CloudRecognition = 0x20000;
inline constexpr uint64_t EditionA = 0x40000;
inline constexpr uint64_t FileSystem = 0x80000;
inline constexpr uint64_t EditionB = 0x100000;
inline constexpr uint64_t EditionC = 0x200000;
inline constexpr uint64_t Memory = 0x800000;
inline constexpr uint64_t Native = 0x1000000;
inline constexpr uint64_t Network = 0x2000000;
inline constexpr uint64_t Plugin = 0x4000000;
inline constexpr uint64_t Rendering = 0x8000000;
inline constexpr uint64_t Resource = 0x10000000;
inline constexpr uint64_t Runtime = 0x20000000;
inline constexpr uint64_t Services = 0x40000000;
inline constexpr uint64_t EditionD = 0x80000000;
inline constexpr uint64_t EditionE = 0x100000000;
inline constexpr uint64_t Zentavio = 0x8000000000000000;
}  // namespace LogCategory

// Bits of logOptions.
namespace LogOption {
inline constexpr uint32_t Enabled = 1;    // logging on
inline constexpr uint32_t Decorated = 2;  // level/category prefix and a newline after the line
inline constexpr uint32_t Timestamp = 4;  // the decorated line carries the time since load
inline constexpr uint32_t ThreadTag = 8;  // the decorated line carries "[thread:<id>]"
}  // namespace LogOption

// Options word (initially 7: enabled, decorated, timestamped) and minimum level
// (initially Info). Set directly by the SDK start; atomics, so any thread may change them.
extern std::atomic<uint32_t> logOptions;
extern std::atomic<uint32_t> minimumLogLevel;

// Size of the fixed buffers a line is built in; longer messages and lines are cut to
// kLogLineCapacity - 1 characters.
inline constexpr std::size_t kLogLineCapacity = 4096;
inline constexpr std::size_t kThreadTagCapacity = 100;

// Logs one line unless logging is off or level < minimumLogLevel. Texts the caller did not
// compose itself go through "%s", never as the format.
void logMessage(uint32_t level, uint64_t category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Formats the line and writes it to the level's stream and the listeners (no level test).
void writeLogLine(uint32_t level, uint64_t category, const char* format, va_list args);

// Writes the finished line, zero-terminated and cut to outSize - 1 characters, into out.
void formatLogLine(char* out, std::size_t outSize, uint32_t level, uint64_t category,
                   const char* format, va_list args);

// "Debug", "Info", "Warning", "ERROR", or "Undefined" for any other value.
const char* logLevelName(uint32_t level);

// The name of one category bit; "CategoryTag" for 0, combinations and unknown values.
const char* logCategoryName(uint64_t category);

// Writes "[thread:<id>]" for the calling thread into a kThreadTagCapacity-byte buffer.
char* formatThreadTag(char* buffer);

// "[hh:mm:ss.mmm.uuu]" for a time in nanoseconds (hours widen past 99).
void formatLogTimestamp(char* out, std::size_t outSize, int64_t elapsedNanoseconds);

// High-resolution nanoseconds taken once when the module was loaded.
int64_t logStartTime();

// A listener receives each finished line (without the trailing newline) whose level has a
// bit in common with its mask. Listeners run on the logging thread, outside any logger
// lock, possibly on several threads at once.
using LogListenerCallback = std::function<void(const char* line)>;

// Registers a listener and returns its id (> 0); an empty callback is not registered and
// gives 0. Safe against concurrent logging.
int addLogListener(uint32_t levelMask, LogListenerCallback callback);

// Removes a listener; true when the id was registered. A line that another thread began
// writing before the removal may still reach the listener.
bool removeLogListener(int listenerId);

}  // namespace velmar
