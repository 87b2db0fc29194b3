#include "engine/map/map.h"

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>
#include <memory>
#include <set>
#include <sstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/foundation/compute/random_engine.h"
#include "engine/foundation/serialization/binary_stream.h"
#include "engine/map/map_guards.h"
#include "engine/map/map_test_support.h"

namespace velmar {
namespace {

using Edges = std::map<CovisibilityGraph::Edge, int32_t>;

MapPoint pointAt(float x, float y, float z) {
  MapPoint point;
  point.setWorldPos(TooN::makeVector(x, y, z));
  return point;
}

Measurement measurementAt(float x, float y, int level = 0) {
  Measurement measurement;
  measurement.rootPos = TooN::makeVector(x, y);
  measurement.level = level;
  return measurement;
}

void expectMissingEntry(const std::function<void()>& lookUp) {
  try {
    lookUp();
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& error) {
    EXPECT_EQ(std::string(error.what()), "invalid map<K, T> key");
  }
}

// Three key frames and four points: A seen by all three, B by K1 and K2, C by K3 only, D by
// K1 only.
class MapEditTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const KeyFrame& keyFrame : {k1, k2, k3}) map.addKeyFrame(keyFrame);
    map.addMapPoints({a, b, c, d});
    map.addObservations({{k1, a, measurementAt(1, 1)},
                         {k2, a, measurementAt(2, 1)},
                         {k3, a, measurementAt(3, 1)},
                         {k1, b, measurementAt(1, 2)},
                         {k2, b, measurementAt(2, 2)},
                         {k3, c, measurementAt(3, 3)},
                         {k1, d, measurementAt(1, 4)}});
  }

  Edges edges(int32_t k1k2, int32_t k1k3, int32_t k2k3) const {
    Edges expected;
    if (k1k2 >= 0) expected[{k1.index(), k2.index()}] = k1k2;
    if (k1k3 >= 0) expected[{k1.index(), k3.index()}] = k1k3;
    if (k2k3 >= 0) expected[{k2.index(), k3.index()}] = k2k3;
    return expected;
  }

  Map map;
  KeyFrame k1, k2, k3;
  MapPoint a = pointAt(0, 0, 4), b = pointAt(1, 0, 4), c = pointAt(0, 1, 4), d = pointAt(1, 1, 4);
};

TEST_F(MapEditTest, ObservationsAreIndexedBothWaysAndCounted) {
  EXPECT_EQ(map.keyFrameCount(), 3);
  EXPECT_EQ(map.observationsOfPoint(a).size(), 3u);
  EXPECT_EQ(map.observationsInKeyFrame(k1).size(), 3u);
  EXPECT_EQ(map.findMeasurement(b, k2).rootPos, TooN::makeVector(2.0f, 2.0f));
  EXPECT_TRUE(map.hasMeasurement(c, k3));
  EXPECT_FALSE(map.hasMeasurement(c, k1));
  EXPECT_EQ(map.covisibilityGraph().edges(), edges(2, 1, 1));

  // The same observation again: the newer measurement in both directions, counted again.
  const int32_t revision = map.revision();
  map.addObservations({{k1, a, measurementAt(9, 9, 2)}});
  EXPECT_EQ(map.findMeasurement(a, k1).level, 2);
  EXPECT_EQ(map.observationsOfPoint(a).at(k1).rootPos, TooN::makeVector(9.0f, 9.0f));
  EXPECT_EQ(map.covisibilityGraph().edges(), edges(3, 2, 1));
  EXPECT_EQ(map.revision(), revision + 1);

  map.addObservations({});
  EXPECT_EQ(map.revision(), revision + 2);
  EXPECT_EQ(map.covisibilityGraph().edges(), edges(3, 2, 1));
}

TEST_F(MapEditTest, RemovingAKeyFrameTakesThePointsOnlyItObserves) {
  map.addOutlierObservation(k1, b);
  map.addOutlierObservation(k2, c);  // not an observation: dropped by the removal
  map.removeKeyFrame(k1, 1);

  EXPECT_EQ(map.mapPoints(), (std::vector<MapPoint>{a, b, c}));
  EXPECT_TRUE(d->bad);
  EXPECT_FALSE(a->bad || b->bad);
  EXPECT_EQ(map.keyFrames(), (std::vector<KeyFrame>{k2, k3}));
  EXPECT_EQ(map.keyFrameCount(), 2);
  EXPECT_FALSE(map.hasKeyFrame(k1));
  EXPECT_EQ(map.observationsOfPoint(b).size(), 1u);
  EXPECT_EQ(map.covisibilityGraph().edges(), edges(-1, -1, 1));
  EXPECT_TRUE(map.pendingOutliers().empty());

  // A key frame the map never held changes no count.
  const int32_t revision = map.revision();
  map.removeKeyFrame(KeyFrame(), 1);
  EXPECT_EQ(map.keyFrameCount(), 2);
  EXPECT_EQ(map.revision(), revision + 1);

  // maxObservations 2 also takes a point that one other key frame sees; 0 takes none.
  map.removeKeyFrame(k2, 2);
  EXPECT_TRUE(a->bad && b->bad);
  EXPECT_EQ(map.mapPoints(), (std::vector<MapPoint>{c}));
  map.removeKeyFrame(k3, 0);
  EXPECT_FALSE(c->bad);
  EXPECT_EQ(map.mapPoints(), (std::vector<MapPoint>{c}));
  EXPECT_EQ(map.keyFrameCount(), 0);
}

