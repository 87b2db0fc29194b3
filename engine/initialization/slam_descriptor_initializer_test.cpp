/*
 * Feeds hand-built key frames to SlamDescriptorInitializer and compares its correspondences,
 * scores, poses and status text with values known beforehand. Frames carry no pixels: a list of
 * positions and descriptor numbers becomes interest points plus descriptor rows, so which points
 * should match is fixed by the chosen numbers. The first tests go through reference taking,
 * tracking, the image shift, the gates and the status text; the later ones project random 3D
 * points through a known motion and ask for that motion back. Random data comes from fixed seeds,
 * and the descriptor pool and the engine's random generator are shared between tests, so a test
 * that depends on the generator seeds it first.
 */
#include "engine/initialization/slam_descriptor_initializer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/frame/status_text.h"
#include "engine/initialization/initializer_factory.h"

namespace velmar {
namespace {

using Vec3 = TooN::Vector<3, float>;

// A pool of random 32-byte descriptors: two of them differ in about 128 bits.
const std::vector<std::array<unsigned char, 32>>& descriptorPool() {
  // Built on the first call and kept for the whole run, so equal numbers give equal bytes in both
  // frames of a pair. That is what makes a match distance of 0 possible.
  static const std::vector<std::array<unsigned char, 32>> pool = [] {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::array<unsigned char, 32>> descriptors(4000);
    for (auto& d : descriptors) {
      for (unsigned char& b : d) b = static_cast<unsigned char>(byte(rng));
    }
    return descriptors;
  }();
  return pool;
}

// Filled by position in braces as x, y, descriptor and optionally level, so the order of the
// fields matters. Two features with the same descriptor number look identical to the matcher.
struct Feature {
  float x;
  float y;
  int descriptor;  // index into the pool
  int level = 0;
};

// One focal length serves both axes, so a pixel x normalises to (x - cx) / f; with f = 500 and cx
// = 320, pixel 170 becomes -0.3.
CameraModel pinhole(int width, int height, float f, float cx, float cy) {
  CameraModel camera;
  camera.setIntrinsics(width, height, {f, f, cx, cy}, 0);
  return camera;
}

// Keeps the list order: feature i becomes interest point i and descriptor row i. The tests rely on
// this when they compare refIndex and curIndex with positions in their lists.
KeyFrame frameOf(const std::vector<Feature>& features, const CameraModel& camera) {
  KeyFrame frame;
  frame.setCameraModel(camera);
  frame->levels.resize(1);  // no pixels: the frame size comes from the camera
  // One row of 32 bytes per feature; an empty list gives a layer without rows.
  frame->descriptors = Layer<unsigned char>(32, static_cast<int32_t>(features.size()));
  frame->descriptorLength = 32;
  for (std::size_t i = 0; i < features.size(); ++i) {
    InterestPoint point;
    point.coordsPixel = {features[i].x, features[i].y};
    point.level = features[i].level;
    // Response and angle are derived from the index so that a test can tell which point a copied
    // value came from: point 201 has response 211 and angle 201. Angles repeat after 360 points.
    point.response = 10.0 + static_cast<double>(i);
    point.angle = static_cast<double>(i % 360);
    frame->features.push_back(point);
    const auto& d = descriptorPool()[static_cast<std::size_t>(features[i].descriptor)];
    std::copy(d.begin(), d.end(), frame->descriptors.row(static_cast<int32_t>(i)));
  }
  return frame;
}

// `count` features on a 30-pixel grid of a 640 x 480 image, descriptors 0, 1, ...
std::vector<Feature> gridFeatures(int count, int firstDescriptor = 0) {
  // Twenty points per row: i = 25 is column 5 of row 1, at (170, 50). Up to 320 points fit the
  // 480-pixel height, the last row then lying at y = 470. Consecutive descriptor numbers keep the
  // points of one grid distinct.
  std::vector<Feature> features;
  for (int i = 0; i < count; ++i) {
    features.push_back({20.0f + 30.0f * static_cast<float>(i % 20),
                        20.0f + 30.0f * static_cast<float>(i / 20), firstDescriptor + i});
  }
  return features;
}

const CameraModel kVga = pinhole(640, 480, 500.0f, 320.0f, 240.0f);

// Tries both sides of the strict limit on one object: 200 points are refused and leave it idle,
// and 201 are then accepted without a restart in between.
TEST(SlamDescriptorInitializerTest, AReferenceNeedsMoreThan200InterestPoints) {
  SlamDescriptorInitializer initializer(1, "map", true);
  EXPECT_EQ(initializer.processFrame(frameOf(gridFeatures(200), kVga)), Initializer::kIdle);
  EXPECT_TRUE(initializer.initResult().points.empty());
  const KeyFrame reference = frameOf(gridFeatures(201), kVga);
  // A pose other than the identity is set beforehand, so the later check on the translation shows
  // that taking the reference overwrites it.
  reference.setCamFromWorld(TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(1.0f, 0.0f, 0.0f)));
  EXPECT_EQ(initializer.processFrame(reference), Initializer::kRunning);
  const InitResult& result = initializer.initResult();
  ASSERT_EQ(result.points.size(), 201u);
  EXPECT_EQ(result.firstKeyFrame, reference);
  EXPECT_EQ(result.secondKeyFrame, reference);
  // The reference camera is the start's world.
  EXPECT_EQ(reference.camFromWorld().get_translation(), TooN::makeVector(0.0f, 0.0f, 0.0f));
  const InitPoint& p = result.points[25];
  EXPECT_EQ(p.refIndex, 25);
  EXPECT_EQ(p.refPixel, Point2d_<int>(170, 50));
  EXPECT_FLOAT_EQ(p.refNormalized.x, (170.0f - 320.0f) / 500.0f);
  // Until a frame has been tracked, the current-side fields hold -1 and both flags are false.
  EXPECT_EQ(p.curIndex, -1);
  EXPECT_EQ(p.curLevel, -1);
  EXPECT_EQ(p.matchDistance, -1);
  EXPECT_FALSE(p.matched);
  EXPECT_FALSE(p.inlier);
  EXPECT_EQ(p.descriptor.size(), 32u);
}

TEST(SlamDescriptorInitializerTest, UnusableFramesGiveNoReference) {
  std::vector<KeyFrame> frames;
  frames.push_back(frameOf({}, kVga));
  // This frame and the ones after it have 300 points, well over the limit of 200, so the point
  // count cannot be the reason they are refused.
  KeyFrame noDescriptors = frameOf(gridFeatures(300), kVga);
  noDescriptors->descriptors = Layer<unsigned char>();
  frames.push_back(noDescriptors);
  KeyFrame oddWidth = frameOf(gridFeatures(300), kVga);
  // The rows are now 16 bytes wide while descriptorLength still says 32.
  oddWidth->descriptors = Layer<unsigned char>(16, 300);
  frames.push_back(oddWidth);
  KeyFrame fewRows = frameOf(gridFeatures(300), kVga);
  // Only 100 rows for 300 interest points, so points from 100 on have no descriptor.
  fewRows->descriptors = Layer<unsigned char>(32, 100);
  frames.push_back(fewRows);
  frames.push_back(frameOf(gridFeatures(300), CameraModel()));  // camera of width 0
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    // A new object for each frame keeps one refusal from influencing the next.
    SlamDescriptorInitializer initializer(1, "map", true);
    EXPECT_EQ(initializer.processFrame(frames[i]), Initializer::kIdle);
    EXPECT_TRUE(initializer.initResult().points.empty());
  }
  // A reference followed by frames that cannot be matched: back to state 0.
  SlamDescriptorInitializer initializer(1, "map", true);
  initializer.processFrame(frameOf(gridFeatures(300), kVga));
  KeyFrame wide = frameOf(gridFeatures(300), kVga);
  wide->descriptors = Layer<unsigned char>(64, 300);
  EXPECT_EQ(initializer.processFrame(wide), Initializer::kIdle);
}

