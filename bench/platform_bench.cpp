// The platform's capture layer at 1280x720: the RGB to NV12 conversion every producer uses,
// the synthetic producer's frames (plain, with noise, with a 4-sample motion blur), and a
// lock-step reader's steady delivery with its heap allocations per frame. Beside them, where
// OpenCV is installed and on one thread: cv::cvtColor RGB to I420 (the same arithmetic in
// another chroma layout) and cv::warpPerspective of the RGB target over the background,
// bilinear. The target is a real photograph (a cat, 451x300) over the generated clutter.
// The file producers replay 1280x720 renders of that scene written at set-up: a video file
// (FFV1 and MPEG-4; peer: the same libavcodec decode and libswscale conversion to NV12 in a
// bare loop) and an image sequence (JPEG and PNG; peer: velmar::loadImageFile alone), and the
// largest image such a sequence scales rather than refuses.
#include <FreeImage.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include "api/component/delegate.h"
#include "api/component/module.h"
#include "api/native_sdk_interface.h"
#include "api/zentavio_native_sdk.h"
#include "bench/heap_allocation_count.h"
#include "common/free_image_users.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/recognition/jpeg_encoder.h"
#include "platform/camera/native_camera_module_internal.h"
#include "platform/capture/image_sequence_producer.h"
#include "platform/capture/capture_session.h"
#include "platform/capture/frame_reader.h"
#include "platform/capture/nv12.h"
#include "platform/capture/synthetic_producer.h"
#include "platform/system/main_view.h"
#include "sdk/core/runtime_parameters.h"
#include "sdk/core/universal_camera_interface.h"

#ifdef VELMAR_HAVE_VIDEO
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "platform/capture/test_video_writer.h"
#include "platform/capture/video_file_producer.h"
#endif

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

// Sixty 1280x720 renders of the orbit, written once as files under a temporary folder.
constexpr int kFileFrames = 60;

