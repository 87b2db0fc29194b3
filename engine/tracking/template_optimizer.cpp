/*
 * Refines the pose of a planar template by warping the camera frame into the template's pixels and
 * minimising the brightness difference with damped Gauss-Newton steps. optimize() drives it:
 * prepare() binds the images, evaluate() warps and fills per-pixel buffers with residuals and
 * derivatives, accumulateNormalEquations() reads those buffers, and the trust region accepts or
 * rejects each step. verify() then checks the final pose cell by cell and leaves an occlusion mask
 * and per-cell brightness statistics, which the next alignment at the same template size uses.
 * reset() discards that carried state.
 */
#include "engine/tracking/template_optimizer.h"

#include <TooN/Cholesky.h>
#include <TooN/so3.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "engine/estimators/homography_pose_estimator.h"
#include "engine/estimators/planar_target_geometry.h"
#include "engine/foundation/image/image_masks.h"

namespace velmar {

namespace {

constexpr int32_t kTemplateLevels = 3;
constexpr float kInvalidPixel = -9e10f;  // marks a warped pixel that takes no part
// Bilinear samples of bytes lie in 0 to 255, so a cut far below them and far above kInvalidPixel
// needs no exact float comparison.
constexpr float kInvalidBelow = -9999.9f;
constexpr int32_t kMinWarpedPixels = 2;
// Also keeps the divisor 2 * used - 6 in robustScaleSquared() positive: it is 14 at the least.
constexpr int32_t kMinUsedPixels = 10;
constexpr float kFastPathMargin = 8.0f;  // frame pixels kept free right of and below the corners
constexpr float kMinDamping = 1e-5f;
constexpr float kMinStepNorm = 1e-4f;
constexpr float kHuberTuning = 1.345f;
constexpr float kTukeyTuning = 4.6851f;
constexpr int32_t kCellSide = 8;              // template pixels per verification cell, at least
constexpr double kMaskedCellFraction = 0.07;  // more occluded cells than this fill the mask
constexpr double kFailedCellFraction = 0.75;  // this many occluded cells fail the verification
constexpr float kEmptyCellDifference = 999.0f;
constexpr int32_t kMinVerifiedPixels = 50;
constexpr double kMinVerifiedShare = 0.2;     // of the used pixels of all cells
constexpr double kMinCorrelationShare = 0.1;  // of the collected cell correlations
constexpr double kMinCellDeviation = 1e-4;    // below it a cell keeps the tiny inverse default

// kMeanScale, like a value without its own case, is plain least squares in robustCostAndWeight();
// its measured scale is not used there.
enum LossKind : int32_t { kHuber = 1, kCauchy = 2, kTukey = 3, kMeanScale = 4, kSoftL1 = 5 };

bool isValid(float warped) { return warped >= kInvalidBelow; }

// Median and quartile elements (n / 2, (int)(0.75 n), (int)(0.25 n)) of the values, reordered.
struct Spread {
  float median;
  float range;  // upper minus lower quartile
};
// Needs at least one value. Each nth_element() reorders the whole vector, but a picked value is
// copied out before the next call. For n = 10 the sorted positions 5, 7 and 2 are taken.
Spread spreadOf(std::vector<float>& values) {
  const std::size_t n = values.size();
  auto element = [&](std::size_t k) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
  };
  const float median = element(n / 2);
  const float upper = element(static_cast<std::size_t>(0.75 * static_cast<double>(n)));
  const float lower = element(static_cast<std::size_t>(0.25 * static_cast<double>(n)));
  return {median, upper - lower};
}

// The SO3 constructor orthonormalises its argument, which removes the rounding drift that repeated
// pose products build up.
TooN::Matrix<3, 3, float> orthonormal(const TooN::Matrix<3, 3, float>& rotation) {
  return TooN::SO3<float>(rotation).get_matrix();
}

// Keeps the weight of a far outlier above zero and out of the denormal range, however large e / s2
// grows.
float raiseToNormal(float weight) { return weight < FLT_MIN ? FLT_MIN : weight; }

// Robust cost and weight of a weighted squared residual e under the squared scale s2. At
// s2 = 0 every loss takes its limit: an exact residual costs 0 with full weight, any other
// is rejected.
void robustCostAndWeight(int32_t kind, float e, float s2, float& cost, float& weight) {
  // In each case with s2 > 0 the weight is the derivative of the cost by e (apart from the FLT_MIN
  // floor). The normal equations describe the same problem as the cost only while this holds, so
  // change the two together.
  switch (kind) {
    case kHuber:
      // Beyond s2 the cost grows linearly with the residual and joins the quadratic part without a
      // jump: at e = s2 both give s2. For e = 4 and s2 = 1 the cost is 3 and the weight 0.5.
      if (e > s2) {
        cost = 2.0f * std::sqrt(s2 * e) - s2;
        weight = raiseToNormal(std::sqrt(s2 / e));
      } else {
        cost = e;
        weight = 1.0f;
      }
      return;
    case kCauchy:
      if (s2 > 0.0f) {
        cost = s2 * std::log(1.0f + e / s2);
        weight = raiseToNormal(1.0f / (1.0f + e / s2));
      } else {
        cost = 0.0f;
        weight = e == 0.0f ? 1.0f : FLT_MIN;
      }
      return;
    case kTukey:
      if (e > s2) {
        // Beyond s2 the cost is flat, so the pixel no longer pulls on the pose. Inside, e = 0.25
        // with s2 = 1 gives u = 0.75 and the weight 0.5625.
        cost = s2 / 3.0f;
        weight = 0.0f;
      } else if (s2 > 0.0f) {
        const float u = 1.0f - e / s2;
        cost = (s2 / 3.0f) * (1.0f - u * u * u);
        weight = u * u;
      } else {
        cost = 0.0f;
        weight = 1.0f;
      }
      return;
    case kSoftL1:
      if (s2 > 0.0f) {
        // For e = 3 and s2 = 1, u is 2, the cost 2 and the weight 0.5.
        const float u = std::sqrt(1.0f + e / s2);
        cost = 2.0f * s2 * (u - 1.0f);
        weight = raiseToNormal(1.0f / u);
      } else {
        cost = 0.0f;
        weight = e == 0.0f ? 1.0f : FLT_MIN;
      }
      return;
    default:
      cost = e;
      weight = 1.0f;
      return;
  }
}

}  // namespace

TemplateOptimizer::TemplateOptimizer() {
  trustRegion.settings.maxRadius = 1e15f;
  trustRegion.settings.minRelativeDecrease = 0.001f;
  trustRegion.settings.scaleRadiusByGain = true;
  trustRegion.settings.acceptByGainRatio = true;
  trustRegion.settings.nonMonotonicSteps = true;
  trustRegion.settings.maxNonMonotonicSteps = 0;
}