// Ninety-nine matched correspondences: no hypothesis runs (the engine's generator is not
// drawn from) and the initialiser waits for a new reference.
TEST(SlamDescriptorInitializerTest, TooFewMatchesRestartWithoutAHypothesis) {
  SlamDescriptorInitializer initializer(1, "map", false);
  ASSERT_EQ(initializer.processFrame(frameOf(gridFeatures(250), kVga)), Initializer::kRunning);
  // These repeat the first 99 reference points in place and look, one short of the 100 needed. The
  // 50 points added next sit on grid positions too, but their descriptors 1000 to 1049 occur
  // nowhere in the reference.
  std::vector<Feature> current = gridFeatures(99);
  for (Feature& f : gridFeatures(50, 1000)) current.push_back(f);  // unrelated points
  engineRandomEngine().seed(5);
  EXPECT_EQ(initializer.processFrame(frameOf(current, kVga)), Initializer::kIdle);
  // Had processFrame drawn from the generator, this would be a later number of the sequence and
  // would differ from the first draw after seeding again.
  const int next = engineRandomEngine().draw();
  engineRandomEngine().seed(5);
  EXPECT_EQ(engineRandomEngine().draw(), next);
  EXPECT_EQ(initializer.initResult().value0, 0);
  EXPECT_TRUE(initializer.initResult().points.empty());
  // The next frame becomes the reference.
  EXPECT_EQ(initializer.processFrame(frameOf(gridFeatures(250), kVga)), Initializer::kRunning);
}

