/*
 * Runs a folder of images through an installed capture device and a frame reader, and checks that
 * one undecodable image loses its own frame and no other. Three records are kept: the device's
 * observer logs the source frames, the session's failure handler collects errors, and the reader's
 * arrival handler keeps one luma byte per frame. The test waits for the finished callback and then
 * for eight logged observations before it compares them.
 */
#include "platform/capture/image_sequence_producer.h"

#include <gtest/gtest.h>

#include "platform/capture/image_sequence_producer_test_support.h"

namespace zentavio::platform::host {
namespace {

using namespace image_sequence_producer_test;

class ImageSequenceDeviceConcurrencyTest : public CaptureFixture {};

TEST_F(ImageSequenceDeviceConcurrencyTest, UnreadableFileCostsItsFrameOnly) {
  TemporaryFolder folder;
  for (int k = 1; k <= 8; ++k) {
    const std::string name = "f" + std::to_string(k) + ".png";
    // The broken file sits in the middle so that good frames come before and after it; as the
    // fifth file it has source index 4.
    if (k == 5) {
      writeText(folder.file(name), "\x89PNG\r\n\x1a\n broken");
    } else {
      writePng(pattern(8, 6, k), folder.file(name));
    }
  }
  auto producer = make(folder.path());
  ASSERT_NE(producer, nullptr);
  auto log = std::make_shared<ObservationLog>();
  CaptureDeviceDescription description =
      describeImageSequenceDevice("images", "Images", producer, Pace::LockStep);
  std::promise<void> finished;
  description.finished = [&] { finished.set_value(); };
  description.observer = [log](const FrameObservation& o) { log->record(o); };
  ASSERT_TRUE(CaptureDevices::install(std::move(description)));
  std::shared_ptr<FrameReader> reader = openReader("images");
  std::mutex failuresMutex;
  std::vector<AsyncError> failures;
  sessions_.back()->addFailed([&](const AsyncError& error) {
    std::lock_guard lock(failuresMutex);
    failures.push_back(error);
  });
  std::vector<uint8_t> lumaOfEach;
  reader->addFrameArrived([&](FrameReader& source) {
    FrameReference frame = source.tryAcquireLatestFrame();
    std::vector<uint8_t> bytes(nv12ByteSize(8, 6));
    ByteBuffer buffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // A failed ASSERT returns from this handler only, not from the test body.
    ASSERT_TRUE(frame.videoMediaFrame()->softwareBitmap()->copyToBuffer(buffer));
    lumaOfEach.push_back(bytes[0]);
  });
  ASSERT_EQ(start(*reader), FrameReaderStartStatus::Success);
  finished.get_future().wait();
  log->waitFor(8);
  const auto observations = log->observations();
  ASSERT_EQ(observations.size(), 8u);
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(observations[k].sourceIndex, k);
    EXPECT_EQ(observations[k].readable, k != 4) << k;
  }
  {
    std::lock_guard lock(failuresMutex);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].code, kUnreadableFrameCode);
    EXPECT_NE(failures[0].message.find("f5.png"), std::string::npos) << failures[0].message;
  }
  // Seven frames arrive; the one after the broken file is f6's.
  ASSERT_EQ(lumaOfEach.size(), 7u);
  // The first pixel of seed 6 is (186, 102, 18), which gives luma 117. Seeds 5 and 7 would give
  // 100 and 134, so a sequence shifted by one frame shows.
  EXPECT_EQ(lumaOfEach[4], nv12Of(pattern(8, 6, 6))[0]);
}

}  // namespace
}  // namespace zentavio::platform::host