TEST_F(MapEditTest, RemovingPointsSkipsListedPointsTheMapDoesNotHold) {
  struct Case {
    const char* name;
    bool strangerFirst;  // the point the map does not hold has the smaller index
  };
  for (const Case& c : {Case{"stranger first", true}, Case{"stranger last", false}}) {
    SCOPED_TRACE(c.name);
    Map local;
    MapPoint stranger;
    MapPoint held;
    if (!c.strangerFirst) std::swap(stranger, held);
    ASSERT_EQ(stranger.index() < held.index(), c.strangerFirst);
    const KeyFrame keyFrame;
    local.addKeyFrame(keyFrame);
    local.addMapPoints({held});
    local.addObservations({{keyFrame, held, Measurement()}});
    std::vector<MapPoint> listed{held, stranger};
    local.removeMapPoints(listed);
    EXPECT_TRUE(local.mapPoints().empty());
    EXPECT_FALSE(local.hasMapPoint(held));
    EXPECT_EQ(listed.front().index(), std::min(stranger.index(), held.index()));
  }
}

TEST_F(MapEditTest, RemovingNoPointsStillDrainsTheQueuedOutliers) {
  map.addOutlierObservation(k1, a);
  map.addOutlierObservation(k1, a);  // queued once
  map.addOutlierObservation(k3, b);  // not an observation
  EXPECT_EQ(map.pendingOutliers().size(), 2u);
  map.setPointsChanged();
  const int32_t revision = map.revision();

  std::vector<MapPoint> none;
  map.removeMapPoints(none);
  EXPECT_FALSE(map.hasMeasurement(a, k1));
  EXPECT_EQ(map.observationsOfPoint(a).size(), 2u);
  EXPECT_TRUE(map.observationsInKeyFrame(k3).contains(c));
  EXPECT_EQ(map.covisibilityGraph().edges(), edges(2, 1, 1));  // outliers leave the graph be
  EXPECT_TRUE(map.pendingOutliers().empty());
  EXPECT_FALSE(map.pointsChanged());
  EXPECT_EQ(map.revision(), revision + 1);
}

TEST_F(MapEditTest, HeldPointOutsideTheIndexStopsTheRemoval) {
  const MapPoint unobserved;  // held, never observed; its index is above b's
  map.addMapPoints({unobserved});
  map.addOutlierObservation(k1, a);
  const int32_t revision = map.revision();
  std::vector<MapPoint> listed{unobserved, b};
  expectMissingEntry([&] { map.removeMapPoints(listed); });
  EXPECT_EQ(map.mapPoints(), (std::vector<MapPoint>{a, c, d, unobserved}));
  EXPECT_FALSE(map.hasMapPoint(b));
  EXPECT_EQ(map.pendingOutliers().size(), 1u);
  EXPECT_EQ(map.revision(), revision);

  // The point mutex was released: the map can be edited again.
  map.addMapPoints({MapPoint()});
  EXPECT_EQ(map.mapPoints().size(), 5u);
}

TEST_F(MapEditTest, RemovingObservationsKeepsEmptyEntries) {
  const int32_t revision = map.revision();
  map.removeObservations({{k1, a}, {k2, a}, {k3, a}});
  EXPECT_TRUE(map.hasMapPoint(a));
  EXPECT_TRUE(map.observationsOfPoint(a).empty());
  EXPECT_EQ(map.covisibilityGraph().edges(), edges(1, 0, 0));
  EXPECT_EQ(map.revision(), revision + 1);

  // Removing an observation that is not one leaves the counts as they are.
  map.removeObservations({{k3, b}});
  EXPECT_EQ(map.covisibilityGraph().edges(), edges(1, 0, 0));

  expectMissingEntry([&] { map.removeObservations({{k1, MapPoint()}}); });

  // Pruning keeps the emptied point (it is still held) unless it is flagged bad.
  map.pruneUnobserved();
  EXPECT_EQ(map.mapPoints().size(), 4u);
  c->bad = true;
  map.pruneUnobserved();
  EXPECT_EQ(map.mapPoints(), (std::vector<MapPoint>{a, b, d}));
}