TEST(SlamDescriptorInitializerTest, AmbiguousFrameToFrameMatchesAreDropped) {
  SlamDescriptorInitializer initializer(1, "map", true);
  std::vector<Feature> reference = gridFeatures(201);
  // Current point 0 then fits reference points 0 and 1 equally well, so neither may be matched.
  reference[1].descriptor = 0;  // reference points 0 and 1 look the same
  initializer.processFrame(frameOf(reference, kVga));
  std::vector<Feature> current = gridFeatures(201);
  current.erase(current.begin() + 1);  // one current point with that look
  // Calling trackFrame directly leaves the correspondences as tracking wrote them, without the
  // attempt to start that processFrame goes on to.
  initializer.trackFrame(frameOf(current, kVga));
  const InitResult& result = initializer.initResult();
  EXPECT_FALSE(result.points[0].matched);
  EXPECT_FALSE(result.points[1].matched);
  EXPECT_TRUE(result.points[2].matched);
  // Removing one entry moved the later current points down by one, so reference point 2 continues
  // as current point 1. Of 201 points the two ambiguous ones are lost, which leaves 199.
  EXPECT_EQ(result.points[2].curIndex, 1);
  EXPECT_EQ(result.value0, 199);
}

// A point of the current frame continuing correspondence 0 frame to frame, and a second one
// far away found for it by the pass back to the reference: the later point's values remain
// and both are counted.
TEST(SlamDescriptorInitializerTest, TwoCurrentPointsNamingOneCorrespondence) {
  SlamDescriptorInitializer initializer(1, "map", true);
  initializer.processFrame(frameOf(gridFeatures(201), kVga));
  std::vector<Feature> current = gridFeatures(201);
  // Index 201, with the same descriptor as point 0 but far from its position (20, 20), so the
  // frame-to-frame window cannot reach it.
  current.push_back({600.0f, 460.0f, 0});
  initializer.trackFrame(frameOf(current, kVga));
  const InitResult& result = initializer.initResult();
  // 201 grid points plus the extra one: value0 counts matches made, so it can exceed the number of
  // correspondences.
  EXPECT_EQ(result.value0, 202);
  EXPECT_TRUE(result.points[0].matched);
  EXPECT_EQ(result.points[0].curIndex, 201);
  EXPECT_EQ(result.points[0].curPixel, Point2d_<int>(600, 460));
  EXPECT_EQ(result.points[0].matchDistance, 0);
  EXPECT_EQ(result.points[0].curResponse, 10.0 + 201.0);
  EXPECT_EQ(result.points[0].curAngle, 201.0f);
}