// A given mask wins; otherwise maskCornerConnectedWhite() may supply one, and without either an
// empty mask goes to build(). The occlusion mask and cell statistics of earlier frames stay:
// reset() clears them, optimize() only when the template size changes.
void TemplateOptimizer::setTemplate(const BaseLayer<unsigned char>& image,
                                    const BaseLayer<unsigned char>& mask,
                                    const TooN::SE3<float>& pose, bool whiteAsTransparent) {
  const bool hasMask = mask.width > 0 && mask.height > 0;
  Layer<unsigned char> whiteMask;
  if (!hasMask && whiteAsTransparent) maskCornerConnectedWhite(image, whiteMask);
  SBImage built;
  built.build(image, hasMask ? mask : whiteMask, kTemplateLevels);
  templatePyramid = built;
  // These values hold until the first alignment; optimize() replaces both with its own start pose.
  rotation = orthonormal(pose.get_rotation().get_matrix());
  translation = pose.get_translation();
}

// The pose is the start value and, on success, the result; a false return leaves it as it came.
bool TemplateOptimizer::align(const BaseLayer<unsigned char>& frameLevel,
                              const CameraModel_<float>& frameCamera, TooN::SE3<float>& pose,
                              int32_t templateLevel) {
  trustRegion.reset();
  return optimize(frameLevel, frameCamera, templatePyramid, pose, templateLevel);
}

// Empty mean and deviation layers select the global median normalisation, so the next alignment no
// longer relies on the cells of an earlier frame. The template and the last pose stay.
void TemplateOptimizer::reset() {
  occlusionMask.assign(0, 0, nullptr, 0, BufferType::Grey);
  warpedMean.assign(0, 0, nullptr, 0, BufferType::Grey);
  templateMean.assign(0, 0, nullptr, 0, BufferType::Grey);
  warpedInvStd.assign(0, 0, nullptr, 0, BufferType::Grey);
  templateInvStd.assign(0, 0, nullptr, 0, BufferType::Grey);
  finalCost = 0.0f;
  occludedFraction = 0.0f;
  acceptedSteps = 0;
}

// Checks that all layers of the level agree in size before any pixel is read, then keeps pointers
// to the caller's frame and template. Both must stay alive and unmoved until optimize() returns.
// On false the earlier bindings are untouched.
bool TemplateOptimizer::prepare(const BaseLayer<unsigned char>& frameLevel,
                                const CameraModel_<float>& frameCamera,
                                const SBImage& templateImage, int32_t templateLevel) {
  // Bilinear sampling reads a right and a lower neighbour, so the frame needs two pixels each way.
  if (frameLevel.data == nullptr || frameLevel.channels != 1 || frameLevel.width < 2 ||
      frameLevel.height < 2) {
    return false;
  }
  if (templateLevel < 0 ||
      static_cast<std::size_t>(templateLevel) >= templateImage.images.images.size() ||
      static_cast<std::size_t>(templateLevel) >= templateImage.masks.images.size() ||
      static_cast<std::size_t>(templateLevel) >= templateImage.gradients.size() ||
      static_cast<std::size_t>(templateLevel) >= templateImage.inverseVariances.size()) {
    return false;
  }
  const std::size_t level = static_cast<std::size_t>(templateLevel);
  const Image<unsigned char>& grey = templateImage.images.images[level];
  const Image<unsigned char>& mask = templateImage.masks.images[level];
  const Layer<std::array<float, 2>>& gradient = templateImage.gradients[level];
  const std::vector<float>& weights = templateImage.inverseVariances[level];
  const std::size_t pixels = static_cast<std::size_t>(grey.width) * grey.height;
  if (pixels == 0 || mask.width != grey.width || mask.height != grey.height ||
      gradient.width != grey.width || gradient.height != grey.height || weights.size() != pixels) {
    return false;
  }
  // cameraWidth is a divisor below, and the first four parameters are scaled by index.
  if (frameCamera.cameraWidth <= 0 || frameCamera.parameters.size() < 4) return false;

  frame_ = &frameLevel;
  templateGrey_ = &grey;
  templateMask_ = &mask;
  templateGradient_ = &gradient;
  templateWeights_ = &weights;
  // A reduced level's pixel averages the source pixels it covers: with r source pixels per
  // level pixel (the first reduction's ratio times 2 per halving, halvings dropping an odd last
  // row or column) its centre lies at r x + (r - 1) / 2 in the source. Offsets in level pixels
  // that bring that centre onto the normalisation's (x - w / 2) / m, whose source convention puts
  // pixel centres at whole positions. The template and the frame level are reduced by different
  // factors (a 640-pixel target by 8, the frame's level 1 by 2), so each side has its own.
  const Image<unsigned char>& base = templateImage.images.images.front();
  // A 640-pixel source with a base of 80 has r = 8 at level 0, so the centre 8 x + 3.5 lies at x +
  // 0.4375 in level pixels: 0.5 * (1 - 1 / 8). Where halving 75 gives 37, the second term adds 0.5
  // * (37 - 37.5) = -0.25.
  const auto templateOffset = [&](int32_t source, int32_t reducedBase, int32_t levelSize) {
    if (reducedBase <= 0 || levelSize >= source) return 0.0f;
    const double r = static_cast<double>(source) / reducedBase * std::ldexp(1.0, templateLevel);
    return static_cast<float>(0.5 * (1.0 - 1.0 / r) + 0.5 * (levelSize - source / r));
  };
  templateOffsetX_ = templateOffset(templateImage.sourceWidth, base.width, grey.width);
  templateOffsetY_ = templateOffset(templateImage.sourceHeight, base.height, grey.height);

  const float levelScale =
      static_cast<float>(frameLevel.width) / static_cast<float>(frameCamera.cameraWidth);
  // For a 640-wide camera and a 320-wide level the scale is 0.5 and the offset 0.25: level pixel x
  // averages source columns 2x and 2x + 1, so source position u lies at u / 2 - 0.25.
  frameOffset_ = 0.5f * (1.0f - levelScale);
  levelParameters_.assign(frameCamera.parameters.begin(), frameCamera.parameters.end());
  // One width ratio serves both axes, so the level must be reduced evenly. Parameters after the
  // first four are passed on unscaled.
  for (int i = 0; i < 4; ++i) levelParameters_[static_cast<std::size_t>(i)] *= levelScale;
  levelCamera_.setIntrinsics(frameLevel.width, frameLevel.height, levelParameters_,
                             frameCamera.distortionMode);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) levelMatrix_(r, c) = levelCamera_.spaceConversionMatrix(r, c);
  }

  // Sized once per alignment. warp() and evaluate() index these buffers as rows of templateWidth,
  // which optimize() takes from the same level.
  warped_.resize(pixels);
  residuals_.resize(pixels);
  weightedSquares_.resize(pixels);
  jacobian_.resize(pixels);
  return true;
}

