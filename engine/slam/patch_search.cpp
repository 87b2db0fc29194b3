/*
 * Follows points from one key frame into the next, then compares the ones it found with stored
 * image patches. The search starts from each point's last pixel, optionally shifted by one offset
 * for the whole image, and refines it level by level. Verification warps the current image into
 * the point's reference view through its local plane and withdraws bad matches from the same level
 * counts the search filled, so it has to run after the search. Refreshing comes last, because it
 * relies on the flag that tells points found by the search from the others.
 */
#include "engine/slam/patch_search.h"

#include <algorithm>
#include <cmath>

#include "engine/estimators/homography_pose_estimator.h"
#include "engine/estimators/planar_target_geometry.h"
#include "engine/foundation/image/block_gradients.h"
#include "engine/tracking/patch_correlation.h"
#include "engine/tracking/patch_warp.h"
#include "engine/tracking/sub_pixel_search.h"

namespace velmar {
namespace {

// Index of the coarsest of the four levels. It must stay below kLevels, because hasPyramid checks
// just that many levels before this one is read.
constexpr int kOffsetLevel = 3;
constexpr int kMinOffsetPoints = 25;
constexpr int kMaxOffsetSamples = 50;
// Counted in pixels of the offset level, on all four sides. In a level image 80 pixels wide the
// accepted columns are 12 to 67.
constexpr int kOffsetSampleBorder = 12;
constexpr double kOffsetMinCorrelation = 0.8;
constexpr int kOffsetWindow = 25;
constexpr float kLargeShift = 50.0f;  // level-0 pixels: start one level coarser

using Matrix3 = std::array<float, 9>;

// Row-major product a * b, so applied to a column vector b acts first and a second. The homography
// chain in verifyFoundPoints reads from right to left for this reason.
Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
  Matrix3 c{};
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) {
      float sum = 0.0f;
      for (int j = 0; j < 3; ++j) sum += a[static_cast<std::size_t>(r * 3 + j)] *
                                         b[static_cast<std::size_t>(j * 3 + k)];
      c[static_cast<std::size_t>(r * 3 + k)] = sum;
    }
  }
  return c;
}

// Four levels, each with pixels and finite positive scale factors.
bool hasPyramid(const KeyFrame& frame) {
  // The null test has to come first, since the level count is read through the same pointer. Extra
  // levels beyond the four are accepted and ignored.
  if (frame.get() == nullptr || frame->levels.size() < static_cast<std::size_t>(PatchSearch::kLevels)) return false;
  for (int i = 0; i < PatchSearch::kLevels; ++i) {
    const Level& level = frame.level(static_cast<std::size_t>(i));
    if (!hasPixels(level.im) || level.im.channels != 1) return false;
    // The callers divide by these factors without testing them again. The negated comparison also
    // turns away NaN, which fails every ordering test.
    for (float factor : level.scaleFactors) {
      if (!(factor > 0.0f) || !std::isfinite(factor)) return false;
    }
  }
  return true;
}

// The key frame's own gradient images of a level when they have its size.
bool hasGradientView(const KeyFrame& frame, int level) {
  // The gradient list may be shorter than the level list, so its length is tested before the view
  // is fetched. Sizes must match the level image because the tracker reads gradients at the same
  // pixel coordinates as the image.
  if (frame->gradientImages.size() <= static_cast<std::size_t>(level)) return false;
  const auto& view = frame.levelView(static_cast<std::size_t>(level));
  const Layer<unsigned char>& image = frame.level(static_cast<std::size_t>(level)).im;
  return hasPixels(view.first) && hasPixels(view.second) && view.first.width == image.width &&
         view.first.height == image.height && view.second.width == image.width &&
         view.second.height == image.height;
}

// Clears the position and all the flags together, so that no later stage takes a stale match for a
// live one. Level counts need no correction here, because the search counts a point only once it
// has succeeded.
void markLost(SDTrackingPoint& point) {
  point.pixFound = TooN::makeVector(-1.0f, -1.0f);
  point.subPixPos = TooN::makeVector(-1.0f, -1.0f);
  point.kltFound = false;
  point.confirmedInlier = false;
  point.isInlier = false;
  point.found = false;
}