TEST_F(MapEditTest, PruningBuildsTheForestAndTheScales) {
  std::mt19937 random(3);
  for (const MapPoint& point : map.mapPoints()) {
    point->descriptor.resize(32);
    for (unsigned char& byte : point->descriptor) byte = static_cast<unsigned char>(random());
  }
  map.addKeyFrame(KeyFrame());  // without observations: pruned
  EXPECT_EQ(map.keyFrameCount(), 4);
  map.pruneUnobserved();
  EXPECT_EQ(map.keyFrames().size(), 3u);
  EXPECT_EQ(map.keyFrameCount(), 3);
  EXPECT_TRUE(map.useRandomForest());
  EXPECT_EQ(map.forest().treeCount(), 16u);
  EXPECT_EQ(map.forest().descriptors_split.size(), 4u);
  EXPECT_EQ(map.forest().descriptors.size(), 4u * 8u);
  EXPECT_EQ(map.scales().medianDepth, 4.0);  // every point 4 in front of identity poses
  EXPECT_EQ(map.scales().xMax, 1.0);
}

TEST(MapTest, PruningAMapWithoutObservationsEmptiesIt) {
  Map map;
  map.addKeyFrame(KeyFrame());
  map.addKeyFrame(KeyFrame());
  map.addMapPoints({pointAt(1, 2, 3)});
  map.buildForest(map.mapPoints(), 4, -1);
  const std::vector<uint32_t> forest = map.forest().forest;
  map.pruneUnobserved();
  EXPECT_TRUE(map.keyFrames().empty());
  EXPECT_EQ(map.keyFrameCount(), 0);
  EXPECT_TRUE(map.mapPoints().empty());
  EXPECT_EQ(map.forest().forest, forest);
  EXPECT_EQ(map.scales().medianDepth, 0.0);  // computed: no key frames
}

TEST_F(MapEditTest, ClearKeepsVersionAndCoordinateFlag) {
  map.setMapVersion(70);
  map.setUseUnifiedCoordSystem(true);
  map.setName("hall");
  map.setEnabled(true);
  map.setThumbnail({1, 2});
  map.setEdgeModel(std::make_shared<EdgeModel>());
  const int32_t revision = map.revision();
  map.clear();
  EXPECT_EQ(map.mapVersion(), 70);
  EXPECT_TRUE(map.useUnifiedCoordSystem());
  EXPECT_TRUE(map.name().empty());
  EXPECT_FALSE(map.isEnabled());
  EXPECT_TRUE(map.thumbnail().empty());
  EXPECT_EQ(map.edgeModel(), nullptr);
  EXPECT_TRUE(map.keyFrames().empty());
  EXPECT_TRUE(map.mapPoints().empty());
  EXPECT_EQ(map.keyFrameCount(), 0);
  EXPECT_TRUE(map.covisibilityGraph().isEmpty());
  EXPECT_EQ(map.scales().medianDepth, -1.0);
  EXPECT_NE(map.revision(), revision);  // a cleared map is new content, not revision 0
  EXPECT_FALSE(map.useRandomForest());
  map.pruneUnobserved();
  EXPECT_TRUE(map.useRandomForest());
}

TEST_F(MapEditTest, CopyAssignmentSharesHandlesAndTakesAFreshRevision) {
  map.setName("hall");
  map.setEdgeModel(std::make_shared<EdgeModel>());
  map.addOutlierObservation(k1, a);
  Map copy;
  copy.addOutlierObservation(k2, b);
  const int32_t copyRevision = copy.revision();
  copy = map;
  EXPECT_EQ(copy.name(), "hall");
  EXPECT_EQ(copy.keyFrames(), map.keyFrames());
  EXPECT_EQ(copy.mapPoints(), map.mapPoints());
  EXPECT_EQ(copy.keyFrameCount(), 3);
  EXPECT_EQ(copy.covisibilityGraph().edges(), map.covisibilityGraph().edges());
  EXPECT_EQ(copy.observationsOfPoint(a).size(), 3u);
  EXPECT_EQ(copy.edgeModel(), map.edgeModel());
  EXPECT_NE(copy.revision(), map.revision());
  EXPECT_NE(copy.revision(), copyRevision);
  // Queued outliers belong to each map.
  ASSERT_EQ(copy.pendingOutliers().size(), 1u);
  EXPECT_EQ(copy.pendingOutliers().begin()->first, k2);

  Map again;
  again = copy;
  EXPECT_NE(again.revision(), copy.revision());
}