// Chains three maps, applied right to left: template level pixel to plane coordinates, plane to
// camera through the pose, camera to frame level pixel. normalisation and levelMatrix_ must be set
// before. The row-major result expects positions that already include the template offsets, and
// frameOffset_ is subtracted after the division by depth.
std::array<float, 9> TemplateOptimizer::frameHomography(
    const TooN::Matrix<3, 3, float>& poseRotation,
    const TooN::Vector<3, float>& poseTranslation) const {
  std::array<float, 9> plane{};
  HomographyPoseEstimator::planeHomographyFromPose(
      TooN::SE3<float>(TooN::SO3<float>(poseRotation), poseTranslation), plane);
  TooN::Matrix<3, 3, float> planeMatrix;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) planeMatrix(r, c) = plane[static_cast<std::size_t>(r * 3 + c)];
  }
  const TooN::Matrix<3, 3, float> h = levelMatrix_ * planeMatrix * normalisation;
  std::array<float, 9> homography{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) homography[static_cast<std::size_t>(r * 3 + c)] = h(r, c);
  }
  return homography;
}

// Fills warped_ with the frame brightness under each template pixel, or kInvalidPixel where none
// can be used, then sets the medians and scales that evaluate() normalises with. False means too
// few pixels or no contrast to normalise by.
bool TemplateOptimizer::warp(const std::array<float, 9>& h) {
  const int32_t w = templateWidth;
  const int32_t ht = templateHeight;
  const float frameWidth = static_cast<float>(frame_->width);
  const float frameHeight = static_cast<float>(frame_->height);

  const float offsetX = templateOffsetX_;
  const float offsetY = templateOffsetY_;
  const float frameOffset = frameOffset_;
  const float h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3], h4 = h[4], h5 = h[5];
  const float h6 = h[6], h7 = h[7], h8 = h[8];
  auto map = [&](int32_t x, int32_t y, float& u, float& v) {
    const float px = static_cast<float>(x) + offsetX;
    const float py = static_cast<float>(y) + offsetY;
    const float depth = h6 * px + h7 * py + h8;
    u = (h0 * px + h1 * py + h2) / depth - frameOffset;
    v = (h3 * px + h4 * py + h5) / depth - frameOffset;
    return depth;
  };
  // With every corner in front of the camera the template maps into the convex hull of its
  // mapped corners, so corners well inside the frame make per-pixel bounds tests unneeded.
  bool inside = true;
  const int32_t cornerX[4] = {0, w - 1, 0, w - 1};
  const int32_t cornerY[4] = {0, 0, ht - 1, ht - 1};
  for (int i = 0; i < 4; ++i) {
    float u = 0.0f;
    float v = 0.0f;
    const float depth = map(cornerX[i], cornerY[i], u, v);
    inside = inside && depth > 0.0f && u >= 0.0f && v >= 0.0f && u + kFastPathMargin < frameWidth &&
             v + kFastPathMargin < frameHeight;
  }

  const bool cellNormalised = warpedMean.elementCount() != 0;
  const std::ptrdiff_t frameStride = static_cast<std::ptrdiff_t>(frame_->stride);
  int32_t validCount = 0;
  for (int32_t y = 0; y < ht; ++y) {
    const unsigned char* maskRow = templateMask_->row(y);
    const int32_t* occlusionRow = occlusionMask.row(y);
    float* warpedRow = warped_.data() + static_cast<std::ptrdiff_t>(y) * w;
    // The row's terms of map(), computed once: the same products, summed in the same order.
    const float py = static_cast<float>(y) + offsetY;
    const float rowU = h1 * py;
    const float rowV = h4 * py;
    const float rowDepth = h7 * py;
    for (int32_t x = 0; x < w; ++x) {
      warpedRow[x] = kInvalidPixel;
      // Masked and occluded pixels stay invalid, which also takes their direct neighbours out of
      // evaluate().
      if (maskRow[x] == 0 || occlusionRow[x] == 1) continue;
      const float px = static_cast<float>(x) + offsetX;
      const float depth = h6 * px + rowDepth + h8;
      const float u = (h0 * px + rowU + h2) / depth - frameOffset;
      const float v = (h3 * px + rowV + h5) / depth - frameOffset;
      // Written as a negated conjunction so that a NaN from a zero depth fails too. u + 1 <
      // frameWidth keeps the right neighbour top[1] inside the row, and the v test does the same
      // for the bottom row.
      if (!inside && !(u >= 0.0f && v >= 0.0f && u + 1.0f < frameWidth && v + 1.0f < frameHeight)) {
        continue;
      }
      // Truncation equals the floor here because u and v are not negative.
      const int32_t ui = static_cast<int32_t>(u);
      const int32_t vi = static_cast<int32_t>(v);
      const float fx = u - static_cast<float>(ui);
      const float fy = v - static_cast<float>(vi);
      const unsigned char* top = frame_->data + static_cast<std::ptrdiff_t>(vi) * frameStride + ui;
      const unsigned char* bottom = top + frameStride;
      // With fx = 0.25 and fy = 0 this is 0.75 top[0] + 0.25 top[1].
      warpedRow[x] =
          ((1.0f - fx) * static_cast<float>(top[0]) + fx * static_cast<float>(top[1])) *
              (1.0f - fy) +
          ((1.0f - fx) * static_cast<float>(bottom[0]) + fx * static_cast<float>(bottom[1])) * fy;
      ++validCount;
    }
  }
  if (validCount < kMinWarpedPixels) return false;

  // Each cell brings its own mean and deviation, so the global terms become neutral and a flat
  // image is not refused here.
  if (cellNormalised) {
    warpedScale = templateScale = 1.0f;
    warpedMedian = templateMedian = 0.0f;
    return true;
  }
  // Both lists take the same pixels, so the two medians and ranges describe the same part of the
  // target, and a uniform change of brightness or contrast cancels out.
  warpedValues_.clear();
  templateValues_.clear();
  for (int32_t y = 0; y < ht; ++y) {
    const unsigned char* greyRow = templateGrey_->row(y);
    const float* warpedRow = warped_.data() + static_cast<std::ptrdiff_t>(y) * w;
    for (int32_t x = 0; x < w; ++x) {
      if (!isValid(warpedRow[x])) continue;
      warpedValues_.push_back(warpedRow[x]);
      templateValues_.push_back(static_cast<float>(greyRow[x]));
    }
  }
  const Spread warpedSpread = spreadOf(warpedValues_);
  const Spread templateSpread = spreadOf(templateValues_);
  // A zero quartile range would give an infinite scale: no usable normalisation.
  if (!(warpedSpread.range > 0.0f) || !(templateSpread.range > 0.0f)) return false;
  warpedMedian = warpedSpread.median;
  templateMedian = templateSpread.median;
  // Quartiles at 60 and 160 with a median of 110 give the scale 0.01, so a value of 160 normalises
  // to 0.5.
  warpedScale = 1.0f / warpedSpread.range;
  templateScale = 1.0f / templateSpread.range;
  return true;
}

