/*
 * Drives the mapper one step at a time and then end to end, checking what each step leaves in the
 * map. Tests build a Map and a Trevalon, place key frames at known poses in front of synthetic
 * points, project those points to pixels, call a mapper method and read the outcome back through
 * MapReader or shared handles. The small fixtures differ in how much they prepare: bare observers,
 * a wall with free features, a fully seeded map, or hand-wired observations. Boundary values are
 * hit on both sides, and preconditions are asserted first so that a case cannot pass for the wrong
 * reason.
 */
#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "engine/configuration/trevalon_configuration.h"
#include "engine/features/hamming_distance.h"
#include "engine/initialization/two_view_geometry.h"
#include "engine/initialization/two_view_points.h"
#include "engine/initialization/two_view_test_support.h"
#include "engine/map/map_guards.h"
#include "engine/slam/map_growth_test_support.h"
#include "engine/slam/slam_test_support.h"
#include "engine/slam/sliding_window.h"
#include "engine/slam/trevalon.h"

namespace velmar {
namespace {

using slam_test::SyntheticScene;
using Vector3 = TooN::Vector<3, float>;

// Owner id handed to the mappers. runGrowth compares it with the ownerId of pool tasks, so waiting
// for one mapper's work does not wait for tasks of another owner.
constexpr int kOwner = 6201;

Vector3 vec(float x, float y, float z) { return TooN::makeVector(x, y, z); }

// The reader is a temporary that ends with the return expression, so taking a count does not keep
// a reader open across the mapper call that usually follows. The same holds for pointCount.
int keyFrameCount(Map& map) { return static_cast<int>(MapReader(map).keyFrames().size()); }
int pointCount(Map& map) { return static_cast<int>(MapReader(map).mapPoints().size()); }

// ---------------------------------------------------------------------------------------------
// The Jacobian test's constants.

TEST(TrevalonJacobianTest, ConstantsByModeAndInitialisation) {
  Map map;
  Trevalon mapper(&map, nullptr, true, kOwner);
  // Rotation mode is the first argument. The mapper starts uninitialised, which is why the shift
  // is 0.85 here and 0.95 once the flag below is set, while the gate stays at 7.38456.
  JacobianTestSettings normal = mapper.jacobianTestSettings(false, 0.5);
  EXPECT_EQ(normal.shift, 0.85);
  EXPECT_EQ(normal.gate, 7.38456);
  EXPECT_NEAR(normal.translationVariance, 4e-8, 1e-15);
  EXPECT_NEAR(normal.rotationVariance, 1e-8, 1e-20);
  mapper.initialized = true;
  normal = mapper.jacobianTestSettings(false, 0.5);
  EXPECT_EQ(normal.shift, 0.95);
  EXPECT_EQ(normal.gate, 7.38456);

  // The mapper is still initialised at this point, yet rotation mode answers with its own shift of
  // 0.8 and a tighter gate, so the 0.95 of the normal mode must not leak into it.
  const JacobianTestSettings rotation = mapper.jacobianTestSettings(true, 0.5);
  EXPECT_EQ(rotation.shift, 0.8);
  EXPECT_EQ(rotation.gate, 4.55091);
  // In rotation mode the translation variance is 1e-2 divided by the second argument: 1e-2 / 0.5 =
  // 0.02. The rotation variance is the same 1e-8 in both modes.
  EXPECT_NEAR(rotation.translationVariance, 1e-2 / 0.5, 1e-12);
  EXPECT_NEAR(rotation.rotationVariance, 1e-8, 1e-20);
}

TEST(TrevalonJacobianTest, ConfigurationOverridesAreHonoured) {
  using Keys = ConfigurationStore::Defaults<TrevalonConfiguration>;
  Keys::JACOBIAN_THRESHOLD_INITPT.setOverride(3.0);
  Keys::JACOBIAN_ROBUSTNESS_FACTOR_INITIALIZED.setOverride(0.5);
  // The key holds a power of ten, not the variance itself: -4 stands for 1e-4, and with a second
  // argument of 2.0 the expected translation variance is 1e-4 / 2 = 5e-5.
  Keys::JACOBIAN_POSE_INFO_ROTPT_EXP.setOverride(-4.0);
  Map map;
  Trevalon mapper(&map, nullptr, true, kOwner);
  // The overrides are read when the mapper is constructed, so they can be reset straight after it:
  // the expectations below still see the overridden values. Without the reset the override would
  // stay in the shared defaults and reach tests that run later in the same process.
  Keys::resetOverrides();
  mapper.initialized = true;
  EXPECT_EQ(mapper.jacobianTestSettings(false, 1.0).gate, 3.0);
  EXPECT_EQ(mapper.jacobianTestSettings(false, 1.0).shift, 0.5);
  EXPECT_NEAR(mapper.jacobianTestSettings(true, 2.0).translationVariance, 1e-4 / 2.0, 1e-15);
  // Before initialisation the shift stays 0.85 whatever the key says.
  mapper.initialized = false;
  EXPECT_EQ(mapper.jacobianTestSettings(false, 1.0).shift, 0.85);
}

TEST(TrevalonJacobianTest, RotationModeScalesThePriorByTheReferenceDepth) {
  // The same geometry passes or fails depending on the mode's prior and gate only.
  Map map;
  Trevalon mapper(&map, nullptr, true, kOwner);
  KeyFrame current;
  current.setCameraModel(patch_tracker_test::pinholeCamera(640, 480, 500.0f));
  KeyFrame reference;
  reference.setCameraModel(current->cameraModel);
  reference.setCamFromWorld(SyntheticScene::poseAt(vec(0.5f, 0.0f, 0.0f)));
  // With a median depth of 2 the direct call below has to pass 1 / (2 * 2) = 0.25 as its depth
  // argument to reproduce what the member function works out from the reference.
  reference->sceneDepthMedian = 2.0f;
  const Vector3 point = vec(0.1f, 0.0f, 2.0f);
  // The exact projection for a camera at the origin: 320 + 500 * 0.1 / 2 = 345 in the row v = 240.
  // The measurement itself adds no error, so the result depends on the settings and the geometry
  // alone.
  const float pixel[2] = {320.0f + 500.0f * 0.1f / 2.0f, 240.0f};
  float error = 0.0f;
  mapper.jacobianTest(current, reference, point, pixel, false, error);
  float direct = 0.0f;
  jacobianTest(current, reference, point, pixel, mapper.jacobianTestSettings(false, 0.25), direct);
  // Exact equality is meant: the member function is expected to run the same computation with the
  // same settings, so not even rounding may differ.
  EXPECT_EQ(error, direct);
  float rotationError = 0.0f;
  mapper.jacobianTest(current, reference, point, pixel, true, rotationError);
  EXPECT_NE(rotationError, error);  // shift 0.8 instead of 0.85
}

// ---------------------------------------------------------------------------------------------
// Re-finding the map's points in a new key frame.

struct RefindFixture {
  // Declared before the mapper because members are built in order and destroyed in reverse: the
  // mapper takes the map's address and must not outlive it.
  Map map;
  Trevalon mapper{&map, nullptr, true, kOwner};
  // A fixed seed, so the descriptors and the distances between them are the same in every run.
  std::mt19937 random{3};
  // A focal length of 512 is a power of two, which keeps projections such as 512 * 0.625 = 320
  // exact in float. The border cases rely on landing exactly on a pixel edge.
  CameraModel_<float> camera = patch_tracker_test::pinholeCamera(640, 480, 512.0f);