TEST(SlamDescriptorInitializerTest, MedianImageShift) {
  const KeyFrame previous =
      frameOf({{10, 10, 0}, {100, 100, 1}, {200, 50, 2}, {300, 300, 3}, {50, 50, 4, 1}}, kVga);
  // Offsets x 3, 5, 4, 7 and y -2, 1, 0, 2 on level 0; the level-1 point has only a level-0
  // neighbour, which it must not take.
  const KeyFrame current =
      frameOf({{13, 8, 0}, {105, 101, 1}, {204, 50, 2}, {307, 302, 3}, {52, 52, 4}}, kVga);
  const std::array<float, 2> shift = SlamDescriptorInitializer::medianImageShift(previous, current);
  EXPECT_EQ(shift[0], 5.0f);  // upper median of 3, 4, 5, 7 (the level-1 point has no pair)
  // Sorted y offsets are -2, 0, 1, 2, with upper median 1. Had the level-1 point paired with (52,
  // 52), the x offsets would be 2, 3, 4, 5, 7 and their median 4 instead of 5.
  EXPECT_EQ(shift[1], 1.0f);
  EXPECT_EQ(SlamDescriptorInitializer::medianImageShift(previous, frameOf({}, kVga)),
            (std::array<float, 2>{0.0f, 0.0f}));
  // Beyond 640 x 480 squared pixels no pair is made.
  const KeyFrame far = frameOf({{10, 10, 0}}, pinhole(2000, 2000, 500, 1000, 1000));
  // 690 pixels away: 690 squared is 476100, above the limit of 307200, which is a distance of
  // about 554 pixels. The cameras are 2000 pixels wide so that both points lie inside their
  // images.
  const KeyFrame farCurrent = frameOf({{700, 10, 0}}, pinhole(2000, 2000, 500, 1000, 1000));
  EXPECT_EQ(SlamDescriptorInitializer::medianImageShift(far, farCurrent),
            (std::array<float, 2>{0.0f, 0.0f}));
}

TEST(SlamDescriptorInitializerTest, Gates) {
  using S = SlamDescriptorInitializer;
  // A runner-up of exactly 70 passes because 0.7f * 100 rounds to 70 in float. Evaluated in
  // double, the same 0.7f gives slightly less than 70 and the pose would be refused.
  EXPECT_TRUE(S::epipolarGatePasses({100, 70, 3, 0}, 0, 11));
  EXPECT_FALSE(S::epipolarGatePasses({100, 71, 3, 0}, 0, 11));
  // The best candidate is excluded by its index, so it need not come first; here the runner-up at
  // index 0 is the one that is too strong.
  EXPECT_FALSE(S::epipolarGatePasses({71, 100, 3, 0}, 1, 11));
  EXPECT_FALSE(S::epipolarGatePasses({100, 70, 3, 0}, 0, 10));
  EXPECT_EQ(S::chooseHypothesis(true, 5.0f, true, 5.0f), 1);  // a tie takes the plane
  EXPECT_EQ(S::chooseHypothesis(true, 5.5f, true, 5.0f), 0);
  // The score of a failed hypothesis is ignored, even when it is the higher one.
  EXPECT_EQ(S::chooseHypothesis(true, 1.0f, false, 5.0f), 0);
  EXPECT_EQ(S::chooseHypothesis(false, 1.0f, true, 5.0f), 1);
  EXPECT_EQ(S::chooseHypothesis(false, 1.0f, false, 5.0f), -1);
  const S initializer(1, "map", true);
  // Just over two limits: 1.71 against 1.7 degrees, and 61 inliers where 30 % of 200 is 60.
  EXPECT_TRUE(initializer.startGatesPass(1.71f, 61, 200));
  EXPECT_FALSE(initializer.startGatesPass(1.7f, 100, 200));   // parallax exactly 1.7
  EXPECT_FALSE(initializer.startGatesPass(5.0f, 60, 200));    // share exactly 0.3
  // The share of 0.5 is ample here, so only the inlier count can refuse the start.
  EXPECT_FALSE(initializer.startGatesPass(5.0f, 50, 100));    // exactly 50 inliers
  EXPECT_TRUE(initializer.startGatesPass(5.0f, 51, 100));
}

