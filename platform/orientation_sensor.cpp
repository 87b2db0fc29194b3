/*
 * Replays a recorded series of orientation readings to registered handlers, either one per step()
 * or on a thread that play() starts. loadSeries turns a JSON-lines file into samples, setSeries
 * installs them, and both ways of playing go through raise, which runs the handlers with mutex_
 * released. next_ marks the reading to raise next, while raised_ counts those whose handlers have
 * returned, which is what waitUntilPlayed watches. Failure codes set beforehand make single calls,
 * or the matrix of single readings, throw.
 */
#include "platform/orientation_sensor.h"

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <istream>
#include <string>
#include <utility>

#include "common/regular_file.h"

namespace zentavio::platform::host {

namespace {

// Never destroyed: a sensor thread of an SDK object alive at the process's exit may read them.
std::mutex& defaultMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<OrientationSensor>& defaultSensor() {
  static std::shared_ptr<OrientationSensor>* const sensor = new std::shared_ptr<OrientationSensor>;
  return *sensor;
}

// Reads the next line of `in` into `line` without its line feed, but no more than `limit` + 1
// characters of it: enough to tell a line too long, so that one endless line costs no more
// than a long one. False at the end of the input.
bool readBoundedLine(std::istream& in, std::string& line, std::size_t limit) {
  line.clear();
  std::streambuf& buffer = *in.rdbuf();
  bool any = false;
  for (int c = buffer.sbumpc(); c != std::char_traits<char>::eof(); c = buffer.sbumpc()) {
    any = true;
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
    // With a limit of 4096 this stops after 4097 characters and leaves the rest of the line
    // unread, so the caller must give up on the input rather than read on.
    if (line.size() > limit) return true;
  }
  // True for a last line that has no line feed; false only when nothing at all was left.
  return any;
}

}  // namespace

SensorRotationMatrix OrientationSensorReadingChangedEventArgs::rotationMatrix() const {
  if (failure_ != 0) throw SensorError(failure_, "the reading could not be read");
  return sample_.rotation;
}

OrientationSensor::OrientationSensor(uint32_t minimumReportIntervalMs)
    : minimumReportIntervalMs_(minimumReportIntervalMs) {}

OrientationSensor::~OrientationSensor() { stopPlaying(); }

std::shared_ptr<OrientationSensor> OrientationSensor::getDefault() {
  std::shared_ptr<OrientationSensor> sensor;
  {
    std::lock_guard lock(defaultMutex());
    sensor = defaultSensor();
  }
  // Checked after the default lock is released, on a copy of the pointer that keeps the sensor
  // alive even if another thread installs a different one meanwhile.
  if (sensor != nullptr) sensor->check(SensorCall::GetDefault);
  return sensor;
}

void OrientationSensor::installDefault(std::shared_ptr<OrientationSensor> sensor) {
  std::lock_guard lock(defaultMutex());
  defaultSensor() = std::move(sensor);
}

void OrientationSensor::check(SensorCall call) const {
  int32_t code = 0;
  {
    std::lock_guard lock(mutex_);
    // Code 0 means the call works. The code is copied out so that the throw happens without the
    // lock, and callers take mutex_ again only after check has returned, as it is not recursive.
    code = failures_[static_cast<std::size_t>(call)];
  }
  if (code != 0) throw SensorError(code, "orientation sensor call failed");
}

uint32_t OrientationSensor::minimumReportInterval() const {
  check(SensorCall::MinimumReportInterval);
  std::lock_guard lock(mutex_);
  return minimumReportIntervalMs_;
}

uint32_t OrientationSensor::reportInterval() const {
  std::lock_guard lock(mutex_);
  return reportIntervalMs_;
}

void OrientationSensor::setReportInterval(uint32_t milliseconds) {
  check(SensorCall::SetReportInterval);
  std::lock_guard lock(mutex_);
  reportIntervalMs_ = milliseconds;
}

EventToken OrientationSensor::addReadingChanged(ReadingChangedHandler handler) {
  check(SensorCall::AddReadingChanged);
  return readingChanged_.add(std::move(handler));
}

bool OrientationSensor::removeReadingChanged(EventToken token) {
  check(SensorCall::RemoveReadingChanged);
  return readingChanged_.remove(token);
}

// Playing starts over with the new series. Codes set by failReading stay and apply by index to the
// new readings too.
void OrientationSensor::setSeries(std::vector<OrientationSensorSample> series) {
  std::lock_guard lock(mutex_);
  series_ = std::move(series);
  next_ = 0;
  raised_ = 0;
}

std::vector<OrientationSensorSample> OrientationSensor::loadSeries(const std::string& path) {
  // Asked before opening: a FIFO would block the reading thread, a directory would read as
  // an empty series.
  const std::string notAFile = common_code::whyNotRegularFile(path);
  if (!notAFile.empty()) {
    throw std::runtime_error("cannot open orientation series " + path + ": it " + notAFile);
  }
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot open orientation series " + path);
  std::vector<OrientationSensorSample> series;
  std::string line;
  int lineNumber = 0;
  Json::CharReaderBuilder builder;
  // A reading is one flat array: deeper nesting is damage, refused by the parser at this
  // depth instead of recursing as deep as the line allows.
  builder["stackLimit"] = kMaxJsonDepth;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  while (readBoundedLine(file, line, kMaxLineBytes)) {
    ++lineNumber;
    const auto fail = [&](const std::string& why) {
      return std::runtime_error(path + ":" + std::to_string(lineNumber) + ": " + why);
    };
    if (line.size() > kMaxLineBytes) throw fail("line too long");
    // Blank lines are skipped but already counted, so the line number in an error matches the
    // file.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (series.size() >= kMaxSeriesLength) throw fail("too many readings");
    Json::Value value;
    std::string errors;
    bool parsed = false;
    try {
      parsed = reader->parse(line.data(), line.data() + line.size(), &value, &errors);
    } catch (const Json::Exception&) {
      parsed = false;  // the parser throws past its depth limit
    }
    if (!parsed || !value.isArray() || value.size() != 10) {
      throw fail("expected [milliseconds, M11, ..., M33]");
    }
    OrientationSensorSample sample;
    for (Json::ArrayIndex i = 0; i < 10; ++i) {
      if (!value[i].isNumeric() || !std::isfinite(value[i].asDouble())) {
        throw fail("not a finite number");
      }
    }
    // A whole number is required here, although the check above also lets fractions through: 12.5
    // is refused as a time but fine as a matrix value.
    if (!value[0].isInt64()) throw fail("milliseconds are not an integer");
    sample.milliseconds = value[0].asInt64();
    // Equal times are allowed; only a smaller one than the reading before, or a negative one, is
    // refused.
    if (sample.milliseconds < 0 || (!series.empty() && sample.milliseconds <
                                                           series.back().milliseconds)) {
      throw fail("time goes backwards");
    }
    for (Json::ArrayIndex i = 0; i < 9; ++i) {
      // Element 0 is the time, so the matrix starts at element 1: value[1] is M11 and value[9] is
      // M33.
      sample.rotation[i] = static_cast<float>(value[i + 1].asDouble());
    }
    series.push_back(sample);
  }
  return series;
}

void OrientationSensor::raise(std::size_t index) {
  OrientationSensorSample sample;
  int32_t failure = 0;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock, because the event arguments only refer to the sample. The copy lives
    // until raise returns, so a handler must not keep the arguments beyond its call.
    sample = series_[index];
    for (const auto& [failedIndex, code] : failedReadings_) {
      // The search does not stop at the first match, so the latest code for an index wins, and a
      // later 0 makes the reading work again.
      if (failedIndex == index) failure = code;
    }
  }
  const OrientationSensorReadingChangedEventArgs args(sample, failure);
  readingChanged_.raise(*this, args);
}

