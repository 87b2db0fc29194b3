// The platform's capture layer at 1280x720: the RGB to NV12 conversion every producer uses,
// the synthetic producer's frames (plain, with noise, with a 4-sample motion blur), and a
// lock-step reader's steady delivery with its heap allocations per frame. Beside them, where
// OpenCV is installed and on one thread: cv::cvtColor RGB to I420 (the same arithmetic in
// another chroma layout) and cv::warpPerspective of the RGB target over the background,
// bilinear. The target is a real photograph (a cat, 451x300) over the generated clutter.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench/heap_allocation_count.h"
#include "platform/capture/capture_session.h"
#include "platform/capture/frame_reader.h"
#include "platform/capture/nv12.h"
#include "platform/capture/synthetic_producer.h"

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace zentavio::platform::host;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

std::shared_ptr<SyntheticProducer> orbitProducer(double noise, int blurSamples) {
  SyntheticSceneOptions options;
  options.targetPath = std::string(VELMAR_PHOTOS_DIR) + "/chelsea.png";
  options.preset = TrajectoryPreset::Orbit;
  options.frames = 300;
  options.noiseSigma = noise;
  options.blurSamples = blurSamples;
  std::string reason;
  auto producer = SyntheticProducer::create(options, &reason);
  if (!producer || !producer->prepare(kWidth, kHeight)) {
    std::fprintf(stderr, "synthetic producer: %s\n", reason.c_str());
    std::exit(EXIT_FAILURE);
  }
  return producer;
}

void BM_RgbToNv12(benchmark::State& state) {
  std::vector<uint8_t> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
  std::mt19937 random(1);
  for (uint8_t& value : rgb) value = static_cast<uint8_t>(random());
  std::vector<uint8_t> nv12(nv12ByteSize(kWidth, kHeight));
  for (auto _ : state) {
    rgbToNv12(rgb.data(), kWidth, kHeight, 3 * kWidth, nv12.data());
    benchmark::DoNotOptimize(nv12.data());
  }
}

