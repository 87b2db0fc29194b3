// The generic and the external-pose initialisers on small synthetic frames: features with
// random descriptors at chosen pixels, so every count and limit can be set exactly.

#include <gtest/gtest.h>

#include "engine/initialization/generic_initializer_test_support.h"

namespace velmar {
namespace {

using namespace generic_initializer_test;

// Another thread edits the map between (and during) the initialiser's steps: every step reads
// the map as it finds it, and nothing escapes processFrame.
TEST(GenericInitializerConcurrencyTest, MapEditedByAnotherThreadWhileFramesArrive) {
  std::mt19937 rng(13);
  Started started = startMap(600, rng);
  ASSERT_EQ(started.initializer->state(), Initializer::kRunning);
  std::vector<KeyFrame> frames;
  for (int i = 1; i <= 12; ++i) {
    const TooN::SE3<float> moved =
        TooN::SE3<float>::exp(makeVector(0.03f * static_cast<float>(i), 0.0f, 0.0f, 0.0f, 0.0f,
                                         0.0f)) *
        started.first.camFromWorld();
    frames.push_back(nextFrame(started, moved, 200, 0, 50, rng));
  }
  std::atomic<bool> stop{false};
  // The editor takes first-frame points away one at a time, down to 300 left.
  std::vector<MapPoint> placed;
  {
    MapReader reader(started.collection->currentMap());
    placed = reader.mapPoints();
  }
  std::thread editor([&] {
    Map& map = started.collection->currentMap();
    for (std::size_t i = 0; i + 300 < placed.size() && !stop.load(); ++i) {
      MapWriter writer(map);
      if (!map.hasMapPoint(placed[i])) continue;
      std::vector<MapPoint> removed{placed[i]};
      writer.removeMapPoints(removed);
      std::this_thread::yield();
    }
  });
  for (const KeyFrame& frame : frames) {
    int32_t state = -1;
    EXPECT_NO_THROW(state = started.initializer->processFrame(frame));
    EXPECT_TRUE(state == Initializer::kIdle || state == Initializer::kRunning ||
                state == Initializer::kInitialized);
  }
  stop = true;
  editor.join();
}

}  // namespace
}  // namespace velmar