float TemplateOptimizer::robustScaleSquared(int32_t used) {
  float scale = 1.0f;
  if (lossKind == kHuber || lossKind == kSoftL1 || lossKind == kCauchy || lossKind == kTukey) {
    sortScratch_.assign(weightedSquares_.begin(), weightedSquares_.end());
    // Unused pixels hold FLT_MAX and sort behind the real ones, so index used / 2 of the full
    // buffer is the median of the used pixels alone. This relies on `used` being the exact number
    // of filled entries.
    const std::size_t middle = static_cast<std::size_t>(used / 2);
    std::nth_element(sortScratch_.begin(),
                     sortScratch_.begin() + static_cast<std::ptrdiff_t>(middle),
                     sortScratch_.end());
    const float tuning = (lossKind == kHuber || lossKind == kSoftL1) ? kHuberTuning : kTukeyTuning;
    // For 10 used pixels, a median of 0.04, scaleFactor 1 and the Huber tuning this is 0.2 * (1 +
    // 5 / 14) * 1.345 = 0.365, returned squared as 0.133.
    scale = std::sqrt(sortScratch_[middle]) * (1.0f + 5.0f / static_cast<float>(2 * used - 6)) *
            scaleFactor * tuning;
  } else if (lossKind == kMeanScale) {
    float sum = 0.0f;
    for (float e : weightedSquares_) {
      if (e != FLT_MAX) sum += e;
    }
    scale = std::sqrt(sum / static_cast<float>(used));
  }
  return scale == 0.0f ? 0.0f : scale * scale;
}

// Measures one pose: warps the frame, normalises both images and stores residual, weighted square
// and derivatives per pixel. The buffers belong to the latest call only, so the normal equations
// of a pose must be built before the next one is evaluated. On false the cost stays FLT_MAX.
bool TemplateOptimizer::evaluate(const TooN::Matrix<3, 3, float>& poseRotation,
                                 const TooN::Vector<3, float>& poseTranslation,
                                 Evaluation& evaluation) {
  evaluation.cost = FLT_MAX;
  const TooN::Matrix<3, 3, float> r = orthonormal(poseRotation);
  if (!warp(frameHomography(r, poseTranslation))) return false;

  const int32_t w = templateWidth;
  const int32_t ht = templateHeight;
  // FLT_MAX marks a pixel as unused for the scale, the cost and the normal equations alike.
  std::fill(residuals_.begin(), residuals_.end(), FLT_MAX);
  std::fill(weightedSquares_.begin(), weightedSquares_.end(), FLT_MAX);

  const bool cellNormalised = warpedMean.elementCount() != 0;
  const float focal = templateCamera(0, 0);
  const float centreX = templateCamera(0, 2);
  const float centreY = templateCamera(1, 2);
  // Plane motion seen from the template: n = R^T t / (1 + t . r3).
  const TooN::Vector<3, float> r3 = r.T()[2];
  const TooN::Vector<3, float> n = (r.T() * poseTranslation) / (1.0f + poseTranslation * r3);
  const float n0 = n[0];
  const float n1 = n[1];
  const float n2 = n[2];
  // The global normalisation requires both values inside (-1, 1) on the columns of whole
  // four-pixel blocks and either of them on the rest of the row.
  int32_t blockEnd = 1;
  while (blockEnd + 4 < w - 5) blockEnd += 4;

  int32_t used = 0;
  // The outermost pixels are left out because the differences below read one pixel to each side.
  for (int32_t y = 1; y < ht - 1; ++y) {
    const unsigned char* greyRow = templateGrey_->row(y);
    const std::array<float, 2>* gradientRow = templateGradient_->row(y);
    const float* weightRow = templateWeights_->data() + static_cast<std::ptrdiff_t>(y) * w;
    const float* warpedRow = warped_.data() + static_cast<std::ptrdiff_t>(y) * w;
    const float* templateInvStdRow = cellNormalised ? templateInvStd.row(y) : nullptr;
    const float* warpedInvStdRow = cellNormalised ? warpedInvStd.row(y) : nullptr;
    const float* templateMeanRow = cellNormalised ? templateMean.row(y) : nullptr;
    const float* warpedMeanRow = cellNormalised ? warpedMean.row(y) : nullptr;
    float* residualRow = residuals_.data() + static_cast<std::ptrdiff_t>(y) * w;
    float* squareRow = weightedSquares_.data() + static_cast<std::ptrdiff_t>(y) * w;
    std::array<float, 6>* jacobianRow = jacobian_.data() + static_cast<std::ptrdiff_t>(y) * w;
    // q, and p further down, give the pixel's position relative to the template centre in units of
    // the longer side, the coordinates in which the pose derivatives are written.
    const float q = (static_cast<float>(y) - centreY) / focal;
    const float a = n1 - (n2 - 1.0f) * q;
    for (int32_t x = 1; x < w - 1; ++x) {
      const float warped = warpedRow[x];
      if (!isValid(warped) || !isValid(warpedRow[x - 1]) || !isValid(warpedRow[x + 1]) ||
          !isValid(warpedRow[x - w]) || !isValid(warpedRow[x + w])) {
        continue;
      }
      const float grey = static_cast<float>(greyRow[x]);
      float templateValue;
      float warpedValue;
      float templateFactor;
      float warpedFactor;
      if (cellNormalised) {
        templateFactor = templateInvStdRow[x];
        warpedFactor = warpedInvStdRow[x];
        // A cell left at the tiny inverse deviation gives values close to 0 on both sides, so its
        // residual has almost no effect.
        templateValue = (grey - templateMeanRow[x]) * templateFactor;
        warpedValue = (warped - warpedMeanRow[x]) * warpedFactor;
      } else {
        templateFactor = templateScale;
        warpedFactor = warpedScale;
        templateValue = (grey - templateMedian) * templateScale;
        warpedValue = (warped - warpedMedian) * warpedScale;
        const bool warpedInside = std::fabs(warpedValue) < 1.0f;
        const bool templateInside = std::fabs(templateValue) < 1.0f;
        // For w = 80, blockEnd ends at 73: columns 1 to 72 need both values within one quartile
        // range of their median, columns 73 to 78 only one of them.
        if (x < blockEnd ? !(warpedInside && templateInside) : !(warpedInside || templateInside)) {
          continue;
        }
      }
      const float residual = templateValue - warpedValue;
      residualRow[x] = residual;
      // The plain residual is kept beside its weighted square: the square feeds the scale and the
      // cost, the residual the gradient.
      squareRow[x] = residual * residual * weightRow[x];

      // Averages the gradients of the warped frame and the template. The warped difference spans
      // two pixels, so halving it and averaging two images make 0.25; focal converts from per
      // pixel to per unit of p.
      const float gx = ((warpedRow[x + 1] - warpedRow[x - 1]) * warpedFactor +
                        gradientRow[x][0] * templateFactor) *
                       0.25f * focal;
      const float gy = ((warpedRow[x + w] - warpedRow[x - w]) * warpedFactor +
                        gradientRow[x][1] * templateFactor) *
                       0.25f * focal;
      const float p = (static_cast<float>(x) - centreX) / focal;
      const float b = n0 - (n2 - 1.0f) * p;
      // Change of the warped value for a small step, in the order of TooN's SE3::exp(): three
      // translations, then three rotations. At zero translation a = q and b = p, so at the
      // template centre the row is gx, gy, 0, -gy, gx, 0.
      jacobianRow[x] = {gx,
                          gy,
                          -(a * gy + b * gx),
                          -(1.0f + q * a) * gy - q * b * gx,
                          (1.0f + p * b) * gx + p * a * gy,
                          p * gy - q * gx};
      ++used;
    }
  }
  if (used < kMinUsedPixels) return false;

  // Each pose gets its own scale, stored so that accumulateNormalEquations() later weighs the
  // pixels just as this cost did.
  evaluation.scaleSquared = robustScaleSquared(used);
  float cost = 0.0f;
  for (const float e : weightedSquares_) {
    if (e == FLT_MAX) continue;
    float pixelCost = 0.0f;
    float weight = 0.0f;
    robustCostAndWeight(lossKind, e, evaluation.scaleSquared, pixelCost, weight);
    cost += pixelCost;
  }
  // With the factor 0.5 the cost's gradient carries no extra 2, which makes it comparable with the
  // decrease predicted in optimize().
  evaluation.cost = 0.5f * cost;
  return true;
}

