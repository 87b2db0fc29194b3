// Camera-frame to JPEG conversion as the cloud-recognition upload runs it on the camera thread:
// a new converter per frame, the first plane box-filtered to 640 pixels wide (the frame's
// aspect kept) and encoded at the image library's default quality. Frames are 1280x720 NV12,
// RGB and RGBA and 1920x1080 NV12, made from a photograph warped into the frame once, outside
// the timed loops. Beside them: the image-library calls the conversion makes (allocate,
// rescale, flip, the RGBA frame's drop to 24 bits, encode) timed alone on the same frame, so the
// difference is the one copy into the bitmap; and, where OpenCV is installed, cv::resize
// (INTER_AREA) and cv::imencode at quality 75 on one thread. The counter "jpeg_kbytes" gives the
// size of the JPEG.
#include <benchmark/benchmark.h>

#include <FreeImage.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "bench/bench_photos.h"
#include "common/free_image_users.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/image/layer.h"
#include "sdk/core/types/camera_frame.h"
#include "sdk/network/camera_frame_converter.h"

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using zentavio::sdk::CameraFrame;
using zentavio::sdk::CameraFrameMetadata;
using zentavio::sdk::CameraFramePlane;
using zentavio::sdk::CameraPosition;
using zentavio::sdk::ManagedCameraFrame;

constexpr int kNv12 = 3;
constexpr int kRgb = 5;
constexpr int kRgba = 6;
constexpr int kTargetWidth = 640;

// The street photograph seen under a mild perspective (a homography that tilts and turns it)
// and sampled bilinearly into a width x height RGB frame.
velmar::Layer<unsigned char> warpedPhoto(int width, int height) {
  const velmar::Layer<unsigned char> source = bench::photo(bench::kStreetPhoto, false);
  velmar::Layer<unsigned char> frame(width, height, nullptr, velmar::BufferType::Rgb);
  const double scale = 0.8 * source.width / width;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = x - width / 2.0, v = y - height / 2.0;
      const double w = 1.0 + 0.00015 * u - 0.0001 * v;
      const double sx = source.width / 2.0 + scale * (0.98 * u - 0.12 * v) / w;
      const double sy = source.height / 2.0 + scale * (0.10 * u + 0.95 * v) / w;
      const double cx = std::clamp(sx, 0.0, source.width - 1.001);
      const double cy = std::clamp(sy, 0.0, source.height - 1.001);
      const int x0 = static_cast<int>(cx), y0 = static_cast<int>(cy);
      const double fx = cx - x0, fy = cy - y0;
      for (int c = 0; c < 3; ++c) {
        const double top =
            source.pixelAddress(x0, y0)[c] * (1 - fx) + source.pixelAddress(x0 + 1, y0)[c] * fx;
        const double bottom = source.pixelAddress(x0, y0 + 1)[c] * (1 - fx) +
                              source.pixelAddress(x0 + 1, y0 + 1)[c] * fx;
        frame.pixelAddress(x, y)[c] =
            static_cast<unsigned char>(top * (1 - fy) + bottom * fy + 0.5);
      }
    }
  }
  return frame;
}

// The bytes of one frame's single plane in the given colour space: NV12 as luma (BT.601)
// followed by neutral chroma, RGB as is, RGBA with opaque alpha.
const std::vector<unsigned char>& frameBytes(int colorSpace, int width, int height) {
  static std::map<std::pair<int, int>, std::vector<unsigned char>> cache;
  auto& bytes = cache[{colorSpace, height}];
  if (!bytes.empty()) return bytes;
  const velmar::Layer<unsigned char> rgb = warpedPhoto(width, height);
  const int pixels = width * height;
  if (colorSpace == kNv12) {
    bytes.assign(pixels * 3 / 2, 128);
    for (int i = 0; i < pixels; ++i) {
      const unsigned char* p = rgb.pixelAddress(i % width, i / width);
      bytes[i] = static_cast<unsigned char>((77 * p[0] + 150 * p[1] + 29 * p[2] + 128) >> 8);
    }
  } else {
    const int channels = colorSpace == kRgba ? 4 : 3;
    bytes.assign(static_cast<std::size_t>(pixels) * channels, 255);
    for (int i = 0; i < pixels; ++i) {
      std::memcpy(&bytes[static_cast<std::size_t>(i) * channels],
                  rgb.pixelAddress(i % width, i / width), 3);
    }
  }
  return bytes;
}

struct FrameSetup {
  int colorSpace;
  int width;
  int height;
  int targetHeight;
};

FrameSetup setupOf(const benchmark::State& state) {
  const int colorSpace = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int width = height * 16 / 9;
  // As the cloud client asks: 640 / (width / height) in single precision, truncated.
  const int targetHeight = static_cast<int>(
      static_cast<float>(kTargetWidth) / (static_cast<float>(width) / static_cast<float>(height)));
  return {colorSpace, width, height, targetHeight};
}

int bitsPerPixel(int colorSpace) { return colorSpace == kRgb ? 24 : colorSpace == kRgba ? 32 : 8; }

