#include "engine/frame/internal_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <type_traits>

#include "engine/foundation/serialization/binary_stream.h"

namespace velmar::InternalStats {
namespace {

using Kind = Variant::Kind;

Point_3d point(float x, float y, float z) {
  Point_3d p;
  p.x = x;
  p.y = y;
  p.z = z;
  return p;
}

PlaneStat makePlane() {
  PlaneStat plane;
  plane.center = point(1.0f, 2.0f, 3.0f);
  plane.axisX = point(1.0f, 0.0f, 0.0f);
  plane.axisY = point(0.0f, 1.0f, 0.0f);
  plane.axisZ = point(0.0f, 0.0f, 1.0f);
  plane.extensionX = {-0.5f, 0.75f};
  plane.extensionY = {-1.0f, 1.0f};
  plane.points = {point(0.1f, 0.2f, 0.3f), point(-1.0f, 4.0f, 2.5f)};
  plane.hullPoints = {point(5.0f, 6.0f, 7.0f)};
  Point_2d uv;
  uv.x = 0.25f;
  uv.y = 0.5f;
  uv.level = 2;
  plane.hullPointsUVs = {uv};
  plane.id = 4;
  plane.type = 1;
  plane.confidence = 0.875;
  plane.distMaxVert = 0.01;
  plane.distMaxHoriz = 0.02;
  plane.distMeanInliers = 0.003;
  return plane;
}

bool samePoint(const Point_3d& a, const Point_3d& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z;
}

void expectSamePlane(const PlaneStat& read, const PlaneStat& expected) {
  EXPECT_TRUE(samePoint(read.center, expected.center));
  EXPECT_TRUE(samePoint(read.axisZ, expected.axisZ));
  EXPECT_EQ(read.extensionX, expected.extensionX);
  EXPECT_EQ(read.extensionY, expected.extensionY);
  ASSERT_EQ(read.points.size(), expected.points.size());
  for (std::size_t i = 0; i < read.points.size(); ++i) {
    EXPECT_TRUE(samePoint(read.points[i], expected.points[i]));
  }
  ASSERT_EQ(read.hullPoints.size(), 1u);
  EXPECT_TRUE(samePoint(read.hullPoints[0], expected.hullPoints[0]));
  ASSERT_EQ(read.hullPointsUVs.size(), 1u);
  EXPECT_EQ(read.hullPointsUVs[0].x, 0.25f);
  EXPECT_EQ(read.hullPointsUVs[0].level, 2);
  EXPECT_EQ(read.id, expected.id);
  EXPECT_EQ(read.type, expected.type);
  EXPECT_EQ(read.confidence, expected.confidence);
  EXPECT_EQ(read.distMaxVert, expected.distMaxVert);
  EXPECT_EQ(read.distMaxHoriz, expected.distMaxHoriz);
  EXPECT_EQ(read.distMeanInliers, expected.distMeanInliers);
}

// Vectors of records grow by moving them.
static_assert(std::is_nothrow_move_constructible_v<TargetStats_2d>);
static_assert(std::is_nothrow_move_constructible_v<TargetStats_3d>);
static_assert(std::is_nothrow_move_constructible_v<TargetStats_Hybrid>);
static_assert(std::is_nothrow_move_constructible_v<RefInfoEntry>);
static_assert(std::is_nothrow_move_constructible_v<KeyFrameStat>);
static_assert(std::is_nothrow_move_constructible_v<PlanesStat>);
static_assert(std::is_nothrow_move_constructible_v<PointCloudEvolutionEntry>);

struct KeyKind {
  std::string key;
  Kind kind;
  Kind element;  // kind of the array's prototype; Null for scalars
};

std::vector<KeyKind> baseKeys() {
  return {{"valid", Kind::Array, Kind::Int},       {"trackingQuality", Kind::Array, Kind::Int},
          {"pose", Kind::Array, Kind::Array},      {"trackerRuntime", Kind::Array, Kind::Double},
          {"idString", Kind::String, Kind::Null},  {"uniqueID", Kind::Int, Kind::Null},
          {"physHeight", Kind::Double, Kind::Null}};
}

std::vector<KeyKind> withBase(std::vector<KeyKind> own) {
  std::vector<KeyKind> keys = baseKeys();
  keys.insert(keys.end(), own.begin(), own.end());
  return keys;
}

std::vector<KeyKind> keys2d() {
  return withBase({{"attemptedFine", Kind::Array, Kind::Int},
                   {"attemptedCoarse", Kind::Array, Kind::Int},
                   {"foundFine", Kind::Array, Kind::Int},
                   {"foundCoarse", Kind::Array, Kind::Int},
                   {"inlierFine", Kind::Array, Kind::Int},
                   {"inlierCoarse", Kind::Array, Kind::Int},
                   {"iterationsCoarseESM", Kind::Array, Kind::Int},
                   {"rmseCoarseESM", Kind::Array, Kind::Double},
                   {"iterationsFineESM", Kind::Array, Kind::Int},
                   {"rmseFineESM", Kind::Array, Kind::Double},
                   {"coarseTrackingGood", Kind::Array, Kind::Bool},
                   {"fineTrackingGood", Kind::Array, Kind::Bool},
                   {"defaultCameraModel", Kind::Array, Kind::Array}});
}

std::vector<KeyKind> keys3d() {
  std::vector<KeyKind> own = {{"numKeyFrames", Kind::Array, Kind::Int},
                              {"numPoints", Kind::Array, Kind::Int},
                              {"mappingRuntime", Kind::Array, Kind::Double}};
  for (const char* prefix : {"attemptedLvl", "foundLvl", "inlierLvl"}) {
    for (int level = 0; level < 4; ++level) {
      own.push_back({prefix + std::to_string(level), Kind::Array, Kind::Int});
    }
  }
  return withBase(own);  // "trackingQuality" is the base's key too
}

std::vector<KeyKind> keysHybrid() {
  std::vector<KeyKind> own = {{"iterations", Kind::Array, Kind::Int}};
  for (const char* key : {"sigmaBegin", "sigmaEnd", "costBegin", "costEnd", "avgInlierCost"}) {
    own.push_back({key, Kind::Array, Kind::Float});
  }
  for (const char* key : {"attempted", "found", "inlier", "attemptedFeature", "foundFeature",
                          "inlierFeature", "attemptedEdge", "foundEdge", "inlierEdge"}) {
    own.push_back({key, Kind::Array, Kind::Int});
  }
  return withBase(own);
}

void expectKeys(const VariantMap& dictionary, const std::vector<KeyKind>& keys) {
  EXPECT_EQ(dictionary.size(), keys.size());  // no sample and no unwritten member
  for (const KeyKind& expected : keys) {
    SCOPED_TRACE(expected.key);
    ASSERT_EQ(dictionary.count(expected.key), 1u);
    const Variant& entry = dictionary.at(expected.key);
    EXPECT_EQ(entry.kind(), expected.kind);
    if (expected.element == Kind::Null) continue;
    ASSERT_NE(entry.elementPrototype(), nullptr);
    EXPECT_EQ(entry.elementPrototype()->kind(), expected.element);
  }
}

std::vector<int> ints(const Variant& entry) {
  std::vector<int> values;
  entry.toIntVector(values);
  return values;
}

// The shared reader restores the identity only; every series key stays behind.
template <class Record>
void expectIdentityRoundTrip(const std::vector<KeyKind>& keys) {
  SerializerCache cache;
  Record written("poster_2", 17);
  written.physHeight = 250.0;
  written.validSeries = {1, 0, 1};
  VariantMap dictionary;
  written.serialize(dictionary, cache);
  Record read;
  read.deserialize(dictionary, cache);
  EXPECT_EQ(read.idString, "poster_2");
  EXPECT_EQ(read.uniqueID, 17);
  EXPECT_EQ(read.physHeight, 250.0);
  EXPECT_TRUE(read.validSeries.empty());
  EXPECT_EQ(dictionary.size(), keys.size() - 3);
  for (const char* restored : {"idString", "uniqueID", "physHeight"}) {
    EXPECT_EQ(dictionary.count(restored), 0u) << restored;
  }
}

std::vector<KeyKind> planesStatKeys() {
  std::vector<KeyKind> keys = {
      {"sceneTitle", Kind::String, Kind::Null}, {"groundTruth", Kind::String, Kind::Null},
      {"planes", Kind::Array, Kind::Compound},  {"planesGroundTruth", Kind::Array, Kind::Compound},
      {"gravity", Kind::Array, Kind::Float},    {"testValid", Kind::Bool, Kind::Null}};
  for (const char* key :
       {"knnDistMean", "inlierRatio", "distMeanInliers", "groundTruthDist", "groundTruthCoverage",
        "groundTruthDistThresh", "groundTruthCoverageThresh", "groundTruthInlierRatio", "time",
        "timeThresh"}) {
    keys.push_back({key, Kind::Double, Kind::Null});
  }
  for (const char* key : {"cntPointsValid", "cntPointsInitialized", "cntPointsValidParallax",
                          "cntPointsValidMeasurements", "cntPointsValidInBB", "cntPointsTotal",
                          "cntPlaneIds", "frameNbr"}) {
    keys.push_back({key, Kind::Int, Kind::Null});
  }
  return keys;
}

KeyFrameStat makeKeyFrameStat(int index) {
  KeyFrameStat record;
  record.index = index;
  record.pose = {0.5, -1.0, 2.0, 1.0, 0.0, 0.0, 0.0};
  record.fov = 60.0;
  record.nMeasurements = 40 + index;
  record.reprojError = 0.75;
  record.histogramLevel = {10, 20, 5};
  record.projectionCenter.x = 320.0f;
  record.projectionCenter.y = 240.0f;
  record.projectionCenter.level = 1;
  record.isSelected = false;
  return record;
}

PointCloudEvolutionEntry makeCloudEntry() {
  PointCloudEvolutionEntry entry;
  entry.frameSyncIndex = 12;
  entry.keyFrameStats = {makeKeyFrameStat(0), makeKeyFrameStat(3)};
  entry.histogramMeasurements = {1, 2, 3};
  entry.histogramReprojError = {4};
  entry.numberOfPoints = 512;
  entry.rmse = 0.125;
  entry.planesStats.sceneTitle = "office";
  entry.planesStats.planes = {makePlane()};
  entry.planesStats.gravity = {0.0f, 0.0f, -1.0f};
  entry.planesStats.time = 3.5;
  entry.planesStats.testValid = true;
  entry.planesStats.cntPlaneIds = 2;
  entry.planesStats.cntPointsTotal = 512;
  entry.alignmentError.meanSE = 0.01;
  entry.alignmentError.valid = true;
  entry.runtime = 8.0;
  // Working members, never written.
  entry.pointColors = {{1.0f, 0.0f, 0.0f}};
  entry.pointSizes = {2.0f};
  entry.pointObservationCounts = {3};
  entry.pointMaxParallax = {4.0f};
  entry.pointInitialized = {true};
  entry.planesStats.positions = {1.0f, 2.0f, 3.0f};
  entry.planesStats.owningPlane = {0};
  entry.planesStats.used = {1.0f};
  entry.planesStats.observationCounts = {5};
  entry.planesStats.note = "not written";
  return entry;
}

TEST(InternalStatsTest, ConcurrentFindOrAddMakesOneEntryPerName) {
  StatsCollection stats;
  constexpr int kThreads = 4;
  constexpr int kNames = 16;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&stats, t] {
      for (int i = 0; i < kNames; ++i) {
        stats.findOrAddRefInfoEntry("target_" + std::to_string((i + t) % kNames));
        int index = -1;
        stats.findRefInfoEntry("target_" + std::to_string(i), index);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(stats.refInfoEntries.size(), static_cast<std::size_t>(kNames));
  std::set<std::string> names;
  for (const RefInfoEntry& entry : stats.refInfoEntries) names.insert(entry.idString);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kNames));
}

}  // namespace
}  // namespace velmar::InternalStats