TEST(MapTest, ContentInfo) {
  Map map;
  map.setName("table");
  map.setThumbnail({9});
  map.addKeyFrame(KeyFrame());
  map.addMapPoints({pointAt(1, 2, 3), pointAt(4, 5, 6)});
  auto model = std::make_shared<EdgeModel>();
  model->lineModel.resize(7, std::make_shared<EdgeTrackingPoint>());
  map.setEdgeModel(model);

  MapContentInfo info = map.contentInfo();
  EXPECT_EQ(info.mapName, "table");
  EXPECT_EQ(info.mapVersion, 80);
  EXPECT_EQ(info.nbOfKeyframes, 1);
  EXPECT_EQ(info.nbOfPoints, 2);
  EXPECT_EQ(info.nbOfEdges, 7);
  EXPECT_EQ(info.thumbnail, (std::vector<unsigned char>{9}));
  ASSERT_EQ(info.points.size(), 2u);
  EXPECT_EQ(info.points[1], TooN::makeVector(4.0f, 5.0f, 6.0f));
  EXPECT_TRUE(info.pointNormals.empty());  // all normals zero

  map.mapPoints()[1].normal()[0] = std::nanf("");  // not a number counts as non-zero
  info = map.contentInfo();
  EXPECT_EQ(info.pointNormals.size(), 2u);
}

// A camera at `centre` whose optical axis is turned by `angle` about the y axis.
KeyFrame keyFrameLooking(float angle, const TooN::Vector<3, float>& centre) {
  KeyFrame keyFrame;
  const TooN::SO3<float> rotation(TooN::makeVector(0.0f, angle, 0.0f));
  keyFrame.setCamFromWorld(TooN::SE3<float>(rotation, -(rotation * centre)));
  return keyFrame;
}

TEST(MapTest, ClosestKeyFramesRankByViewingDirectionAndDistance) {
  Map map;
  const TooN::Vector<3, float> origin = TooN::makeVector(0.0f, 0.0f, 0.0f);
  const KeyFrame atQuery = keyFrameLooking(0.0f, origin);                              // score 1
  const KeyFrame sideways = keyFrameLooking(static_cast<float>(M_PI / 2), origin);     // 0
  const KeyFrame oneAway = keyFrameLooking(0.0f, TooN::makeVector(1.0f, 0.0f, 0.0f));  // 1/e
  // cos(angle) just above and just below 1/e: the ranking pins the exponential.
  const KeyFrame slightlyBetter = keyFrameLooking(std::acos(0.375f), origin);
  const KeyFrame slightlyWorse = keyFrameLooking(std::acos(0.36f), origin);
  const KeyFrame behind = keyFrameLooking(static_cast<float>(M_PI), origin);  // -1
  KeyFrame broken;
  broken.setCamFromWorld(
      TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(std::nanf(""), 0.0f, 0.0f)));
  for (const KeyFrame& keyFrame :
       {broken, sideways, behind, slightlyWorse, oneAway, atQuery, slightlyBetter}) {
    map.addKeyFrame(keyFrame);
  }
  const TooN::SE3<float> query;
  EXPECT_EQ(map.closestKeyFrames(query, 10),
            (std::vector<KeyFrame>{atQuery, slightlyBetter, oneAway, slightlyWorse, sideways,
                                   behind, broken}));
  EXPECT_EQ(map.closestKeyFrames(query, 0), (std::vector<KeyFrame>{atQuery}));
  EXPECT_EQ(map.closestKeyFrames(query, 2), (std::vector<KeyFrame>{atQuery, slightlyBetter}));

  // Equal scores: the later added comes first.
  Map twins;
  const KeyFrame first = keyFrameLooking(0.0f, origin);
  const KeyFrame second = keyFrameLooking(0.0f, origin);
  twins.addKeyFrame(first);
  twins.addKeyFrame(second);
  EXPECT_EQ(twins.closestKeyFrames(query, 3), (std::vector<KeyFrame>{second, first}));
  EXPECT_TRUE(Map().closestKeyFrames(query, 3).empty());
}

TEST_F(MapEditTest, CovisibleKeyFrames) {
  // k1 shares 2 points with k2 and 1 with k3.
  EXPECT_EQ(map.covisibleKeyFrames(k1, 5, false), (std::vector<KeyFrame>{k2, k3}));
  EXPECT_EQ(map.covisibleKeyFrames(k1, 1, true), (std::vector<KeyFrame>{k2, k1}));
  const KeyFrame lonely;
  map.addKeyFrame(lonely);
  EXPECT_EQ(map.covisibleKeyFrames(lonely, 5, true), (std::vector<KeyFrame>{lonely}));
  // A neighbour the key-frame list does not hold is skipped.
  const KeyFrame unlisted;
  map.addObservations({{unlisted, c, Measurement()}});
  EXPECT_EQ(map.covisibleKeyFrames(k3, 5, false), (std::vector<KeyFrame>{k1, k2}));
}