  // Gives a key frame with a pose and a camera but no features, which is enough for an observer.
  // It is not added to the map here.
  KeyFrame keyFrameAt(const Vector3& centre) {
    KeyFrame frame;
    frame.setCamFromWorld(SyntheticScene::poseAt(centre));
    frame.setCameraModel(camera);
    return frame;
  }
  // Adds one point to the map together with an observation from each listed key frame, all
  // carrying the same descriptor. The measurements keep their default pixel, so tests built on
  // this may depend on observer poses and descriptors but not on where the observers saw the
  // point.
  MapPoint point(const Vector3& position, const std::vector<KeyFrame>& observers,
                 const std::vector<unsigned char>& descriptor) {
    MapPoint p;
    p.setWorldPos(position);
    MapWriter writer(map);
    writer.addMapPoints({p});
    for (const KeyFrame& observer : observers) {
      Measurement measurement;
      measurement.desc = descriptor;
      writer.addObservations({Observation{observer, p, measurement}});
    }
    // The handle refers to the same point the map holds, so a test can read fields such as
    // maxParallax through it after the mapper has changed them.
    return p;
  }
  // Only the camera is set. Callers add their features and then call finish() before they hand the
  // frame to the mapper; a pose is set where the default one is not wanted.
  slam_test::FeatureFrame newFrame() {
    slam_test::FeatureFrame frame;
    frame.frame.setCameraModel(camera);
    return frame;
  }
};

TEST(TrevalonFindMapPoints, EmptyMapGivesEmptyOutputsAndResetFlags) {
  RefindFixture fixture;
  slam_test::FeatureFrame frame = fixture.newFrame();
  frame.add(100.0f, 100.0f, slam_test::randomDescriptor(fixture.random));
  frame.add(200.0f, 100.0f, slam_test::randomDescriptor(fixture.random));
  frame.finish();
  // The three outputs start with the wrong sizes and with every flag true, so leftovers would
  // show. The call must clear the two lists and give the flags one false entry for each of the
  // frame's two features.
  std::vector<Observation> observations(3);
  std::vector<bool> flags(7, true);
  std::vector<std::pair<KeyFrame, Measurement>> references(2);
  EXPECT_EQ(fixture.mapper.findMapPointsInKeyFrame(frame.frame, observations, flags, references), 0);
  EXPECT_TRUE(observations.empty());
  EXPECT_TRUE(references.empty());
  EXPECT_EQ(flags, std::vector<bool>(2, false));
}

// The accepted image range is half open, with column 0 inside and column 640 outside, and the
// minimum depth of 0.001 is itself accepted. Each limit is tried with one value on either side or
// exactly on it.
TEST(TrevalonFindMapPoints, ImageBordersAndMinimumDepth) {
  RefindFixture fixture;
  // Stands 0.3 to the side of the new frame. The handle is shared by the cases, but each case adds
  // its own point to its own map.
  const KeyFrame observer = fixture.keyFrameAt(vec(0.3f, 0.0f, 0.0f));
  struct Case {
    const char* name;
    Vector3 position;
    // The column of the matching feature. At the borders it sits next to the projection rather
    // than on it, since 640 is not a pixel: 639 against a projection of 640, and 0.5 against 0.
    float featureX;
    bool found;
  };
  // f = 512 and cx = 320: x / z = +-0.625 lands exactly on u = 640 and u = 0.
  const Case cases[] = {
      {"u = width", vec(0.625f, 0.0f, 1.0f), 639.0f, false},
      {"u = 0", vec(-0.625f, 0.0f, 1.0f), 0.5f, true},
      {"depth 0.001", vec(0.0f, 0.0f, 0.001f), 320.0f, true},
      {"depth 0.0009", vec(0.0f, 0.0f, 0.0009f), 320.0f, false},
  };
  for (const Case& c : cases) {
    // A new map and mapper for each case, because a point left over from an earlier case could be
    // found by the next frame and change the count.
    RefindFixture local;
    const std::vector<unsigned char> descriptor = slam_test::randomDescriptor(local.random);
    const MapPoint point = local.point(c.position, {observer}, descriptor);
    slam_test::FeatureFrame frame = local.newFrame();
    frame.add(c.featureX, 240.0f, descriptor);
    // A decoy in the same column with an unrelated descriptor. The check on the column cannot tell
    // the two features apart, the check on the descriptor can.
    frame.add(c.featureX, 250.0f, slam_test::randomDescriptor(local.random));
    frame.finish();
    std::vector<Observation> observations;
    std::vector<bool> flags;
    std::vector<std::pair<KeyFrame, Measurement>> references;
    const int found =
        local.mapper.findMapPointsInKeyFrame(frame.frame, observations, flags, references);
    EXPECT_EQ(found, c.found ? 1 : 0) << c.name;
    // Observations and references are parallel lists, where entry i of one belongs to entry i of
    // the other, so their sizes must agree even when nothing is found.
    EXPECT_EQ(references.size(), observations.size()) << c.name;
    if (c.found && found == 1) {
      EXPECT_EQ(std::get<0>(observations[0]), frame.frame);
      EXPECT_EQ(std::get<1>(observations[0]), point);
      EXPECT_EQ(std::get<2>(observations[0]).desc, descriptor);
      EXPECT_EQ(std::get<2>(observations[0]).rootPos[0], c.featureX);
    }
  }
}

TEST(TrevalonFindMapPoints, ReferenceIsTheObservationOfLargestParallax) {
  RefindFixture fixture;
  slam_test::FeatureFrame frame = fixture.newFrame();
  // The new frame stands at the same centre as same1 and same2, so a point seen from either of
  // them has a viewing angle of zero between that view and the new one.
  frame.frame.setCamFromWorld(SyntheticScene::poseAt(vec(0.0f, 0.0f, 0.0f)));
  const KeyFrame same1 = fixture.keyFrameAt(vec(0.0f, 0.0f, 0.0f));
  const KeyFrame same2 = fixture.keyFrameAt(vec(0.0f, 0.0f, 0.0f));
  const KeyFrame near = fixture.keyFrameAt(vec(0.2f, 0.0f, 0.0f));
  const KeyFrame far = fixture.keyFrameAt(vec(0.6f, 0.0f, 0.0f));

  const auto d0 = slam_test::randomDescriptor(fixture.random);
  const auto d1 = slam_test::randomDescriptor(fixture.random);
  const auto d2 = slam_test::randomDescriptor(fixture.random);
  const auto d3 = slam_test::randomDescriptor(fixture.random);
  // Parallel views only; two equal angles; the largest angle wins; seen only by the frame.
  const MapPoint parallel = fixture.point(vec(-0.5f, 0.0f, 2.0f), {same1}, d0);
  // Both observers share one centre, so their angles are equal and only the order in which the map
  // lists them can decide.
  const MapPoint tie = fixture.point(vec(0.0f, -0.5f, 2.0f), {same1, same2}, d1);
  // Worked angles at this point: the ray to the origin leans atan(0.5 / 2) = 14.0 degrees, the one
  // to near atan(0.3 / 2) = 8.5 on the same side, and the one to far atan(0.1 / 2) = 2.9 on the
  // other side. The parallax is therefore about 5.5 degrees with near, 16.9 with far and 0 with
  // same1.
  const MapPoint widest = fixture.point(vec(0.5f, 0.0f, 2.0f), {near, far, same1}, d2);
  const MapPoint alone = fixture.point(vec(0.0f, 0.5f, 2.0f), {frame.frame}, d3);
  fixture.mapper.recentPoints = {parallel, tie, widest};
  // The four points lie 0.5 off the axis at depth 2, so each projects 512 * 0.5 / 2 = 128 pixels
  // from the centre (320, 240). The features are placed exactly there.
  frame.add(320.0f - 128.0f, 240.0f, d0);
  frame.add(320.0f, 240.0f - 128.0f, d1);
  frame.add(320.0f + 128.0f, 240.0f, d2);
  frame.add(320.0f, 240.0f + 128.0f, d3);
  frame.finish();

  std::vector<Observation> observations;
  std::vector<bool> flags;
  std::vector<std::pair<KeyFrame, Measurement>> references;
  ASSERT_EQ(fixture.mapper.findMapPointsInKeyFrame(frame.frame, observations, flags, references), 4);
  ASSERT_EQ(references.size(), 4u);
  // Looks the reference up by point, as the order of the found observations is not part of what is
  // tested.
  auto referenceOf = [&](const MapPoint& point) {
    for (std::size_t i = 0; i < observations.size(); ++i) {
      if (std::get<1>(observations[i]) == point) return references[i];
    }
    // The fatal ASSERT macros need a function that returns void, so this lambda records a failure
    // and returns the first reference instead. That entry exists because the size was asserted to
    // be 4 above.
    ADD_FAILURE() << "point not found";
    return references[0];
  };
  EXPECT_EQ(referenceOf(parallel).first, same1);
  // The angle is zero, yet the stored value is 0.0001: a point with a reference view gets a small
  // positive parallax. The point without another view, checked further down, keeps 0.
  EXPECT_EQ(parallel->maxParallax, 0.0001f);
  // On a tie the first observation in the map's own order wins. That order is read from the map
  // here, since it need not be the order in which the observers were passed in.
  const KeyFrame earlier = MapReader(fixture.map).observationsOfPoint(tie).begin()->first;
  EXPECT_EQ(referenceOf(tie).first, earlier);
  EXPECT_EQ(referenceOf(widest).first, far);
  const float expected = rayAngleDegrees(widest.worldPos(), vec(0.0f, 0.0f, 0.0f),
                                         vec(0.6f, 0.0f, 0.0f));
  EXPECT_NEAR(widest->maxParallax, expected, 1e-3f);
  // When the new frame itself is the only observer there is no other view to refer to, so the
  // reference is the frame with an empty measurement: no descriptor and level 0.
  EXPECT_EQ(referenceOf(alone).first, frame.frame);
  EXPECT_TRUE(referenceOf(alone).second.desc.empty());
  EXPECT_EQ(referenceOf(alone).second.level, 0);
  EXPECT_EQ(alone->maxParallax, 0.0f);
  // Re-found points are no longer recent.
  EXPECT_TRUE(fixture.mapper.recentPoints.empty());
}

// The window's copy of a point decides the second chance: a point the tracker confirmed as an
// inlier is re-found on its last matched view even when no key-frame view of it matches.
TEST(TrevalonFindMapPoints, ConfirmedWindowPointIsReFoundOnItsLastMatchedView) {
  // Both runs are identical apart from confirmedInlier, so a difference in the result can come
  // from that flag alone.
  for (const bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed);
    Map map;
    SlidingWindow window(&map);
    Trevalon mapper(&map, &window, true, kOwner);
    std::mt19937 random(5);
    const CameraModel_<float> camera = patch_tracker_test::pinholeCamera(640, 480, 512.0f);
    KeyFrame observer;
    observer.setCamFromWorld(SyntheticScene::poseAt(vec(0.2f, 0.0f, 0.0f)));
    observer.setCameraModel(camera);
    const std::vector<unsigned char> viewed = slam_test::randomDescriptor(random);
    const std::vector<unsigned char> lastMatched = slam_test::randomDescriptor(random);
    // The two descriptors must be far apart. If they were similar, the feature would match the key
    // frame's view as well and the unconfirmed run would find the point too.
    ASSERT_GT(hammingDistance(viewed.data(), lastMatched.data(), static_cast<int>(viewed.size())),
              60);
    MapPoint point;
    point.setWorldPos(vec(0.0f, 0.0f, 2.0f));
    {
      // The block ends the writer before the window is filled from the map.
      MapWriter writer(map);
      writer.addKeyFrame(observer);
      writer.addMapPoints({point});
      Measurement measurement;
      measurement.desc = viewed;
      writer.addObservations({Observation{observer, point, measurement}});
    }
    // The window must take in the key frames first, as trackingPointOf looks up the window's own
    // copy of the map point and has none to return before that.
    window.useAllKeyFrames();
    std::shared_ptr<SDTrackingPoint> windowPoint;
    {
      MapReader reader(map);
      windowPoint = window.trackingPointOf(point);
    }
    ASSERT_NE(windowPoint, nullptr);
    windowPoint->confirmedInlier = confirmed;
    windowPoint->referenceObservation.descriptor = lastMatched;
    // Published after both fields are written, so the state made available to the mapper contains
    // the flag together with the descriptor.
    windowPoint->publish();

    slam_test::FeatureFrame frame;
    frame.frame.setCameraModel(camera);
    frame.frame.setCamFromWorld(SyntheticScene::poseAt(vec(0.0f, 0.0f, 0.0f)));
    // The point lies straight ahead of the new frame and projects to the image centre. The feature
    // there carries only the last matched descriptor, not the one stored with the key frame's
    // observation.
    frame.add(320.0f, 240.0f, lastMatched);
    frame.finish();
    std::vector<Observation> observations;
    std::vector<bool> flags;
    std::vector<std::pair<KeyFrame, Measurement>> references;
    EXPECT_EQ(mapper.findMapPointsInKeyFrame(frame.frame, observations, flags, references),
              confirmed ? 1 : 0);
    if (confirmed && observations.size() == 1) {
      EXPECT_EQ(std::get<1>(observations[0]), point);
      EXPECT_EQ(std::get<2>(observations[0]).desc, lastMatched);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The adjustment's gauge.

TEST(TrevalonSelectFixed, TwoSmallestErrorsOrTheFirstKeyFrameAndTheSmallest) {
  RefindFixture fixture;
  Trevalon& mapper = fixture.mapper;
  // Builds a key frame with a chosen reprojection error. Its single point lies 2 straight ahead
  // and projects to (320, 240), while the measurement is moved sideways by the given number of
  // pixels. With badPoint set, its one observation is of a bad point, which leaves no usable
  // error.
  auto withError = [&](float x, float error, bool badPoint = false) {
    KeyFrame frame = fixture.keyFrameAt(vec(x, 0.0f, 0.0f));
    MapPoint point;
    point.setWorldPos(vec(x, 0.0f, 2.0f));
    point->bad = badPoint;
    Measurement measurement;
    measurement.rootPos = TooN::makeVector(320.0f + error, 240.0f);
    MapWriter writer(fixture.map);
    writer.addMapPoints({point});
    writer.addObservations({Observation{frame, point, measurement}});
    // Every key frame starts out fixed, so the checks for a free key frame prove that the
    // selection clears the flag and does not merely leave it unset.
    frame.setFixed(true);
    return frame;
  };
  const KeyFrame first = withError(-1.0f, 0.5f);
  const KeyFrame a = withError(0.0f, 2.0f);
  const KeyFrame b = withError(1.0f, 1.0f);
  const KeyFrame c = withError(2.0f, 3.0f);
  const KeyFrame latest = withError(3.0f, 0.1f);
  const KeyFrame allBad = withError(4.0f, 0.0f, true);
  mapper.firstKeyFrame = first;
  mapper.latestKeyFrame = latest;

  // Without the first key frame in the window, the two smallest errors are fixed: 1 for b and 2
  // for a. The latest key frame has the smallest error of the four, 0.1, but is not a candidate.
  mapper.selectFixedKeyFrames({a, b, c, latest});
  EXPECT_TRUE(a.isFixed());
  EXPECT_TRUE(b.isFixed());
  EXPECT_FALSE(c.isFixed());
  EXPECT_FALSE(latest.isFixed());

  // With the first key frame present only one more is needed, so b with error 1 is fixed and a,
  // fixed by the previous call, must be released again.
  mapper.selectFixedKeyFrames({first, a, b, c, latest});
  EXPECT_TRUE(first.isFixed());  // left as it was
  EXPECT_TRUE(b.isFixed());
  EXPECT_FALSE(a.isFixed());
  EXPECT_FALSE(c.isFixed());
  EXPECT_FALSE(latest.isFixed());

  // A NaN error is never chosen, not even as the only candidate.
  mapper.selectFixedKeyFrames({allBad, latest});
  EXPECT_FALSE(allBad.isFixed());
  EXPECT_FALSE(latest.isFixed());

  // With nothing to choose beside the first key frame, the latest holds the gauge with it.
  for (const std::vector<KeyFrame>& window :
       {std::vector<KeyFrame>{first, latest}, std::vector<KeyFrame>{first, allBad, latest}}) {
    // Cleared before each call, so finding it fixed afterwards can only be the work of the
    // selection.
    latest.setFixed(false);
    mapper.selectFixedKeyFrames(window);
    EXPECT_TRUE(first.isFixed());
    EXPECT_TRUE(latest.isFixed()) << window.size();
  }
}

// ---------------------------------------------------------------------------------------------
// New points.

struct NewPointsFixture {
  // The points are spread over a wall at depth 5. Tests that need another depth replace the scene
  // before they make any frames from it.
  SyntheticScene scene = SyntheticScene::wall(12, 8, 0.35f, 5.0f, 0.5f);
  Map map;
  Trevalon mapper{&map, nullptr, true, kOwner};
};

// The neighbour is used when baseline divided by median depth is at least 0.02. With a median of
// 50.001 the ratio is 1 / 50.001 = 0.0199996, which is just too small.
TEST(TrevalonCreateNewPoints, BaselineGateIsInclusive) {
  struct Case {
    float median;
    bool used;
  };
  // The neighbour is 1 away: median 50 gives a ratio of exactly 0.02.
  const Case cases[] = {{50.0f, true}, {50.001f, false}};
  for (const Case& c : cases) {
    NewPointsFixture fixture;
    const KeyFrame neighbour = fixture.scene.frameAt(SyntheticScene::poseAt(vec(0.0f, 0.0f, 0.0f)));
    neighbour->sceneDepthMedian = c.median;
    // Only scene point 0 gets a map point. The neighbour becomes part of the map, but its other
    // features stay free and can be paired with the new frame's features.
    fixture.scene.seed(fixture.map, {neighbour}, {0});
    const KeyFrame frame = fixture.scene.frameAt(SyntheticScene::poseAt(vec(1.0f, 0.0f, 0.0f)));
    std::vector<MapPoint> points;
    std::vector<Observation> observations;
    fixture.mapper.createNewPoints(frame, points, observations);
    EXPECT_EQ(points.empty(), !c.used) << c.median;
    // Each created point is also entered in recentPoints, the set that cullRecentPoints works
    // through later; when nothing is created the set stays empty.
    EXPECT_EQ(fixture.mapper.recentPoints.size(), points.size());
  }
}

TEST(TrevalonCreateNewPoints, FeatureMatchedInTwoNeighboursIsOneCandidate) {
  NewPointsFixture fixture;
  // Depth 1 and baselines of 0.15: the shifted point reprojects inside the gate and the depth
  // is well enough constrained for the rank.
  fixture.scene = SyntheticScene::wall(12, 8, 0.07f, 1.0f, 0.15f, 0.1f);
  fixture.mapper.initialized = true;
  const KeyFrame left = fixture.scene.frameAt(SyntheticScene::poseAt(vec(0.0f, 0.0f, 0.0f)));
  const KeyFrame right = fixture.scene.frameAt(SyntheticScene::poseAt(vec(0.3f, 0.0f, 0.0f)));
  fixture.scene.seed(fixture.map, {left, right}, {0});
  // Filled by frameAt with the scene index behind each feature, which lets the later steps pick a
  // feature by the scene point it shows.
  std::vector<int> pointOfFeature;
  const KeyFrame frame =
      fixture.scene.frameAt(SyntheticScene::poseAt(vec(0.15f, 0.0f, 0.0f)), &pointOfFeature);
  std::vector<MapPoint> points;
  std::vector<Observation> observations;
  fixture.mapper.createNewPoints(frame, points, observations);
  ASSERT_FALSE(points.empty());
  int initialised = 0;
  for (const MapPoint& point : points) {
    int seen = 0;
    for (const Observation& observation : observations) {
      if (std::get<1>(observation) == point) ++seen;
    }
    // A candidate holds at most one observation from the new key frame and one from each of the
    // two neighbours. More would mean that a feature had been paired twice in the same neighbour.
    EXPECT_LE(seen, 3);
    if (point->isInitialized) ++initialised;
  }
  // Points seen by both neighbours have three triples: the new key frame's first.
  ASSERT_GE(observations.size(), 3u);
  EXPECT_EQ(std::get<0>(observations[0]), frame);
  EXPECT_EQ(std::get<1>(observations[1]), std::get<1>(observations[0]));
  EXPECT_EQ(std::get<1>(observations[2]), std::get<1>(observations[0]));
  EXPECT_GT(initialised, 0);
  // True positions come back.
  for (const MapPoint& point : points) {
    // The created points do not say which scene point they came from, so each is compared with the
    // nearest true position and must lie within 1e-2 of it, at a wall depth of about 1.
    float best = 1e9f;
    for (const Vector3& truth : fixture.scene.points) {
      best = std::min(best, TooN::norm(truth - point.worldPos()));
    }
    EXPECT_LT(best, 1e-2f);
  }
  // Features that re-found map points make no second point. The one left free is not scene
  // point 0, whose features in the neighbours already measure its map point.
  std::vector<bool> refound(frame->features.size(), true);
  const std::size_t free = pointOfFeature[0] == 0 ? 1 : 0;
  // One flag per feature of the new key frame, where true means the feature already measures a map
  // point. With every other feature blocked, exactly one point can come out.
  refound[free] = false;
  fixture.mapper.createNewPoints(frame, points, observations, refound);
  // The same output vectors are passed in again without being cleared. A size of 1 therefore also
  // shows that the call replaces their contents instead of appending to them.
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(std::get<2>(observations[0]).rootPos[0], frame->features[free].coordsPixel[0]);
  // Nor does a free feature whose partners in the neighbours measure a point already.
  const auto seeded = std::find(pointOfFeature.begin(), pointOfFeature.end(), 0);
  ASSERT_NE(seeded, pointOfFeature.end());
  refound.assign(frame->features.size(), true);
  // Now the only free feature is the one showing scene point 0. The neighbours' features for it
  // already belong to the seeded map point, and making a second point from them would split one
  // scene point in two.
  refound[static_cast<std::size_t>(seeded - pointOfFeature.begin())] = false;
  fixture.mapper.createNewPoints(frame, points, observations, refound);
  EXPECT_TRUE(points.empty());
}

TEST(TrevalonCreateNewPoints, FailedJacobianTestsLeaveThePointsUninitialised) {
  NewPointsFixture fixture;
  // An error that is not negative cannot pass a gate of -1, so the test fails in both modes. The
  // values are set on this mapper's own configuration and do not touch other tests.
  fixture.mapper.config.JACOBIAN_THRESHOLD_INITPT = -1.0;
  fixture.mapper.config.JACOBIAN_THRESHOLD_ROTPT = -1.0;
  const KeyFrame left = fixture.scene.frameAt(SyntheticScene::poseAt(vec(0.0f, 0.0f, 0.0f)));
  fixture.scene.seed(fixture.map, {left}, {0});
  const KeyFrame frame = fixture.scene.frameAt(SyntheticScene::poseAt(vec(0.5f, 0.0f, 0.0f)));
  std::vector<MapPoint> points;
  std::vector<Observation> observations;
  fixture.mapper.createNewPoints(frame, points, observations);
  ASSERT_FALSE(points.empty());
  for (const MapPoint& point : points) {
    EXPECT_FALSE(point->isInitialized);
    // Failing the Jacobian test does not discard the point: it is still created, with its parallax
    // recorded, and waits for a further view to promote it.
    EXPECT_GT(point->maxParallax, 0.0f);
  }
}

TEST(TrevalonCreateNewPoints, NoNeighbourOrTooLargeAnErrorGivesNothing) {
  NewPointsFixture fixture;
  const KeyFrame frame = fixture.scene.frameAt(SyntheticScene::poseAt(vec(0.5f, 0.0f, 0.0f)));
  // The outputs hold two stale entries each, which the call has to drop even though the empty map
  // offers no neighbour at all.
  std::vector<MapPoint> points(2);
  std::vector<Observation> observations(2);
  fixture.mapper.createNewPoints(frame, points, observations);
  EXPECT_TRUE(points.empty());
  EXPECT_TRUE(observations.empty());

  // A neighbour whose features sit 8 px lower than the truth: squared error above 36.
  const KeyFrame left = fixture.scene.frameAt(SyntheticScene::poseAt(vec(0.0f, 0.0f, 0.0f)));
  // The cameras are displaced horizontally, so a vertical offset of 16 rows cannot be explained by
  // any choice of depth and remains as reprojection error. It is applied before the key frame is
  // seeded into the map.
  for (InterestPoint& feature : left->features) feature.coordsPixel[1] += 16.0f;
  fixture.scene.seed(fixture.map, {left}, {0});
  fixture.mapper.createNewPoints(frame, points, observations);
  EXPECT_TRUE(points.empty());
  // The same pair succeeds once the threshold is raised. That shows it was the reprojection gate
  // that stopped it above, and not a failed match or a rejected neighbour.
  fixture.mapper.config.MAPPING_TRIANG_REPROJ_THRESHOLD = 1000.0;
  fixture.mapper.createNewPoints(frame, points, observations);
  EXPECT_FALSE(points.empty());
}

// The reprojection gate at exactly 36.0 (kept) and the next float above it (dropped). One
// feature in each of two key frames; the new key frame's feature sits lower than the truth, an
// offset no depth explains, near the top edge where floats are fine enough to give 36.0
// exactly. The neighbour's camera has half the focal length, so the new view holds the larger
// error.
TEST(TrevalonCreateNewPoints, ReprojectionGateKeepsExactlyThirtySix) {
  // Makes a key frame with one feature at the exact projection of the given point. Both frames get
  // the same image size, a single level with scale 1 and the same descriptor, so their two
  // features match each other.
  auto keyFrameAt = [](float x, float focal, const TooN::Vector<3, float>& world) {
    KeyFrame frame;
    frame.setCamFromWorld(SyntheticScene::poseAt(vec(x, 0.0f, 0.0f)));
    CameraModel_<float> camera;
    camera.setIntrinsics(640, 480, {focal, focal, 320.0f, 240.0f}, 0);
    frame.setCameraModel(camera);
    frame->levels.resize(1);
    frame->levels[0].im = Layer<unsigned char>(640, 480);
    frame->levels[0].scaleFactors = {1.0f, 1.0f};
    const Vector3 inCamera = frame.camFromWorld() * world;
    CameraModel_<float>::Vector2 pixel;
    camera.projectPoint(CameraModel_<float>::Vector3(inCamera[0], inCamera[1], inCamera[2]), pixel);
    InterestPoint feature;
    feature.coordsPixel = {pixel.x(), pixel.y()};
    feature.response = 1.0;
    frame->features.push_back(feature);
    frame->descriptors = Layer<unsigned char>(32, 1);
    // The cast wraps modulo 256, for example 37 * 7 + 5 = 264 becomes 8. The pattern itself does
    // not matter as long as both key frames receive the same one, which gives a descriptor
    // distance of zero.
    for (int b = 0; b < 32; ++b) frame->descriptors.row(0)[b] = static_cast<unsigned char>(37 * b + 5);
    frame.rebuildFeaturePoints(480);
    frame->sceneDepthMedian = 4.0f;
    return frame;
  };
  // In the new view this projects to the row 240 - 500 * 1.8 / 4 = 15, and in the neighbour with
  // half the focal length to 240 - 250 * 1.8 / 4 = 127.5. The baseline of 0.6 against a depth of 4
  // gives a ratio of 0.15, well above the 0.02 gate.
  const Vector3 world = vec(0.3f, -1.8f, 4.0f);
  const KeyFrame neighbour = keyFrameAt(0.0f, 250.0f, world);
  const KeyFrame frame = keyFrameAt(0.6f, 500.0f, world);
  // A reference into the key frame's own feature, so assigning to v changes what both measure and
  // createNewPoints read.
  float& v = frame->features[0].coordsPixel[1];
  const float trueV = v;
  ASSERT_GT(trueV, 12.0f);
  ASSERT_LT(trueV, 16.0f);
  // Searches rows 1 to 5, that is 14 to 10 pixels away from the true row 15, for neighbouring
  // floats between which the squared error crosses 36.
  const two_view_test::Straddle found =
      two_view_test::straddle(trueV - 14.0f, trueV - 10.0f, 36.0f, [&](float y) {
        v = y;
        return two_view_test::measure(neighbour, frame, 0, 0).error;
      });
  // The boundary case is meaningful only if some float gives exactly 36, since that alone tells an
  // inclusive comparison from a strict one.
  ASSERT_EQ(found.valueAtOrAbove, 36.0f);
  ASSERT_LT(found.valueAbove, 36.01f);
  struct Case {
    float y;
    bool kept;
  };
  for (const Case& c : {Case{found.atOrAbove, true}, Case{found.above, false}}) {
    // The search wrote its probes through the same reference and left v at the last one tried, so
    // the wanted row has to be set again for each case.
    v = c.y;
    SCOPED_TRACE(two_view_test::measure(neighbour, frame, 0, 0).error);
    Map map;
    Trevalon mapper(&map, nullptr, true, kOwner);
    MapWriter(map).addKeyFrame(neighbour);
    std::vector<MapPoint> points;
    std::vector<Observation> observations;
    mapper.createNewPoints(frame, points, observations);
    ASSERT_EQ(points.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      // Compared without tolerance, because the mapper is expected to triangulate the pair with
      // the same arithmetic as the measuring helper.
      EXPECT_EQ(points[0].worldPos(), two_view_test::measure(neighbour, frame, 0, 0).world);
    }
  }
}

TEST(TrevalonCreateNewPoints, CrowdedCandidatesKeepTheBetterOne) {
  // One candidate: its column offset in pixels, whether it is initialised, its number of
  // observations and the response of its feature.
  struct Shape {
    float x;
    bool initialized;
    int observations;
    float response;
  };
  struct Case {
    const char* name;
    std::vector<Shape> candidates;
    std::vector<int> kept;
  };
  // An initialised candidate beats an uninitialised one, even one with five observations and a
  // response of 9. Between candidates of equal standing the one with fewer observations loses;
  // with equal counts the weaker response loses, and if that is equal too, the one with the
  // smaller index.
  const Case cases[] = {
      {"fewer observations go", {{0, false, 2, 1}, {5, false, 3, 1}}, {1}},
      {"fewer observations go, later", {{0, false, 3, 1}, {5, false, 2, 1}}, {0}},
      {"equal: the smaller index goes", {{0, true, 2, 1}, {5, true, 2, 1}}, {1}},
      {"equal: the weaker response goes", {{0, true, 2, 2}, {5, true, 2, 1}}, {0}},
      {"the uninitialised one goes", {{0, false, 5, 9}, {5, true, 1, 1}}, {1}},
      {"far enough apart", {{0, false, 2, 1}, {5.34f, false, 3, 1}}, {0, 1}},
      // B loses to A and C to B, judged on the unpruned map.
      {"chain", {{0, true, 2, 3}, {4, true, 2, 2}, {8, true, 2, 1}}, {0}},
  };
  for (const Case& c : cases) {
    PointCandidateMap candidates;
    for (std::size_t i = 0; i < c.candidates.size(); ++i) {
      const Shape& shape = c.candidates[i];
      // The keys are spaced by ten so that they differ from positions in the list; dividing by ten
      // below recovers the position.
      PointCandidate& candidate = pointCandidateAt(candidates, static_cast<int>(i) * 10);
      candidate.measurement.rootPos = TooN::makeVector(100.0f + shape.x, 50.0f);
      candidate.point->isInitialized = shape.initialized;
      // Only the number of observations counts in the comparison, so default entries are enough.
      candidate.observations.resize(static_cast<std::size_t>(shape.observations));
      candidate.response = shape.response;
    }
    const float radius = static_cast<float>(5.3333333333);
    // The radius is passed squared, about 28.44. A gap of 5 gives 25 and is crowded, while 5.34
    // gives about 28.52 and is not. In the chain case the outer two are 8 apart, 64 squared, so
    // the third candidate can only lose to the middle one.
    removeCrowdedCandidates(candidates, radius * radius);
    std::vector<int> kept;
    for (const auto& [index, candidate] : candidates) kept.push_back(index / 10);
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

TEST(TrevalonCreateNewPoints, ViewpointRankingKeepsEqualScoresInMapOrder) {
  NewPointsFixture fixture;
  const KeyFrame frame = fixture.scene.frameAt(SyntheticScene::poseAt(vec(0.0f, 0.0f, 0.0f)));
  std::vector<KeyFrame> frames;
  // Mirror pairs score the same.
  for (const float x : {1.0f, -1.0f, 0.5f, -0.5f, 3.0f}) {
    frames.push_back(fixture.scene.frameAt(SyntheticScene::poseAt(vec(x, 0.0f, 0.0f))));
  }
  // The order of this list is the order in which the key frames enter the map, and it decides
  // between the mirror pairs.
  fixture.scene.seed(fixture.map, frames, {0});
  std::vector<KeyFrame> ranked;
  // Five key frames are in the map and four are asked for, so the farthest one, at 3, drops out.
  // The nearest pair at 0.5 comes before the pair at 1.
  fixture.mapper.viewNeighbourKeyFrames(ranked, frame, 4, {});
  ASSERT_EQ(ranked.size(), 4u);
  EXPECT_EQ(ranked[0], frames[2]);
  EXPECT_EQ(ranked[1], frames[3]);
  EXPECT_EQ(ranked[2], frames[0]);
  EXPECT_EQ(ranked[3], frames[1]);
  // The last argument excludes key frames. Five less the excluded one leaves four although ten
  // were allowed, and the result replaces the old list instead of extending it.
  fixture.mapper.viewNeighbourKeyFrames(ranked, frame, 10, {frames[2]});
  EXPECT_EQ(ranked.size(), 4u);
  EXPECT_EQ(ranked[0], frames[3]);
}

// ---------------------------------------------------------------------------------------------
// Local adjustment, bad points and redundant key frames.

struct AdjustmentFixture {
  SyntheticScene scene = SyntheticScene::wall(14, 9, 0.3f, 5.0f, 1.5f);
  Map map;
  Trevalon mapper{&map, nullptr, true, kOwner};
  std::vector<KeyFrame> frames;
  std::vector<MapPoint> points;
  // Counts the calls of the map info callback, which is how the tests notice that a summary was
  // sent.
  int summaries = 0;

  // Places the key frames 0.4 apart, so the default of eight spans 0 to 2.8 along the wall, and
  // seeds every scene point into the map.
  explicit AdjustmentFixture(int count = 8) {
    for (int i = 0; i < count; ++i) {
      frames.push_back(scene.frameAt(
          SyntheticScene::poseAt(vec(0.4f * static_cast<float>(i), 0.0f, 0.0f))));
    }
    // Entry i belongs to scene point i. An entry can be null, which the tests that walk the whole
    // list have to allow for.
    points = scene.seed(map, frames, scene.allIndexes());
    mapper.firstKeyFrame = frames.front();
    mapper.latestKeyFrame = frames.back();
    // The callback captures this, so the fixture has to stay where it was built for as long as its
    // mapper may call back. Copying or moving it would leave the captured pointer behind.
    mapper.setMapInfoCallback([this](CachedMapInfo&) { ++summaries; });
  }
};

TEST(TrevalonBundleAdjustLocal, WindowFixedKeyFramesAndRevision) {
  AdjustmentFixture fixture;
  const KeyFrame& newest = fixture.frames.back();
  const std::vector<KeyFrame> window = MapReader(fixture.map).covisibleKeyFrames(newest, 5, false);
  ASSERT_EQ(window.size(), 5u);
  // Disturb a window key frame; key frames outside the window must not move at all.
  std::vector<TooN::SE3<float>> before;
  for (const KeyFrame& frame : fixture.frames) before.push_back(frame.camFromWorld());
  const KeyFrame& moved = window.back();
  // A small left-multiplied motion, 0.01 in x and y and a turn of 0.002, that gives the adjustment
  // an error to work on. The saved poses were taken before it.
  moved.setCamFromWorld(TooN::SE3<float>(TooN::makeVector(0.01f, -0.01f, 0.0f, 0.0f, 0.002f, 0.0f)) *
                        moved.camFromWorld());
  const int revision = MapReader(fixture.map).revision();
  fixture.mapper.bundleAdjustLocalWindow(newest);
  EXPECT_GT(MapReader(fixture.map).revision(), revision);
  EXPECT_TRUE(fixture.frames.front().isFixed());
  int fixedInWindow = 0;
  for (const KeyFrame& frame : window) fixedInWindow += frame.isFixed() ? 1 : 0;
  // The first key frame is not in the window: it and two window key frames are fixed.
  EXPECT_EQ(fixedInWindow, 2);
  EXPECT_FALSE(newest.isFixed());
  for (std::size_t i = 0; i < fixture.frames.size(); ++i) {
    const KeyFrame& frame = fixture.frames[i];
    // The window list does not contain the newest key frame itself, so it is added by hand to the
    // set that is allowed to move.
    const bool inWindow = std::find(window.begin(), window.end(), frame) != window.end() ||
                          frame == newest;
    if (!inWindow || frame.isFixed()) {
      // Should the disturbed key frame be one of the fixed ones, its saved pose is out of date, so
      // the comparison uses the pose it has now. The others must match their saved pose exactly,
      // with no tolerance.
      const TooN::SE3<float> pose = frame == moved ? moved.camFromWorld() : before[i];
      EXPECT_EQ(TooN::norm(frame.camFromWorld().ln() - pose.ln()), 0.0f) << i;
    }
  }
  // No outlier in a consistent scene: a summary, no pending bad points.
  EXPECT_EQ(fixture.summaries, 1);
  EXPECT_FALSE(MapReader(fixture.map).pointsChanged());
  EXPECT_EQ(fixture.mapper.initializedPointThreshold, 50);

  // Once initialised the fixed flags stay as they stand.
  fixture.mapper.initialized = true;
  for (const KeyFrame& frame : fixture.frames) frame.setFixed(false);
  // An arrangement the selection would not have made: just one fixed key frame, in the middle of
  // the path. Finding it unchanged shows that the selection is skipped after initialisation.
  fixture.frames[3].setFixed(true);
  fixture.mapper.bundleAdjustLocalWindow(newest);
  for (std::size_t i = 0; i < fixture.frames.size(); ++i) {
    EXPECT_EQ(fixture.frames[i].isFixed(), i == 3) << i;
  }
}

// The first adjuster run (initialised points and key frames) bumps the revision; the second
// (uninitialised points alone) moves points but bumps nothing, so one call is one revision.
TEST(TrevalonBundleAdjustLocal, OneRevisionPerCallWhateverTheSecondRunMoves) {
  for (const int uninitialised : {0, 12}) {
    SCOPED_TRACE(uninitialised);
    AdjustmentFixture fixture;
    std::vector<MapPoint> moved;
    for (const MapPoint& point : fixture.points) {
      // Skips null entries and stops collecting once the wanted number is reached. For the run
      // with 0 the sizes are equal from the start, so no point is touched.
      if (point.get() == nullptr || static_cast<int>(moved.size()) == uninitialised) continue;
      if (MapReader(fixture.map).observationsOfPoint(point).size() < 3) continue;
      point->isInitialized = false;
      // Moved 0.05 deeper than the truth, which gives the run over uninitialised points something
      // to correct and makes a change of position measurable.
      point.setWorldPos(point.worldPos() + vec(0.0f, 0.0f, 0.05f));
      moved.push_back(point);
    }
    ASSERT_EQ(static_cast<int>(moved.size()), uninitialised);
    std::vector<Vector3> before;
    for (const MapPoint& point : moved) before.push_back(point.worldPos());
    const int revision = MapReader(fixture.map).revision();
    fixture.mapper.bundleAdjustLocalWindow(fixture.frames.back());
    // Exactly one more, not merely larger: a second increase would mean that the run over the
    // uninitialised points had been counted too.
    EXPECT_EQ(MapReader(fixture.map).revision(), revision + 1);
    int changed = 0;
    for (std::size_t i = 0; i < moved.size(); ++i) {
      changed += moved[i].worldPos() == before[i] ? 0 : 1;
    }
    if (uninitialised > 0) {
      EXPECT_GT(changed, 0);
    }
  }
}

TEST(TrevalonBundleAdjustLocal, RemovedKeyFrameDoesNothing) {
  AdjustmentFixture fixture;
  // This key frame sees the wall but is not added to the map. The adjustment must notice that and
  // leave without a new revision or a summary.
  const KeyFrame stranger = fixture.scene.frameAt(SyntheticScene::poseAt(vec(0.1f, 0.0f, 0.0f)));
  const int revision = MapReader(fixture.map).revision();
  fixture.mapper.bundleAdjustLocalWindow(stranger);
  EXPECT_EQ(MapReader(fixture.map).revision(), revision);
  EXPECT_EQ(fixture.summaries, 0);
}

TEST(TrevalonBundleAdjustLocal, InitialisationNeedsFineCoarseAndTotalCounts) {
  struct Case {
    int fine;
    int coarse;
    bool initialised;
  };
  // The totals are 51, 70, 50 and 41. 40 + 11 passes, and one coarse point fewer, 40 + 10 = 50,
  // does not. A large total is not enough either: 10 + 60 fails because it has too few fine
  // points.
  const Case cases[] = {{40, 11, true}, {10, 60, false}, {40, 10, false}, {30, 11, false}};
  for (const Case& c : cases) {
    SyntheticScene scene = SyntheticScene::wall(14, 14, 0.25f, 5.0f, 0.2f);
    int fine = 0;
    int coarse = 0;
    std::vector<int> listed;
    for (std::size_t i = 0; i < scene.points.size(); ++i) {
      // Takes points in scene order until each quota is full. Levels 0 and 1 count as fine and
      // higher levels as coarse; points beyond the quotas stay out of the map.
      if (scene.levels[i] <= 1 && fine < c.fine) {
        ++fine;
        listed.push_back(static_cast<int>(i));
      } else if (scene.levels[i] > 1 && coarse < c.coarse) {
        ++coarse;
        listed.push_back(static_cast<int>(i));
      }
    }
    // The scene has to contain enough points of each kind, otherwise the case would run with
    // smaller counts than it states.
    ASSERT_EQ(fine, c.fine);
    ASSERT_EQ(coarse, c.coarse);
    Map map;
    Trevalon mapper(&map, nullptr, true, kOwner);
    const KeyFrame a = scene.frameAt(SyntheticScene::poseAt(vec(0.0f, 0.0f, 0.0f)));
    const KeyFrame b = scene.frameAt(SyntheticScene::poseAt(vec(0.4f, 0.0f, 0.0f)));
    scene.seed(map, {a, b}, listed);
    mapper.firstKeyFrame = a;
    mapper.latestKeyFrame = b;
    // Set to a value other than 50, so that the 50 expected below has to come from the adjustment,
    // which writes it whether or not the mapper became initialised.
    mapper.initializedPointThreshold = 35;
    mapper.bundleAdjustLocalWindow(b);
    EXPECT_EQ(mapper.initialized.load(), c.initialised) << c.fine << " + " << c.coarse;
    EXPECT_EQ(mapper.initializedPointThreshold, 50);
  }
}

TEST(TrevalonHandleBadPoints, RemovesFlaggedPointsOrOnlyRefreshesTheSummary) {
  AdjustmentFixture fixture(3);
  // Flag set, nothing bad: only the summary; the flag stays and the queued outlier waits.
  {
    MapWriter writer(fixture.map);
    // Queues the removal of one observation without marking any point bad. Only a pass that
    // actually removes points works this queue off.
    writer.addOutlierObservation(fixture.frames[1], fixture.points[0]);
    writer.setPointsChanged();
  }
  fixture.mapper.handleBadPoints();
  EXPECT_EQ(fixture.summaries, 1);
  EXPECT_TRUE(MapReader(fixture.map).pointsChanged());
  EXPECT_TRUE(MapReader(fixture.map).hasMeasurement(fixture.points[0], fixture.frames[1]));

  const int before = pointCount(fixture.map);
  // The changed flag is still set from the first call, so marking this one point bad is enough to
  // trigger a full pass. It removes the point, works off the queued outlier, clears the flag and
  // drops the point from recentPoints, while the healthy recent point stays.
  fixture.points[5]->bad = true;
  fixture.mapper.recentPoints = {fixture.points[5], fixture.points[6]};
  fixture.mapper.handleBadPoints();
  EXPECT_EQ(fixture.summaries, 2);
  EXPECT_EQ(pointCount(fixture.map), before - 1);
  EXPECT_FALSE(MapReader(fixture.map).pointsChanged());
  EXPECT_FALSE(MapReader(fixture.map).hasMeasurement(fixture.points[0], fixture.frames[1]));
  EXPECT_EQ(fixture.mapper.recentPoints, std::set<MapPoint>{fixture.points[6]});

  // Flag clear: nothing at all.
  fixture.mapper.handleBadPoints();
  EXPECT_EQ(fixture.summaries, 2);
}

// Key frames observing points by hand: each point's observers at one level.
struct RedundancyFixture {
  Map map;
  Trevalon mapper{&map, nullptr, true, kOwner};
  std::vector<KeyFrame> frames;

  // Creates the key frame but does not put it in the map; that happens when observed() first names
  // it as an observer, or by an explicit addKeyFrame.
  KeyFrame addFrame() {
    KeyFrame frame;
    frame.setCameraModel(patch_tracker_test::pinholeCamera(640, 480, 500.0f));
    frames.push_back(frame);
    return frame;
  }
  // Adds a point seen by all the given key frames at one level. Key frames and point go in before
  // the observations that link them.
  MapPoint observed(const std::vector<KeyFrame>& observers, int level = 0) {
    MapPoint point;
    std::vector<Observation> observations;
    for (const KeyFrame& observer : observers) {
      Measurement measurement;
      measurement.level = level;
      observations.emplace_back(observer, point, measurement);
    }
    MapWriter writer(map);
    for (const KeyFrame& observer : observers) {
      // The same key frame usually observes several points, so it is looked up first and added
      // only once. The map therefore lists key frames in the order of their first observation.
      if (std::find(writer.keyFrames().begin(), writer.keyFrames().end(), observer) ==
          writer.keyFrames().end()) {
        writer.addKeyFrame(observer);
      }
    }
    writer.addMapPoints({point});
    writer.addObservations(observations);
    return point;
  }
};

TEST(TrevalonRedundantKeyFrames, ScoresAboveThreeQuartersAreRemoved) {
  struct Case {
    int redundant;  // of 4 points of the candidate
    bool removed;
  };
  for (const Case c : {Case{4, true}, Case{3, false}}) {
    RedundancyFixture fixture;
    const KeyFrame first = fixture.addFrame();
    const KeyFrame latest = fixture.addFrame();
    const KeyFrame candidate = fixture.addFrame();
    const KeyFrame o1 = fixture.addFrame();
    const KeyFrame o2 = fixture.addFrame();
    const KeyFrame o3 = fixture.addFrame();
    fixture.mapper.firstKeyFrame = first;
    fixture.mapper.latestKeyFrame = latest;
    fixture.observed({first, latest});
    for (int i = 0; i < 4; ++i) {
      if (i < c.redundant) {
        fixture.observed({candidate, o1, o2, o3});
      } else {
        fixture.observed({candidate, o1, o2, o3}, 0);
        // One observer at another level does not count.
        MapWriter writer(fixture.map);
        // Takes the point that observed() has just added, which relies on new points being placed
        // at the end of the map's list.
        const MapPoint point = writer.mapPoints().back();
        // The third observer is replaced by one at level 2. The point then has only two other
        // observers at the candidate's level, so it no longer counts as redundant.
        writer.removeObservations({{o3, point}});
        Measurement coarse;
        coarse.level = 2;
        writer.addObservations({Observation{o3, point, coarse}});
      }
    }
    // Two private points for each helper keep it below the limit: at most 4 of its 6 points are
    // redundant, about 0.67. Without them the helpers could score as high as the candidate and be
    // removed as well.
    for (const KeyFrame& observer : {o1, o2, o3}) {
      fixture.observed({observer});
      fixture.observed({observer});
    }
    // The scores are computed while a reader is held, and the lambda ends that reader before
    // removeRedundantKeyFrames runs. Six key frames less the first and the latest leave four
    // records.
    const std::vector<std::pair<float, KeyFrame>> scores = [&] {
      MapReader reader(fixture.map);
      return fixture.mapper.redundancyScores();
    }();
    ASSERT_EQ(scores.size(), 4u);
    EXPECT_EQ(scores[0].second, candidate);
    EXPECT_EQ(scores[0].first, static_cast<float>(c.redundant) / 4.0f);
    fixture.mapper.removeRedundantKeyFrames();
    // Three of four points give exactly 0.75, which is not enough: the score has to be greater
    // than the limit, so only 4 / 4 leads to removal.
    EXPECT_EQ(MapReader(fixture.map).hasKeyFrame(candidate), !c.removed);
    EXPECT_EQ(keyFrameCount(fixture.map), c.removed ? 5 : 6);
  }
}

TEST(TrevalonRedundantKeyFrames, OverTheLimitRemovesOneBestScoringKeyFrame) {
  RedundancyFixture fixture;
  const KeyFrame first = fixture.addFrame();
  const KeyFrame latest = fixture.addFrame();
  std::vector<KeyFrame> others;
  // 997 key frames plus the first, the latest and the empty one added below make 1000, one more
  // than the 999 at which removal by count stops.
  for (int i = 0; i < 997; ++i) others.push_back(fixture.addFrame());
  fixture.mapper.firstKeyFrame = first;
  fixture.mapper.latestKeyFrame = latest;
  std::vector<KeyFrame> everyone = others;
  everyone.push_back(first);
  everyone.push_back(latest);
  fixture.observed(everyone);  // the one shared point: redundant for all
  for (const KeyFrame& frame : others) {
    // With four points of its own and the one shared point, each of these key frames scores 1 / 5
    // = 0.2, far below the 0.75 that would remove it without the count limit.
    for (int k = 0; k < 4; ++k) fixture.observed({frame});
  }
  // A key frame without observations scores 0 (and is the first record).
  const KeyFrame empty = fixture.addFrame();
  MapWriter(fixture.map).addKeyFrame(empty);
  ASSERT_EQ(keyFrameCount(fixture.map), 1000);
  std::vector<KeyFrame> order;
  {
    MapReader reader(fixture.map);
    for (const auto& [score, frame] : fixture.mapper.redundancyScores()) {
      if (frame == empty) {
        EXPECT_EQ(score, 0.0f);
      } else {
        EXPECT_FLOAT_EQ(score, 0.2f);
        // Many key frames tie at 0.2, so which of them comes first is recorded here instead of
        // assumed; the first one recorded is the one that must go.
        order.push_back(frame);
      }
    }
  }
  fixture.mapper.removeRedundantKeyFrames();
  // 1000 > 999: the first 0.2 goes; then 0.2 is no reason to go on.
  EXPECT_EQ(keyFrameCount(fixture.map), 999);
  MapReader reader(fixture.map);
  EXPECT_FALSE(reader.hasKeyFrame(order[0]));
  EXPECT_TRUE(reader.hasKeyFrame(order[1]));
}

TEST(TrevalonRedundantKeyFrames, FirstLatestAndFixedAreNeverRemoved) {
  RedundancyFixture fixture;
  const KeyFrame first = fixture.addFrame();
  const KeyFrame latest = fixture.addFrame();
  std::vector<KeyFrame> all = {first, latest};
  for (int i = 0; i < 1000; ++i) {
    const KeyFrame frame = fixture.addFrame();
    // A fixed key frame holds the gauge of the adjustment, so it is protected even though the map,
    // at 1002 key frames, is above the limit.
    frame.setFixed(true);
    all.push_back(frame);
  }
  fixture.mapper.firstKeyFrame = first;
  fixture.mapper.latestKeyFrame = latest;
  // Three points shared by everyone make each key frame fully redundant by score, so nothing but
  // the protection can keep them.
  for (int k = 0; k < 3; ++k) fixture.observed(all);
  fixture.mapper.removeRedundantKeyFrames();
  EXPECT_EQ(keyFrameCount(fixture.map), 1002);
}

// ---------------------------------------------------------------------------------------------
// Novelty and insertion.

TEST(TrevalonInsertion, NoveltyByDistanceAndDirection) {
  // Below about 1 % of the depth a frame is not novel, however far it is turned. At 5 % the turn
  // decides: 15 degrees is more than a sixth of the field of view, the limit after initialisation,
  // but less than the third required before it. At 20 % the distance alone suffices.
  struct Case {
    const char* name;
    Vector3 centre;
    float yaw;
    bool initialized;
    bool novel;
  };
  // The key frame in the map sits at the origin with median depth 1; the field of view is
  // about 65 degrees, a third 21.7 and a sixth 10.9.
  const Case cases[] = {
      {"0.5 % away, turned away", vec(0.005f, 0.0f, 0.0f), 120.0f, false, false},
      {"0.5 % away, initialised", vec(0.0f, 0.005f, 0.0f), 90.0f, true, false},
      {"5 % away, 15 degrees, before", vec(0.05f, 0.0f, 0.0f), 15.0f, false, false},
      {"5 % away, 15 degrees, after", vec(0.05f, 0.0f, 0.0f), 15.0f, true, true},
      {"5 % away, 5 degrees, after", vec(0.05f, 0.0f, 0.0f), 5.0f, true, false},
      {"5 % away, 40 degrees", vec(0.05f, 0.0f, 0.0f), 40.0f, false, true},
      {"20 % away, straight", vec(0.2f, 0.0f, 0.0f), 0.0f, false, true},
  };
  for (const Case& c : cases) {
    Map map;
    Trevalon mapper(&map, nullptr, true, kOwner);
    mapper.initialized = c.initialized;
    KeyFrame existing;
    existing.setCameraModel(patch_tracker_test::pinholeCamera(640, 480, 500.0f));
    // A median depth of 1 makes the offsets in the table read directly as fractions of the depth,
    // 0.05 being 5 %.
    existing->sceneDepthMedian = 1.0f;
    MapWriter(map).addKeyFrame(existing);
    KeyFrame frame;
    frame.setCameraModel(existing->cameraModel);
    frame.setCamFromWorld(SyntheticScene::poseAt(c.centre, c.yaw));
    EXPECT_EQ(mapper.isKeyFrameNovel(frame), c.novel) << c.name;
  }
}

// A starting map for insertion: two seeded key frames at 0 and 0.4 and a mapper already past
// initialisation. The tests continue the same path with a frame at 0.8.
struct InsertionFixture {
  SyntheticScene scene = SyntheticScene::wall(14, 9, 0.3f, 5.0f, 0.5f);
  Map map;
  Trevalon mapper{&map, nullptr, true, kOwner};
  std::vector<KeyFrame> frames;
  std::vector<MapPoint> points;

  // Two key frames in the map seeing the listed points (all when empty).
  explicit InsertionFixture(const std::vector<int>& listed = {}, bool initialised = true) {
    frames.push_back(scene.frameAt(SyntheticScene::poseAt(vec(0.0f, 0.0f, 0.0f))));
    frames.push_back(scene.frameAt(SyntheticScene::poseAt(vec(0.4f, 0.0f, 0.0f))));
    points = scene.seed(map, frames, listed.empty() ? scene.allIndexes() : listed, initialised);
    mapper.firstKeyFrame = frames.front();
    mapper.latestKeyFrame = frames.back();
    mapper.initialized = true;
  }
};

TEST(TrevalonInsertion, TenRefoundPointsAreNeeded) {
  for (const int seen : {9, 10}) {
    InsertionFixture fixture;
    std::vector<int> subset;
    // Indexes 30, 37 and so on up to 93 for ten points, all inside the 14 * 9 = 126 points of the
    // wall and spread across it.
    for (int i = 0; i < seen; ++i) subset.push_back(30 + 7 * i);
    // The new frame has features for these scene points only, so no more than this number can be
    // found again in the map.
    const KeyFrame frame =
        fixture.scene.frameAt(SyntheticScene::poseAt(vec(0.8f, 0.0f, 0.0f)), nullptr, subset);
    const int points = pointCount(fixture.map);
    fixture.mapper.insertKeyFrame(frame);
    MapReader reader(fixture.map);
    EXPECT_EQ(reader.hasKeyFrame(frame), seen == 10) << seen;
    // latestKeyFrame advances only when the frame is accepted. A rejected frame must leave both
    // this and the number of map points untouched.
    EXPECT_EQ(fixture.mapper.latestKeyFrame == frame, seen == 10) << seen;
    if (seen == 9) {
      EXPECT_EQ(static_cast<int>(reader.mapPoints().size()), points);
    }
  }
}

// An object carried through the view since the map saw it: a block of the wall moved 0.5 m
// against the camera's path. Its features in the new key frame re-find nothing (50 px away), and
// its old observations in the neighbours already belong to its points: pairing the two would
// triangulate across the motion, a consistent but wrong point nearer the camera, and a second
// point for each of those neighbour features. Every feature of every key frame measures at most
// one point, and nothing is placed off the wall.
TEST(TrevalonInsertion, AMovedObjectMakesNoPointsFromItsOldObservations) {
  InsertionFixture fixture;
  // A separate copy of the scene, so the map and its two key frames keep the old positions while
  // the new frame sees the moved block under the same descriptors.
  SyntheticScene moved = fixture.scene;
  int movedCount = 0;
  for (Vector3& point : moved.points) {
    if (point[0] > 0.5f && point[0] < 1.5f && std::abs(point[1]) < 1.0f) {
      point[0] -= 0.5f;
      ++movedCount;
    }
  }
  // Without enough moved points the checks below would hold trivially.
  ASSERT_GT(movedCount, 10);
  const KeyFrame frame = moved.frameAt(SyntheticScene::poseAt(vec(0.8f, 0.0f, 0.0f)));
  fixture.mapper.insertKeyFrame(frame);
  MapReader reader(fixture.map);
  ASSERT_TRUE(reader.hasKeyFrame(frame));
  for (const KeyFrame& keyFrame : reader.keyFrames()) {
    std::set<std::pair<float, float>> measured;
    for (const auto& [point, measurement] : reader.observationsInKeyFrame(keyFrame)) {
      // The set is keyed by pixel, so a failed insertion means that a second point measures the
      // same feature of this key frame.
      EXPECT_TRUE(measured.emplace(measurement.rootPos[0], measurement.rootPos[1]).second)
          << "two points on the feature at " << measurement.rootPos[0] << ", "
          << measurement.rootPos[1];
    }
  }
  for (const MapPoint& point : reader.mapPoints()) {
    // Points already marked bad may still be listed until a later pass removes them, so they are
    // not judged.
    if (point->bad) continue;
    // The wall is at depth 5. Pairing a moved feature with its old view would give far less: with
    // the neighbour at 0.4 the rays meet at 5 * 0.4 / 0.9 = 2.2, and with the one at 0 at 5 * 0.8
    // / 1.3 = 3.1.
    EXPECT_GT(point.worldPos()[2], 4.9f);
  }
}

TEST(TrevalonInsertion, UninitialisedPointsArePromotedByTheNewView) {
  InsertionFixture fixture({}, false);
  // The stored positions are off; the promotion triangulates them again.
  for (const MapPoint& point : fixture.points) {
    ASSERT_NE(point.get(), nullptr);
    // The offset of 0.15 is three times the tolerance of 0.05 used below, so a point that was only
    // marked as initialised, without being triangulated again, would fail the position check.
    point.setWorldPos(point.worldPos() + vec(0.0f, 0.0f, 0.15f));
  }
  const KeyFrame frame = fixture.scene.frameAt(SyntheticScene::poseAt(vec(0.8f, 0.0f, 0.0f)));
  fixture.mapper.insertKeyFrame(frame);
  ASSERT_TRUE(MapReader(fixture.map).hasKeyFrame(frame));
  int promoted = 0;
  for (std::size_t i = 0; i < fixture.points.size(); ++i) {
    const MapPoint& point = fixture.points[i];
    if (!point->isInitialized) continue;
    ++promoted;
    EXPECT_LT(TooN::norm(point.worldPos() - fixture.scene.points[i]), 0.05f) << i;
  }
  EXPECT_GT(promoted, static_cast<int>(fixture.points.size()) / 2);
}

// The depth gate of a promotion at exactly 0.001 (promoted) and the next float below it (not):
// a millimetre-scale wall of uninitialised points seen by one key frame, a new key frame 0.2 mm
// aside, and for two points the new view's feature moved along the row until their
// triangulated depth is exactly 0.001 and just below it. The Jacobian gates are opened wide so
// that only the depth decides. The principal point sits near the left edge, where the pixel
// floats are fine enough to give 0.001 exactly.
TEST(TrevalonInsertion, TriangulatedDepthOfExactlyAMillimetrePasses) {
  SyntheticScene scene = SyntheticScene::wall(6, 4, 0.00005f, 0.001f, 0.0001f, 0.0f, 3);
  scene.camera.setIntrinsics(640, 480, {500.0f, 500.0f, 115.0f, 240.0f}, 0);
  Map map;
  Trevalon mapper(&map, nullptr, true, kOwner);
  mapper.config.JACOBIAN_THRESHOLD_INITPT = 1e30;
  mapper.config.JACOBIAN_THRESHOLD_ROTPT = 1e30;
  const KeyFrame reference = scene.frameAt(SyntheticScene::poseAt(vec(0.0f, 0.0f, 0.0f)));
  const std::vector<MapPoint> points = scene.seed(map, {reference}, scene.allIndexes(), false);
  mapper.firstKeyFrame = reference;
  // There is only one key frame, so it serves as both the first and the latest.
  mapper.latestKeyFrame = reference;
  mapper.initialized = true;
  std::vector<int> pointOfFeature;
  const KeyFrame frame =
      scene.frameAt(SyntheticScene::poseAt(vec(0.0002f, 0.0f, 0.0f)), &pointOfFeature);
  // Every scene point must have a feature in the new frame, so that the promotion of each point
  // can be tested.
  ASSERT_EQ(pointOfFeature.size(), scene.points.size());

  // The triangulated depth the insertion computes for feature f of the new key frame at u.
  const TooN::SE3<float> relative = reference.camFromWorld() * frame.camFromWorld().inverse();
  auto depthAt = [&](std::size_t f, float u) {
    const std::size_t i = static_cast<std::size_t>(pointOfFeature[f]);
    const Measurement seen = scene.measurementOf(reference, i);
    float x1[2];
    float x2[2];
    // Only the column is varied; the row is the feature's own, and the reference measurement stays
    // as the scene projects it.
    frame->cameraModel.unproject(u, frame->features[f].coordsPixel[1], x1[0], x1[1]);
    reference->cameraModel.unproject(seen.rootPos[0], seen.rootPos[1], x2[0], x2[1]);
    TooN::Vector<3, float> position = TooN::Zeros;
    // A failed triangulation is reported as depth 0, which the search treats as lying below the
    // threshold.
    if (!triangulatePointLinear(relative, x1, x2, position)) return 0.0f;
    return position[2];
  };
  // The two leftmost features: pixels near 3, where floats are 2.4e-7 apart.
  std::vector<std::size_t> order(frame->features.size());
  for (std::size_t f = 0; f < order.size(); ++f) order[f] = f;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return frame->features[a].coordsPixel[0] < frame->features[b].coordsPixel[0];
  });
  const std::size_t exact = order[0];
  const std::size_t below = order[1];
  // The order is ascending, so this bounds the column of the leftmost feature as well.
  ASSERT_LT(frame->features[below].coordsPixel[0], 4.0f);
  // Looks half a pixel to either side for the crossing. The baseline of 0.0002 at depth 0.001
  // shifts a point by 500 * 0.0002 / 0.001 = 100 pixels. Moving the feature right by 0.5 leaves
  // 99.5, a depth of about 0.001005, and moving it left gives about 0.000995, so 0.001 lies
  // between.
  auto crossing = [&](std::size_t f) {
    const float u = frame->features[f].coordsPixel[0];
    return two_view_test::straddle(u - 0.5f, u + 0.5f, 0.001f,
                                   [&](float x) { return depthAt(f, x); });
  };
  const two_view_test::Straddle first = crossing(exact);
  const two_view_test::Straddle second = crossing(below);
  // Both sides are checked before use: one feature must reach exactly 0.001 and the other must
  // fall short of it only by a rounding step, otherwise the two cases would not sit on the gate.
  ASSERT_EQ(first.valueAtOrAbove, 0.001f);
  ASSERT_GT(second.valueBelow, 0.00099999f);
  frame->features[exact].coordsPixel[0] = first.atOrAbove;
  frame->features[below].coordsPixel[0] = second.below;
  // Called after the two columns are edited and before the insertion, so nothing built from the
  // feature list still refers to the old pixels.
  frame.rebuildFeaturePoints(480);

  mapper.insertKeyFrame(frame);
  ASSERT_TRUE(MapReader(map).hasKeyFrame(frame));
  // From feature to scene index to map point: the seeded list is indexed by scene point, not by
  // feature.
  const MapPoint& promoted = points[static_cast<std::size_t>(pointOfFeature[exact])];
  const MapPoint& kept = points[static_cast<std::size_t>(pointOfFeature[below])];
  EXPECT_TRUE(promoted->isInitialized);
  EXPECT_FALSE(kept->isInitialized);
  // The other points of the wall (depth 0.001 give or take a float) pass or fail alike; some
  // pass, so the open Jacobian gates let points through.
  int promotedCount = 0;
  for (const MapPoint& point : points) promotedCount += point->isInitialized ? 1 : 0;
  EXPECT_GT(promotedCount, 1);
}

TEST(TrevalonInsertion, NewPointsAreKeptByCountOrByInitialisedPointsSeen) {
  struct Case {
    int newPoints;
    int initialisedSeen;
    int threshold;
    bool kept;
  };
  // New points are kept when there are more than 15 of them or when more initialised points are
  // seen than the threshold. 15 with 50 against 50 meets neither; 16 new, 51 seen, or a threshold
  // of 49 each tip it.
  const Case cases[] = {
      {15, 50, 50, false}, {16, 50, 50, true}, {15, 51, 50, true}, {15, 50, 49, true}};
  for (const Case& c : cases) {
    SyntheticScene scene = SyntheticScene::wall(14, 9, 0.3f, 5.0f, 0.5f);
    std::vector<int> mapped;
    std::vector<int> fresh;
    for (int i = 0; i < static_cast<int>(scene.points.size()); ++i) {
      // Even indexes become map points and odd ones stay fresh, so the two sets cannot overlap and
      // both are spread over the wall.
      if (static_cast<int>(mapped.size()) < c.initialisedSeen && i % 2 == 0) {
        mapped.push_back(i);
      } else if (static_cast<int>(fresh.size()) < c.newPoints && i % 2 == 1) {
        fresh.push_back(i);
      }
    }
    ASSERT_EQ(static_cast<int>(fresh.size()), c.newPoints);
    Map map;
    Trevalon mapper(&map, nullptr, true, kOwner);
    // Three key frames; their feature lists hold only the fresh points, so only those match.
    std::vector<KeyFrame> frames;
    for (const float x : {0.0f, 0.4f, 0.8f}) {
      frames.push_back(scene.frameAt(SyntheticScene::poseAt(vec(x, 0.0f, 0.0f)), nullptr, fresh));
    }
    scene.seed(map, frames, mapped);
    mapper.firstKeyFrame = frames.front();
    mapper.latestKeyFrame = frames.back();
    mapper.initialized = true;
    mapper.initializedPointThreshold = c.threshold;
    std::vector<int> both = mapped;
    both.insert(both.end(), fresh.begin(), fresh.end());
    // The new frame sees both sets: the mapped points are found again through the map, and the
    // fresh ones can be triangulated against the three earlier key frames.
    const KeyFrame frame = scene.frameAt(SyntheticScene::poseAt(vec(1.3f, 0.0f, 0.0f)), nullptr, both);
    mapper.insertKeyFrame(frame);
    ASSERT_TRUE(MapReader(map).hasKeyFrame(frame));
    // The decision covers the whole batch, so the difference must be either every fresh point or
    // none.
    const int added = pointCount(map) - static_cast<int>(mapped.size());
    EXPECT_EQ(added, c.kept ? c.newPoints : 0)
        << c.newPoints << " new, " << c.initialisedSeen << " seen, threshold " << c.threshold;
  }
}

TEST(TrevalonInsertion, CullingOfRecentPoints) {
  InsertionFixture fixture({0, 1, 2, 3, 4, 5});
  // Culling asks the window whether a point was tracked as an inlier, so this test builds a second
  // mapper with a window on the fixture's map and does not use the fixture's own mapper. The new
  // mapper starts uninitialised.
  SlidingWindow window(&fixture.map);
  Trevalon mapper(&fixture.map, &window, true, kOwner);
  // 0: three observations; 1: two, tracked as an inlier; 2: two, not an inlier;
  // 3: two, initialised; 4: left the map.
  const KeyFrame third = fixture.scene.frameAt(SyntheticScene::poseAt(vec(0.8f, 0.0f, 0.0f)));
  {
    MapWriter writer(fixture.map);
    writer.addKeyFrame(third);
    writer.addObservations({Observation{third, fixture.points[0],
                                        fixture.scene.measurementOf(third, 0)}});
    // Removes the protection of being initialised from points 0, 1 and 2. Point 3 keeps it and so
    // survives with only two observations.
    for (const int i : {0, 1, 2}) fixture.points[static_cast<std::size_t>(i)]->isInitialized = false;
    std::vector<MapPoint> gone = {fixture.points[4]};
    writer.removeMapPoints(gone);
  }
  // Filled after the writer's block has ended, so the window reflects the third key frame and the
  // removed point.
  window.useAllKeyFrames();
  const std::shared_ptr<SDTrackingPoint> tracked = window.trackingPointOf(fixture.points[1]);
  ASSERT_TRUE(tracked);
  tracked->isInlier = true;
  tracked->publish();
  for (const int i : {0, 1, 2, 3, 4}) mapper.recentPoints.insert(fixture.points[static_cast<std::size_t>(i)]);

  // Not initialised: only the point that left is forgotten.
  mapper.cullRecentPoints();
  EXPECT_EQ(mapper.recentPoints.size(), 4u);
  EXPECT_FALSE(fixture.points[2]->bad);
  EXPECT_FALSE(MapReader(fixture.map).pointsChanged());

  mapper.initialized = true;
  // Of the four left, only point 2 has no reason to stay: it is uninitialised, has two
  // observations and is not an inlier. It is marked bad and flagged for a later pass, not removed
  // from the map here. The others remain recent.
  mapper.cullRecentPoints();
  EXPECT_FALSE(fixture.points[0]->bad);
  EXPECT_FALSE(fixture.points[1]->bad);
  EXPECT_TRUE(fixture.points[2]->bad);
  EXPECT_FALSE(fixture.points[3]->bad);
  EXPECT_TRUE(MapReader(fixture.map).pointsChanged());
  EXPECT_EQ(mapper.recentPoints,
            (std::set<MapPoint>{fixture.points[0], fixture.points[1], fixture.points[3]}));
}

TEST(TrevalonInsertion, SynchronousAddKeyFrameRunsTheFollowUpTasks) {
  InsertionFixture fixture;
  int summaries = 0;
  fixture.mapper.setMapInfoCallback([&](CachedMapInfo&) { ++summaries; });
  const int revision = MapReader(fixture.map).revision();
  const KeyFrame frame = fixture.scene.frameAt(SyntheticScene::poseAt(vec(0.8f, 0.0f, 0.0f)));
  fixture.mapper.addKeyFrame(frame);
  EXPECT_TRUE(MapReader(fixture.map).hasKeyFrame(frame));
  EXPECT_GT(MapReader(fixture.map).revision(), revision);
  EXPECT_GE(summaries, 1);  // the adjustment's summary
  // In synchronous mode the follow-up tasks have run by the time addKeyFrame returns, so none may
  // be left in the queue.
  EXPECT_EQ(slam_test::enginePool().queuedTaskCount(1), 0u);
}

}  // namespace
}  // namespace velmar

namespace velmar {
namespace {

// ---------------------------------------------------------------------------------------------
// End to end: the mapper alone grows a ground-truth start along a path.

struct GrowthRun {
  int inserted = 0;
  int insertedOnPath = 0;
  int insertedStill = 0;
  // Counted only along the path, where each new view uncovers a fresh part of the wall; standing
  // still or returning need not add points.
  int insertedWithoutPoints = 0;
  int keyFramesAfterPath = 0;
  int keyFramesAfterStill = 0;
  int keyFramesAfterRevisit = 0;
  int initialisedPoints = 0;
  // This and the median start at values that fail the final checks, so a run in which no point
  // could be measured cannot pass.
  double within2Percent = 0.0;
  double medianError = 1.0;
  bool fixedPosesKept = false;
  bool initialized = false;
};

// A long wall at depth about 1.2 along a 3 m path; key frames every 0.1 from a two-key-frame
// start at true poses.
GrowthRun runGrowth(bool synchronous, int owner) {
  const SyntheticScene scene = SyntheticScene::wall(76, 12, 0.06f, 1.2f, 1.25f, 0.15f, 9);
  Map map;
  SlidingWindow window(&map);
  Trevalon mapper(&map, &window, synchronous, owner);
  auto poseAt = [](float x) { return SyntheticScene::poseAt(TooN::makeVector(x, 0.0f, 0.0f)); };
  const KeyFrame first = scene.frameAt(poseAt(0.0f));
  const KeyFrame second = scene.frameAt(poseAt(0.1f));
  // Collects the scene points that fall inside both starting images at the true poses, so each
  // seeded point has two observations.
  std::vector<int> shared;
  for (int i = 0; i < static_cast<int>(scene.points.size()); ++i) {
    std::array<float, 2> a;
    std::array<float, 2> b;
    if (scene.pixelOf(first.camFromWorld(), static_cast<std::size_t>(i), a) &&
        scene.pixelOf(second.camFromWorld(), static_cast<std::size_t>(i), b)) {
      shared.push_back(i);
    }
  }
  scene.seed(map, {first, second}, shared);
  // The two starting key frames hold the position and scale of the map. Their poses are copied
  // below and compared at the end to show that no adjustment moved them.
  first.setFixed(true);
  second.setFixed(true);
  const TooN::SE3<float> firstPose = first.camFromWorld();
  const TooN::SE3<float> secondPose = second.camFromWorld();
  mapper.firstKeyFrame = first;
  mapper.latestKeyFrame = second;
  mapper.initialized = true;
  {
    MapWriter writer(map);
    writer.buildForest(writer.mapPoints(), 4, -1);
  }

  auto owned = [owner](const PoolTaskData& task) { return task.ownerId == owner; };
  // A task leaves the queue before it has finished, so both the queued and the running tasks of
  // this owner are checked; with only one check the wait could end while work is still under way.
  auto drain = [&] {
    while (slam_test::enginePool().anyQueuedTask(1, owned) ||
           slam_test::enginePool().anyUnfinishedCurrentTask(1, owned)) {
      std::this_thread::yield();
    }
  };
  GrowthRun run;
  bool onPath = true;
  // Offers one key frame and waits for the mapper both before and after, so that the counts
  // afterwards include the follow-up work.
  auto feed = [&](float x) {
    const KeyFrame frame = scene.frameAt(poseAt(x));
    const int pointsBefore = pointCount(map);
    const int framesBefore = keyFrameCount(map);
    drain();
    mapper.addKeyFrame(frame);
    drain();
    // Redundant key frames may be removed in the same step, which can leave the count unchanged
    // after a successful insertion. The frame's presence in the map is therefore checked as well.
    if (keyFrameCount(map) > framesBefore || MapReader(map).hasKeyFrame(frame)) {
      ++run.inserted;
      if (onPath && pointCount(map) <= pointsBefore) ++run.insertedWithoutPoints;
    }
  };
  // Twenty-five frames from 0.2 to 2.6 in steps of 0.1. The next loop repeats the last position
  // three times, and the one after returns to the start at 0 to 0.45, between places already
  // covered.
  for (int k = 0; k < 25; ++k) feed(0.2f + 0.1f * static_cast<float>(k));
  run.keyFramesAfterPath = keyFrameCount(map);
  run.insertedOnPath = run.inserted;
  onPath = false;
  for (int k = 0; k < 3; ++k) feed(2.6f);
  run.keyFramesAfterStill = keyFrameCount(map);
  run.insertedStill = run.inserted - run.insertedOnPath;
  for (int k = 0; k < 10; ++k) feed(0.05f * static_cast<float>(k));
  run.keyFramesAfterRevisit = keyFrameCount(map);
  drain();

  MapReader reader(map);
  // Compared exactly, as a fixed pose must not change even by rounding.
  run.fixedPosesKept = first.camFromWorld().ln() == firstPose.ln() &&
                       second.camFromWorld().ln() == secondPose.ln();
  run.initialized = mapper.initialized;
  std::vector<double> errors;
  for (const MapPoint& point : reader.mapPoints()) {
    if (point->bad || !point->isInitialized) continue;
    std::size_t truth = 0;
    float best = std::numeric_limits<float>::max();
    for (std::size_t i = 0; i < scene.points.size(); ++i) {
      // The descriptor identifies the scene point behind a map point. Should several scene points
      // share it, the nearest one counts as the truth.
      if (scene.descriptors[i] != point->descriptor) continue;
      const float distance = TooN::norm(scene.points[i] - point.worldPos());
      if (distance < best) {
        best = distance;
        truth = i;
      }
    }
    // No scene point had this descriptor, so there is no truth to measure against and the point is
    // left out of the statistics.
    if (best == std::numeric_limits<float>::max()) continue;
    // Depth error along the ray of the first observer.
    const KeyFrame& observer = reader.observationsOfPoint(point).begin()->first;
    const float depth = (observer.camFromWorld() * scene.points[truth])[2];
    // The distance to the truth as a fraction of the depth seen by the point's first observer, so
    // 0.012 at a depth of 1.2 counts as 1 %.
    errors.push_back(static_cast<double>(best / depth));
  }
  run.initialisedPoints = static_cast<int>(errors.size());
  if (!errors.empty()) {
    std::sort(errors.begin(), errors.end());
    run.medianError = errors[errors.size() / 2];
    const auto good = std::count_if(errors.begin(), errors.end(), [](double e) { return e < 0.02; });
    run.within2Percent = static_cast<double>(good) / static_cast<double>(errors.size());
  }
  return run;
}

// Allows for a few refused frames on the path, 20 of 25 being enough, but for none accepted while
// standing still. The way back may add at most two key frames in total, since it shows nothing
// new.
void expectGoodGrowth(const GrowthRun& run) {
  EXPECT_GE(run.insertedOnPath, 20);
  EXPECT_EQ(run.insertedStill, 0);
  EXPECT_EQ(run.insertedWithoutPoints, 0);
  EXPECT_GE(run.within2Percent, 0.9);
  EXPECT_LT(run.medianError, 0.005);
  EXPECT_TRUE(run.fixedPosesKept);
  EXPECT_EQ(run.keyFramesAfterStill, run.keyFramesAfterPath);
  EXPECT_LE(run.keyFramesAfterRevisit, run.keyFramesAfterPath + 2);
}

TEST(TrevalonGrowth, GroundTruthStartGrowsAlongAPath) {
  const GrowthRun run = runGrowth(true, kOwner);
  expectGoodGrowth(run);
  // One map point per scene point: features that re-found a point make no second one.
  EXPECT_GT(run.initialisedPoints, 500);
  // The wall has 76 * 12 = 912 points. More initialised map points than that would mean that some
  // scene point was mapped twice.
  EXPECT_LE(run.initialisedPoints, 76 * 12);
  std::printf("inserted %d (path %d, still %d, without points %d), key frames %d/%d/%d, points %d, within 2%% %.3f, median %.5f\n",
              run.inserted, run.insertedOnPath, run.insertedStill, run.insertedWithoutPoints,
              run.keyFramesAfterPath, run.keyFramesAfterStill,
              run.keyFramesAfterRevisit, run.initialisedPoints, run.within2Percent,
              run.medianError);
}

}  // namespace
}  // namespace velmar
