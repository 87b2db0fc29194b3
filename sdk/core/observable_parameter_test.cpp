#include "sdk/core/observable_parameter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "sdk/core/camera_parameters.h"
#include "sdk/core/runtime_parameters.h"

namespace zentavio::sdk {
namespace {

TEST(ObservableParameterTest, HandlersAreKeyedAndCalledWithEachValue) {
  ObservableParameter<float> value(false, 0.0f);
  const int keyA = 0, keyB = 0;
  std::vector<float> first, second, third;

  value.addHandler(&keyA, [&](const float& v) { first.push_back(v); });
  EXPECT_TRUE(first.empty());  // not set yet: no call at registration
  value.set(1.0f);
  // A second handler under the same key replaces the first; set calls only the new one.
  value.addHandler(&keyA, [&](const float& v) { second.push_back(v); });
  value.addHandler(
      &keyB, [&](const float& v) { third.push_back(v); }, /*silent=*/true);
  value.set(2.0f);
  value.set(2.0f);  // no comparison with the previous value
  EXPECT_EQ(first, (std::vector<float>{1.0f}));
  EXPECT_EQ(second, (std::vector<float>{1.0f, 2.0f, 2.0f}));  // at once, then each set
  EXPECT_EQ(third, (std::vector<float>{2.0f, 2.0f}));         // silent: no call at once

  const int unknownKey = 0;
  value.removeHandler(&unknownKey);  // nothing happens
  value.removeHandler(&keyA);
  value.set(3.0f);
  EXPECT_EQ(second.size(), 3u);
  EXPECT_EQ(third.back(), 3.0f);
  EXPECT_EQ(value.getValue(), 3.0f);
  EXPECT_EQ(value.handlerCount(), 1u);

  // An empty handler replaces and is never called.
  value.addHandler(&keyB, {});
  value.set(4.0f);
  EXPECT_EQ(third.back(), 3.0f);
}

TEST(ObservableParameterTest, HandlersMayChangeTheTableDuringSet) {
  ObservableParameter<int> value(true, 0);
  int keys[3] = {};
  std::vector<int> calls(3, 0);
  // Whichever of the three runs first removes the other two and replaces itself: the others
  // are skipped by that set, the replacement waits for the next.
  for (int i = 0; i < 3; ++i) {
    value.addHandler(
        &keys[i],
        [&, i](const int&) {
          ++calls[static_cast<size_t>(i)];
          for (int j = 0; j < 3; ++j) {
            if (j != i) value.removeHandler(&keys[j]);
          }
          value.addHandler(
              &keys[i], [&, i](const int&) { calls[static_cast<size_t>(i)] += 10; },
              /*silent=*/true);
        },
        /*silent=*/true);
  }
  value.set(1);
  EXPECT_EQ(calls[0] + calls[1] + calls[2], 1);
  value.set(2);
  EXPECT_EQ(calls[0] + calls[1] + calls[2], 11);
}

TEST(CameraParametersTest, InitialValuesAndFirstCalls) {
  CameraParametersInternal internal;
  CameraParameters handle(&internal);
  const int key = 0;
  std::vector<float> fieldsOfView, presented;
  std::vector<Size<int>> sizes;
  std::vector<CameraPosition> positions;
  // The field of view starts set (0); the others wait for their first value.
  internal.addFieldOfViewChangedHandler(&key, [&](float v) { fieldsOfView.push_back(v); });
  handle.addPresentedFieldOfViewChangedHandler(&key, [&](float v) { presented.push_back(v); });
  handle.addFrameSizeChangedHandler(&key, [&](Size<int> s) { sizes.push_back(s); });
  handle.addCameraPositionChangedHandler(&key, [&](CameraPosition p) { positions.push_back(p); });
  EXPECT_EQ(fieldsOfView, (std::vector<float>{0.0f}));
  EXPECT_TRUE(presented.empty());
  EXPECT_TRUE(sizes.empty());
  EXPECT_TRUE(positions.empty());

  internal.setFrameSize({1280, 720});
  internal.setCameraPosition(CameraPosition::Front);
  internal.setPresentedFieldOfView(36.0f);
  EXPECT_EQ(sizes, (std::vector<Size<int>>{{1280, 720}}));
  EXPECT_EQ(positions, (std::vector<CameraPosition>{CameraPosition::Front}));
  EXPECT_EQ(presented, (std::vector<float>{36.0f}));
  EXPECT_EQ(handle.getFrameSize(), Size<int>(1280, 720));
  EXPECT_EQ(handle.getCameraPosition(), CameraPosition::Front);
  EXPECT_EQ(handle.getPresentedFieldOfView(), 36.0f);

  handle.removeFrameSizeChangedHandler(&key);
  internal.setFrameSize({640, 480});
  EXPECT_EQ(sizes.size(), 1u);
}

TEST(CameraParametersTest, HandlesThatReferToNothingAnswerDefaults) {
  CameraParameters camera;
  const int key = 0;
  bool called = false;
  camera.addFrameSizeChangedHandler(&key, [&](Size<int>) { called = true; });
  camera.addPresentedFieldOfViewChangedHandler(&key, [&](float) { called = true; });
  camera.removeFrameSizeChangedHandler(&key);
  EXPECT_EQ(camera.getFrameSize(), Size<int>(0, 0));
  EXPECT_EQ(camera.getPresentedFieldOfView(), 0.0f);
  EXPECT_EQ(camera.getCameraPosition(), CameraPosition::Unspecified);

  RuntimeParameters runtime;
  runtime.addSurfaceSizeChangedHandler(&key, [&](Size<int>) { called = true; });
  runtime.addCameraToSurfaceAngleChangedHandler(&key, [&](float) { called = true; });
  runtime.removeSurfaceSizeChangedHandler(&key);
  EXPECT_EQ(runtime.getSurfaceSize(), Size<int>(0, 0));
  EXPECT_EQ(runtime.getCameraToSurfaceAngle(), 0.0f);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace zentavio::sdk
