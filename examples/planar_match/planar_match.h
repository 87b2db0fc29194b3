#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/interest_point.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/match_filtering.h"
#include "engine/foundation/image/point2d.h"

namespace briskyBusiness {
class BriskDescriptorExtractor;
}

namespace planar_match {

// Finds a planar target image in a scene image: features on both, brute-force Hamming
// matching with a ratio test, one match per scene point and an orientation vote, then the
// homography pose estimator (RANSAC over every match that passed, a 3 px inlier gate, inliers
// selected again with the refined homography; when that gives no pose, RANSAC again over the
// matches of a looser ratio test); once found, matches are sought again near the
// predicted position of every target point and the pose is estimated from them, then the
// target's key points are placed in the scene by patch correlation around their predicted
// positions (twice, each time estimating the pose again from the placed points). Runs on the
// calling thread; random draws come from the engine's shared random source (seed it for
// reproducible runs). A pose with fewer inliers than acceptPose needs, or one from the looser
// matches, counts only when the patch placement confirms it: enough of the target's points
// placed consistently, in number and as a share of those tried.

enum class FeatureKind {
  Frame,  // multi-level FAST with 256-bit oriented descriptors
  Brisk,  // BRISK with 512-bit descriptors
};

struct MatchResult {
  bool found = false;
  bool estimated = false;  // the pose estimator returned a pose
  bool weak = false;  // the first pose had too few inliers, or came from the looser matches, so
                      // it counts only when the patch placement confirms it
  int matches = 0;    // matches that passed the ratio test and the orientation vote (the guided
                      // matches, or the key points placed by patch correlation, when their
                      // estimate was taken)
  int inliers = 0;    // of the estimate taken
  std::array<float, 9> homography{};              // target pixels -> scene pixels, row-major
  std::array<std::array<float, 2>, 4> corners{};  // (0,0), (w,0), (w,h), (0,h) in the scene
  // Wall-clock times. The set-up (BRISK pattern tables) is made once per process and the
  // target's features once per target; the scene's features, the matching and the
  // estimation (guided matching and the second estimate included) are the cost of every frame.
  double setupMilliseconds = 0.0;
  double targetFeaturesMilliseconds = 0.0;
  double sceneFeaturesMilliseconds = 0.0;
  double matchingMilliseconds = 0.0;
  double estimationMilliseconds = 0.0;
};

// Key points and their descriptors, one row of descriptor bytes per point, with the position
// of every point that the estimation uses (BRISK: the detector's sub-pixel position; frame
// features: the centre of the point's level pixel, where coordsPixel holds whole pixels).
struct Features {
  std::vector<velmar::InterestPoint> points;
  velmar::Layer<unsigned char> descriptors;
  std::vector<std::array<float, 2>> positions;
};

// A view of the target drawn when it is prepared: reduced by `scale`, then squeezed by
// `squeeze` along `direction` (radians from the x axis).
struct TargetView {
  double direction = 0.0;
  double squeeze = 1.0;
  double scale = 1.0;
};

// A view of the target drawn for description: its image and the map from target pixels to
// view pixels, view = A t + shift with A = [a00 a01; a01 a11]; `scale` is the view's size
// against the target's (before the squeeze).
struct PreparedView {
  velmar::Layer<unsigned char> image;
  double a00 = 1.0;
  double a01 = 0.0;
  double a11 = 1.0;
  double shiftX = 0.0;
  double shiftY = 0.0;
  double scale = 1.0;
};

// Working memory of the scene points' spread selection, reused from scene to scene.
struct SpreadScratch {
  std::vector<int> cell;   // per point
  std::vector<int> order;  // point indices
  std::vector<int> rank;   // per point, among the points of its cell
  std::vector<int> kept;   // the selection, ascending
};

// Searches one target in scene after scene: construction makes the one-time set-up of the
// feature kind, setTarget extracts the target's features once (from the target and from four
// views of it squeezed to half, as a plane turned 60 degrees shows it; their points are mapped
// back into target pixels; and from the target and those views reduced to half, for targets
// that appear small), find runs per scene. Used by one thread at a time.
class PlanarTargetFinder {
 public:
  explicit PlanarTargetFinder(FeatureKind kind);
  ~PlanarTargetFinder();
  PlanarTargetFinder(const PlanarTargetFinder&) = delete;
  PlanarTargetFinder& operator=(const PlanarTargetFinder&) = delete;

  // Extracts the target's features. False, with no target kept, for an image that is empty or
  // not one-channel grey.
  bool setTarget(const velmar::BaseLayer<unsigned char>& target);
  // The target in a one-channel grey scene; not found (nothing run) without a target or for
  // an empty or colour scene. The set-up and target times are those of this finder.
  MatchResult find(const velmar::BaseLayer<unsigned char>& scene);

  FeatureKind kind() const { return kind_; }
  double setupMilliseconds() const { return setupMilliseconds_; }
  const Features& targetFeatures() const { return target_; }
  // The features of the scene last searched.
  const Features& sceneFeatures() const { return scene_; }

