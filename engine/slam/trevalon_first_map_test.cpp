/*
 * Covers the ways a first map can start, together with the plane fit that aligns it. Synthetic key
 * frames with known features, descriptors and poses go through initializeMap, and the resulting
 * points, measurements and flags are compared with the geometry they came from. The expectations
 * common to every start sit in expectClosedStart. The fixtures pick distinct angles and levels for
 * each source, so a value taken from the wrong place shows up as a mismatch.
 */
#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/compute/random_engine.h"
#include "engine/map/map_guards.h"
#include "engine/slam/slam_test_support.h"
#include "engine/slam/trevalon.h"
#include "engine/tracking/patch_tracker_test_support.h"
#include "engine/tracking/tracker_base.h"

namespace velmar {
namespace {

using Vector3 = TooN::Vector<3, float>;

constexpr int kOwner = 6301;

CameraModel_<float> camera640() { return patch_tracker_test::pinholeCamera(640, 480, 500.0f); }

// A key frame with four level images and one feature per pixel, each with its own descriptor
// row and orientation 10 + index.
KeyFrame frameWithFeatures(const TooN::SE3<float>& pose,
                           const std::vector<std::array<float, 2>>& pixels, unsigned seed = 3) {
  KeyFrame frame;
  frame.setCamFromWorld(pose);
  frame.setCameraModel(camera640());
  frame->levels.resize(4);
  // Each level halves the one before: 640x480, 320x240, 160x120 and 80x60.
  for (int l = 0; l < 4; ++l) frame->levels[static_cast<std::size_t>(l)].im = Layer<unsigned char>(640 >> l, 480 >> l);
  std::mt19937 random(seed);
  frame->descriptors = Layer<unsigned char>(32, static_cast<int32_t>(pixels.size()));
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    InterestPoint feature;
    feature.coordsPixel = pixels[i];
    // Levels repeat after four features, while response and angle grow with the index and so
    // identify the feature.
    feature.level = static_cast<int>(i % 4);
    feature.response = 2.0 + static_cast<double>(i);
    feature.angle = 10.0 + static_cast<double>(i);
    frame->features.push_back(feature);
    unsigned char* row = frame->descriptors.row(static_cast<int32_t>(i));
    // One generator runs through the rows, so each gets different bytes and the same seed gives
    // the same table.
    for (int b = 0; b < 32; ++b) row[b] = static_cast<unsigned char>(random() & 0xff);
  }
  return frame;
}

// Checks the sizes only; the buffer type is tested separately where it matters.
bool levelImagesFreed(const KeyFrame& frame) {
  for (const Level& level : frame->levels) {
    if (level.im.width != 0 || level.im.height != 0) return false;
  }
  return true;
}

// Every start ends with the map enabled, versioned, with its thumbnail and a trained forest.
void expectClosedStart(const Map& map, const InitResult& init) {
  EXPECT_TRUE(map.isEnabled());
  EXPECT_EQ(map.mapVersion(), 80);
  EXPECT_TRUE(map.useUnifiedCoordSystem());
  EXPECT_EQ(map.thumbnail(), init.keyFrameImage);
  // Also holds for a start without points, where both counts are 0.
  EXPECT_EQ(map.forest().descriptorCount(), map.mapPoints().size());
  EXPECT_TRUE(init.firstKeyFrame.isFixed());
}

// --- Dominant plane ---

class DominantPlaneTest : public ::testing::Test {
 protected:
  // Lays a grid at z = 0 with a spacing of 0.2, starting at x = 1 and y = -1. Being off the
  // origin, it makes the fit show a real translation.
  void addFloor(int columns, int rows) {
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < columns; ++c) {
        floor.push_back(hand.addPoint(TooN::makeVector(0.2f * static_cast<float>(c) + 1.0f,
                                                       0.2f * static_cast<float>(r) - 1.0f, 0.0f)));
      }
    }
  }

  // Needs at least one floor point, as it divides by their number.
  Vector3 floorMean() const {
    Vector3 mean = TooN::Zeros;
    for (const MapPoint& p : floor) mean += p.worldPos();
    return mean / static_cast<float>(floor.size());
  }

  // The mapper only lends its method here; the points are read from the fixture's map, so they
  // have to be added before the call.
  TooN::SE3<float> transform() {
    Trevalon mapper(&hand.map, nullptr, true, kOwner);
    TooN::SE3<float> result;
    MapReader reader(hand.map);
    return mapper.dominantPlaneTransform(result, reader);
  }

  slam_test::HandMap hand;
  std::vector<MapPoint> floor;
};

