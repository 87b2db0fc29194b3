// The generic and the external-pose initialisers on small synthetic frames: features with
// random descriptors at chosen pixels, so every count and limit can be set exactly.

#include <gtest/gtest.h>

#include "engine/initialization/generic_initializer_test_support.h"

namespace velmar {
namespace {

using namespace generic_initializer_test;

// Checks the initialisers at the counts and distances where their behaviour changes, mostly
// through tables with a case on either side of a limit. Tests of the whole initialiser send frames
// through processFrame; the map-building steps are called directly through ProbeInitializer on a
// map from twoViewScene, and the two-view check gets its correspondences from ExtPoseCheck. Key
// frame and point handles share their data with the map, so a test can hold on to them and see
// what a step changed. A MapWriter is confined to a block that ends before the initialiser is
// called.
std::size_t pointCount(MapCollection& collection) {
  MapReader reader(collection.currentMap());
  return reader.mapPoints().size();
}

// Takes its own guard, so this count and pointCount describe the same map only while no other
// thread edits it.
std::size_t keyFrameCount(MapCollection& collection) {
  MapReader reader(collection.currentMap());
  return reader.keyFrames().size();
}

// ----- Construction and the factory -----

TEST(GenericInitializerTest, FactoryMakesTheThreeKindsAndRefusesAMissingCollection) {
  const auto collection = newCollection();
  struct Case {
    int32_t kind;
    bool withCollection;
    bool made;
    int32_t mode;
  };
  // Kind 5 works without a collection. Kinds 6 and 14 need one, and the last two rows expect a
  // null pointer instead of an exception.
  const Case cases[] = {{5, false, true, kInitTwoView},
                        {6, true, true, kInitGenericAfterCancel},
                        {14, true, true, kInitGenericAfterCancel},
                        {6, false, false, 0},
                        {14, false, false, 0}};
  for (const Case& c : cases) {
    const std::shared_ptr<Initializer> made =
        createInitializer(c.kind, 4, "", true, c.withCollection ? collection : nullptr);
    ASSERT_EQ(made != nullptr, c.made) << c.kind;
    if (made == nullptr) continue;
    made->restart();
    made->cancel();
    EXPECT_EQ(made->state(), Initializer::kIdle) << c.kind;
    // Read after restart and cancel, so the expected modes are those that cancel leaves in force,
    // not necessarily those of a new object.
    EXPECT_EQ(made->initResult().mode, c.mode) << c.kind;
    EXPECT_EQ(made->id, 4);
  }
  const auto generic = createInitializer(14, 4, "", true, collection);
  // Kinds 14 and 6 report the same mode, so the concrete type is what tells them apart.
  EXPECT_NE(dynamic_cast<GenericInitializer*>(generic.get()), nullptr);
  EXPECT_EQ(generic->name(), "instant");
  const auto external = createInitializer(6, 4, "room", true, collection);
  EXPECT_NE(dynamic_cast<ExtPoseInitializerGeneric*>(external.get()), nullptr);
  EXPECT_EQ(external->name(), "room");
  const auto twoView = createInitializer(5, 4, "room", false, nullptr);
  auto* typed = dynamic_cast<ExtPoseInitializer*>(twoView.get());
  ASSERT_NE(typed, nullptr);
  // The fourth factory argument ends up in runSynchronously.
  EXPECT_FALSE(typed->runSynchronously);
  EXPECT_EQ(twoView->name(), "room");
  // Two calls must return the same pointer, so a caller may compare or keep it between calls.
  EXPECT_EQ(twoView->trackingResult(), twoView->trackingResult());
  // The constructor throws on a missing collection, where the factory above answers with null.
  EXPECT_THROW(GenericInitializer(1, "x", nullptr), std::invalid_argument);
}

// ----- First frame -----

TEST(GenericInitializerTest, FirstFrameNeedsMoreThan500FeaturesAnd350PlacedPoints) {
  struct Case {
    int placed;
    int skipped;
    int32_t state;
    std::size_t points;
  };
  // The two limits are tried one at a time. 500 + 0 fails on the feature count alone; 349 + 152
  // has 501 features but one placed point too few; 350 + 151 passes with both counts at their
  // least.
  const Case cases[] = {{500, 0, Initializer::kIdle, 0},
                        {501, 0, Initializer::kRunning, 501},
                        {349, 152, Initializer::kIdle, 0},
                        {350, 151, Initializer::kRunning, 350}};
  for (const Case& c : cases) {
    // The same seed and a new map for each case keep the cases independent of their order.
    std::mt19937 rng(1);
    const auto collection = newCollection();
    GenericInitializer initializer(1, "map", collection);
    const KeyFrame frame = makeFrame(firstFrameSpecs(c.placed, c.skipped, rng));
    EXPECT_EQ(initializer.processFrame(frame), c.state) << c.placed << " + " << c.skipped;
    EXPECT_EQ(pointCount(*collection), c.points);
    // A refused frame must leave neither points nor a key frame behind, not just the idle state.
    EXPECT_EQ(keyFrameCount(*collection), c.points > 0 ? 1u : 0u);
    if (c.points > 0) {
      EXPECT_TRUE(frame.isFixed());
      EXPECT_EQ(initializer.initResult().firstKeyFrame, frame);
      // Every placed point starts out as a tracked observation; later frames replace or thin out
      // this list.
      EXPECT_EQ(initializer.trackedObservations().size(), c.points);
    }
  }
}

TEST(GenericInitializerTest, FirstFrameClearsAMapThatHoldsKeyFrames) {
  std::mt19937 rng(2);
  const auto collection = newCollection();
  {
    // The guard ends with this block, before processFrame needs the map for itself.
    MapWriter writer(collection->currentMap());
    writer.addKeyFrame(KeyFrame());
    writer.addMapPoints({MapPoint(), MapPoint()});
  }
  GenericInitializer initializer(1, "map", collection);
  // Refused (500 features), yet the old map is gone.
  initializer.processFrame(makeFrame(firstFrameSpecs(500, 0, rng)));
  EXPECT_EQ(keyFrameCount(*collection), 0u);
  EXPECT_EQ(pointCount(*collection), 0u);
}

// ----- Poses and planes -----

TEST(GenericInitializerTest, DefaultPosePutsThePointsOnTheFloorThroughTheKeyFramePose) {
  std::mt19937 rng(3);
  const Started started = startMap(600, rng);
  const TooN::SE3<float> pose = started.first.camFromWorld();
  // The camera 1 above the floor (z up, as a device reading's map has it) at (0, -1, 1),
  // looking down 45 degrees at the origin.
  const TooN::Vector<3, float> ln = pose.get_rotation().ln();
  // 2.3561945 is 135 degrees, about x alone. Looking straight down from above takes a half turn,
  // and 45 degrees less of it points the camera from (0, -1, 1) at the origin.
  EXPECT_NEAR(ln[0], 2.3561945f, 1e-6f);
  EXPECT_NEAR(ln[1], 0.0f, 1e-7f);
  EXPECT_NEAR(ln[2], 0.0f, 1e-7f);
  // The origin lies on the optical axis, so the translation's z is its distance from the camera at
  // (0, -1, 1), the square root of 2.
  EXPECT_EQ(pose.get_translation()[2], 1.4142135f);
  const TooN::Vector<3, float> centre = pose.inverse().get_translation();
  EXPECT_NEAR(centre[0], 0.0f, 1e-6f);
  EXPECT_NEAR(centre[1], -1.0f, 1e-6f);
  EXPECT_NEAR(centre[2], 1.0f, 1e-6f);
  EXPECT_FALSE(started.initializer->wallMode());
  MapReader reader(started.collection->currentMap());
  for (const auto& [point, measurement] : reader.observationsInKeyFrame(started.first)) {
    EXPECT_NEAR(point.worldPos()[2], 0.0f, 1e-5f);
    // A place on the assumed floor is a first guess, so a point stays uninitialised until a second
    // view gives it enough parallax.
    EXPECT_FALSE(point->isInitialized);
    // The point reprojects onto its own feature through the key frame's pose.
    const TooN::Vector<3, float> inCamera = pose * point.worldPos();
    float u = 0.0f;
    float v = 0.0f;
    started.first->cameraModel.project(inCamera[0] / inCamera[2], inCamera[1] / inCamera[2], u, v);
    EXPECT_NEAR(u, measurement.rootPos[0], 1e-2f);
    EXPECT_NEAR(v, measurement.rootPos[1], 1e-2f);
  }
}

TEST(GenericInitializerTest, InitializationPoseTranslationIsHeldBetween2And4) {
  struct Case {
    TooN::Vector<3, float> given;
    TooN::Vector<3, float> used;
  };
  // Depth 5 is cut to 4 and depth 1 raised to 2, and in both cases x and y become 0. Depths from 2
  // to 4, ends included, leave all three values as given.
  const Case cases[] = {{makeVector(0.3f, 0.2f, 5.0f), makeVector(0.0f, 0.0f, 4.0f)},
                        {makeVector(0.3f, 0.2f, 1.0f), makeVector(0.0f, 0.0f, 2.0f)},
                        {makeVector(0.3f, 0.2f, 3.0f), makeVector(0.3f, 0.2f, 3.0f)},
                        {makeVector(0.3f, 0.2f, 4.0f), makeVector(0.3f, 0.2f, 4.0f)},
                        {makeVector(0.3f, 0.2f, 2.0f), makeVector(0.3f, 0.2f, 2.0f)}};
  for (const Case& c : cases) {
    std::array<float, 16> m{};
    m[0] = m[5] = m[10] = m[15] = 1.0f;
    // The matrix is row-major, so the translation sits in elements 3, 7 and 11.
    m[3] = c.given[0];
    m[7] = c.given[1];
    m[11] = c.given[2];
    const TooN::SE3<float> pose = GenericInitializer::firstFramePoseFromMatrix(m);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pose.get_translation()[i], c.used[i]) << c.given;
  }
  // A valid rotation whose first element is 0 (a quarter turn about z) is used as given; only
  // a matrix without a usable rotation gives the default pose.
  std::array<float, 16> turn{};
  turn[1] = -1.0f;
  turn[4] = 1.0f;
  turn[10] = 1.0f;
  turn[11] = 3.0f;
  const TooN::SE3<float> turned = GenericInitializer::firstFramePoseFromMatrix(turn);
  EXPECT_NEAR(turned.get_rotation().get_matrix()(0, 1), -1.0f, 1e-6f);
  EXPECT_EQ(turned.get_translation()[2], 3.0f);
  const std::array<float, 16> zero{};
  const TooN::SE3<float> fallback = GenericInitializer::firstFramePoseFromMatrix(zero);
  EXPECT_EQ(fallback.get_translation()[2], defaultStartPose().get_translation()[2]);
}

TEST(GenericInitializerTest, PlaneBandsAreClosedIntervalsInDouble) {
  const double pi = std::numbers::pi;
  // The two limits add up to pi, so the wall band between them is centred on a quarter turn. The
  // floor bands lie on either side: the camera nearly unturned, or nearly turned over.
  const double floorLimit = 0.9853981633974482;
  const double flipLimit = 2.1561944901923447;
  // The largest float at or below a limit, and the smallest at or above it.
  const auto below = [](double limit) {
    const float f = static_cast<float>(limit);
    return static_cast<double>(f) > limit ? std::nextafter(f, 0.0f) : f;
  };
  const auto above = [](double limit) {
    const float f = static_cast<float>(limit);
    return static_cast<double>(f) < limit ? std::nextafter(f, 4.0f) : f;
  };
  struct Case {
    float angle;
    bool floor;
  };
  const float floorIn = below(floorLimit);
  const float flipIn = above(flipLimit);
  // Each edge is tried with the last float inside the band and its neighbour outside, with
  // negative angles to show that the sign does not matter. 1.5707964 is the quarter turn in the
  // middle of the wall band.
  const Case cases[] = {{0.0f, true},
                        {floorIn, true},
                        {-floorIn, true},
                        {std::nextafter(floorIn, 4.0f), false},
                        {-std::nextafter(floorIn, 4.0f), false},
                        {1.5707964f, false},
                        {flipIn, true},
                        {-flipIn, true},
                        {std::nextafter(flipIn, 0.0f), false},
                        {3.1415925f, true},
                        {-3.1415925f, true},
                        // What atan2f gives for a camera turned exactly over: just beyond pi.
                        {std::atan2(0.0f, -1.0f), true},
                        {std::atan2(-0.0f, -1.0f), true}};
  for (const Case& c : cases) {
    EXPECT_EQ(GenericInitializer::floorPlaneAngle(c.angle), c.floor) << c.angle;
  }
  EXPECT_LE(static_cast<double>(floorIn), floorLimit);
  EXPECT_GE(static_cast<double>(flipIn), flipLimit);
  EXPECT_LT(pi, 3.1415927);
  // The float nearest to pi is larger than pi itself, so a band that ended at pi in double would
  // turn away a camera that is exactly upside down.
  EXPECT_GT(static_cast<double>(std::atan2(0.0f, -1.0f)), pi);

  // Through the first frame: a camera turned half a turn about x looks straight down from
  // z = 3 and places its points on the floor, not the wall.
  std::mt19937 rng(6);
  const auto collection = newCollection();
  GenericInitializer initializer(1, "map", collection);
  // R21 is 0 and R22 is -1, so the plane angle is atan2(0, -1), the value just beyond pi from the
  // table above.
  const float over[16] = {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 3.0f, 0, 0, 0, 1};
  initializer.setInitializationPose(over);
  ASSERT_EQ(initializer.processFrame(makeFrame(firstFrameSpecs(600, 0, rng))),
            Initializer::kRunning);
  EXPECT_FALSE(initializer.wallMode());
  MapReader reader(collection->currentMap());
  ASSERT_FALSE(reader.mapPoints().empty());
  for (const MapPoint& point : reader.mapPoints()) EXPECT_NEAR(point.worldPos()[2], 0.0f, 1e-4f);
}

// A camera facing a wall: every point is placed by the wall formula and goes to the world with
// the key frame's own pose, so each one maps back into the key frame where it was placed.
TEST(GenericInitializerTest, WallPosePlacesEveryPointWithTheKeyFramePose) {
  std::mt19937 rng(4);
  const auto collection = newCollection();
  GenericInitializer initializer(1, "map", collection);
  // Rotation about x by -90 degrees: atan2(R21, R22) = -pi / 2, outside the floor bands.
  const float m[16] = {1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 6.0f, 0, 0, 0, 1};
  initializer.setInitializationPose(m);
  const KeyFrame frame = makeFrame(firstFrameSpecs(600, 0, rng));
  ASSERT_EQ(initializer.processFrame(frame), Initializer::kRunning);
  EXPECT_TRUE(initializer.wallMode());
  const TooN::SE3<float> pose = frame.camFromWorld();
  // The depth of 6 in the matrix is held to 4, and the key frame and the current pose must both
  // carry the held value.
  EXPECT_EQ(pose.get_translation()[2], 4.0f);
  EXPECT_EQ(initializer.currentPose().get_translation()[2], 4.0f);
  // If the rotations agree, this product is the identity. The length of its logarithm is the angle
  // between them in radians.
  const TooN::Vector<3, float> currentLn =
      (initializer.currentPose().get_rotation() * pose.get_rotation().inverse()).ln();
  EXPECT_LT(std::sqrt(currentLn * currentLn), 1e-6f);
  MapReader reader(collection->currentMap());
  for (const auto& [point, measurement] : reader.observationsInKeyFrame(frame)) {
    float x = 0.0f;
    float y = 0.0f;
    frame->cameraModel.unproject(measurement.rootPos[0], measurement.rootPos[1], x, y);
    const double d = 4.0;
    const double a2 = std::atan2(y, x);
    const double a3 = std::atan2(0.7, std::sqrt(double(x) * x + double(y) * y));
    // The formula works in camera coordinates, with d the held depth. A feature at the image
    // centre has a3 = 90 degrees and lands at depth 2 * 4 - 2 = 6. One at radius 0.7 has a3 = 45
    // degrees and lands 2.83 to the side at depth 3.66, so the points form a curved surface, not a
    // flat wall.
    const TooN::Vector<3, float> expected =
        makeVector(float(std::cos(a2) * std::cos(a3) * d), float(std::sin(a2) * std::cos(a3) * d),
                   float(std::sin(a3) * 2.0 * d - 2.0));
    const TooN::Vector<3, float> inCamera = pose * point.worldPos();
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(inCamera[i], expected[i], 1e-4f);
  }
}

// ----- Tracking -----

TEST(GenericInitializerTest, TrackingNeeds30MatchesAndMoreThan30InliersAbove40Percent) {
  struct Case {
    int matched;
    int shifted;
    bool estimated;  // the pose estimate ran
    bool accepted;
  };
  // Inliers are the matches less the shifted ones: 75 - 44 = 31. With 29 matches no estimate runs;
  // 30 start one, but 30 inliers are one short. The last two rows have the same 31 inliers and
  // differ only in their share.
  const Case cases[] = {{29, 0, false, false},
                        {30, 0, true, false},   // 30 inliers
                        {75, 44, true, true},   // 31 inliers, share 0.413
                        {78, 47, true, false}}; // 31 inliers, share 0.397
  for (const Case& c : cases) {
    std::mt19937 rng(5);
    Started started = startMap(600, rng);
    ASSERT_EQ(started.initializer->state(), Initializer::kRunning);
    // Slightly moved, so that a running estimate changes the pose.
    const TooN::SE3<float> moved =
        TooN::SE3<float>::exp(makeVector(0.02f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f)) *
        started.first.camFromWorld();
    const KeyFrame frame = nextFrame(started, moved, c.matched, c.shifted, 100, rng);
    EXPECT_EQ(started.initializer->processFrame(frame), Initializer::kRunning);
    EXPECT_EQ(started.initializer->poseAccepted(), c.accepted) << c.matched;
    // Only a pose that was estimated and then rejected counts as failed. A frame with too few
    // matches leaves the counter at 0.
    EXPECT_EQ(started.initializer->failedPoseCount(), c.estimated && !c.accepted ? 1 : 0)
        << c.matched;
    // Accepted or not, a frame this close to the first one does not stay in the map.
    EXPECT_EQ(keyFrameCount(*started.collection), 1u);
    if (c.accepted) {
      // The estimated pose times the inverse of the true one is near the identity, so the length
      // of its translation is the error.
      const TooN::Vector<3, float> error =
          (started.initializer->currentPose() * moved.inverse()).get_translation();
      EXPECT_LT(std::sqrt(error * error), 1e-3f);
      // The outliers left the tracked observations.
      EXPECT_EQ(started.initializer->trackedObservations().size(), 31u);
    }
  }
}

TEST(GenericInitializerTest, After21RejectedPosesThePredictionFallsBackToTheFirstFramePose) {
  std::mt19937 rng(6);
  Started started = startMap(600, rng);
  const TooN::SE3<float> moved =
      TooN::SE3<float>::exp(makeVector(0.03f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f)) *
      started.first.camFromWorld();
  // One accepted pose comes first, so that the tracked pose differs from the first frame's and the
  // fallback can be seen.
  started.initializer->processFrame(nextFrame(started, moved, 120, 0, 0, rng));
  ASSERT_TRUE(started.initializer->poseAccepted());
  const TooN::SE3<float> tracked = started.initializer->currentPose();
  for (int i = 1; i <= 21; ++i) {
    // 30 exact matches: 30 inliers, always rejected.
    started.initializer->processFrame(nextFrame(started, moved, 30, 0, 0, rng));
    EXPECT_EQ(started.initializer->failedPoseCount(), i);
    // Failures 1 to 20 keep the last accepted pose, and number 21 returns to the first frame's
    // pose. The difference must be exactly 0, so no part of a rejected estimate may reach
    // currentPose.
    const TooN::Vector<3, float> expected = i <= 20 ? tracked.get_translation()
                                                    : started.initializer->firstFramePose()
                                                          .get_translation();
    const TooN::Vector<3, float> difference =
        started.initializer->currentPose().get_translation() - expected;
    EXPECT_EQ(difference * difference, 0.0f) << i;
  }
}

TEST(GenericInitializerTest, AMapBelow250PointsRestartsAndEmptiesTheMap) {
  for (const std::size_t left : {std::size_t{249}, std::size_t{250}}) {
    std::mt19937 rng(7);
    Started started = startMap(400, rng, 101);
    {
      // Another thread takes points away between two frames.
      MapWriter writer(started.collection->currentMap());
      // Keeps the first points up to the wanted number and takes the rest away, which leaves the
      // map exactly at or one below the limit.
      std::vector<MapPoint> removed(writer.mapPoints().begin() + static_cast<long>(left),
                                    writer.mapPoints().end());
      writer.removeMapPoints(removed);
    }
    // The frame has no matches, so the result depends on the size of the map and not on the
    // tracking.
    const int32_t state = started.initializer->processFrame(
        nextFrame(started, started.first.camFromWorld(), 0, 0, 10, rng));
    EXPECT_EQ(state, left < 250 ? Initializer::kIdle : Initializer::kRunning) << left;
    EXPECT_EQ(pointCount(*started.collection), left < 250 ? 0u : left);
  }
}

TEST(GenericInitializerTest, ConflictPassKeepsTheNearerMatchAndOnTiesTheLater) {
  struct Case {
    std::vector<PointMatch> matches;
    std::vector<int32_t> kept;  // query indexes
  };
  // A match holds the query index, the feature competed for and the distance. In the last row
  // queries 0 and 2 compete for feature 5 at 30 against 40, while query 1 has feature 6 to itself,
  // so 0 and 1 remain, in input order.
  const Case cases[] = {
      {{{0, 5, 20.0f}, {1, 5, 10.0f}}, {1}},
      {{{0, 5, 10.0f}, {1, 5, 20.0f}}, {0}},
      {{{0, 5, 10.0f}, {1, 5, 10.0f}}, {1}},
      // The first two tie and the first goes; it then compares as infinitely far with the
      // third, which also beats the second.
      {{{0, 5, 10.0f}, {1, 5, 10.0f}, {2, 5, 8.0f}}, {2}},
      // Three equal ones: only the last survives.
      {{{0, 5, 7.0f}, {1, 5, 7.0f}, {2, 5, 7.0f}}, {2}},
      // Other features do not compete.
      {{{0, 5, 30.0f}, {1, 6, 10.0f}, {2, 5, 40.0f}}, {0, 1}},
  };
  for (const Case& c : cases) {
    const std::vector<PointMatch> survivors = GenericInitializer::resolveConflicts(c.matches);
    std::vector<int32_t> kept;
    for (const PointMatch& m : survivors) kept.push_back(m.queryIndex);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(GenericInitializerTest, DescriptorRowsAreCutOrPaddedToTheFirstPointWidth) {
  // The fill values tell the rows apart: 64 bytes of 7 are cut to 32, 16 bytes of 9 are followed
  // by 16 zeros, and 32 bytes of 3 fit as they are.
  const std::vector<unsigned char> longer(64, 7);
  const std::vector<unsigned char> shorter(16, 9);
  const std::vector<unsigned char> exact(32, 3);
  const Layer<unsigned char> rows =
      GenericInitializer::descriptorRows({&longer, &shorter, &exact}, 32);
  ASSERT_EQ(rows.width, 32);
  ASSERT_EQ(rows.height, 3);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(rows.row(0)[i], 7);
    EXPECT_EQ(rows.row(1)[i], i < 16 ? 9 : 0);
    EXPECT_EQ(rows.row(2)[i], 3);
  }
  // A width of 0 yields a layer without data, so a caller must check for null before it reads a
  // row.
  EXPECT_EQ(GenericInitializer::descriptorRows({&longer}, 0).data, nullptr);

  // A map whose first point has no descriptor matches nothing.
  std::mt19937 rng(8);
  Started started = startMap(600, rng);
  {
    MapWriter writer(started.collection->currentMap());
    // The first point's descriptor sets the width for all rows. Emptying it makes that width 0,
    // and tracking returns 0 although the other points still have theirs and the frame repeats 100
    // features.
    writer.mapPoints().front()->descriptor.clear();
  }
  EXPECT_EQ(started.initializer->trackMapPoints(
                nextFrame(started, started.first.camFromWorld(), 100, 0, 0, rng)),
            0);
}

TEST(GenericInitializerTest, StatisticsReportTheMapAndTheProgress) {
  std::mt19937 rng(9);
  Started started = startMap(420, rng, 100);
  InternalStats::StatsCollection statistics;
  // The record is looked for in the last frame entry, so the collection must have one before
  // writeStatistics is called.
  statistics.frameData.emplace_back();
  started.initializer->writeStatistics(statistics);
  ASSERT_EQ(statistics.frameData.back().targets3d.size(), 1u);
  const InternalStats::TargetStats_3d& record = statistics.frameData.back().targets3d.back();
  EXPECT_EQ(record.idString, "instant");
  EXPECT_EQ(record.uniqueID, -1);
  EXPECT_EQ(record.numKeyFrames, 1);
  EXPECT_EQ(record.numPoints, 420);
  EXPECT_EQ(record.trackingQuality, 2);
  EXPECT_EQ(record.valid, 1);
  EXPECT_EQ(record.pose, sevenValuePose(started.first.camFromWorld()));
  EXPECT_EQ(mapStatusText(), "pts: 420 kfs: 1");
  EXPECT_EQ(trackingStatusText(), "initialization progress: 0%; good pts found: 0");
  // The tracking result describes the same state in other terms: quality 1 where the statistics
  // say 2, the target name "map" where they say "instant", and the pose as a column-major matrix
  // instead of seven values.
  const TrackingResult* result = started.initializer->trackingResult();
  EXPECT_TRUE(result->valid);
  EXPECT_EQ(result->target.name, "map");
  EXPECT_EQ(result->target.quality, 1);
  EXPECT_EQ(result->cameraPose, columnMajorFromSe3(started.first.camFromWorld()));
}

TEST(GenericInitializerTest, BranchesAndProgress) {
  struct Branch {
    std::size_t tracked;
    std::size_t newPoints;
    bool given;
    char branch;
  };
  // The pairs 40 and 41 tracked, 20 and 21 new, stand on either side of the two limits. A given
  // pose changes the answer only for enough tracked but few new points, where 'A' becomes 'B'.
  const Branch branches[] = {{40, 20, false, 'B'}, {40, 21, false, 'B'}, {41, 20, false, 'A'},
                             {41, 21, false, 'C'}, {41, 20, true, 'B'},  {41, 21, true, 'C'},
                             {41, 0, false, 'A'}};
  for (const Branch& b : branches) {
    EXPECT_EQ(GenericInitializer::branchFor(b.tracked, b.newPoints, b.given), b.branch)
        << b.tracked << " " << b.newPoints << " " << b.given;
  }
  // 151 is the first count to reach 100, and 5000 shows that the value stops there.
  const std::pair<int32_t, int32_t> progress[] = {{0, 0}, {150, 99}, {151, 100}, {5000, 100}};
  for (const auto& [points, percent] : progress) {
    EXPECT_EQ(GenericInitializer::progressPercent(points), percent) << points;
  }
}

// ----- The map-building steps on a hand-made two-view map -----

// Exposes the map-building steps.
class ProbeInitializer : public GenericInitializer {
 public:
  using GenericInitializer::GenericInitializer;
  using GenericInitializer::buildFinalMap;
  using GenericInitializer::progressAdjustment;
  using GenericInitializer::trialAdjustment;
  // Puts the initialiser where a first frame would leave it. The first frame also serves as the
  // second until setSecond is called, and kRunning lets a test tell a restart, which goes to
  // kIdle, from a step that left the state alone.
  void setFirst(const KeyFrame& first) {
    initResult_.firstKeyFrame = first;
    initResult_.secondKeyFrame = first;
    state_ = kRunning;
  }
  // The trial and progress steps add these observations to the map along with their frame, so they
  // must belong to the key frame passed to the step.
  void setTracked(std::vector<Observation> observations) {
    trackedObservations_ = std::move(observations);
  }
  // buildFinalMap measures the baseline of this stored frame, not of its argument. Without the
  // call the first frame would be compared with itself, and the ratio 0 would fail the map.
  void setSecond(const KeyFrame& second) { initResult_.secondKeyFrame = second; }
};

// Projects through the frame's own pose and camera without rounding the pixel, so a point at its
// true place has practically no reprojection error. The division needs a point whose depth in the
// frame is not 0.
Measurement measurementOf(const KeyFrame& frame, const TooN::Vector<3, float>& world) {
  const TooN::Vector<3, float> inCamera = frame.camFromWorld() * world;
  float u = 0.0f;
  float v = 0.0f;
  frame->cameraModel.project(inCamera[0] / inCamera[2], inCamera[1] / inCamera[2], u, v);
  Measurement measurement;
  measurement.rootPos = makeVector(u, v);
  measurement.desc.assign(kDescriptorBytes, 1);
  return measurement;
}

// Two cameras with identity rotation looking along +z; the second `baseline` along -x of the
// first's translation (so its centre is `baseline` to the right), and points on a grid at depth
// `depth` seen by both.
struct TwoViewScene {
  std::shared_ptr<MapCollection> collection = newCollection();
  KeyFrame first;
  KeyFrame second;
  std::vector<MapPoint> points;
  std::vector<Observation> firstObservations;
  std::vector<Observation> secondObservations;
};

// Only the first frame and its observations go into the map. The second frame and its observations
// are returned in the scene, so that each test decides whether a step adds them or finds them
// already there.
TwoViewScene twoViewScene(int count, float baseline, float depth, float sceneDepthMedian) {
  TwoViewScene scene;
  CameraModel camera;
  camera.setIntrinsics(640, 480, {500.0f, 500.0f, 319.5f, 239.5f}, 0);
  scene.first.setCameraModel(camera);
  scene.second.setCameraModel(camera);
  scene.first.setCamFromWorld(TooN::SE3<float>());
  scene.second.setCamFromWorld(
      TooN::SE3<float>(TooN::SO3<float>(), makeVector(-baseline, 0.0f, 0.0f)));
  // Independent of the points' real depth, so a test can choose the baseline ratio freely: a
  // baseline of 0.374 with a median of 2.5 gives 0.1496 although the points lie at depth 2.
  scene.first->sceneDepthMedian = sceneDepthMedian;
  for (int i = 0; i < count; ++i) {
    // Twenty points to a row, from -0.6 to 0.6, with rows 0.08 apart from y = -0.4 on: point 20
    // lies at (-0.6, -0.32).
    const float x = -0.6f + 1.2f * static_cast<float>(i % 20) / 19.0f;
    const float y = -0.4f + 0.8f * static_cast<float>(i / 20) / 10.0f;
    MapPoint point;
    point.setWorldPos(makeVector(x, y, depth));
    point->isInitialized = false;
    point.setDescriptor(std::vector<unsigned char>(kDescriptorBytes, 1).data(), 0.0f,
                        kDescriptorBytes);
    scene.points.push_back(point);
    scene.firstObservations.emplace_back(scene.first, point,
                                         measurementOf(scene.first, point.worldPos()));
    scene.secondObservations.emplace_back(scene.second, point,
                                          measurementOf(scene.second, point.worldPos()));
  }
  MapWriter writer(scene.collection->currentMap());
  writer.addMapPoints(scene.points);
  writer.addKeyFrame(scene.first);
  writer.addObservations(scene.firstObservations);
  writer.setEnabled(true);
  return scene;
}

TEST(GenericInitializerTest, TrialAdjustmentLeavesNoKeyFrameAndRestoresEveryPosition) {
  TwoViewScene scene = twoViewScene(60, 0.4f, 2.0f, 1.0f);
  ProbeInitializer initializer(1, "map", scene.collection);
  initializer.setFirst(scene.first);
  // Pinning the first frame as processFrame would gives the adjustment an anchor.
  scene.first.setFixed(true);
  // Positions off the truth: the adjustment would move them.
  std::vector<TooN::Vector<3, float>> before;
  for (const MapPoint& point : scene.points) {
    point.worldPos()[2] += 0.1f;
    // Noted after the shift, so the test asks for the shifted positions back and not the true
    // ones.
    before.push_back(point.worldPos());
  }
  initializer.setTracked(scene.secondObservations);
  // No new points are passed, so the 60 points in the map are all that the step may touch.
  initializer.trialAdjustment(scene.second, {}, {});
  MapReader reader(scene.collection->currentMap());
  ASSERT_EQ(reader.keyFrames().size(), 1u);
  EXPECT_EQ(reader.mapPoints().size(), 60u);
  for (std::size_t i = 0; i < scene.points.size(); ++i) {
    // Exact equality is right here: the positions are written back from a copy, not computed.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(scene.points[i].worldPos()[k], before[i][k]);
    // About 11 degrees between the rays: more than 5, so recorded.
    EXPECT_GT(scene.points[i]->maxParallax, 5.0f);
  }
}

TEST(GenericInitializerTest, ProgressAdjustmentInitialisesPointsAbove3Degrees) {
  // Baselines that give every point under 3 degrees (2.6 to 2.9) or over it (3.7 to 4).
  struct Case {
    float baseline;
    bool initialised;
  };
  // For a point midway at depth 2, a baseline of 0.10 spans about 0.05 radians, or 2.9 degrees,
  // and 0.14 about 0.07, or 4.0. Points further out see slightly less.
  const Case cases[] = {{0.10f, false}, {0.14f, true}};
  for (const Case& c : cases) {
    TwoViewScene scene = twoViewScene(60, c.baseline, 2.0f, 1.0f);
    ProbeInitializer initializer(1, "map", scene.collection);
    initializer.setFirst(scene.first);
    scene.first.setFixed(true);
    std::vector<TooN::Vector<3, float>> before;
    for (const MapPoint& point : scene.points) before.push_back(point.worldPos());
    initializer.setTracked(scene.secondObservations);
    const int32_t count = initializer.progressAdjustment(scene.second, {}, {}, false);
    // The baselines put the whole grid on one side of the limit, so the count is all or nothing.
    EXPECT_EQ(count, c.initialised ? 60 : 0) << c.baseline;
    EXPECT_EQ(initializer.initResult().inlierCount, count);
    // With 60 points this is 39 percent, since 60 / 151 is 0.397 and the value is rounded down.
    EXPECT_EQ(initializer.initResult().value0, GenericInitializer::progressPercent(count));
    for (std::size_t i = 0; i < scene.points.size(); ++i) {
      EXPECT_EQ(scene.points[i]->isInitialized, c.initialised);
      if (!c.initialised) {
        // Points that stay uninitialised must get back the exact position they had before the
        // adjustment.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(scene.points[i].worldPos()[k], before[i][k]);
      }
    }
  }
}

TEST(GenericInitializerTest, FinalMapNeeds100PointsAndABaselineRatioOf015) {
  struct Case {
    int points;
    float baseline;
    float depthMedian;
    bool given;
    bool finished;
  };
  // The adjustment may move the second pose by a hair, so the ratio is tested just either side
  // of 0.15.
  const Case cases[] = {{99, 0.38f, 2.5f, false, false},
                        {100, 0.376f, 2.5f, false, true},   // ratio 0.1504
                        {100, 0.374f, 2.5f, false, false},  // ratio 0.1496
                        {60, 0.375f, 2.5f, true, true}};    // a given pose takes any size
  for (const Case& c : cases) {
    TwoViewScene scene = twoViewScene(c.points, c.baseline, 2.0f, c.depthMedian);
    ProbeInitializer initializer(1, "map", scene.collection);
    initializer.setFirst(scene.first);
    {
      MapWriter writer(scene.collection->currentMap());
      // The second frame and its observations go in beforehand because buildFinalMap does not add
      // them; in a full run progressAdjustment has left them in the map.
      writer.addKeyFrame(scene.second);
      writer.addObservations(scene.secondObservations);
      // buildFinalMap begins by removing points without this mark, so leaving it out would empty
      // the map before any limit was tested.
      for (const MapPoint& point : scene.points) point->isInitialized = true;
    }
    initializer.setSecond(scene.second);
    const bool finished = initializer.buildFinalMap(scene.second, {}, {}, c.given);
    EXPECT_EQ(finished, c.finished) << c.points << " " << c.baseline;
    EXPECT_EQ(initializer.mapFinished(), c.finished);
    MapReader reader(scene.collection->currentMap());
    if (c.finished) {
      ASSERT_EQ(reader.keyFrames().size(), 2u);
      EXPECT_TRUE(reader.keyFrames()[0].isFixed());
      EXPECT_FALSE(reader.keyFrames()[1].isFixed());
      // No point may be lost on the way: each has about 10 degrees of parallax and lies well in
      // front of both cameras.
      EXPECT_EQ(reader.mapPoints().size(), static_cast<std::size_t>(c.points));
      // The frame that builds the map reports running, the next one done.
      EXPECT_EQ(initializer.state(), Initializer::kRunning);
      EXPECT_EQ(initializer.processFrame(scene.second), Initializer::kInitialized);
    } else {
      // A failed final map is emptied completely, the first key frame included, and the
      // initialiser returns to idle so that a new start is possible.
      EXPECT_EQ(reader.keyFrames().size(), 0u);
      EXPECT_EQ(reader.mapPoints().size(), 0u);
      EXPECT_EQ(initializer.state(), Initializer::kIdle);
    }
  }
}

TEST(GenericInitializerTest, WithAGivenPoseTheFinalMapDropsPointsNearTheCamera) {
  TwoViewScene scene = twoViewScene(60, 0.375f, 2.0f, 1.0f);
  // Ten points brought to 0.3 in front of the second camera.
  ProbeInitializer initializer(1, "map", scene.collection);
  initializer.setFirst(scene.first);
  {
    MapWriter writer(scene.collection->currentMap());
    for (int i = 0; i < 10; ++i) {
      const MapPoint& point = scene.points[static_cast<std::size_t>(i)];
      // The second camera sits at x = 0.375, so these points are about 0.3 from it, under the
      // limit of 0.4. Their depth and parallax pass the other tests, which leaves the distance as
      // the only reason to drop them.
      point.setWorldPos(makeVector(0.375f + 0.001f * static_cast<float>(i), 0.0f, 0.3f));
      scene.firstObservations[static_cast<std::size_t>(i)] =
          Observation(scene.first, point, measurementOf(scene.first, point.worldPos()));
      scene.secondObservations[static_cast<std::size_t>(i)] =
          Observation(scene.second, point, measurementOf(scene.second, point.worldPos()));
    }
    // The map still holds observations measured at the old positions, so it is emptied and filled
    // again with the new measurements.
    writer.clear();
    writer.addMapPoints(scene.points);
    writer.addKeyFrame(scene.first);
    writer.addKeyFrame(scene.second);
    writer.addObservations(scene.firstObservations);
    writer.addObservations(scene.secondObservations);
    for (const MapPoint& point : scene.points) point->isInitialized = true;
  }
  initializer.setSecond(scene.second);
  EXPECT_TRUE(initializer.buildFinalMap(scene.second, {}, {}, true));
  MapReader reader(scene.collection->currentMap());
  // The 50 grid points at depth 2 stay, and exactly the ten near ones go. The map is still
  // accepted below 100 points because the pose is given.
  EXPECT_EQ(reader.mapPoints().size(), 50u);
  for (const MapPoint& point : reader.mapPoints()) {
    const TooN::Vector<3, float> inCamera = scene.second.camFromWorld() * point.worldPos();
    EXPECT_GE(std::sqrt(inCamera * inCamera), 0.4f);
  }
}

// ----- The external-pose initialisers -----

TEST(ExtPoseInitializerTest, GenericVariantUsesTheFrameExternalPoseAsTheGivenPose) {
  std::mt19937 rng(10);
  const auto collection = newCollection();
  ExtPoseInitializerGeneric initializer(1, "room", collection);
  const float ignored[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 0, 0, 0, 1};
  initializer.setInitializationPose(ignored);
  // The matrix handed over is not stored: the value stays at its initial zeros, and the pose has
  // to come from the frames.
  EXPECT_EQ(initializer.initializationPose(), (std::array<float, 16>{}));

  const KeyFrame frame = makeFrame(firstFrameSpecs(600, 0, rng));
  const TooN::SE3<float> external = defaultStartPose();
  frame.setExternalPose(external);
  // Far from any pose in this test, so the checks below can show that the caller's pose was
  // overwritten with the external one.
  TooN::SE3<float> callerPose(TooN::SO3<float>(), makeVector(9.0f, 9.0f, 9.0f));
  initializer.processFirstFrame(frame, callerPose, false);
  EXPECT_EQ(initializer.state(), Initializer::kRunning);
  EXPECT_EQ(callerPose.get_translation(), external.get_translation());
  EXPECT_EQ(frame.camFromWorld().get_translation(), external.get_translation());
  EXPECT_EQ(initializer.trackingResult()->cameraPose, columnMajorFromSe3(external));
  EXPECT_EQ(initializer.trackingResult()->target.name, "room");
  EXPECT_EQ(initializer.trackingResult()->target.quality, 1);

  // A camera that moved less than 0.1 is not processed: the first frame's observations stay.
  const std::size_t placed = initializer.trackedObservations().size();
  // The rotation is unchanged, so the shift in translation equals the distance the camera centre
  // moved: 0.09 falls short of 0.1 and 0.11 exceeds it.
  for (const float move : {0.09f, 0.11f}) {
    const KeyFrame next = makeFrame(firstFrameSpecs(600, 0, rng));
    next.setExternalPose(TooN::SE3<float>(external.get_rotation(),
                                          external.get_translation() + makeVector(move, 0, 0)));
    TooN::SE3<float> unused;
    initializer.processNextFrame(next, unused, false);
    EXPECT_EQ(initializer.hasEnoughMotion(next), move > 0.1f) << move;
    // The frame is recorded as the second key frame even when it moved too little to be processed.
    EXPECT_EQ(initializer.initResult().secondKeyFrame, next);
    if (move < 0.1f) {
      EXPECT_EQ(initializer.trackedObservations().size(), placed);
    } else {
      // The new frame's random descriptors match few of the old ones, so a shorter list is the
      // sign that tracking ran.
      EXPECT_LT(initializer.trackedObservations().size(), placed);
    }
  }
}

TEST(ExtPoseInitializerTest, FramesWithoutUsableExternalPosesNeverStart) {
  std::mt19937 rng(11);
  const auto collection = newCollection();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    bool hasPose;
    float value;
  };
  // One case has no external pose at all, the other has one with a NaN in its translation. Both
  // initialisers get the same frames.
  for (const Case& c : {Case{false, 0.0f}, Case{true, nan}}) {
    auto generic = createInitializer(6, 1, "room", true, collection);
    auto twoView = createInitializer(5, 1, "room", true, nullptr);
    for (int i = 0; i < 4; ++i) {
      const KeyFrame frame = makeFrame(firstFrameSpecs(600, 0, rng));
      if (c.hasPose) {
        frame.setExternalPose(TooN::SE3<float>(TooN::SO3<float>(), makeVector(c.value, 0, 1)));
      }
      // Only the finished state is ruled out. Which of the other states a frame leaves is not
      // tested here.
      EXPECT_NE(generic->processFrame(frame), Initializer::kInitialized);
      EXPECT_NE(twoView->processFrame(frame), Initializer::kInitialized);
    }
    EXPECT_NE(generic->state(), Initializer::kInitialized);
    // A frame without features.
    EXPECT_NO_THROW(generic->processFrame(KeyFrame()));
    EXPECT_NO_THROW(twoView->processFrame(KeyFrame()));
  }
}

// The two-view check under external poses on exact correspondences of points at known places.
class ExtPoseCheck : public ::testing::Test {
 protected:
  // `count` correspondences of points at depth 2 between the key frames, `baseline` apart.
  void build(int count, float baseline) {
    CameraModel camera;
    camera.setIntrinsics(640, 480, {500.0f, 500.0f, 319.5f, 239.5f}, 0);
    first.setCameraModel(camera);
    second.setCameraModel(camera);
    first.setCamFromWorld(TooN::SE3<float>());
    second.setCamFromWorld(TooN::SE3<float>(TooN::SO3<float>(), makeVector(-baseline, 0, 0)));
    InitResult& result = initializer.initResult();
    result.firstKeyFrame = first;
    result.secondKeyFrame = second;
    // Emptied first, so a test can call build again to replace correspondences it has altered.
    // Other fields of the result, such as inlierCount, keep their values.
    result.points.clear();
    for (int i = 0; i < count; ++i) {
      // Twenty points to a row, 0.05 apart, so 200 points fill ten rows from y = -0.3 to 0.15.
      const TooN::Vector<3, float> world =
          makeVector(-0.5f + static_cast<float>(i % 20) * 0.05f,
                     -0.3f + static_cast<float>(i / 20) * 0.05f, 2.0f);
      InitPoint point;
      point.matched = true;
      setView(first, world, point.refPixel, point.refNormalized);
      setView(second, world, point.curPixel, point.curNormalized);
      result.points.push_back(point);
    }
  }

