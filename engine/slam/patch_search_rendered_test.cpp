// End to end on a rendered room with known poses: points detected in one frame are followed
// into the next by the pyramid search, checked against their reference patches, and the
// coarse image offset of a pan is measured.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/initialization/rendered_scene_test_support.h"
#include "engine/slam/patch_search.h"

namespace velmar {
namespace {

using rendered_scene_test::PreparedFrame;
using rendered_scene_test::Scene;
using rendered_scene_test::Vector3d;
using TooN::makeVector;
using PointList = std::vector<std::shared_ptr<SDTrackingPoint>>;

// The focal length 500 and the centre (319.5, 239.5) are written out again in truePixel and
// previousInliers, so a change here has to be made there as well.
CameraModel_<float> vgaCamera() {
  CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, {500.0f, 500.0f, 319.5f, 239.5f}, 0);
  return camera;
}

// World y points down: a grass floor, two photo walls at z = 3.5 and a box.
bool roomScene(Scene& scene, std::string& error) {
  // Each picture is placed by a corner and two edge vectors, and the numbers join up. The floor
  // runs from z = -1 to 3.5, where the walls stand, and the walls reach down from y = -2 to the
  // floor at y = 1.2. The box front spans x = -0.5 to 0.3 at z = 2.3, and its side continues from
  // x = 0.3 back to z = 3.1. The first failing picture ends the chain with its error text.
  return scene.add("grass.png", makeVector(-3.0, 1.2, -1.0), makeVector(6.0, 0.0, 0.0),
                   makeVector(0.0, 0.0, 4.5), error) &&
         scene.add("brick.png", makeVector(-3.0, -2.0, 3.5), makeVector(3.0, 0.0, 0.0),
                   makeVector(0.0, 3.2, 0.0), error) &&
         scene.add("motorcycle_left.png", makeVector(0.0, -2.0, 3.5), makeVector(3.0, 0.0, 0.0),
                   makeVector(0.0, 3.2, 0.0), error) &&
         scene.add("astronaut.png", makeVector(-0.5, 0.4, 2.3), makeVector(0.8, 0.0, 0.0),
                   makeVector(0.0, 0.8, 0.0), error) &&
         scene.add("chelsea.png", makeVector(0.3, 0.4, 2.3), makeVector(0.0, 0.0, 0.8),
                   makeVector(0.0, 0.8, 0.0), error);
}

// Only the x of the target varies, which turns the view sideways. The up vector is negative y
// because world y points down.
TooN::SE3<float> lookingFrom(const Vector3d& centre, double targetX = 0.0) {
  return rendered_scene_test::lookAtPose(centre, makeVector(targetX, 0.3, 3.0), 0.0,
                                         makeVector(0.0, -1.0, 0.0));
}

TooN::Vector<3, float> centreOf(const TooN::SE3<float>& pose) {
  return pose.inverse().get_translation();
}

// The depth image belongs to the same pose as the prepared frame. It serves both to lift pixels to
// world points and to decide whether a point is hidden.
struct RenderedFrame {
  PreparedFrame prepared;
  Layer<float> depth;
};

RenderedFrame renderFrame(const Scene& scene, const TooN::SE3<float>& pose, bool degraded = false) {
  RenderedFrame frame;
  // Depth is written here, before any degradation, so the ground truth is the same for clean and
  // degraded images.
  Layer<unsigned char> image = rendered_scene_test::render(scene, vgaCamera(), pose, &frame.depth);
  if (degraded) {
    patch_tracker_test::RenderEffects effects;
    effects.blur = true;
    // A fixed seed makes the degraded image the same in each run.
    std::mt19937 random(3);
    patch_tracker_test::applyEffects(image, effects, random);
    rendered_scene_test::applyGain(image, 1.1);
  }
  frame.prepared = rendered_scene_test::prepareFrame(image, vgaCamera(), pose);
  return frame;
}

// True pixel of a world point in a frame, or nothing when hidden or outside.
bool truePixel(const RenderedFrame& frame, const TooN::Vector<3, float>& world,
               TooN::Vector<2, float>& pixel) {
  // Projects with the true pose, so the result is the reference the search is measured against,
  // independent of the code under test.
  const TooN::Vector<3, float> camera = frame.prepared.truePose * world;
  if (camera[2] <= 0.01f) return false;
  pixel = makeVector(500.0f * camera[0] / camera[2] + 319.5f, 500.0f * camera[1] / camera[2] + 239.5f);
  const int x = static_cast<int>(std::lround(pixel[0]));
  const int y = static_cast<int>(std::lround(pixel[1]));
  if (x < 0 || y < 0 || x >= 640 || y >= 480) return false;
  // A nearer surface at that pixel has a smaller depth than the point, which marks the point as
  // hidden. The 2 % tolerance absorbs rounding to whole pixels: at depth 3 it allows 0.06.
  return std::fabs(frame.depth.row(y)[x] - camera[2]) < 0.02f * camera[2];
}

// The scene and its frames are rendered once and shared by the tests through static pointers.
// Tests build their own points and must leave the frames unchanged.
class PatchSearchRenderedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    scene_ = new Scene;
    if (!roomScene(*scene_, error)) {
      // The message is kept for SetUp, which fails each test with it. The frames stay null in that
      // case, and deleting null pointers at teardown does nothing.
      error_ = new std::string(error);
      return;
    }
    const Vector3d centre = makeVector(-0.2, -0.1, -0.5);
    // Next frame: 2 cm sideways and the view turned by about two degrees, so image motions
    // reach about 20 px, of which parallax gives a few.
    const TooN::SE3<float> start = lookingFrom(centre);
    const TooN::SE3<float> next = lookingFrom(centre + makeVector(0.02, 0.01, 0.01), 0.11);
    // A pan of 30 px at the image centre.
    const TooN::SE3<float> pan =
        TooN::SE3<float>(TooN::SO3<float>(makeVector(0.0f, static_cast<float>(std::atan(30.0 / 500.0)), 0.0f)),
                         makeVector(0.0f, 0.0f, 0.0f)) *
        start;
    previous_ = new RenderedFrame(renderFrame(*scene_, start));
    current_ = new RenderedFrame(renderFrame(*scene_, next));
    // Same pose as the clean next frame, so a difference in the results comes from the image
    // quality alone.
    degraded_ = new RenderedFrame(renderFrame(*scene_, next, true));
    // The pan multiplies the start pose from the left with zero translation, so the camera turns
    // about its own centre. Without parallax, the image content moves by nearly one common shift,
    // whatever its depth.
    panned_ = new RenderedFrame(renderFrame(*scene_, pan));
  }
  static void TearDownTestSuite() {
    delete previous_;
    delete current_;
    delete degraded_;
    delete panned_;
    delete scene_;
    delete error_;
  }
  void SetUp() override {
    if (error_ != nullptr) GTEST_FAIL() << *error_;
  }

  // Level-0 features of the previous frame, back-projected with its depth: found there, with
  // the previous frame's camera as their matched view.
  static PointList previousInliers(std::vector<TooN::Vector<2, float>>& truth,
                                   const RenderedFrame& next) {
    // Points and true pixels are appended together and share their index, which the measurements
    // rely on.
    PointList points;
    truth.clear();
    const TooN::SE3<float> worldFromCamera = previous_->prepared.truePose.inverse();
    for (const InterestPoint& feature : previous_->prepared.keyFrame->features) {
      if (feature.level != 0) continue;
      // Rounded once and used for the depth lookup, the back-projection and the stored pixel
      // alike. World point and start position therefore agree exactly, and no detector sub-pixel
      // error enters the figures.
      const int x = static_cast<int>(std::lround(feature.coordsPixel[0]));
      const int y = static_cast<int>(std::lround(feature.coordsPixel[1]));
      if (x < 0 || y < 0 || x >= 640 || y >= 480) continue;
      const float depth = previous_->depth.row(y)[x];
      if (!std::isfinite(depth)) continue;
      // Inverse of the projection in truePixel. Column 420 at depth 2 gives (420 - 319.5) / 500 *
      // 2 = 0.402.
      const TooN::Vector<3, float> camera =
          makeVector((static_cast<float>(x) - 319.5f) / 500.0f * depth,
                     (static_cast<float>(y) - 239.5f) / 500.0f * depth, depth);
      const TooN::Vector<3, float> world = worldFromCamera * camera;
      TooN::Vector<2, float> pixel;
      if (!truePixel(next, world, pixel)) continue;
      // Leaves out points whose true position comes within 16 pixels of the edge of the next
      // frame: 640 - 16 = 624 and 480 - 16 = 464.
      if (pixel[0] < 16.0f || pixel[1] < 16.0f || pixel[0] > 624.0f || pixel[1] > 464.0f) continue;
      auto point = std::make_shared<SDTrackingPoint>(MapPoint());
      point->worldPos = world;
      point->pixFound = makeVector(static_cast<float>(x), static_cast<float>(y));
      // The search skips points without the found flag, and refreshReferencePatches skips those
      // that are not inliers.
      point->found = point->isInlier = point->confirmedInlier = true;
      // The cameras are only centimetres apart, so the distance ratio is close to 1 and the level
      // stays 0. The search then starts at level 1 and ends at level 0.
      point->matchedViewCentre = centreOf(previous_->prepared.truePose);
      point->matchedViewLevel = 0;
      points.push_back(point);
      truth.push_back(pixel);
    }
    return points;
  }

  // Sets a much smaller convergence threshold than the default and turns the image offset on. The
  // level selection and the missing search window equal the defaults and are spelled out because
  // the tests depend on them.
  static PatchSearchOptions trackerOptions() {
    PatchSearchOptions options;
    options.patchSize = 12;
    options.maxIterations = 17;
    options.epsilon = 0.0005f;
    options.selectStartLevel = 1;
    options.searchRadius = -1;
    options.estimateOffset = true;
    return options;
  }

  static Scene* scene_;
  static RenderedFrame* previous_;
  static RenderedFrame* current_;
  static RenderedFrame* degraded_;
  static RenderedFrame* panned_;
  static std::string* error_;
};