TEST_F(MapEditTest, ScalesOfThePoints) {
  MapScales scales = map.computeScales();
  EXPECT_EQ(scales.xMin, 0.0);
  EXPECT_EQ(scales.xMax, 1.0);
  EXPECT_EQ(scales.zMin, 4.0);
  EXPECT_EQ(scales.xAvg, 0.5);
  EXPECT_EQ(scales.xSigma, 0.5);
  EXPECT_EQ(scales.zSigma, 0.0);
  EXPECT_EQ(scales.medianDepth, 4.0);

  // Bad points leave the bounds but not the depths; moving a camera back moves the depths.
  d->worldPos[0] = 100.0f;
  d->bad = true;
  k1.setCamFromWorld(TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, 3.0f)));
  scales = map.computeScales();
  EXPECT_EQ(scales.xMax, 1.0);
  EXPECT_EQ(scales.medianDepth, (3 * 7.0 + 4 * 4.0) / 7);  // k1's three depths are now 7

  for (const MapPoint& point : map.mapPoints()) point->bad = true;
  scales = map.computeScales();
  EXPECT_EQ(scales.xMin, std::numeric_limits<double>::max());
  EXPECT_TRUE(std::isnan(scales.xAvg));
  EXPECT_TRUE(std::isnan(scales.zSigma));

  Map noKeyFrames;
  noKeyFrames.addMapPoints({pointAt(1, 1, 1)});
  EXPECT_EQ(noKeyFrames.computeScales().medianDepth, 0.0);

  map.setScales(scales);
  MapScales wide;
  wide.xMin = -10.0;
  wide.xMax = 10.0;
  wide.xSigma = 1.0;
  map.setScales(wide);
  EXPECT_EQ(map.robustScales().xMin, -3.0);
  EXPECT_EQ(map.robustScales().xMax, 3.0);
  EXPECT_EQ(map.scales().xMin, -10.0);
}

// Points that share a coordinate have sigma 0 on it, even where rounding makes the sum of
// squares a little smaller than the squared sum (a square root of it would be NaN and be saved).
TEST(MapTest, ScalesOfPointsSharingACoordinateHaveZeroSigma) {
  struct Case {
    float value;
    int points;
  };
  const Case cases[] = {{0.03f, 37}, {0.03f, 40}, {0.05f, 55}, {0.5f, 12}, {2.0f, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.points << " points at " << c.value);
    Map map;
    std::vector<MapPoint> points;
    for (int i = 0; i < c.points; ++i) points.push_back(pointAt(c.value, c.value, c.value));
    map.addMapPoints(points);
    const MapScales scales = map.computeScales();
    EXPECT_EQ(scales.xSigma, 0.0);
    EXPECT_EQ(scales.ySigma, 0.0);
    EXPECT_EQ(scales.zSigma, 0.0);
  }
}

TEST_F(MapEditTest, LookUpsOfAbsentEntries) {
  expectMissingEntry([&] { map.findMeasurement(c, k1); });
  expectMissingEntry([&] { map.findMeasurement(a, KeyFrame()); });
  expectMissingEntry([&] { map.observationsOfPoint(MapPoint()); });
  expectMissingEntry([&] { map.observationsInKeyFrame(KeyFrame()); });

  // With every key frame gone the points keep (empty) entries, yet the map holds none.
  map.removeKeyFrame(k1, 0);
  map.removeKeyFrame(k2, 0);
  map.removeKeyFrame(k3, 0);
  EXPECT_TRUE(map.observationIndex().directMap.empty());
  EXPECT_TRUE(map.observationIndex().inverseMap.contains(a));
  EXPECT_FALSE(map.hasMapPoint(a));
  EXPECT_FALSE(map.hasKeyFrame(k1));
}

TEST(MapTest, DescriptorMatchesThroughTheForest) {
  Map map;
  std::mt19937 random(11);
  std::vector<MapPoint> points;
  std::vector<std::shared_ptr<FeaturePoint>> features;
  for (int i = 0; i < 40; ++i) {
    MapPoint point;
    point->descriptor.resize(32);
    for (unsigned char& byte : point->descriptor) byte = static_cast<unsigned char>(random());
    points.push_back(point);
  }
  map.addMapPoints(points);
  EXPECT_TRUE(map.matchDescriptors({}, 0.8f, 80).empty());

  // Features 0..9 carry the descriptors of points 30..39 with one bit flipped.
  for (int i = 0; i < 10; ++i) {
    auto feature = std::make_shared<FeaturePoint>(32);
    feature->descriptor = points[30 + i]->descriptor;
    feature->descriptor[5] ^= 0x10;
    features.push_back(feature);
  }
  EXPECT_TRUE(map.matchDescriptors(features, 0.8f, 80).empty());  // no forest yet

  engineRandomEngine().seed(5);  // the trees are random: one fixed forest
  map.buildForest(points, 4, -1);
  const std::vector<ForestMatch> matches = map.matchDescriptors(features, 0.8f, 80);
  ASSERT_EQ(matches.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(matches[i].query, i);
    EXPECT_EQ(matches[i].set, 30 + i);
    EXPECT_EQ(matches[i].distance, 1.0f);
  }

  // A feature with a longer descriptor does not shift the queries after it.
  features[3]->descriptor.resize(64, 0xFF);
  const std::vector<ForestMatch> again = map.matchDescriptors(features, 0.8f, 80);
  ASSERT_EQ(again.size(), 10u);
  EXPECT_EQ(again[9].set, 39);
}