TEST(SlamDescriptorInitializerTest, StatusLines) {
  SlamDescriptorInitializer initializer(1, "map", true);
  initializer.processFrame(frameOf(gridFeatures(201), kVga));
  InternalStats::StatsCollection statistics;
  // The statistics go to the last frame record, so one has to exist before the call.
  statistics.frameData.emplace_back();
  initializer.writeStatistics(statistics);
  EXPECT_EQ(statistics.frameData.back().targets3d.size(), 1u);
  EXPECT_NE(mapStatusText().find("Alive: 0 Triang.: 0 ("), std::string::npos) << mapStatusText();
  // Nothing is matched yet, so the share is 0 / 0. The text is searched in two pieces because some
  // platforms print a sign before nan.
  EXPECT_NE(mapStatusText().find("nan%) FS: 1"), std::string::npos) << mapStatusText();

  InitResult& result = initializer.initResult();
  // The counts in the map line come from these flags: 3 of 8 is 37.5 %. The tracking line takes
  // its 60 from inlierCount instead, which is why the two numbers may differ here.
  for (int i = 0; i < 8; ++i) result.points[static_cast<std::size_t>(i)].matched = true;
  for (int i = 0; i < 3; ++i) result.points[static_cast<std::size_t>(i)].inlier = true;
  result.parallax = 2.5f;
  result.inlierCount = 60;
  initializer.writeStatistics(statistics);
  EXPECT_EQ(mapStatusText(), "Alive: 8 Triang.: 3 (37.5%) FS: 1");
  EXPECT_EQ(trackingStatusText(), "Initializing..   Parallax: 2.5, Inliers: 60");
}

// ---- Two views of a known motion ----

struct TwoViews {
  KeyFrame reference;
  KeyFrame current;
  // In reference camera coordinates and at true scale, whereas an estimated start has a scale of
  // its own.
  std::vector<Vec3> points;
};

// Points seen by both cameras; feature i of either frame shows point i.
TwoViews twoViews(const CameraModel& referenceCamera, const CameraModel& currentCamera,
                  const TooN::SE3<float>& motion, bool planar, int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::uniform_real_distribution<float> depth(2.0f, 4.0f);
  TwoViews views;
  std::vector<Feature> first;
  std::vector<Feature> second;
  while (static_cast<int>(views.points.size()) < count) {
    Vec3 p;
    // For general scenes x and y grow with the depth, which spreads the viewing rays evenly within
    // half a unit of the axis. For planar ones the fixed 3 only sets the spread of x and y; the
    // depth then follows from the tilted plane and stays between 2.25 and 3.75.
    const float z = planar ? 3.0f : depth(rng);
    p[0] = u(rng) * z;
    p[1] = u(rng) * z;
    p[2] = planar ? 3.0f + 0.3f * p[0] - 0.2f * p[1] : z;
    const Vec3 q = motion * p;
    CameraModel::Vector2 a, b;
    referenceCamera.projectPoint(CameraModel::Vector3(p[0], p[1], p[2]), a);
    currentCamera.projectPoint(CameraModel::Vector3(q[0], q[1], q[2]), b);
    // Points outside either image are drawn again until `count` remain, so the two cameras must
    // share part of their view or the loop does not end.
    if (a.x() < 0 || a.y() < 0 || a.x() >= referenceCamera.cameraWidth ||
        a.y() >= referenceCamera.cameraHeight || b.x() < 0 || b.y() < 0 ||
        b.x() >= currentCamera.cameraWidth || b.y() >= currentCamera.cameraHeight) {
      continue;
    }
    // Taken before the point is appended, so the descriptor number equals the point's index. This
    // limits `count` to the 4000 entries of the pool.
    const int id = static_cast<int>(views.points.size());
    first.push_back({a.x(), a.y(), id});
    second.push_back({b.x(), b.y(), id});
    views.points.push_back(p);
  }
  views.reference = frameOf(first, referenceCamera);
  views.current = frameOf(second, currentCamera);
  return views;
}

// Composing the estimate with the inverse of the truth leaves the remaining rotation; the length
// of its logarithm is the angle in radians.
double rotationErrorDeg(const TooN::SE3<float>& estimate, const TooN::SE3<float>& truth) {
  const TooN::Vector<3, float> ln = (estimate.get_rotation() * truth.get_rotation().inverse()).ln();
  return std::sqrt(ln * ln) * 180.0 / std::numbers::pi;
}

// Compares directions only, since two views do not fix the length of the translation. The clamp
// keeps rounding from pushing the cosine past 1, where acos is undefined. A zero vector makes c
// not a number, which std::max replaces by -1, so the error reads 180 degrees and fails a small
// bound.
double directionErrorDeg(const TooN::Vector<3, float>& a, const TooN::Vector<3, float>& b) {
  const double c = (a * b) / (std::sqrt(a * a) * std::sqrt(b * b));
  return std::acos(std::min(1.0, std::max(-1.0, c))) * 180.0 / std::numbers::pi;
}

