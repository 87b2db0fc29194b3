#include "platform/capture/synthetic_producer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <random>

#include "platform/capture/capture_test_support.h"

namespace zentavio::platform::host {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

std::string photo(const char* name) { return std::string(VELMAR_PHOTOS_DIR) + "/" + name; }

SyntheticSceneOptions chelseaScene(TrajectoryPreset preset = TrajectoryPreset::Orbit) {
  SyntheticSceneOptions options;
  options.targetPath = photo("chelsea.png");
  options.preset = preset;
  options.frames = 120;
  return options;
}

std::shared_ptr<SyntheticProducer> make(SyntheticSceneOptions options) {
  std::string reason;
  auto producer = SyntheticProducer::create(std::move(options), &reason);
  EXPECT_NE(producer, nullptr) << reason;
  return producer;
}

std::vector<uint8_t> produceFrame(SyntheticProducer& producer, int64_t index,
                                  ProducedFrame* described = nullptr) {
  std::vector<uint8_t> nv12(nv12ByteSize(kWidth, kHeight));
  ProducedFrame frame;
  producer.produce(index, nv12.data(), frame);
  if (described != nullptr) *described = frame;
  return nv12;
}

// Maps a frame pixel onto the target's photograph through the ground truth K [R | t]: the
// photo coordinate (u, v) whose target point projects onto the pixel.
struct TruthMapping {
  TruthMapping(const FrameTruth& truth, const RgbImage& target) {
    Eigen::Matrix3d k;
    k << truth.intrinsics.fx, 0, truth.intrinsics.cx, 0, truth.intrinsics.fy,
        truth.intrinsics.cy, 0, 0, 1;
    Eigen::Matrix3d columns;  // r1 r2 t: the plane z = 0
    for (int r = 0; r < 3; ++r) {
      columns(r, 0) = truth.pose[0 + r];
      columns(r, 1) = truth.pose[4 + r];
      columns(r, 2) = truth.pose[12 + r];
    }
    const double longer = std::max(target.width, target.height);
    Eigen::Matrix3d photoToTarget;
    photoToTarget << 1 / longer, 0, -0.5 * target.width / longer, 0, 1 / longer,
        -0.5 * target.height / longer, 0, 0, 1;
    pixelToPhoto = (k * columns * photoToTarget).inverse();
  }
  Eigen::Vector2d photoAt(double i, double j) const {
    const Eigen::Vector3d p = pixelToPhoto * Eigen::Vector3d(i, j, 1.0);
    return p.head<2>() / p.z();
  }
  Eigen::Matrix3d pixelToPhoto;
};

class SyntheticDeviceConcurrencyTest : public CaptureFixture {};

TEST_F(SyntheticDeviceConcurrencyTest, FramesThroughAReaderCarryIntrinsicsAndGroundTruth) {
  SyntheticSceneOptions options = chelseaScene();
  options.frames = 5;
  auto producer = make(options);
  auto log = std::make_shared<ObservationLog>();
  CaptureDeviceDescription description = describeSyntheticDevice(
      "synthetic", "Synthétique ☺", producer, {nv12Format(kWidth, kHeight)}, Pace::LockStep);
  EXPECT_EQ(description.focalLength35mm, 31u);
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
  auto reference = make(options);
  ASSERT_TRUE(reference->prepare(kWidth, kHeight));
  const float focal = static_cast<float>(320.0 / std::tan(M_PI / 6));
  for (int k = 0; k < 5; ++k) {
    EXPECT_FLOAT_EQ(intrinsics[k].fx, focal);
    EXPECT_FLOAT_EQ(truths[k].intrinsics.fx, focal);
    EXPECT_FLOAT_EQ(truths[k].intrinsics.cy, 240.0f);
    EXPECT_EQ(truths[k].pose, reference->truthAt(k).pose);
    EXPECT_EQ(frames[k], produceFrame(*reference, k)) << k;
  }
}

}  // namespace
}  // namespace zentavio::platform::host
