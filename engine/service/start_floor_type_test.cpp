// The floor's plane type from every start through the engine service, as the SDK drives it:
// with the default plane orientation (gravity (0, 0, -1)) a floor seen from above is a
// horizontal plane facing up (type 1) whichever start built the map, with or without device
// orientation readings, so an application's filter of 1 keeps it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <set>
#include <string>

#include "engine/initialization/initialization_pose.h"
#include "engine/initialization/instant_initializer.h"
#include "engine/service/instant_start_test_support.h"

namespace velmar {
namespace {

using namespace instant_start_test;

// With readings the camera is where they say (1 m over the floor, tilted 0.3 rad from looking
// straight down), sliding 1 cm a frame; without, it is where a start without one assumes it
// (the default start pose), still while the instant start waits for its fallback, then
// sliding 2 cm a frame (looking 45 degrees down it sees far, so a map needs a longer slide to
// see new ground).
TooN::SE3<float> cameraFromFloor(const StartCase& c, int frame) {
  if (c.readings) return overFloor(0.01 * frame, 0.0, 1.0, 0.3);
  const int wait = c.kind == 2 ? InstantInitializer::kFramesWithoutReading - 1 : 0;
  const float moved = 0.02f * static_cast<float>(std::max(0, frame - wait));
  const TooN::SE3<float> inMap =
      defaultStartPose() * TooN::SE3<float>(TooN::SO3<float>(), makeVector(-moved, 0.0f, 0.0f));
  return inMap * rendered_scene_test::upMapFromScene();
}

class StartFloorTypeTest : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartFloorTypeTest, FloorIsAHorizontalPlaneFacingUp) {
  const StartCase& c = GetParam();
  Scene scene;
  std::string error;
  ASSERT_TRUE(rendered_scene_test::addPhotoFloor(scene, error)) << error;
  InstantRun run(c.kind);
  DvCommandFactory* factory = run.service.commandFactory();
  run.service.executeCommand(factory->createSetPlaneDetectionModeCommand(1, nullptr));
  run.service.executeCommand(factory->createSetPlaneFilterCommand(15, nullptr));
  constexpr int kFrames = 90;
  constexpr int kFramesWithPlanes = 5;
  std::multiset<int> types;
  int withPlanes = 0;
  int firstWithPlanes = -1;
  for (int i = 0; i < kFrames && withPlanes < kFramesWithPlanes; ++i) {
    const TooN::SE3<float> truth = cameraFromFloor(c, i);
    run.frame(rendered_scene_test::render(scene, vgaCamera(), truth, nullptr),
              c.readings ? reading(truth, 1.0f) : nullptr);
    const FrameResult& result = run.callback.results.back();
    if (result.planes.empty()) continue;
    if (firstWithPlanes < 0) firstWithPlanes = i;
    ++withPlanes;
    for (const PlaneResult& plane : result.planes) types.insert(plane.type);
  }
  std::string seen;
  for (const int type : types) seen += std::to_string(type) + " ";
  std::printf("%s: planes from frame %d, types %s\n", c.name, firstWithPlanes, seen.c_str());
  ASSERT_FALSE(types.empty()) << "no plane within " << kFrames << " frames";
  // Every reported plane is the floor: horizontal, its normal against gravity.
  EXPECT_EQ(types.count(1), types.size()) << "types seen: " << seen;
}

INSTANTIATE_TEST_SUITE_P(EveryStart, StartFloorTypeTest,
                         ::testing::Values(StartCase{"InstantWithReadings", 2, true},
                                           StartCase{"InstantWithoutReadings", 2, false},
                                           StartCase{"TwoViewWithReadings", 10, true},
                                           StartCase{"TwoViewWithoutReadings", 10, false},
                                           StartCase{"GenericWithReadings", 14, true},
                                           StartCase{"GenericWithoutReadings", 14, false}),
                         startCaseName);

}  // namespace
}  // namespace velmar