// Large images keep the truncation of pixel positions to whole pixels below the accuracy
// asked for: the data is exact up to 1 / 20000 of the focal length.
const CameraModel kFine = pinhole(32000, 24000, 20000.0f, 16000.0f, 12000.0f);
// Differs from kFine in size, focal length and principal point, so mixing up the two cameras would
// spoil the recovered motion.
const CameraModel kFineOther = pinhole(36000, 26000, 23000.0f, 17500.0f, 12800.0f);

TEST(SlamDescriptorInitializerTest, HypothesesRecoverTheReferenceToCurrentMotion) {
  // A turn of about 5 degrees and a translation of length 0.31, for points at depths of roughly 2
  // to 4.
  const TooN::SE3<float> motion(TooN::SO3<float>(TooN::makeVector(0.02f, -0.08f, 0.03f)),
                                TooN::makeVector(-0.3f, 0.05f, 0.08f));
  struct Case {
    const char* name;
    const CameraModel* referenceCamera;
    const CameraModel* currentCamera;
    bool planar;
  };
  for (const Case& c : {Case{"epipolar, one camera", &kFine, &kFine, false},
                        Case{"epipolar, two cameras", &kFine, &kFineOther, false},
                        Case{"planar, one camera", &kFine, &kFine, true},
                        Case{"planar, two cameras", &kFineOther, &kFine, true}}) {
    SCOPED_TRACE(c.name);
    const TwoViews views = twoViews(*c.referenceCamera, *c.currentCamera, motion, c.planar, 300, 3);
    SlamDescriptorInitializer initializer(1, "map", true);
    ASSERT_EQ(initializer.processFrame(views.reference), Initializer::kRunning);
    initializer.trackFrame(views.current);
    ASSERT_EQ(initializer.initResult().value0, 300);
    const SlamDescriptorInitializer::StereoInitData data = initializer.stereoInitData();
    InitResult result;
    EngineRandomEngine random;
    // A local generator with a fixed seed makes the samples repeatable and leaves the shared one
    // untouched.
    random.seed(17);
    const bool ok = c.planar ? initializer.estimatePlanarHypothesis(data, result, random)
                             : initializer.estimateEpipolarHypothesis(data, result, random);
    ASSERT_TRUE(ok);
    EXPECT_LT(rotationErrorDeg(result.pose, motion), 0.01);
    EXPECT_LT(directionErrorDeg(result.pose.get_translation(), motion.get_translation()), 0.1);
    EXPECT_GT(result.inlierCount, 290);
    // Triangulated points lie in the reference camera, up to the unknown scale.
    const float scale = std::sqrt(motion.get_translation() * motion.get_translation()) /
                        std::sqrt(result.pose.get_translation() * result.pose.get_translation());
    int checked = 0;
    for (std::size_t i = 0; i < result.points.size(); ++i) {
      if (!result.points[i].inlier) continue;
      // The factor is the true translation length over the estimated one; after it, depths can be
      // compared directly, within 1 %.
      const Vec3 p = scale * result.points[i].point;
      EXPECT_NEAR(p[2], views.points[i][2], 0.01f * views.points[i][2]);
      ++checked;
    }
    // The loop skips points that are not inliers, so without this count it could pass having
    // compared almost nothing.
    EXPECT_GT(checked, 290);
  }
}