// The pose maps world to camera, so the camera's own place in the world is the translation of the
// inverse, not of the pose itself.
TooN::Vector<3, float> cameraCentre(const TooN::SE3<float>& camFromWorld) {
  return camFromWorld.inverse().get_translation();
}

bool isFinite(const TooN::Vector<2, float>& v) { return std::isfinite(v[0]) && std::isfinite(v[1]); }

}  // namespace

// Takes grey values at the points' old positions as a sparse template and looks for the one shift
// that matches them best in the current image. Points are not filtered by their flags, only by
// position. Each way of failing yields a zero shift, which the search then adds without effect.
std::array<float, 2> PatchSearch::estimateImageOffset(
    const std::vector<std::shared_ptr<SDTrackingPoint>>& points, const KeyFrame& previousFrame,
    const KeyFrame& currentFrame) {
  const std::array<float, 2> none{0.0f, 0.0f};
  if (points.size() < static_cast<std::size_t>(kMinOffsetPoints)) return none;
  if (!hasPyramid(previousFrame) || !hasPyramid(currentFrame)) return none;
  const Level& previous = previousFrame.level(kOffsetLevel);
  const Layer<unsigned char>& current = currentFrame.level(kOffsetLevel).im;
  const float sx = previous.scaleFactors[0];
  const float sy = previous.scaleFactors[1];
  const float inverseX = static_cast<float>(1.0 / sx);
  const float inverseY = static_cast<float>(1.0 / sy);
  // Samples must lie inside both level images.
  const int width = std::min(current.width, previous.im.width);
  const int height = std::min(current.height, previous.im.height);

  samples_.samples.clear();
  samples_.samples.reserve(kMaxOffsetSamples);
  // Runs from the back of the list, so when there are more than enough points the last ones supply
  // the samples.
  for (auto it = points.rbegin(); it != points.rend(); ++it) {
    if (samples_.samples.size() >= static_cast<std::size_t>(kMaxOffsetSamples)) break;
    const float fx = (*it)->pixFound[0] * inverseX;
    const float fy = (*it)->pixFound[1] * inverseY;
    // Tested as floats before the casts, because converting NaN or a huge value to int is
    // undefined. Values between -1 and 0 pass and truncate to 0, where the border test drops them.
    // A lost point at (-1, -1) with scale factor 8 gives -0.125, then 0, and is skipped.
    if (!(fx > -1.0f && fx < static_cast<float>(width)) ||
        !(fy > -1.0f && fy < static_cast<float>(height))) {
      continue;
    }
    const int x = static_cast<int>(fx);
    const int y = static_cast<int>(fy);
    if (x < kOffsetSampleBorder || x > width - 1 - kOffsetSampleBorder ||
        y < kOffsetSampleBorder || y > height - 1 - kOffsetSampleBorder) {
      continue;
    }
    samples_.samples.push_back(PatchSample{previous.im.row(y)[x], x, y});
  }
  // Counted again after the position tests: 40 points of which 20 lie near the edge leave too few
  // samples to trust.
  if (samples_.samples.size() < static_cast<std::size_t>(kMinOffsetPoints)) return none;

  double score = 0.0;
  const PatchOffset offset = samples_.search(current.data, current.stride, current.width,
                                             current.height, score, kOffsetMinCorrelation,
                                             kOffsetWindow);
  if (!std::isfinite(offset[0]) || !std::isfinite(offset[1])) return none;
  const float length = std::sqrt(offset[0] * offset[0] + offset[1] * offset[1]);
  // The length is in pixels of the offset level, which is why the x scale factor goes along with
  // it. Below, each component is scaled back to level 0 by its own factor.
  if (!isImageOffsetAccepted(length, score, sx)) return none;
  return {offset[0] * sx, offset[1] * sy};
}

