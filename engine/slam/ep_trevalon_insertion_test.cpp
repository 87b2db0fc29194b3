// The external-pose mapper's key-frame task: bookkeeping of the batch and the pending list,
// re-finding, refinement, export and culling, point creation, and whole runs on a synthetic
// wall whose interest points lie at the true projections.

#include <gtest/gtest.h>

#include "engine/slam/ep_trevalon_insertion_test_support.h"

namespace velmar {
namespace {

using namespace ep_trevalon_insertion_test;

TEST(EPTrevalonInsertionTest, TaskOnAnEmptyMapMarksTheBatchAndKeepsItPending) {
  Room room(4);  // too few points for a pass to keep
  Map map;
  EPTrevalon mapper(&map, nullptr, true, kOwner);
  mapper.setReady();
  std::vector<KeyFrame> batch{room.view(poseAt(0.0f), 0), room.view(poseAt(1.0f), 0)};
  batch[0]->frameId = 9;
  mapper.addKeyFrames(batch);
  std::vector<Observation> found;
  EXPECT_EQ(batch[0]->frameId, 0);
  EXPECT_EQ(batch[1]->frameId, 1);
  EXPECT_GT(batch[0]->sharpness, 0.0f);
  EXPECT_EQ(mapper.refindMapPoints(batch, found), 0);
  ASSERT_EQ(mapper.pendingKeyFrames.size(), 2u);
  EXPECT_EQ(mapper.pendingKeyFrames[0], batch[0]);
  EXPECT_TRUE(mapper.refreshedPoints.empty());
}

TEST(EPTrevalonInsertionTest, PendingListHoldsTheNewestFifty) {
  Room room(1);
  Map map;
  EPTrevalon mapper(&map, nullptr, true, kOwner);
  std::vector<KeyFrame> added;
  for (int i = 0; i < 51; ++i) {
    added.push_back(room.view(poseAt(0.3f * static_cast<float>(i)), 0));
    mapper.updatePendingList(added.back());
  }
  ASSERT_EQ(mapper.pendingKeyFrames.size(), 50u);
  EXPECT_EQ(mapper.pendingKeyFrames.front(), added[1]);
  EXPECT_EQ(mapper.pendingKeyFrames.back(), added[50]);
}

// A featureless key frame of the given camera at `pose`.
KeyFrame blankView(const CameraModel_<float>& camera, const TooN::SE3<float>& pose) {
  KeyFrame keyFrame;
  keyFrame.setCameraModel(camera);
  keyFrame->levels.resize(1);
  keyFrame->levels[0].im = Layer<unsigned char>(camera.cameraWidth, camera.cameraHeight);
  keyFrame.setCamFromWorld(pose);
  keyFrame.setExternalPose(pose);
  keyFrame->descriptors = Layer<unsigned char>(32, 0);
  return keyFrame;
}

TEST(EPTrevalonInsertionTest, NearDuplicateOfAPendingKeyFrameIsNotKept) {
  // Only a narrow field of view gives enough low-parallax overlap for the duplicate rule:
  // 1 cm aside, turned slightly towards the side it came from, the view repeats the pending
  // one; turned the other way it sees enough that is new.
  CameraModel_<float> telephoto;
  telephoto.setIntrinsics(640, 480, {5000.0f, 5000.0f, 319.5f, 239.5f}, 0);
  const auto pose = [](float x, float targetX) {
    return patch_tracker_test::lookAtPose(makeVector<double>(x, 0.0, 0.0),
                                          makeVector<double>(targetX, 0.0, 4.0), 0.0,
                                          makeVector(0.0, -1.0, 0.0));
  };
  Map map;
  EPTrevalon mapper(&map, nullptr, true, kOwner);
  mapper.setReady();
  const KeyFrame pending = blankView(telephoto, pose(0.0f, 0.0f));
  const KeyFrame duplicate = blankView(telephoto, pose(-0.01f, 0.1f));
  const KeyFrame novel = blankView(telephoto, pose(0.01f, 0.3f));
  ASSERT_TRUE(EPTrevalon::viewsOverlap(duplicate, pending, 10.0f, 7.0f, 1.5f, true));
  ASSERT_FALSE(EPTrevalon::viewsOverlap(novel, pending, 10.0f, 7.0f, 1.5f, true));
  mapper.addKeyFrames({pending});
  mapper.addKeyFrames({duplicate});
  EXPECT_EQ(mapper.pendingKeyFrames, std::vector<KeyFrame>({pending}));
  mapper.addKeyFrames({novel});
  EXPECT_EQ(mapper.pendingKeyFrames, std::vector<KeyFrame>({pending, novel}));
}

TEST(EPTrevalonInsertionTest, CullingKeepsThePointsAtOneHundredSearches) {
  struct Case {
    int searches;
    bool initialized;
    bool culled;
  };
  const Case cases[] = {{100, false, false}, {101, false, true}, {101, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.searches);
    slam_test::HandMap hand;
    const KeyFrame a = hand.addKeyFrame(0.0f);
    const KeyFrame b = hand.addKeyFrame(0.5f);
    const MapPoint point = hand.addPoint(makeVector(0.0f, 0.0f, 4.0f));
    point.setSourceLevelAndResponse(c.searches, 1.0f);
    point->isInitialized = c.initialized;
    hand.observe(a, point, randomDescriptor(hand.random));
    hand.observe(b, point, randomDescriptor(hand.random));
    EPTrevalon mapper(&hand.map, nullptr, true, kOwner);
    mapper.cullPointsAndKeyFrames(1);
    MapReader reader(hand.map);
    EXPECT_EQ(reader.mapPoints().empty(), c.culled);
  }
}

TEST(EPTrevalonInsertionTest, KeyFrameCullingSparesTheNewestThirtyPerBatchKeyFrame) {
  slam_test::HandMap hand;
  for (int i = 0; i < 64; ++i) hand.addKeyFrame(0.01f * static_cast<float>(i));
  // Key frame 1 still observes points (two observers each).
  for (int i = 0; i < 3; ++i) {
    const MapPoint point = hand.addPoint(makeVector(0.1f * static_cast<float>(i), 0.0f, 4.0f));
    hand.observe(hand.keyFrames[1], point, randomDescriptor(hand.random));
    hand.observe(hand.keyFrames[63], point, randomDescriptor(hand.random));
  }
  EPTrevalon mapper(&hand.map, nullptr, true, kOwner);
  mapper.cullPointsAndKeyFrames(2);
  MapReader reader(hand.map);
  // Of the oldest 4 (beyond the newest 60), all but the observing one go.
  EXPECT_EQ(reader.keyFrames().size(), 61u);
  const auto held = [&](int i) {
    const std::vector<KeyFrame>& kept = reader.keyFrames();
    return std::find(kept.begin(), kept.end(), hand.keyFrames[static_cast<std::size_t>(i)]) != kept.end();
  };
  EXPECT_TRUE(held(1));
  EXPECT_FALSE(held(0));
  EXPECT_FALSE(held(3));
  EXPECT_TRUE(held(4));
  EXPECT_TRUE(held(63));
}

// Replaces the first point's observation in map key frame `index`.
template <typename Change>
void replaceMeasurement(RefindScene& scene, std::size_t index, const Change& change) {
  MapWriter writer(scene.map);
  const KeyFrame& keyFrame = scene.mapKeyFrames[index];
  Measurement measurement = writer.observationsOfPoint(scene.points[0]).at(keyFrame);
  change(measurement);
  writer.removeObservations({{keyFrame, scene.points[0]}});
  writer.addObservations({Observation{keyFrame, scene.points[0], measurement}});
}

TEST(EPTrevalonRefindTest, FlagsArePerBatchAndCountersGrowPerKeyFrame) {
  struct Case {
    const char* name;
    bool firstSees;
    bool secondSees;
    int expectedCount;
    bool expectedBad;
  };
  const Case cases[] = {
      {"re-found in one of two", true, false, 1, false},
      {"re-found in both", true, true, 2, false},
      {"re-found in none", false, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefindScene scene(1, {-0.4f, 0.4f});
    scene.points[0].setSourceLevelAndResponse(7, 0.25f);
    KeyFrame first = scene.shifted(0.0f, {});
    KeyFrame second = scene.shifted(0.2f, {});
    if (!c.firstSees) first->features.clear();
    if (!c.secondSees) second->features.clear();
    std::vector<Observation> found;
    EXPECT_EQ(scene.mapper.refindMapPoints({first, second}, found), c.expectedCount);
    EXPECT_EQ(found.size(), static_cast<std::size_t>(c.expectedCount));
    EXPECT_EQ(scene.points[0]->bad, c.expectedBad);
    EXPECT_EQ(scene.points[0].sourceLevel(), 9);
    EXPECT_EQ(scene.points[0].response(), 0.25f);
  }
}

TEST(EPTrevalonRefindTest, DisagreeingObservationsAreNotRefound) {
  RefindScene scene(1, {-0.4f, 0.4f});
  // The second observation's descriptor is another interest point's, 2 px beside the first.
  const std::vector<unsigned char> other = randomDescriptor(scene.room.random);
  replaceMeasurement(scene, 1, [&](Measurement& m) { m.desc = other; });
  KeyFrame keyFrame = scene.shifted(0.0f, {});
  InterestPoint twin = keyFrame->features[0];
  twin.coordsPixel[0] += 2.0f;
  keyFrame->features.push_back(twin);
  Layer<unsigned char> table(32, 2);
  std::copy_n(keyFrame->descriptors.row(0), 32, table.row(0));
  std::copy_n(other.begin(), 32, table.row(1));
  keyFrame->descriptors = table;
  std::vector<Observation> found;
  EXPECT_EQ(scene.mapper.refindMapPoints({keyFrame}, found), 0);
  EXPECT_TRUE(scene.points[0]->bad);
}

TEST(EPTrevalonRefindTest, MedianFilterAboveTenHits) {
  for (int count : {10, 11}) {
    SCOPED_TRACE(count);
    RefindScene scene(count, {-0.4f, 0.4f});
    // Every hit 1 px off its projection, the last 3 px off (9 squared px).
    std::vector<float> offsets(static_cast<std::size_t>(count), 1.0f);
    offsets.back() = 3.0f;
    const KeyFrame keyFrame = scene.shifted(0.0f, offsets);
    std::vector<Observation> found;
    EXPECT_EQ(scene.mapper.refindMapPoints({keyFrame}, found), count);
    // 10 hits are all kept; of 11 the one at or above max(5, 2.25 x median) goes.
    EXPECT_EQ(found.size(), 10u);
    EXPECT_EQ(scene.mapper.refreshedPoints.size(), found.size());
    const bool lastKept = std::any_of(found.begin(), found.end(), [&](const Observation& o) {
      return std::get<1>(o) == scene.points.back();
    });
    EXPECT_EQ(lastKept, count == 10);
  }
}

TEST(EPTrevalonRefineTest, InitialisationNeedsFourObservationsAndTwoGoodPairs) {
  struct Case {
    const char* name;
    std::vector<float> observers;
    bool initialized;
    bool bad;
    float observerZ = 0.0f;        // the point lies at z = 4
    float parallaxAbove = 5.0f;    // when initialised
  };
  const Case cases[] = {
      {"one observation", {0.0f}, false, true},
      {"three observations, wide parallax", {-1.0f, 0.0f, 1.0f}, false, false},
      {"four observations, wide parallax", {-1.0f, -0.3f, 0.3f, 1.0f}, true, false},
      {"four observations, narrow parallax", {0.0f, 0.02f, 0.04f, 0.06f}, false, false},
      // Pair angles between 2 and 5 degrees: good only from a close camera (depth below 6,
      // 1.4 to 3.5 apart in z) over a baseline above 0.1.
      {"2 to 5 degrees, close cameras", {0.0f, 0.12f, 0.24f, 0.25f}, true, false, 1.0f, 2.0f},
      {"2 to 5 degrees, cameras 5 apart in z", {0.0f, 0.2f, 0.4f, 0.417f}, false, false, -1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefindScene scene(1, c.observers, c.observerZ);
    scene.mapper.refreshedPoints = scene.points;
    scene.mapper.refinePoints();
    const MapPoint& point = scene.points[0];
    EXPECT_EQ(point->isInitialized, c.initialized);
    EXPECT_EQ(point->bad, c.bad);
    if (c.initialized) {
      // maxParallax is the widest pair angle met before the second good pair.
      EXPECT_GT(point->maxParallax, c.parallaxAbove);
      EXPECT_LT(point->maxParallax, 30.0f);
    }
  }
}

TEST(EPTrevalonRefineTest, BadlyReprojectingObservationsAreRemoved) {
  RefindScene scene(1, {-1.0f, -0.3f, 0.3f, 1.0f, 0.6f});
  replaceMeasurement(scene, 4, [](Measurement& m) { m.rootPos[1] += 4.0f; });
  scene.mapper.refreshedPoints = scene.points;
  scene.mapper.refinePoints();
  MapReader reader(scene.map);
  EXPECT_FALSE(reader.hasMeasurement(scene.points[0], scene.mapKeyFrames[4]));
  EXPECT_EQ(reader.observationsOfPoint(scene.points[0]).size(), 4u);
  // Decided again at the next refinement, with the observations left.
  EXPECT_FALSE(scene.points[0]->isInitialized);
  EXPECT_FALSE(scene.points[0]->bad);
  EXPECT_NEAR(scene.points[0].worldPos()[2], 4.0f, 0.01f);
}

TEST(EPTrevalonPointCreationTest, APassTakesEffectFromSixPoints) {
  for (int count : {5, 6}) {
    SCOPED_TRACE(count);
    RefindScene scene(count, {});
    MapWriter(scene.map).clear();  // no known point to keep candidates away from
    const KeyFrame first = scene.room.view(poseAt(-0.2f), 0);
    const KeyFrame second = scene.room.view(poseAt(0.2f), 0);
    first->frameId = 0;
    second->frameId = 1;
    scene.mapper.pendingKeyFrames = {first, second, first};
    std::vector<MapPoint> points;
    std::vector<Observation> observations;
    scene.mapper.triangulateWithinBatch({first, second}, points, observations);
    ASSERT_EQ(points.size(), static_cast<std::size_t>(count));
    for (const MapPoint& point : points) {
      EXPECT_EQ(point.response(), -1.0f);
      EXPECT_FALSE(point->isInitialized);
      double best = 1e9;
      for (const Vector3& truth : scene.room.positions) {
        const Vector3 d = point.worldPos() - truth;
        best = std::min(best, static_cast<double>(std::sqrt(d * d)));
      }
      EXPECT_LT(best, 0.01);
    }
    scene.mapper.createMapPoints({first, second}, {});
    MapReader reader(scene.map);
    if (count == 5) {
      EXPECT_TRUE(reader.mapPoints().empty());
      EXPECT_TRUE(reader.keyFrames().empty());
      EXPECT_EQ(scene.mapper.pendingKeyFrames.size(), 3u);
    } else {
      EXPECT_EQ(reader.mapPoints().size(), 6u);
      EXPECT_EQ(reader.keyFrames().size(), 2u);
      EXPECT_TRUE(scene.mapper.pendingKeyFrames.empty());
      EXPECT_EQ(scene.mapper.refreshedPoints.size(), 6u);
      for (const MapPoint& point : reader.mapPoints()) {
        EXPECT_EQ(reader.observationsOfPoint(point).size(), 2u);
      }
    }
  }
}

TEST(EPTrevalonPointCreationTest, SingleKeyFrameBatchPairsWithPendingKeyFrames) {
  RefindScene scene(8, {});
  MapWriter(scene.map).clear();
  const KeyFrame pending = scene.room.view(poseAt(-0.3f), 0);
  pending->frameId = 0;
  scene.mapper.pendingKeyFrames = {pending};
  const KeyFrame keyFrame = scene.room.view(poseAt(0.1f), 0);
  keyFrame->frameId = 0;
  std::vector<MapPoint> points;
  std::vector<Observation> observations;
  scene.mapper.triangulateWithinBatch({keyFrame}, points, observations);
  EXPECT_TRUE(points.empty());
  EXPECT_EQ(scene.mapper.triangulateWithNeighbours({keyFrame}, points, observations), 0);
  EXPECT_EQ(points.size(), 8u);
  EXPECT_EQ(observations.size(), 16u);
  for (const MapPoint& point : points) EXPECT_EQ(point.response(), 0.0f);  // same frameId
  EXPECT_EQ(scene.mapper.triangulateWithNeighbours({}, points, observations), -1);
}

TEST(EPTrevalonPointCreationTest, CandidatesKeepFifteenPixelsFromKnownPoints) {
  KeyFrame keyFrame;
  const float xs[] = {115.0f, 114.9f, 85.0f, 100.0f};
  for (float x : xs) {
    InterestPoint point;
    point.coordsPixel = {x, 200.0f};
    keyFrame->features.push_back(point);
  }
  keyFrame->features[3].level = 1;  // far from everything, but not level 0
  keyFrame->features[3].coordsPixel = {500.0f, 50.0f};
  EXPECT_EQ(pointCreationCandidates(keyFrame, {makeVector(100.0f, 200.0f)}),
            std::vector<int>({0, 2}));
  EXPECT_EQ(pointCreationCandidates(keyFrame, {}), std::vector<int>({0, 1, 2}));
}

TEST(EPTrevalonPointCreationTest, DuplicateRemovalKeepsTheNearestAndTheLaterOnTies) {
  const auto match = [](int query, int train, float distance) {
    PointMatch m;
    m.queryIndex = query;
    m.trainIndex = train;
    m.distance = distance;
    return m;
  };
  std::vector<PointMatch> matches{match(0, 7, 20.0f), match(1, 3, 9.0f), match(2, 7, 20.0f),
                                  match(3, 7, 25.0f), match(4, 3, 12.0f)};
  removeDuplicateMatches(matches);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].queryIndex, 1);
  EXPECT_EQ(matches[1].queryIndex, 2);  // equal distance: the later one
}

// One point seen by two views of the given poses, each with the point's feature at its true
// projection (O's moved down by `offsetO` px); whether point creation within the batch accepts it.
bool acceptedWithinBatch(const TooN::SE3<float>& s, const TooN::SE3<float>& o, float offsetO) {
  Room room(0);
  room.positions = {makeVector(0.0f, 0.0f, 4.0f)};
  room.descriptors = {randomDescriptor(room.random)};
  Map map;
  EPTrevalon mapper(&map, nullptr, true, kOwner);
  const KeyFrame first = room.view(s, 0);
  const KeyFrame second = room.view(o, 0);
  if (first->features.size() != 1 || second->features.size() != 1) return false;
  second->features[0].coordsPixel[1] += offsetO;
  std::vector<MapPoint> points;
  std::vector<Observation> observations;
  mapper.triangulateWithinBatch({first, second}, points, observations);
  return points.size() == 1;
}

// Two cameras 4 m from the point (0, 0, 4), `degrees` apart around it: the angle between
// their rays to it.
std::pair<TooN::SE3<float>, TooN::SE3<float>> raysApart(double degrees) {
  const double half = degrees * 3.14159265358979323846 / 360.0;
  const TooN::Vector<3, double> target = makeVector(0.0, 0.0, 4.0);
  const auto at = [&](double sign) {
    return patch_tracker_test::lookAtPose(
        target + 4.0 * makeVector(sign * std::sin(half), 0.0, -std::cos(half)), target, 0.0,
        makeVector(0.0, -1.0, 0.0));
  };
  return {at(-1.0), at(1.0)};
}

TEST(EPTrevalonPointCreationTest, MatchTestBounds) {
  struct Case {
    const char* name;
    double degrees;
    float offsetO;  // px off the epipolar line in O
    bool accepted;
  };
  // Off the line by d, the triangulated point reprojects about d / 2 off in each view: a
  // squared error near d^2 / 4 against the limit 5.
  const Case cases[] = {
      {"rays 24.9 degrees apart", 24.9, 0.0f, true},
      {"rays 25.1 degrees apart", 25.1, 0.0f, false},
      {"rays 0.52 degrees apart", 0.52, 0.0f, true},
      {"rays 0.48 degrees apart", 0.48, 0.0f, false},
      {"squared error near 4", 10.0, 4.0f, true},
      {"squared error near 5.8, within 5 px of the line", 10.0, 4.8f, false},
      {"beyond 5 px of the line", 10.0, 5.5f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [s, o] = raysApart(c.degrees);
    EXPECT_EQ(acceptedWithinBatch(s, o, c.offsetO), c.accepted);
  }
}

// With a distorting lens the pixel-space epipolar lines do not hold, so creation skips that
// test: a point seen through a barrel lens lies well off the pinhole line, yet the match is
// accepted and triangulates to the point.
TEST(EPTrevalonPointCreationTest, LensDistortionSkipsTheEpipolarTest) {
  CameraModel_<float> barrel;
  barrel.setIntrinsics(640, 480, {500.0f, 500.0f, 319.5f, 239.5f, -0.4f, 0.1f, 0.0f, 0.0f}, 2);
  ASSERT_EQ(barrel.distortionMode, 2);
  // Two parallel cameras 1.6 m apart; the point sits low and right in S and low in the middle
  // of O, so the lens moves it by different amounts across the line (rays about 20 degrees
  // apart).
  const Vector3 truth = makeVector(1.0f, 1.2f, 4.2f);
  const TooN::SE3<float> sPose(TooN::SO3<float>(), makeVector(0.8f, 0.0f, 0.0f));
  const TooN::SE3<float> oPose(TooN::SO3<float>(), makeVector(-0.8f, 0.0f, 0.0f));
  std::mt19937 random(7);
  const std::vector<unsigned char> descriptor = randomDescriptor(random);
  const auto view = [&](const TooN::SE3<float>& pose) {
    KeyFrame keyFrame = blankView(barrel, pose);
    const Vector3 c = pose * truth;
    Eigen::Vector2f pixel;
    EXPECT_TRUE(barrel.projectPoint(Eigen::Vector3f(c[0], c[1], c[2]), pixel));
    InterestPoint point;
    point.coordsPixel = {pixel[0], pixel[1]};
    keyFrame->features.push_back(point);
    keyFrame->descriptors = Layer<unsigned char>(32, 1);
    std::copy_n(descriptor.begin(), 32, keyFrame->descriptors.row(0));
    return keyFrame;
  };
  const KeyFrame s = view(sPose);
  const KeyFrame o = view(oPose);
  // The pinhole line of O's feature misses S's feature by more than the 5 px the test allows.
  const std::array<float, 2>& ps = s->features[0].coordsPixel;
  const std::array<float, 2>& po = o->features[0].coordsPixel;
  const Vector3 line =
      EPTrevalon::fundamentalMatrix(o, s).T() * makeVector(po[0], po[1], 1.0f);
  const float offLine = std::fabs(line[0] * ps[0] + line[1] * ps[1] + line[2]) /
                        std::sqrt(line[0] * line[0] + line[1] * line[1]);
  ASSERT_GT(offLine, 7.0f);

  Map map;
  EPTrevalon mapper(&map, nullptr, true, kOwner);
  std::vector<MapPoint> points;
  std::vector<Observation> observations;
  mapper.triangulateWithinBatch({s, o}, points, observations);
  ASSERT_EQ(points.size(), 1u);
  const Vector3 error = points[0].worldPos() - truth;
  EXPECT_LT(std::sqrt(error * error), 0.01f);
}

// S matches 12 points; O1 holds `shared` of them, O2 all. An observation in a key frame with
// fewer than 5 accepted matches ends the candidate's walk, even before a key frame with many.
TEST(EPTrevalonPointCreationTest, EmissionStopsAtAKeyFrameWithFewerThanFiveMatches) {
  for (const int shared : {4, 5}) {
    SCOPED_TRACE(shared);
    RefindScene scene(12, {});
    MapWriter(scene.map).clear();
    Room partial = scene.room;
    partial.positions.resize(static_cast<std::size_t>(shared));
    partial.descriptors.resize(static_cast<std::size_t>(shared));
    const KeyFrame s = scene.room.view(poseAt(-0.2f), 0);
    const KeyFrame o1 = partial.view(poseAt(0.0f), 0);
    const KeyFrame o2 = scene.room.view(poseAt(0.2f), 0);
    ASSERT_EQ(s->features.size(), 12u);
    std::vector<MapPoint> points;
    std::vector<Observation> observations;
    scene.mapper.triangulateWithinBatch({s, o1, o2}, points, observations);
    std::map<MapPoint, std::vector<KeyFrame>> observers;  // in emission order
    for (const Observation& o : observations) observers[std::get<1>(o)].push_back(std::get<0>(o));
    int startedInS = 0;
    int alone = 0;
    int withO1 = 0;
    int withO2 = 0;
    for (const MapPoint& point : points) {
      const std::vector<KeyFrame>& seen = observers[point];
      ASSERT_FALSE(seen.empty());
      if (seen.front() != s) continue;
      ++startedInS;
      if (seen.size() == 1) ++alone;
      if (std::find(seen.begin(), seen.end(), o1) != seen.end()) ++withO1;
      if (std::find(seen.begin(), seen.end(), o2) != seen.end()) ++withO2;
    }
    EXPECT_EQ(startedInS, 12);
    // With 4 the shared points keep S alone although O2 matched all 12.
    EXPECT_EQ(alone, shared == 4 ? 4 : 0);
    EXPECT_EQ(withO1, shared == 4 ? 0 : 5);
    EXPECT_EQ(withO2, shared == 4 ? 8 : 12);
  }
}

// A point S matches in two key frames keeps the position triangulated with the first of them:
// one key frame has the true projections, the other the projections 1.5 px lower.
TEST(EPTrevalonPointCreationTest, FirstAcceptedMatchFixesThePosition) {
  for (const bool exactFirst : {true, false}) {
    SCOPED_TRACE(exactFirst ? "exact key frame first" : "shifted key frame first");
    RefindScene scene(8, {});
    MapWriter(scene.map).clear();
    const KeyFrame s = scene.room.view(poseAt(-0.2f), 0);
    const KeyFrame exact = scene.room.view(poseAt(0.0f), 0);
    const KeyFrame shifted = scene.room.view(poseAt(0.2f), 0);
    for (InterestPoint& feature : shifted->features) feature.coordsPixel[1] += 1.5f;
    std::vector<MapPoint> points;
    std::vector<Observation> observations;
    const std::vector<KeyFrame> batch =
        exactFirst ? std::vector<KeyFrame>{s, exact, shifted} : std::vector<KeyFrame>{s, shifted, exact};
    scene.mapper.triangulateWithinBatch(batch, points, observations);
    int checked = 0;
    for (const Observation& o : observations) {
      if (std::get<0>(o) != s) continue;
      const Vector3& position = std::get<1>(o).worldPos();
      float nearest = 1e9f;
      for (const Vector3& truth : scene.room.positions) {
        const Vector3 d = position - truth;
        nearest = std::min(nearest, std::sqrt(d * d));
      }
      if (exactFirst) {
        EXPECT_LT(nearest, 0.001f);
      } else {
        EXPECT_GT(nearest, 0.003f);
      }
      ++checked;
    }
    EXPECT_EQ(checked, 8);
  }
}

TEST(EPTrevalonPointCreationTest, NewPointResponseFollowsTheFrameIdsOfThePair) {
  struct Case {
    int pendingFrameId;
    float response;
  };
  for (const Case& c : {Case{0, 0.0f}, Case{1, -1.0f}}) {
    SCOPED_TRACE(c.pendingFrameId);
    RefindScene scene(8, {});
    MapWriter(scene.map).clear();
    const KeyFrame pending = scene.room.view(poseAt(-0.3f), 0);
    pending->frameId = c.pendingFrameId;
    scene.mapper.pendingKeyFrames = {pending};
    const KeyFrame keyFrame = scene.room.view(poseAt(0.1f), 0);
    keyFrame->frameId = 0;
    std::vector<MapPoint> points;
    std::vector<Observation> observations;
    scene.mapper.triangulateWithNeighbours({keyFrame}, points, observations);
    ASSERT_EQ(points.size(), 8u);
    for (const MapPoint& point : points) EXPECT_EQ(point.response(), c.response);
  }
}

// The point (-0.8, -0.2, 4) of a two-observer map, looked for in a key frame whose feature is
// placed as each case says; whether it is re-found. The search counter grows either way.
TEST(EPTrevalonRefindTest, PointsTooCloseOrWithTheLineOutsideTheImageAreSkipped) {
  struct Case {
    const char* name;
    float depth;      // > 0: the key frame looks at the point from this distance
    float projectedV; // otherwise: a key frame at the origin tilted so the point shows at this row
    bool found;
  };
  const Case cases[] = {
      {"depth 0.06", 0.06f, 0.0f, true},
      {"depth 0.04", 0.04f, 0.0f, false},
      {"line through the image, feature 4 px off it", 0.0f, 6.0f, true},
      {"line above the image, feature 4 px off it", 0.0f, -2.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefindScene scene(1, {-0.4f, 0.4f});
    const Vector3 x = scene.room.positions[0];
    TooN::SE3<float> pose;
    float featureV = 0.0f;
    if (c.depth > 0.0f) {
      // From the midpoint of the observers towards the point: within 25 degrees of their rays.
      const Vector3 toward = TooN::unit(x);
      const Vector3 centre = x - c.depth * toward;
      pose = patch_tracker_test::lookAtPose(makeVector<double>(centre[0], centre[1], centre[2]),
                                            makeVector<double>(x[0], x[1], x[2]), 0.0,
                                            makeVector(0.0, -1.0, 0.0));
    } else {
      // Tilting about the camera's x axis keeps the epipolar lines of the sideways observers
      // horizontal; the point then shows at row projectedV and its feature 4 px below.
      const TooN::SE3<float> straight = poseAt(0.0f);
      const Vector3 c0 = straight * x;
      const double wanted = std::atan((c.projectedV - 239.5) / 500.0);
      const double now = std::atan2(static_cast<double>(c0[1]), static_cast<double>(c0[2]));
      const TooN::SO3<float> tilt(makeVector(static_cast<float>(now - wanted), 0.0f, 0.0f));
      pose = TooN::SE3<float>(tilt, TooN::makeVector(0.0f, 0.0f, 0.0f)) * straight;
      featureV = c.projectedV + 4.0f;
    }
    const Vector3 inCamera = pose * x;
    ASSERT_GT(inCamera[2], 0.0f);
    const float u = 500.0f * inCamera[0] / inCamera[2] + 319.5f;
    const float v = 500.0f * inCamera[1] / inCamera[2] + 239.5f;
    if (c.depth <= 0.0f) {
      ASSERT_NEAR(v, c.projectedV, 0.05f);
    } else {
      featureV = v;
    }
    KeyFrame keyFrame = scene.room.view(pose, 0);
    keyFrame->features.clear();
    InterestPoint feature;
    feature.coordsPixel = {u, featureV};
    keyFrame->features.push_back(feature);
    keyFrame->descriptors = Layer<unsigned char>(32, 1);
    std::copy_n(scene.room.descriptors[0].begin(), 32, keyFrame->descriptors.row(0));
    std::vector<Observation> found;
    EXPECT_EQ(scene.mapper.refindMapPoints({keyFrame}, found), c.found ? 1 : 0);
    EXPECT_EQ(scene.points[0]->bad, !c.found);
    EXPECT_EQ(scene.points[0].sourceLevel(), 1);
  }
}

TEST(EPTrevalonInsertionTest, TwoViewFramesGrowAnAccurateExportedCloud) {
  const RunResult result = runRoom(40, true);
  EXPECT_GE(result.exported, 100) << result.exported;
  EXPECT_LE(result.medianRelativeError, 0.01);
  EXPECT_LE(result.p95RelativeError, 0.03);
  EXPECT_FALSE(result.duplicates);
  EXPECT_LE(result.maxPending, 50u);
  ASSERT_FALSE(result.notified.empty());
  EXPECT_TRUE(std::is_sorted(result.notified.begin(), result.notified.end()));
  EXPECT_LE(result.exported - result.notified.back(), 1);
}

TEST(EPTrevalonInsertionTest, SingleViewFramesExportPointsToo) {
  const RunResult result = runRoom(40, false);
  EXPECT_GT(result.exported, 0);
  EXPECT_LE(result.medianRelativeError, 0.01);
}

TEST(EPTrevalonInsertionTest, FactoryHookMakesTheMapping) {
  ServiceSettings settings;
  std::shared_ptr<MapManager> noMapManager;
  std::shared_ptr<ReconstructionFeed> noReconstruction;
  TrackerFactory factory(settings, noMapManager, noReconstruction);
  EXPECT_FALSE(factory.externalPoseMapperHook);
  installExternalPoseMapperHook(factory);
  ASSERT_TRUE(factory.externalPoseMapperHook);
  Map map;
  std::unique_ptr<ExternalPoseMapper> mapper = factory.externalPoseMapperHook(&map, true, 12);
  auto* mapping = dynamic_cast<ExternalPoseMapping*>(mapper.get());
  ASSERT_NE(mapping, nullptr);
  EXPECT_TRUE(mapping->mapper().synchronous);
  EXPECT_EQ(mapping->mapper().ownerId, 12);
  EXPECT_EQ(mapping->mapper().map, &map);
}

}  // namespace
}  // namespace velmar
