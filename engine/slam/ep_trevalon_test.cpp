/*
 * Checks the mapper for key frames with external poses on synthetic data with known answers. Key
 * frames are built at chosen poses, interest points are placed at the projections of known 3D
 * points, and the mapper's results are read back from the map, the pending list and the cached
 * summary. The geometry helpers are tested first on their own: line clipping, triangulation, the
 * orientation window, candidate search and descriptor matching. Neighbour choice and point
 * extension then build on them. The last test reaches the same mapper through the tracker that
 * owns it. Random input comes from fixed seeds, so a failure can be repeated.
 */
#include "engine/slam/ep_trevalon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/frame/status_text.h"
#include "engine/initialization/two_view_geometry.h"
#include "engine/map/map_guards.h"
#include "engine/slam/ep_trevalon_test_support.h"
#include "engine/slam/external_pose_mapping.h"
#include "engine/slam/slam_test_support.h"
#include "engine/tracking/external_pose_tracker.h"

namespace velmar {
namespace {

using ep_trevalon_test::vgaCamera;
using ep_trevalon_test::viewKeyFrame;
using slam_test::flipBits;
using slam_test::randomDescriptor;
using Vector2 = TooN::Vector<2, float>;
using Vector3 = TooN::Vector<3, float>;
using TooN::makeVector;

// Passed to each mapper and tracker built here. The summary has to report it as ownerId, while a
// copied summary keeps its default of -1.
constexpr int kOwner = 6501;

// Widens the float vectors to the double vectors the support helper takes. The fixed last vector
// keeps the image orientation the same for every caller, so only the roll argument turns the image
// about the viewing direction.
TooN::SE3<float> lookingAt(const Vector3& centre, const Vector3& target, double roll = 0.0) {
  return patch_tracker_test::lookAtPose(
      makeVector<double>(centre[0], centre[1], centre[2]),
      makeVector<double>(target[0], target[1], target[2]), roll,
      makeVector(0.0, -1.0, 0.0));
}

// Returns false for depths below 0.01 before dividing, and then leaves pixel untouched. For a
// point in front but outside the 640 x 480 image it also returns false, although pixel has been
// written by then. The bounds are half open: u = 0 counts as inside, u = 640 does not.
bool projectInto(const KeyFrame& keyFrame, const Vector3& world, Vector2& pixel) {
  const Vector3 inCamera = keyFrame.camFromWorld() * world;
  if (inCamera[2] < 0.01f) return false;
  float u = 0.0f;
  float v = 0.0f;
  keyFrame->cameraModel.project(inCamera[0] / inCamera[2], inCamera[1] / inCamera[2], u, v);
  pixel = makeVector(u, v);
  return u >= 0.0f && v >= 0.0f && u < 640.0f && v < 480.0f;
}

// Interest points (level 0) with their descriptor rows, written into the key frame at once.
struct FeatureList {
  // Runs parallel to rows: descriptor row i belongs to interest point i, and this index is what
  // the matching functions return.
  std::vector<InterestPoint> features;
  std::vector<std::vector<unsigned char>> rows;

  // Returns the index of the new interest point. It stays valid because entries are only appended.
  int add(const Vector2& pixel, const std::vector<unsigned char>& descriptor, double angle = 0.0,
          int level = 0) {
    InterestPoint point;
    point.coordsPixel = {pixel[0], pixel[1]};
    point.level = level;
    point.angle = angle;
    features.push_back(point);
    rows.push_back(descriptor);
    return static_cast<int>(features.size()) - 1;
  }