// Builds J^T W J and J^T W r from the per-pixel buffers, so it must run while they still hold the
// evaluate() call that filled `evaluation`.
void TemplateOptimizer::accumulateNormalEquations(Evaluation& evaluation) const {
  const std::vector<float>& weights = *templateWeights_;
  // Named accumulators rather than an indexed array: the compiler keeps them out of memory
  // (and the sanitizers then check no access); the sums are the same, in the same order.
  float h00 = 0.0f, h01 = 0.0f, h02 = 0.0f, h03 = 0.0f, h04 = 0.0f, h05 = 0.0f;
  float h11 = 0.0f, h12 = 0.0f, h13 = 0.0f, h14 = 0.0f, h15 = 0.0f;
  float h22 = 0.0f, h23 = 0.0f, h24 = 0.0f, h25 = 0.0f;
  float h33 = 0.0f, h34 = 0.0f, h35 = 0.0f;
  float h44 = 0.0f, h45 = 0.0f;
  float h55 = 0.0f;
  float g0 = 0.0f, g1 = 0.0f, g2 = 0.0f, g3 = 0.0f, g4 = 0.0f, g5 = 0.0f;
  const std::size_t pixels = weightedSquares_.size();
  const float* squares = weightedSquares_.data();
  const float* residuals = residuals_.data();
  const std::array<float, 6>* jacobian = jacobian_.data();
  for (std::size_t index = 0; index < pixels; ++index) {
    const float e = squares[index];
    if (e == FLT_MAX) continue;
    float pixelCost = 0.0f;
    float weight = 0.0f;
    robustCostAndWeight(lossKind, e, evaluation.scaleSquared, pixelCost, weight);
    // The cost weighs r^2 by the inverse variance, so its normal equations carry that factor
    // too (d rho(iv r^2) / dr = rho'(e) iv r); without it the gain ratio would judge steps by a
    // cost they do not minimise.
    weight *= weights[index];
    // Tukey outliers and pixels of zero inverse variance end here; they would only add zeros.
    if (weight == 0.0f) continue;
    const std::array<float, 6>& j = jacobian[index];
    const float j0 = j[0], j1 = j[1], j2 = j[2], j3 = j[3], j4 = j[4], j5 = j[5];
    const float weightedResidual = weight * residuals[index];
    const float w0 = weight * j0;
    h00 += w0 * j0;
    h01 += w0 * j1;
    h02 += w0 * j2;
    h03 += w0 * j3;
    h04 += w0 * j4;
    h05 += w0 * j5;
    g0 += j0 * weightedResidual;
    const float w1 = weight * j1;
    h11 += w1 * j1;
    h12 += w1 * j2;
    h13 += w1 * j3;
    h14 += w1 * j4;
    h15 += w1 * j5;
    g1 += j1 * weightedResidual;
    const float w2 = weight * j2;
    h22 += w2 * j2;
    h23 += w2 * j3;
    h24 += w2 * j4;
    h25 += w2 * j5;
    g2 += j2 * weightedResidual;
    const float w3 = weight * j3;
    h33 += w3 * j3;
    h34 += w3 * j4;
    h35 += w3 * j5;
    g3 += j3 * weightedResidual;
    const float w4 = weight * j4;
    h44 += w4 * j4;
    h45 += w4 * j5;
    g4 += j4 * weightedResidual;
    const float w5 = weight * j5;
    h55 += w5 * j5;
    g5 += j5 * weightedResidual;
  }
  const float upper[6][6] = {{h00, h01, h02, h03, h04, h05}, {0, h11, h12, h13, h14, h15},
                             {0, 0, h22, h23, h24, h25},     {0, 0, 0, h33, h34, h35},
                             {0, 0, 0, 0, h44, h45},         {0, 0, 0, 0, 0, h55}};
  // Only the upper triangle was summed; the matrix is symmetric, so each entry is mirrored.
  for (int row = 0; row < 6; ++row) {
    for (int column = row; column < 6; ++column) {
      evaluation.normalMatrix(row, column) = upper[row][column];
      evaluation.normalMatrix(column, row) = upper[row][column];
    }
  }
  evaluation.gradient = TooN::makeVector(g0, g1, g2, g3, g4, g5);
}

