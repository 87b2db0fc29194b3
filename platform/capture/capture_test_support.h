/*
 * Supplies capture tests with predictable frames, a log of what was observed and shortcuts for
 * opening readers. A test builds a description with testDevice() around an IndexProducer, points
 * its observer at an ObservationLog if it wants one, and installs it. Only then can CaptureFixture
 * open a session or reader by device id. Observations arrive on the producer's thread, so the log
 * is locked and tests wait on it.
 */
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/capture/capture_devices.h"
#include "platform/capture/capture_session.h"
#include "platform/capture/frame_reader.h"
#include "platform/capture/nv12.h"
#include "platform/system/operation_gates.h"

namespace zentavio::platform::host {

// Frames whose every luma byte is the source index modulo 256; indices listed as unreadable
// are reported so.
class IndexProducer : public FrameProducer {
 public:
  explicit IndexProducer(std::optional<int64_t> frames, std::set<int64_t> unreadable = {})
      : frames_(frames), unreadable_(std::move(unreadable)) {}

  std::optional<int64_t> frameCount() const override { return frames_; }
  // Must come before produce(), which lays out its planes from the size kept here.
  bool prepare(int width, int height) override {
    width_ = width;
    height_ = height;
    return true;
  }
  // Fills the luma plane, then the interleaved chroma after it without row padding. At 8x4 that is
  // 32 bytes of luma and 16 of chroma; index 258 gives luma 2, the same as index 2.
  void produce(int64_t index, uint8_t* nv12, ProducedFrame& frame) override {
    const std::size_t luma = static_cast<std::size_t>(width_) * height_;
    std::memset(nv12, static_cast<int>(index % 256), luma);
    // Chroma 128 is neutral, so the picture is plain grey.
    std::memset(nv12 + luma, 128, nv12ByteSize(width_, height_) - luma);
    // An unreadable frame still gets its pixels; only the flag differs.
    frame.readable = unreadable_.count(index) == 0;
    frame.intrinsics = FrameIntrinsics{100.0f, 100.0f, width_ / 2.0f, height_ / 2.0f};
  }

 private:
  std::optional<int64_t> frames_;
  std::set<int64_t> unreadable_;
  int width_ = 0;
  int height_ = 0;
};

// Collects observer calls; tests wait on their count.
class ObservationLog {
 public:
  void record(const FrameObservation& observation) {
    std::lock_guard lock(mutex_);
    observations_.push_back(observation);
    // The stored copy drops the pointer, whose target may not outlive the call; the truth itself
    // is copied into truths_. Frames without truth add nothing there, so its indices can differ
    // from those of observations_, while threads_ matches them one to one.
    observations_.back().truth = nullptr;
    if (observation.truth) truths_.push_back(*observation.truth);
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  // Counts from the log's creation, not from this call, and returns at once if enough have
  // arrived.
  void waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return observations_.size() >= count; });
  }
  std::vector<FrameObservation> observations() {
    std::lock_guard lock(mutex_);
    return observations_;
  }
  std::vector<FrameTruth> truths() {
    std::lock_guard lock(mutex_);
    return truths_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FrameObservation> observations_;
  std::vector<FrameTruth> truths_;
  std::vector<std::thread::id> threads_;
};

inline SourceFormat nv12Format(int width, int height, uint32_t numerator = 30,
                               uint32_t denominator = 1) {
  return SourceFormat{width, height, numerator, denominator, kNv12Subtype};
}

// A device with one colour source "<id>#video" backed by the producer.
inline CaptureDeviceDescription testDevice(const std::string& id,
                                           std::shared_ptr<FrameProducer> producer, Pace pace,
                                           std::vector<SourceFormat> formats = {nv12Format(8, 4)}) {
  CaptureDeviceDescription description;
  description.id = id;
  description.name = "camera " + id;
  description.panel = Panel::Back;
  // openReader() builds the same "#video" suffix, so the two must change together.
  description.sources.push_back(
      SourceDescription{id + "#video", StreamType::Record, SourceKind::Color, std::move(formats)});
  description.producer = std::move(producer);
  description.pace = pace;
  return description;
}

// Installs devices and opens readers; removes every device and clears the gates afterwards.
class CaptureFixture : public ::testing::Test {
 protected:
  // Dropping the last reference to a session closes it, which stops its readers and takes it off
  // its device before the devices go.
  void TearDown() override {
    OperationGates::reset();
    sessions_.clear();
    CaptureDevices::removeAll();
  }

  std::shared_ptr<CaptureSession> openSession(const std::string& deviceId) {
    auto session = CaptureSession::create();
    // The fixture keeps the session alive until TearDown, even when a test ignores the returned
    // pointer.
    sessions_.push_back(session);
    CaptureSessionSettings settings;
    settings.videoDeviceId = deviceId;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(session->initialize(settings).wait(), AsyncStatus::Completed);
    return session;
  }

  // Each call opens a new session. A wrong subtype is not noticed here, as it is checked when the
  // reader starts.
  std::shared_ptr<FrameReader> openReader(const std::string& deviceId,
                                          const std::string& subtype = kNv12Subtype) {
    auto session = openSession(deviceId);
    auto created = session->createFrameReader(deviceId + "#video", subtype);
    EXPECT_EQ(created.wait(), AsyncStatus::Completed);
    return created.getResults();
  }

  // Expects only that the operation completed; whether the reader really started is in the
  // returned status, left for the test to check.
  static FrameReaderStartStatus start(FrameReader& reader) {
    auto started = reader.start();
    EXPECT_EQ(started.wait(), AsyncStatus::Completed);
    return started.getResults();
  }

  std::vector<std::shared_ptr<CaptureSession>> sessions_;
};

}  // namespace zentavio::platform::host
