// The reconstruction service and a mapper that writes its summary on another thread.
#include <gtest/gtest.h>

#include <TooN/TooN.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "engine/reconstruction/reconstruction_service.h"
#include "engine/tracking/cached_map_info.h"

namespace velmar {
namespace {

// The mapper rewrites the summary's point lists under its cloud lock; the service must take
// that lock to copy them, or it reads lists being reallocated.
TEST(ReconstructionServiceConcurrencyTest, MapUpdateCopiesThePointListsUnderTheCloudLock) {
  ReconstructionService service(true);
  ASSERT_TRUE(service.setPlaneDetectionMode(3).success);
  CachedMapInfo info;
  for (int i = 0; i < 20; ++i) {
    info.mapPoints.push_back(TooN::makeVector(0.1f * static_cast<float>(i), 0.0f, 2.0f));
    info.pointInitialized.push_back(true);
    info.maxParallax.push_back(5.0f);
    info.nMeasurements.push_back(2);
  }
  info.nPoints = 20;
  info.nKeyFrames = 3;

  std::atomic<bool> copied{false};
  std::unique_lock<std::mutex> writer(info.cloudMutex);  // the mapper is writing
  std::thread update([&] {
    service.onMapUpdated(info);
    copied.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(copied.load()) << "the lists were read while the mapper held them";
  writer.unlock();
  update.join();
  EXPECT_TRUE(copied.load());
}

}  // namespace
}  // namespace velmar