TEST_F(MapEditTest, ScaleAndTransformMoveEverything) {
  auto model = std::make_shared<EdgeModel>();
  auto sample = std::make_shared<EdgeTrackingPoint>();
  sample->worldPos = TooN::makeVector(1.0f, 0.0f, 4.0f);
  model->lineModel.push_back(sample);
  map.setEdgeModel(model);
  k2.setCamFromWorld(TooN::SE3<float>(TooN::makeVector(0.2f, 0.1f, 0.5f, 0.0f, 0.1f, 0.0f)));
  const TooN::Vector<3, float> seenByK2 = k2.camFromWorld() * b.worldPos();

  int32_t revision = map.revision();
  map.scale(2.0);
  EXPECT_EQ(b.worldPos(), TooN::makeVector(2.0f, 0.0f, 8.0f));
  EXPECT_EQ(sample->worldPos, TooN::makeVector(2.0f, 0.0f, 8.0f));
  EXPECT_EQ(k2.camFromWorld() * b.worldPos(), seenByK2 * 2.0f);
  EXPECT_EQ(map.scales().xMax, 2.0);
  EXPECT_EQ(map.revision(), revision + 1);

  revision = map.revision();
  const TooN::SE3<float> move(TooN::makeVector(1.0f, -2.0f, 0.5f, 0.3f, 0.2f, 0.1f));
  const TooN::Vector<3, float> seenNow = k2.camFromWorld() * b.worldPos();
  map.transform(move);
  EXPECT_LT(TooN::norm(k2.camFromWorld() * b.worldPos() - seenNow), 1e-4f);
  EXPECT_LT(TooN::norm(sample->worldPos - move * TooN::makeVector(2.0f, 0.0f, 8.0f)), 1e-5f);
  EXPECT_EQ(map.scales().xMax, map.computeScales().xMax);
  EXPECT_EQ(map.revision(), revision + 1);
}

TEST_F(MapEditTest, GuardsReachTheMap) {
  {
    const MapReader reader(map);
    EXPECT_EQ(reader.keyFrames().size(), 3u);
    EXPECT_TRUE(reader.hasKeyFrame(k1));
    reader.setPointsChanged();
    EXPECT_TRUE(reader.pointsChanged());
    // The thread that reads may write while it is the only reader.
    const MapWriter writer(map);
    Map::PointObservations observers = writer.observationsOfPoint(a);
    writer.removeObservations({{k1, a}});
    EXPECT_EQ(observers.size(), 3u);  // a copy
    EXPECT_EQ(reader.observationsOfPoint(a).size(), 2u);
    EXPECT_EQ(map.writerThread(), ReadWriteInternal::threadId());
  }
  EXPECT_EQ(map.readerCount(), 0);
  EXPECT_EQ(map.writerThread(), 0u);
}

// Hands out memory from one buffer, upwards or downwards, so that content made through it has
// addresses that run with, or against, the order it was made in, whatever the allocator.
class Arena {
 public:
  explicit Arena(bool downwards)
      : buffer_(new std::byte[kSize]), downwards_(downwards), offset_(downwards ? kSize : 0) {}
  void* take(std::size_t bytes) {
    bytes = (bytes + 63) & ~std::size_t{63};
    if (bytes > (downwards_ ? offset_ : kSize - offset_)) throw std::bad_alloc();
    if (downwards_) offset_ -= bytes;
    void* block = buffer_.get() + offset_;
    if (!downwards_) offset_ += bytes;
    return block;
  }

 private:
  static constexpr std::size_t kSize = std::size_t{1} << 22;
  std::unique_ptr<std::byte[]> buffer_;
  bool downwards_;
  std::size_t offset_;
};

template <class T>
struct ArenaAllocator {
  using value_type = T;
  explicit ArenaAllocator(Arena& from) : arena(&from) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) : arena(other.arena) {}
  T* allocate(std::size_t n) { return static_cast<T*>(arena->take(n * sizeof(T))); }
  void deallocate(T*, std::size_t) {}
  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const {
    return arena == other.arena;
  }
  Arena* arena;
};

template <class Handle, class Data>
Handle madeIn(Arena& arena) {
  Handle handle;
  handle.data = std::allocate_shared<Data>(ArenaAllocator<Data>(arena));
  return handle;
}