// Runs from the given pose to a verified one and writes `pose` only at the very end. An evaluation
// that fails, a NaN step or a failed verification returns false, though members such as finalCost
// and rotation may have changed by then.
bool TemplateOptimizer::optimize(const BaseLayer<unsigned char>& frameLevel,
                                 const CameraModel_<float>& frameCamera,
                                 const SBImage& templateImage, TooN::SE3<float>& pose,
                                 int32_t templateLevel) {
  // The tracker reads the count after every alignment as that alignment's own.
  acceptedSteps = 0;
  if (!prepare(frameLevel, frameCamera, templateImage, templateLevel)) return false;
  rotation = orthonormal(pose.get_rotation().get_matrix());
  translation = pose.get_translation();
  templateWidth = templateGrey_->width;
  templateHeight = templateGrey_->height;
  // At an unchanged size the mask and cell statistics of the last verify() stay in force, so
  // masked cells are skipped from the first evaluation on.
  if (occlusionMask.width != templateWidth || occlusionMask.height != templateHeight) {
    occlusionMask.assign(templateWidth, templateHeight, nullptr, 0, BufferType::Grey);
    // Cell normalisation of a template of another size does not fit this one.
    warpedMean.assign(0, 0, nullptr, 0, BufferType::Grey);
    templateMean.assign(0, 0, nullptr, 0, BufferType::Grey);
    warpedInvStd.assign(0, 0, nullptr, 0, BufferType::Grey);
    templateInvStd.assign(0, 0, nullptr, 0, BufferType::Grey);
  }
  const float w = static_cast<float>(templateWidth);
  const float h = static_cast<float>(templateHeight);
  const float m = std::max(w, h);
  // The longer side spans one unit: an 80 x 60 level covers x from -0.5 to 0.5 and y from -0.375
  // to 0.375. This matrix is the inverse of the normalisation in the else branch below.
  templateCamera = TooN::Data(m, 0.0f, w / 2.0f, 0.0f, m, h / 2.0f, 0.0f, 0.0f, 1.0f);
  // Here the inverse of the frame level's camera matrix turns template pixels into plane
  // coordinates instead; a matrix that cannot be inverted ends the alignment.
  if (sameCamera) {
    std::array<float, 9> k{};
    std::array<float, 9> inverse{};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) k[static_cast<std::size_t>(r * 3 + c)] = levelMatrix_(r, c);
    }
    if (!invert3x3(inverse, k)) return false;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c)
        normalisation(r, c) = inverse[static_cast<std::size_t>(r * 3 + c)];
    }
  } else {
    normalisation = TooN::Data(1.0f / m, 0.0f, -w / (2.0f * m), 0.0f, 1.0f / m, -h / (2.0f * m),
                               0.0f, 0.0f, 1.0f);
  }

  float radius = static_cast<float>(initialRadius);
  Evaluation reference;
  if (!evaluate(rotation, translation, reference)) return false;
  // The cost records begin at the cost of the start pose, so the first gain ratio is measured
  // against it.
  trustRegion.currentCost = trustRegion.referenceCost = trustRegion.minimumCost =
      trustRegion.candidateCost = reference.cost;
  finalCost = reference.cost;
  TooN::Matrix<3, 3, float> referenceRotation = rotation;
  TooN::Vector<3, float> referenceTranslation = translation;

  // A candidate's normal equations are needed only once it becomes the reference, and only
  // if another step follows; the per-pixel buffers still hold its data at the next step.
  bool referenceEquationsPending = true;
  Evaluation candidate;
  for (int32_t iteration = 0; iteration < maxIterations; ++iteration) {
    if (referenceEquationsPending) {
      accumulateNormalEquations(reference);
      referenceEquationsPending = false;
    }
    Matrix6 damped = reference.normalMatrix;
    // Levenberg-Marquardt damping in proportion to the diagonal: an entry of 200 at radius 100
    // becomes 202. A larger radius approaches a plain Gauss-Newton step, and kMinDamping still
    // adds something where a diagonal entry is zero.
    for (int i = 0; i < 6; ++i) damped(i, i) += std::max(damped(i, i), kMinDamping) / radius;
    const TooN::Cholesky<6, float> decomposition(damped);
    // Residuals are template minus warped and the derivatives are those of the warped value, so
    // the solution is the step itself, with no change of sign.
    const Vector6 step = decomposition.backsub(reference.gradient);
    for (int i = 0; i < 6; ++i) {
      if (std::isnan(step[i])) return false;
    }
    // The step multiplies from the right, in the template's frame, as the derivatives in
    // evaluate() assume.
    const TooN::SE3<float> candidatePose =
        TooN::SE3<float>(TooN::SO3<float>(referenceRotation), referenceTranslation) *
        TooN::SE3<float>::exp(step);
    // From here on the per-pixel buffers describe the candidate. A candidate that cannot be
    // measured ends the whole alignment; it is not treated as a rejected step.
    if (!evaluate(candidatePose.get_rotation().get_matrix(), candidatePose.get_translation(),
                  candidate)) {
      return false;
    }
    // Decrease promised by the quadratic model, g.s - 0.5 s^T H s. It uses the undamped matrix,
    // since the damping is no part of the cost.
    double predicted = 0.0;
    for (int i = 0; i < 6; ++i) {
      double row = 0.0;
      for (int j = 0; j < 6; ++j) {
        row += static_cast<double>(reference.normalMatrix(i, j)) * static_cast<double>(step[j]);
      }
      predicted += static_cast<double>(step[i]) * static_cast<double>(reference.gradient[i]) -
                   0.5 * static_cast<double>(step[i]) * row;
    }
    const float modelChange = static_cast<float>(predicted);
    const float gain = trustRegion.gainRatio(candidate.cost, modelChange);
    if (trustRegion.accepts(gain, candidate.cost)) {
      trustRegion.currentCost = candidate.cost;
      referenceRotation = candidatePose.get_rotation().get_matrix();
      referenceTranslation = candidatePose.get_translation();
      // Brings over the candidate's cost and scale; its matrix and gradient are out of date until
      // the next pass rebuilds them.
      reference = candidate;
      referenceEquationsPending = true;
      ++acceptedSteps;
      finalCost = candidate.cost;
      radius = trustRegion.acceptedRadius(gain, radius);
      trustRegion.stepAccepted(candidate.cost, modelChange);
    } else {
      // The buffers now hold the rejected pose, but the reference keeps its finished matrix and
      // gradient, so the next pass only solves again with the new radius.
      radius = trustRegion.rejectedRadius(radius);
    }
    // Tested after rejected steps too, so a tiny step ends the loop whether or not it helped.
    if (TooN::norm(step) < kMinStepNorm) break;
  }

  rotation = orthonormal(referenceRotation);
  translation = referenceTranslation;
  // verify() warps again with the final pose, because the buffers may hold a rejected candidate.
  if (!verify(frameHomography(rotation, translation))) return false;
  pose = TooN::SE3<float>(TooN::SO3<float>(rotation), translation);
  return true;
}