bool PatchSearch::searchPointsInPyramid(std::array<int, kLevels>& levelCounts,
                                        const std::vector<std::shared_ptr<SDTrackingPoint>>& points,
                                        const KeyFrame& previousFrame, const KeyFrame& currentFrame,
                                        const TooN::SE3<float>& camFromWorld,
                                        const PatchSearchOptions& options) {
  // Without two usable pyramids nothing can be followed, so the points that were found are lost
  // and the counts stay as they came in. Points that were already not found keep their state, as
  // they do in the main loop.
  if (!hasPyramid(previousFrame) || !hasPyramid(currentFrame) || options.patchSize < 1) {
    for (const std::shared_ptr<SDTrackingPoint>& point : points) {
      if (point->found) markLost(*point);
    }
    return true;
  }
  std::array<TooN::Vector<2, float>, kLevels> inverse;
  std::array<TooN::Vector<2, float>, kLevels> scale;
  std::array<bool, kLevels> useViews{};
  for (int j = 0; j < kLevels; ++j) {
    const Level& level = previousFrame.level(static_cast<std::size_t>(j));
    scale[static_cast<std::size_t>(j)] =
        TooN::makeVector(level.scaleFactors[0], level.scaleFactors[1]);
    inverse[static_cast<std::size_t>(j)] =
        TooN::makeVector(static_cast<float>(1.0 / level.scaleFactors[0]),
                         static_cast<float>(1.0 / level.scaleFactors[1]));
    // Gradients already stored with the previous frame are used where they fit. Otherwise scratch
    // images of the level's size are kept, and both are reallocated together when the size
    // changes, so testing the width of one and the height of the other is enough.
    useViews[static_cast<std::size_t>(j)] = hasGradientView(previousFrame, j);
    if (!useViews[static_cast<std::size_t>(j)]) {
      Layer<short>& gx = gradientX_[static_cast<std::size_t>(j)];
      Layer<short>& gy = gradientY_[static_cast<std::size_t>(j)];
      if (gx.width != level.im.width || gx.height != level.im.height) {
        gx = Layer<short>(level.im.width, level.im.height);
        gy = Layer<short>(level.im.width, level.im.height);
      }
    }
  }
  std::array<float, 3> mid{};
  for (std::size_t k = 0; k < 3; ++k) {
    // Switching points between neighbouring levels, taking the smaller of the x and y midpoints.
    // For scale factors 1, 2, 4 and 8 they are 1.5, 3 and 6.
    mid[k] = std::min((scale[k][0] + scale[k + 1][0]) / 2.0f, (scale[k][1] + scale[k + 1][1]) / 2.0f);
  }
  const TooN::Vector<3, float> centre = cameraCentre(camFromWorld);
  // Must be measured before the loop below, which overwrites the old pixel positions that the
  // estimate samples.
  const std::array<float, 2> shift = options.estimateOffset
                                         ? estimateImageOffset(points, previousFrame, currentFrame)
                                         : std::array<float, 2>{0.0f, 0.0f};
  const TooN::Vector<2, float> offset = TooN::makeVector(shift[0], shift[1]);
  const bool largeShift = std::sqrt(shift[0] * shift[0] + shift[1] * shift[1]) > kLargeShift;

  SubPixelSearchParameters parameters;
  parameters.patchSide = options.patchSize;
  parameters.maxIterations = options.maxIterations;
  parameters.convergenceThreshold = options.epsilon;
  parameters.minEigenvalueExponent = options.minEigenvalueExponent;
  parameters.minDeterminantExponent = options.minDeterminantExponent;
  parameters.stepScale = options.stepSize;
  const int patch = options.patchSize;

  for (const std::shared_ptr<SDTrackingPoint>& pointHandle : points) {
    SDTrackingPoint& point = *pointHandle;
    if (!point.found) continue;
    if (!isFinite(point.pixFound)) {
      markLost(point);
      continue;
    }
    int lowest = point.sceneLevel;
    int start = point.sceneLevel;
    if (options.selectStartLevel != 0) {
      // Distance to the point now, relative to the distance at its last match. A point seen from
      // farther away looks smaller, so its detail moves to a finer level. With switching points
      // 1.5, 3 and 6, a ratio of 2 gives one step: a point matched at level 2 ends at level 1 and
      // starts at level 2. A NaN ratio fails the comparison and gives no step.
      const float ratio = TooN::norm(centre - point.worldPos) /
                          TooN::norm(point.matchedViewCentre - point.worldPos);
      int steps = 0;
      while (steps < 3 && mid[static_cast<std::size_t>(steps)] <= ratio) ++steps;
      lowest = std::max(point.matchedViewLevel - steps, 0);
      start = std::min(lowest + 1, kLevels - 1);
    }
    // The old position marks where the template is cut and stays fixed through the levels, while
    // subPixPos carries the moving estimate.
    const TooN::Vector<2, float> origin = point.pixFound;
    point.subPixPos = point.pixFound + offset;
    // A big shift leaves a bigger error in the prediction, so one more coarse level is put in
    // front, up to the coarsest.
    if (options.selectStartLevel != 0 && largeShift) start = std::min(start + 1, kLevels - 1);
    // Makes the loop below run zero times, so the point ends up lost instead of indexing outside
    // the per-level arrays.
    if (lowest < 0 || start >= kLevels) start = lowest - 1;  // no level to search

    int lastLevel = -1;
    // Coarse to fine, each level starting from the result of the one before. A failure stops the
    // descent and restores the position it started from: if level 2 succeeds and level 1 fails,
    // the point is still found, at level 2. A failure at the first level loses the point, and
    // finer levels are not tried.
    for (int level = start; level >= lowest; --level) {
      const std::size_t index = static_cast<std::size_t>(level);
      // Kept in level-0 pixels, both for restoring after a failure and for placing the search
      // window.
      const TooN::Vector<2, float> levelZero = point.subPixPos;
      point.subPixPos = TooN::makeVector(levelZero[0] * inverse[index][0],
                                         levelZero[1] * inverse[index][1]);
      point.pixFound =
          TooN::makeVector(origin[0] * inverse[index][0], origin[1] * inverse[index][1]);
      const Layer<unsigned char>& previousImage = previousFrame.level(index).im;
      const Layer<unsigned char>& currentImage = currentFrame.level(index).im;
      // Top left corner of the patch centred on the old position. For side 12 the centre lies 5.5
      // pixels in, so x = 20 gives 14.5 and column 14.
      const float left = point.pixFound[0] - static_cast<float>(patch - 1) * 0.5f;
      const float top = point.pixFound[1] - static_cast<float>(patch - 1) * 0.5f;
      const bool inside = left > -1.0f && top > -1.0f &&
                          left < static_cast<float>(currentImage.width) &&
                          top < static_cast<float>(currentImage.height) &&
                          isFinite(point.subPixPos);
      const int x0 = inside ? static_cast<int>(left) : -1;
      const int y0 = inside ? static_cast<int>(top) : -1;
      // The range test above keeps the casts defined, and the corner -1 makes a failed test
      // visible in the values. With side 12 and margins 1 and 3, a level 80 pixels wide accepts
      // first columns 1 to 64.
      if (!inside || x0 < options.marginBefore || y0 < options.marginBefore ||
          x0 + patch + options.marginAfter >= currentImage.width ||
          y0 + patch + options.marginAfter >= currentImage.height) {
        point.subPixPos = levelZero;
        break;
      }
      zentavio::sdk::Rectangle<int> region;
      const zentavio::sdk::Rectangle<int>* regionPointer = nullptr;
      // The window surrounds the predicted position, not the old one. For a centre of 20 and
      // radius 8 it starts at 12 and is 16 wide. Clamping to -1 before the cast and to 0 after it
      // keeps the origin inside the image, and the sizes are then cut at the far edge.
      if (options.searchRadius != -1) {
        const int radius = std::max(options.searchRadius, 0);
        const float cx = levelZero[0] * inverse[index][0];
        const float cy = levelZero[1] * inverse[index][1];
        region.x = std::max(static_cast<int>(std::max(cx - static_cast<float>(radius), -1.0f)), 0);
        region.y = std::max(static_cast<int>(std::max(cy - static_cast<float>(radius), -1.0f)), 0);
        region.x = std::min(region.x, previousImage.width);
        region.y = std::min(region.y, previousImage.height);
        region.width = std::min(2 * radius, previousImage.width - region.x);
        region.height = std::min(2 * radius, previousImage.height - region.y);
        regionPointer = &region;
      }
      // Without stored gradients only the block under this patch is computed. The rest of the
      // scratch image holds leftovers of earlier points, so nothing outside the block may be read.
      const BaseLayer<short>* gx = &gradientX_[index];
      const BaseLayer<short>* gy = &gradientY_[index];
      if (useViews[index]) {
        gx = &previousFrame.levelView(index).first;
        gy = &previousFrame.levelView(index).second;
      } else if (!computeScharrBlockVector(gradientX_[index], gradientY_[index],
                                           previousImage.data, x0, y0, patch + 1)) {
        // The bilinear template reads one column and one row beyond the patch.
        point.subPixPos = levelZero;
        break;
      }
      if (!trackPointSubPixel(point, previousImage, currentImage, point.pixFound, *gx, *gy,
                              parameters, regionPointer)) {
        point.subPixPos = levelZero;
        break;
      }
      // Back to level 0 after each success, so the next finer level can apply its own inverse
      // factors.
      point.subPixPos =
          TooN::makeVector(point.subPixPos[0] * scale[index][0], point.subPixPos[1] * scale[index][1]);
      lastLevel = level;
    }
    if (lastLevel != -1) {
      // kltFound marks the point as found by this search, which later keeps
      // refreshReferencePatches from replacing its reference. The recorded level is the finest
      // that succeeded, not the one the descent aimed for.
      point.kltFound = true;
      point.found = true;
      point.sceneLevel = lastLevel;
      point.pixFound = point.subPixPos;
      ++levelCounts[static_cast<std::size_t>(lastLevel)];
    } else {
      markLost(point);
    }
  }
  return true;
}