// Four key frames, 40 points, each seen by two to four of them; the content is made in the
// arena.
void buildOrderedMap(Map& map, Arena& arena) {
  std::vector<KeyFrame> keyFrames;
  for (int k = 0; k < 4; ++k) {
    const KeyFrame keyFrame = madeIn<KeyFrame, KeyFrameData>(arena);
    keyFrame.setCamFromWorld(TooN::SE3<float>(TooN::makeVector(0.1f * k, 0.0f, 0.0f, 0, 0, 0)));
    keyFrames.push_back(keyFrame);
    map.addKeyFrame(keyFrame);
  }
  std::vector<MapPoint> points;
  for (int i = 0; i < 40; ++i) {
    points.push_back(madeIn<MapPoint, MapPointData>(arena));
    points.back().setWorldPos(TooN::makeVector(0.1f * i, 0.05f * (i % 7), 4.0f));
  }
  map.addMapPoints(points);
  std::vector<Observation> observations;
  for (int i = 0; i < 40; ++i) {
    for (int k = 0; k < 4; ++k) {
      if (k < 2 || (i + k) % 3 == 0) {
        observations.push_back({keyFrames[k], points[i], measurementAt(i, k, i % 4)});
      }
    }
  }
  map.addObservations(observations);
}

std::string writtenBytes(const Map& map) {
  std::ostringstream out;
  BinaryOutputStream output(out);
  EXPECT_TRUE(output.writeObject(map));
  return out.str();
}

TEST(MapOrderTest, HandlesOrderByCreationWhateverTheirAddresses) {
  Arena arena(true);  // each new point below the one before
  std::vector<MapPoint> created;
  for (int i = 0; i < 100; ++i) created.push_back(madeIn<MapPoint, MapPointData>(arena));
  ASSERT_GT(created[0].get(), created[1].get());
  const std::set<MapPoint> ordered(created.rbegin(), created.rend());
  EXPECT_TRUE(std::equal(ordered.begin(), ordered.end(), created.begin(), created.end()));
  // A handle made later for old data keeps the data's place; null handles come first.
  const MapPoint again(created[3].data);
  EXPECT_LT(again, created[4]);
  EXPECT_GT(again, created[2]);
  EXPECT_EQ(again <=> created[3], std::strong_ordering::equal);
  EXPECT_LT(MapPoint(std::shared_ptr<MapPointData>()), created[0]);

  // Copied data is new data, placed after everything before it; assigned data keeps its
  // place, so content held in an ordered container never moves.
  const MapPoint copy(std::make_shared<MapPointData>(*created[0].data));
  EXPECT_GT(copy, created.back());
  *created[5].data = *created.back().data;
  EXPECT_LT(created[5], created[6]);

  std::vector<KeyFrame> frames;
  for (int i = 0; i < 20; ++i) frames.push_back(madeIn<KeyFrame, KeyFrameData>(arena));
  std::vector<KeyFrame> sorted(frames.rbegin(), frames.rend());
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, frames);
}

// The observation index follows creation: two maps built the same way, one with addresses
// rising and one with them falling, have the same content in the same order, and two reads of
// one written map, on a heap changed in between, write the same bytes again.
TEST(MapOrderTest, BuiltAndReadMapsKeepOneOrderWhateverTheHeap) {
  Arena upwards(false);
  Arena downwards(true);
  Map first;
  buildOrderedMap(first, upwards);
  Map second;
  buildOrderedMap(second, downwards);
  const std::string difference =
      map_test::firstDifference(map_test::contentLines(first), map_test::contentLines(second));
  EXPECT_TRUE(difference.empty()) << difference;

  // Every key frame lists its points in creation order.
  for (const KeyFrame& keyFrame : first.keyFrames()) {
    int32_t previous = -1;
    for (const auto& [point, measurement] : first.observationsInKeyFrame(keyFrame)) {
      EXPECT_GT(point.index(), previous);
      previous = point.index();
    }
  }

  const std::string bytes = writtenBytes(first);
  std::vector<std::string> rewritten;
  std::vector<std::unique_ptr<char[]>> ballast;
  for (int read = 0; read < 2; ++read) {
    for (int i = 0; i < 2000; ++i) ballast.push_back(std::make_unique<char[]>(24 + 40 * (i % 9)));
    for (std::size_t i = read; i < ballast.size(); i += 2) ballast[i].reset();
    Map loaded;
    std::istringstream in(bytes);
    BinaryInputStream input(in);
    input.readObject(loaded);
    ASSERT_TRUE(input.isValid());
    ASSERT_EQ(loaded.mapPoints().size(), 40u);
    rewritten.push_back(writtenBytes(loaded));
  }
  EXPECT_TRUE(rewritten[0] == rewritten[1]) << "two reads of one map write different bytes";
}


