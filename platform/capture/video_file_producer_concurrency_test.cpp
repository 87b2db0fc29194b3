/*
 * Runs video files as camera devices through the whole capture path in lock-step and compares the
 * luma that reaches a frame reader with the luma that went into the file. A test writes an FFV1
 * file, installs a device for it with hooks for its end and its observations, then starts a reader
 * and waits for the end. One test covers a complete file chosen through the environment, the other
 * a file cut short.
 */
#include "platform/capture/video_file_producer.h"

#include <gtest/gtest.h>

#include "platform/capture/video_file_producer_test_support.h"

namespace zentavio::platform::host {
namespace {

using namespace video_file_producer_test;

class VideoDeviceConcurrencyTest : public CaptureFixture {
 protected:
  void TearDown() override {
    // The variable is cleared before rearming, so a later lookup does not find this test's choice
    // again.
    CaptureFixture::TearDown();
    ::unsetenv("VELMAR_CAMERA");
    CaptureDevices::rearmEnvironment();
  }

  // Runs the device "camera" to its end in lock-step; the luma of every delivered frame,
  // the observations and the Failed events.
  struct Run {
    std::vector<std::vector<uint8_t>> lumas;
    std::vector<FrameObservation> observations;
    std::vector<AsyncError> failures;
  };
  Run runToEnd(const std::string& id, int width, int height) {
    Run run;
    std::shared_ptr<FrameReader> reader = openReader(id);
    std::mutex mutex;
    // Both handlers are added before the reader starts, so no early frame or failure is missed.
    // The mutex guards `run`, which the handlers fill and this thread reads.
    sessions_.back()->addFailed([&](const AsyncError& error) {
      std::lock_guard lock(mutex);
      run.failures.push_back(error);
    });
    reader->addFrameArrived([&](FrameReader& source) {
      FrameReference frame = source.tryAcquireLatestFrame();
      std::vector<uint8_t> bytes(nv12ByteSize(width, height));
      ByteBuffer buffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
      EXPECT_TRUE(frame.videoMediaFrame()->softwareBitmap()->copyToBuffer(buffer));
      std::lock_guard lock(mutex);
      run.lumas.push_back(lumaOf(bytes, width, height));
    });
    EXPECT_EQ(start(*reader), FrameReaderStartStatus::Success);
    // Works once per fixture: a second get_future on the same promise throws.
    finished_.get_future().wait();
    std::lock_guard lock(mutex);
    return run;
  }

  // Must come before runToEnd, which would otherwise wait for an end nobody signals. It overrides
  // the description's pace and hooks.
  void installWithObserver(CaptureDeviceDescription description) {
    description.pace = Pace::LockStep;
    description.finished = [this] { finished_.set_value(); };
    description.observer = [this](const FrameObservation& o) { log_.record(o); };
    ASSERT_TRUE(CaptureDevices::install(std::move(description)));
  }

  std::promise<void> finished_;
  ObservationLog log_;
};

TEST_F(VideoDeviceConcurrencyTest, SyntheticFramesThroughAnFfv1FileKeepTheirLuma) {
  SyntheticSceneOptions options;
  options.targetPath = std::string(VELMAR_PHOTOS_DIR) + "/chelsea.png";
  options.preset = TrajectoryPreset::Orbit;
  options.frames = 30;
  std::string reason;
  auto synthetic = SyntheticProducer::create(options, &reason);
  ASSERT_NE(synthetic, nullptr) << reason;
  ASSERT_TRUE(synthetic->prepare(320, 240));
  TemporaryFolder folder;
  const std::string path = folder.file("synthetic.mkv");
  auto writer = TestVideoWriter::open(path, 320, 240, 30, 1, TestVideoCodec::Ffv1, &reason);
  ASSERT_NE(writer, nullptr) << reason;
  std::vector<std::vector<uint8_t>> expected;
  // The same index is rendered as RGB for the file and as NV12 for the expectation. Since FFV1 is
  // lossless, exact equality then tests that both conversions to luma agree.
  for (int64_t k = 0; k < 30; ++k) {
    ASSERT_TRUE(writer->write(synthetic->renderRgb(k).pixels.data(), 320 * 3, &reason)) << reason;
    std::vector<uint8_t> nv12(nv12ByteSize(320, 240));
    ProducedFrame frame;
    synthetic->produce(k, nv12.data(), frame);
    expected.push_back(lumaOf(nv12, 320, 240));
  }
  ASSERT_TRUE(writer->close(&reason)) << reason;

  // Chosen the way an application without code for it would: through VELMAR_CAMERA.
  ::setenv("VELMAR_CAMERA", ("video:" + path + ";fov=60;pace=lockstep;position=front").c_str(), 1);
  CaptureDevices::rearmEnvironment();
  const auto devices = CaptureDevices::findAll().getResults();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].panel, Panel::Front);
  std::shared_ptr<CaptureDevice> device = CaptureDevices::find(devices[0].id);
  EXPECT_EQ(device->description().sources.at(0).formats,
            std::vector<SourceFormat>{nv12Format(320, 240, 30)});
  EXPECT_EQ(device->description().pace, Pace::LockStep);
  // 36 mm / (2 tan 30°) = 31.18, rounded to 31.
  EXPECT_EQ(device->description().focalLength35mm, 31u);
  EXPECT_FALSE(device->description().loop);
  // Copied before the devices are removed, then installed again under the same id with the hooks
  // added.
  CaptureDeviceDescription description = device->description();
  CaptureDevices::removeAll();
  installWithObserver(std::move(description));

  Run run = runToEnd(devices[0].id, 320, 240);
  EXPECT_TRUE(run.failures.empty());
  ASSERT_EQ(run.lumas.size(), 30u);
  for (int k = 0; k < 30; ++k) EXPECT_EQ(run.lumas[k], expected[k]) << k;
}

TEST_F(VideoDeviceConcurrencyTest, AFileCutInHalfDeliversTheFramesBeforeTheCutThenOneFailure) {
  TemporaryFolder folder;
  const std::vector<RgbImage> frames = patterns(30, 64, 48);
  const std::string path = folder.file("cut.mkv");
  writeVideo(path, frames, TestVideoCodec::Ffv1);
  // Cut before the producer is created, because creation counts the frames. If 14 still decode, it
  // lists 15: indices 0 to 13 arrive and 14 fails.
  fs::resize_file(path, fs::file_size(path) / 2);
  auto producer = make(path);
  ASSERT_NE(producer, nullptr);
  installWithObserver(describeVideoFileDevice("cut", "Cut", producer));
  Run run = runToEnd("cut", 64, 48);
  ASSERT_GT(run.lumas.size(), 5u);
  ASSERT_LT(run.lumas.size(), 30u);
  for (std::size_t k = 0; k < run.lumas.size(); ++k) {
    EXPECT_EQ(run.lumas[k], lumaOf(frames[k], 64, 48)) << k;
  }
  ASSERT_EQ(run.failures.size(), 1u);
  EXPECT_EQ(run.failures[0].code, kUnreadableFrameCode);
  EXPECT_NE(run.failures[0].message.find("cut.mkv"), std::string::npos);
  const auto observations = log_.observations();
  // The failed frame is observed too, as the last entry, though it delivers no luma.
  ASSERT_EQ(observations.size(), run.lumas.size() + 1);
  EXPECT_FALSE(observations.back().readable);
}

}  // namespace
}  // namespace zentavio::platform::host