// Smooths the raw marks in place: an inner cell marked without a marked direct neighbour is
// cleared, a border cell takes over the mark of the row or column next to it, and an unmarked
// inner cell between four marked ones is filled. Needs a gridSide of at least 2, as the border
// rules read row or column 1.
void TemplateOptimizer::filterOcclusionGrid(int32_t gridSide) {
  auto occluded = [&](int32_t row, int32_t column) -> bool& {
    return cells_[static_cast<std::size_t>(row) * gridSide + column].occluded;
  };
  const int32_t last = gridSide - 1;
  for (int32_t i = 1; i < last; ++i) {
    for (int32_t j = 1; j < last; ++j) {
      // Clearing one cell cannot affect another in this pass, since its four neighbours are
      // unmarked.
      if (occluded(i, j) && !occluded(i - 1, j) && !occluded(i + 1, j) && !occluded(i, j - 1) &&
          !occluded(i, j + 1)) {
        occluded(i, j) = false;
      }
    }
  }
  for (int32_t i = 0; i < gridSide; ++i) {
    for (int32_t j = 0; j < gridSide; ++j) {
      bool& cell = occluded(i, j);
      // Row rules come before column rules, so a corner follows the cell above or below it. Cells
      // change while the loop scans, and the last row and column read values it has already
      // updated, so the result depends on the scan order.
      if (i == 0) {
        if (occluded(1, j)) cell = true;
      } else if (i == last) {
        if (occluded(last - 1, j)) cell = true;
      } else if (j == 0) {
        if (occluded(i, 1)) cell = true;
      } else if (j == last) {
        if (occluded(i, last - 1)) cell = true;
      } else if (!cell && occluded(i - 1, j) && occluded(i + 1, j) && occluded(i, j - 1) &&
                 occluded(i, j + 1)) {
        cell = true;
      }
    }
  }
}