TEST_F(DominantPlaneTest, LargerPlaneBecomesZZeroWithItsCentroidAtTheOrigin) {
  // Seeding the shared engine makes the run repeatable.
  engineRandomEngine().seed(5);
  // 64 floor points against 30 on the wall, so the floor has the larger support.
  addFloor(8, 8);
  // Five rows of six points, with z from 0.2 to 1.4; none of them lies on the floor.
  for (int i = 0; i < 30; ++i) {  // a smaller wall x = 4
    hand.addPoint(TooN::makeVector(4.0f, 0.1f * static_cast<float>(i % 6),
                                   0.3f * static_cast<float>(i / 6) + 0.2f));
  }
  const TooN::SE3<float> planeFromWorld = transform();
  for (const MapPoint& p : floor) EXPECT_NEAR((planeFromWorld * p.worldPos())[2], 0.0f, 1e-5f);
  // The height test above would also pass for a plane shifted within itself; this one pins the
  // origin to the floor's mean.
  const Vector3 origin = planeFromWorld * floorMean();
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(origin[k], 0.0f, 1e-5f);
  // The floor's normal (0, 0, 1) points up in the world: the new z axis is its negation.
  const TooN::Matrix<3, 3, float> r = planeFromWorld.get_rotation().get_matrix();
  EXPECT_NEAR(r(2, 2), -1.0f, 1e-5f);
}

struct BoundaryCase {
  float offset;
  bool inlier;
};

void PrintTo(const BoundaryCase& c, std::ostream* os) {
  *os << "offset " << c.offset << (c.inlier ? " inlier" : " outlier");
}

class DominantPlaneBoundaryTest : public DominantPlaneTest,
                                  public ::testing::WithParamInterface<BoundaryCase> {};

// A single extra point is set just at or just below the threshold. Whether it took part in the
// refinement can be read from how far the plane moved.
TEST_P(DominantPlaneBoundaryTest, OnlyPointsCloserThanTheThresholdRefineThePlane) {
  engineRandomEngine().seed(9);
  // 36 floor points, so an accepted extra point makes 37 and moves the mean height by a 37th of
  // its offset.
  addFloor(6, 6);
  // Above the floor's centroid: as an inlier it lifts the refined plane by offset / 37 and
  // leaves the normal as it is.
  const Vector3 mean = floorMean();
  hand.addPoint(TooN::makeVector(mean[0], mean[1], GetParam().offset));
  const TooN::SE3<float> planeFromWorld = transform();
  // For the inlier 0.0499 / 37 is about 0.00135, far more than the tolerance of 1e-6, so the two
  // outcomes cannot be confused.
  const float lift = GetParam().inlier ? GetParam().offset / 37.0f : 0.0f;
  for (const MapPoint& p : floor) {
    // The absolute value makes the check independent of which way the fitted normal points.
    EXPECT_NEAR(std::fabs((planeFromWorld * p.worldPos())[2]), lift, 1e-6f);
  }
}

// The pair brackets a strict comparison: a distance of exactly 0.05 is already outside.
INSTANTIATE_TEST_SUITE_P(Threshold, DominantPlaneBoundaryTest,
                         ::testing::Values(BoundaryCase{0.05f, false},
                                           BoundaryCase{0.0499f, true}));

// Two points do not determine a plane, so the transform has to leave the map where it is.
TEST_F(DominantPlaneTest, FewerThanThreePointsGiveTheIdentity) {
  hand.addPoint(TooN::makeVector(1.0f, 2.0f, 3.0f));
  hand.addPoint(TooN::makeVector(2.0f, 2.0f, 3.0f));
  const TooN::SE3<float> planeFromWorld = transform();
  EXPECT_EQ(planeFromWorld.get_translation(), TooN::makeVector(0.0f, 0.0f, 0.0f));
  // The logarithm of a rotation is its axis times its angle, so this product is the squared angle.
  // With a tolerance of 0 the rotation must be exactly the identity.
  EXPECT_NEAR(planeFromWorld.get_rotation().ln() * planeFromWorld.get_rotation().ln(), 0.0f, 0.0f);
}

