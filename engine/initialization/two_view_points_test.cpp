/*
 * Checks the two-view point creation on synthetic key frames that look at known world points, so
 * the expected positions, angles and matches are known in advance. The helpers place an unrotated
 * camera along the x axis, project the points into it and attach one descriptor per point. Most
 * tests then call createTwoViewPoints once or twice and compare the counts and contents of its
 * outputs. The two threshold tests first search for a pixel coordinate whose measured angle or
 * error lies right at the gate, and then run the real function on that same frame.
 */
#include "engine/initialization/two_view_points.h"

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "engine/initialization/two_view_test_support.h"
#include "engine/map/map_guards.h"

namespace velmar {
namespace {

using Vector3 = TooN::Vector<3, float>;

// Focal length 500 and centre (320, 240): the point (0.3, 0.2, 4) seen from the origin lands at
// pixel (357.5, 265).
CameraModel_<float> pinhole() {
  CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, {500.0f, 500.0f, 320.0f, 240.0f}, 0);
  return camera;
}

// A key frame seeing the given world points, feature i at point i's pixel (plus an offset)
// with descriptor i.
KeyFrame frameSeeing(const TooN::SE3<float>& camFromWorld, const std::vector<Vector3>& points,
                     const std::vector<std::vector<unsigned char>>& descriptors,
                     const std::vector<std::array<float, 2>>& offsets = {}) {
  // descriptors needs an entry of at most 32 bytes for each point, since every entry is copied
  // into a 32-byte row.
  KeyFrame frame;
  frame.setCamFromWorld(camFromWorld);
  frame.setCameraModel(pinhole());
  frame->descriptors = Layer<unsigned char>(32, static_cast<int32_t>(points.size()));
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Vector3 inCamera = camFromWorld * points[i];
    CameraModel_<float>::Vector2 pixel;
    frame->cameraModel.projectPoint(Eigen::Vector3f(inCamera[0], inCamera[1], inCamera[2]), pixel);
    InterestPoint feature;
    feature.coordsPixel = {pixel.x(), pixel.y()};
    // offsets may be shorter than points; the remaining features keep their exact projection.
    if (i < offsets.size()) {
      feature.coordsPixel[0] += offsets[i][0];
      feature.coordsPixel[1] += offsets[i][1];
    }
    // Level and response vary with the index, so a test can tell from a map point which feature it
    // came from.
    feature.level = static_cast<int32_t>(i % 2);
    feature.response = 10.0 + static_cast<double>(i);
    feature.angle = 30.0;
    frame->features.push_back(feature);
    std::copy(descriptors[i].begin(), descriptors[i].end(),
              frame->descriptors.row(static_cast<int32_t>(i)));
  }
  return frame;
}

// The fixed seed gives the same bytes on every run. Two unrelated 256-bit rows differ in about 128
// bits, far above the distance gate of 60, so only features given the same descriptor match, at
// distance 0.
std::vector<std::vector<unsigned char>> randomDescriptors(std::size_t count) {
  std::mt19937 random(11);
  std::vector<std::vector<unsigned char>> descriptors(count, std::vector<unsigned char>(32));
  for (auto& descriptor : descriptors) {
    for (unsigned char& byte : descriptor) byte = static_cast<unsigned char>(random() & 0xff);
  }
  return descriptors;
}

// An unrotated camera centred at (x, 0, 0); the translation is the negated centre because the pose
// maps world to camera.
TooN::SE3<float> cameraAt(float x) {
  return TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(-x, 0.0f, 0.0f));
}

// A point midway between cameras at x = 0 and x = 1 whose rays meet at `degrees`.
Vector3 pointAtParallax(double degrees) {
  // Half the baseline over the depth is the tangent of half the angle: 3 degrees needs a depth of
  // about 19.09, 10 degrees about 5.72.
  const double depth = 0.5 / std::tan(degrees / 2.0 * std::numbers::pi / 180.0);
  return TooN::makeVector(0.5f, 0.0f, static_cast<float>(depth));
}