void OrientationSensor::rewind() {
  std::lock_guard lock(mutex_);
  next_ = 0;
  raised_ = 0;
}

bool OrientationSensor::step() {
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    if (next_ >= series_.size()) return false;
    // Claimed under the lock before raising, so two threads stepping at once get different
    // readings.
    index = next_++;
  }
  raise(index);
  std::lock_guard lock(mutex_);
  ++raised_;
  changed_.notify_all();
  return true;
}

void OrientationSensor::play() {
  // An earlier player must be joined first: assigning to a std::thread that is still joinable ends
  // the process.
  stopPlaying();
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = false;
  }
  player_ = std::thread([this] {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point last{};
    bool first = true;
    std::unique_lock lock(mutex_);
    while (!stopRequested_ && next_ < series_.size()) {
      const std::size_t index = next_;
      const auto interval = std::chrono::milliseconds(std::max(reportIntervalMs_, 1u));
      Clock::time_point due = start + std::chrono::milliseconds(series_[index].milliseconds);
      // Readings keep their recorded times but never follow each other faster than the interval.
      // With readings at 0, 5 and 40 ms and an interval of 16, they are due at about 0, 16 and 40
      // ms.
      if (!first) due = std::max(due, last + interval);
      // Waiting releases mutex_. changed_ is also notified for finished readings, so the predicate
      // lets only a stop request end the wait early. next_ moves on after the wait, so a reading
      // interrupted here is left for the next play().
      if (changed_.wait_until(lock, due, [&] { return stopRequested_; })) break;
      ++next_;
      lock.unlock();
      // Taken before the handlers run, so the time they need counts towards the interval instead
      // of adding to it.
      last = Clock::now();
      first = false;
      raise(index);
      lock.lock();
      ++raised_;
      changed_.notify_all();
    }
  });
}

// Must not run inside a handler on the playing thread, which would then join itself. Without a
// player it only sets the flag, which play() clears again.
void OrientationSensor::stopPlaying() {
  {
    std::lock_guard lock(mutex_);
    stopRequested_ = true;
    changed_.notify_all();
  }
  if (player_.joinable()) player_.join();
}

bool OrientationSensor::waitUntilPlayed(int64_t timeoutMs) const {
  std::unique_lock lock(mutex_);
  // Returns true at once for an empty series. Otherwise it is true only after the last reading's
  // handlers have returned, and false if the time runs out first.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return raised_ >= series_.size(); });
}

void OrientationSensor::failCall(SensorCall call, int32_t code) {
  std::lock_guard lock(mutex_);
  failures_[static_cast<std::size_t>(call)] = code;
}

void OrientationSensor::failReading(std::size_t index, int32_t code) {
  std::lock_guard lock(mutex_);
  failedReadings_.emplace_back(index, code);
}

}  // namespace zentavio::platform::host