// Decides whether the final pose really shows the target and prepares the next alignment on the
// way. The mask and cell maps are replaced even when it returns false, so later alignments at this
// size stay with cell normalisation until reset().
bool TemplateOptimizer::verify(const std::array<float, 9>& homography) {
  const int32_t w = templateWidth;
  const int32_t ht = templateHeight;
  // Replaced before warp() reads it, so cells hidden in the last frame are measured again.
  occlusionMask.assign(w, ht, nullptr, 0, BufferType::Grey);
  warpedMean.assign(w, ht, nullptr, 0, BufferType::Grey);
  templateMean.assign(w, ht, nullptr, 0, BufferType::Grey);
  warpedInvStd.assign(w, ht, nullptr, 0, BufferType::Grey);
  templateInvStd.assign(w, ht, nullptr, 0, BufferType::Grey);
  // Cells that never get a deviation keep a tiny inverse deviation (every byte 0x01).
  std::memset(static_cast<void*>(warpedInvStd.data), 0x01,
              warpedInvStd.elementCount() * sizeof(float));
  std::memset(static_cast<void*>(templateInvStd.data), 0x01,
              templateInvStd.elementCount() * sizeof(float));
  // The mean map is allocated by now, so warp() takes its cell-normalised path and skips medians
  // and ranges.
  if (!warp(homography)) return false;

  const int32_t gridSide = std::max(w, ht) / kCellSide;
  // A single cell has no neighbours for the grid rules; such small templates are not verified.
  if (gridSide < 2) return false;
  // An 80 x 60 level gives a 10 x 10 grid of 8 x 6 cells. With 84 columns the cells still cover
  // only 80, and the rest is not measured. An 80 x 8 level gets cell height 0, so its cells are
  // empty, count as occluded and fail the check.
  const int32_t cellWidth = w / gridSide;
  const int32_t cellHeight = ht / gridSide;
  cells_.assign(static_cast<std::size_t>(gridSide) * gridSide, Cell{});

  auto forEachUsedPixel = [&](int32_t i, int32_t j, auto&& visit) {
    for (int32_t y = i * cellHeight; y < (i + 1) * cellHeight; ++y) {
      const unsigned char* greyRow = templateGrey_->row(y);
      const unsigned char* maskRow = templateMask_->row(y);
      const float* warpedRow = warped_.data() + static_cast<std::ptrdiff_t>(y) * w;
      for (int32_t x = j * cellWidth; x < (j + 1) * cellWidth; ++x) {
        if (!isValid(warpedRow[x]) || maskRow[x] == 0) continue;
        visit(x, y, static_cast<double>(greyRow[x]), static_cast<double>(warpedRow[x]));
      }
    }
  };
  auto deviationOf = [](double squares, int32_t count) {
    // Sample deviation with the divisor count - 1; fewer than two pixels give 0.
    const double deviation = count > 1 ? std::sqrt(squares / (count - 1)) : 0.0;
    return std::isnan(deviation) ? 1.0 : deviation;
  };

  int32_t occludedCount = 0;
  int64_t allUsed = 0;
  for (int32_t i = 0; i < gridSide; ++i) {
    for (int32_t j = 0; j < gridSide; ++j) {
      Cell& cell = cells_[static_cast<std::size_t>(i) * gridSide + j];
      double warpedSquares = 0.0;
      double templateSquares = 0.0;
      forEachUsedPixel(i, j, [&](int32_t, int32_t, double t, double wv) {
        ++cell.count;
        // Running mean and sum of squares in one pass (Welford): each product takes the distance
        // to the mean before and after the update, so the order of the lines matters. The values 2
        // and 4 give the mean 3 and the sum 2 * 1 = 2.
        const double warpedDelta = wv - cell.warpedMean;
        cell.warpedMean += warpedDelta / cell.count;
        warpedSquares += warpedDelta * (wv - cell.warpedMean);
        const double templateDelta = t - cell.templateMean;
        cell.templateMean += templateDelta / cell.count;
        templateSquares += templateDelta * (t - cell.templateMean);
      });
      allUsed += cell.count;
      cell.warpedDeviation = deviationOf(warpedSquares, cell.count);
      cell.templateDeviation = deviationOf(templateSquares, cell.count);
      double difference = kEmptyCellDifference;
      if (cell.count > 0) {
        double sum = 0.0;
        // Mean distance between standardised values, so a brightness or contrast change of the
        // whole cell does not count. An exactly flat cell divides 0 by 0, and the NaN compares as
        // not above the threshold, which leaves the cell free.
        forEachUsedPixel(i, j, [&](int32_t, int32_t, double t, double wv) {
          sum += std::fabs((t - cell.templateMean) / cell.templateDeviation -
                           (wv - cell.warpedMean) / cell.warpedDeviation);
        });
        difference = sum / cell.count;
      }
      // The count test comes first, so a cell with fewer than two pixels is occluded whatever the
      // threshold.
      cell.occluded = cell.count < 2 || difference > static_cast<double>(occlusionThreshold);
    }
  }
  filterOcclusionGrid(gridSide);
  for (const Cell& cell : cells_) occludedCount += cell.occluded ? 1 : 0;

  const double cellCount = static_cast<double>(gridSide) * gridSide;
  occludedFraction = static_cast<float>(occludedCount / cellCount);
  // Of 100 cells, 8 marked ones are needed to fill the mask, and 75 fail the pose below. Up to 7
  // stay out of the mask, and their pixels keep the tiny inverse deviation instead.
  if (occludedCount > kMaskedCellFraction * cellCount) {
    for (int32_t i = 0; i < gridSide; ++i) {
      // The last row and column of cells extend to the template edge, taking in the remainder of
      // the division.
      const int32_t rowEnd = i == gridSide - 1 ? ht : (i + 1) * cellHeight;
      for (int32_t j = 0; j < gridSide; ++j) {
        if (!cells_[static_cast<std::size_t>(i) * gridSide + j].occluded) continue;
        const int32_t columnEnd = j == gridSide - 1 ? w : (j + 1) * cellWidth;
        for (int32_t y = i * cellHeight; y < rowEnd; ++y) {
          std::fill(occlusionMask.row(y) + j * cellWidth, occlusionMask.row(y) + columnEnd, 1);
        }
      }
    }
  }
  if (occludedCount >= kFailedCellFraction * cellCount) return false;

  cellCorrelations_.clear();
  int32_t freeUsed = 0;
  double globalWarpedMean = 0.0;
  double globalTemplateMean = 0.0;
  double globalWarpedSquares = 0.0;
  double globalTemplateSquares = 0.0;
  for (int32_t i = 0; i < gridSide; ++i) {
    for (int32_t j = 0; j < gridSide; ++j) {
      const Cell& cell = cells_[static_cast<std::size_t>(i) * gridSide + j];
      if (cell.occluded) continue;
      // A deviation of 0 makes the factor infinite; the kMinCellDeviation tests below keep it out
      // of the maps.
      const float warpedFactor = static_cast<float>(1.0 / cell.warpedDeviation);
      const float templateFactor = static_cast<float>(1.0 / cell.templateDeviation);
      for (int32_t y = i * cellHeight; y < (i + 1) * cellHeight; ++y) {
        for (int32_t x = j * cellWidth; x < (j + 1) * cellWidth; ++x) {
          warpedMean.row(y)[x] = static_cast<float>(cell.warpedMean);
          templateMean.row(y)[x] = static_cast<float>(cell.templateMean);
          if (cell.warpedDeviation > kMinCellDeviation) warpedInvStd.row(y)[x] = warpedFactor;
          if (cell.templateDeviation > kMinCellDeviation) templateInvStd.row(y)[x] = templateFactor;
        }
      }
      double products = 0.0;
      // One pass gathers the cell's product sum and the running global means and squares over the
      // free cells. The global product sum needs the finished means and therefore follows in a
      // second pass.
      forEachUsedPixel(i, j, [&](int32_t, int32_t, double t, double wv) {
        products += (t - cell.templateMean) * (wv - cell.warpedMean);
        ++freeUsed;
        const double warpedDelta = wv - globalWarpedMean;
        globalWarpedMean += warpedDelta / freeUsed;
        globalWarpedSquares += warpedDelta * (wv - globalWarpedMean);
        const double templateDelta = t - globalTemplateMean;
        globalTemplateMean += templateDelta / freeUsed;
        globalTemplateSquares += templateDelta * (t - globalTemplateMean);
      });
      // Flat cells have no correlation and are left out. The deviations use count - 1 but the
      // products are divided by count, so a perfect match of 64 pixels gives 63 / 64 = 0.984.
      if (cell.count > 1 && cell.templateDeviation > 0.0 && cell.warpedDeviation > 0.0) {
        cellCorrelations_.push_back(products /
                                    (cell.count * cell.templateDeviation * cell.warpedDeviation));
      }
    }
  }
  // Of 6000 used pixels at least 1200 must lie in free cells. The limit of 50 also keeps the
  // divisor freeUsed - 1 positive.
  if (freeUsed < kMinVerifiedPixels ||
      freeUsed < kMinVerifiedShare * static_cast<double>(allUsed)) {
    return false;
  }
  const double globalWarpedDeviation = std::sqrt(globalWarpedSquares / (freeUsed - 1));
  const double globalTemplateDeviation = std::sqrt(globalTemplateSquares / (freeUsed - 1));
  double globalProducts = 0.0;
  for (int32_t i = 0; i < gridSide; ++i) {
    for (int32_t j = 0; j < gridSide; ++j) {
      if (cells_[static_cast<std::size_t>(i) * gridSide + j].occluded) continue;
      forEachUsedPixel(i, j, [&](int32_t, int32_t, double t, double wv) {
        globalProducts += (t - globalTemplateMean) * (wv - globalWarpedMean);
      });
    }
  }
  const double globalCorrelation =
      globalProducts / (globalWarpedDeviation * freeUsed * globalTemplateDeviation);
  double correlationSum = 0.0;
  std::size_t numbers = 0;
  for (double correlation : cellCorrelations_) {
    if (std::isnan(correlation)) continue;
    correlationSum += correlation;
    ++numbers;
  }
  // With no cell correlation at all this test lets the pose through, as 0 < 0 is false; the mean
  // then becomes 0 / 0 and the NaN test below refuses it.
  if (static_cast<double>(numbers) <
      kMinCorrelationShare * static_cast<double>(cellCorrelations_.size())) {
    return false;
  }
  const double meanCellCorrelation = correlationSum / static_cast<double>(numbers);
  if (std::isnan(meanCellCorrelation) || std::isnan(globalCorrelation)) return false;
  // Either measure is enough: the pose is refused only if the global and the mean cell correlation
  // both fall below their thresholds.
  return !(globalCorrelation < globalNccThreshold && meanCellCorrelation < cellNccThreshold);
}

}  // namespace velmar