// Observations added in scrambled batches that interleave key frames (a pair given twice: the
// later measurement wins), queued outliers, removed points and removed key frames: both
// directions of the index hold exactly what a plain model holds, in creation order.
TEST(MapIndexTest, EditsKeepBothDirectionsEqualToAPlainModel) {
  std::mt19937 random(29);
  Map map;
  std::vector<KeyFrame> frames(6);
  std::vector<MapPoint> points(90);
  for (const KeyFrame& keyFrame : frames) map.addKeyFrame(keyFrame);
  map.addMapPoints(points);
  // key frame index -> point index -> the measurement's x (a number unique to each add)
  std::map<int32_t, std::map<int32_t, float>> model;
  std::vector<std::pair<int32_t, int32_t>> queued;
  float next = 0.0f;

  const auto expectModel = [&] {
    for (const KeyFrame& keyFrame : frames) {
      std::vector<std::pair<int32_t, float>> held;
      if (map.hasKeyFrame(keyFrame)) {
        for (const auto& [point, measurement] : map.observationsInKeyFrame(keyFrame)) {
          held.emplace_back(point.index(), measurement.rootPos[0]);
        }
      }
      const auto expected = model.find(keyFrame.index());
      const std::vector<std::pair<int32_t, float>> wanted =
          expected == model.end() ? std::vector<std::pair<int32_t, float>>{}
                                  : std::vector<std::pair<int32_t, float>>(
                                        expected->second.begin(), expected->second.end());
      EXPECT_EQ(held, wanted) << "key frame " << keyFrame.index();
    }
    for (const MapPoint& point : points) {
      std::vector<std::pair<int32_t, float>> held;
      if (map.hasMapPoint(point)) {
        for (const auto& [keyFrame, measurement] : map.observationsOfPoint(point)) {
          held.emplace_back(keyFrame.index(), measurement.rootPos[0]);
        }
      }
      std::vector<std::pair<int32_t, float>> wanted;
      for (const auto& [keyFrame, seen] : model) {
        const auto found = seen.find(point.index());
        if (found != seen.end()) wanted.emplace_back(keyFrame, found->second);
      }
      EXPECT_EQ(held, wanted) << "point " << point.index();
    }
  };

  std::uniform_int_distribution<std::size_t> frameOf(0, frames.size() - 1);
  std::uniform_int_distribution<std::size_t> pointOf(0, points.size() - 1);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    std::vector<Observation> batch;
    for (int i = 0; i < 150; ++i) {
      const KeyFrame& keyFrame = frames[frameOf(random)];
      const MapPoint& point = points[pointOf(random)];
      if (!map.hasKeyFrame(keyFrame) && model.contains(keyFrame.index())) continue;  // removed
      if (point->bad) continue;
      next += 1.0f;
      batch.push_back({keyFrame, point, measurementAt(next, 0)});
      model[keyFrame.index()][point.index()] = next;
    }
    map.addObservations(batch);
    expectModel();

    // Outliers, some of them no observation, then a few observed points removed.
    for (int i = 0; i < 20; ++i) {
      const KeyFrame& keyFrame = frames[frameOf(random)];
      const MapPoint& point = points[pointOf(random)];
      map.addOutlierObservation(keyFrame, point);
      queued.emplace_back(keyFrame.index(), point.index());
    }
    std::vector<MapPoint> removal;
    for (int i = 0; i < 4; ++i) {
      const MapPoint& point = points[pointOf(random)];
      if (map.hasMapPoint(point)) removal.push_back(point);
    }
    for (const MapPoint& point : removal) {
      point->bad = true;
      for (auto& [keyFrame, seen] : model) seen.erase(point.index());
    }
    for (const auto& [keyFrame, point] : queued) {
      const auto seen = model.find(keyFrame);
      if (seen != model.end()) seen->second.erase(point);
    }
    queued.clear();
    map.removeMapPoints(removal);
    expectModel();

    if (round % 4 == 3) {  // a key frame leaves; points it alone observed go with it
      const KeyFrame& keyFrame = frames[frameOf(random)];
      if (!map.hasKeyFrame(keyFrame)) continue;
      std::vector<int32_t> alone;
      for (const auto& [pointIndex, x] : model.at(keyFrame.index())) {
        int observers = 0;
        for (const auto& [other, seen] : model) observers += seen.contains(pointIndex) ? 1 : 0;
        if (observers <= 1) alone.push_back(pointIndex);
      }
      model.erase(keyFrame.index());
      map.removeKeyFrame(keyFrame, 1);
      for (const int32_t pointIndex : alone) {
        EXPECT_TRUE(std::ranges::none_of(map.mapPoints(), [&](const MapPoint& point) {
          return point.index() == pointIndex;
        }));
      }
      // The model keeps an entry for the removed key frame so that no batch re-adds it.
      model[keyFrame.index()];
      expectModel();
    }
  }
}

}  // namespace
}  // namespace velmar
