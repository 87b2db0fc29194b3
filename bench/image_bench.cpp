// Image input and resampling on a real photograph: a 1920x1080 JPEG decoded from memory to RGB,
// and a 1280x720 grey frame reduced to 640x360 by averaging (the exact halving); beside each,
// cv::imdecode and cv::resize(INTER_AREA) on one thread where OpenCV is installed. The photo
// (a street scene, 741x500) is scaled up to the frame size once, outside the timed loops; the
// JPEG is encoded in memory by the image library at its default quality.
#include <benchmark/benchmark.h>

#include <FreeImage.h>

#include <vector>

#include "bench/bench_photos.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/resampling.h"

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// The photo at width x height as JPEG bytes; empty when it cannot be made.
std::vector<unsigned char> photoJpeg(int width, int height) {
  std::vector<unsigned char> bytes;
  const velmar::Layer<unsigned char> image =
      bench::scaledPhoto(bench::kStreetPhoto, width, height, false);
  if (image.width == 0) return bytes;
  FIBITMAP* bitmap = velmar::toImageLibraryBitmap(image);
  FIMEMORY* memory = FreeImage_OpenMemory();
  if (bitmap != nullptr && memory != nullptr &&
      FreeImage_SaveToMemory(FIF_JPEG, bitmap, memory, JPEG_DEFAULT)) {
    BYTE* data = nullptr;
    DWORD size = 0;
    if (FreeImage_AcquireMemory(memory, &data, &size)) bytes.assign(data, data + size);
  }
  if (memory != nullptr) FreeImage_CloseMemory(memory);
  if (bitmap != nullptr) FreeImage_Unload(bitmap);
  return bytes;
}

const std::vector<unsigned char>& jpeg1080() {
  static const std::vector<unsigned char> bytes = photoJpeg(1920, 1080);
  return bytes;
}

const velmar::Layer<unsigned char>& grey720() {
  static const velmar::Layer<unsigned char> image =
      bench::scaledPhoto(bench::kStreetPhoto, 1280, 720, true);
  return image;
}

void BM_DecodeJpeg(benchmark::State& state) {
  const std::vector<unsigned char>& bytes = jpeg1080();
  if (bytes.empty()) {
    state.SkipWithError("photo not found");
    return;
  }
  velmar::Layer<unsigned char> image;
  for (auto _ : state) {
    if (!velmar::decodeImage(bytes, image, false)) {
      state.SkipWithError("decoding failed");
      break;
    }
    benchmark::DoNotOptimize(image.data);
  }
  state.counters["kbytes"] = static_cast<double>(bytes.size()) / 1024.0;
}
BENCHMARK(BM_DecodeJpeg)->Arg(1080)->Unit(benchmark::kMillisecond);

void BM_AreaResize(benchmark::State& state) {
  const velmar::Layer<unsigned char>& image = grey720();
  if (image.width == 0) {
    state.SkipWithError("photo not found");
    return;
  }
  velmar::Layer<unsigned char> half(image.width / 2, image.height / 2);
  for (auto _ : state) {
    velmar::resize(image, half, image.width / 2, image.height / 2);
    benchmark::DoNotOptimize(half.data);
  }
}
BENCHMARK(BM_AreaResize)->Arg(720)->Unit(benchmark::kMicrosecond);

#ifdef VELMAR_HAVE_OPENCV

struct SingleThreadedOpenCv {
  SingleThreadedOpenCv() { cv::setNumThreads(1); }
};
const SingleThreadedOpenCv singleThreaded;

void BM_Peer_DecodeJpeg(benchmark::State& state) {
  const std::vector<unsigned char>& bytes = jpeg1080();
  if (bytes.empty()) {
    state.SkipWithError("photo not found");
    return;
  }
  cv::Mat image;
  for (auto _ : state) {
    image = cv::imdecode(bytes, cv::IMREAD_COLOR);
    benchmark::DoNotOptimize(image.data);
  }
  if (image.cols != 1920 || image.rows != 1080) state.SkipWithError("decoding failed");
}
BENCHMARK(BM_Peer_DecodeJpeg)->Arg(1080)->Unit(benchmark::kMillisecond);

void BM_Peer_AreaResize(benchmark::State& state) {
  const velmar::Layer<unsigned char>& image = grey720();
  if (image.width == 0) {
    state.SkipWithError("photo not found");
    return;
  }
  const cv::Mat source(image.height, image.width, CV_8UC1, image.data,
                       static_cast<size_t>(image.stride));
  cv::Mat half(image.height / 2, image.width / 2, CV_8UC1);
  for (auto _ : state) {
    cv::resize(source, half, half.size(), 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(half.data);
  }
}
BENCHMARK(BM_Peer_AreaResize)->Arg(720)->Unit(benchmark::kMicrosecond);

#endif  // VELMAR_HAVE_OPENCV

}  // namespace

BENCHMARK_MAIN();
