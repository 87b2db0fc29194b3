#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/event.h"

namespace zentavio::platform::host {

// A failing platform call of the orientation sensor, with its failure code.
class SensorError : public std::runtime_error {
 public:
  SensorError(int32_t code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  int32_t code() const { return code_; }

 private:
  int32_t code_;
};

// The nine values M11…M33 of a sensor rotation matrix, row by row.
using SensorRotationMatrix = std::array<float, 9>;

// One recorded reading: its time in milliseconds from the start of the series and its matrix.
struct OrientationSensorSample {
  int64_t milliseconds = 0;
  SensorRotationMatrix rotation{};
};

// What a reading handler receives. Reading the matrix throws SensorError when the sensor was
// told to fail that reading's conversion.
class OrientationSensorReadingChangedEventArgs {
 public:
  OrientationSensorReadingChangedEventArgs(const OrientationSensorSample& sample, int32_t failure)
      : sample_(sample), failure_(failure) {}
  int64_t timestampMilliseconds() const { return sample_.milliseconds; }
  SensorRotationMatrix rotationMatrix() const;

 private:
  const OrientationSensorSample& sample_;
  int32_t failure_;  // 0, or the code the matrix access fails with
};

// The platform calls of the sensor that a test can make fail.
enum class SensorCall : int32_t {
  GetDefault = 0,
  MinimumReportInterval,
  SetReportInterval,
  AddReadingChanged,
  RemoveReadingChanged,
  Count
};

// Our stand-in for the platform's orientation sensor. By default no sensor is installed:
// getDefault answers null. A test or an application installs one, which replays a recorded
// series of readings: on its own thread at the recorded times (never faster than the report
// interval), or one reading per step(). Any call, and the conversion of a chosen reading, can
// be made to fail.
//
// Threads: the reading event is raised on the playing thread (or the stepping thread); handlers
// are added and removed by token from any thread, and a removal from another thread waits for
// a reading in progress. mutex_ guards the series, the intervals and the failure switches.
class OrientationSensor {
 public:
  using ReadingChangedHandler =
      std::function<void(OrientationSensor&, const OrientationSensorReadingChangedEventArgs&)>;

  // Limits of a series read from a file.
  static constexpr std::size_t kMaxSeriesLength = 1000000;
  static constexpr std::size_t kMaxLineBytes = 4096;
  static constexpr int kMaxJsonDepth = 8;  // nesting of one line's JSON value

  explicit OrientationSensor(uint32_t minimumReportIntervalMs = 16);
  // Stops playing first.
  ~OrientationSensor();
  OrientationSensor(const OrientationSensor&) = delete;
  OrientationSensor& operator=(const OrientationSensor&) = delete;

  // The installed default sensor, or null. Throws SensorError while the installed sensor fails
  // GetDefault.
  static std::shared_ptr<OrientationSensor> getDefault();
  // Installs the default sensor; null removes it.
  static void installDefault(std::shared_ptr<OrientationSensor> sensor);

  uint32_t minimumReportInterval() const;
  uint32_t reportInterval() const;
  void setReportInterval(uint32_t milliseconds);
  EventToken addReadingChanged(ReadingChangedHandler handler);
  bool removeReadingChanged(EventToken token);
  // Handlers registered now (for tests).
  bool hasReadingHandlers() const { return !readingChanged_.empty(); }

  void setSeries(std::vector<OrientationSensorSample> series);
  // Reads a series from a JSON-lines file, one reading a line: [milliseconds, M11, …, M33].
  // Blank lines are skipped. Throws std::runtime_error naming the line for a damaged file
  // (not ten finite numbers, a decreasing time, too long a line, nesting deeper than
  // kMaxJsonDepth, too many readings), and naming the path for one that is not a regular
  // file (a directory, a FIFO: refused before it is opened).
  static std::vector<OrientationSensorSample> loadSeries(const std::string& path);

  // Starts the series again from its first reading.
  void rewind();
  // Raises the next reading on the calling thread; false when the series is over.
  bool step();
  // Replays the rest of the series on a thread of its own; the first reading at once.
  void play();
  // Stops and joins the playing thread.
  void stopPlaying();
  // Waits until the series has been played to its end or `timeoutMs` has passed.
  bool waitUntilPlayed(int64_t timeoutMs) const;

  // Makes a call throw SensorError with the code (0 stops failing it).
  void failCall(SensorCall call, int32_t code);
  // The reading at that index of the series fails its conversion with the code.
  void failReading(std::size_t index, int32_t code);

 private:
  void check(SensorCall call) const;
  // Raises reading `index`; mutex_ not held.
  void raise(std::size_t index);

  mutable std::mutex mutex_;  // guards the fields down to failedReadings_
  uint32_t minimumReportIntervalMs_;
  uint32_t reportIntervalMs_ = 0;
  std::vector<OrientationSensorSample> series_;
  std::size_t next_ = 0;    // the next reading to raise
  std::size_t raised_ = 0;  // readings whose handlers have returned
  std::array<int32_t, static_cast<std::size_t>(SensorCall::Count)> failures_{};
  std::vector<std::pair<std::size_t, int32_t>> failedReadings_;
  mutable std::condition_variable changed_;
  bool stopRequested_ = false;  // guarded by mutex_
  Event<OrientationSensor&, const OrientationSensorReadingChangedEventArgs&> readingChanged_;
  std::thread player_;  // started and joined by the owner's thread
};

}  // namespace zentavio::platform::host
