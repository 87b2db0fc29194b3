/*
 * Checks which values the runtime parameters publish, in what order, and how the aspect-fill scale
 * follows from them. A recorder registers for the three observable values and turns each
 * publication into a text event, so one vector comparison covers values and order alike. The
 * camera-frame size is not observable and shows up only through the scale.
 */
#include "sdk/core/runtime_parameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentavio::sdk {
namespace {

// Records every publication of the three observable values, in order.
struct Recorder {
  // The handlers capture this, so the recorder must stay alive and at its address while values are
  // published.
  explicit Recorder(RuntimeParameters parameters) {
    parameters.addSurfaceSizeChangedHandler(this, [this](Size<int> s) {
      events.push_back("size " + std::to_string(s.width) + "x" + std::to_string(s.height));
    });
    parameters.addCameraFrameScaleChangedHandler(this, [this](Scale2D<float> s) {
      char text[64];
      std::snprintf(text, sizeof text, "scale %.4f %.4f", s.x, s.y);
      events.push_back(text);
    });
    parameters.addCameraToSurfaceAngleChangedHandler(
        this, [this](float degrees) { events.push_back("angle " + std::to_string(int(degrees))); });
  }
  std::vector<std::string> events;
};

using Events = std::vector<std::string>;

TEST(RuntimeParametersTest, HandlersAddedAtConnectionSeeTheInitialValues) {
  RuntimeParametersInternal internal;
  Recorder recorder{RuntimeParameters(&internal)};
  EXPECT_EQ(recorder.events, (Events{"size 0x0", "scale 0.0000 0.0000", "angle 0"}));
}

TEST(RuntimeParametersTest, ScaleFollowsTheValueThatCausedIt) {
  RuntimeParametersInternal internal;
  Recorder recorder{RuntimeParameters(&internal)};
  recorder.events.clear();

  // No surface yet: the frame size is stored and no scale is published.
  internal.setCameraFrameSize({640, 480});
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_EQ(internal.getCameraFrameSize(), Size<int>(640, 480));

  internal.setSurfaceSize({1920, 1080});
  // Filling 1920 across makes the 640x480 frame 1440 high, and 1440 / 1080 = 1.3333.
  EXPECT_EQ(recorder.events, (Events{"size 1920x1080", "scale 1.0000 1.3333"}));
  recorder.events.clear();

  internal.setCameraToSurfaceAngle(90.0f);
  // A quarter turn makes the frame 480x640: 1920 across gives 2560 high, and 2560 / 1080 = 2.3704.
  EXPECT_EQ(recorder.events, (Events{"angle 90", "scale 1.0000 2.3704"}));
  recorder.events.clear();

  // Zero or negative sizes keep the last scale.
  internal.setSurfaceSize({0, 1080});
  internal.setCameraFrameSize({-1, 480});
  EXPECT_EQ(recorder.events, (Events{"size 0x1080"}));
  EXPECT_NEAR(internal.getCameraFrameScale().y, 2.3704f, 1e-4f);

  // The stored frame width is still -1, so no scale follows until the frame size is set again
  // below.
  internal.setSurfaceSize({1080, 1920});
  internal.setCameraToSurfaceAngle(0.0f);
  internal.setCameraFrameSize({640, 480});
  EXPECT_EQ(recorder.events.back(), "scale 2.3704 1.0000");
}

}  // namespace
}  // namespace zentavio::sdk
