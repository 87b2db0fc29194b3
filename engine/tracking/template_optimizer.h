#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <array>
#include <cstdint>
#include <vector>

#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/camera_model.h"
#include "engine/foundation/image/layer.h"
#include "engine/solvers/lm_functions.h"
#include "engine/tracking/sb_image.h"

namespace velmar {

// Dense alignment of a planar template (one level of an SBImage) with one level of a camera
// frame. A template pixel goes to the plane by `normalisation` (plane at depth 1), is moved by
// the pose (R, t) and projected by the level camera K, so H = K [r1 r2 r3 + t] normalisation.
// The six pose parameters minimise robustly weighted normalised intensity differences by a
// trust-region (Levenberg-Marquardt) loop; the result is then verified by normalised
// cross-correlation on a grid of cells, which also marks occluded cells and leaves per-cell
// normalisation images that the next alignment uses. Owned and run by one tracker's thread.
class TemplateOptimizer {
 public:
  TemplateOptimizer();
  virtual ~TemplateOptimizer() = default;

  // Takes the pose (rotation re-orthonormalised) and builds a 3-level template from the image.
  // The mask (same size; 0 = transparent) is used when given; else, with whiteAsTransparent,
  // white regions connected to an image corner are masked out; else every pixel is used.
  void setTemplate(const BaseLayer<unsigned char>& image, const BaseLayer<unsigned char>& mask,
                   const TooN::SE3<float>& pose, bool whiteAsTransparent);

  // Resets the trust-region state and aligns the own template's level templateLevel with the
  // frame level: level 1 of the frame's pyramid (of its tracking pyramid when
  // useTrackingLevels is set and that level has pixels), with the frame's camera model.
  bool align(const BaseLayer<unsigned char>& frameLevel, const CameraModel_<float>& frameCamera,
             TooN::SE3<float>& pose, int32_t templateLevel);

  // The alignment proper: `frameLevel` is one level of the frame, `frameCamera` the frame's
  // full-size camera, which is scaled to the level's width. True when the pose was refined
  // (or kept) and verified; the pose then receives the aligned pose. False, leaving the pose
  // as it was, when an evaluation has 9 or fewer usable pixels or cannot normalise the
  // intensities (fewer than 2 valid pixels, a zero quartile range), when a step is not a
  // number, when the verification fails, or for a template level or frame that cannot be used.
  // `acceptedSteps` then counts the steps of this call alone. The cell normalisation a
  // verification leaves behind stays for the following calls until reset().
  bool optimize(const BaseLayer<unsigned char>& frameLevel, const CameraModel_<float>& frameCamera,
                const SBImage& templateImage, TooN::SE3<float>& pose, int32_t templateLevel);

  // Drops the occlusion mask and the cell normalisation (the next alignment normalises
  // globally again) and zeroes the statistics.
  void reset();

  SBImage templatePyramid;                              // target image, 3 levels
  TooN::Matrix<3, 3, float> rotation = TooN::Identity;  // R of the current pose
  TooN::Vector<3, float> translation = TooN::Zeros;     // t of the current pose
  float warpedScale = 1.0f;    // global normalisation scale of warped frame values
  float templateScale = 1.0f;  // ... of template values
  float warpedMedian = 0.0f;   // global normalisation offset of warped frame values
  float templateMedian = 0.0f;
  LMFunctions<float> trustRegion;  // trust-region settings and state
  Image<int32_t> occlusionMask;    // per template pixel: 1 occluded, 0 free
  Image<float> warpedMean;         // per template pixel: warped frame mean of its cell
  Image<float> templateMean;       // per template pixel: template mean of its cell
  Image<float> warpedInvStd;       // per template pixel: 1 / warped deviation of its cell
  Image<float> templateInvStd;     // per template pixel: 1 / template deviation of its cell
  TooN::Matrix<3, 3, float> normalisation = TooN::Identity;   // template pixel -> plane
  TooN::Matrix<3, 3, float> templateCamera = TooN::Identity;  // template level's own camera
  int32_t templateHeight = 0;
  int32_t templateWidth = 0;
  int32_t lossKind = 0;         // 1 Huber, 2 Cauchy, 3 Tukey, 4 mean scale, 5 soft L1, other: none
  float scaleFactor = 1.4826f;  // factor of the median-based robust scale
  int32_t maxIterations = 10;
  double globalNccThreshold = 0.7;
  double cellNccThreshold = 0.7;
  bool sameCamera = false;  // the template comes from this camera: normalisation = K^-1
  double initialRadius = 100.0;
  float occlusionThreshold = 0.8f;  // mean normalised cell difference of an occluded cell
  bool useTrackingLevels = false;   // read by the caller that picks the frame level
  int32_t acceptedSteps = 0;        // of the last alignment
  float finalCost = 0.0f;           // cost of the last accepted evaluation
  float occludedFraction = 0.0f;

