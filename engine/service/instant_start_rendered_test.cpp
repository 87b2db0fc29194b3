// Instant tracking through the engine service on rendered scenes with known truth: the start's
// scale is the device height it is given, a start without a reading or with a reading it
// cannot start from says so and reports no pose.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "engine/frame/status_text.h"
#include "engine/initialization/initialization_pose.h"
#include "engine/initialization/instant_initializer.h"
#include "engine/service/instant_start_test_support.h"

namespace velmar {
namespace {

using namespace instant_start_test;

Scene photoFloor() {
  Scene scene;
  std::string error;
  EXPECT_TRUE(rendered_scene_test::addPhotoFloor(scene, error)) << error;
  return scene;
}

// The result the frame reported for the instant dataset, if any.
const TrackingResult* instantResult(const FrameResult& frame) {
  const auto it = frame.trackingResults.find(kInstantDataset);
  if (it == frame.trackingResults.end() || it->second.empty()) return nullptr;
  return &it->second.begin()->second;
}

// The camera 1 m over the floor, tilted 0.3 rad, sliding 1 cm a frame; one reading a frame
// with the device height under test. The map's scale is that height (in the true metre's
// place), so the mapper sees the same frames at every height and must initialise the map on
// the same one. Measured: frame 8 at every height (before, 3.0 never within 60 frames).
TEST(InstantStartRendered, MapInitialisesOnTheSameFrameAtAnyDeviceHeight) {
  const Scene scene = photoFloor();
  constexpr int kFrames = 40;
  std::vector<int> initialisedAt;
  for (const float height : {0.1f, 1.0f, 3.0f}) {
    SCOPED_TRACE(height);
    InstantRun run;
    int first = -1;
    for (int i = 0; i < kFrames && first < 0; ++i) {
      const TooN::SE3<float> truth = overFloor(0.01 * i, 0.0, 1.0, 0.3);
      run.frame(rendered_scene_test::render(scene, vgaCamera(), truth, nullptr),
                reading(truth, height));
      // The first delivery sets the working size, which cancels the start: it runs from the
      // second reading on.
      if (i == 0) continue;
      ASSERT_NE(run.tracker(), nullptr) << "frame " << i;
      ASSERT_TRUE(run.tracker()->isTracking()) << "frame " << i;
      if (run.mapInitialised()) first = i;
    }
    std::printf("device height %.1f: map initialised on frame %d\n", height, first);
    EXPECT_GE(first, 0) << "the map did not initialise within " << kFrames << " frames";
    initialisedAt.push_back(first);
  }
  ASSERT_EQ(initialisedAt.size(), 3u);
  EXPECT_LE(std::abs(initialisedAt[0] - initialisedAt[1]), 1);
  EXPECT_LE(std::abs(initialisedAt[2] - initialisedAt[1]), 1);
}

// No reading at all (no orientation sensor): while the start waits the frames carry no valid
// pose and the status line says why; after the wait the start takes the default pose, which
// here is the true one, and tracks from it.
TEST(InstantStartRendered, StartWithoutAReadingWaitsThenTakesTheDefaultPose) {
  const Scene scene = photoFloor();
  InstantRun run;
  const TooN::SE3<float> start = defaultStartPose();
  int firstTracked = -1;
  for (int i = 0; i < InstantInitializer::kFramesWithoutReading + 5; ++i) {
    SCOPED_TRACE(i);
    // Still until the start, then sliding 2 mm a frame.
    const int moved = std::max(0, i - InstantInitializer::kFramesWithoutReading + 1);
    // Camera from the start's map (z up out of the floor).
    const TooN::SE3<float> truth =
        start * TooN::SE3<float>(TooN::SO3<float>(), makeVector(-0.002f * moved, 0.0f, 0.0f));
    run.frame(rendered_scene_test::render(scene, vgaCamera(),
                                          truth * rendered_scene_test::upMapFromScene(), nullptr),
              nullptr);
    const TrackingResult* result = instantResult(run.callback.results.back());
    if (run.tracker() == nullptr) {
      EXPECT_TRUE(result == nullptr || !result->valid) << "a valid pose while nothing tracks";
      if (i == 0) continue;
      EXPECT_NE(trackingStatusText().find("waiting for a device orientation reading"),
                std::string::npos);
      continue;
    }
    if (firstTracked < 0) firstTracked = i;
    ASSERT_TRUE(run.tracker()->isTracking());
    const TooN::SE3<float> estimate = run.tracker()->currentPose();
    const double degrees = rendered_scene_test::rotationAngleDeg(
        estimate.get_rotation() * truth.get_rotation().inverse());
    const TooN::Vector<3, float> d = estimate.get_translation() - truth.get_translation();
    EXPECT_LT(degrees, 0.5);
    EXPECT_LT(std::sqrt(d * d), 0.02f);
  }
  EXPECT_EQ(firstTracked, InstantInitializer::kFramesWithoutReading - 1);
}

// A level reading: the floor runs along the optical axis, so no start pose places a point on
// it. The start waits, says why and reports no pose (it used to start an empty map counted as
// success and lose it on the next frame); the first tilted reading starts it.
TEST(InstantStartRendered, LevelReadingDoesNotStartAnEmptyMap) {
  const Scene scene = photoFloor();
  InstantRun run;
  const double level = std::numbers::pi / 2.0;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // Seen from above the floor tilted 30 degrees, the device reports itself level.
    const TooN::SE3<float> truth = overFloor(0.0, 0.0, 1.0, 0.5);
    const TooN::SE3<float> levelPose = overFloor(0.0, 0.0, 1.0, level);
    run.frame(rendered_scene_test::render(scene, vgaCamera(), truth, nullptr),
              reading(levelPose, 1.0f));
    EXPECT_EQ(run.tracker(), nullptr);
    const TrackingResult* result = instantResult(run.callback.results.back());
    EXPECT_TRUE(result == nullptr || !result->valid);
    if (i == 0) continue;  // the first delivery's working size cancels the start
    EXPECT_NE(trackingStatusText().find("Instant tracking cannot start"), std::string::npos);
  }
  const TooN::SE3<float> truth = overFloor(0.0, 0.0, 1.0, 0.5);
  run.frame(rendered_scene_test::render(scene, vgaCamera(), truth, nullptr),
            reading(truth, 1.0f));
  ASSERT_NE(run.tracker(), nullptr);
  run.frame(rendered_scene_test::render(scene, vgaCamera(), truth, nullptr),
            reading(truth, 1.0f));
  ASSERT_NE(run.tracker(), nullptr);
  EXPECT_TRUE(run.tracker()->isTracking());
  MapReader reader(*run.tracker()->map);
  EXPECT_GT(reader.mapPoints().size(), 100u);
}

}  // namespace
}  // namespace velmar