void PatchSearch::verifyFoundPoints(std::array<int, kLevels>& levelCounts,
                                    const std::vector<std::shared_ptr<SDTrackingPoint>>& points,
                                    const KeyFrame& currentFrame,
                                    const TooN::SE3<float>& camFromWorld,
                                    const PatchVerifyOptions& options) {
  const int p = options.patchSize;
  const int border = std::max(options.border, 0);
  // Side of the warped window. Patch side 8 with border 1 gives 10, so the patch can be tried one
  // pixel off centre in each direction.
  const int a = p + 2 * border;
  const bool framesUsable = hasPyramid(currentFrame) && p > 0;
  if (framesUsable) {
    window_.resize(static_cast<std::size_t>(a * a));
    validity_.resize(static_cast<std::size_t>(a * a));
    patchMask_.resize(static_cast<std::size_t>(p * p));
  }
  // Takes back what the search granted: the flags and the count at the point's level. The level is
  // range-checked because points with a bad level are rejected through here too. The pixel
  // position is left in place.
  const auto reject = [&](SDTrackingPoint& point) {
    point.kltFound = false;
    point.found = false;
    point.isInlier = false;
    if (point.sceneLevel >= 0 && point.sceneLevel < kLevels) {
      --levelCounts[static_cast<std::size_t>(point.sceneLevel)];
    }
  };

  Matrix3 cameraMatrix{};
  if (framesUsable) {
    const CameraModel_<float>& camera = currentFrame->cameraModel;
    cameraMatrix = {camera.focalLength[0], 0.0f, camera.projCenter[0],
                    0.0f, camera.focalLength[1], camera.projCenter[1],
                    0.0f, 0.0f, 1.0f};
  }
  const float minScore = static_cast<float>(options.minScore);
  const TooN::Vector<3, float> zAxis = TooN::makeVector(0.0f, 0.0f, 1.0f);

  for (const std::shared_ptr<SDTrackingPoint>& pointHandle : points) {
    SDTrackingPoint& point = *pointHandle;
    // Points without a stored patch cannot be compared and stay found. Those with a patch of
    // another size than the options ask for are rejected below.
    if (!point.found || point.patch.width == 0) continue;
    const int level = point.sceneLevel;
    const int referenceLevel = point.referenceLevel;
    if (!framesUsable || level < 0 || level >= kLevels || referenceLevel < 0 ||
        referenceLevel >= kLevels || point.patch.width != p || point.patch.height != p ||
        point.patch.channels != 1 || !isFinite(point.pixFound)) {
      reject(point);
      continue;
    }
    const TooN::Matrix<3, 3, float> planeRotation = planeRotationOf(point);
    // The plane z = 1 of the plane frame passes through the point, so the homographies of
    // both views agree at the point whatever the baseline.
    const TooN::Matrix<3, 3, float> worldFromPlaneRotation = planeRotation.T();
    const TooN::SE3<float> worldFromPlane(TooN::SO3<float>(worldFromPlaneRotation),
                                          point.worldPos - worldFromPlaneRotation * zAxis);
    Matrix3 referenceHomography;
    Matrix3 currentHomography;
    HomographyPoseEstimator::planeHomographyFromPose(point.referencePose * worldFromPlane,
                                                    referenceHomography);
    HomographyPoseEstimator::planeHomographyFromPose(camFromWorld * worldFromPlane,
                                                    currentHomography);
    Matrix3 currentInverse;
    // A plane that contains the camera centre is seen edge-on and projects to a line, so its
    // homography has no inverse.
    if (!invert3x3(currentInverse, currentHomography)) {
      reject(point);
      continue;
    }
    const Level& currentLevel = currentFrame.level(static_cast<std::size_t>(level));
    const Level& referenceLevelImage = currentFrame.level(static_cast<std::size_t>(referenceLevel));
    const float fx = cameraMatrix[0];
    const float fy = cameraMatrix[4];
    const float cx = cameraMatrix[2];
    const float cy = cameraMatrix[5];
    const float sx = currentLevel.scaleFactors[0];
    const float sy = currentLevel.scaleFactors[1];
    // Inverse camera matrix with the level scale folded in, taking level pixels straight to
    // normalised coordinates. With scale 2, focal length 500 and centre 319.5, level pixel 159.75
    // maps to 0.
    const Matrix3 inverseCamera{sx / fx, 0.0f, -cx / fx, 0.0f, sy / fy, -cy / fy, 0.0f, 0.0f, 1.0f};
    const Matrix3 toReference{1.0f / referenceLevelImage.scaleFactors[0], 0.0f, 0.0f,
                              0.0f, 1.0f / referenceLevelImage.scaleFactors[1], 0.0f,
                              0.0f, 0.0f, 1.0f};
    // Read from the right: current level pixel, normalised ray, local plane, reference ray,
    // reference level pixel. Camera matrix and reference scale both come from the current frame,
    // so this holds as long as the reference view shares its intrinsics and level scales.
    const Matrix3 homography =
        multiply(multiply(multiply(toReference, cameraMatrix),
                          multiply(referenceHomography, currentInverse)),
                 inverseCamera);
    // The found pixel is sent through the homography to centre the window in the reference view.
    // If the point is right, the stored patch then matches near the middle. A zero w gives an
    // infinite or NaN centre, which the finite test below rejects.
    const float lx = point.pixFound[0] / sx;
    const float ly = point.pixFound[1] / sy;
    const float u = homography[0] * lx + homography[1] * ly + homography[2];
    const float v = homography[3] * lx + homography[4] * ly + homography[5];
    const float w = homography[6] * lx + homography[7] * ly + homography[8];
    const float centreX = u / w;
    const float centreY = v / w;
    bool incomplete = false;
    const Layer<unsigned char>& source = currentLevel.im;
    const bool usable =
        std::isfinite(centreX) && std::isfinite(centreY) &&
        warpPatch(window_.data(), a, source.data, SourceWidth(source.width),
                  SourceHeight(source.height), DestinationHeight(referenceLevelImage.im.height),
                  DestinationWidth(referenceLevelImage.im.width), homography, true, centreX,
                  centreY, validity_.data(), incomplete, nullptr);
    if (!usable) {
      reject(point);
      continue;
    }
    // The correlation masks pixels of the patch: those that fall on warped pixels when the
    // patch sits centred in the window.
    for (int j = 0; j < p; ++j) {
      for (int i = 0; i < p; ++i) {
        patchMask_[static_cast<std::size_t>(j * p + i)] =
            validity_[static_cast<std::size_t>((j + border) * a + i + border)];
      }
    }
    double score = 0.0;
    const PatchOffset found = searchPatch(point.patch.data, window_.data(), a, a, a, score, p,
                                          options.minScore, incomplete, patchMask_.data(), false);
    // The score is compared as a float against a threshold rounded the same way, and the negated
    // form also rejects a NaN score.
    if (isNoMatch(found) || !std::isfinite(found[0]) || !std::isfinite(found[1]) ||
        !(static_cast<float>(score) >= minScore)) {
      reject(point);
    }
  }
}

