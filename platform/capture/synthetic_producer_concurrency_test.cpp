/*
 * Runs a synthetic device end to end: it is installed, opened through a frame reader, and its five
 * frames are compared with those of a second producer made from the same options. Callbacks
 * collect pixels, intrinsics and truths, and the test reads them only after the end signal and the
 * log's wait.
 */
#include "platform/capture/synthetic_producer.h"

#include <gtest/gtest.h>

#include "platform/capture/synthetic_producer_test_support.h"

namespace zentavio::platform::host {
namespace {

using namespace synthetic_producer_test;

class SyntheticDeviceConcurrencyTest : public CaptureFixture {};

TEST_F(SyntheticDeviceConcurrencyTest, FramesThroughAReaderCarryIntrinsicsAndGroundTruth) {
  SyntheticSceneOptions options = chelseaScene();
  options.frames = 5;
  auto producer = make(options);
  auto log = std::make_shared<ObservationLog>();
  CaptureDeviceDescription description = describeSyntheticDevice(
      "synthetic", "Synthétique ☺", producer, {nv12Format(kWidth, kHeight)}, Pace::LockStep);
  EXPECT_EQ(description.focalLength35mm, 31u);
  // Callbacks are set before install takes the description. A promise accepts one value only, so
  // the end callback must fire once.
  std::promise<void> finished;
  description.finished = [&] { finished.set_value(); };
  description.observer = [log](const FrameObservation& o) { log->record(o); };
  ASSERT_TRUE(CaptureDevices::install(std::move(description)));
  EXPECT_EQ(CaptureDevices::findAll().getResults().at(0).name, "Synthétique ☺");
  std::shared_ptr<FrameReader> reader = openReader("synthetic");
  std::vector<std::vector<uint8_t>> frames;
  std::vector<FrameIntrinsics> intrinsics;
  reader->addFrameArrived([&](FrameReader& source) {
    FrameReference frame = source.tryAcquireLatestFrame();
    const VideoFrame* video = frame.videoMediaFrame();
    // The pixels are copied out inside the handler, while the frame reference is still held.
    intrinsics.push_back(*video->cameraIntrinsics());
    frames.emplace_back(nv12ByteSize(kWidth, kHeight));
    ByteBuffer buffer(frames.back().data(), static_cast<uint32_t>(frames.back().size()));
    EXPECT_TRUE(video->softwareBitmap()->copyToBuffer(buffer));
  });
  ASSERT_EQ(start(*reader), FrameReaderStartStatus::Success);
  finished.get_future().wait();
  log->waitFor(5);
  const auto truths = log->truths();
  ASSERT_EQ(truths.size(), 5u);
  ASSERT_EQ(frames.size(), 5u);
  // A separate producer gives the expected values, because a producer's buffers serve one thread
  // at a time.
  auto reference = make(options);
  ASSERT_TRUE(reference->prepare(kWidth, kHeight));
  // Half of 640 over tan(30 degrees), about 554.26.
  const float focal = static_cast<float>(320.0 / std::tan(M_PI / 6));
  for (int k = 0; k < 5; ++k) {
    EXPECT_FLOAT_EQ(intrinsics[k].fx, focal);
    EXPECT_FLOAT_EQ(truths[k].intrinsics.fx, focal);
    EXPECT_FLOAT_EQ(truths[k].intrinsics.cy, 240.0f);
    EXPECT_EQ(truths[k].pose, reference->truthAt(k).pose);
    // Byte equality holds because frames depend only on options and index.
    EXPECT_EQ(frames[k], produceFrame(*reference, k)) << k;
  }
}

}  // namespace
}  // namespace zentavio::platform::host
