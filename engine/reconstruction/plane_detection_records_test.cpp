/*
 * Pins down the geometry, statistics and ownership rules that plane detection builds on, using
 * inputs small enough to work out by hand. The cases sit on or just beside the limits: cosines one
 * float step from a threshold, points 1e-5 from an enlarged hull edge, empty index lists and a NaN
 * parallax. Records and candidates are checked for what a copy takes along and what it leaves
 * behind, and a long record chain for how it is destroyed. The tests share no state; within one,
 * later checks often build on values set earlier, so the order of statements matters.
 */
#include "engine/reconstruction/plane_detection_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace velmar {
namespace {

using recon::Point3dProps;

// Rounded to float because normals are float: the boundary cases need a dot product that equals
// the limit exactly, which a double cosine would generally not allow.
const float kCos20 = static_cast<float>(std::cos(20.0 * M_PI / 180.0));
const float kCos70 = static_cast<float>(std::cos(70.0 * M_PI / 180.0));

// A unit normal whose dot product with (0, 0, 1) is exactly c.
Eigen::Vector3f normalWithUpComponent(float c) {
  // The clamp at 0 keeps the root real should c * c round above 1. With c = 0.5 the normal is
  // about (0.866, 0, 0.5), and x and y drop out of the product with (0, 0, 1).
  return {std::sqrt(std::max(0.0f, 1.0f - c * c)), 0.0f, c};
}

TEST(PlaneTypeTest, OrientationAgainstGravity) {
  struct Case {
    float c;  // normal . gravity
    uint8_t expected;
  };
  const Eigen::Vector3f gravity(0, 0, 1);
  const Case cases[] = {
      {kCos20, kPlaneTypeHorizontalDown},
      {-kCos20, kPlaneTypeHorizontalUp},
      {1.0f, kPlaneTypeHorizontalDown},
      {-1.0f, kPlaneTypeHorizontalUp},
      {std::nextafter(kCos20, 0.0f), kPlaneTypeOblique},
      {kCos70, kPlaneTypeVertical},
      {-kCos70, kPlaneTypeVertical},
      {0.0f, kPlaneTypeVertical},
      {std::nextafter(kCos70, 1.0f), kPlaneTypeOblique},
      {0.5f, kPlaneTypeOblique},
      {-0.5f, kPlaneTypeOblique},
  };
  for (const Case& c : cases) {
    const Eigen::Vector3f normal = normalWithUpComponent(c.c);
    // Must hold exactly, since some cases lie a single float step from a limit and any rounding in
    // the product would put them on the other side.
    ASSERT_EQ(normal.dot(gravity), c.c);
    EXPECT_EQ(planeType(normal, &gravity), c.expected) << "c = " << c.c;
    EXPECT_EQ(planeType(normal, nullptr), kPlaneTypeNone) << "c = " << c.c;
  }
  // The usual gravity points down: a floor's normal points up against it.
  const Eigen::Vector3f down(0, 0, -1);
  EXPECT_EQ(planeType(Eigen::Vector3f(0, 0, 1), &down), kPlaneTypeHorizontalUp);
  EXPECT_EQ(planeType(Eigen::Vector3f(0, 0, -1), &down), kPlaneTypeHorizontalDown);
}

TEST(InsideHullTest, ShrinkTowardTheReferenceEnlargesTheHull) {
  const std::vector<Eigen::Vector3f> square = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  const Eigen::Vector3f centre(0.5f, 0.5f, 0.0f);
  // A point p is tested at 0.99 p + 0.01 centre, so x reaches the square's edge at 1 when 0.99 (x
  // - 0.5) = 0.5, which gives x = 1.00505. By symmetry the bottom edge moves to y = 1 - edge =
  // -0.00505.
  const float edge = 0.5f + 0.5f / 0.99f;  // the right edge enlarged by 1 / 0.99 about the centre
  struct Case {
    Eigen::Vector3f point;
    bool inside;
  };
  const Case cases[] = {
      {{edge - 1e-5f, 0.5f, 0.0f}, true},
      {{edge + 1e-5f, 0.5f, 0.0f}, false},
      {{0.5f, 1.0f - edge - 1e-5f, 0.0f}, false},
      {{0.5f, 1.0f - edge + 1e-5f, 0.0f}, true},
      {{0.5f, 0.5f, 0.0f}, true},
      {{1.0f, 1.0f, 0.0f}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(insideHull(square, c.point, 0.01f, &centre), c.inside) << c.point.transpose();
  }
  // Without shrinking the hull is the square itself, boundary included.
  EXPECT_TRUE(insideHull(square, Eigen::Vector3f(1.0f, 0.5f, 0.0f), 0.0f, nullptr));
  EXPECT_FALSE(insideHull(square, Eigen::Vector3f(1.00001f, 0.5f, 0.0f), 0.0f, nullptr));
  // Fewer than three vertices never contain anything.
  const std::vector<Eigen::Vector3f> segment = {{0, 0, 0}, {1, 0, 0}};
  // The point is the segment's own midpoint, so it is the vertex count and not the distance that
  // rejects it. The empty hull has no vertex mean to shrink toward either.
  EXPECT_FALSE(insideHull(segment, Eigen::Vector3f(0.5f, 0, 0), 0.0f, nullptr));
  EXPECT_FALSE(insideHull({}, Eigen::Vector3f(0, 0, 0), 0.01f, nullptr));
}

TEST(InsideHullTest, WithoutReferenceTheVerticesMeanIsTheCentre) {
  // A triangle whose vertex mean (1, 1) differs from the reference (0, 0): the hypotenuse moves
  // out to x + y = 3 / 0.99 about the reference, to 2 + 1 / 0.99 about the mean.
  const std::vector<Eigen::Vector3f> triangle = {{0, 0, 0}, {3, 0, 0}, {0, 3, 0}};
  const Eigen::Vector3f corner(0, 0, 0);
  // Chosen between the two limits: 3 / 0.99 = 3.0303 about the corner lets 3.02 in, 2 + 1 / 0.99 =
  // 3.0101 about the mean keeps it out.
  const Eigen::Vector3f between(1.51f, 1.51f, 0.0f);  // x + y = 3.02
  EXPECT_TRUE(insideHull(triangle, between, 0.01f, &corner));
  EXPECT_FALSE(insideHull(triangle, between, 0.01f, nullptr));
  const Eigen::Vector3f mean(1, 1, 0);
  EXPECT_FALSE(insideHull(triangle, between, 0.01f, &mean));
}

TEST(InsideHullTest, TheTestWalksTheFanOfTheFirstVertex) {
  // A bow-tie order: the fan (v0, v1, v2), (v0, v2, v3) covers the two triangles under the
  // diagonal y = x and under x + y = 1, not the whole unit square.
  const std::vector<Eigen::Vector3f> bowTie = {{0, 0, 0}, {1, 1, 0}, {1, 0, 0}, {0, 1, 0}};
  // (0.9, 0.8) is under the diagonal only, and (0.1, 0.5) under x + y = 1 only, so the two checks
  // cover one fan triangle each. (0.2, 0.9) is above the diagonal with a sum of 1.1 and misses
  // both.
  EXPECT_TRUE(insideHull(bowTie, Eigen::Vector3f(0.9f, 0.8f, 0.0f), 0.0f, nullptr));
  EXPECT_TRUE(insideHull(bowTie, Eigen::Vector3f(0.1f, 0.5f, 0.0f), 0.0f, nullptr));
  EXPECT_FALSE(insideHull(bowTie, Eigen::Vector3f(0.2f, 0.9f, 0.0f), 0.0f, nullptr));
  // A point off the hull's plane is judged by its projection.
  const std::vector<Eigen::Vector3f> square = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  EXPECT_TRUE(insideHull(square, Eigen::Vector3f(0.5f, 0.5f, 3.0f), 0.0f, nullptr));
}

// Gives all points the same key-frame count and parallax; a test overwrites the values it wants to
// tell apart.
std::vector<Point3dProps> pointsAt(const std::vector<Eigen::Vector3f>& positions) {
  std::vector<Point3dProps> points;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const auto id = static_cast<int32_t>(i);
    points.emplace_back(positions[i].x(), positions[i].y(), positions[i].z(), id, id, 2, 5.0f);
  }
  return points;
}

TEST(IndexListTest, MedianMeansAndDensity) {
  // The coordinates are ordered differently on each axis, so the expected median (3, 30, -2) is
  // none of the input points. The last point is far off and would show up if a function ignored
  // its index list.
  const std::vector<Eigen::Vector3f> positions = {
      {4, 10, -1}, {1, 40, -4}, {3, 20, -3}, {2, 30, -2}, {100, 100, 100}};
  std::vector<Point3dProps> points = pointsAt(positions);
  const std::vector<int32_t> firstFour = {0, 1, 2, 3};
  // Element floor(4 / 2) = 2 of each sorted coordinate: the upper median.
  EXPECT_EQ(medianPoint(points, firstFour), Eigen::Vector3f(3, 30, -2));
  EXPECT_EQ(medianPoint(std::span(positions).first(4)), Eigen::Vector3f(3, 30, -2));
  // An unsorted list of odd length: x sorts to 1, 4, 100, y to 10, 40, 100 and z to -4, -1, 100,
  // and element 1 of each is taken.
  EXPECT_EQ(medianPoint(points, std::vector<int32_t>{4, 0, 1}), Eigen::Vector3f(4, 40, -1));
  EXPECT_EQ(medianPoint(points, {}), Eigen::Vector3f::Zero());
  EXPECT_EQ(medianPoint(std::span<const Eigen::Vector3f>()), Eigen::Vector3f::Zero());

  points[0].parallax = 2.9f;
  points[1].parallax = 12.5f;
  points[2].parallax = 5.5f;
  points[0].keyFrameCount = 2;
  points[1].keyFrameCount = 3;
  points[2].keyFrameCount = 7;
  const std::vector<int32_t> three = {0, 1, 2};
  // Capping and truncation happen per point, before the sum: 2.9, 12.5 and 5.5 count as 2, 10 and
  // 5, so the mean is 17 / 3.
  EXPECT_DOUBLE_EQ(meanCappedParallax(points, three), (2.0 + 10.0 + 5.0) / 3.0);
  EXPECT_DOUBLE_EQ(meanKeyframeCount(points, three), 4.0);
  EXPECT_EQ(meanCappedParallax(points, {}), 0.0);
  EXPECT_EQ(meanKeyframeCount(points, {}), 0.0);
  points[3].parallax = std::nanf("");
  // A NaN parallax adds 0 but still counts in the divisor: (0 + 5) / 2.
  EXPECT_DOUBLE_EQ(meanCappedParallax(points, std::vector<int32_t>{3, 2}), 2.5);

  // These values and their sum 1.5 are exact in binary. The smallest comes second and the largest
  // last, so taking the first entry for either would fail.
  points[0].densityDistance = 0.5f;
  points[1].densityDistance = 0.25f;
  points[2].densityDistance = 0.75f;
  const DensityStats stats = densityStats(points, three);
  EXPECT_DOUBLE_EQ(stats.min, 0.25);
  EXPECT_DOUBLE_EQ(stats.max, 0.75);
  EXPECT_DOUBLE_EQ(stats.mean, 0.5);
  const DensityStats none = densityStats(points, {});
  EXPECT_EQ(none.min, 0.0);
  EXPECT_EQ(none.max, 0.0);
  EXPECT_EQ(none.mean, 0.0);

  EXPECT_TRUE(projectOntoPlane({1, 2, 5}, {0, 0, 1}, {0, 0, 1}).isApprox(Eigen::Vector3f(1, 2, 1)));
}

TEST(PlaneDetectionStateTest, CameraAndGravityAndTheirNormalisation) {
  PlaneDetectionState state;
  EXPECT_FALSE(state.cameraValid);
  EXPECT_FALSE(state.gravityValid);
  setCameraPose(state, {1, 2, 3}, {0, 0, 1});
  EXPECT_TRUE(state.cameraValid);
  EXPECT_EQ(state.cameraPosition, Eigen::Vector3f(1, 2, 3));
  EXPECT_EQ(state.cameraAxis, Eigen::Vector3f(0, 0, 1));

  setGravity(state, {0, 0, -2});
  EXPECT_TRUE(state.gravityValid);
  normaliseGravity(state);
  EXPECT_EQ(state.gravity, Eigen::Vector3f(0, 0, -1));
  // 1e-15 is below kTinyLength (about 2.2e-14), so normalising must leave the vector as it is
  // instead of dividing by a nearly zero length.
  setGravity(state, {1e-15f, 0, 0});
  normaliseGravity(state);
  EXPECT_EQ(state.gravity, Eigen::Vector3f(1e-15f, 0, 0));
  clearGravity(state);
  EXPECT_FALSE(state.gravityValid);
}

TEST(ReconstructedPlaneTest, ChainsAreCopiedDeeplyAndFreedWithTheirRecord) {
  ReconstructedPlane head;
  head.id = 1;
  ReconstructedPlane* tail = &head;
  for (int i = 2; i <= 4; ++i) {
    tail->next = std::make_unique<ReconstructedPlane>();
    tail->next->id = i;
    tail = tail->next.get();
  }
  ReconstructedPlane copy = head;
  std::vector<int> ids;
  for (const ReconstructedPlane* link = &copy; link; link = link->next.get())
    ids.push_back(link->id);
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_NE(copy.next.get(), head.next.get());
  // Changing a link of the original must not reach the copy, whereas the assignment below has to
  // replace the chain that the copy already holds.
  head.next->id = 20;
  EXPECT_EQ(copy.next->id, 2);
  copy = head;
  EXPECT_EQ(copy.next->id, 20);

  // A very long chain is freed without recursing once per link.
  PlaneDetectionState state;
  state.planes.emplace_back();
  // Pointing into the vector is fine only because nothing is added to it while the chain grows; a
  // reallocation would leave the pointer dangling.
  tail = &state.planes.back();
  // Default destruction of a unique_ptr chain nests a destructor call per link, and 200000 levels
  // can exhaust the stack. The record's destructor therefore has to take the chain apart in a
  // loop.
  for (int i = 0; i < 200000; ++i) {
    tail->next = std::make_unique<ReconstructedPlane>();
    tail = tail->next.get();
  }
  clearPlanes(state);
  EXPECT_TRUE(state.planes.empty());
}

TEST(PlaneCandidateTest, NewCandidatesHaveNoQualityInputsAndCopiesKeepTheComparedLists) {
  PlaneCandidate fresh;
  EXPECT_EQ(fresh.quality, 0.0);
  EXPECT_EQ(fresh.id, -1);
  // NaN compares unequal even to itself, so the "not computed" mark can only be recognised with
  // isnan, not with ==.
  EXPECT_TRUE(std::isnan(fresh.meanKeyFrameCount));
  EXPECT_TRUE(std::isnan(fresh.meanParallax));
  EXPECT_TRUE(std::isnan(fresh.elongation));
  EXPECT_TRUE(std::isnan(fresh.radius));
  EXPECT_TRUE(std::isnan(fresh.width));
  EXPECT_TRUE(std::isnan(fresh.axisX.x()));

  PlaneCandidate source;
  source.quality = 1.5;
  source.inliers = {1, 2, 3};
  source.id = 7;
  source.comparedFirstPass = {9};
  source.comparedSecondPass = {10};
  PlaneCandidate destination;
  destination.comparedFirstPass = {4, 5};
  // The compared lists differ on both sides beforehand: {4, 5} must survive against {9}, and the
  // empty second list must not pick up {10}.
  destination.copyPlaneFrom(source);
  EXPECT_EQ(destination.quality, 1.5);
  EXPECT_EQ(destination.inliers, source.inliers);
  EXPECT_EQ(destination.id, 7);
  EXPECT_EQ(destination.comparedFirstPass, (std::vector<int32_t>{4, 5}));
  EXPECT_TRUE(destination.comparedSecondPass.empty());

  destination.elongation = 2.0;
  destination.invalidateQualityInputs();
  EXPECT_TRUE(std::isnan(destination.elongation));
}

}  // namespace
}  // namespace velmar