bool isImageOffsetAccepted(float length, double score, float scale) {
  // With scale factor 8 the limits in level-3 pixels are more than 1, under 6.25 for scores from
  // 0.85 up to 0.9, and under 4.5 below that. A shift of 5 is thus accepted at 0.87 and refused at
  // 0.82. From 0.9 on there is no upper limit.
  return length > 8.0f / scale && (score >= 0.9 || (score >= 0.85 && length < 50.0f / scale) ||
                                   (score < 0.85 && length < 36.0f / scale));
}

TooN::Matrix<3, 3, float> planeRotationOf(const SDTrackingPoint& point) {
  const TooN::Vector<3, float>& normal = point.normal;
  // An all-zero normal means none is known, and the local plane is then taken parallel to the
  // reference image.
  if (normal[0] == 0.0f && normal[1] == 0.0f && normal[2] == 0.0f) {
    return point.referencePose.get_rotation().get_matrix();
  }
  // Here the negated normal points almost exactly away from z, where the cross product vanishes
  // and rotationTurningOnto would return the identity with z reversed. A half turn about x gives
  // the right direction.
  if (normal[2] >= 0.999999f) {
    return TooN::Data(1.0f, 0.0f, 0.0f, 0.0f, -1.0f, 0.0f, 0.0f, 0.0f, -1.0f);
  }
  return rotationTurningOnto(-normal, {0, 0, 1});
}