 private:
  enum class Source { Target, Scene };
  // Features of `image`, at most `budget` points: for a target (or a view of it) the strongest,
  // for a scene at its own detector threshold and spread over the image.
  bool extract(const velmar::BaseLayer<unsigned char>& image, int budget, Source source,
               Features& out);
  // Adds the features of a view of the target, their positions mapped back into target pixels
  // (none within the view's edge band of the target's outline).
  bool addView(const PreparedView& view);
  // The pose from the matches into result (homography, inliers, corners, found) by RANSAC of
  // `iterations` draws; false when the estimator returns none.
  bool estimate(const std::vector<velmar::PointMatch>& matches, int iterations, int sceneWidth,
                int sceneHeight, MatchResult& result);
  // The pose from the point pairs in targetPoints_ and scenePoints_: RANSAC of `iterations`
  // draws with a `threshold` px inlier gate.
  bool estimatePoints(int sceneWidth, int sceneHeight, double threshold, int iterations,
                      MatchResult& result);
  // Matches near the scene position that the homography predicts for every target point.
  // Matches within `radius` scene pixels of the position that the homography predicts.
  void matchGuided(const std::array<float, 9>& homography, double radius, int sceneWidth,
                   int sceneHeight, std::vector<velmar::PointMatch>& matches);

  FeatureKind kind_;
  std::unique_ptr<briskyBusiness::BriskDescriptorExtractor> briskExtractor_;
  double setupMilliseconds_ = 0.0;
  bool hasTarget_ = false;
  int targetWidth_ = 0;
  int targetHeight_ = 0;
  Features target_;
  int targetOwnPoints_ = 0;                   // target_'s points found on the target itself (first)
  velmar::Layer<unsigned char> targetImage_;  // packed grey copy of the target
  double targetMilliseconds_ = 0.0;
  // Reused from scene to scene.
  Features scene_;
  std::vector<velmar::PointMatch> looseMatches_;
  std::vector<velmar::PointMatch> looseOriented_;
  std::vector<velmar::PointMatch> matches_;
  std::vector<velmar::PointMatch> oriented_;
  std::vector<int> bestOfScenePoint_;
  std::vector<velmar::Point2d_<float>> targetPoints_;
  std::vector<velmar::Point2d_<float>> scenePoints_;
  std::vector<int32_t> inlierFlags_;
  std::vector<velmar::PointMatch> guided_;
  std::vector<int> cellStart_;
  std::vector<int> cellPoints_;
  std::vector<int> cellFill_;
  std::vector<std::array<float, 2>> ownPositions_;  // the target's own key points
  SpreadScratch spread_;
};

// Whether an estimated homography (target pixels -> scene pixels) counts as the target found:
// finite, with at least 10 inliers (or the recogniser's configured minimum, when larger),
// mapping the target's outline to a convex quadrilateral that is not mirrored.
bool acceptPose(const std::array<float, 9>& homography, int inliers, int targetWidth,
                int targetHeight);

// Whether the homography is finite and maps the target's outline to a convex quadrilateral
// turning the target's own way (a front view; a mirrored outline fails), the inlier count aside.
bool acceptOutline(const std::array<float, 9>& homography, int targetWidth, int targetHeight);

// One search: a finder for the kind, the target, the scene.
MatchResult matchPlanarTarget(const velmar::BaseLayer<unsigned char>& target,
                              const velmar::BaseLayer<unsigned char>& scene, FeatureKind kind);

// For every target descriptor its nearest scene descriptor (Hamming distance) when it beats
// the second nearest by `ratio` (distance < ratio x second distance); appended to `matches`
// with queryIndex into the target, trainIndex into the scene. Both layers hold 32- or 64-byte
// rows of one width (matchTwoNearest); other widths give no matches.
void matchDescriptors(const velmar::Layer<unsigned char>& target,
                      const velmar::Layer<unsigned char>& scene, float ratio,
                      std::vector<velmar::PointMatch>& matches);

// Frame features store whole level-0 pixels, trunc(sx / 2) + trunc(j sx) for level pixel j of
// a level with scale factor sx = W0 / W_k, while the example's two-thirds reductions (weights
// 3/4 and 1/4 from each block's start) put the centre of level pixel j at 1.5^k (j + 0.5) - 0.5.
// The integer level sizes make W0 / W_k drift from 1.5^k (1 % on the fifth level of a 1024
// pixel wide image, 11 pixels at its far edge); the estimation takes the centre. Returns the
// centre for a stored coordinate of a point on level k.
float frameLevelPixelCentre(float stored, float scaleFactor, int level);

// The result as one JSON object; non-finite numbers are written as null. "milliseconds" holds
// "setup", "features" (target and scene), "matching" and "estimation".
std::string toJson(const MatchResult& result);

// A grey copy of any decoded layer (grey layers are copied as they are).
void toGrey(const velmar::BaseLayer<unsigned char>& source, velmar::Layer<unsigned char>& grey);

// Draws the closed outline through the four corners, 2 px wide, into an RGB copy of `scene`.
void drawOutline(const velmar::BaseLayer<unsigned char>& scene,
                 const std::array<std::array<float, 2>, 4>& corners,
                 velmar::Layer<unsigned char>& rgb);

// Writes a layer (grey, RGB or RGBA, row 0 on top) as a PNG file; false on failure.
bool savePng(const velmar::BaseLayer<unsigned char>& image, const std::string& path);

}  // namespace planar_match