// The null start values matter: SetUp reads a non-null error as a failed scene, and teardown
// deletes whatever is there.
Scene* PatchSearchRenderedTest::scene_ = nullptr;
RenderedFrame* PatchSearchRenderedTest::previous_ = nullptr;
RenderedFrame* PatchSearchRenderedTest::current_ = nullptr;
RenderedFrame* PatchSearchRenderedTest::degraded_ = nullptr;
RenderedFrame* PatchSearchRenderedTest::panned_ = nullptr;
std::string* PatchSearchRenderedTest::error_ = nullptr;

// The two accuracy counts overlap: an error of 0.2 pixels raises both, one of 0.4 only the wider.
struct SearchFigures {
  int attempted = 0;
  int found = 0;
  int within05 = 0;
  int within03 = 0;
  float largestMotion = 0.0f;
};

// The three lists must be of equal length and order. Start positions come separately because the
// search overwrites them in the points.
SearchFigures measure(const PointList& points, const std::vector<TooN::Vector<2, float>>& truth,
                      const std::vector<TooN::Vector<2, float>>& start) {
  SearchFigures figures;
  figures.attempted = static_cast<int>(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Taken over all points, found or not, so it describes the motion in the scene and not the
    // success of the search.
    figures.largestMotion = std::max(figures.largestMotion, TooN::norm(truth[i] - start[i]));
    if (!points[i]->found) continue;
    ++figures.found;
    const float error = TooN::norm(points[i]->pixFound - truth[i]);
    figures.within05 += error <= 0.5f;
    figures.within03 += error <= 0.3f;
  }
  return figures;
}

