/*
 * Exercises rotation readings on their way from a simulated orientation sensor, through the native
 * module, to the handler that the fixture puts on its interface. A sensor must be installed before
 * setupRotationSensor, which takes whatever default exists at that moment, and setup must come
 * before start, which completes with false while the module holds no sensor. Tests then release
 * readings one at a time with step() and look at events() straight afterwards. The last group
 * leaves the module aside and feeds files from a temporary folder to
 * OrientationSensor::loadSeries, checking its samples, its error messages and its memory use.
 */
#include "platform/native_device_motion_module_internal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/heap_allocation_test_support.h"
#include "platform/native_device_motion_module_test_support.h"

namespace zentavio::platform {
namespace {

using namespace native_device_motion_module_test;

constexpr host::SensorRotationMatrix kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// The results begin at -1 so that a completion that never ran can be told from one that ran with
// false, which is recorded as 0.
TEST_F(NativeDeviceMotionModuleTest, WithoutASensorStartAndStopCompleteFalse) {
  EXPECT_EQ(OrientationSensor::getDefault(), nullptr);
  auto module = connectedModule();
  motion_.setupRotationSensor();
  EXPECT_FALSE(module->hasSensor());
  EXPECT_EQ(start(), 0);
  int stopped = -1;
  motion_.stopRotationSensor([&](bool ok) { stopped = ok ? 1 : 0; });
  EXPECT_EQ(stopped, 0);
  // The orientation kind keeps the base's defaults: completions are dropped.
  int orientation = -1;
  // Here -1 is the expected outcome: the callback would have stored 0 or 1 had it run.
  motion_.startOrientationSensor([&](bool ok) { orientation = ok; });
  EXPECT_EQ(orientation, -1);
}

TEST_F(NativeDeviceMotionModuleTest, ReportIntervalIsNeverBelowSixteenMilliseconds) {
  struct Case {
    uint32_t minimum;
    uint32_t expected;
  };
  // startRotation takes the larger of the sensor's minimum and 16, so 4 is raised to 16, 16 stays
  // and 20 wins over the floor. Each turn needs a new sensor and a new module, because the minimum
  // is fixed when the sensor is constructed.
  for (const Case c : {Case{4, 16}, Case{16, 16}, Case{20, 20}}) {
    SCOPED_TRACE(c.minimum);
    auto sensor = install(c.minimum);
    auto module = connectedModule();
    motion_.setupRotationSensor();
    EXPECT_EQ(start(), 1);
    EXPECT_EQ(sensor->reportInterval(), c.expected);
  }
}

// The values 1 to 9 make every element's destination visible, which the identity alone would not.
// The sensor's first row 1, 2, 3 becomes the first column, and the flip about x negates its second
// and third entries, giving 1, -2, -3, 0 at the start of the column-major array. The comparison
// allows a tolerance because the flip comes from a rotation by -180 degrees in floating point.
TEST_F(NativeDeviceMotionModuleTest, ReadingsBecomeTheFlippedTranspose) {
  auto sensor = install();
  sensor->setSeries({sample(0, kIdentity), sample(1, {1, 2, 3, 4, 5, 6, 7, 8, 9})});
  auto module = connectedModule();
  motion_.setupRotationSensor();
  ASSERT_EQ(start(), 1);
  ASSERT_TRUE(sensor->step());
  ASSERT_TRUE(sensor->step());
  // The series holds two samples, so a third step has nothing left to deliver.
  EXPECT_FALSE(sensor->step());
  const auto got = events();
  ASSERT_EQ(got.size(), 2u);
  const std::vector<float> diagonal = {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
  const std::vector<float> ninth = {1, -2, -3, 0, 4, -5, -6, 0, 7, -8, -9, 0, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) {
    EXPECT_NEAR(got[0][i], diagonal[i], 1e-6f) << i;
    EXPECT_NEAR(got[1][i], ninth[i], 1e-5f) << i;
  }
}

// This module is never attached to motion_, so set-up and start are called on it directly. The
// handler is still registered and the sensor still delivers its reading, but the event has no
// interface to go to.
TEST_F(NativeDeviceMotionModuleTest, WithoutAnInterfaceReadingsAreDropped) {
  auto sensor = install();
  sensor->setSeries({sample(0, kIdentity)});
  NativeDeviceMotionModuleInternal module;
  module.setupRotation();
  bool completed = false;
  module.startRotation([&](bool ok) { completed = ok; });
  EXPECT_TRUE(completed);
  EXPECT_TRUE(sensor->step());
  EXPECT_TRUE(events().empty());
}

TEST_F(NativeDeviceMotionModuleTest, AFailingReadingIsAbandonedAndTheNextArrives) {
  auto sensor = install();
  sensor->setSeries({sample(0, kIdentity), sample(1, {1, 2, 3, 4, 5, 6, 7, 8, 9})});
  // Makes the first sample's rotationMatrix() throw, which onReadingChanged catches before it
  // builds an event. The one event left must come from the second sample: its element 1 is -2,
  // where the identity would give 0.
  sensor->failReading(0, -2147024891);
  auto module = connectedModule();
  motion_.setupRotationSensor();
  ASSERT_EQ(start(), 1);
  sensor->step();
  sensor->step();
  const auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(got[0][1], -2.0f, 1e-5f);
}

// startRotation asks for the minimum interval, sets the interval, adds the handler and only then
// completes, so a throw from any of the three calls leaves the completion unrun. The second
// attempt goes straight to the module, which lets the test watch its own completion value.
TEST_F(NativeDeviceMotionModuleTest, FailingCallsThrowWithoutCompleting) {
  for (const SensorCall call : {SensorCall::MinimumReportInterval, SensorCall::SetReportInterval,
                                SensorCall::AddReadingChanged}) {
    SCOPED_TRACE(static_cast<int>(call));
    auto sensor = install();
    auto module = connectedModule();
    motion_.setupRotationSensor();
    sensor->failCall(call, 5);
    EXPECT_THROW(start(), SensorError);
    int completion = -1;
    EXPECT_THROW(module->startRotation([&](bool ok) { completion = ok; }), SensorError);
    EXPECT_EQ(completion, -1);
    sensor->failCall(call, 0);
  }
  auto sensor = install();
  // getDefault is the first call in setupRotation, so its error leaves before the module has
  // replaced the sensor it holds.
  sensor->failCall(SensorCall::GetDefault, 7);
  NativeDeviceMotionModuleInternal module;
  EXPECT_THROW(module.setupRotation(), SensorError);
}

// The second start finds a nonzero readingToken_ and skips registration. With two handlers one
// reading would produce two events, and stop, which removes the single stored token, would leave
// the other handler on the sensor.
TEST_F(NativeDeviceMotionModuleTest, ASecondStartKeepsOneHandler) {
  auto sensor = install();
  sensor->setSeries({sample(0, kIdentity)});
  auto module = connectedModule();
  motion_.setupRotationSensor();
  EXPECT_EQ(start(), 1);
  EXPECT_EQ(start(), 1);
  sensor->step();
  EXPECT_EQ(events().size(), 1u);
  motion_.stopRotationSensor([](bool) {});
  EXPECT_FALSE(sensor->hasReadingHandlers());
}

TEST_F(NativeDeviceMotionModuleTest, AfterDisconnectOnlyTeardownStaysBound) {
  auto sensor = install();
  auto module = connectedModule();
  motion_.setupRotationSensor();
  EXPECT_TRUE(module->hasSensor());
  module->disconnect();
  EXPECT_EQ(start(), -1);  // unbound: dropped
  motion_.teardownRotationSensor();
  EXPECT_FALSE(module->hasSensor());
}

// One sample is delivered while the module lives and one after it is gone, so the count must stay
// at 1. The fixture shares ownership of the sensor, which therefore outlives the module and can
// still be stepped.
TEST_F(NativeDeviceMotionModuleTest, ReadingsAfterTheModuleIsGoneReachNothing) {
  auto sensor = install();
  sensor->setSeries({sample(0, kIdentity), sample(1, kIdentity)});
  auto module = connectedModule();
  motion_.setupRotationSensor();
  ASSERT_EQ(start(), 1);
  sensor->step();
  module.reset();  // still started: the destructor takes the handler off the sensor
  EXPECT_FALSE(sensor->hasReadingHandlers());
  sensor->step();  // would call the freed module (ASan)
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(NativeDeviceMotionModuleTest, SeriesComeFromJsonLinesFiles) {
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/velmar_series_XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const std::string path = folder + "/series.jsonl";
  // Each line holds a time in milliseconds followed by nine matrix elements; the blank line yields
  // no sample, so three lines give two. The temporary stream is closed at the end of this
  // statement, so the text is on file before loadSeries opens it.
  std::ofstream(path) << "[0, 1, 0, 0, 0, 1, 0, 0, 0, 1]\n\n[16, 1, 2, 3, 4, 5, 6, 7, 8, 9.5]\n";
  const std::vector<OrientationSensorSample> series = OrientationSensor::loadSeries(path);
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[1].milliseconds, 16);
  EXPECT_EQ(series[1].rotation[8], 9.5f);

  // In order: too few numbers, an object, text that is not JSON, a string among the numbers, a
  // negative time, a fractional time, and a time that falls from 5 to 4.
  for (const char* damaged : {"[0, 1, 2]", "{\"t\": 0}", "not json", "[0, 1, 0, 0, 0, 1, 0, 0, 0, \"x\"]",
                              "[-1, 1, 0, 0, 0, 1, 0, 0, 0, 1]", "[0.5, 1, 0, 0, 0, 1, 0, 0, 0, 1]",
                              "[5, 1, 0, 0, 0, 1, 0, 0, 0, 1]\n[4, 1, 0, 0, 0, 1, 0, 0, 0, 1]"}) {
    SCOPED_TRACE(damaged);
    std::ofstream(path) << damaged << "\n";
    EXPECT_THROW(OrientationSensor::loadSeries(path), std::runtime_error);
  }
  // The padding plus the three other characters makes the line three bytes longer than
  // kMaxLineBytes.
  std::ofstream(path) << "[0" << std::string(OrientationSensor::kMaxLineBytes, ' ') << "]\n";
  EXPECT_THROW(OrientationSensor::loadSeries(path), std::runtime_error);
  EXPECT_THROW(OrientationSensor::loadSeries(folder + "/missing.jsonl"), std::runtime_error);
  common_code::removePath(folder);
}

// Hostile series files: each is refused with the documented error, naming the line where
// the damage is in a line; nothing else escapes, and nothing blocks the reading thread.
TEST_F(NativeDeviceMotionModuleTest, HostileSeriesFilesAreRefusedWithTheDocumentedError) {
  char pattern[] = "/tmp/velmar_series_XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const std::string path = folder + "/series.jsonl";
  const std::string good = "[0, 1, 0, 0, 0, 1, 0, 0, 0, 1]\n";
  struct Case {
    const char* name;
    std::string content;  // written to `path`
    std::string target;   // the path read: `path` unless another is named
    std::string messagePart;
  };
  const std::string fifo = folder + "/fifo";
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test;
  // the loader has to look at the file's type first.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = folder + "/directory";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  // Line numbers in the messages count from 1, so damage after one good line is reported at 2 and
  // after two at 3. In the array case the leading bracket comes on top of kMaxJsonDepth others,
  // which opens exactly one level too many.
  const std::vector<Case> cases = {
      {"4,000 nested brackets in a 4 KB line", good + std::string(4000, '['), path,
       path + ":2: expected"},
      {"nesting just past the limit in an array",
       "[" + std::string(OrientationSensor::kMaxJsonDepth, '[') +
           std::string(OrientationSensor::kMaxJsonDepth + 1, ']') + "\n",
       path, path + ":1: expected"},
      {"nested objects", good + good + std::string(2000, '{') + "\n", path, path + ":3: expected"},
      {"a FIFO", "", fifo, "is not a regular file"},
      {"a directory", "", directory, "is a directory"},
      {"a missing file", "", folder + "/missing.jsonl", "does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::trunc) << c.content;
    // Stays empty when nothing is thrown, and then the search for the expected part fails. An
    // exception of another type is not caught here and fails the test as well.
    std::string message;
    try {
      OrientationSensor::loadSeries(c.target);
    } catch (const std::runtime_error& error) {
      message = error.what();
    }
    EXPECT_NE(message.find(c.messagePart), std::string::npos) << message;
  }
  // Nesting within the limit is only a wrong shape, refused as such.
  std::ofstream(path, std::ios::trunc) << "[[[0]], 1, 0, 0, 0, 1, 0, 0, 0, 1]\n";
  // The line has the required ten entries, but an array stands where the time belongs.
  EXPECT_THROW(OrientationSensor::loadSeries(path), std::runtime_error);
  common_code::removePath(folder);
}

// Series files of a few MB or more (an endless line, nesting on every line, many readings)
// are answered with a bounded peak of memory: a line costs at most its limit however long it
// is, and readings cost their samples. One 16 MB line once cost 50 MB.
TEST_F(NativeDeviceMotionModuleTest, LargeSeriesFilesAreReadWithinAMemoryBound) {
  ASSERT_TRUE(heap_allocation_test::installCounter());
  char pattern[] = "/tmp/velmar_series_XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const std::string path = folder + "/series.jsonl";
  const std::string reading = "[0,1,0,0,0,1,0,0,0,1]\n";
  const auto readings = [&](std::size_t count) {
    std::string text;
    text.reserve(count * reading.size());
    for (std::size_t i = 0; i < count; ++i) text += reading;
    return text;
  };
  struct Case {
    const char* name;
    std::string content;
    std::string messagePart;  // empty: the series is read
    unsigned long long maxBytes;
    // Checked only where the peak is known: the parser's values for every line add up to far
    // more than is ever live at once.
    bool peakOnly = false;
  };
  // A reading is 22 bytes with its newline, so 190,000 of them make about 4.2 million bytes. All
  // carry time 0, which is accepted because times may repeat but not fall. The 32 MiB bound leaves
  // about 176 bytes for each reading.
  constexpr std::size_t kManyReadings = 190000;
  // The newline is not part of the limit: the line is exactly kMaxLineBytes long, so it reaches
  // the parser and is refused for its shape, not as too long.
  const std::string nested = std::string(OrientationSensor::kMaxLineBytes, '[') + "\n";
  const std::vector<Case> cases = {
      {"one 16 MB line", std::string(16 << 20, '1'), path + ":1: line too long", 1 << 20},
      {"a 16 MB line after a reading", reading + std::string(16 << 20, ' ') + "x",
       path + ":2: line too long", 1 << 20},
      {"4 MB of nesting at the line limit", [&] {
         std::string text;
         for (int i = 0; i < 1024; ++i) text += nested;
         return text;
       }(),
       path + ":1: expected", 1 << 20},
      // 4 MB of the shortest readings: what they cost is their samples.
      {"190,000 readings", readings(kManyReadings), "", 32 << 20, true},
      {"190,000 readings and a damaged one", readings(kManyReadings) + "[0]\n",
       path + ":190001: expected", 32 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::trunc | std::ios::binary) << c.content;
    std::string message;
    std::size_t length = 0;
    unsigned long long used = 0;
    {
      // Opened after the file has been written, so the test's own large strings are not counted
      // against the loader.
      heap_allocation_test::AllocationScope scope;
      try {
        // Only the length is kept; the series itself is freed at the end of this statement, yet it
        // still counts towards the peak.
        length = OrientationSensor::loadSeries(path).size();
      } catch (const std::runtime_error& error) {
        message = error.what();
      }
      // The peak of live bytes where the allocator knows it; else every byte allocated, which
      // bounds it from above.
      used = heap_allocation_test::kPeakKnown ? scope.peakBytes() : scope.bytes();
    }
    if (c.messagePart.empty()) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(length, kManyReadings);
    } else {
      EXPECT_NE(message.find(c.messagePart), std::string::npos) << message;
    }
    // Without a known peak, used is the sum of all allocations, which can exceed the bound for the
    // peakOnly cases even when little is live at once.
    if (heap_allocation_test::kPeakKnown || !c.peakOnly) {
      EXPECT_LT(used, c.maxBytes);
    }
  }
  common_code::removePath(folder);
}

class RotationPlugin : public sdk::Plugin {
 public:
  RotationPlugin() : sdk::Plugin("com.example.rotation") {}
  void deviceMotionEvent(const sdk::DeviceRotationEvent& event) override {
    std::lock_guard lock(mutex);
    firstElements.push_back(event.getMatrix()[0]);
  }
  std::mutex mutex;
  std::vector<float> firstElements;
};

}  // namespace
}  // namespace zentavio::platform
