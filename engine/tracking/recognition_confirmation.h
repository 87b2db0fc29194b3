#pragma once

#include <TooN/se3.h>

#include <array>
#include <cstdint>
#include <vector>

#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/camera_model.h"
#include "engine/foundation/image/point2d.h"
#include "engine/map/key_frame.h"
#include "engine/recognition/model2d.h"

namespace velmar {

// Confirms a planar pose found by descriptor matching before anything is built on it: the
// target's own key points, drawn through the pose as small patches, must be found again in the
// image by normalised cross-correlation near where the pose puts them, in number and as a share
// of those tried, and the placed points must agree on one homography. A tiny, mirrored or
// shifted outline that a handful of chance matches support fails. Shared by the engine's
// recognition hand-off and the planar example. Plain functions and a scratch value used by one
// thread at a time; the homography estimation draws from engineRandomEngine().

// Working memory of placePointsByPatches, reused between calls.
struct PatchPlacementScratch {
  std::vector<unsigned char> patch;
  std::vector<unsigned char> validity;
};

// For every target position (target pixels) predicted by `homography` (target pixels to image
// pixels) far enough inside `image` that the whole search window fits, the target's patch
// (kPlacementPatchSide pixels square, drawn bilinearly from the packed grey `target`) is
// searched within `reach` pixels of the prediction; a peak inside the window scoring at least
// `minimumScore` ((correlation + 1) / 2) appends the target position and its placed image
// position. Returns the number of positions tried. The output lists are cleared first.
int placePointsByPatches(const BaseLayer<unsigned char>& target,
                         const std::vector<std::array<float, 2>>& targetPositions,
                         const std::array<float, 9>& homography,
                         const BaseLayer<unsigned char>& image, int reach, double minimumScore,
                         PatchPlacementScratch& scratch, std::vector<Point2d_<float>>& placedTarget,
                         std::vector<Point2d_<float>>& placedImage);

inline constexpr int kPlacementPatchSide = 8;  // image pixels

struct RecognitionConfirmation {
  bool confirmed = false;
  int rounds = 0;    // placement rounds whose estimate was accepted
  int attempts = 0;  // target points predicted inside the image (last round run)
  int placed = 0;    // of those, found by correlation
  int inliers = 0;   // placed points that agree on one homography
};

// Thresholds of confirmPlanarHomography; the defaults are those the engine uses.
struct ConfirmationSettings {
  // Image pixels around the prediction, per round. A pose verified on a few descriptor inliers
  // of a small, blurred target is often 6 to 12 px off: the wide first round pulls it in, the
  // narrow rounds and the counts below still decide.
  std::vector<int> reaches = {12, 6, 4, 2};
  double minimumScore = 0.85;            // (correlation + 1) / 2
  double inlierThreshold = 2.0;          // image pixels
  int ransacIterations = 100;
  int minimumInliers = 30;    // for the confirmation
  double minimumShare = 0.4;  // of the points tried, for the confirmation
};

// Fewest inliers for which a planar estimate counts at all: 10, or the recogniser's configured
// minimum (NUM_INLIERS x INLIER_FACTOR) when that is larger.
float minimumAcceptedInliers();

// Confirms a target pose given as a homography (target pixels to image pixels). Each round
// places the key points through the current homography and estimates it again from the
// placements (RANSAC, inlierThreshold), so that a pose a few pixels off is pulled onto the
// target. A round whose estimate fails, has fewer than minimumAcceptedInliers() inliers or no
// front-facing outline ends the rounds; otherwise `homography` takes its estimate and the
// round's counts decide `confirmed` (at least minimumInliers inliers and minimumShare of the
// points tried). Not confirmed without an accepted round, or when the given outline is not a
// front view of the target (isOutlineFrontFacing).
RecognitionConfirmation confirmPlanarHomography(const BaseLayer<unsigned char>& target,
                                                const std::vector<std::array<float, 2>>& positions,
                                                std::array<float, 9>& homography,
                                                const BaseLayer<unsigned char>& image,
                                                const ConfirmationSettings& settings = {});

// The engine's form: the pose of a recognised planar target (target plane z = 1 in normalised
// target coordinates, camera from the recognised frame) confirmed against the frame's grey
// image with the model's image and key points. When confirmed, `pose` becomes the pose of the
// confirmed homography (the placements pull it onto the target, which matters most when only
// part of the target is in view). Cylinder targets and models without an image or key points
// are not confirmed by this test; they report confirmed = false with 0 attempts.
RecognitionConfirmation confirmRecognizedPose(const BaseLayer<unsigned char>& image,
                                              const CameraModel_<float>& camera,
                                              TooN::SE3<float>& pose, const Model2d& model);

// The recogniser's confirmation of a 2D result on the key frame it was found in (level-0 image,
// camera model scaled to it); a confirmed planar pose is corrected as confirmRecognizedPose
// does. Cylinder targets, whose pose the PnP verification already tested against 3D points,
// pass unchanged.
bool confirmRecognitionOnKeyFrame(const KeyFrame& frame, TooN::SE3<float>& pose,
                                  const Model2d& model);

}  // namespace velmar