// --- Plane starts ---

struct PlaneStartCase {
  std::string name;
  // Passed on as the mode of the initialization result.
  int status;
  float cameraHeight;   // camera on the world z axis looking down it, this far from z = 0
  float expectedZ;      // world z of the points
  // False when the feature must yield no point; expectedZ is then not looked at.
  bool used;
};

void PrintTo(const PlaneStartCase& c, std::ostream* os) { *os << c.name; }

class PlaneStartTest : public ::testing::TestWithParam<PlaneStartCase> {};

// Uses one feature in the image centre, whose ray runs along the optical axis, so its depth is
// simply the distance to the plane.
TEST_P(PlaneStartTest, FeaturesLandOnThePlaneWithinDepthFifteen) {
  const PlaneStartCase& c = GetParam();
  Map map;
  Trevalon mapper(&map, nullptr, true, kOwner);
  InitResult init;
  init.mode = c.status;
  // With no rotation, a world point at height z has camera depth z + cameraHeight.
  init.pose = TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, c.cameraHeight));
  init.keyFrameImage = {1, 2, 3};
  init.firstKeyFrame = frameWithFeatures(init.pose, {{320.0f, 240.0f}});
  mapper.initializeMap(init);

  expectClosedStart(map, init);
  // A plane start leaves the mapper uninitialized even when it has produced points.
  EXPECT_FALSE(mapper.initialized.load());
  ASSERT_EQ(map.keyFrames().size(), 1u);
  EXPECT_EQ(mapper.firstKeyFrame, init.firstKeyFrame);
  ASSERT_EQ(map.mapPoints().size(), c.used ? 1u : 0u);
  EXPECT_EQ(mapper.recentPoints.size(), c.used ? 1u : 0u);
  // The rest needs a point to look at.
  if (!c.used) return;
  const MapPoint& point = map.mapPoints().front();
  EXPECT_NEAR(point.worldPos()[2], c.expectedZ, 1e-4f);
  EXPECT_FALSE(point->isInitialized);
  const Measurement& measurement = map.findMeasurement(point, init.firstKeyFrame);
  // The angle of feature 0, which shows that the measurement was taken from the feature itself.
  EXPECT_FLOAT_EQ(measurement.orientation, 10.0f);
  EXPECT_EQ(measurement.desc.size(), 32u);
}

// The limit applies to camera depth, not to camera height: a height of 14 with the plane at z = 1
// gives 14 + 1 = 15 and is still used, and so is 15 with the plane at 0, while 15.01 is skipped. A
// height of -2 puts the plane behind the camera. Mode 17 checks that a value with no branch of its
// own gets the plane at 0.
INSTANTIATE_TEST_SUITE_P(
    Statuses, PlaneStartTest,
    ::testing::Values(PlaneStartCase{"instant_depth_15_used", kInitInstant, 15.0f, 0.0f, true},
                      PlaneStartCase{"instant_depth_15_01_skipped", kInitInstant, 15.01f, 0.0f, false},
                      PlaneStartCase{"extended_target_plane_z_1", kInitExtendedImageTarget, 3.0f, 1.0f, true},
                      PlaneStartCase{"extended_target_depth_14_plus_1", kInitExtendedImageTarget, 14.0f, 1.0f, true},
                      PlaneStartCase{"unknown_status_plane_z_0", 17, 3.0f, 0.0f, true},
                      PlaneStartCase{"recognition_plane_z_0", kInitRecognition3d, 2.0f, 0.0f, true},
                      PlaneStartCase{"behind_the_camera", kInitInstant, -2.0f, 0.0f, false}),
    [](const ::testing::TestParamInfo<PlaneStartCase>& info) { return info.param.name; });

