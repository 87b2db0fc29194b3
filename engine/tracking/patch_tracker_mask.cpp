// The services of PatchTracker that face the tracker manager: the shared tracking mask, point
// reliability, runtime adaptation and the statistics record.

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/configuration/cv_config.h"
#include "engine/estimators/pose_layout.h"
#include "engine/frame/debug_point_registry.h"
#include "engine/recognition/recognition_result.h"
#include "engine/tracking/patch_tracker.h"

namespace velmar {

namespace {

// Lets several trackers share one mask by painting tagged areas and later reading the tags back
// under their own points. Painting projects the target corners, stores the tag and draws;
// postProcess compares mask values with that stored tag, so it has to run after painting. An
// unobstructed result feeds the inlier flags into the points' reliability scores. Runtime
// adaptation sets the point counts and search radii, and the counts also decide how large the
// painted squares are. The corners and area are cached in targetCorners and targetArea, and an
// empty corner list is what triggers a new projection.
constexpr unsigned char kQuadValue = 224;
constexpr unsigned char kCoarseValue = 32;
constexpr unsigned char kFineValue = 64;
// The three base values are multiples of 32, so value % 32 gives back the tag whichever kind of
// area was painted. Tag 3 paints 227, 35 and 67. Tags that are equal modulo 32 cannot be told
// apart.
constexpr int32_t kTagModulus = 32;
constexpr float kPointSquareFactor = 2.5f;
constexpr unsigned int kMaxMaskShift = 16;
constexpr float kTargetRuntimeMs = 20.0f;
constexpr float kRuntimeSpanMs = 30.0f;
constexpr float kMaxStep = 0.5f;
constexpr float kMotionOffset = 0.04f;
constexpr float kMotionSpan = 0.08f;
constexpr int32_t kAdaptAfterFrames = 5;

// MASKING_SCALE_EXP of a fresh record (the frame preparation overrides it per frame); bounded
// so a document cannot ask for a shift beyond the width of an int.
int32_t maskShift() {
  return static_cast<int32_t>(std::min(CVConfig().MASKING_SCALE_EXP, kMaxMaskShift));
}

// (int)value for every finite value in int range; others are pushed to the range's ends.
int32_t truncateToInt(float value) {
  constexpr float kLimit = 1.0e9f;
  // NaN fails the comparison with itself. It is mapped to a large negative number because
  // converting it to int would be undefined.
  if (!(value == value)) return std::numeric_limits<int32_t>::min() / 2;
  return static_cast<int32_t>(std::clamp(value, -kLimit, kLimit));
}

struct AdaptationRanges {
  int32_t coarsePoints;
  int32_t finePoints;
  int32_t coarseRadius;
  int32_t fineRadius;
};

const AdaptationRanges& adaptationRanges() {
  // The spans between the full and the low configuration are computed on first use and then kept
  // for the life of the process.
  static const AdaptationRanges ranges = [] {
    const ImageTrackerConfiguration full(false, false);
    const ImageTrackerConfiguration low(true, false);
    return AdaptationRanges{full.COARSEPOINTS - low.COARSEPOINTS, full.FINEPOINTS - low.FINEPOINTS,
                            full.COARSERADIUS - low.COARSERADIUS, full.FINERADIUS - low.FINERADIUS};
  }();
  return ranges;
}

}  // namespace

// Does nothing while corners are cached, so whoever changes currentPose has to empty targetCorners
// first. The camera argument matters only when the cache is empty.
void PatchTracker::updateTargetCorners(const CameraModel_<float>& camera) {
  if (!targetCorners.empty()) return;
  const float w = static_cast<float>(model->info.width);
  const float h = static_cast<float>(model->info.height);
  targetCornerSource_ = {{0.0f, 0.0f, 0.0f}, {w, 0.0f, 0.0f}, {w, h, 0.0f}, {0.0f, h, 0.0f}};
  transformPointsByHomography(
      targetCornerSource_, targetCorners,
      imageFromTarget(currentPose, camera, model->info.width, model->info.height));
  // Shoelace formula: the corners (0,0), (10,0), (10,10), (0,10) sum to 200, which gives an area
  // of 100. The absolute value makes the result independent of the corners' winding.
  double sum = 0.0;
  for (std::size_t i = 0; i < targetCorners.size(); ++i) {
    const PlanePoint& a = targetCorners[i];
    const PlanePoint& b = targetCorners[(i + 1) % targetCorners.size()];
    sum += static_cast<double>(a[0]) * b[1] - static_cast<double>(b[0]) * a[1];
  }
  targetArea = static_cast<float>(std::abs(sum) * 0.5);
}

float PatchTracker::projectedTargetArea() {
  updateTargetCorners(frameCamera_);
  return targetArea;
}

void PatchTracker::paintTrackingMask(const CameraModel_<float>& camera,
                                     BaseLayer<unsigned char>& mask, int32_t targetTag) {
  if (mask.width <= 0 || mask.height <= 0 || mask.data == nullptr) return;
  updateTargetCorners(camera);
  // The second modulo keeps negative tags in range: -1 becomes 31. The tag is stored because
  // postProcess needs it to recognise this tracker's own pixels.
  maskTag = ((targetTag % kTagModulus) + kTagModulus) % kTagModulus;
  const int32_t shift = maskShift();

  quadScratch_.clear();
  for (const PlanePoint& corner : targetCorners) {
    // Corners outside the image are pulled to the mask's edge, so the polygon handed on stays
    // within the mask.
    const int32_t x = std::clamp(truncateToInt(corner[0]) >> shift, 0, mask.width - 1);
    const int32_t y = std::clamp(truncateToInt(corner[1]) >> shift, 0, mask.height - 1);
    quadScratch_.push_back({static_cast<float>(x), static_cast<float>(y), 0.0f});
  }
  fillPolygon(mask, quadScratch_, static_cast<unsigned char>(kQuadValue + maskTag));

  const int32_t largestSquare = std::max(mask.width, mask.height);
  const auto paintPoints = [&](const std::vector<TrackingPoint*>& points, int32_t pointCount,
                               unsigned char value) {
    if (pointCount <= 0) return;
    // The side is 2.5 times the spacing of pointCount points spread evenly over the target. An
    // area of 10000 with 100 points gives 25 frame pixels, or 6 mask pixels at a shift of 2. The
    // count is the configured one, not the number of points found.
    const float side = std::sqrt(targetArea / static_cast<float>(pointCount)) * kPointSquareFactor;
    const int32_t size = std::min(truncateToInt(side), largestSquare << shift) >> shift;
    for (const TrackingPoint* point : points) {
      if (!point->found) continue;
      fillSquare(mask, truncateToInt(point->pixFound[0]) >> shift,
                 truncateToInt(point->pixFound[1]) >> shift, value, size);
    }
  };
  paintPoints(coarsePoints, coarsePointCount, static_cast<unsigned char>(kCoarseValue + maskTag));
  paintPoints(finePoints, finePointCount, static_cast<unsigned char>(kFineValue + maskTag));
}

void PatchTracker::postProcess(const Layer<unsigned char>& mask) {
  const CameraModel_<float>& camera = frameCamera_;
  updateTargetCorners(camera);
  obstructed = false;
  const int32_t shift = maskShift();
  // A target that is partly outside the image counts as obstructed even when there is no usable
  // mask.
  for (const PlanePoint& corner : targetCorners) {
    if (corner[0] < 0.0f || corner[1] < 0.0f || corner[0] > camera.cameraWidth ||
        corner[1] > camera.cameraHeight) {
      obstructed = true;
    }
  }
  if (mask.width > 0 && mask.height > 0 && mask.data != nullptr) {
    for (const std::vector<TrackingPoint*>* points : {&coarsePoints, &finePoints}) {
      for (const TrackingPoint* point : *points) {
        // Leaves just the inner loop; the pass over the fine points then ends at its first point,
        // so an obstruction once found is never overwritten.
        if (obstructed) break;
        const int32_t x = truncateToInt(point->pixFound[0]) >> shift;
        const int32_t y = truncateToInt(point->pixFound[1]) >> shift;
        if (x < 0 || y < 0 || x >= mask.width || y >= mask.height) continue;
        const int32_t value = *mask.pixelAddress(x, y);
        // Values below 32 carry no tracker's paint and do not obstruct. With maskTag 3, the values
        // 227, 35 and 67 pass as its own, while 69 has tag 5 and marks the target obstructed.
        obstructed = !(value % kTagModulus == maskTag || value < kCoarseValue);
      }
    }
  }
  // Obstructed frames leave the reliability counts alone, so being covered does not count against
  // a point.
  if (obstructed) return;
  if (coarseGood) updatePointReliability(coarsePoints);
  if (fineGood && !justStarted) updatePointReliability(finePoints);
}

// trackingCount is a signed run length: positive for successive inliers, negative for successive
// misses. From 3, two misses give -1 and -2, and the next inlier restarts at 1. The score is this
// run divided by MAX_TRACKING_COUNT, limited to -1..1; with a maximum of 20, a run of 5 scores
// 0.25. The lower bound of 1 on the divisor prevents division by zero.
void PatchTracker::updatePointReliability(const std::vector<TrackingPoint*>& points) const {
  const double divisor = std::max(config.MAX_TRACKING_COUNT, 1);
  for (TrackingPoint* point : points) {
    if (point->isInlier) {
      point->trackingRegressionCount = 0;
      point->trackingCount = point->trackingCount < 0 ? 1 : point->trackingCount + 1;
    } else {
      point->trackingRegressionCount += 1;
      point->trackingCount = -point->trackingRegressionCount;
    }
    point->scoreTrackingCount = std::clamp(point->trackingCount / divisor, -1.0, 1.0);
  }
}

void PatchTracker::hideOccludedPoints() {
  const Image<int32_t>& occlusion = templateOptimizer.occlusionMask;
  const int32_t width = model->info.width;
  const int32_t height = model->info.height;
  if (occlusion.width <= 0 || occlusion.height <= 0 || width <= 0 || height <= 0) return;
  // The mask covers one level of the template pyramid of the model image; key points are in
  // the target record's pixels, which the model image may store at another size.
  const double scaleX = static_cast<double>(occlusion.width) / width;
  const double scaleY = static_cast<double>(occlusion.height) / height;
  // This pass can clear visibility but never sets it, so it must follow the step that marks points
  // visible and precede the one that selects from them.
  for (const auto* points : {&pointManager.coarsePoints(), &pointManager.finePoints()}) {
    for (const std::unique_ptr<TrackingPoint>& point : *points) {
      if (!point->isVisible) continue;
      // With a mask 40 cells wide over a target 200 pixels wide, a key point at x = 150 falls into
      // cell 30. Points outside the mask keep their visibility.
      const double x = point->interestPoint.coordsPixel[0] * scaleX;
      const double y = point->interestPoint.coordsPixel[1] * scaleY;
      if (!(x >= 0.0 && y >= 0.0 && x < occlusion.width && y < occlusion.height)) continue;
      if (occlusion.row(static_cast<int32_t>(y))[static_cast<int32_t>(x)] == 1) {
        point->isVisible = false;
      }
    }
  }
}

void PatchTracker::adaptToRuntime(float smoothedRuntimeMs) {
  if (!config.USE_DYNAMIC_CONFIG || frameCount < kAdaptAfterFrames) return;
  const ImageTrackerConfiguration full(false, false);
  const ImageTrackerConfiguration low(true, false);
  const AdaptationRanges& ranges = adaptationRanges();

  // A runtime of 20 ms leaves the level unchanged. 26 ms lowers it by 0.2, and 35 ms or more by
  // the limit of 0.5, so the way from full to low load takes at least two calls.
  const float step =
      std::clamp((smoothedRuntimeMs - kTargetRuntimeMs) / kRuntimeSpanMs, -kMaxStep, kMaxStep);
  workLevel = std::clamp(workLevel - step, 0.0f, 1.0f);
  // Counts are derived afresh from workLevel on each adaptation, so the motion shift applied
  // further down does not build up from call to call.
  coarsePointCount =
      static_cast<int32_t>(std::round(ranges.coarsePoints * workLevel)) + low.COARSEPOINTS;
  finePointCount = static_cast<int32_t>(std::round(ranges.finePoints * workLevel)) + low.FINEPOINTS;
  coarseSearchRadius = clampRadius(
      static_cast<int32_t>(std::round(ranges.coarseRadius * workLevel)) + low.COARSERADIUS);
  fineSearchRadius =
      clampRadius(static_cast<int32_t>(std::round(ranges.fineRadius * workLevel)) + low.FINERADIUS);

  // Average motion of 0.04 is neutral; 0.06 gives a bias of 0.25, and 0.08 or more gives the limit
  // of 0.5. Faster motion moves points from the fine to the coarse stage, slower motion the other
  // way.
  const float motion =
      static_cast<float>(motionModel.averageMotion() - static_cast<double>(kMotionOffset)) /
      kMotionSpan;
  const float bias = std::clamp(motion, -kMaxStep, kMaxStep);
  motionBias = bias;
  // With a smaller span of 40 points and a bias of 0.5, ten points change stage. The same number
  // is added to one count and taken from the other, which keeps the total before the final
  // clamping.
  int32_t shift = static_cast<int32_t>(
      static_cast<float>(std::min(ranges.coarsePoints, ranges.finePoints)) * bias * 0.5f);
  // The four bounds keep both counts between their low and full settings: the first two limit the
  // coarse count, the last two the fine count, which moves the opposite way.
  shift = std::min(shift, full.COARSEPOINTS - coarsePointCount);
  shift = std::max(shift, low.COARSEPOINTS - coarsePointCount);
  shift = std::min(shift, finePointCount - low.FINEPOINTS);
  shift = std::max(shift, finePointCount - full.FINEPOINTS);
  coarsePointCount = clampToBank(coarsePointCount + shift);
  finePointCount = clampToBank(finePointCount - shift);
}

void PatchTracker::writeStatistics(InternalStats::StatsCollection& statistics) {
  // The target record is appended to the newest frame entry, so one is created when the collection
  // is still empty.
  if (statistics.frameData.empty()) statistics.frameData.emplace_back();
  const std::string& targetName = model->info.name;
  InternalStats::TargetStats_2d& record =
      statistics.frameData.back().targets2d.emplace_back(targetName, uniqueId());
  record.idString = targetName;
  record.uniqueID = uniqueId();
  record.valid = isTracking() ? 1 : 0;
  record.pose = sevenValuePose(currentPose);
  record.trackerRuntime = 0.0;  // the per-frame step clears its runtime value at both ends
  const auto countPoints = [](const std::vector<TrackingPoint*>& points, int& attempted, int& found,
                              int& inliers) {
    attempted = static_cast<int>(points.size());
    found = 0;
    inliers = 0;
    for (const TrackingPoint* point : points) {
      found += point->found ? 1 : 0;
      inliers += point->isInlier ? 1 : 0;
    }
  };
  countPoints(coarsePoints, record.attemptedCoarse, record.foundCoarse, record.inlierCoarse);
  countPoints(finePoints, record.attemptedFine, record.foundFine, record.inlierFine);
  record.iterationsCoarseESM = 0;
  record.rmseCoarseESM = 0.0;
  record.iterationsFineESM = fineTemplateSteps;
  record.rmseFineESM = fineTemplateCost;
  record.coarseTrackingGood = coarseGood;
  record.fineTrackingGood = fineGood;
  // A zero first element marks a matrix that has not been filled in yet; any other value is kept.
  // The nine values are stored row by row, so index 5 is row 1, column 2.
  if (record.defaultCameraModel.size() == 9 && record.defaultCameraModel[0] == 0.0) {
    for (int i = 0; i < 9; ++i) {
      record.defaultCameraModel[static_cast<std::size_t>(i)] =
          frameCamera_.spaceConversionMatrix(i / 3, i % 3);
    }
  }
  record.coarsePose = sevenValuePose(coarsePose);
  record.finePose = sevenValuePose(finePose);
  record.imageScale = currentFrame->imageScale;

  {
    // The unique id in the key gives two trackers of the same target separate lists. The enclosing
    // block ends the list access before the reference information is added.
    DebugPointRegistry::ListAccess list =
        debugPointListFor(targetName + std::to_string(uniqueId()));
    // The list holds the points of the latest call rather than a history.
    list->clear();
    for (const std::vector<TrackingPoint*>* points : {&coarsePoints, &finePoints}) {
      const int32_t stage = points == &coarsePoints ? 1 : 0;
      for (const TrackingPoint* point : *points) {
        DebugPoint entry;
        entry.index = point->modelPointIndex;
        entry.x = point->pixFound[0];
        entry.y = point->pixFound[1];
        entry.level = point->sceneLevel;
        entry.stage = stage;
        entry.found = point->found;
        entry.inlier = point->isInlier;
        entry.worldX = point->worldPos[0];
        entry.worldY = point->worldPos[1];
        entry.worldZ = point->worldPos[2];
        list->push_back(entry);
      }
    }
  }

  // Reference information once per target name, added and filled under the list's lock (other
  // registrations may grow the list at any time).
  statistics.addRefInfoEntry(targetName, [&](InternalStats::RefInfoEntry& entry) {
    entry.refInfo2d.entryType = model->info.isCylinder;
    // This is the size of the stored model image, which may differ from the model->info size used
    // for the projected corners.
    entry.refInfo2d.targetWidth = model->image.width;
    entry.refInfo2d.targetHeight = model->image.height;
    for (const std::array<float, 4>& source : model->points) {
      InternalStats::Point_3d point;
      point.x = source[0];
      point.y = source[1];
      point.z = source[2];
      entry.refInfo2d.points.push_back(point);
    }
  });
}

}  // namespace velmar