void BM_CameraFrameToJpeg(benchmark::State& state) {
  const FrameSetup setup = setupOf(state);
  const std::vector<unsigned char>& bytes = frameBytes(setup.colorSpace, setup.width, setup.height);
  const CameraFrameMetadata metadata(60.0f, {setup.width, setup.height}, CameraPosition::Back,
                                     setup.colorSpace, 0);
  ManagedCameraFrame frame(
      CameraFrame(1, 0, metadata,
                  {CameraFramePlane(bytes.data(), static_cast<int32_t>(bytes.size()), -1, -1)}));
  frame.retainData();
  frame.copyRetainedData();
  zentavio::common_code::FreeImageUser imageLibrary;
  int32_t jpegSize = 0;
  for (auto _ : state) {
    zentavio::common_code::CameraFrameConverter converter;
    const unsigned char* jpeg =
        converter.convertToJpeg(frame, &jpegSize, setup.targetHeight, kTargetWidth);
    if (jpeg == nullptr) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(jpeg);
  }
  state.counters["jpeg_kbytes"] = jpegSize / 1024.0;
}

// The library calls alone: the bitmap is allocated in the loop but filled once beforehand.
void BM_JpegLibraryCallsAlone(benchmark::State& state) {
  const FrameSetup setup = setupOf(state);
  const std::vector<unsigned char>& bytes = frameBytes(setup.colorSpace, setup.width, setup.height);
  zentavio::common_code::FreeImageUser imageLibrary;
  const int bits = bitsPerPixel(setup.colorSpace);
  velmar::BitmapHandle filled(FreeImage_Allocate(setup.width, setup.height, bits));
  const int rowBytes = setup.width * bits / 8;
  for (int row = 0; row < setup.height; ++row) {
    std::memcpy(FreeImage_GetScanLine(filled.get(), row), bytes.data() + row * rowBytes, rowBytes);
  }
  long jpegSize = 0;
  for (auto _ : state) {
    FIMEMORY* stream = FreeImage_OpenMemory();
    velmar::BitmapHandle allocated(FreeImage_Allocate(setup.width, setup.height, bits));
    benchmark::DoNotOptimize(FreeImage_GetBits(allocated.get()));
    velmar::BitmapHandle scaled(
        FreeImage_Rescale(filled.get(), kTargetWidth, setup.targetHeight, FILTER_BOX));
    FreeImage_FlipVertical(scaled.get());
    if (bits == 32) scaled.reset(FreeImage_ConvertTo24Bits(scaled.get()));
    FreeImage_SaveToMemory(FIF_JPEG, scaled.get(), stream, 0);
    jpegSize = FreeImage_TellMemory(stream);
    FreeImage_CloseMemory(stream);
  }
  state.counters["jpeg_kbytes"] = jpegSize / 1024.0;
}

void frameArguments(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"colour_space", "height"});
  benchmark->Args({kNv12, 720})->Args({kRgb, 720})->Args({kRgba, 720})->Args({kNv12, 1080});
  benchmark->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_CameraFrameToJpeg)->Apply(frameArguments);
BENCHMARK(BM_JpegLibraryCallsAlone)->Apply(frameArguments);

#ifdef VELMAR_HAVE_OPENCV

struct SingleThreadedOpenCv {
  SingleThreadedOpenCv() { cv::setNumThreads(1); }
};
const SingleThreadedOpenCv singleThreaded;

void BM_Peer_CameraFrameToJpeg(benchmark::State& state) {
  const FrameSetup setup = setupOf(state);
  std::vector<unsigned char>& bytes = const_cast<std::vector<unsigned char>&>(
      frameBytes(setup.colorSpace, setup.width, setup.height));
  const int type = setup.colorSpace == kRgb    ? CV_8UC3
                   : setup.colorSpace == kRgba ? CV_8UC4
                                               : CV_8UC1;
  const cv::Mat frame(setup.height, setup.width, type, bytes.data());
  const std::vector<int> quality = {cv::IMWRITE_JPEG_QUALITY, 75};
  cv::Mat small;
  cv::Mat ordered;
  std::vector<unsigned char> jpeg;
  for (auto _ : state) {
    cv::resize(frame, small, cv::Size(kTargetWidth, setup.targetHeight), 0, 0, cv::INTER_AREA);
    if (setup.colorSpace == kRgb) {
      cv::cvtColor(small, ordered, cv::COLOR_RGB2BGR);
    } else if (setup.colorSpace == kRgba) {
      cv::cvtColor(small, ordered, cv::COLOR_RGBA2BGR);
    } else {
      ordered = small;
    }
    cv::imencode(".jpg", ordered, jpeg, quality);
    benchmark::DoNotOptimize(jpeg.data());
  }
  state.counters["jpeg_kbytes"] = jpeg.size() / 1024.0;
}
BENCHMARK(BM_Peer_CameraFrameToJpeg)->Apply(frameArguments);

#endif  // VELMAR_HAVE_OPENCV

}  // namespace

BENCHMARK_MAIN();
