// Patch search stages of PatchTracker: point selection, template preparation (warped from the
// target pyramid for planar targets, cut from the rendered appearance for cylinders), the
// correlation search around each prediction and the re-initialisation after a start.

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "engine/estimators/bundle_baal.h"
#include "engine/tracking/patch_correlation.h"
#include "engine/tracking/patch_samples.h"
#include "engine/tracking/patch_tracker.h"
#include "engine/tracking/patch_warp.h"
#include "engine/tracking/sub_pixel_search.h"

namespace velmar {

namespace {

constexpr double kStartCorrelationThreshold = 0.88;
constexpr int32_t kThresholdRampFrames = 10;
constexpr double kReinitialisationMatchShare = 0.2;
constexpr int32_t kMaxSearchLevel = 3;
constexpr int32_t kMotionLevel = 3;
constexpr int32_t kMaxMotionSamples = 60;
constexpr int32_t kMinMotionSamples = 25;
constexpr double kMotionSampleArea = 320.0;
constexpr double kMotionThreshold = 0.85;
constexpr int32_t kMotionWindow = 20;
constexpr float kMinImageMotion = 2.0f;
// Both cylinder limits apply to one patch: the number of pixels covered by the rendered mask, and
// the spread between its darkest and brightest value.
constexpr int32_t kMinCylinderMaskPixels = 48;
constexpr int32_t kMinCylinderGreyRange = 50;
constexpr int32_t kCylinderSearchMargin = 12;

// The process-wide re-initialisation estimator; trackers of several managers may meet here.
struct ReinitialisationEstimator {
  std::mutex estimatorMutex;  // guards estimator
  BundleBaal estimator;
};

// Initialisation of a function-local static runs once even when several threads arrive together;
// use of the estimator itself still needs estimatorMutex.
ReinitialisationEstimator& reinitialisationEstimator() {
  // Never destroyed: frames of an SDK object alive at the process's exit still use it.
  static ReinitialisationEstimator* const shared = new ReinitialisationEstimator;
  return *shared;
}

// diag(1 / sx, 1 / sy, 1) * h
Matrix3x3f scaleRows(const Matrix3x3f& h, float sx, float sy) {
  // Rows 0 and 1 produce x and y and row 2 the shared divisor, so dividing the first two turns
  // full-frame output coordinates into pixels of a reduced level.
  return {h[0] / sx, h[1] / sx, h[2] / sx, h[3] / sy, h[4] / sy, h[5] / sy, h[6], h[7], h[8]};
}

// The position (-1, -1) marks a point without a match. isInlier is left alone because
// searchPatches clears it before it gets here.
void rejectPoint(TrackingPoint& point) {
  point.pixFound = TooN::makeVector(-1.0f, -1.0f);
  point.trackingConfidence = 0.0;
  point.found = false;
}

// A miss is final only for a point without a match on an earlier level. Otherwise the point stays
// found with its earlier pixFound and returns to the level of that match, so a failed finer step
// does not lose it.
void applyMissRule(TrackingPoint& point) {
  point.found = false;
  if (point.foundLevel == -1) {
    point.pixFound = TooN::makeVector(-1.0f, -1.0f);
    point.isInlier = false;
    point.trackingConfidence = 0.0;
  } else {
    point.found = true;
    point.isInlier = false;
    point.sceneLevel = point.foundLevel;
  }
}

int32_t floorToInt(double value) { return static_cast<int32_t>(std::floor(value)); }

}  // namespace

// Searching and template building both fetch their level images here, so they agree on which of
// the two pyramids is used. A level absent from the tracking pyramid falls back to the ordinary
// one.
const Layer<unsigned char>& PatchTracker::frameLevelImage(const KeyFrame& frame,
                                                          int32_t level) const {
  const std::size_t index = static_cast<std::size_t>(level);
  if (model->info.texturePass != 0 && index < frame->trackingLevels.size()) {
    return frame.trackingLevel(index).im;
  }
  return frame.level(index).im;
}

// Falls linearly from 0.88 to the configured value over the first ten frames. With a configured
// 0.6, frame 5 gives 0.88 - 0.5 * 0.28 = 0.74.
double PatchTracker::coarseCorrelationThreshold() const {
  if (frameCount >= kThresholdRampFrames) return config.NCC_THRESHOLD_COARSE;
  // In floating point: an integer frameCount / 10 would keep 0.88 for ten frames.
  return kStartCorrelationThreshold -
         (static_cast<double>(frameCount) / kThresholdRampFrames) *
             (kStartCorrelationThreshold - config.NCC_THRESHOLD_COARSE);
}

// Selects points, fills bank 1 with their templates and correlates them around their predicted
// positions. The templates come first because both the image-motion shift and the search need
// pixProjected, which warpTemplates writes for planar targets.
bool PatchTracker::searchCoarse() {
  pointManager.selectCoarsePoints(currentFrame, coarsePointCount, coarsePoints);
  // Each point owns one slot of the patch bank, so the list must not be longer than the bank.
  if (coarsePoints.size() > static_cast<std::size_t>(bankSize_)) coarsePoints.resize(bankSize_);
  if (isCylinder()) {
    extractCylinderTemplates(coarsePoints, 1, -1, false);
  } else {
    warpTemplates(coarsePoints, frameCamera_, 1, false);
  }
  // The first prediction after a start is rough, so the search reaches twice as far.
  const int32_t radius = justStarted ? 2 * coarseSearchRadius : coarseSearchRadius;
  // Must follow warpTemplates: that call overwrites pixProjected, and a shift applied earlier
  // would be lost.
  if (!started && config.TARGET_POS_OFFSET_CALC && frameCount > 5 && !isCylinder()) {
    shiftCoarsePointsByImageMotion();
  }
  double score = 0.0;
  return searchPatches(coarsePoints, patchSide_, radius, score, 1, false, true, -1);
}

// Works on bank 0 with the fine threshold and radius. When refined is set, points already marked
// found are tracked from the previous frame, while the others still go through correlation.
bool PatchTracker::searchFine() {
  pointManager.selectFinePoints(currentFrame, finePointCount, finePoints);
  if (finePoints.size() > static_cast<std::size_t>(bankSize_)) finePoints.resize(bankSize_);
  bool refined = false;
  if (isCylinder()) {
    extractCylinderTemplates(finePoints, 0, -1, false);
    // Right after a start the refined path is off, since it needs a position from the previous
    // frame.
    refined = !justStarted;
  } else {
    warpTemplates(finePoints, frameCamera_, 0, false);
    refined = config.USE_DYNAMIC_CONFIG && !justStarted;
  }
  double score = 0.0;
  return searchPatches(finePoints, patchSide_, fineSearchRadius, score, 0, refined, false, -1);
}

// Searches the fine point set with the coarse bank, radius and threshold, then estimates the pose
// from the matches. The given camera is used for warping instead of frameCamera_, and pose is the
// estimator's pose argument.
bool PatchTracker::reinitialise(TooN::SE3<float>& pose, const CameraModel_<float>& camera) {
  pointManager.selectFinePoints(currentFrame, clampToBank(config.NUM_INIT_POINTS), finePoints);
  if (finePoints.size() > static_cast<std::size_t>(bankSize_)) finePoints.resize(bankSize_);
  if (isCylinder()) {
    extractCylinderTemplates(finePoints, 1, -1, false);
  } else {
    warpTemplates(finePoints, camera, 1, false);
  }
  double score = 0.0;
  const bool matched =
      searchPatches(finePoints, patchSide_, coarseSearchRadius, score, 1, false, true, -1);
  // The estimator below reads foundScratch_, so this has to run after the search has set the found
  // flags.
  collectFound(finePoints);

  EstimationResult estimate;
  {
    ReinitialisationEstimator& shared = reinitialisationEstimator();
    // Settings and estimation share one lock: another tracker could otherwise replace the
    // iterations or the loss between the two.
    std::lock_guard<std::mutex> lock(shared.estimatorMutex);
    shared.estimator.iterations = config.INIT_POSE_ITERATIONS;
    shared.estimator.robustLossKind = 3;
    shared.estimator.robustLossScale = config.INIT_POSE_SIGMA;
    shared.estimator.setRobust(true);
    shared.estimator.estimatePose(currentFrame, foundScratch_, pose, estimate);
  }
  // Estimation runs even when the search matched too few points; matched then vetoes the result.
  // Both stage flags take the same outcome, so a failure also clears one left from before.
  const bool success =
      matched && estimate.inlierCount >= config.COARSE_MIN_INLIERS &&
      estimate.meanSquaredError < config.INIT_POSE_REPR_ERROR_FACTOR * config.INIT_POSE_REPR_ERROR;
  coarseGood = success;
  fineGood = success;
  return success;
}

// Looks for each point's template in a window around its prediction and writes the match in
// full-frame pixels. A level other than -1 restricts the pass to points on that level and moves
// matched ones to a finer one. Template k must lie in slot k of the bank.
bool PatchTracker::searchPatches(const std::vector<TrackingPoint*>& points, int32_t patchSide,
                                 int32_t searchRadius, double& meanScore, int32_t bank,
                                 bool refined, bool coarseThreshold, int32_t level) {
  const int32_t p = std::clamp(patchSide, 1, patchSide_);
  // The window leaves searchRadius pixels of play on each side of the patch: side 8 and radius 6
  // give 20.
  const int32_t window = 2 * clampRadius(searchRadius) + p;
  const double threshold =
      coarseThreshold ? coarseCorrelationThreshold() : config.NCC_THRESHOLD_FINE;
  int32_t attempted = 0;
  int32_t matched = 0;
  double scoreSum = 0.0;
  const std::size_t count = std::min(points.size(), static_cast<std::size_t>(bankSize_));
  for (std::size_t k = 0; k < count; ++k) {
    TrackingPoint& point = *points[k];
    // Cleared before the level test, so points skipped in this pass lose their old inlier mark
    // too.
    point.isInlier = false;
    if (level != -1 && level != point.sceneLevel) continue;
    const int32_t searchLevel = std::clamp(point.sceneLevel, 0, kMaxSearchLevel);
    if (static_cast<std::size_t>(searchLevel) >= currentFrame->levels.size()) {
      rejectPoint(point);
      continue;
    }
    const std::array<float, 2> scale = currentFrame.level(searchLevel).scaleFactors;
    const Layer<unsigned char>& image = frameLevelImage(currentFrame, searchLevel);
    const int32_t width = image.width;
    const int32_t height = image.height;

    const double u = point.pixProjected[0] / scale[0];
    const double v = point.pixProjected[1] / scale[1];
    // The negated test also rejects a NaN projection, which must not reach the integer conversion
    // below.
    if (!(u >= 0.0 && v >= 0.0 && u <= width && v <= height)) {
      rejectPoint(point);
      continue;
    }
    const int32_t cu = floorToInt(u);
    const int32_t cv = floorToInt(v);
    const int32_t pu = floorToInt(u - p / 2.0);
    const int32_t pv = floorToInt(v - p / 2.0);
    // The whole patch has to fit inside the image at its predicted place, not just its centre.
    if (cu < 0 || cv < 0 || pu < 0 || pv < 0 || cu > width || cv > height || pu + p > width ||
        pv + p > height) {
      rejectPoint(point);
      continue;
    }

    int32_t x0 = floorToInt(cu - window / 2.0);
    int32_t y0 = floorToInt(cv - window / 2.0);
    int32_t windowWidth = window;
    int32_t windowHeight = window;
    // The margin is the offset at which the patch sits on its prediction. It is what converts a
    // position in the window back into a movement.
    int32_t marginX = (window - p) / 2;
    int32_t marginY = (window - p) / 2;
    // Cutting the window on the left moves its origin, so the margin shrinks by the same amount.
    // With side 8, window 20 and cu = 5, x0 goes from -5 to 0, the width from 20 to 15 and the
    // margin from 6 to 1; offset 1 still means no movement.
    if (x0 < 0) {
      marginX += x0;
      windowWidth += x0;
      x0 = 0;
    }
    if (y0 < 0) {
      marginY += y0;
      windowHeight += y0;
      y0 = 0;
    }
    // Cutting on the right or at the bottom leaves the origin in place, so the margins stay as
    // they are.
    if (x0 + windowWidth > width) windowWidth = width - x0;
    if (y0 + windowHeight > height) windowHeight = height - y0;
    if (windowWidth < p || windowHeight < p) {
      point.pixFound = TooN::makeVector(-1.0f, -1.0f);
      point.found = false;
      continue;
    }
    // Points rejected above do not count as attempts and so do not lower the match share tested at
    // the end.
    ++attempted;

    bool success = false;
    // A point that fails here is not tried again by correlation in the same call; applyMissRule
    // decides whether it keeps an earlier match.
    if (refined && point.found) {
      success = searchPointRefined(point, level);
      if (!success) applyMissRule(point);
    } else {
      const unsigned char* patch =
          patchBanks_[static_cast<std::size_t>(bank)].data() + k * static_cast<std::size_t>(p * p);
      // The mask is usable only if it has the size of this patch. It is applied when the template
      // was marked incomplete; a full patch is compared without it.
      const bool hasMask = point.patchBuffer.size() == static_cast<std::size_t>(p * p);
      double score = 0.0;
      const PatchOffset offset = searchPatch(
          patch, image.row(y0) + x0, image.stride, windowWidth, windowHeight, score, p, threshold,
          hasMask && point.nearImageBorder, hasMask ? point.patchBuffer.data() : nullptr, false);
      if (!isNoMatch(offset)) {
        success = true;
        point.found = true;
        point.trackingConfidence = score;
        scoreSum += score;
        // The level position came from pixProjected / scale, so scaling back is exact; adding
        // half a level pixel here would shift every match on a reduced level by that much.
        point.pixFound = TooN::makeVector((offset[0] - marginX + cu) * scale[0],
                                          (offset[1] - marginY + cv) * scale[1]);
      } else {
        applyMissRule(point);
      }
    }
    if (success) {
      ++matched;
      if (level != -1) {
        // Remembers the level of the match for applyMissRule and continues one level finer, for
        // example from 3 to 2, stopping at 1.
        point.foundLevel = point.sceneLevel;
        point.sceneLevel = std::max(1, point.sceneLevel - 1);
      }
    }
  }
  // The result is NaN when nothing matched, so a caller has to test for that before comparing
  // scores.
  meanScore = matched > 0 ? scoreSum / matched : std::numeric_limits<double>::quiet_NaN();
  // While started is set the share of matches decides, and it must exceed 0.2: 5 of 25 fail and 6
  // pass. Otherwise an absolute number of matches is required.
  if (started) {
    return attempted > 0 && static_cast<double>(matched) / attempted > kReinitialisationMatchShare;
  }
  return matched >= config.MIN_INLIERS;
}

// Tracks the patch around prevPos in the previous frame into the current one, starting from the
// projected position. Every failure returns with found cleared, and searchPatches then applies its
// miss rule.
bool PatchTracker::searchPointRefined(TrackingPoint& point, int32_t level) {
  point.found = false;
  // Without a given level the search runs on full detail, level 0.
  const int32_t searchLevel = level == -1 ? 0 : level;
  if (isCylinder() && level == -1) point.sceneLevel = 0;
  const std::size_t index = static_cast<std::size_t>(searchLevel);
  // Both frames must have the level, and the previous one its gradients as well, because all three
  // are indexed below.
  if (searchLevel < 0 || index >= currentFrame->levels.size() ||
      index >= previousFrame->levels.size() || index >= previousFrame->gradientImages.size()) {
    return false;
  }
  const std::array<float, 2> scale = currentFrame.level(index).scaleFactors;
  const Layer<unsigned char>& templateImage = frameLevelImage(previousFrame, searchLevel);
  const Layer<unsigned char>& searchImage = frameLevelImage(currentFrame, searchLevel);
  // Start value for the sub-pixel search, in level pixels; the tracked result is read back from
  // the same field.
  point.subPixPos =
      TooN::makeVector(point.pixProjected[0] / scale[0], point.pixProjected[1] / scale[1]);
  const TooN::Vector<2, float> previous =
      TooN::makeVector(point.prevPos[0] / scale[0], point.prevPos[1] / scale[1]);
  const float centre = (finePatchSide_ - 1) / 2.0f;
  const double cornerX = std::floor(previous[0] - centre);
  const double cornerY = std::floor(previous[1] - centre);
  // The patch corner must lie strictly inside the left and top edges; the negated form also
  // refuses a NaN previous position.
  if (!(cornerX > 0.0 && cornerY > 0.0) || cornerX + finePatchSide_ - 3 >= templateImage.width ||
      cornerY + finePatchSide_ - 3 >= templateImage.height) {
    return false;
  }

  const SubPixelSearchParameters parameters{finePatchSide_, 20, 0.05f, -4.0f, -10.0f, 1.0f};
  const std::pair<Layer<short>, Layer<short>>& gradients = previousFrame.levelView(index);
  bool success = false;
  if (isCylinder()) {
    // The region handed to the tracker is the box around the old and the predicted position,
    // widened by 12 level pixels on each side and cut to the image. Positions (40, 40) and (50,
    // 44) give x from 28 to 62 and y from 28 to 56.
    const float left = std::min(previous[0], point.subPixPos[0]) - kCylinderSearchMargin;
    const float top = std::min(previous[1], point.subPixPos[1]) - kCylinderSearchMargin;
    const float right = std::max(previous[0], point.subPixPos[0]) + kCylinderSearchMargin;
    const float bottom = std::max(previous[1], point.subPixPos[1]) + kCylinderSearchMargin;
    const int32_t x = std::max(0, static_cast<int32_t>(left));
    const int32_t y = std::max(0, static_cast<int32_t>(top));
    const int32_t x1 = std::min(templateImage.width, static_cast<int32_t>(right));
    const int32_t y1 = std::min(templateImage.height, static_cast<int32_t>(bottom));
    // Nothing is left of the box when both positions lie far enough outside the image.
    if (x1 <= x || y1 <= y) return false;
    const zentavio::sdk::Rectangle<int> region(x, y, x1 - x, y1 - y);
    success = trackPointSubPixel(point, templateImage, searchImage, previous, gradients.first,
                                 gradients.second, parameters, &region);
  } else {
    success = trackPointSubPixel(point, templateImage, searchImage, previous, gradients.first,
                                 gradients.second, parameters);
  }
  if (!success) return false;
  // Back to full-frame pixels, the unit in which the correlation path also stores pixFound.
  point.pixFound = TooN::makeVector(point.subPixPos[0] * scale[0], point.subPixPos[1] * scale[1]);
  if (level != -1) point.sceneLevel = searchLevel;
  point.found = true;
  return true;
}

// Projects each point with currentPose and warps the target around it into slot k of the bank,
// along with a validity mask in patchBuffer. Points that are skipped keep their slot index, so
// slots and list positions stay in step.
void PatchTracker::warpTemplates(const std::vector<TrackingPoint*>& points,
                                 const CameraModel_<float>& camera, int32_t bank, bool skipFound) {
  const int32_t p = patchSide_;
  const std::size_t levelCount =
      std::min<std::size_t>(targetPyramid.images.size(), static_cast<std::size_t>(kPyramidLevels));
  if (levelCount == 0) return;
  std::array<Matrix3x3f, kPyramidLevels> levelHomographies{};
  for (std::size_t i = 0; i < levelCount; ++i) {
    // Maps pixels of target level i to full-frame pixels; passing the size of that level accounts
    // for its reduction.
    levelHomographies[i] = imageFromTarget(currentPose, camera, targetPyramid.images[i].width,
                                           targetPyramid.images[i].height);
  }
  // Masks are used only if every pyramid level in use has one, so the lookup below cannot run past
  // the end.
  const bool hasMask = targetMaskPyramid.images.size() >= levelCount;
  const std::size_t count = std::min(points.size(), static_cast<std::size_t>(bankSize_));
  for (std::size_t k = 0; k < count; ++k) {
    TrackingPoint& point = *points[k];
    if (skipFound && point.found) continue;
    const int32_t level = std::clamp(point.sceneLevel, 0, static_cast<int32_t>(levelCount) - 1);
    if (static_cast<std::size_t>(level) >= currentFrame->levels.size()) continue;
    const std::array<float, 2> scale = currentFrame.level(level).scaleFactors;
    const Layer<unsigned char>& frameImage = frameLevelImage(currentFrame, level);
    const Matrix3x3f toLevel =
        scaleRows(levelHomographies[static_cast<std::size_t>(level)], scale[0], scale[1]);
    const float targetX = point.interestPoint.coordsPixel[0];
    const float targetY = point.interestPoint.coordsPixel[1];
    float projectedX = 0.0f;
    float projectedY = 0.0f;
    transformPointByHomography(levelHomographies[0], targetX, targetY, projectedX, projectedY);
    // Computed through level 0 in full-frame pixels, whatever level the patch is cut from;
    // searchPatches divides by the level scale itself.
    point.pixProjected = TooN::makeVector(projectedX, projectedY);
    // Target coordinates are stored for level 0 and halve with each level: x = 200 becomes 50 on
    // level 2.
    const float levelFactor = static_cast<float>(1 << level);
    float centreX = 0.0f;
    float centreY = 0.0f;
    transformPointByHomography(toLevel, targetX / levelFactor, targetY / levelFactor, centreX,
                               centreY);

    if (point.patchBuffer.size() != static_cast<std::size_t>(p * p)) {
      point.patchBuffer.assign(static_cast<std::size_t>(p * p), 0);
    }
    const Image<unsigned char>& source = targetPyramid.images[static_cast<std::size_t>(level)];
    bool incomplete = false;
    unsigned char* patch =
        patchBanks_[static_cast<std::size_t>(bank)].data() + k * static_cast<std::size_t>(p * p);
    // A point on the horizon of the homography has no finite centre. Its patch and mask are zeroed
    // and it is marked incomplete, so no template from an earlier frame stays in the slot.
    if (!(std::isfinite(centreX) && std::isfinite(centreY))) {
      std::fill(patch, patch + p * p, 0);
      std::fill(point.patchBuffer.begin(), point.patchBuffer.end(), 0);
      point.nearImageBorder = true;
      continue;
    }
    // The source size goes in width first but the destination size height first; the wrapper types
    // name which is which.
    warpPatch(patch, p, source.data, SourceWidth(source.width), SourceHeight(source.height),
              DestinationHeight(frameImage.height), DestinationWidth(frameImage.width), toLevel,
              true, centreX, centreY, point.patchBuffer.data(), incomplete,
              hasMask ? targetMaskPyramid.images[static_cast<std::size_t>(level)].data : nullptr);
    point.nearImageBorder = incomplete;
  }
}

// Cuts templates out of the rendered appearance and drops unusable points from the list. With
// level -1 and skipFound false, as the stages here call it, kept and bufferIndex advance together,
// so the compacted list matches the slots searchPatches reads.
void PatchTracker::extractCylinderTemplates(std::vector<TrackingPoint*>& points, int32_t bank,
                                            int32_t level, bool skipFound) {
  const int32_t p = patchSide_;
  std::size_t bufferIndex = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    TrackingPoint& point = *points[i];
    const bool processed =
        (level == -1 || point.sceneLevel == level) && !(skipFound && point.found);
    if (!processed) {
      // Compacting in place is possible because kept does not run ahead of i.
      points[kept++] = &point;
      continue;
    }
    const int32_t pointLevel = point.sceneLevel;
    if (bufferIndex >= static_cast<std::size_t>(bankSize_) || pointLevel < 0 ||
        static_cast<std::size_t>(pointLevel) >= cylinderAppearance.size() ||
        static_cast<std::size_t>(pointLevel) >= currentFrame->levels.size()) {
      continue;
    }
    const std::array<float, 2> scale = currentFrame.level(pointLevel).scaleFactors;
    // The patch is copied without interpolation, so its corner is rounded to whole pixels.
    const double cornerX = std::nearbyint(point.pixProjected[0] / scale[0] - p / 2.0);
    const double cornerY = std::nearbyint(point.pixProjected[1] / scale[1] - p / 2.0);
    const Image<unsigned char>& appearance =
        cylinderAppearance[static_cast<std::size_t>(pointLevel)];
    const Image<unsigned char>& coverage = cylinderMask[static_cast<std::size_t>(pointLevel)];
    if (!(cornerX >= 0.0 && cornerY >= 0.0) || cornerX + p >= appearance.width ||
        cornerY + p >= appearance.height) {
      continue;
    }
    const int32_t x0 = static_cast<int32_t>(cornerX);
    const int32_t y0 = static_cast<int32_t>(cornerY);
    if (point.patchBuffer.size() != static_cast<std::size_t>(p * p)) {
      point.patchBuffer.assign(static_cast<std::size_t>(p * p), 0);
    }
    unsigned char* patch = patchBanks_[static_cast<std::size_t>(bank)].data() +
                           bufferIndex * static_cast<std::size_t>(p * p);
    int32_t covered = 0;
    int32_t smallest = 255;
    int32_t largest = 0;
    for (int32_t y = 0; y < p; ++y) {
      const unsigned char* appearanceRow = appearance.row(y0 + y) + x0;
      const unsigned char* coverageRow = coverage.row(y0 + y) + x0;
      for (int32_t x = 0; x < p; ++x) {
        const unsigned char value = appearanceRow[x];
        patch[y * p + x] = value;
        // The coverage becomes the point's mask, which lets the correlation leave out pixels the
        // render did not fill.
        point.patchBuffer[static_cast<std::size_t>(y * p + x)] = coverageRow[x];
        if (coverageRow[x] != 0) ++covered;
        smallest = std::min<int32_t>(smallest, value);
        largest = std::max<int32_t>(largest, value);
      }
    }
    // Any uncovered pixel switches the masked comparison on in searchPatches.
    point.nearImageBorder = covered < p * p;
    // Too little coverage or a nearly flat patch gives no reliable correlation peak. The bytes are
    // already in the bank, but bufferIndex stays put, so the next point overwrites them.
    if (covered < kMinCylinderMaskPixels || largest - smallest < kMinCylinderGreyRange) continue;
    points[kept++] = &point;
    ++bufferIndex;
  }
  points.resize(kept);
}

