// BRISK detection and description on a 640 x 480 grey frame (about 500 key points), beside OpenCV's
// BRISK and AGAST where OpenCV is installed.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/features/agast_detector.h"
#include "engine/features/brisk_descriptor_extractor.h"
#include "engine/features/brisk_feature_detector.h"
#include "engine/features/brisk_test_support.h"
#include "engine/features/oast_detector.h"
#include "engine/foundation/image/resampling.h"

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace {

// The detectors and their OpenCV peers share these values, so a change here keeps both sides on
// equal settings.
constexpr int kThreshold = 40;
constexpr int kOctaves = 4;

// Both scenes are built on the first call and live until the program ends, so the returned
// reference stays valid. Callers fetch the frame before their timed loop, which keeps the building
// out of the measurement. Any width other than 640 gets the 1280 x 960 scene.
const velmar::Image<unsigned char>& frame(int width) {
  static const velmar::Image<unsigned char> image = brisk_test::calmScene(640, 480, 7);
  static const velmar::Image<unsigned char> large = brisk_test::calmScene(1280, 960, 8);
  return width == 640 ? image : large;
}

// The key point vector is kept across passes, so memory it has already grown can be used again.
// The counter reports the size left by the last pass.
void BM_BriskDetect(benchmark::State& state) {
  const auto& image = frame(static_cast<int>(state.range(0)));
  const briskyBusiness::BriskFeatureDetector detector(kThreshold, kOctaves, 1.0f);
  std::vector<velmar::InterestPoint> keypoints;
  for (auto _ : state) {
    detector.detect(image, keypoints);
    benchmark::DoNotOptimize(keypoints.data());
  }
  state.counters["keypoints"] = static_cast<double>(keypoints.size());
}
BENCHMARK(BM_BriskDetect)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

// Detection runs once before the loop, so the timing covers the descriptors and the copy of the
// key point list.
void BM_BriskDescribe(benchmark::State& state) {
  const auto& image = frame(static_cast<int>(state.range(0)));
  const briskyBusiness::BriskFeatureDetector detector(kThreshold, kOctaves, 1.0f);
  const briskyBusiness::BriskDescriptorExtractor extractor(true, true, 1.0f);
  std::vector<velmar::InterestPoint> detected, keypoints;
  detector.detect(image, detected);
  velmar::Layer<unsigned char> descriptors;
  for (auto _ : state) {
    // compute is given a list it may modify, so each pass starts again from the full detected set.
    // Without the copy, later passes could describe fewer points than the first.
    keypoints = detected;
    extractor.compute(image, keypoints, descriptors);
    benchmark::DoNotOptimize(descriptors.data);
  }
  // Counts the list as compute left it, which may differ from the number detected.
  state.counters["keypoints"] = static_cast<double>(keypoints.size());
}
BENCHMARK(BM_BriskDescribe)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

// No copy of the list is needed here, because detection runs again in every pass before the
// descriptors are computed.
void BM_BriskDetectAndDescribe(benchmark::State& state) {
  const auto& image = frame(static_cast<int>(state.range(0)));
  const briskyBusiness::BriskFeatureDetector detector(kThreshold, kOctaves, 1.0f);
  const briskyBusiness::BriskDescriptorExtractor extractor(true, true, 1.0f);
  std::vector<velmar::InterestPoint> keypoints;
  velmar::Layer<unsigned char> descriptors;
  for (auto _ : state) {
    detector.detect(image, keypoints);
    extractor.compute(image, keypoints, descriptors);
    benchmark::DoNotOptimize(descriptors.data);
  }
  state.counters["keypoints"] = static_cast<double>(keypoints.size());
}
BENCHMARK(BM_BriskDetectAndDescribe)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

void BM_OastDetect(benchmark::State& state) {
  const auto& image = frame(static_cast<int>(state.range(0)));
  // The detector learns the image size here and later receives only a pointer to the pixels, so
  // the size must be that of the same image.
  OastDetector9_16 detector(image.width, image.height, kThreshold);
  for (auto _ : state) benchmark::DoNotOptimize(detector.detect(image.data).data());
  // The corners are read from the detector itself, which still holds the result of the last pass.
  state.counters["corners"] = static_cast<double>(detector.corners.size());
}
BENCHMARK(BM_OastDetect)->Arg(640)->Arg(1280)->Unit(benchmark::kMicrosecond);

// Runs on the same frame and threshold as BM_OastDetect at 640, so the two times can be compared
// directly.
void BM_OastDetectScalar(benchmark::State& state) {
  const auto& image = frame(static_cast<int>(state.range(0)));
  OastDetector9_16 detector(image.width, image.height, kThreshold);
  for (auto _ : state) benchmark::DoNotOptimize(detector.detectScalar(image.data).data());
}
BENCHMARK(BM_OastDetectScalar)->Arg(640)->Unit(benchmark::kMicrosecond);

void BM_Halfsample(benchmark::State& state) {
  const auto& image = frame(static_cast<int>(state.range(0)));
  // Half the width times half the height, each rounded down: a 640 x 480 frame needs 320 * 240 =
  // 76800 bytes.
  std::vector<unsigned char> out(image.width / 2 * (image.height / 2));
  for (auto _ : state) {
    // The last argument is the number of source pixels, not the height: 307200 for the 640 x 480
    // frame.
    velmar::halfsample(out.data(), image.data, image.width, image.width * image.height);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Halfsample)->Arg(640)->Arg(1280)->Unit(benchmark::kMicrosecond);

#ifdef VELMAR_HAVE_OPENCV
// The matrix only wraps the frame's pixels and neither copies nor frees them, which works because
// the frames live as long as the program. No row step is given, so OpenCV takes the rows to follow
// each other without padding. The cast drops const, so nothing may write through this matrix.
cv::Mat peerFrame(int width) {
  const auto& image = frame(width);
  return cv::Mat(image.height, image.width, CV_8UC1, const_cast<unsigned char*>(image.data));
}

void BM_Peer_BriskDetect(benchmark::State& state) {
  // Keeps OpenCV from spreading the work over several threads. The setting is global to the
  // library, and each peer makes it itself so that it also holds when a filter runs that peer
  // alone.
  cv::setNumThreads(1);
  const cv::Mat image = peerFrame(static_cast<int>(state.range(0)));
  cv::Ptr<cv::BRISK> brisk = cv::BRISK::create(kThreshold, kOctaves, 1.0f);
  std::vector<cv::KeyPoint> keypoints;
  for (auto _ : state) {
    brisk->detect(image, keypoints);
    benchmark::DoNotOptimize(keypoints.data());
  }
  state.counters["keypoints"] = static_cast<double>(keypoints.size());
}
BENCHMARK(BM_Peer_BriskDetect)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

// On the key points our detector finds (as BM_BriskDescribe), so both describe the same set.
void BM_Peer_BriskDescribe(benchmark::State& state) {
  cv::setNumThreads(1);
  const int width = static_cast<int>(state.range(0));
  const cv::Mat image = peerFrame(width);
  cv::Ptr<cv::BRISK> brisk = cv::BRISK::create(kThreshold, kOctaves, 1.0f);
  const briskyBusiness::BriskFeatureDetector detector(kThreshold, kOctaves, 1.0f);
  std::vector<velmar::InterestPoint> ours;
  detector.detect(frame(width), ours);
  std::vector<cv::KeyPoint> detected, keypoints;
  for (const velmar::InterestPoint& kp : ours) {
    // The arguments are x, y, size, angle, response and octave. An angle of -1 is OpenCV's mark
    // for one that has not been computed, and the level is passed on as the octave.
    detected.emplace_back(kp.coordsPixel[0], kp.coordsPixel[1], static_cast<float>(kp.size), -1.0f,
                          static_cast<float>(kp.response), kp.level);
  }
  cv::Mat descriptors;
  for (auto _ : state) {
    // OpenCV's compute removes key points it cannot describe, such as those too near the border,
    // so each pass needs the full list back. BM_BriskDescribe makes the same copy, which keeps the
    // two timings alike.
    keypoints = detected;
    brisk->compute(image, keypoints, descriptors);
    benchmark::DoNotOptimize(descriptors.data);
  }
  state.counters["keypoints"] = static_cast<double>(keypoints.size());
}
BENCHMARK(BM_Peer_BriskDescribe)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

void BM_Peer_BriskDetectAndDescribe(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat image = peerFrame(static_cast<int>(state.range(0)));
  cv::Ptr<cv::BRISK> brisk = cv::BRISK::create(kThreshold, kOctaves, 1.0f);
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;
  for (auto _ : state) {
    // The empty mask means the whole image is searched. One call does both steps, against the two
    // separate calls in BM_BriskDetectAndDescribe.
    brisk->detectAndCompute(image, cv::noArray(), keypoints, descriptors);
    benchmark::DoNotOptimize(descriptors.data);
  }
  state.counters["keypoints"] = static_cast<double>(keypoints.size());
}
BENCHMARK(BM_Peer_BriskDetectAndDescribe)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

// The same segment test (OAST 9-16, no non-maximum suppression) through OpenCV's AGAST.
void BM_Peer_OastDetect(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat image = peerFrame(static_cast<int>(state.range(0)));
  cv::Ptr<cv::AgastFeatureDetector> agast =
      cv::AgastFeatureDetector::create(kThreshold, false, cv::AgastFeatureDetector::OAST_9_16);
  std::vector<cv::KeyPoint> keypoints;
  for (auto _ : state) {
    agast->detect(image, keypoints);
    benchmark::DoNotOptimize(keypoints.data());
  }
  // Carries the same counter name as BM_OastDetect, so the corner counts of both sides can be
  // compared along with their times.
  state.counters["corners"] = static_cast<double>(keypoints.size());
}
BENCHMARK(BM_Peer_OastDetect)->Arg(640)->Arg(1280)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