TEST(CreateTwoViewPoints, NewPointsAreUninitialisedWithTwoObservationsAndTheirAngle) {
  // Seen from x = 0 and x = 0.6 these points have ray angles of about 8.6, 6.7 and 9.5 degrees, so
  // the parallax gate drops none of them.
  const std::vector<Vector3> world = {TooN::makeVector(0.3f, 0.2f, 4.0f),
                                      TooN::makeVector(-0.4f, -0.1f, 5.0f),
                                      TooN::makeVector(0.9f, 0.3f, 3.5f)};
  const auto descriptors = randomDescriptors(world.size());
  Map map;
  const KeyFrame first = frameSeeing(cameraAt(0.0f), world, descriptors);
  const KeyFrame current = frameSeeing(cameraAt(0.6f), world, descriptors);
  // The outputs start non-empty, so the exact sizes checked below also show that old contents are
  // cleared.
  std::vector<MapPoint> points(1);
  std::vector<Observation> observations(2);
  createTwoViewPoints(map, first, current, points, observations, false);
  ASSERT_EQ(points.size(), world.size());
  ASSERT_EQ(observations.size(), 2 * world.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const MapPoint& point = points[i];
    EXPECT_FALSE(point->isInitialized);
    EXPECT_LT(TooN::norm(point.worldPos() - world[i]), 1e-3f) << i;
    // Worked out again from the returned position and the known camera centres, independently of
    // the stored value.
    const float angle = rayAngleDegrees(point.worldPos(), TooN::makeVector(0.0f, 0.0f, 0.0f),
                                        TooN::makeVector(0.6f, 0.0f, 0.0f));
    EXPECT_FLOAT_EQ(point->maxParallax, angle);
    EXPECT_GT(angle, 3.0f);
    EXPECT_EQ(std::get<0>(observations[2 * i]), current);
    EXPECT_EQ(std::get<0>(observations[2 * i + 1]), first);
    EXPECT_EQ(std::get<1>(observations[2 * i]), point);
    EXPECT_EQ(std::get<1>(observations[2 * i + 1]), point);
    // Descriptor i at observation 2i ties point i to current feature i, which pins the output
    // order as well as the content.
    EXPECT_EQ(std::get<2>(observations[2 * i]).desc, descriptors[i]);
    EXPECT_EQ(point.sourceLevel(), static_cast<int>(i % 2));
    EXPECT_EQ(point.response(), 10.0f + static_cast<float>(i));
  }
}

TEST(CreateTwoViewPoints, ParallaxGateKeepsThreeDegrees) {
  struct Case {
    double degrees;
    bool kept;
  };
  // Hundredths of a degree around the gate, where the depths are about 19.03 for 3.01 degrees and
  // 19.16 for 2.99. With one identical descriptor per frame the match itself always succeeds, so
  // the angle alone decides.
  const Case cases[] = {{3.01, true}, {2.99, false}, {10.0, true}, {0.5, false}};
  for (const Case& c : cases) {
    const std::vector<Vector3> world = {pointAtParallax(c.degrees)};
    const auto descriptors = randomDescriptors(1);
    Map map;
    const KeyFrame first = frameSeeing(cameraAt(0.0f), world, descriptors);
    const KeyFrame current = frameSeeing(cameraAt(1.0f), world, descriptors);
    std::vector<MapPoint> points;
    std::vector<Observation> observations;
    createTwoViewPoints(map, first, current, points, observations, false);
    EXPECT_EQ(points.size(), c.kept ? 1u : 0u) << c.degrees;
  }
}