  // Replaces the interest points and descriptors of the key frame. KeyFrame is a handle to shared
  // data, so writing through a const reference reaches every other handle of the same key frame.
  // At most width bytes are copied per descriptor, so a longer one is cut off.
  void writeTo(const KeyFrame& keyFrame, int width = 32) const {
    keyFrame->features = features;
    keyFrame->descriptors = Layer<unsigned char>(width, static_cast<int32_t>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::copy_n(rows[i].begin(), std::min<std::size_t>(rows[i].size(), width),
                  keyFrame->descriptors.row(static_cast<int32_t>(i)));
    }
  }
};

// Sets only the position, descriptor and orientation; the other fields keep their defaults.
Measurement measurementAt(const Vector2& pixel, const std::vector<unsigned char>& descriptor,
                          float orientation = 0.0f) {
  Measurement measurement;
  measurement.rootPos = pixel;
  measurement.desc = descriptor;
  measurement.orientation = orientation;
  return measurement;
}

// --- Start, reset and the summary ---

InitResult initResultWith(bool firstPose, bool secondPose, bool secondFeatures) {
  // Builds a two-view start whose flags decide which conditions for a pending partner are met.
  // Both key frames are created at the identity and differ from it only through the external pose,
  // so a translation of 0.5 seen later proves that the external pose was used.
  InitResult init;
  init.mode = kInitTwoView;
  init.firstKeyFrame = viewKeyFrame(TooN::SE3<float>());
  init.secondKeyFrame = viewKeyFrame(TooN::SE3<float>());
  std::mt19937 random(3);
  for (const KeyFrame& keyFrame : {init.firstKeyFrame, init.secondKeyFrame}) {
    // Noise gives the Laplacian a variance above zero; a constant image would have sharpness 0 and
    // could not show that the sharpness was computed.
    Layer<unsigned char>& image = keyFrame.level(0).im;
    for (int32_t y = 0; y < image.height; ++y) {
      for (int32_t x = 0; x < image.width; ++x) image.row(y)[x] = static_cast<unsigned char>(random());
    }
    // Neither 0 nor 1, so the ids the tests expect after start() can only come from the mapper's
    // own numbering.
    keyFrame->frameId = 7;
  }
  const TooN::SE3<float> pose(TooN::SO3<float>(), makeVector(0.5f, 0.0f, 0.0f));
  if (firstPose) init.firstKeyFrame.setExternalPose(pose);
  if (secondPose) init.secondKeyFrame.setExternalPose(pose);
  // Only the number of interest points matters here, so default ones are enough. The first key
  // frame is given none, yet it is still expected to wait when it has a pose.
  if (secondFeatures) init.secondKeyFrame->features.resize(3);
  return init;
}

// The two initial key frames are judged separately: the first needs an external pose, the second a
// pose and interest points. Whatever qualifies goes to the pending list with a frame id, its
// sharpness and its external pose, not into the map.
TEST(EPTrevalonStartTest, InitialKeyFramesWaitAsPendingPartners) {
  struct Case {
    const char* name;
    bool firstPose;
    bool secondPose;
    bool secondFeatures;
    std::vector<int> frameIds;  // of the pending list after the start
  };
  const Case cases[] = {
      {"both with poses and points", true, true, true, {0, 1}},
      {"second without interest points", true, true, false, {0}},
      {"second without a pose", true, false, true, {0}},
      {"no external poses", false, false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map map;
    {
      // The map starts with one key frame and disabled, so finding it empty and enabled later
      // shows that start() did both. The block ends the write access before the mapper works on
      // the same map.
      MapWriter writer(map);
      writer.addKeyFrame(viewKeyFrame(TooN::SE3<float>()));
      writer.setEnabled(false);
    }
    EPTrevalon mapper(&map, nullptr, false, kOwner);
    const InitResult init = initResultWith(c.firstPose, c.secondPose, c.secondFeatures);
    mapper.start(init);
    ASSERT_EQ(mapper.pendingKeyFrames.size(), c.frameIds.size());
    for (std::size_t i = 0; i < c.frameIds.size(); ++i) {
      const KeyFrame& pending = mapper.pendingKeyFrames[i];
      EXPECT_EQ(pending->frameId, c.frameIds[i]);
      float mean = 0.0f;
      float variance = 0.0f;
      // Recomputes the statistics the sharpness is taken from. The comparison below is exact, so
      // the sharpness must be the plain variance of the level 0 Laplacian, without scaling or a
      // mask.
      ASSERT_TRUE(cmp::ComputeEngine::laplacianStatistics(pending.level(0).im, nullptr, mean,
                                                          variance));
      EXPECT_EQ(pending->sharpness, variance);
      EXPECT_GT(pending->sharpness, 0.0f);
      EXPECT_EQ(pending.camFromWorld().get_translation()[0], 0.5f);
    }
    MapReader reader(map);
    // The old key frame is gone and the initial ones have not taken its place: waiting as a
    // partner does not make a key frame part of the map.
    EXPECT_TRUE(reader.keyFrames().empty());
    EXPECT_TRUE(reader.isEnabled());
    // The summary lists the pending key frames.
    std::lock_guard<std::mutex> lock(mapper.info.cloudMutex);
    EXPECT_EQ(mapper.info.pendingKeyFrames.size(), c.frameIds.size());
  }
}

// A second start that brings no usable key frame must neither add to the pending list nor clear
// it: the two from the first start are still there.
TEST(EPTrevalonStartTest, StartWithoutPosesKeepsEarlierPendingKeyFrames) {
  Map map;
  EPTrevalon mapper(&map, nullptr, false, kOwner);
  mapper.start(initResultWith(true, true, true));
  ASSERT_EQ(mapper.pendingKeyFrames.size(), 2u);
  mapper.start(initResultWith(false, false, true));
  EXPECT_EQ(mapper.pendingKeyFrames.size(), 2u);
}

// Starting in the generic mode after a cancel keeps the map's content, where the two-view start
// empties it. Adoption still changes it: fixed flags are cleared, image levels dropped, the
// version raised and the descriptor forest built.
TEST(EPTrevalonStartTest, LoadedMapIsAdopted) {
  Map map;
  std::mt19937 random(5);
  std::vector<MapPoint> points;
  {
    MapWriter writer(map);
    for (int i = 0; i < 2; ++i) {
      KeyFrame keyFrame = viewKeyFrame(TooN::SE3<float>());
      keyFrame->levels.resize(4);
      // The levels get real pixel storage so that its release can be observed after the start.
      for (Level& level : keyFrame->levels) level.im = Layer<unsigned char>(64, 48);
      keyFrame.setFixed(true);
      writer.addKeyFrame(keyFrame);
    }
    for (int i = 0; i < 20; ++i) {
      MapPoint point;
      point.setWorldPos(makeVector(0.1f * static_cast<float>(i), 0.0f, 2.0f));
      point->descriptor = randomDescriptor(random);
      point->isFixed = true;
      points.push_back(point);
    }
    writer.addMapPoints(points);
    for (const MapPoint& point : points) {
      // One observation with a descriptor per point gives 20 descriptors in all, the number the
      // forest has to hold after the start.
      writer.addObservations(
          {Observation{writer.keyFrames()[0], point, measurementAt(makeVector(1.0f, 1.0f),
                                                                   point->descriptor)}});
    }
    // Starts below the 80 expected later, so the check shows that adoption raises the version.
    writer.setMapVersion(70);
    writer.setEnabled(false);
  }
  EPTrevalon mapper(&map, nullptr, false, kOwner);
  const KeyFrame waiting = viewKeyFrame(TooN::SE3<float>());
  // Placed in the list before the start, to show that adopting a map leaves waiting key frames
  // alone.
  mapper.pendingKeyFrames.push_back(waiting);
  InitResult init;
  init.mode = kInitGenericAfterCancel;
  // Arbitrary bytes; the start only has to hand them on unchanged as the map's thumbnail.
  init.keyFrameImage = {1, 2, 3};
  mapper.start(init);

  MapReader reader(map);
  for (const KeyFrame& keyFrame : reader.keyFrames()) {
    EXPECT_FALSE(keyFrame.isFixed());
    for (const Level& level : keyFrame->levels) {
      // The size and the pixel storage are checked separately, because a layer could lose one and
      // keep the other.
      EXPECT_EQ(level.im.width, 0);
      EXPECT_FALSE(hasPixels(level.im));
    }
  }
  for (const MapPoint& point : reader.mapPoints()) EXPECT_FALSE(point->isFixed);
  EXPECT_EQ(map.mapVersion(), 80);
  EXPECT_TRUE(map.useUnifiedCoordSystem());
  EXPECT_EQ(map.thumbnail(), init.keyFrameImage);
  EXPECT_TRUE(reader.isEnabled());
  // The forest must be filled by the start itself, since this test adds nothing to it: 20 points
  // with one descriptor each, spread over 4 trees.
  EXPECT_EQ(map.forest().treeCount(), 4u);
  EXPECT_EQ(map.forest().descriptorCount(), 20u);
  ASSERT_EQ(mapper.pendingKeyFrames.size(), 1u);
  EXPECT_EQ(mapper.pendingKeyFrames[0], waiting);
  EXPECT_EQ(mapper.info.nKeyFrames, 2);
  EXPECT_EQ(reader.keyFrames().size(), 2u);
  EXPECT_EQ(reader.mapPoints().size(), 20u);
}

// Makes points that can be told apart: x is the index and the measurement count is index + 1,
// capped at 10. exported(3) therefore has counts 1, 2, 3, and from the tenth point on the count
// stays at 10.
std::vector<ExportedPoint> exported(int count) {
  std::vector<ExportedPoint> points;
  for (int i = 0; i < count; ++i) {
    points.push_back(ExportedPoint{static_cast<float>(i), 1.0f, 2.0f, 15.0f, std::min(i + 1, 10)});
  }
  return points;
}

// Reset empties the map but not the mapper's own lists. The summary is rebuilt at once, so it
// shows no key frames but still the three exported points, and the callback hears of them.
TEST(EPTrevalonSummaryTest, ResetKeepsExportedPointsAndPendingKeyFrames) {
  Map map;
  EPTrevalon mapper(&map, nullptr, false, kOwner);
  std::vector<int> notified;
  std::vector<std::vector<TooN::Vector<3, float>>> clouds;
  // The callback locks cloudMutex itself. The mapper therefore has to call it without holding that
  // mutex, because a std::mutex must not be locked twice by one thread.
  mapper.setMapInfoCallback([&](CachedMapInfo& summary) {
    notified.push_back(summary.nPoints);
    std::lock_guard<std::mutex> lock(summary.cloudMutex);
    clouds.push_back(summary.mapPoints);
  });
  mapper.exportedPoints = exported(3);
  mapper.pendingKeyFrames.push_back(viewKeyFrame(TooN::SE3<float>()));
  {
    MapWriter writer(map);
    writer.addKeyFrame(viewKeyFrame(TooN::SE3<float>()));
  }
  mapper.reset();

  EXPECT_EQ(mapper.info.nPoints, 3);
  EXPECT_EQ(mapper.info.nKeyFrames, 0);
  EXPECT_EQ(mapper.pendingKeyFrames.size(), 1u);
  std::vector<PointXYZ> cloud;
  mapper.pointCloud(cloud);
  ASSERT_EQ(cloud.size(), 3u);
  EXPECT_EQ(cloud[2].x, 2.0f);
  EXPECT_EQ(cloud[2].z, 2.0f);
  // One call with 3 points: the count moved from 0 to 3, which is enough for a notification, and
  // reset() must not notify twice.
  ASSERT_EQ(notified, std::vector<int>({3}));
  ASSERT_EQ(clouds.back().size(), 3u);
  EXPECT_EQ(clouds.back()[1][0], 1.0f);
  std::lock_guard<std::mutex> lock(mapper.info.cloudMutex);
  EXPECT_EQ(mapper.info.nMeasurements, std::vector<int>({1, 2, 3}));
  EXPECT_EQ(mapper.info.maxParallax, std::vector<float>({15.0f, 15.0f, 15.0f}));
  EXPECT_EQ(mapper.info.pointInitialized, std::vector<bool>({true, true, true}));
}

// The count is compared with the last one notified, not with the last update. From 0, count 1 is
// one step and stays silent, 2 notifies, 3 is silent, 4 notifies, the second 4 is silent, 9
// notifies, and 8 is one below 9 and silent.
TEST(EPTrevalonSummaryTest, CallbackOnlyWhenTheExportedCountMovedByTwo) {
  Map map;
  EPTrevalon mapper(&map, nullptr, false, kOwner);
  std::vector<int> notified;
  mapper.setMapInfoCallback([&](CachedMapInfo& summary) { notified.push_back(summary.nPoints); });
  const int steps[] = {1, 2, 3, 4, 4, 9, 8};
  for (int count : steps) {
    mapper.exportedPoints = exported(count);
    mapper.updateMapInfo();
  }
  EXPECT_EQ(notified, std::vector<int>({2, 4, 9}));
  // The reference stays at 9 although the last update had 8 points; moving it on silent updates
  // would let a slow drift go unreported forever.
  EXPECT_EQ(mapper.lastNotifiedPointCount, 9);
  EXPECT_TRUE(mapper.info.mapInitialized);
  EXPECT_EQ(mapper.info.ownerId, kOwner);
}

// A key frame's depth is the middle element of the depths of its observed points, and the summary
// averages these values over the key frames.
TEST(EPTrevalonSummaryTest, SceneDepthIsTheElementAtHalfTheCount) {
  Map map;
  EPTrevalon mapper(&map, nullptr, false, kOwner);
  mapper.updateMapInfo();
  // With no key frames the mean has to be 0 and not the result of a division by zero.
  EXPECT_EQ(mapper.info.medianSceneDepthMean, 0.0f);

  const KeyFrame observing = viewKeyFrame(TooN::SE3<float>());
  const KeyFrame empty = viewKeyFrame(TooN::SE3<float>());
  {
    MapWriter writer(map);
    writer.addKeyFrame(observing);
    writer.addKeyFrame(empty);
    // Depths 1 .. 11: the element at 11 / 2 is 6 (no tenth-smallest rule here).
    for (int i = 11; i >= 1; --i) {
      MapPoint point;
      // The observing key frame stands at the identity, so the z coordinate is the depth itself.
      point.setWorldPos(makeVector(0.0f, 0.0f, static_cast<float>(i)));
      writer.addMapPoints({point});
      writer.addObservations({Observation{observing, point, Measurement()}});
    }
  }
  mapper.updateMapInfo();
  EXPECT_EQ(observing->sceneDepthMedian, 6.0f);
  // The key frame without observations counts in the divisor.
  EXPECT_EQ(mapper.info.medianSceneDepthMean, 3.0f);
  EXPECT_EQ(mapper.info.nKeyFrames, 2);
  EXPECT_EQ(mapper.info.nPoints, 0);  // map points are not exported points
  // The summary carries the map revision it was made from, so a reader can tell whether the map
  // has changed since.
  EXPECT_EQ(mapper.info.mapRevision, map.revision());
}

// Separates what a copy of the summary carries (scales, counters, point cloud) from what stays
// behind (owner id, pending key frames), and shows that statistics are taken from the summary
// rather than from the live lists.
TEST(EPTrevalonSummaryTest, CopiesAndStatistics) {
  Map map;
  EPTrevalon mapper(&map, nullptr, false, kOwner);
  mapper.exportedPoints = exported(4);
  mapper.pendingKeyFrames.push_back(viewKeyFrame(TooN::SE3<float>()));
  mapper.updateMapInfo();
  {
    // The scales are guarded by infoMutex, while the point lists are guarded by cloudMutex. The
    // block releases the lock before copyMapInfo() needs the summary.
    std::lock_guard<std::mutex> lock(mapper.info.infoMutex);
    mapper.info.scales.xAvg = 2.5;
  }

  CachedMapInfo copy;
  mapper.copyMapInfo(copy);
  EXPECT_EQ(copy.scales.xAvg, 2.5);
  EXPECT_EQ(copy.mapPoints.size(), 4u);
  EXPECT_EQ(copy.nMeasurements, std::vector<int>({1, 2, 3, 4}));
  EXPECT_EQ(copy.nPoints, 4);
  EXPECT_TRUE(copy.mapInitialized);
  EXPECT_EQ(copy.mapRevision, mapper.info.mapRevision.load());
  EXPECT_EQ(copy.ownerId, -1);               // not copied
  EXPECT_TRUE(copy.pendingKeyFrames.empty());  // not copied

  // Into its own summary: only scales and counters, no lock taken twice.
  mapper.copyMapInfo(mapper.info);
  EXPECT_EQ(mapper.info.nPoints, 4);
  // The cloud must survive the copy onto itself; clearing the destination first would lose all
  // four points.
  EXPECT_EQ(mapper.info.mapPoints.size(), 4u);

  MapScales scales;
  mapper.copyScales(scales);
  EXPECT_EQ(scales.xAvg, 2.5);

  InternalStats::StatsCollection statistics;
  // The mapper writes into the last target of the last frame, so both entries are created before
  // the call.
  statistics.frameData.emplace_back();
  statistics.frameData.back().targets3d.emplace_back("ext_1", 1);
  // The counts of the last update, not recomputed from the map.
  mapper.exportedPoints = exported(9);
  mapper.writeStatistics(statistics);
  // Four and not nine: the nine points were set after the last updateMapInfo(), so the summary
  // does not know them yet.
  EXPECT_EQ(statistics.frameData.back().targets3d.back().numPoints, 4);
  EXPECT_EQ(statistics.frameData.back().targets3d.back().numKeyFrames, 0);
  EXPECT_EQ(mapStatusText(), "pts: 4 kfs: 0 | Tasks: 0 mean depth: 0");
}

// --- Geometry ---

TEST(EPTrevalonGeometryTest, ClipLineToImage) {
  // Lines are a * x + b * y + c = 0, and expected lists the two border points in the order the
  // function writes them: left, right, top, bottom. For x + y - 100 = 0 the left border gives (0,
  // 100) and the top one (100, 0). A hit exactly on a corner does not count, so the diagonal and
  // the top edge yield no segment.
  struct Case {
    const char* name;
    std::array<float, 3> line;
    std::vector<Vector2> expected;
  };
  const float w = 640.0f;
  const float h = 480.0f;
  const Case cases[] = {
      {"diagonal through the corners", {h, -w, 0.0f}, {}},
      {"horizontal inside", {0.0f, 1.0f, -100.0f}, {makeVector(0.0f, 100.0f), makeVector(w, 100.0f)}},
      {"vertical inside", {1.0f, 0.0f, -50.0f}, {makeVector(50.0f, 0.0f), makeVector(50.0f, h)}},
      {"left and top", {1.0f, 1.0f, -100.0f}, {makeVector(0.0f, 100.0f), makeVector(100.0f, 0.0f)}},
      {"outside the image", {0.0f, 1.0f, 100.0f}, {}},
      {"zero normal", {0.0f, 0.0f, 5.0f}, {}},
      {"along the top edge", {0.0f, 1.0f, 0.0f}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with a leftover point, so the test also shows that the output is cleared when the
    // line misses the image.
    std::vector<Vector2> out{makeVector(1.0f, 1.0f)};
    clipLineToImage(c.line, w, h, out);
    ASSERT_EQ(out.size(), c.expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_NEAR(out[i][0], c.expected[i][0], 1e-3f);
      EXPECT_NEAR(out[i][1], c.expected[i][1], 1e-3f);
    }
  }
}

// Each segment is weighted by the running fraction of valid samples, not by its own. The first
// adds 100 * 10/10 = 100, the second 200 * 10/20 = 100, together 200. With its own fraction of
// 0/10 the second would add nothing. The result thus depends on the order of the segments.
TEST(EPTrevalonGeometryTest, CoverageFractionRunsOverAllSamples) {
  OverlapCoverage coverage;
  coverage.addSegment(100.0, 10, 10);
  coverage.addSegment(200.0, 0, 10);
  EXPECT_DOUBLE_EQ(coverage.coverage, 200.0);
  EXPECT_EQ(coverage.valid, 10);
  EXPECT_EQ(coverage.counted, 20);
}

// A pair is accepted only if the triangulated point has a depth of at least 0.001 in both cameras;
// the cases sit just above and just below that limit.
TEST(EPTrevalonGeometryTest, TriangulatesInFrontOfBothCameras) {
  struct Case {
    const char* name;
    Vector3 point;          // in the first camera
    TooN::SE3<float> pose;  // first to second
    bool expected;
  };
  // The baseline is tiny because two of the points are only about 0.001 away. At that distance it
  // still gives a wide ray angle, while at a depth of 4 the rays are nearly parallel.
  const TooN::SE3<float> sideways(TooN::SO3<float>(), makeVector(-0.0005f, 0.0f, 0.0f));
  const TooN::SE3<float> turned(TooN::SO3<float>(makeVector(0.0f, 3.14159265f, 0.0f)),
                                makeVector(0.0f, 0.0f, 0.0f));
  const Case cases[] = {
      {"far in front", makeVector(0.3f, -0.2f, 4.0f), sideways, true},
      {"just above 0.001 in both", makeVector(0.0f, 0.0f, 0.0011f), sideways, true},
      {"just below 0.001", makeVector(0.0f, 0.0f, 0.0009f), sideways, false},
      {"behind the second camera", makeVector(0.2f, 0.1f, 3.0f),
       TooN::SE3<float>(TooN::SO3<float>(makeVector(0.0f, 3.14159265f, 0.0f)),
                        makeVector(0.5f, 0.0f, 0.0f)),
       false},
      {"zero baseline", makeVector(0.2f, 0.1f, 3.0f), turned, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dividing by the depth also works for a point behind the second camera and gives ordinary
    // image coordinates. Only the sign of the triangulated depth can reveal such a pair.
    const Vector3 second = c.pose * c.point;
    Vector3 out = TooN::Zeros;
    const bool result = EPTrevalon::triangulatesInFront(
        c.pose, makeVector(c.point[0] / c.point[2], c.point[1] / c.point[2]),
        makeVector(second[0] / second[2], second[1] / second[2]), out);
    EXPECT_EQ(result, c.expected);
    if (c.expected) {
      EXPECT_NEAR(out[2], c.point[2], 1e-3f * c.point[2] + 1e-5f);
    }
  }
}

TEST(EPTrevalonGeometryTest, TriangulationAgreesWithTheLinearTriangulation) {
  // The ray checks solve the linear triangulation their own way; over noisy pairs from wide
  // to nearly parallel rays they must give the SVD's point and the same rejections.
  std::mt19937 random(29);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  const float baselines[] = {0.5f, 0.05f, 0.002f};
  const float pixelNoise[] = {0.0f, 0.5f, 3.0f};
  int compared = 0;
  for (const float baseline : baselines) {
    for (const float sigma : pixelNoise) {
      for (int i = 0; i < 200; ++i) {
        const TooN::SE3<float> pose(
            TooN::SO3<float>(makeVector(0.1f * unit(random), 0.2f * unit(random), 0.1f * unit(random))),
            baseline * makeVector(unit(random), 0.3f * unit(random), 0.3f * unit(random)));
        // Depths run from 0.5 to 9.5, so together with the three baselines the pairs reach from
        // wide to almost parallel rays.
        const Vector3 point =
            makeVector(2.0f * unit(random), 1.5f * unit(random), 5.0f + 4.5f * unit(random));
        const Vector3 second = pose * point;
        const float scale = sigma / 500.0f;  // pixels at a 500 px focal length
        const float x1[2] = {point[0] / point[2] + scale * noise(random),
                             point[1] / point[2] + scale * noise(random)};
        const float x2[2] = {second[0] / second[2] + scale * noise(random),
                             second[1] / second[2] + scale * noise(random)};
        Vector3 reference = TooN::Zeros;
        const bool solved = triangulatePointLinear(pose, x1, x2, reference);
        const Vector3 inSecond = pose * reference;
        // The reference applies the depth limit in both cameras after solving, so a failed solve
        // and a point too close or behind are the same rejection.
        const bool expected = solved && static_cast<double>(reference[2]) >= 0.001 &&
                              static_cast<double>(inSecond[2]) >= 0.001;
        Vector3 out = TooN::Zeros;
        const bool result = EPTrevalon::triangulatesInFront(
            pose, makeVector(x1[0], x1[1]), makeVector(x2[0], x2[1]), out);
        ASSERT_EQ(result, expected) << "baseline " << baseline << " noise " << sigma << " #" << i;
        // A rejected pair has no meaningful point to compare; agreeing on the rejection is enough.
        if (!expected) continue;
        ++compared;
        // The tolerance grows with the distance, since reference * reference is a dot product. At
        // a distance of 5 it is about 5e-5.
        const float tolerance = 1e-5f * std::sqrt(reference * reference) + 1e-6f;
        for (int k = 0; k < 3; ++k) ASSERT_NEAR(out[k], reference[k], tolerance);
      }
    }
  }
  // The loops make 3 * 3 * 200 = 1800 pairs. Without this floor the test could pass on agreed
  // rejections alone, never comparing a point.
  EXPECT_GT(compared, 1000);
}

// Fixes the direction of the matrix: fundamentalMatrix(a, b) takes a pixel of b to its epipolar
// line in a, so x_a * F * x_b = 0. Transposing it or swapping the key frames would break callers.
TEST(EPTrevalonGeometryTest, FundamentalMatrixOfTwoDifferentCameras) {
  std::mt19937 random(17);
  std::uniform_real_distribution<float> spread(-1.0f, 1.0f);
  KeyFrame a = viewKeyFrame(lookingAt(makeVector(-0.4f, 0.1f, 0.0f), makeVector(0.2f, 0.0f, 4.0f)));
  KeyFrame b = viewKeyFrame(lookingAt(makeVector(0.5f, -0.2f, 0.3f), makeVector(-0.1f, 0.1f, 4.0f), 0.3));
  CameraModel_<float> other;
  // The second camera gets different focal lengths and another centre, so using one camera's
  // intrinsics for both sides would push points off their lines.
  other.setIntrinsics(800, 600, {650.0f, 620.0f, 410.0f, 290.0f}, 0);
  b.setCameraModel(other);
  const TooN::Matrix<3, 3, float> f = EPTrevalon::fundamentalMatrix(a, b);
  for (int i = 0; i < 50; ++i) {
    const Vector3 world = makeVector(spread(random), spread(random), 4.0f + spread(random));
    Vector2 pa;
    Vector2 pb;
    const Vector3 ca = a.camFromWorld() * world;
    const Vector3 cb = b.camFromWorld() * world;
    // The pixels are not checked against the image bounds; the epipolar relation holds outside the
    // image as well.
    a->cameraModel.project(ca[0] / ca[2], ca[1] / ca[2], pa[0], pa[1]);
    b->cameraModel.project(cb[0] / cb[2], cb[1] / cb[2], pb[0], pb[1]);
    const Vector3 lineInA = f * makeVector(pb[0], pb[1], 1.0f);
    // Distance of x_A from the line of x_B, in pixels.
    const float distance = std::fabs(lineInA * makeVector(pa[0], pa[1], 1.0f)) /
                           std::sqrt(lineInA[0] * lineInA[0] + lineInA[1] * lineInA[1]);
    EXPECT_LT(distance, 0.02f);
  }
}

// The three ways the window is used (point extension, re-finding, creation against
// neighbours) must be one rule: orientations first - second against headings first - second.
TEST(EPTrevalonGeometryTest, HeadingAndWindowFormsAgree) {
  std::mt19937 random(23);
  std::uniform_real_distribution<double> roll(-3.1, 3.1);
  std::uniform_real_distribution<double> angle(0.0, 359.9);
  // Random rolls turn both cameras and random angles turn the features, so a swapped sign in one
  // of the three forms would show up as a disagreement in some rounds.
  for (int i = 0; i < 200; ++i) {
    const TooN::SE3<float> first = lookingAt(makeVector(0.0f, 0.0f, 0.0f), makeVector(0.1f, 0.2f, 4.0f), roll(random));
    const TooN::SE3<float> second = lookingAt(makeVector(0.3f, 0.0f, 0.0f), makeVector(0.0f, 0.1f, 4.0f), roll(random));
    const float headingFirst = keyFrameHeading(first);
    const float headingSecond = keyFrameHeading(second);
    ASSERT_GE(headingFirst, 0.0f);
    ASSERT_LT(headingFirst, 360.0f);
    // The heading as the inverse rotation gives it (creation's form).
    const TooN::Matrix<3, 3, float> inverse = first.inverse().get_rotation().get_matrix();
    // The first column of the inverse rotation gives the angle, which atan2 returns between -180
    // and 180 degrees; negative values are moved up by 360 to match the heading's range.
    float other = static_cast<float>(
        static_cast<double>(std::atan2(inverse(1, 0), inverse(0, 0))) * 180.0 / 3.14159265358979323846);
    if (other < 0.0f) other += 360.0f;
    EXPECT_NEAR(other, headingFirst, 1e-3f);

    const double angleFirst = angle(random);
    const double angleSecond = angle(random);
    // Extension: the point measured in the first, interest point in the second.
    KeyFrame secondFrame = viewKeyFrame(second);
    FeatureList features;
    features.add(makeVector(10.0f, 10.0f), std::vector<unsigned char>(32, 0), angleSecond);
    features.writeTo(secondFrame);
    // The point carries the angle from the first key frame and the feature the one from the
    // second, so point minus feature is first minus second.
    const bool extension =
        !candidateFeatures(secondFrame, orientationWindow(headingFirst, headingSecond),
                           static_cast<float>(angleFirst), OrientationOrder::kPointMinusFeature)
             .empty();
    // Re-finding: the interest point in the first, the point measured in the second.
    KeyFrame firstFrame = viewKeyFrame(first);
    FeatureList firstFeatures;
    firstFeatures.add(makeVector(10.0f, 10.0f), std::vector<unsigned char>(32, 0), angleFirst);
    firstFeatures.writeTo(firstFrame);
    // The roles are reversed here: the feature belongs to the first key frame, so feature minus
    // point is needed to get first minus second again. Using the other order would mirror the
    // window.
    const bool refinding =
        !candidateFeatures(firstFrame, orientationWindow(headingFirst, headingSecond),
                           static_cast<float>(angleSecond), OrientationOrder::kFeatureMinusPoint)
             .empty();
    // Creation against a neighbour: the window applied to the two angles directly.
    const bool creation = orientationWindow(headingFirst, headingSecond)
                              .contains(orientationDifference(angleFirst, angleSecond));
    EXPECT_EQ(extension, creation);
    EXPECT_EQ(refinding, creation);
  }
  // The window wraps: centre 350 admits 10 and 335, not 25.
  const OrientationWindow window = orientationWindow(355.0f, 5.0f);
  // The centre is 355 - 5 = 350. Across the wrap, 10 is 20 degrees away and 335 is 15 away, both
  // inside; 20 is 30 degrees away and 319 is 31 away, both outside.
  EXPECT_TRUE(window.contains(10.0f));
  EXPECT_TRUE(window.contains(335.0f));
  EXPECT_FALSE(window.contains(20.0f));
  EXPECT_FALSE(window.contains(319.0f));
}

// Three filters are applied in turn: pyramid level 0, the orientation window, and, if a line is
// given, the pixel distance to it. The result holds interest point indices in ascending order.
TEST(EPTrevalonGeometryTest, CandidateFeaturesKeepLevelZeroInTheWindowAndNearTheLine) {
  KeyFrame keyFrame = viewKeyFrame(TooN::SE3<float>());
  FeatureList features;
  const std::vector<unsigned char> zero(32, 0);
  features.add(makeVector(100.0f, 100.0f), zero, 10.0);        // 0: kept
  features.add(makeVector(100.0f, 100.0f), zero, 10.0, 1);     // 1: level 1
  features.add(makeVector(100.0f, 100.0f), zero, 100.0);       // 2: outside the window
  features.add(makeVector(300.0f, 104.9f), zero, 350.0);       // 3: 4.9 px from y = 100
  features.add(makeVector(300.0f, 105.1f), zero, 0.0);         // 4: 5.1 px from it
  features.writeTo(keyFrame);
  const OrientationWindow window = orientationWindow(0.0f, 0.0f);
  EXPECT_EQ(candidateFeatures(keyFrame, window, 0.0f, OrientationOrder::kFeatureMinusPoint),
            std::vector<int>({0, 3, 4}));
  // The normal has length 2, so the distance must be divided by it: for y = 104.9 the line gives
  // 9.8, which is 4.9 px and within the limit. Without the division this point would be lost.
  const std::array<float, 3> line{0.0f, 2.0f, -200.0f};
  EXPECT_EQ(candidateFeatures(keyFrame, window, 0.0f, OrientationOrder::kFeatureMinusPoint, &line),
            std::vector<int>({0, 3}));
  // A line without a direction has no distance to measure, so nothing is kept; dividing by its
  // zero length must not let points through.
  const std::array<float, 3> zeroNormal{0.0f, 0.0f, 1.0f};
  EXPECT_TRUE(
      candidateFeatures(keyFrame, window, 0.0f, OrientationOrder::kFeatureMinusPoint, &zeroNormal)
          .empty());
}

TEST(EPTrevalonGeometryTest, CandidateFeaturesThroughTheGridAreTheSame) {
  // Interest points everywhere (some outside the image, some on level 1, on cell borders)
  // against lines of every slope, also ones that miss the image or graze its edges.
  std::mt19937 random(41);
  std::uniform_real_distribution<float> u(-20.0f, 660.0f);
  std::uniform_real_distribution<float> v(-20.0f, 500.0f);
  std::uniform_real_distribution<float> angle(0.0f, 360.0f);
  KeyFrame keyFrame = viewKeyFrame(TooN::SE3<float>());
  FeatureList features;
  const std::vector<unsigned char> zero(32, 0);
  for (int i = 0; i < 3000; ++i) {
    // Every tenth point gets an x that is a multiple of 16, from 0 to 640, where rounding decides
    // which cell it falls into.
    const bool onBorder = i % 10 == 0;
    const Vector2 at = onBorder ? makeVector(16.0f * static_cast<float>(i % 41), v(random))
                                : makeVector(u(random), v(random));
    features.add(at, zero, angle(random), i % 7 == 0 ? 1 : 0);
  }
  features.writeTo(keyFrame);
  // Built after the interest points are written, and they stay unchanged from here on, because the
  // grid stands for the key frame's list at this moment.
  const FeatureGrid grid(keyFrame);
  const OrientationWindow window = orientationWindow(0.0f, 40.0f);
  std::vector<std::array<float, 3>> lines{{0.0f, 1.0f, -240.0f}, {1.0f, 0.0f, -320.0f},
                                          {0.0f, 1.0f, 2.0f},    {1.0f, 0.0f, -643.0f},
                                          {1.0f, 1.0f, -600.0f}, {1.0f, -1.0f, 0.0f},
                                          {1e-7f, 1.0f, -100.0f}, {0.0f, 1.0f, -1e6f}};
  std::uniform_real_distribution<float> direction(0.0f, 6.2831853f);
  for (int i = 0; i < 200; ++i) {
    const float theta = direction(random);
    // Alternates between very short and long normals, since the cells to visit must depend on the
    // line and not on the scale of its coefficients.
    const float a = std::cos(theta) * (i % 2 == 0 ? 0.003f : 3.0f);
    const float b = std::sin(theta) * (i % 2 == 0 ? 0.003f : 3.0f);
    // The constant is chosen so that the line passes through a random point in or near the image;
    // with a free constant most lines would miss it.
    lines.push_back({a, b, -(a * u(random) + b * v(random))});
  }
  for (const std::array<float, 3>& line : lines) {
    for (const OrientationOrder order :
         {OrientationOrder::kFeatureMinusPoint, OrientationOrder::kPointMinusFeature}) {
      // Without the grid the call serves as the reference. The vectors are compared whole, so the
      // grid must return the same indices in the same order, not just the same set.
      const std::vector<int> everyPoint = candidateFeatures(keyFrame, window, 15.0f, order, &line);
      ASSERT_EQ(candidateFeatures(keyFrame, window, 15.0f, order, &line, &grid), everyPoint)
          << line[0] << " " << line[1] << " " << line[2];
    }
  }
  const std::array<float, 3> zeroNormal{0.0f, 0.0f, 1.0f};
  EXPECT_TRUE(candidateFeatures(keyFrame, window, 0.0f, OrientationOrder::kFeatureMinusPoint,
                                &zeroNormal, &grid)
                  .empty());
}

// Several descriptor rows of one map point vote for a single interest point. The result is its
// index, or -1 if no row matches or the matching rows disagree.
TEST(EPTrevalonGeometryTest, SingleFeatureMatch) {
  std::mt19937 random(29);
  const std::vector<unsigned char> a = randomDescriptor(random);
  const std::vector<unsigned char> b = randomDescriptor(random);
  KeyFrame keyFrame = viewKeyFrame(TooN::SE3<float>());
  FeatureList features;
  // Five flipped bits make the stored descriptors close to a and b but not equal, so the match has
  // to work by distance.
  features.add(makeVector(10.0f, 10.0f), flipBits(a, 5));
  features.add(makeVector(20.0f, 10.0f), flipBits(b, 5));
  features.add(makeVector(30.0f, 10.0f), randomDescriptor(random));
  features.writeTo(keyFrame);
  auto rows = [](const std::vector<std::vector<unsigned char>>& descriptors) {
    Layer<unsigned char> layer(32, static_cast<int32_t>(descriptors.size()));
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
      std::copy_n(descriptors[i].begin(), 32, layer.row(static_cast<int32_t>(i)));
    }
    return layer;
  };
  const std::vector<int> all{0, 1, 2};
  EXPECT_EQ(matchSingleFeature(rows({a, flipBits(a, 3)}), keyFrame, all), 0);
  // A row without a match does not count against the feature.
  EXPECT_EQ(matchSingleFeature(rows({randomDescriptor(random), b}), keyFrame, all), 1);
  // Rows matching two different interest points: ambiguous.
  EXPECT_EQ(matchSingleFeature(rows({a, b}), keyFrame, all), -1);
  // Restricted to the candidates.
  EXPECT_EQ(matchSingleFeature(rows({a, b}), keyFrame, {1, 2}), 1);
  EXPECT_EQ(matchSingleFeature(rows({a}), keyFrame, {}), -1);
}

// Compares the viewing ray of an interest point with the rays of the point's existing
// observations. The limit lies between 20 and 30 degrees, and identical rays must pass even though
// rounding may bring their cosine slightly above 1.
TEST(EPTrevalonGeometryTest, RayAngleTest) {
  const Vector3 point = makeVector(0.0f, 0.0f, 2.0f);
  const KeyFrame seen = viewKeyFrame(lookingAt(makeVector(0.0f, 0.0f, 0.0f), point));
  struct Case {
    const char* name;
    // The observers stand on a circle of radius 2 around the point: x = 2 sin(t), z = 2 - 2
    // cos(t). The angle between the rays at the point is therefore exactly t, with 0.349 rad being
    // 20 degrees.
    Vector3 observer;
    bool expected;
  };
  const Case cases[] = {
      {"same ray (cosine 1)", makeVector(0.0f, 0.0f, 0.0f), true},
      {"20 degrees", makeVector(2.0f * std::sin(0.349f), 0.0f, 2.0f - 2.0f * std::cos(0.349f)), true},
      {"30 degrees", makeVector(2.0f * std::sin(0.524f), 0.0f, 2.0f - 2.0f * std::cos(0.524f)), false},
  };
  Vector2 pixel;
  ASSERT_TRUE(projectInto(seen, point, pixel));
  FeatureList features;
  features.add(pixel, std::vector<unsigned char>(32, 0));
  features.writeTo(seen);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map map;
    const KeyFrame observer = viewKeyFrame(lookingAt(c.observer, point));
    Vector2 observed;
    ASSERT_TRUE(projectInto(observer, point, observed));
    MapPoint mapPoint;
    MapWriter writer(map);
    writer.addKeyFrame(observer);
    writer.addMapPoints({mapPoint});
    // The descriptor is left empty because only the position of the measurement enters the ray.
    writer.addObservations({Observation{observer, mapPoint, measurementAt(observed, {})}});
    EXPECT_EQ(rayAnglesWithin(seen, 0, writer.observationsOfPoint(mapPoint)), c.expected);
  }
}

// --- View overlap and neighbours ---

TEST(EPTrevalonOverlapTest, BasicCases) {
  // The point both cameras look at, 4 m ahead. From 0.4 m aside the two viewing rays meet there at
  // atan(0.4 / 4), about 5.7 degrees, which is above 3 and below 7.
  const Vector3 wall = makeVector(0.0f, 0.0f, 4.0f);
  const KeyFrame a = viewKeyFrame(lookingAt(makeVector(0.0f, 0.0f, 0.0f), wall));
  // Itself, or another handle of the same data: false.
  EXPECT_FALSE(EPTrevalon::viewsOverlap(a, a, 10.0f, 3.0f, 0.5f, false));
  // Same pose, other data: zero baseline, no epipolar line.
  const KeyFrame twin = viewKeyFrame(a.camFromWorld());
  EXPECT_FALSE(EPTrevalon::viewsOverlap(a, twin, 10.0f, 3.0f, 0.5f, false));
  EXPECT_FALSE(EPTrevalon::viewsOverlap(a, twin, 10.0f, 7.0f, 1.5f, true));
  // 40 cm aside looking at the same wall: parallax above 3 degrees, and not a near duplicate.
  const KeyFrame aside = viewKeyFrame(lookingAt(makeVector(0.4f, 0.0f, 0.0f), wall));
  EXPECT_TRUE(EPTrevalon::viewsOverlap(a, aside, 10.0f, 3.0f, 0.5f, false));
  EXPECT_FALSE(EPTrevalon::viewsOverlap(a, aside, 10.0f, 7.0f, 1.5f, true));
  // Looking the other way: B's rays meet only the backward extension of A's rays.
  const KeyFrame away =
      viewKeyFrame(lookingAt(makeVector(0.4f, 0.0f, 0.0f), makeVector(0.4f, 0.0f, -4.0f)));
  EXPECT_FALSE(EPTrevalon::viewsOverlap(a, away, 10.0f, 3.0f, 0.5f, false));
  // No level-0 image: no overlap.
  KeyFrame imageless = viewKeyFrame(a.camFromWorld());
  // The pose is that of the first key frame, which does overlap with the one aside, so only the
  // missing image can cause the refusal.
  imageless->levels.clear();
  EXPECT_FALSE(EPTrevalon::viewsOverlap(imageless, aside, 10.0f, 3.0f, 0.5f, false));
}

// Neighbours are the overlapping map key frames in order of falling sharpness, with ties kept in
// map order. The last one has by far the highest sharpness, 99, but looks away, so it must never
// appear: overlap is decided before sharpness.
TEST(EPTrevalonOverlapTest, SharpestNeighboursOfACamera) {
  const Vector3 wall = makeVector(0.0f, 0.0f, 4.0f);
  Map map;
  EPTrevalon mapper(&map, nullptr, true, kOwner);
  const KeyFrame query = viewKeyFrame(lookingAt(makeVector(0.0f, 0.0f, 0.0f), wall));
  struct Placed {
    float x;
    int frameId;
    float sharpness;
  };
  // Map order: 0 .. 5; the last one looks away.
  const Placed placed[] = {{-0.5f, 0, 10.0f}, {0.5f, 1, 30.0f}, {-0.4f, 0, 20.0f},
                           {0.4f, 0, 20.0f},  {0.6f, 1, 5.0f},  {0.3f, 0, 99.0f}};
  std::vector<KeyFrame> keyFrames;
  {
    MapWriter writer(map);
    for (const Placed& p : placed) {
      const Vector3 centre = makeVector(p.x, 0.0f, 0.0f);
      // Comparing addresses picks out the last entry; this works because the loop variable is a
      // reference into the array.
      const Vector3 target = &p == &placed[5] ? makeVector(p.x, 0.0f, -4.0f) : wall;
      KeyFrame keyFrame = viewKeyFrame(lookingAt(centre, target));
      keyFrame->frameId = p.frameId;
      keyFrame->sharpness = p.sharpness;
      writer.addKeyFrame(keyFrame);
      keyFrames.push_back(keyFrame);
    }
  }
  struct Case {
    const char* name;
    int count;
    // A value of -1 accepts every camera; otherwise it has to equal the key frame's frameId.
    int cameraIndex;
    std::vector<int> exclusion;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"every camera", 10, -1, {}, {1, 2, 3, 0, 4}},
      {"camera 0, equal sharpness in map order", 10, 0, {}, {2, 3, 0}},
      {"camera 1", 10, 1, {}, {1, 4}},
      {"count 2", 2, -1, {}, {1, 2}},
      {"excluded", 10, 0, {2}, {3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<KeyFrame> exclusion;
    // Exclusion goes by handle. Without key frame 2 the order for camera 0 shrinks from 2, 3, 0 to
    // 3, 0.
    for (int i : c.exclusion) exclusion.push_back(keyFrames[static_cast<std::size_t>(i)]);
    const std::vector<KeyFrame> result = mapper.sharpestNeighbours(query, c.count, c.cameraIndex, exclusion);
    std::vector<int> indices;
    for (const KeyFrame& keyFrame : result) {
      indices.push_back(static_cast<int>(std::find(keyFrames.begin(), keyFrames.end(), keyFrame) -
                                         keyFrames.begin()));
    }
    EXPECT_EQ(indices, c.expected);
  }
}

// --- Point extension ---

// Points on a wall 4 m ahead, cameras on the x axis looking at it, and interest points at the
// exact projections with the points' descriptors.
struct WallScene {
  // Declared before the mapper, which keeps a pointer to it: members are built in this order and
  // destroyed in reverse.
  Map map;
  EPTrevalon mapper{&map, nullptr, true, kOwner};
  std::mt19937 random{31};
  std::vector<Vector3> positions;
  std::vector<std::vector<unsigned char>> descriptors;

  // Position i and descriptor i describe the same point. The ranges keep the points near the
  // middle of the wall, so cameras moved along x still see many of them.
  explicit WallScene(int pointCount) {
    std::uniform_real_distribution<float> x(-1.2f, 1.2f);
    std::uniform_real_distribution<float> y(-0.8f, 0.8f);
    for (int i = 0; i < pointCount; ++i) {
      positions.push_back(makeVector(x(random), y(random), 4.0f));
      descriptors.push_back(randomDescriptor(random));
    }
  }

  // A key frame at (x, 0, 0) seeing every point it can, with interest points at angle 0.
  KeyFrame camera(float x, int frameId = 0, float sharpness = 0.0f, int distortionMode = 0) {
    KeyFrame keyFrame = viewKeyFrame(
        lookingAt(makeVector(x, 0.0f, 0.0f), makeVector(0.0f, 0.0f, 4.0f)), distortionMode);
    keyFrame->frameId = frameId;
    keyFrame->sharpness = sharpness;
    FeatureList features;
    // Reads the positions and descriptors at the time of the call, so a test that changes them has
    // to do so before making its cameras. Points outside the image are skipped, so a feature index
    // need not equal the point index.
    for (std::size_t i = 0; i < positions.size(); ++i) {
      Vector2 pixel;
      if (projectInto(keyFrame, positions[i], pixel)) features.add(pixel, descriptors[i]);
    }
    features.writeTo(keyFrame);
    return keyFrame;
  }

  // The temporary writer ends with the statement, so the next reader or writer can be opened right
  // away.
  void addToMap(const KeyFrame& keyFrame) { MapWriter(map).addKeyFrame(keyFrame); }

  // New points of the given indices, measured in `keyFrame` only.
  std::vector<MapPoint> newPoints(const KeyFrame& keyFrame, const std::vector<int>& indices,
                                  float orientation = 0.0f) {
    // Callers put the key frame into the map first. The given indices must be visible in it,
    // otherwise the projection check fails.
    std::vector<MapPoint> points;
    MapWriter writer(map);
    for (int i : indices) {
      MapPoint point;
      point.setWorldPos(positions[static_cast<std::size_t>(i)]);
      point->descriptor = descriptors[static_cast<std::size_t>(i)];
      Vector2 pixel;
      EXPECT_TRUE(projectInto(keyFrame, positions[static_cast<std::size_t>(i)], pixel));
      writer.addMapPoints({point});
      writer.addObservations({Observation{
          keyFrame, point,
          measurementAt(pixel, descriptors[static_cast<std::size_t>(i)], orientation)}});
      points.push_back(point);
    }
    return points;
  }

  // Indices of `keyFrames` that observe the point.
  std::vector<int> observers(const MapPoint& point, const std::vector<KeyFrame>& keyFrames) {
    // Returns positions in the given list rather than frame ids, so the expected values read as
    // indices of the test's own key frames.
    MapReader reader(map);
    std::vector<int> result;
    for (std::size_t i = 0; i < keyFrames.size(); ++i) {
      if (reader.hasMeasurement(point, keyFrames[i])) result.push_back(static_cast<int>(i));
    }
    return result;
  }
};

TEST(EPTrevalonExtensionTest, MeasuresNewPointsInNeighboursAtTheirFeatures) {
  WallScene scene(40);
  const KeyFrame batchKeyFrame = scene.camera(0.0f);
  const KeyFrame left = scene.camera(-0.5f);
  const KeyFrame right = scene.camera(0.5f, 1);
  scene.addToMap(left);
  scene.addToMap(right);
  scene.addToMap(batchKeyFrame);
  std::vector<int> indices;
  for (int i = 0; i < 40; ++i) {
    Vector2 pixel;
    // Only points the batch key frame sees can be passed on, because newPoints() expects a valid
    // projection for every index.
    if (projectInto(batchKeyFrame, scene.positions[static_cast<std::size_t>(i)], pixel)) {
      indices.push_back(i);
    }
  }
  const std::vector<MapPoint> points = scene.newPoints(batchKeyFrame, indices);
  const int added = scene.mapper.extendNewPoints({batchKeyFrame}, points);
  // A neighbour measures a point at most once, so more measurements than points is only possible
  // if both neighbours contributed.
  EXPECT_GT(added, static_cast<int>(points.size()));
  MapReader reader(scene.map);
  int checked = 0;
  for (const MapPoint& point : points) {
    for (const auto& [keyFrame, measurement] : reader.observationsOfPoint(point)) {
      Vector2 truth;
      ASSERT_TRUE(projectInto(keyFrame, point.worldPos(), truth));
      // The interest points lie at the exact projections, so a measurement attached to another
      // point's feature would be off by far more than this tolerance.
      EXPECT_NEAR(measurement.rootPos[0], truth[0], 1e-3f);
      EXPECT_NEAR(measurement.rootPos[1], truth[1], 1e-3f);
      EXPECT_EQ(measurement.desc.size(), 32u);
      ++checked;
    }
  }
  // The loop also meets the measurement each point already had in the batch key frame, hence the
  // number of points on top of the added ones.
  EXPECT_EQ(checked, added + static_cast<int>(points.size()));
  for (const MapPoint& point : points) EXPECT_FALSE(point->bad);
}

// A point turns bad only when candidates were compared and none matched. Without candidates there
// was no real attempt, so the point keeps its chance with later key frames.
TEST(EPTrevalonExtensionTest, ExtensionStatusDecidesBadPoints) {
  struct Case {
    const char* name;
    bool descriptorMatches;
    // The neighbour's features have angle 0 and both cameras are unrolled, so the window lies
    // around 0. A measurement at 180 degrees leaves no feature inside it.
    float orientation;  // of the measurement in the batch key frame
    int expectedMeasurements;
    bool expectedBad;
  };
  const Case cases[] = {
      {"extended", true, 0.0f, 1, false},
      {"tried and never extended", false, 0.0f, 0, true},
      {"no candidate features anywhere", false, 180.0f, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WallScene scene(1);
    scene.positions[0] = makeVector(0.1f, 0.1f, 4.0f);
    const KeyFrame batchKeyFrame = scene.camera(0.0f);
    // The neighbour is given a descriptor with 128 of its 256 bits flipped, far too different to
    // match. The second call after the camera is made flips the same bits back, so the map point
    // gets the original.
    if (!c.descriptorMatches) scene.descriptors[0] = flipBits(scene.descriptors[0], 128);
    const KeyFrame neighbour = scene.camera(0.5f);
    if (!c.descriptorMatches) scene.descriptors[0] = flipBits(scene.descriptors[0], 128);
    scene.addToMap(neighbour);
    scene.addToMap(batchKeyFrame);
    const std::vector<MapPoint> points = scene.newPoints(batchKeyFrame, {0}, c.orientation);
    EXPECT_EQ(scene.mapper.extendNewPoints({batchKeyFrame}, points), c.expectedMeasurements);
    EXPECT_EQ(points[0]->bad, c.expectedBad);
    EXPECT_EQ(scene.observers(points[0], {neighbour}).size(),
              static_cast<std::size_t>(c.expectedMeasurements));
  }
}

TEST(EPTrevalonExtensionTest, EpipolarCheckOnlyWithoutLensDistortion) {
  // Only the batch key frame takes this mode; the neighbour stays undistorted. One distorted
  // camera is enough to drop the check, since its epipolar lines would no longer be straight.
  for (int mode : {0, 2}) {
    SCOPED_TRACE(mode);
    WallScene scene(1);
    scene.positions[0] = makeVector(0.1f, 0.1f, 4.0f);
    const KeyFrame batchKeyFrame = scene.camera(0.0f, 0, 0.0f, mode);
    KeyFrame neighbour = scene.camera(0.5f);
    // The neighbour's interest point 12 px off the epipolar line (horizontal here).
    neighbour->features[0].coordsPixel[1] += 12.0f;
    scene.addToMap(neighbour);
    scene.addToMap(batchKeyFrame);
    const std::vector<MapPoint> points = scene.newPoints(batchKeyFrame, {0});
    EXPECT_EQ(scene.mapper.extendNewPoints({batchKeyFrame}, points), mode == 0 ? 0 : 1);
    // A rejection by the epipolar check leaves the point as it was.
    EXPECT_FALSE(points[0]->bad);
  }
}

TEST(EPTrevalonExtensionTest, NeighbourSetOfRecentAndSharpestMapKeyFrames) {
  WallScene scene(1);
  // Close to the viewing direction, so the point is visible from all twelve cameras.
  scene.positions[0] = makeVector(0.0f, 0.05f, 4.0f);
  const KeyFrame batchKeyFrame = scene.camera(0.0f);
  // Twelve map key frames of camera 0, oldest first; sharpness falls with the map order
  // except for key frame 6.
  std::vector<KeyFrame> mapKeyFrames;
  // No camera stands at 0, where the batch key frame is, because equal centres would leave no
  // baseline.
  const float xs[] = {-1.2f, -1.0f, -0.8f, -0.6f, -0.4f, -0.2f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f, 1.2f};
  for (int i = 0; i < 12; ++i) {
    const float sharpness = i == 6 ? 100.0f : 50.0f - static_cast<float>(i);
    mapKeyFrames.push_back(scene.camera(xs[i], 0, sharpness));
    scene.addToMap(mapKeyFrames.back());
  }
  // Added last, the batch key frame is the newest in the map, yet it must not take one of the five
  // places for recent key frames.
  scene.addToMap(batchKeyFrame);
  const std::vector<MapPoint> points = scene.newPoints(batchKeyFrame, {0});
  EXPECT_EQ(scene.mapper.extendNewPoints({batchKeyFrame}, points), 10);
  // The 5 newest (7 .. 11), then the 5 sharpest of the rest (6, 0, 1, 2, 3).
  EXPECT_EQ(scene.observers(points[0], mapKeyFrames),
            std::vector<int>({0, 1, 2, 3, 6, 7, 8, 9, 10, 11}));
}

// For pending key frames the order of choice is reversed compared with the map: the sharpest five
// first, then the newest five of the rest. Being measured is what moves a pending key frame into
// the map.
TEST(EPTrevalonExtensionTest, PendingKeyFramesJoinTheMapWhenMeasured) {
  WallScene scene(1);
  scene.positions[0] = makeVector(0.0f, 0.05f, 4.0f);
  const KeyFrame batchKeyFrame = scene.camera(0.0f);
  std::vector<KeyFrame> pending;
  const float xs[] = {-1.2f, -1.0f, -0.8f, -0.6f, -0.4f, -0.2f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f, 1.2f};
  for (int i = 0; i < 12; ++i) {
    const float sharpness = i == 6 ? 100.0f : 50.0f - static_cast<float>(i);
    pending.push_back(scene.camera(xs[i], 1, sharpness));
    scene.mapper.pendingKeyFrames.push_back(pending.back());
  }
  // A duplicate handle of pending key frame 0 further back in the list.
  scene.mapper.pendingKeyFrames.push_back(pending[0]);
  // The batch key frame is also in the pending list, here as the oldest entry, to show that it is
  // not chosen as its own neighbour.
  scene.mapper.pendingKeyFrames.insert(scene.mapper.pendingKeyFrames.begin(), batchKeyFrame);
  scene.addToMap(batchKeyFrame);
  const std::vector<MapPoint> points = scene.newPoints(batchKeyFrame, {0});
  EXPECT_EQ(scene.mapper.extendNewPoints({batchKeyFrame}, points), 10);
  // The 5 sharpest (6, 0, 1, 2, 3), then the 5 newest of the rest (11 .. 7); the duplicate of
  // 0 at the end of the list is met first and taken only once.
  const std::vector<int> measured = scene.observers(points[0], pending);
  EXPECT_EQ(measured, std::vector<int>({0, 1, 2, 3, 6, 7, 8, 9, 10, 11}));
  MapReader reader(scene.map);
  for (int i : measured) EXPECT_TRUE(reader.hasKeyFrame(pending[static_cast<std::size_t>(i)]));
  // Joined key frames leave the pending list with all their duplicates; the batch key frame
  // was never a neighbour and stays.
  std::vector<KeyFrame> expected{batchKeyFrame, pending[4], pending[5]};
  // The vectors compare handles, so this also checks that the remaining key frames keep their
  // order.
  EXPECT_EQ(scene.mapper.pendingKeyFrames, expected);
}

// Both batch key frames have the same neighbour and already observe the point. Handling each batch
// key frame on its own would measure the point twice there, so the second attempt must notice the
// first.
TEST(EPTrevalonExtensionTest, APointIsMeasuredOnceInANeighbourOfTwoBatchKeyFrames) {
  WallScene scene(1);
  scene.positions[0] = makeVector(0.0f, 0.05f, 4.0f);
  const KeyFrame first = scene.camera(-0.1f, 0);
  const KeyFrame second = scene.camera(0.1f, 1);
  const KeyFrame neighbour = scene.camera(0.6f, 0);
  scene.addToMap(neighbour);
  scene.addToMap(first);
  scene.addToMap(second);
  std::vector<MapPoint> points = scene.newPoints(first, {0});
  {
    Vector2 pixel;
    ASSERT_TRUE(projectInto(second, scene.positions[0], pixel));
    MapWriter(scene.map).addObservations(
        {Observation{second, points[0], measurementAt(pixel, scene.descriptors[0])}});
  }
  EXPECT_EQ(scene.mapper.extendNewPoints({first, second}, points), 1);
  MapReader reader(scene.map);
  // Two measurements from the batch and one from the neighbour.
  EXPECT_EQ(reader.observationsOfPoint(points[0]).size(), 3u);
  EXPECT_EQ(reader.observationsInKeyFrame(neighbour).size(), 1u);
}

TEST(EPTrevalonExtensionTest, RejectionsAreNotErrors) {
  WallScene scene(3);
  const KeyFrame batchKeyFrame = scene.camera(0.0f);
  scene.addToMap(batchKeyFrame);
  // No new points, an empty batch, a neighbour without interest points or descriptors.
  EXPECT_EQ(scene.mapper.extendNewPoints({batchKeyFrame}, {}), 0);
  const std::vector<MapPoint> points = scene.newPoints(batchKeyFrame, {0, 1, 2});
  EXPECT_EQ(scene.mapper.extendNewPoints({}, points), 0);
  // Made without writeTo(), so it overlaps as a view but offers nothing to match. The points must
  // not be marked bad for that.
  KeyFrame bare = viewKeyFrame(lookingAt(makeVector(0.5f, 0.0f, 0.0f), makeVector(0.0f, 0.0f, 4.0f)));
  scene.addToMap(bare);
  EXPECT_EQ(scene.mapper.extendNewPoints({batchKeyFrame}, points), 0);
  for (const MapPoint& point : points) EXPECT_FALSE(point->bad);
}

// --- Through the tracker ---

TEST(ExternalPoseMappingTest, TrackerDrivesTheMapperThroughItsSeam) {
  Map map;
  auto mapping = std::make_unique<ExternalPoseMapping>(&map, true, kOwner);
  // Kept because the tracker takes over the ownership; the pointer is valid only as long as the
  // tracker lives.
  ExternalPoseMapping* seam = mapping.get();
  EXPECT_FALSE(seam->mapper().ready);
  ExtPoseTracker tracker(1, &map, kOwner, std::move(mapping));
  EXPECT_TRUE(seam->mapper().ready);  // set at the end of the tracker's construction
  std::vector<int> notified;
  tracker.setMapInfoCallback([&](CachedMapInfo& summary) { notified.push_back(summary.nPoints); });
  const InitResult init = initResultWith(true, true, true);
  tracker.start(CameraModel_<float>(), init);
  EXPECT_EQ(seam->mapper().pendingKeyFrames.size(), 2u);

  seam->mapper().exportedPoints = exported(5);
  tracker.reset();
  std::vector<PointXYZ> cloud;
  tracker.pointCloud(cloud);
  EXPECT_EQ(cloud.size(), 5u);
  // A single notification: the start had no exported points to report, and the reset moved the
  // count from 0 to 5.
  EXPECT_EQ(notified, std::vector<int>({5}));
  CachedMapInfo summary;
  seam->copyMapInfo(summary);
  EXPECT_EQ(summary.nPoints, 5);
  MapScales scales;
  tracker.copyMapperState(scales);
  seam->setEnabled(false);
  // Disabling through the seam withdraws the ready flag that the tracker's construction had set.
  EXPECT_FALSE(seam->mapper().ready);
}

}  // namespace
}  // namespace velmar