TEST_F(PatchSearchRenderedTest, FollowsPointsIntoTheNextFrameAndVerifiesThem) {
  std::vector<TooN::Vector<2, float>> truth;
  PointList points = previousInliers(truth, *current_);
  // Enough points for the rates below to mean something, and no division by zero in the found
  // rate.
  ASSERT_GT(points.size(), 300u);
  std::vector<TooN::Vector<2, float>> start;
  for (const auto& point : points) start.push_back(point->pixFound);
  // Reference patches from the previous frame, as the tracker keeps them.
  for (const auto& point : points) point->kltFound = false;
  // The patch side must equal the patchSize of PatchVerifyOptions, which is 8 by default, or
  // verification rejects the points for their size alone.
  refreshReferencePatches(points, previous_->prepared.keyFrame, previous_->prepared.truePose, 8);

  PatchSearch search;
  std::array<int, 4> counts{};
  search.searchPointsInPyramid(counts, points, previous_->prepared.keyFrame,
                               current_->prepared.keyFrame, current_->prepared.truePose,
                               trackerOptions());
  const SearchFigures figures = measure(points, truth, start);
  // Two bounds on the test data itself: the motion must be large enough to be a real task and
  // small enough to stay the intended one.
  EXPECT_LE(figures.largestMotion, 24.0f);
  EXPECT_GE(figures.largestMotion, 15.0f);
  const double foundRate = static_cast<double>(figures.found) / figures.attempted;
  // If nothing is found this is 0 / 0, and the NaN fails the expectation below.
  const double accurateRate = static_cast<double>(figures.within05) / figures.found;
  RecordProperty("found_rate", std::to_string(foundRate));
  RecordProperty("within_0_5_px", std::to_string(accurateRate));
  RecordProperty("within_0_3_px", std::to_string(static_cast<double>(figures.within03) / figures.found));
  EXPECT_GE(foundRate, 0.9) << figures.found << " of " << figures.attempted;
  EXPECT_GE(accurateRate, 0.95) << figures.within05 << " of " << figures.found;
  // Each found point is counted at exactly one level, so the counts add up to the number found.
  EXPECT_EQ(counts[0] + counts[1] + counts[2] + counts[3], figures.found);

  // Verification keeps correctly found points and rejects the same points moved by 5 px.
  PointList correct;
  // Only accurate matches go into this list, so a later rejection is the fault of verification and
  // not of the search.
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i]->found && TooN::norm(points[i]->pixFound - truth[i]) <= 0.5f) {
      correct.push_back(points[i]);
    }
  }
  PointList moved;
  std::mt19937 random(9);
  std::uniform_real_distribution<float> angle(0.0f, 6.2831853f);
  for (const auto& point : correct) {
    // Copies the TrackingPoint part in one step and the patch, its pose and its level one by one,
    // since verification needs these as well. The copies are made before verification runs, while
    // the found flags are still set.
    auto copy = std::make_shared<SDTrackingPoint>(MapPoint());
    *static_cast<TrackingPoint*>(copy.get()) = *point;
    copy->patch = point->patch;
    copy->referencePose = point->referencePose;
    copy->referenceLevel = point->referenceLevel;
    const float a = angle(random);
    // The direction is random but the length is always 5 pixels, so no copy lands near the right
    // place by chance.
    copy->pixFound += makeVector(5.0f * std::cos(a), 5.0f * std::sin(a));
    moved.push_back(copy);
  }
  search.verifyFoundPoints(counts, correct, current_->prepared.keyFrame,
                           current_->prepared.truePose, PatchVerifyOptions{});
  // Both calls lower the same counts, although the moved copies were never added to them. After
  // this the counts no longer describe either list, and the test does not read them again.
  search.verifyFoundPoints(counts, moved, current_->prepared.keyFrame,
                           current_->prepared.truePose, PatchVerifyOptions{});
  const auto stillFound = [](const PointList& list) {
    // Verification clears the found flag of a rejected point, so the share still set is the share
    // kept. An empty list gives NaN, which fails both expectations below.
    return static_cast<double>(std::count_if(list.begin(), list.end(),
                                             [](const auto& point) { return point->found; })) /
           static_cast<double>(list.size());
  };
  RecordProperty("verified_kept", std::to_string(stillFound(correct)));
  RecordProperty("moved_rejected", std::to_string(1.0 - stillFound(moved)));
  EXPECT_GE(stillFound(correct), 0.95);
  EXPECT_LE(stillFound(moved), 0.10);
}

