#pragma once

#include <TooN/se3.h>

#include <array>
#include <cstdint>
#include <vector>

#include "engine/estimators/homography_decomposition.h"
#include "engine/foundation/image/camera_model.h"
#include "engine/foundation/image/point2d.h"
#include "sdk/core/types/camera_frame_metadata.h"

namespace velmar {

class EngineRandomEngine;

// Pose of a camera relative to a planar target from 2D-2D correspondences (target pixels to
// camera pixels): normalises both point sets, estimates the homography (direct linear
// transform for fewer than 10 correspondences, PROSAC with per-correspondence priors, RANSAC
// with a truncated cost otherwise), refines it with five Tukey-weighted linearised steps and
// decomposes it into the eight planar candidates, of which one is selected. The same class
// carries the two-view fundamental-matrix estimation and the plane homography helpers.
// A plain value used by one thread at a time; random draws come from engineRandomEngine().
class HomographyPoseEstimator {
 public:
  // The parameters of one estimation, filled by every caller.
  struct FrameDescription {
    FrameDescription();

    int32_t ransacIterations;  // RANSAC iteration budget; the upper bound T_N of PROSAC
    int32_t targetWidth;       // target image, pixels
    int32_t targetHeight;
    int32_t cameraWidth;  // camera image, pixels
    int32_t cameraHeight;
    double inlierThreshold;  // pixels; squared before use
    double fieldOfView;      // degrees; carried for the callers, not read by the estimation
    bool usePriors;          // allow PROSAC
    zentavio::sdk::CameraFrameMetadata cameraMetadata;  // intrinsics of the camera image
    // Rounds after the refinement in which the inliers are selected again with the refined
    // homography (same threshold) and refined from there; the flags report the last
    // selection. 0 (the default) keeps the selection made with the unrefined hypothesis.
    int32_t inlierReselections;
  };

  HomographyPoseEstimator();

  // As estimatePoseFromPoints, with the points given as 3-float points of which x and y are
  // used. Lists of different lengths give false.
  bool estimatePose(const std::vector<std::array<float, 3>>& targetPoints,
                    const std::vector<std::array<float, 3>>& cameraPoints,
                    const std::vector<float>& priors, std::vector<int32_t>& inlierFlags,
                    TooN::SE3<float>& pose, bool pointsNormalized,
                    const FrameDescription& frameDescription, EngineRandomEngine* random = nullptr);

  // Target-from-camera pose of the planar target. Points are pixels (target image, camera
  // image) unless pointsNormalized, in which case both lists are used as they are
  // (normalised target frame and normalised undistorted camera coordinates). `priors` holds
  // one value per correspondence (smaller is more promising) or is empty. `inlierFlags` is
  // resized to the correspondence count and gets 1 for the inliers of the unrefined
  // homography (or of the last re-selection, see inlierReselections); all flags are 0
  // whenever false is returned. False when no pose results (too few correspondences, lists
  // of different lengths, no inlier, degenerate homography). Samples are drawn from `random`,
  // or from engineRandomEngine() when it is null.
  bool estimatePoseFromPoints(const std::vector<Point2d_<float>>& targetPoints,
                              const std::vector<Point2d_<float>>& cameraPoints,
                              const std::vector<float>& priors, std::vector<int32_t>& inlierFlags,
                              TooN::SE3<float>& pose, bool pointsNormalized,
                              const FrameDescription& frameDescription,
                              EngineRandomEngine* random = nullptr);

  // Fundamental matrix F (row-major, x2^T F x1 = 0) between view-1 and view-2 pixels by
  // RANSAC over normalised eight-point samples, scored by symmetric epipolar distances.
  // `weights` holds two floats per correspondence; samples whose weight sum is below 11.2
  // are redrawn up to ransacIterations times in all. False, with F and the mask unwritten,
  // for fewer than 8 correspondences, unequal lengths, a weight list of another length,
  // ransacIterations <= 0, or no hypothesis with a positive score and at least 10 inliers.
  // The best sample's model is refitted (least squares) on its inliers while that raises
  // the score.
  // Samples are drawn from `random`, or from engineRandomEngine() when it is null.
  bool estimateFundamentalMatrix(const std::vector<Point2d_<float>>& points1,
                                 const std::vector<Point2d_<float>>& points2,
                                 const std::vector<std::array<float, 2>>& weights,
                                 std::array<float, 9>& fundamental,
                                 const FrameDescription& frameDescription,
                                 std::vector<bool>& inlierMask,
                                 EngineRandomEngine* random = nullptr);

  // [r1 r2 r3 + t]: the homography of the plane z = 1 of the pose's source frame.
  static void planeHomographyFromPose(const TooN::SE3<float>& pose,
                                      std::array<float, 9>& homography);
  // K * H * N: H between normalised target and normalised camera coordinates turned into
  // target pixels to camera pixels (K the camera's spaceConversionMatrix; no distortion).
  static void composeCameraHomography(const CameraModel_<float>& camera, int32_t targetWidth,
                                      int32_t targetHeight, const std::array<float, 9>& homography,
                                      std::array<float, 9>& cameraHomography);

  // Direct linear transform on all given correspondences (at least four, equal lengths,
  // normalised coordinates); one zero row completes the system for exactly four. False for
  // too few points or a decomposition that fails or gives non-finite entries.
  static bool estimateHomographyDlt(const std::vector<Point2d_<float>>& targetPoints,
                                    const std::vector<Point2d_<float>>& cameraPoints,
                                    std::array<float, 9>& homography);
  // Number of samples needed for `confidence` at outlier ratio `outlierRatio` with samples
  // of `sampleSize`, capped at maxIterations (rounded half to even).
  static int32_t ransacIterationCount(double confidence, double outlierRatio, int32_t sampleSize,
                                      int32_t maxIterations);
  // False when point count - 1 is collinear (within float precision) with a pair of the
  // earlier points (a repeated point counts as collinear); always true for count <= 2, false
  // for a count beyond the list.
  static bool isSampleNonDegenerate(const std::vector<Point2d_<float>>& points, int32_t count);

  double squaredThreshold;                    // squared inlier threshold, camera pixels^2
  std::array<float, 9> homography;            // normalised target -> normalised camera
  std::array<float, 9> cameraHomography;      // target pixels -> camera pixels
  std::vector<HomographySolution> solutions;  // candidates of the last decomposition
  HomographySolution bestSolution;
  FrameDescription frameDescription;  // parameters of the last estimation
};

}  // namespace velmar