std::filesystem::path fileFolder() {
  static const std::filesystem::path folder = [] {
    const auto path = std::filesystem::temp_directory_path() /
                      ("velmar_platform_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

const std::vector<RgbImage>& renders() {
  static const std::vector<RgbImage> frames = [] {
    auto producer = orbitProducer(0.0, 1);
    producer->prepare(kWidth, kHeight);
    std::vector<RgbImage> made;
    for (int k = 0; k < kFileFrames; ++k) made.push_back(producer->renderRgb(k));
    return made;
  }();
  return frames;
}

// The folder of JPEG or PNG renders.
std::string imageFolder(bool jpeg) {
  const auto folder = fileFolder() / (jpeg ? "jpeg" : "png");
  if (std::filesystem::exists(folder)) return folder.string();
  std::filesystem::create_directories(folder);
  zentavio::common_code::FreeImageUser imageLibrary;
  for (int k = 0; k < kFileFrames; ++k) {
    const RgbImage& render = renders()[k];
    velmar::Layer<unsigned char> layer(render.width, render.height, render.pixels.data(),
                                       velmar::BufferType::Rgb);
    const std::string name = (folder / ("frame_" + std::to_string(k))).string();
    if (jpeg) {
      std::vector<unsigned char> bytes;
      velmar::encodeJpeg(layer, bytes);
      std::ofstream(name + ".jpg", std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    } else {
      FIBITMAP* bitmap = velmar::toImageLibraryBitmap(layer);
      FreeImage_FlipVertical(bitmap);
      FreeImage_Save(FIF_PNG, bitmap, (name + ".png").c_str(), PNG_DEFAULT);
      FreeImage_Unload(bitmap);
    }
  }
  return folder.string();
}

// Produces the file's frames in turn into one NV12 buffer, as a lock-step reader asks for them.
void produceFileFrames(benchmark::State& state, FrameProducer& producer) {
  std::vector<uint8_t> nv12(nv12ByteSize(kWidth, kHeight));
  int64_t index = 0;
  for (auto _ : state) {
    ProducedFrame frame;
    producer.produce(index++ % kFileFrames, nv12.data(), frame);
    benchmark::DoNotOptimize(nv12.data());
  }
  state.counters["frames_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ImageSequenceProducer(benchmark::State& state) {
  auto producer = ImageSequenceProducer::create({imageFolder(state.range(0) != 0), 30.0, {}});
  if (!producer || !producer->prepare(kWidth, kHeight)) {
    state.SkipWithError("no image sequence");
    return;
  }
  produceFileFrames(state, *producer);
}

void BM_Peer_ImageSequenceProducer(benchmark::State& state) {
  auto producer = ImageSequenceProducer::create({imageFolder(state.range(0) != 0), 30.0, {}});
  if (!producer) {
    state.SkipWithError("no image sequence");
    return;
  }
  zentavio::common_code::FreeImageUser imageLibrary;
  velmar::Layer<unsigned char> layer;
  int64_t index = 0;
  for (auto _ : state) {
    velmar::loadImageFile(producer->files()[index++ % kFileFrames], layer);
    benchmark::DoNotOptimize(layer.data);
  }
  state.counters["frames_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The costliest image a folder's camera still decodes: as many pixels as a camera frame may
// have (4096 x 2048), four times the format a side (a first image of 1024 x 512), scaled to the
// format on every frame. peak_rss_mb is the process's high-water mark, set-up included: run
// alone, it bounds what such a frame costs.
void BM_ImageSequenceLargestImage(benchmark::State& state) {
  // 1: JPEG; 0: 8-bit RGB PNG; 2: 16-bit RGBA PNG.
  const bool jpeg = state.range(0) == 1;
  const bool deep = state.range(0) == 2;
  const auto folder = fileFolder() / ("largest_" + std::to_string(state.range(0)));
  std::filesystem::create_directories(folder);
  {
    zentavio::common_code::FreeImageUser imageLibrary;
    for (const auto& [name, width, height] :
         {std::tuple{"frame_0", 1024, 512}, std::tuple{"frame_1", 4096, 2048}}) {
      std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
      std::mt19937 random(7);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          unsigned char* pixel = rgb.data() + 3 * (static_cast<std::size_t>(y) * width + x);
          // Smooth shading with some grain, as a photograph has.
          pixel[0] = static_cast<unsigned char>((x / 8 + y / 16) % 256);
          pixel[1] = static_cast<unsigned char>((y / 8) % 256);
          pixel[2] = static_cast<unsigned char>(random() % 32 + 96);
        }
      }
      velmar::Layer<unsigned char> layer(width, height, rgb.data(), velmar::BufferType::Rgb);
      const std::string path = (folder / name).string();
      if (jpeg) {
        std::vector<unsigned char> bytes;
        velmar::encodeJpeg(layer, bytes);
        std::ofstream(path + ".jpg", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
      } else if (deep) {
        // The same picture with 16 bits a channel and alpha: the most bytes a pixel decodes to.
        FIBITMAP* bitmap = FreeImage_AllocateT(FIT_RGBA16, width, height);
        for (int y = 0; y < height; ++y) {
          auto* row = reinterpret_cast<FIRGBA16*>(FreeImage_GetScanLine(bitmap, y));
          const unsigned char* source = rgb.data() + 3 * static_cast<std::size_t>(y) * width;
          for (int x = 0; x < width; ++x) {
            row[x] = FIRGBA16{static_cast<WORD>(source[3 * x] * 257),
                              static_cast<WORD>(source[3 * x + 1] * 257),
                              static_cast<WORD>(source[3 * x + 2] * 257), 65535};
          }
        }
        FreeImage_Save(FIF_PNG, bitmap, (path + ".png").c_str(), PNG_DEFAULT);
        FreeImage_Unload(bitmap);
      } else {
        FIBITMAP* bitmap = velmar::toImageLibraryBitmap(layer);
        FreeImage_Save(FIF_PNG, bitmap, (path + ".png").c_str(), PNG_DEFAULT);
        FreeImage_Unload(bitmap);
      }
    }
  }
  auto producer = ImageSequenceProducer::create({folder.string(), 30.0, {}});
  if (!producer || !producer->prepare(1024, 512)) {
    state.SkipWithError("no image sequence");
    return;
  }
  std::vector<uint8_t> nv12(nv12ByteSize(1024, 512));
  for (auto _ : state) {
    ProducedFrame frame;
    producer->produce(1, nv12.data(), frame);
    if (!frame.readable) state.SkipWithError("the large image was refused");
    benchmark::DoNotOptimize(nv12.data());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["file_kb"] = static_cast<double>(std::filesystem::file_size(
                                  folder / (jpeg ? "frame_1.jpg" : "frame_1.png"))) / 1024.0;
}

#ifdef VELMAR_HAVE_VIDEO

// The renders as an FFV1 (.mkv) or MPEG-4 (.mp4) file.
std::string videoFile(bool ffv1) {
  const std::string path = (fileFolder() / (ffv1 ? "renders.mkv" : "renders.mp4")).string();
  if (std::filesystem::exists(path)) return path;
  auto writer = TestVideoWriter::open(path, kWidth, kHeight, 30, 1,
                                      ffv1 ? TestVideoCodec::Ffv1 : TestVideoCodec::Mpeg4, nullptr);
  for (const RgbImage& render : renders()) writer->write(render.pixels.data(), kWidth * 3);
  writer->close();
  return path;
}

void BM_VideoProducer(benchmark::State& state) {
  auto producer = VideoFileProducer::create({videoFile(state.range(0) != 0), {}});
  if (!producer || !producer->prepare(kWidth, kHeight)) {
    state.SkipWithError("no video");
    return;
  }
  produceFileFrames(state, *producer);
}

// Demux, decode and convert to NV12 with nothing around them; seeks to the start at the end.
void BM_Peer_VideoProducer(benchmark::State& state) {
  const std::string path = videoFile(state.range(0) != 0);
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0 ||
      avformat_find_stream_info(format, nullptr) < 0) {
    state.SkipWithError("no video");
    return;
  }
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(context, format->streams[stream]->codecpar);
  avcodec_open2(context, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* scaler = nullptr;
  std::vector<uint8_t> nv12(nv12ByteSize(kWidth, kHeight));
  uint8_t* planes[2] = {nv12.data(), nv12.data() + kWidth * kHeight};
  const int strides[2] = {kWidth, kWidth};
  for (auto _ : state) {
    while (avcodec_receive_frame(context, frame) != 0) {
      if (av_read_frame(format, packet) < 0) {
        av_seek_frame(format, stream, 0, AVSEEK_FLAG_BACKWARD);
        avcodec_flush_buffers(context);
        continue;
      }
      if (packet->stream_index == stream) avcodec_send_packet(context, packet);
      av_packet_unref(packet);
    }
    scaler = sws_getCachedContext(scaler, frame->width, frame->height,
                                  static_cast<AVPixelFormat>(frame->format), kWidth, kHeight,
                                  AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
    sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
    benchmark::DoNotOptimize(nv12.data());
  }
  state.counters["frames_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  sws_freeContext(scaler);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  avformat_close_input(&format);
}

#endif  // VELMAR_HAVE_VIDEO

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

// NV12 frames of one grey level, written once: the producer costs nothing per frame.
class FlatProducer : public FrameProducer {
 public:
  std::optional<int64_t> frameCount() const override { return std::nullopt; }
  bool prepare(int width, int height) override {
    width_ = width;
    height_ = height;
    return true;
  }
  void produce(int64_t, uint8_t* nv12, ProducedFrame& frame) override {
    if (!written_.count(nv12)) {
      std::memset(nv12, 90, nv12ByteSize(width_, height_));
      written_.insert(nv12);
    }
    frame.intrinsics = FrameIntrinsics{1000.0f, 1000.0f, width_ / 2.0f, height_ / 2.0f};
  }

 private:
  int width_ = 0;
  int height_ = 0;
  std::set<uint8_t*> written_;
};

// The camera module started on a lock-step device into a core camera interface whose frame
// handler does nothing; every source frame's handler time (FrameArrived to the return of
// processCameraFrame) is queued for the benchmark loop.
class CameraModuleRoad {
 public:
  CameraModuleRoad(std::shared_ptr<FrameProducer> producer, int width, int height) {
    zentavio::platform::host::MainView::start();
    CaptureDeviceDescription description = describeProducerDevice(
        "bench-camera", "bench camera", std::move(producer),
        {SourceFormat{width, height, 30, 1, kNv12Subtype}}, std::nullopt, Pace::LockStep);
    description.observer = [this](const FrameObservation& observation) {
      std::lock_guard lock(mutex_);
      times_.push_back(observation.handlerTime);
      allocations_.push_back(processHeapAllocations());
      arrived_.notify_all();
    };
    CaptureDevices::install(std::move(description));
    module_ = std::make_unique<zentavio::platform::NativeCameraModuleInternal>(nullptr, runtime_);
    *module_->getCameraParameters() =
        zentavio::sdk::CameraParameters(cameraInterface_.getCameraParametersInternal());
    module_->attachInterface(&cameraInterface_);
    cameraInterface_.setFrameCallback([](zentavio::sdk::CameraFrame) {});
    module_->connect();
    std::promise<bool> started;
    module_->doStart([&started](bool ok) { started.set_value(ok); });
    started.get_future().get();
  }
  ~CameraModuleRoad() {
    std::promise<bool> stopped;
    module_->doStop([&stopped](bool ok) { stopped.set_value(ok); });
    stopped.get_future().get();
    module_.reset();
    CaptureDevices::remove("bench-camera");
    zentavio::platform::host::MainView::stop();
  }
  // The handler time of the next frame, and the allocations the process made since the last.
  std::pair<std::chrono::nanoseconds, long long> next() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [this] { return taken_ < times_.size(); });
    const long long allocations =
        taken_ == 0 ? 0 : allocations_[taken_] - allocations_[taken_ - 1];
    return {times_[taken_++], allocations};
  }

 private:
  zentavio::sdk::RuntimeParametersInternal runtimeInternal_;
  zentavio::sdk::RuntimeParameters runtime_{&runtimeInternal_};
  zentavio::universal_sdk::UniversalCameraInterface cameraInterface_{nullptr};
  std::unique_ptr<zentavio::platform::NativeCameraModuleInternal> module_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::chrono::nanoseconds> times_;
  std::vector<long long> allocations_;
  std::size_t taken_ = 0;
};

// From FrameArrived to the return of processCameraFrame into a core handler that does nothing
// (manual time: the handler's own time per frame).
void BM_CameraFrameDelivery(benchmark::State& state, int width, int height) {
  CameraModuleRoad road(std::make_shared<FlatProducer>(), width, height);
  for (int warm = 0; warm < 10; ++warm) road.next();
  long long allocations = 0;
  for (auto _ : state) {
    const auto [time, allocated] = road.next();
    allocations += allocated;
    state.SetIterationTime(std::chrono::duration<double>(time).count());
  }
  // Per source frame of the whole process: the module's frame record and the core's delivery;
  // no pixel buffer (a buffer would count here as well).
  state.counters["allocations_per_frame"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

// The one copy the module must make: a memcpy of the same NV12 bytes.
void BM_Peer_CameraFrameDelivery(benchmark::State& state, int width, int height) {
  const std::size_t bytes = nv12ByteSize(width, height);
  std::vector<uint8_t> from(bytes, 90);
  std::vector<uint8_t> to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}

// Frames per second of a lock-step synthetic camera (640x480) through the module into a core
// handler that does nothing.
void BM_SyntheticThroughCameraModule(benchmark::State& state) {
  SyntheticSceneOptions options;
  options.targetImage = SyntheticProducer::makeClutter(5, 256);
  options.preset = TrajectoryPreset::Orbit;
  options.frames = 1000000;
  CameraModuleRoad road(SyntheticProducer::create(options), 640, 480);
  for (auto _ : state) road.next();
  state.counters["frames_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Resident memory of the process in kilobytes (the second field of /proc/self/statm).
long long residentKilobytes() {
  std::ifstream statm("/proc/self/statm");
  long long size = 0;
  long long resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The SDK object on our platform with a lock-step 1280x720 camera running: the camera service
// on, optionally an image tracker whose photograph is never in view. Every frame's handler
// time runs from the hand-over of the frame to the end of its tick.
class SdkRoad {
 public:
  explicit SdkRoad(bool withTracker) {
    using namespace zentavio::sdk::api;
    using zentavio::component::Ref;
    CaptureDeviceDescription description = describeProducerDevice(
        "bench-sdk-camera", "bench camera", std::make_shared<FlatProducer>(),
        {SourceFormat{1280, 720, 30, 1, kNv12Subtype}}, 60.0, Pace::LockStep);
    description.observer = [this](const FrameObservation& observation) {
      std::lock_guard lock(mutex_);
      times_.push_back(observation.handlerTime);
      arrived_.notify_all();
    };
    CaptureDevices::install(std::move(description));
    // Reserved for every frame of a run, so the bench's own record does not grow the heap.
    times_.reserve(32768);
    sdk_ = ZentavioNativeSDK::create();
    if (withTracker) {
      Ref<ITrackerManagerPublicNonVirtuals> trackers;
      zentavio::component::check(sdk_->get_TrackerManager(trackers.put()));
      const std::string url = "file://" + std::string(VELMAR_PHOTOS_DIR) + "/chelsea.png";
      zentavio::component::check(trackers->CreateTargetCollectionResource(
          zentavio::component::toRuntimeString(url).get(), resource_.put()));
      std::promise<bool> loaded;
      zentavio::component::check(resource_->Load(
          zentavio::component::makeDelegate<LoadCompletionHandler>(
              [&loaded](bool success, IErrorPublicNonVirtuals*) { loaded.set_value(success); })
              .get()));
      loaded.get_future().get();
      zentavio::component::check(
          trackers->CreateImageTracker(resource_.get(), nullptr, tracker_.put()));
    }
    Ref<IStartupConfigurationPublicNonVirtuals> configuration;
    Ref<zentavio::component::IActivationFactory> factory;
    zentavio::component::check(zentavio::component::Module::getActivationFactory(
        kStartupConfigurationClassName, factory.put()));
    Ref<zentavio::component::IInspectable> object;
    zentavio::component::check(factory->ActivateInstance(object.put()));
    configuration = object.as<IStartupConfigurationPublicNonVirtuals>();
    zentavio::component::check(sdk_->StartWithConfiguration(nullptr, configuration.get()));
  }
  ~SdkRoad() {
    tracker_ = nullptr;
    resource_ = nullptr;
    sdk_->Close();
    sdk_ = nullptr;
    CaptureDevices::remove("bench-sdk-camera");
  }
  std::chrono::nanoseconds next() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [this] { return taken_ < times_.size(); });
    return times_[taken_++];
  }

 private:
  zentavio::component::Ref<zentavio::sdk::api::ZentavioNativeSDK> sdk_;
  zentavio::component::Ref<zentavio::sdk::api::ITargetCollectionResourcePublicNonVirtuals> resource_;
  zentavio::component::Ref<zentavio::sdk::api::IImageTrackerPublicNonVirtuals> tracker_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::chrono::nanoseconds> times_;
  std::size_t taken_ = 0;
};

// Bytes of the heap in use (glibc's arenas), beside the resident size: growth of the one is live
// memory, growth of the other alone is the allocator's keeping.
long long heapInUseKilobytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long long>((info.uordblks + info.hblkhd) / 1024);
}

// From the hand-over of a 1280x720 frame to the end of its tick (delivery, core services and
// public layer); argument 1 adds an image tracker whose target is never in view. Resident
// memory and heap in use are read at frames 100, 2,000, 5,000 and 20,000 of the run.
void BM_SdkFrameTick(benchmark::State& state) {
  SdkRoad road(state.range(0) == 1);
  for (int warm = 0; warm < 10; ++warm) road.next();
  int64_t frame = 10;
  constexpr int64_t kReadAt[] = {100, 2000, 5000, 20000};
  long long resident[4] = {};
  long long heap[4] = {};
  for (auto _ : state) {
    state.SetIterationTime(std::chrono::duration<double>(road.next()).count());
    ++frame;
    for (int i = 0; i < 4; ++i) {
      if (frame == kReadAt[i]) {
        resident[i] = residentKilobytes();
        heap[i] = heapInUseKilobytes();
      }
    }
  }
  state.counters["rss_kb_at_100"] = static_cast<double>(resident[0]);
  state.counters["rss_kb_at_2000"] = static_cast<double>(resident[1]);
  state.counters["rss_growth_kb"] = static_cast<double>(resident[1] - resident[0]);
  state.counters["rss_growth_kb_2000_5000"] = static_cast<double>(resident[2] - resident[1]);
  state.counters["heap_growth_kb"] = static_cast<double>(heap[1] - heap[0]);
  state.counters["heap_growth_kb_2000_5000"] = static_cast<double>(heap[2] - heap[1]);
  state.counters["rss_growth_kb_5000_20000"] = static_cast<double>(resident[3] - resident[2]);
  state.counters["heap_growth_kb_5000_20000"] = static_cast<double>(heap[3] - heap[2]);
}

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
  for (const auto& [width, height] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    const std::string size = "/" + std::to_string(width) + "x" + std::to_string(height);
    benchmark::RegisterBenchmark(("BM_CameraFrameDelivery" + size).c_str(),
                                 BM_CameraFrameDelivery, width, height)
        ->UseManualTime()->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_Peer_CameraFrameDelivery" + size).c_str(),
                                 BM_Peer_CameraFrameDelivery, width, height)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("BM_SdkFrameTick/1280x720", BM_SdkFrameTick)
      ->ArgName("tracker")->Arg(0)->Arg(1)->Iterations(20000)->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_SyntheticThroughCameraModule/640x480",
                               BM_SyntheticThroughCameraModule)
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_ReaderDelivery/320x240", BM_ReaderDelivery)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(5)
      ->UseRealTime();
#ifdef VELMAR_HAVE_VIDEO
  // Argument 1: FFV1; 0: MPEG-4.
  benchmark::RegisterBenchmark("BM_VideoProducer/1280x720", BM_VideoProducer)
      ->ArgName("ffv1")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Peer_VideoProducer/1280x720", BM_Peer_VideoProducer)
      ->ArgName("ffv1")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
#endif
  // Argument 1: JPEG; 0: PNG.
  benchmark::RegisterBenchmark("BM_ImageSequenceProducer/1280x720", BM_ImageSequenceProducer)
      ->ArgName("jpeg")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ImageSequenceLargestImage/4096x2048", BM_ImageSequenceLargestImage)
      ->ArgName("format")->Arg(1)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Peer_ImageSequenceProducer/1280x720",
                               BM_Peer_ImageSequenceProducer)
      ->ArgName("jpeg")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
#ifdef VELMAR_HAVE_OPENCV
  benchmark::RegisterBenchmark("BM_Peer_RgbToNv12/1280x720", BM_Peer_RgbToNv12)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_Peer_SyntheticProducer/1280x720", BM_Peer_SyntheticProducer)
      ->Unit(benchmark::kMillisecond);
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove_all(fileFolder());
  benchmark::Shutdown();
  return 0;
}