  // The pixel is cut to whole numbers and the normalised point is computed from the cut pixel. The
  // two therefore agree with each other, though both may be up to a pixel away from the true
  // projection.
  static void setView(const KeyFrame& frame, const TooN::Vector<3, float>& world,
                      Point2d_<int>& pixel, Point2d_<float>& normalized) {
    const TooN::Vector<3, float> c = frame.camFromWorld() * world;
    float u = 0.0f;
    float v = 0.0f;
    frame->cameraModel.project(c[0] / c[2], c[1] / c[2], u, v);
    pixel = Point2d_<int>(static_cast<int>(u), static_cast<int>(v));
    float x = 0.0f;
    float y = 0.0f;
    frame->cameraModel.unproject(static_cast<float>(pixel.x), static_cast<float>(pixel.y), x, y);
    normalized = Point2d_<float>(x, y);
  }

  ExtPoseInitializer initializer{1, "room", true};
  KeyFrame first;
  KeyFrame second;
};

TEST_F(ExtPoseCheck, BaselineIsComparedInDouble) {
  // float(0.02) lies just below 0.02: too short, and nothing is touched.
  build(200, 0.02f);
  // No count of inliers can be negative, so a -7 still in place shows that the check stopped
  // before counting, and any other value that it got that far.
  initializer.initResult().inlierCount = -7;
  EXPECT_FALSE(initializer.tryInitialize());
  EXPECT_EQ(initializer.initResult().inlierCount, -7);
  // 0.0201 goes on to the triangulation (too little parallax for a start at depth 2).
  build(200, 0.0201f);
  initializer.initResult().inlierCount = -7;
  // Still false, but for a later reason than above. The changed count is what tells the two
  // refusals apart.
  EXPECT_FALSE(initializer.tryInitialize());
  EXPECT_NE(initializer.initResult().inlierCount, -7);
  EXPECT_FALSE(initializer.initResult().flagA);
}

TEST_F(ExtPoseCheck, StartWritesPointsAndLeavesThePose) {
  build(200, 0.2f);
  // The pose and the flag get values that make a change visible: the start must leave this pose
  // alone and clear flagA.
  const TooN::SE3<float> pose(TooN::SO3<float>(), makeVector(1.0f, 2.0f, 3.0f));
  initializer.initResult().pose = pose;
  initializer.initResult().flagA = true;
  EXPECT_TRUE(initializer.tryInitialize());
  const InitResult& result = initializer.initResult();
  EXPECT_FALSE(result.flagA);
  EXPECT_EQ(result.pose.get_translation(), pose.get_translation());
  EXPECT_EQ(result.inlierCount, 200);
  for (const InitPoint& point : result.points) {
    ASSERT_TRUE(point.inlier);
    // At depth 2 a baseline of 0.2 is a shift of 500 * 0.2 / 2 = 50 pixels. Cutting to whole
    // pixels can change that by up to 1, which moves the depth by about 0.04, within the
    // tolerance.
    EXPECT_NEAR(point.point[2], 2.0f, 0.1f);
  }
}

TEST_F(ExtPoseCheck, InlierShareCountsFailedTriangulations) {
  // 60 good correspondences and 140 whose current pixel lies far off: share 0.3, no start.
  build(200, 0.2f);
  // The reference stays usable after the later calls to build, which clear and refill this same
  // vector.
  std::vector<InitPoint>& points = initializer.initResult().points;
  for (std::size_t i = 60; i < points.size(); ++i) {
    // The cameras are set apart along x, so a shift of 60 pixels along y fits no depth. The
    // normalised value moves by the same amount, 60 / 500 = 0.12, to keep the two in step.
    points[i].curPixel.y += 60;
    points[i].curNormalized.y += 60.0f / 500.0f;
  }
  EXPECT_FALSE(initializer.tryInitialize());
  EXPECT_EQ(initializer.initResult().inlierCount, 60);
  // 61: share above 0.3.
  build(200, 0.2f);
  for (std::size_t i = 61; i < points.size(); ++i) {
    points[i].curPixel.y += 60;
    points[i].curNormalized.y += 60.0f / 500.0f;
  }
  // 61 of 200 is 0.305, one correspondence more than the exact 0.3 refused above.
  EXPECT_TRUE(initializer.tryInitialize());
  // Correspondences whose rays are parallel fail to triangulate and still count as tried.
  build(200, 0.2f);
  for (std::size_t i = 61; i < points.size(); ++i) {
    // A NaN coordinate makes the triangulation itself fail, where the shifted points above are
    // refused as outliers.
    points[i].curNormalized = Point2d_<float>(std::numeric_limits<float>::quiet_NaN(), 0.0f);
  }
  EXPECT_TRUE(initializer.tryInitialize());
  build(200, 0.2f);
  for (std::size_t i = 60; i < points.size(); ++i) {
    points[i].curNormalized = Point2d_<float>(std::numeric_limits<float>::quiet_NaN(), 0.0f);
  }
  // This case shows that failures count as tried. If the 140 were left out, the share would be 60
  // of 60 and the start would succeed; counted, it is 60 of 200, which is not above 0.3.
  EXPECT_FALSE(initializer.tryInitialize());
}

TEST_F(ExtPoseCheck, KeyFramesArePinnedAtTheirExternalPoses) {
  std::mt19937 rng(12);
  // 300 features are too few for the generic initialiser's first frame, but this one starts with
  // them.
  const KeyFrame a = makeFrame(firstFrameSpecs(300, 0, rng));
  const TooN::SE3<float> poseA(TooN::SO3<float>(), makeVector(0.1f, 0.2f, 0.3f));
  a.setExternalPose(poseA);
  initializer.processFrame(a);
  ASSERT_EQ(initializer.state(), Initializer::kRunning);
  EXPECT_TRUE(a.isFixed());
  EXPECT_EQ(a.camFromWorld().get_translation(), poseA.get_translation());
  EXPECT_EQ(initializer.trackingResult()->cameraPose, columnMajorFromSe3(poseA));
  EXPECT_EQ(initializer.trackingResult()->target.name, "room");
  EXPECT_EQ(initializer.name(), "room");
  const float ignored[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 0, 0, 0, 1};
  initializer.setInitializationPose(ignored);
  // A pose set after the first frame must not move the key frame, which stays pinned where its
  // external pose put it.
  EXPECT_EQ(a.camFromWorld().get_translation(), poseA.get_translation());
}

}  // namespace
}  // namespace velmar