TEST(PlaneStartEdgeTest, ParallelRaysGiveTheKeyFrameWithoutPoints) {
  Map map;
  Trevalon mapper(&map, nullptr, true, kOwner);
  InitResult init;
  init.mode = kInitInstant;
  // The world z axis becomes the camera's x axis: the ray through the centre column is parallel
  // to the plane.
  init.pose = TooN::SE3<float>(TooN::SO3<float>(TooN::makeVector(0.0f, 1.57079633f, 0.0f)),
                               TooN::makeVector(0.0f, 0.0f, 2.0f));
  // Two rows of the same column, so the result does not depend on the ray through the image centre
  // alone.
  init.firstKeyFrame = frameWithFeatures(init.pose, {{320.0f, 240.0f}, {320.0f, 100.0f}});
  mapper.initializeMap(init);
  expectClosedStart(map, init);
  // The key frame has to be in the map even though no feature gave a point.
  EXPECT_EQ(map.keyFrames().size(), 1u);
  EXPECT_TRUE(map.mapPoints().empty());
}

// Starts twice with the same mapper. If the first map survived, there would be three points and
// two key frames.
TEST(PlaneStartEdgeTest, AStartThrowsThePreviousMapAway) {
  Map map;
  Trevalon mapper(&map, nullptr, true, kOwner);
  InitResult first;
  first.mode = kInitInstant;
  first.pose = TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, 2.0f));
  first.firstKeyFrame = frameWithFeatures(first.pose, {{100.0f, 100.0f}, {300.0f, 200.0f}});
  mapper.initializeMap(first);
  ASSERT_EQ(map.mapPoints().size(), 2u);
  // Copies mode and pose, then gets a key frame of its own, so nothing but the new frame may
  // appear in the map.
  InitResult second = first;
  second.firstKeyFrame = frameWithFeatures(first.pose, {{200.0f, 200.0f}});
  mapper.initializeMap(second);
  EXPECT_EQ(map.mapPoints().size(), 1u);
  EXPECT_EQ(map.keyFrames().size(), 1u);
}

// --- Two-view start ---

// A tilted floor seen from two cameras 0.4 apart; the reference camera is the world.
class TwoViewStartTest : public ::testing::Test {
 protected:
  // Builds 80 exact correspondences. The second camera sits 0.4 along x, which shifts each point
  // to the left by its disparity d.
  void SetUp() override {
    const CameraModel_<float> camera = camera640();
    const TooN::SE3<float> reference;
    const TooN::SE3<float> current(TooN::SO3<float>(), TooN::makeVector(-0.4f, 0.0f, 0.0f));
    // Whole-pixel rows and disparities (baseline 0.4, focal 500: depth 200 / d) keep the
    // records exact. Floor rows 1240 - 20 d put the points on z = 4 + 0.5 y; every fifth point
    // lies off it.
    std::vector<std::array<float, 2>> refPixels;
    std::vector<std::array<float, 2>> curPixels;
    for (int i = 0; i < 80; ++i) {
      const bool floorPoint = i % 5 != 4;
      // Floor disparities run from 48 to 55, giving depths from about 4.17 down to 3.64. The other
      // points have i % 5 equal to 4, hence always d = 34 and a depth of about 5.88.
      const int d = floorPoint ? 48 + i % 8 : 30 + i % 5;
      // For d = 50 the row is 240, the image centre, so y is 0 and the depth 200 / 50 = 4 fits the
      // floor equation.
      const int row = floorPoint ? 1240 - 20 * d : 100 + (i * 53) % 280;
      // 37 and 440 share no factor, so the 80 columns differ and a reference pixel identifies its
      // point.
      const int column = 100 + (i * 37) % 440;
      const float depth = 200.0f / static_cast<float>(d);
      float nx = 0.0f;
      float ny = 0.0f;
      camera.unproject(static_cast<float>(column), static_cast<float>(row), nx, ny);
      positions.push_back(TooN::makeVector(nx * depth, ny * depth, depth));
      onFloor.push_back(floorPoint);
      refPixels.push_back({static_cast<float>(column), static_cast<float>(row)});
      // The smallest possible column is 100 - 55 = 45, so the shifted pixels stay inside the
      // image.
      curPixels.push_back({static_cast<float>(column - d), static_cast<float>(row)});
    }
    (void)current;
    init.mode = kInitTwoView;
    init.keyFrameImage = {9, 8};
    // Different seeds give the two frames different descriptor tables, so a row from the wrong
    // view would not match.
    init.firstKeyFrame = frameWithFeatures(reference, refPixels, 4);
    init.secondKeyFrame = frameWithFeatures(current, curPixels, 5);
    for (std::size_t i = 0; i < positions.size(); ++i) {
      InitPoint record;
      record.refPixel = Point2d_<int>(static_cast<int>(refPixels[i][0]), static_cast<int>(refPixels[i][1]));
      record.curPixel = Point2d_<int>(static_cast<int>(curPixels[i][0]), static_cast<int>(curPixels[i][1]));
      record.point = positions[i];
      const unsigned char* row = init.secondKeyFrame->descriptors.row(static_cast<int32_t>(i));
      record.descriptor.assign(row, row + 32);
      // The point, the reference view and the current view get levels 1, 0 and 2, so the tests can
      // tell which one was used where.
      record.matchLevel = 1;
      record.refLevel = 0;
      record.refIndex = static_cast<int32_t>(i);
      record.curLevel = 2;
      record.curIndex = static_cast<int32_t>(i);
      // Outside the range of the features' own angles, which run from 10 to 89.
      record.curAngle = 99.0f;
      record.curResponse = 7.0;
      record.matched = true;
      record.inlier = true;
      init.points.push_back(record);
    }
    // Correspondences with one flag only add nothing.
    init.points[0].inlier = false;
    init.points[1].matched = false;
  }