void produceFrames(benchmark::State& state, double noise, int blurSamples) {
  auto producer = orbitProducer(noise, blurSamples);
  std::vector<uint8_t> nv12(nv12ByteSize(kWidth, kHeight));
  ProducedFrame frame;
  int64_t index = 0;
  for (auto _ : state) {
    producer->produce(index++ % 300, nv12.data(), frame);
    benchmark::DoNotOptimize(nv12.data());
  }
  state.counters["frames_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SyntheticProducer(benchmark::State& state) { produceFrames(state, 0.0, 1); }
void BM_SyntheticProducerNoise(benchmark::State& state) { produceFrames(state, 3.0, 1); }
void BM_SyntheticProducerBlur4(benchmark::State& state) { produceFrames(state, 0.0, 4); }

// A lock-step reader at 320x240 handing every frame to a handler that copies it out; the
// allocations are counted from frame 20 to frame 180 of each run of 200.
void BM_ReaderDelivery(benchmark::State& state) {
  SyntheticSceneOptions options;
  options.targetPath = std::string(VELMAR_PHOTOS_DIR) + "/chelsea.png";
  options.preset = TrajectoryPreset::Orbit;
  options.frames = 200;
  auto producer = SyntheticProducer::create(options);
  long long steadyAllocations = 0;
  long long steadyFrames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::promise<void> finished;
    long long atStart = 0;
    CaptureDeviceDescription description = describeSyntheticDevice(
        "bench", "bench", producer, {SourceFormat{320, 240, 30, 1, kNv12Subtype}}, Pace::LockStep);
    description.finished = [&finished] { finished.set_value(); };
    description.observer = [&](const FrameObservation& observation) {
      if (observation.sourceIndex == 20) atStart = processHeapAllocations();
      if (observation.sourceIndex == 180) {
        steadyAllocations += processHeapAllocations() - atStart;
        steadyFrames += 160;
      }
    };
    CaptureDevices::install(std::move(description));
    auto session = CaptureSession::create();
    CaptureSessionSettings settings;
    settings.videoDeviceId = "bench";
    session->initialize(settings).wait();
    auto reader = session->createFrameReader("bench#video", kNv12Subtype).getResults();
    std::vector<uint8_t> copy(nv12ByteSize(320, 240));
    reader->addFrameArrived([&copy](FrameReader& source) {
      FrameReference frame = source.tryAcquireLatestFrame();
      ByteBuffer buffer(copy.data(), static_cast<uint32_t>(copy.size()));
      if (frame && frame.videoMediaFrame()) frame.videoMediaFrame()->softwareBitmap()->copyToBuffer(buffer);
    });
    state.ResumeTiming();
    reader->start().wait();
    finished.get_future().wait();
    state.PauseTiming();
    reader->stop().wait();
    session->close();
    CaptureDevices::remove("bench");
    state.ResumeTiming();
  }
  state.counters["allocations_per_frame"] =
      steadyFrames > 0 ? static_cast<double>(steadyAllocations) / steadyFrames : -1.0;
  state.counters["frames_per_second"] = benchmark::Counter(
      200.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

#ifdef VELMAR_HAVE_OPENCV

struct SingleThreadedOpenCv {
  SingleThreadedOpenCv() { cv::setNumThreads(1); }
};
const SingleThreadedOpenCv singleThreaded;

void BM_Peer_RgbToNv12(benchmark::State& state) {
  cv::Mat rgb(kHeight, kWidth, CV_8UC3);
  cv::randu(rgb, 0, 256);
  cv::Mat i420;
  for (auto _ : state) {
    cv::cvtColor(rgb, i420, cv::COLOR_RGB2YUV_I420);
    benchmark::DoNotOptimize(i420.data);
  }
}

void BM_Peer_SyntheticProducer(benchmark::State& state) {
  auto producer = orbitProducer(0.0, 1);
  const RgbImage& target = producer->target();
  const RgbImage background = SyntheticProducer::makeClutter(1);
  cv::Mat targetMat(target.height, target.width, CV_8UC3, const_cast<uint8_t*>(target.pixels.data()));
  cv::Mat backgroundMat(background.height, background.width, CV_8UC3,
                        const_cast<uint8_t*>(background.pixels.data()));
  cv::Mat frame;
  cv::Mat backgroundFrame;
  cv::resize(backgroundMat, backgroundFrame, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_LINEAR);
  const FrameTruth truth = producer->truthAt(40);
  std::vector<cv::Point2f> from = {{0, 0},
                                   {float(target.width), 0},
                                   {float(target.width), float(target.height)},
                                   {0, float(target.height)}};
  std::vector<cv::Point2f> to;
  for (const auto& corner : truth.corners) to.emplace_back(corner[0], corner[1]);
  const cv::Mat homography = cv::getPerspectiveTransform(from, to);
  for (auto _ : state) {
    backgroundFrame.copyTo(frame);
    cv::warpPerspective(targetMat, frame, homography, frame.size(), cv::INTER_LINEAR,
                        cv::BORDER_TRANSPARENT);
    benchmark::DoNotOptimize(frame.data);
  }
  state.counters["frames_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

#endif  // VELMAR_HAVE_OPENCV

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("BM_RgbToNv12/1280x720", BM_RgbToNv12)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_SyntheticProducer/1280x720", BM_SyntheticProducer)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SyntheticProducerNoise/1280x720", BM_SyntheticProducerNoise)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_SyntheticProducerBlur4/1280x720", BM_SyntheticProducerBlur4)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ReaderDelivery/320x240", BM_ReaderDelivery)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(5)
      ->UseRealTime();
#ifdef VELMAR_HAVE_OPENCV
  benchmark::RegisterBenchmark("BM_Peer_RgbToNv12/1280x720", BM_Peer_RgbToNv12)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_Peer_SyntheticProducer/1280x720", BM_Peer_SyntheticProducer)
      ->Unit(benchmark::kMillisecond);
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