TEST(CreateTwoViewPoints, GivenPoseDropsMatchesThatDoNotFitIt) {
  const std::vector<Vector3> world = {TooN::makeVector(0.3f, 0.2f, 4.0f),
                                      TooN::makeVector(-0.4f, -0.1f, 5.0f)};
  const auto descriptors = randomDescriptors(world.size());
  Map map;
  const KeyFrame first = frameSeeing(cameraAt(0.0f), world, descriptors);
  // Vertical offsets: no depth explains them, so they remain as reprojection error.
  const KeyFrame current =
      frameSeeing(cameraAt(0.6f), world, descriptors, {{0.0f, 3.0f}, {0.0f, 6.0f}});
  // The triangulated point settles about halfway between the two rays, so each view keeps roughly
  // half the offset. 3 pixels leave about 1.5 per view, 2.25 squared, and pass; 6 pixels leave
  // about 3, 9 squared, and fail.
  std::vector<MapPoint> points;
  std::vector<Observation> observations;
  createTwoViewPoints(map, first, current, points, observations, true);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(std::get<2>(observations[0]).desc, descriptors[0]);
  // The same frames without the pose check keep both points, so the error gate alone removed the
  // second one.
  createTwoViewPoints(map, first, current, points, observations, false);
  EXPECT_EQ(points.size(), 2u);
}

// The parallax gate at the floats next to 3 degrees. The angle comes out of an arc cosine of a
// float cosine, whose steps near 3 degrees are 6.5e-5 degrees: 3.0 itself is not a value it
// can take (its neighbours are 2.9999614 and 3.0000267). The smallest angle at or above 3
// makes a point, the largest below it none.
TEST(CreateTwoViewPoints, ParallaxGateAtTheAnglesNextToThreeDegrees) {
  const std::vector<Vector3> world = {pointAtParallax(3.0)};
  const auto descriptors = randomDescriptors(1);
  Map map;
  const KeyFrame first = frameSeeing(cameraAt(0.0f), world, descriptors);
  KeyFrame current = frameSeeing(cameraAt(1.0f), world, descriptors);
  // A reference into the frame itself: each write to u moves the feature that both the measurement
  // and createTwoViewPoints read. The feature list must not be resized while it is in use.
  float& u = current->features[0].coordsPixel[0];
  const float trueU = u;
  const two_view_test::Straddle found = two_view_test::straddle(trueU - 2.0f, trueU + 2.0f, 3.0f, [&](float x) {
    u = x;
    return two_view_test::measure(first, current, 0, 0).angle;
  });
  // Both values have to lie within 0.00005 degrees of the gate; otherwise the search stopped too
  // far away for the cases below to test the boundary.
  ASSERT_LT(found.valueAtOrAbove, 3.00005f);
  ASSERT_GT(found.valueBelow, 2.99995f);
  for (const bool above : {true, false}) {
    SCOPED_TRACE(above ? found.valueAtOrAbove : found.valueBelow);
    u = above ? found.atOrAbove : found.below;
    std::vector<MapPoint> points;
    std::vector<Observation> observations;
    createTwoViewPoints(map, first, current, points, observations, false);
    ASSERT_EQ(points.size(), above ? 1u : 0u);
    if (above) {
      // The worked-out angle is the one the gate saw.
      EXPECT_EQ(points[0]->maxParallax, found.valueAtOrAbove);
      EXPECT_EQ(points[0].worldPos(), two_view_test::measure(first, current, 0, 0).world);
    }
  }
}