  std::vector<Vector3> positions;
  std::vector<bool> onFloor;
  InitResult init;
  Map map;
};

// With flagA off there is neither scaling nor alignment, so the points can be compared with the
// scene directly.
TEST_F(TwoViewStartTest, WithoutAlignmentTheTriangulatedFrameStays) {
  init.flagA = false;
  Trevalon mapper(&map, nullptr, true, kOwner);
  mapper.initializeMap(init);
  expectClosedStart(map, init);
  EXPECT_TRUE(mapper.initialized.load());
  EXPECT_EQ(mapper.latestKeyFrame, init.secondKeyFrame);
  EXPECT_EQ(map.keyFrames().size(), 2u);
  EXPECT_TRUE(levelImagesFreed(init.firstKeyFrame));
  EXPECT_TRUE(levelImagesFreed(init.secondKeyFrame));
  // 80 records less the two with a missing flag leave 78 points.
  ASSERT_EQ(map.mapPoints().size(), positions.size() - 2);
  for (const MapPoint& point : map.mapPoints()) {
    // Find the scene point by the reference measurement's pixel row.
    const Measurement& first = map.findMeasurement(point, init.firstKeyFrame);
    const Measurement& second = map.findMeasurement(point, init.secondKeyFrame);
    // Starts one past the end, so a point without a matching record fails the assertion below and
    // is not used as an index.
    std::size_t index = positions.size();
    for (std::size_t i = 0; i < positions.size(); ++i) {
      if (init.points[i].refPixel.x == static_cast<int>(first.rootPos[0]) &&
          init.points[i].refPixel.y == static_cast<int>(first.rootPos[1])) {
        index = i;
      }
    }
    ASSERT_LT(index, positions.size());
    // Records 0 and 1 lack a flag and must not have become points.
    EXPECT_GE(index, 2u);
    const Vector3 error = point.worldPos() - positions[index];
    // The global adjustment may move points slightly, so the error may reach 1% of the depth: 0.04
    // for a point 4 away.
    EXPECT_LT(std::sqrt(error * error), 0.01f * positions[index][2]) << index;
    // The reference view keeps its own feature's orientation, the current one the match's.
    EXPECT_FLOAT_EQ(first.orientation, 10.0f + static_cast<float>(index));
    EXPECT_FLOAT_EQ(second.orientation, 99.0f);
    EXPECT_EQ(first.level, 0);
    EXPECT_EQ(second.level, 2);
    EXPECT_EQ(point->sourceLevel, 1);
    // Unlike the points of a plane start, triangulated ones count as initialized from the
    // beginning.
    EXPECT_TRUE(point->isInitialized);
  }
}

