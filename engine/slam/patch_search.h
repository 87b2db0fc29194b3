#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <array>
#include <memory>
#include <vector>

#include "engine/foundation/image/layer.h"
#include "engine/map/key_frame.h"
#include "engine/map/sd_tracking_point.h"
#include "engine/tracking/patch_samples.h"

namespace velmar {

// Settings of searchPointsInPyramid; the first six are handed to the sub-pixel search.
struct PatchSearchOptions {
  int patchSize = 12;
  int maxIterations = 20;
  float epsilon = 0.05f;
  float minEigenvalueExponent = -4.0f;
  float minDeterminantExponent = -10.0f;
  float stepSize = 1.0f;
  int selectStartLevel = 1;  // start from the level the point was last matched at
  int searchRadius = -1;     // level pixels around the prediction; -1: no window
  int marginBefore = 1;
  int marginAfter = 3;
  bool estimateOffset = false;  // shift every prediction by the coarse image offset
};

// Settings of verifyFoundPoints: the warped window has side patchSize + 2 border.
struct PatchVerifyOptions {
  double minScore = 0.85;
  int patchSize = 8;
  int border = 1;
};

// Follows a tracker's points from the previous frame into the current one: a coarse image
// shift on the coarsest level, then translational Lucas-Kanade coarse to fine, and a check of
// every point found this way against its stored reference patch warped through the point's
// local plane. The object is the calling tracker's workspace: scratch gradient images sized to
// the levels and the warp windows, reused from frame to frame. One thread at a time.
class PatchSearch {
 public:
  static constexpr int kLevels = 4;

  // Coarse level-0 shift (dx, dy) of the image content between the frames, measured on level
  // 3 from at most 50 of the points' last positions; (0, 0) when unreliable.
  std::array<float, 2> estimateImageOffset(
      const std::vector<std::shared_ptr<SDTrackingPoint>>& points, const KeyFrame& previousFrame,
      const KeyFrame& currentFrame);
  // Tracks every point with `found` set from previousFrame into currentFrame; adds one to
  // levelCounts at the level each is found; marks the others lost. Always true.
  bool searchPointsInPyramid(std::array<int, kLevels>& levelCounts,
                             const std::vector<std::shared_ptr<SDTrackingPoint>>& points,
                             const KeyFrame& previousFrame, const KeyFrame& currentFrame,
                             const TooN::SE3<float>& camFromWorld,
                             const PatchSearchOptions& options);
  // Checks every found point that has a reference patch by normalised cross-correlation of
  // the current image warped into the reference view; a rejected point loses its flags and
  // one count at its level.
  void verifyFoundPoints(std::array<int, kLevels>& levelCounts,
                         const std::vector<std::shared_ptr<SDTrackingPoint>>& points,
                         const KeyFrame& currentFrame, const TooN::SE3<float>& camFromWorld,
                         const PatchVerifyOptions& options);

  // The samples of the last offset estimate (tests look at their choice).
  const PatchSamples& lastSamples() const { return samples_; }

 private:
  std::array<Layer<short>, kLevels> gradientX_;
  std::array<Layer<short>, kLevels> gradientY_;
  PatchSamples samples_;
  std::vector<unsigned char> window_;    // a x a warped pixels
  std::vector<unsigned char> validity_;  // a x a, 1 where warped
  std::vector<unsigned char> patchMask_;  // p x p, the validity under the centred patch
};

// Whether a coarse shift of `length` level-3 pixels found with correlation `score` is
// trusted, for level-3 scale factor `scale`: longer than 8 level-0 pixels, and the weaker the
// score the shorter it must be.
bool isImageOffsetAccepted(float length, double score, float scale);

// Rotation whose transpose gives the axes of the point's local plane frame (z against the
// normal): the reference camera's rotation without a normal.
TooN::Matrix<3, 3, float> planeRotationOf(const SDTrackingPoint& point);

// Every inlier re-found by descriptor (not by the patch search) stores a fresh p x p
// reference patch of its level, the pose and the camera centre.
void refreshReferencePatches(const std::vector<std::shared_ptr<SDTrackingPoint>>& points,
                             const KeyFrame& frame, const TooN::SE3<float>& camFromWorld,
                             int patchSize);

// The rotation about v x axis that turns the direction of v onto the coordinate axis; the
// identity when they are parallel.
TooN::Matrix<3, 3, float> rotationTurningOnto(const TooN::Vector<3, float>& v,
                                              const std::array<int, 3>& axis);

}  // namespace velmar
