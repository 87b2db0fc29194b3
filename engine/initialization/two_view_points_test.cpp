#include "engine/initialization/two_view_points.h"

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "engine/map/map_guards.h"

namespace velmar {
namespace {

using Vector3 = TooN::Vector<3, float>;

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
    if (i < offsets.size()) {
      feature.coordsPixel[0] += offsets[i][0];
      feature.coordsPixel[1] += offsets[i][1];
    }
    feature.level = static_cast<int32_t>(i % 2);
    feature.response = 10.0 + static_cast<double>(i);
    feature.angle = 30.0;
    frame->features.push_back(feature);
    std::copy(descriptors[i].begin(), descriptors[i].end(),
              frame->descriptors.row(static_cast<int32_t>(i)));
  }
  return frame;
}

std::vector<std::vector<unsigned char>> randomDescriptors(std::size_t count) {
  std::mt19937 random(11);
  std::vector<std::vector<unsigned char>> descriptors(count, std::vector<unsigned char>(32));
  for (auto& descriptor : descriptors) {
    for (unsigned char& byte : descriptor) byte = static_cast<unsigned char>(random() & 0xff);
  }
  return descriptors;
}

TooN::SE3<float> cameraAt(float x) {
  return TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(-x, 0.0f, 0.0f));
}

// A point midway between cameras at x = 0 and x = 1 whose rays meet at `degrees`.
Vector3 pointAtParallax(double degrees) {
  const double depth = 0.5 / std::tan(degrees / 2.0 * std::numbers::pi / 180.0);
  return TooN::makeVector(0.5f, 0.0f, static_cast<float>(depth));
}

TEST(CreateTwoViewPoints, NewPointsAreUninitialisedWithTwoObservationsAndTheirAngle) {
  const std::vector<Vector3> world = {TooN::makeVector(0.3f, 0.2f, 4.0f),
                                      TooN::makeVector(-0.4f, -0.1f, 5.0f),
                                      TooN::makeVector(0.9f, 0.3f, 3.5f)};
  const auto descriptors = randomDescriptors(world.size());
  Map map;
  const KeyFrame first = frameSeeing(cameraAt(0.0f), world, descriptors);
  const KeyFrame current = frameSeeing(cameraAt(0.6f), world, descriptors);
  std::vector<MapPoint> points(1);
  std::vector<Observation> observations(2);
  createTwoViewPoints(map, first, current, points, observations, false);
  ASSERT_EQ(points.size(), world.size());
  ASSERT_EQ(observations.size(), 2 * world.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const MapPoint& point = points[i];
    EXPECT_FALSE(point->isInitialized);
    EXPECT_LT(TooN::norm(point.worldPos() - world[i]), 1e-3f) << i;
    const float angle = rayAngleDegrees(point.worldPos(), TooN::makeVector(0.0f, 0.0f, 0.0f),
                                        TooN::makeVector(0.6f, 0.0f, 0.0f));
    EXPECT_FLOAT_EQ(point->maxParallax, angle);
    EXPECT_GT(angle, 3.0f);
    EXPECT_EQ(std::get<0>(observations[2 * i]), current);
    EXPECT_EQ(std::get<0>(observations[2 * i + 1]), first);
    EXPECT_EQ(std::get<1>(observations[2 * i]), point);
    EXPECT_EQ(std::get<1>(observations[2 * i + 1]), point);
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
  std::vector<MapPoint> points;
  std::vector<Observation> observations;
  createTwoViewPoints(map, first, current, points, observations, true);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(std::get<2>(observations[0]).desc, descriptors[0]);
  createTwoViewPoints(map, first, current, points, observations, false);
  EXPECT_EQ(points.size(), 2u);
}

TEST(CreateTwoViewPoints, FeaturesOutsideTheRadiusLimitAndUnmatchedOnesGiveNothing) {
  const std::vector<Vector3> world = {TooN::makeVector(0.3f, 0.2f, 4.0f)};
  const auto descriptors = randomDescriptors(2);
  Map map;
  KeyFrame first = frameSeeing(cameraAt(0.0f), world, {descriptors[0]});
  const KeyFrame current = frameSeeing(cameraAt(0.6f), world, {descriptors[1]});
  std::vector<MapPoint> points;
  std::vector<Observation> observations;
  createTwoViewPoints(map, first, current, points, observations, false);
  EXPECT_TRUE(points.empty());

  KeyFrame narrow = frameSeeing(cameraAt(0.0f), world, {descriptors[1]});
  narrow->cameraModel.pinholeModel.maxRadiusSquared = 0.01f;  // x^2 + y^2 = 0.0625 > 1e-4
  createTwoViewPoints(map, narrow, current, points, observations, false);
  EXPECT_TRUE(points.empty());
  EXPECT_TRUE(observations.empty());
}

}  // namespace
}  // namespace velmar