void refreshReferencePatches(const std::vector<std::shared_ptr<SDTrackingPoint>>& points,
                             const KeyFrame& frame, const TooN::SE3<float>& camFromWorld,
                             int patchSize) {
  const TooN::Vector<3, float> centre = cameraCentre(camFromWorld);
  const float half = static_cast<float>(patchSize / 2);
  for (const std::shared_ptr<SDTrackingPoint>& pointHandle : points) {
    SDTrackingPoint& point = *pointHandle;
    // Points found by the patch search keep their older patch, so verification goes on comparing
    // with the view of that earlier match.
    if (!point.isInlier || point.kltFound) continue;
    // Updated even when no new patch can be cut below.
    point.referenceObservation.viewCentre = centre;
    const int level = point.sceneLevel;
    if (frame.get() == nullptr || patchSize <= 0 || level < 0 ||
        static_cast<std::size_t>(level) >= frame->levels.size()) {
      continue;
    }
    const Level& image = frame.level(static_cast<std::size_t>(level));
    const float x = point.pixFound[0] / image.scaleFactors[0] - half;
    const float y = point.pixFound[1] / image.scaleFactors[1] - half;
    // Also false for NaN, and keeps the whole patch inside. For side 8 at level-0 x = 20 the
    // corner is 16 and columns 16 to 23 are taken.
    if (!(x >= 0.0f && x < static_cast<float>(image.im.width - patchSize) && y >= 0.0f &&
          y < static_cast<float>(image.im.height - patchSize))) {
      continue;
    }
    Layer<unsigned char> patch =
        image.im.crop(static_cast<int>(x), static_cast<int>(y), patchSize, patchSize);
    if (patch.width == 0) continue;
    // Patch, pose and level describe one view and are replaced together, after everything that can
    // fail. A skipped point keeps its previous consistent set.
    point.patch = patch;
    point.referencePose = camFromWorld;
    point.referenceLevel = level;
  }
}

TooN::Matrix<3, 3, float> rotationTurningOnto(const TooN::Vector<3, float>& v,
                                              const std::array<int, 3>& axis) {
  const TooN::Vector<3, float> target = TooN::makeVector(
      static_cast<float>(axis[0]), static_cast<float>(axis[1]), static_cast<float>(axis[2]));
  // Cross and dot product both carry the length of v, which cancels in atan2, so v need not be a
  // unit vector. For v = (0, 2, 0) and the z axis the cross product is (2, 0, 0) and the dot
  // product 0, giving a quarter turn about x.
  TooN::Vector<3, float> rotationAxis = v ^ target;
  const float sine = TooN::norm(rotationAxis);
  TooN::Matrix<3, 3, float> result = TooN::Identity;
  // Also taken for a zero v and for v opposite to the axis, where the identity does not turn v. It
  // also avoids dividing by zero below.
  if (rotationAxis * rotationAxis == 0.0f) return result;
  const float angle = std::atan2(sine, v * target);
  rotationAxis /= sine;
  return TooN::SO3<float>(rotationAxis * angle).get_matrix();
}

}  // namespace velmar
