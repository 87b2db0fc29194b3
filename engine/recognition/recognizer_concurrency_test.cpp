// The recogniser's queue under load: a camera thread hands frames over and queues passes on
// the worker pool's recognition lane while an update thread reads the results and changes
// the settings; every result handed on is counted once in the statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/thread_pool.h"
#include "engine/frame/shared_tracking_image.h"
#include "engine/recognition/recognition_test_support.h"
#include "engine/recognition/recognizer_service.h"

namespace velmar {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFrames = 12;
// Bounds the wait for the queued passes on a loaded machine; reaching it fails the test.
constexpr auto kPassWaitLimit = std::chrono::minutes(5);

// A flat frame showing target 1 of the small collection at (x, y), inside the central quarter.
std::vector<unsigned char> frameBytes(const Image<unsigned char>& target, int x, int y) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(kWidth * kHeight), 128);
  for (int row = 0; row < target.height; ++row) {
    std::copy(target.row(row), target.row(row) + target.width,
              bytes.begin() + (y + row) * kWidth + x);
  }
  return bytes;
}

TEST(RecognizerConcurrencyTest, FramesQueuedWhileResultsAreRead) {
  auto collection = std::make_shared<ZTC>();
  recognition_test::readFromBytes(recognition_test::smallCollectionWriter(3).encode().bytes,
                                  *collection);
  ASSERT_TRUE(collection->isLoaded());
  const Image<unsigned char> target = recognition_test::syntheticTargetImage(168, 120, 101);
  std::vector<std::vector<unsigned char>> frames;
  for (int k = 0; k < kFrames; ++k) frames.push_back(frameBytes(target, 230 + 2 * k, 180 + k));

  auto manager = std::make_shared<recognition_test::FakeMapManager>();
  manager->active[1] = collection;
  auto recognizer = std::make_shared<RecognizerService>(manager);
  std::mutex handedMutex;
  std::condition_variable handedChanged;
  int handedOn = 0;  // guarded by handedMutex
  recognizer->onRecognized2D = [&](const RecognizerService::DatasetRef& ref,
                                   const TooN::SE3<float>&, const Model2d& model) {
    EXPECT_EQ(ref.first, 1);
    EXPECT_EQ(model->info.name, "target1");
    std::lock_guard<std::mutex> guard(handedMutex);
    ++handedOn;
    handedChanged.notify_all();
  };

  std::atomic<bool> cameraDone{false};
  std::thread camera([&] {
    for (const std::vector<unsigned char>& bytes : frames) {
      zentavio::sdk::CameraFrame frame(
          1, 0,
          zentavio::sdk::CameraFrameMetadata(60.0f, {kWidth, kHeight},
                                             zentavio::sdk::CameraPosition::Back, 2, 0),
          {zentavio::sdk::CameraFramePlane(bytes.data(), kWidth * kHeight, 1, -1)});
      zentavio::sdk::ManagedCameraFrame managed(frame);
      managed.retainData();
      recognizer->setCameraFrame(managed);
      if (recognizer->shouldRun()) RecognizerService::queueRecognition(recognizer, false);
    }
    cameraDone.store(true);
  });

  // Update thread: reads the statistics and changes the settings until the camera is done
  // and a pass has handed a result on.
  std::size_t recorded = 0;
  int round = 0;
  auto resultSeen = [&] {
    std::lock_guard<std::mutex> guard(handedMutex);
    return handedOn > 0;
  };
  while (!cameraDone.load() || !resultSeen()) {
    InternalStats::StatsCollection statistics;
    recognizer->collectStatistics(statistics);
    recorded += statistics.frameData.back().recoStats.size();
    // The trackers' mask changes size between updates (all pixels free): a pass must never
    // read a mask buffer the update thread replaces or rewrites.
    {
      SharedTrackingImage& shared = sharedTrackingImage();
      std::lock_guard<std::recursive_mutex> imageGuard(shared.mutex);
      const int scale = round % 2 == 0 ? 1 : 2;
      shared.image.assign(kWidth / scale, kHeight / scale, nullptr, 0, BufferType::Grey);
    }
    // A tracker of another dataset: the collection keeps room for its target.
    recognizer->resetTargetList({{7, round % 4 != 3, false}}, round % 4 != 3);
    recognizer->setHDRecognition(round % 3 != 0);
    recognizer->setLowPowerMode(round % 2 == 1);
    ++round;
    if (cameraDone.load()) {
      std::unique_lock<std::mutex> lock(handedMutex);
      ASSERT_TRUE(handedChanged.wait_for(lock, kPassWaitLimit, [&] { return handedOn > 0; }))
          << "no pass handed a result on";
    }
  }
  camera.join();
  {
    SharedTrackingImage& shared = sharedTrackingImage();
    std::lock_guard<std::recursive_mutex> imageGuard(shared.mutex);
    shared.image = Image<unsigned char>();
  }
  // No pass of the recogniser is queued or running after this.
  cmp::ComputeEngine::instance()->pool->cancel(recognizer->ownerId);
  EXPECT_FALSE(recognizer->busy.load());
  InternalStats::StatsCollection statistics;
  recognizer->collectStatistics(statistics);
  recorded += statistics.frameData.back().recoStats.size();
  std::lock_guard<std::mutex> guard(handedMutex);
  EXPECT_GE(handedOn, 1);
  EXPECT_LE(handedOn, kFrames);
  EXPECT_EQ(recorded, static_cast<std::size_t>(handedOn));
}

}  // namespace
}  // namespace velmar