TEST(SlamDescriptorInitializerTest, PoseCheckScore) {
  const TooN::SE3<float> motion(TooN::SO3<float>(TooN::makeVector(0.0f, -0.05f, 0.0f)),
                                TooN::makeVector(-0.3f, 0.0f, 0.0f));
  const TwoViews views = twoViews(kVga, kVga, motion, false, 250, 8);
  SlamDescriptorInitializer initializer(1, "map", true);
  initializer.processFrame(views.reference);
  initializer.trackFrame(views.current);
  // A copy, so the flags and points written by the pose check stay out of the initializer's own
  // list.
  std::vector<InitPoint> points = initializer.initResult().points;
  SlamDescriptorInitializer::PoseCheck check;
  EXPECT_TRUE(initializer.checkRelativePose(motion, points, check));
  float expected = 0.0f;
  int inliers = 0;
  for (const InitPoint& p : points) {
    if (!p.inlier) continue;
    ++inliers;
    const Vec3 q = motion * p.point;
    CameraModel::Vector2 a, b;
    kVga.project(CameraModel::Vector2(p.point[0] / p.point[2], p.point[1] / p.point[2]), a);
    kVga.project(CameraModel::Vector2(q[0] / q[2], q[1] / q[2]), b);
    // The error is taken against the stored whole pixels, as the expected score needs: a
    // projection at x = 100.9 against a stored 100 already adds 0.81.
    const float e1 = (a - CameraModel::Vector2(p.refPixel.x, p.refPixel.y)).squaredNorm();
    const float e2 = (b - CameraModel::Vector2(p.curPixel.x, p.curPixel.y)).squaredNorm();
    EXPECT_LE(e1, 3.841f);
    EXPECT_LE(e2, 3.841f);
    // Each view adds what its squared error leaves of 5.99. With errors between 0 and 3.841 an
    // inlier is worth from 4.298 to 11.98, so more inliers raise the score as well as better ones.
    expected += (5.99f - e1) + (5.99f - e2);
  }
  EXPECT_EQ(check.inliers, inliers);
  EXPECT_GT(inliers, 150);
  EXPECT_NEAR(check.score, expected, 1e-3f * expected);
  EXPECT_GT(check.meanParallaxDeg, 1.0f);
  // Behind the cameras (the translation reversed and the motion inverted) nothing is kept.
  SlamDescriptorInitializer::PoseCheck behind;
  EXPECT_FALSE(initializer.checkRelativePose(
      TooN::SE3<float>(motion.get_rotation(), -motion.get_translation()), points, behind));
  // A few chance survivors are tolerated; the check itself returns false for 50 or fewer.
  EXPECT_LT(behind.inliers, 10);
}

// The whole path through processFrame, for both task modes and one seed: identical starts.
TEST(SlamDescriptorInitializerTest, SynchronousAndAsynchronousRunsAgree) {
  const TooN::SE3<float> motion(TooN::SO3<float>(TooN::makeVector(0.01f, -0.1f, 0.0f)),
                                TooN::makeVector(-0.4f, 0.02f, 0.05f));
  std::vector<InitResult> results;
  for (bool synchronous : {true, false}) {
    // Fresh frames for each run: the start writes their poses.
    const TwoViews copy = twoViews(kVga, kVga, motion, false, 400, 21);
    const std::shared_ptr<Initializer> initializer =
        createInitializer(10, 3, "map", synchronous, nullptr);
    // Both calls come before any frame and must leave the object ready to take a reference.
    initializer->restart();
    initializer->cancel();
    // Seeded anew for each run, so both modes start from the same random state. The exact
    // comparisons below then require that the samples do not depend on how the two tasks
    // interleave.
    engineRandomEngine().seed(2024);
    EXPECT_EQ(initializer->processFrame(copy.reference), Initializer::kRunning);
    EXPECT_EQ(initializer->processFrame(copy.current), Initializer::kInitialized);
    results.push_back(initializer->initResult());
    EXPECT_EQ(initializer->initResult().mode, kInitTwoView);
    // The reference is the identity, so the pose of the second key frame is the motion itself.
    EXPECT_EQ(initializer->initResult().secondKeyFrame.camFromWorld().get_translation(),
              initializer->initResult().pose.get_translation());
    const TrackingResult& tracking = *initializer->trackingResult();
    EXPECT_TRUE(tracking.valid);
    EXPECT_EQ(tracking.target.quality, 1);
  }
  EXPECT_EQ(results[0].pose.get_translation(), results[1].pose.get_translation());
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(results[0].pose.get_rotation().get_matrix()(i, j),
                results[1].pose.get_rotation().get_matrix()(i, j));
    }
  }
  EXPECT_EQ(results[0].inlierCount, results[1].inlierCount);
  EXPECT_EQ(results[0].score, results[1].score);
  // Wider bounds than for the large images: with a focal length of 500, truncating to whole pixels
  // can shift a ray by about 0.1 degrees.
  EXPECT_LT(rotationErrorDeg(results[0].pose, motion), 0.5);
  EXPECT_LT(directionErrorDeg(results[0].pose.get_translation(), motion.get_translation()), 3.0);
}

}  // namespace
}  // namespace velmar