// Estimates how far the image has moved beyond what the pose prediction explains, and shifts the
// coarse predictions by it. Grey values are taken from the previous frame, placed where the
// predicted pose expects them, and searched for as one sparse patch. Each early return leaves the
// predictions untouched.
void PatchTracker::shiftCoarsePointsByImageMotion() {
  const std::size_t level = kMotionLevel;
  if (level >= currentFrame->levels.size() || level >= previousFrame->levels.size() ||
      level >= targetPyramid.images.size()) {
    return;
  }
  const Layer<unsigned char>& current = frameLevelImage(currentFrame, kMotionLevel);
  const Layer<unsigned char>& previous = frameLevelImage(previousFrame, kMotionLevel);
  if (current.width != previous.width || current.height != previous.height || current.width <= 0 ||
      current.height <= 0) {
    return;
  }
  const Image<unsigned char>& target = targetPyramid.images[level];
  const Image<unsigned char>* mask =
      targetMaskPyramid.images.size() > level ? &targetMaskPyramid.images[level] : nullptr;
  const std::array<float, 2> scale = currentFrame.level(level).scaleFactors;
  const CameraModel_<float>& camera = frameCamera_;
  // Both homographies start from the same target level, so inverting the first and applying the
  // second carries a pixel from the previous image to the current one.
  const Matrix3x3f previousToLevel = scaleRows(
      imageFromTarget(previousPose, camera, target.width, target.height), scale[0], scale[1]);
  const Matrix3x3f currentToLevel = scaleRows(
      imageFromTarget(currentPose, camera, target.width, target.height), scale[0], scale[1]);
  Matrix3x3f previousToTarget;
  if (!invert3x3(previousToTarget, previousToLevel)) return;

  // The grid step grows with the target's area until sampleArea / (n * (n + 1)) is at most 320. An
  // area of 25600 gives 3200, then 1600, 533 and 267 for n = 1, 2 and 3, so the step is 3.
  const double sampleArea = targetArea / 8.0;
  int32_t n = 0;
  if (sampleArea > kMotionSampleArea) {
    n = 1;
    while (sampleArea / (static_cast<double>(n) * (n + 1)) > kMotionSampleArea) ++n;
  }
  const int32_t step = std::max(n, 1);

  // Maps a pixel of the previous level image into the current one through the target.
  const auto sampleAt = [&](int32_t x, int32_t y, PatchSample& sample) {
    if (x < 0 || y < 0 || x >= current.width || y >= current.height) return false;
    float tx = 0.0f;
    float ty = 0.0f;
    transformPointByHomography(previousToTarget, static_cast<float>(x), static_cast<float>(y), tx,
                               ty);
    // Only pixels that fall on the target in the previous frame carry its motion; background is
    // left out here and by the mask.
    if (!(tx > 0.0f && ty > 0.0f && tx < target.width - 1 && ty < target.height - 1)) return false;
    if (mask != nullptr && mask->row(static_cast<int32_t>(ty))[static_cast<int32_t>(tx)] == 0) {
      return false;
    }
    float qx = 0.0f;
    float qy = 0.0f;
    transformPointByHomography(currentToLevel, tx, ty, qx, qy);
    if (!(std::isfinite(qx) && std::isfinite(qy))) return false;
    const long px = std::lround(qx);
    const long py = std::lround(qy);
    if (px < 0 || py < 0 || px >= current.width || py >= current.height) return false;
    // The grey value comes from the previous image but the position belongs to the current one, so
    // a perfect prediction would be found at shift zero.
    sample.value = previous.row(y)[x];
    sample.x = static_cast<int32_t>(px);
    sample.y = static_cast<int32_t>(py);
    return true;
  };

  motionSamples_.samples.clear();
  // The scan goes row by row from the top and ends as soon as 60 samples are collected.
  for (int32_t y = 0; y < current.height && motionSamples_.samples.size() < kMaxMotionSamples;
       y += step) {
    for (int32_t x = 0; x < current.width && motionSamples_.samples.size() < kMaxMotionSamples;
         x += step) {
      PatchSample sample;
      if (sampleAt(x, y, sample)) motionSamples_.samples.push_back(sample);
    }
  }
  const std::size_t firstCount = motionSamples_.samples.size();
  if (firstCount < kMinMotionSamples && firstCount > 0 && n > 1) {
    const int32_t half = step / 2;
    for (std::size_t i = 0; i < firstCount; ++i) {
      // The sample's own grid pixel: recorded positions are where it landed in the current image.
      const PatchSample& recorded = motionSamples_.samples[i];
      PatchSample sample;
      if (sampleAt(recorded.x + half, recorded.y + half, sample)) {
        motionSamples_.samples.push_back(sample);
      }
    }
  }
  // With fewer than 25 samples a match could be chance, so the predictions stay as they are.
  if (motionSamples_.samples.size() < kMinMotionSamples) return;
  double score = 0.0;
  PatchOffset shift = motionSamples_.search(current.data, current.stride, current.width,
                                            current.height, score, kMotionThreshold, kMotionWindow);
  if (isNoMatch(shift)) shift = {0.0f, 0.0f};
  // Movements up to 2 level pixels are left to the normal search: (1, 1) has length 1.41 and is
  // ignored. A failed search was set to zero above and ends here too.
  if (std::hypot(shift[0], shift[1]) <= kMinImageMotion) return;
  for (TrackingPoint* point : coarsePoints) {
    // The shift is in level pixels and pixProjected in full-frame pixels: 3 pixels at a scale of 8
    // move the prediction by 24.
    point->pixProjected[0] += shift[0] * scale[0];
    point->pixProjected[1] += shift[1] * scale[1];
  }
}

}  // namespace velmar