// The goal beyond the acceptance: the same search into a blurred, 10 % brighter frame.
TEST_F(PatchSearchRenderedTest, BlurAndBrightnessChange) {
  std::vector<TooN::Vector<2, float>> truth;
  PointList points = previousInliers(truth, *degraded_);
  ASSERT_GT(points.size(), 300u);
  std::vector<TooN::Vector<2, float>> start;
  for (const auto& point : points) start.push_back(point->pixFound);
  PatchSearch search;
  std::array<int, 4> counts{};
  search.searchPointsInPyramid(counts, points, previous_->prepared.keyFrame,
                               degraded_->prepared.keyFrame, degraded_->prepared.truePose,
                               trackerOptions());
  const SearchFigures figures = measure(points, truth, start);
  RecordProperty("found_rate", std::to_string(static_cast<double>(figures.found) / figures.attempted));
  RecordProperty("within_0_5_px", std::to_string(static_cast<double>(figures.within05) / figures.found));
  RecordProperty("within_0_3_px", std::to_string(static_cast<double>(figures.within03) / figures.found));
  // Only the found rate is required here. The accuracy figures are recorded without a limit.
  EXPECT_GE(static_cast<double>(figures.found) / figures.attempted, 0.8);
}

// Compares the estimated offset with the median true motion of the points. A pan of 30 pixels lies
// between the 8 and 36 pixel limits of isImageOffsetAccepted, so the estimate is not refused for
// its length even with a weak score.
TEST_F(PatchSearchRenderedTest, ImageOffsetOfAPan) {
  std::vector<TooN::Vector<2, float>> truth;
  PointList points = previousInliers(truth, *panned_);
  ASSERT_GT(points.size(), 100u);
  std::vector<float> dx;
  std::vector<float> dy;
  for (std::size_t i = 0; i < points.size(); ++i) {
    dx.push_back(truth[i][0] - points[i]->pixFound[0]);
    dy.push_back(truth[i][1] - points[i]->pixFound[1]);
  }
  // Partial sorting is enough for a median. It reorders x and y separately, so the entries no
  // longer belong to the same point afterwards. With an even count this picks the upper of the two
  // middle values: index 50 of 100.
  std::nth_element(dx.begin(), dx.begin() + static_cast<std::ptrdiff_t>(dx.size() / 2), dx.end());
  std::nth_element(dy.begin(), dy.begin() + static_cast<std::ptrdiff_t>(dy.size() / 2), dy.end());
  const float medianX = dx[dx.size() / 2];
  const float medianY = dy[dy.size() / 2];
  // Checks the size of the pan and leaves its sign open. The sign is tested below, where the
  // offset is compared with the signed medians.
  ASSERT_NEAR(std::fabs(medianX), 30.0f, 3.0f);
  PatchSearch search;
  const std::array<float, 2> offset =
      search.estimateImageOffset(points, previous_->prepared.keyFrame, panned_->prepared.keyFrame);
  RecordProperty("offset_error_x", std::to_string(offset[0] - medianX));
  EXPECT_NEAR(offset[0], medianX, 1.5f);
  EXPECT_NEAR(offset[1], medianY, 1.5f);
}

}  // namespace
}  // namespace velmar