 private:
  using Matrix6 = TooN::Matrix<6, 6, float>;
  using Vector6 = TooN::Vector<6, float>;

  struct Evaluation {
    float cost = 0.0f;
    float scaleSquared = 0.0f;           // squared robust scale of the residuals
    Matrix6 normalMatrix = TooN::Zeros;  // sum w J J^T, once accumulated
    Vector6 gradient = TooN::Zeros;      // sum w J r, once accumulated
  };

  // Per-cell statistics of one verification.
  struct Cell {
    int32_t count = 0;
    double warpedMean = 0.0;
    double templateMean = 0.0;
    double warpedDeviation = 0.0;
    double templateDeviation = 0.0;
    bool occluded = false;
  };

  // Binds the frame level, the template level and their cameras for one optimize call.
  bool prepare(const BaseLayer<unsigned char>& frameLevel, const CameraModel_<float>& frameCamera,
               const SBImage& templateImage, int32_t templateLevel);
  // Pixel-to-pixel homography of the pose (R re-orthonormalised).
  std::array<float, 9> frameHomography(const TooN::Matrix<3, 3, float>& poseRotation,
                                       const TooN::Vector<3, float>& poseTranslation) const;
  // Samples the frame level under H into warped_; fills the global normalisation when no
  // verification has filled the cell images. False for fewer than 2 valid pixels or a zero
  // quartile range, leaving the normalisation as it was.
  bool warp(const std::array<float, 9>& homography);
  // Warps under the pose and fills the per-pixel residuals, weights and Jacobians and the
  // evaluation's cost and scale.
  bool evaluate(const TooN::Matrix<3, 3, float>& poseRotation,
                const TooN::Vector<3, float>& poseTranslation, Evaluation& evaluation);
  // Normal matrix and gradient of the evaluation whose data the per-pixel buffers hold.
  void accumulateNormalEquations(Evaluation& evaluation) const;
  // Squared robust scale from the weighted squared residuals of `used` pixels.
  float robustScaleSquared(int32_t used);
  bool verify(const std::array<float, 9>& homography);
  // Grid rules: isolated occluded cells are freed, enclosed free ones and border cells next to
  // occluded ones are occluded; `gridSide` cells per side.
  void filterOcclusionGrid(int32_t gridSide);

  // Bound by prepare for the current optimize call.
  const BaseLayer<unsigned char>* frame_ = nullptr;
  const Image<unsigned char>* templateGrey_ = nullptr;
  const Image<unsigned char>* templateMask_ = nullptr;
  const Layer<std::array<float, 2>>* templateGradient_ = nullptr;
  const std::vector<float>* templateWeights_ = nullptr;
  // Pixel-centre offsets of the template level and of the frame level (see prepare).
  float templateOffsetX_ = 0.0f;
  float templateOffsetY_ = 0.0f;
  float frameOffset_ = 0.0f;
  CameraModel_<float> levelCamera_;
  std::vector<float> levelParameters_;
  TooN::Matrix<3, 3, float> levelMatrix_ = TooN::Identity;  // K of the frame level

  // Per-evaluation buffers, one entry per template pixel, reused across frames.
  std::vector<float> warped_;
  std::vector<float> residuals_;
  std::vector<float> weightedSquares_;
  std::vector<std::array<float, 6>> jacobian_;
  std::vector<float> sortScratch_;
  std::vector<float> warpedValues_;
  std::vector<float> templateValues_;
  std::vector<Cell> cells_;
  std::vector<double> cellCorrelations_;
};

}  // namespace velmar