// Checks scale and alignment together. The alignment is rigid and moves cameras and points alike,
// so the median depth set before it must still be found after it.
TEST_F(TwoViewStartTest, AlignmentGivesMedianDepthOneAndTheFloorAtZZero) {
  engineRandomEngine().seed(2);
  init.flagA = true;
  Trevalon mapper(&map, nullptr, true, kOwner);
  mapper.initializeMap(init);
  expectClosedStart(map, init);
  ASSERT_EQ(map.mapPoints().size(), positions.size() - 2);

  std::vector<float> depths;
  // Read after the start, since scaling, adjustment and alignment have changed the pose by then.
  const TooN::SE3<float> secondPose = init.secondKeyFrame.camFromWorld();
  for (const MapPoint& point : map.mapPoints()) depths.push_back((secondPose * point.worldPos())[2]);
  std::sort(depths.begin(), depths.end());
  // With 78 depths this is element 39 of the sorted list, the upper of the two middle values.
  EXPECT_NEAR(depths[depths.size() / 2], 1.0f, 0.01f);

  // The floor points lie at z = 0 after the alignment; its normal is the new z axis.
  int floorPoints = 0;
  for (const MapPoint& point : map.mapPoints()) {
    const Measurement& first = map.findMeasurement(point, init.firstKeyFrame);
    // Records 0 and 1 gave no points, so the search starts at 2.
    for (std::size_t i = 2; i < positions.size(); ++i) {
      if (init.points[i].refPixel.x == static_cast<int>(first.rootPos[0]) &&
          init.points[i].refPixel.y == static_cast<int>(first.rootPos[1]) && onFloor[i]) {
        // 0.1 degrees over the floor's extent (under 0.7 after scaling).
        EXPECT_NEAR(point.worldPos()[2], 0.0f, 0.0012f) << i;
        ++floorPoints;
      }
    }
  }
  // 64 of the 80 points lie on the floor and 62 of them were accepted. The count makes sure that
  // the height check really ran and did not pass for lack of matches.
  EXPECT_GT(floorPoints, 50);
}

// --- Loaded map ---

TEST(AdoptLoadedMapTest, KeepsPointsAndKeyFramesAndFreesOnlyLevelImages) {
  // The map is filled by hand and stands for one that was loaded before the mapper started.
  slam_test::HandMap hand;
  const KeyFrame first = hand.addKeyFrame(0.0f);
  const KeyFrame second = hand.addKeyFrame(0.5f);
  for (const KeyFrame& frame : {first, second}) {
    frame->levels.resize(4);
    // Images with a real size, so that their release can be seen afterwards.
    for (Level& level : frame->levels) level.im = Layer<unsigned char>(16, 16);
    frame->features.resize(3);
  }
  for (int i = 0; i < 6; ++i) {
    const MapPoint point = hand.addPoint(TooN::makeVector(0.1f * static_cast<float>(i), 0.0f, 3.0f));
    const std::vector<unsigned char> descriptor = slam_test::randomDescriptor(hand.random);
    point.setDescriptor(descriptor.data(), 0.0f, static_cast<int>(descriptor.size()));
    hand.observe(first, point, descriptor);
    hand.observe(second, point, descriptor);
  }
  // The temporary writer is gone at the end of the statement. Disabling the map here means that
  // the enabled state checked later can only come from the start itself.
  MapWriter(hand.map).setEnabled(false);
  Trevalon mapper(&hand.map, nullptr, true, kOwner);
  InitResult init;
  init.mode = kInitGenericAfterCancel;
  init.firstKeyFrame = first;
  init.secondKeyFrame = second;
  init.keyFrameImage = {4};
  mapper.initializeMap(init);

  expectClosedStart(hand.map, init);
  EXPECT_TRUE(mapper.initialized.load());
  EXPECT_EQ(mapper.firstKeyFrame, first);
  EXPECT_EQ(mapper.latestKeyFrame, second);
  // Compares the points themselves and their order, which a reset followed by a rebuild would not
  // preserve.
  EXPECT_EQ(hand.map.mapPoints(), hand.points);
  EXPECT_EQ(hand.map.keyFrames().size(), 2u);
  for (const KeyFrame& frame : {first, second}) {
    EXPECT_TRUE(levelImagesFreed(frame));
    // The features have to survive the release, which concerns the images alone.
    EXPECT_EQ(frame->features.size(), 3u);
    // An emptied image is replaced by a grey one, whatever type it had before.
    EXPECT_EQ(frame.level(0).im.bufferType, BufferType::Grey);
  }
}

}  // namespace
}  // namespace velmar