// With a given pose a match survives a larger squared error of exactly 5.0 and goes with the
// next float above it. The vertical offset of the current feature leaves error that no depth
// explains; the first key frame's camera has half the focal length, so the current view holds
// the larger error. The feature sits near the top edge, where floats are fine enough to give
// 5.0 exactly.
TEST(CreateTwoViewPoints, GivenPoseErrorOfExactlyFiveSurvives) {
  CameraModel_<float> wide;
  wide.setIntrinsics(640, 480, {250.0f, 250.0f, 320.0f, 240.0f}, 0);
  // With focal length 500 the height -1.868 at depth 4 projects to v = 240 - 233.5 = 6.5, inside
  // the range asserted below.
  const std::vector<Vector3> world = {TooN::makeVector(0.3f, -1.868f, 4.0f)};
  const auto descriptors = randomDescriptors(1);
  Map map;
  KeyFrame first = frameSeeing(cameraAt(0.0f), world, descriptors);
  // frameSeeing placed the feature with the 500 focal length, so after the camera is swapped its
  // pixel has to be projected again. It moves to about (338.75, 123.25); left alone, it would no
  // longer be an observation of this world point.
  first.setCameraModel(wide);
  {
    const Vector3 inFirst = first.camFromWorld() * world[0];
    CameraModel_<float>::Vector2 pixel;
    wide.projectPoint(CameraModel_<float>::Vector3(inFirst[0], inFirst[1], inFirst[2]), pixel);
    first->features[0].coordsPixel = {pixel.x(), pixel.y()};
  }
  KeyFrame current = frameSeeing(cameraAt(0.6f), world, descriptors);
  // Writing v shifts the current feature in place, as seen by both the search and the function
  // under test.
  float& v = current->features[0].coordsPixel[1];
  const float trueV = v;
  ASSERT_GT(trueV, 5.0f);
  ASSERT_LT(trueV, 8.0f);
  // About half of the vertical shift stays in the current view, so a squared error of 5 needs
  // roughly 2 x 2.24 = 4.5 pixels. The range searched, 3 to 6 pixels above the true position,
  // contains that.
  const two_view_test::Straddle found = two_view_test::straddle(trueV - 6.0f, trueV - 3.0f, 5.0f, [&](float y) {
    v = y;
    return two_view_test::measure(first, current, 0, 0).error;
  });
  // The test is only meaningful if some float v gives exactly 5.0, so this is asserted before the
  // cases run.
  ASSERT_EQ(found.valueAtOrAbove, 5.0f);
  ASSERT_LT(found.valueAbove, 5.00001f);
  struct Case {
    float y;
    bool kept;
  };
  // The two cases differ only in v: the first sits on the limit and is kept, the second is just
  // past it and is dropped.
  for (const Case& c : {Case{found.atOrAbove, true}, Case{found.above, false}}) {
    v = c.y;
    SCOPED_TRACE(two_view_test::measure(first, current, 0, 0).error);
    std::vector<MapPoint> points;
    std::vector<Observation> observations;
    createTwoViewPoints(map, first, current, points, observations, true);
    ASSERT_EQ(points.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(points[0].worldPos(), two_view_test::measure(first, current, 0, 0).world);
    }
  }
}

TEST(CreateTwoViewPoints, FeaturesOutsideTheRadiusLimitAndUnmatchedOnesGiveNothing) {
  const std::vector<Vector3> world = {TooN::makeVector(0.3f, 0.2f, 4.0f)};
  const auto descriptors = randomDescriptors(2);
  Map map;
  // The two frames carry unrelated descriptors for the same world point, so matching fails
  // although the geometry would fit.
  KeyFrame first = frameSeeing(cameraAt(0.0f), world, {descriptors[0]});
  const KeyFrame current = frameSeeing(cameraAt(0.6f), world, {descriptors[1]});
  std::vector<MapPoint> points;
  std::vector<Observation> observations;
  createTwoViewPoints(map, first, current, points, observations, false);
  EXPECT_TRUE(points.empty());

  // Now the descriptors agree, which leaves the radius limit as the reason for the empty result.
  // Only the first key frame's camera is narrowed; one view outside its limit is enough to drop
  // the match.
  KeyFrame narrow = frameSeeing(cameraAt(0.0f), world, {descriptors[1]});
  narrow->cameraModel.pinholeModel.maxRadiusSquared = 0.01f;  // x^2 + y^2 = 0.0625 > 1e-4
  createTwoViewPoints(map, narrow, current, points, observations, false);
  EXPECT_TRUE(points.empty());
  EXPECT_TRUE(observations.empty());
}

}  // namespace
}  // namespace velmar
