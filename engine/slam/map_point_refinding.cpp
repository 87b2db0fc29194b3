/*
 * Matches tracked map points to the features of one key frame and writes the outcome into the
 * points, the feature flags and the per-level counts. Both public entry points run the same loop,
 * which gathers the features around a point's prediction, copies the point's observations under
 * its mutex, and looks for the best descriptor pair per view. A point that gets no such match may
 * fall back on its stored reference descriptor, and otherwise is marked not found. Points are
 * handled in list order, so with exclusive matching an earlier point takes a feature away from
 * later ones.
 */
#include "engine/slam/map_point_refinding.h"

#include <TooN/so3.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <sstream>

#include "engine/features/hamming_distance.h"

namespace velmar {

namespace {

// Predictions and radii beyond this many pixels are treated as damaged input.
constexpr double kMaxPixelMagnitude = 1.0e6;
// A second chance needs a distance below this.
constexpr float kSecondChanceThreshold = 60.0f;

// The FLT_MAX default stands for no match: it fails the distance tests, so the -1 indices are not
// used to look anything up.
struct Match {
  int queryIndex = -1;
  int trainIndex = -1;  // ordinal among the point's candidates
  float distance = FLT_MAX;
};

// With a single offer, second stays at FLT_MAX and best / second is almost 0, so a lone candidate
// passes the ratio test.
struct TwoBest {
  Match best;
  Match second;

  // Offers 20, 40, 30 leave best 20 and second 30. A tie with the best goes to second, which makes
  // the ratio 1 and shows the match as ambiguous.
  void offer(int query, int train, float distance) {
    if (distance < second.distance) {
      if (distance < best.distance) {
        second = best;
        best = Match{query, train, distance};
      } else {
        second = Match{query, train, distance};
      }
    }
  }
};

// Descriptor distance over `length` bytes; bytes missing from a shorter row count as
// differing in all 8 bits.
int descriptorDistance(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b,
                       int length) {
  // Limits the read to what both rows hold. With length 32 and a row of 16 bytes, 16 bytes are
  // compared and the other 16 add 128 bits.
  const int common = std::min({length, static_cast<int>(a.size()), static_cast<int>(b.size())});
  return hammingDistance(a.data(), b.data(), common) + 8 * (length - common);
}

// Any size other than 32, an empty descriptor included, is compared over 64 bytes.
int queryLength(const std::vector<unsigned char>& firstQuery) {
  return firstQuery.size() == 32 ? 32 : 64;
}

// The frame's features (or those inside the mask) and their row table.
struct FeatureList {
  // Points either into the frame's data or at the masked vectors below, so a copied list would
  // still refer to the original one.
  const std::vector<std::shared_ptr<FeaturePoint>>* points = nullptr;
  const std::vector<int>* rowBegin = nullptr;
  std::vector<std::shared_ptr<FeaturePoint>> maskedPoints;
  std::vector<int> maskedRowBegin;
  int rows = 0;
};

void prepareFeatureList(const KeyFrame& frame, const BaseLayer<unsigned char>* mask,
                        FeatureList& list) {
  const KeyFrameData& data = *frame;
  list.rows = data.levels.empty() ? 0 : data.levels[0].im.height;
  // Without a level 0 image height, the row count comes from the camera model.
  if (list.rows <= 0) list.rows = data.cameraModel.cameraHeight;
  if (mask != nullptr) {
    list.maskedPoints = frame.trackingPointsByMask(*mask, true);
    // Row tables hold positions in one particular list, so the filtered list needs its own.
    list.maskedRowBegin = frame.buildRowIndex(list.maskedPoints);
    list.points = &list.maskedPoints;
    list.rowBegin = &list.maskedRowBegin;
  } else {
    list.points = &data.featurePoints;
    list.rowBegin = &data.rowBegin;
  }
}

// The candidate features of a point, in list order, appended to `candidates`.
void collectCandidates(const KeyFrame& frame, const FeatureList& list, const SDTrackingPoint& point,
                       int radius, bool fixedRange, bool exclusive,
                       std::vector<FeaturePoint*>& candidates) {
  // Cleared before the checks, so each early return leaves an empty list, which refind turns into
  // not found.
  candidates.clear();
  const int rows = list.rows;
  if (rows < 1 || static_cast<int>(list.rowBegin->size()) < rows) return;
  const std::vector<Level>& levels = frame->levels;
  if (point.sceneLevel < 0 || point.sceneLevel >= static_cast<int>(levels.size())) return;
  const std::array<float, 2>& factors = levels[point.sceneLevel].scaleFactors;
  const double meanScale = (static_cast<double>(factors[0]) + factors[1]) / 2.0;
  // With factors 1.5 and 2 the mean is 1.75: radius 8 gives 9.75 for a fixed range and 14
  // otherwise. The cast below cuts 9.75 to 9.
  const double radiusValue = fixedRange ? radius + meanScale : radius * meanScale;
  const float px = point.pixProjected[0];
  const float py = point.pixProjected[1];
  // Must come before the integer casts, which are undefined for NaN, infinite or out-of-range
  // values.
  if (!std::isfinite(radiusValue) || !(std::fabs(radiusValue) < kMaxPixelMagnitude) ||
      !std::isfinite(px) || !std::isfinite(py) || !(std::fabs(px) < kMaxPixelMagnitude) ||
      !(std::fabs(py) < kMaxPixelMagnitude)) {
    return;
  }
  const int64_t r = static_cast<int64_t>(radiusValue);
  const int64_t x = static_cast<int64_t>(px);
  const int64_t y = static_cast<int64_t>(py);
  const std::vector<int>& table = *list.rowBegin;
  const std::vector<std::shared_ptr<FeaturePoint>>& features = *list.points;
  const int64_t size = static_cast<int64_t>(features.size());

  // Clamped to a valid table index even when the prediction lies above or below the image.
  const int64_t startRow = std::min(std::max(y - r, int64_t{0}), int64_t{rows} - 1);
  // Exclusive end row. For y = -40 and r = 9 the sum is negative, so only row 0 is scanned, and
  // the circle test below rejects what lies there.
  const int64_t endRow = y + r < 0 ? 1 : y + r + 1;
  int64_t begin = table[startRow];
  int64_t end = endRow < rows ? table[endRow] : size;
  // Keeps the loop inside the list even if the table holds positions beyond it.
  begin = std::clamp(begin, int64_t{0}, size);
  end = std::clamp(end, int64_t{0}, size);

  const float xf = static_cast<float>(x);
  const float rf = static_cast<float>(r);
  for (int64_t i = begin; i < end; ++i) {
    FeaturePoint* feature = features[i].get();
    if (feature == nullptr) continue;
    const float fx = feature->coordsPixel[0];
    const float fy = feature->coordsPixel[1];
    // The row range bounds only y, so columns are checked here. The negated form also drops a NaN
    // coordinate, and it bounds offsetX before its cast.
    if (!(xf - rf <= fx && fx <= xf + rf)) continue;
    const float offsetX = static_cast<float>(x) - fx;
    const float offsetY = static_cast<float>(y) - fy;
    if (!(std::fabs(offsetY) < kMaxPixelMagnitude)) continue;
    const int64_t dx = static_cast<int64_t>(offsetX);
    const int64_t dy = static_cast<int64_t>(offsetY);
    // The circle's edge is included: with r = 12, an offset of 12 gives 144, which is not above
    // 144. Negative offsets are caught by the squares.
    if (dx > r || dy > r || dx * dx + dy * dy > r * r) continue;
    if (exclusive && feature->used) continue;
    candidates.push_back(feature);
  }
}

// Clearing confirmedInlier also bars the point from a second chance in later calls until something
// sets it again.
void markNotFound(SDTrackingPoint& point) {
  point.found = false;
  point.isInlier = false;
  point.confirmedInlier = false;
}

// Shared by the normal match and the second chance. The new sceneLevel also sets the scale of the
// point's next search radius.
void takeFeature(SDTrackingPoint& point, const FeaturePoint& feature,
                 std::array<int, 4>& foundPerLevel) {
  point.found = true;
  point.kltFound = false;
  point.sceneLevel = feature.level;
  // A feature at a level outside 0 to 3 is still taken, but not counted.
  if (feature.level >= 0 && feature.level < 4) ++foundPerLevel[feature.level];
  point.pixFound = TooN::makeVector(feature.coordsPixel[0], feature.coordsPixel[1]);
  point.interestPoint.angle = feature.angle;
}

// Matches the point's last matched descriptor alone; true when it takes a feature.
bool secondChance(SDTrackingPoint& point, const std::vector<FeaturePoint*>& candidates, float ratio,
                  std::array<int, 4>& foundPerLevel) {
  const std::vector<unsigned char>& reference = point.referenceObservation.descriptor;
  const int length = queryLength(reference);
  TwoBest twoBest;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    twoBest.offer(0, static_cast<int>(c),
                  static_cast<float>(descriptorDistance(reference, candidates[c]->descriptor,
                                                        length)));
  }
  // The negations make a NaN ratio fail: two candidates at distance 0 give 0 / 0 and are refused.
  // The limit here does not depend on the caller's threshold.
  if (!(twoBest.best.distance < kSecondChanceThreshold) ||
      !(twoBest.best.distance / twoBest.second.distance < ratio)) {
    return false;
  }
  // Changes the point and the counts only; the feature's used flag, the reference observation and
  // the matched view stay as they were.
  takeFeature(point, *candidates[twoBest.best.trainIndex], foundPerLevel);
  return true;
}

// A copy of one observation, so that matching can run after the point's mutex is released.
struct Query {
  std::vector<unsigned char> descriptor;
  TooN::Vector<3, float> centre;
  int level = 0;
  float roll = 0.0f;
  float angle = 0.0f;
};

// Adds to foundPerLevel without resetting it, so a caller can sum over several calls.
void refind(std::array<int, 4>& foundPerLevel, const KeyFrame& frame,
            const std::vector<std::shared_ptr<SDTrackingPoint>>& points, int radius, int threshold,
            float ratio, bool fixedRange, bool exclusive, const BaseLayer<unsigned char>* mask,
            bool withOrientation) {
  FeatureList list;
  prepareFeatureList(frame, mask, list);
  float cameraRoll = 0.0f;
  if (withOrientation) {
    const TooN::Matrix<3, 3, float>& rotation = frame.camFromWorld().get_rotation().get_matrix();
    // Entry (0, 1) is entry (1, 0) of the inverse rotation, so the roll is that of the inverse. A
    // turn of -90 degrees about z has entries 1 and 0 here and gives 90.
    cameraRoll = rollDegrees(rotation(0, 1), rotation(0, 0));
  }
  std::vector<FeaturePoint*> candidates;
  std::vector<FeaturePoint*> viewCandidates;
  std::vector<int> viewOrdinals;
  std::vector<Query> queries;

  for (const std::shared_ptr<SDTrackingPoint>& pointPtr : points) {
    if (!pointPtr) continue;
    SDTrackingPoint& point = *pointPtr;
    collectCandidates(frame, list, point, radius, fixedRange, exclusive, candidates);
    if (candidates.empty()) {
      markNotFound(point);
      continue;
    }
    // The query slots and their descriptor buffers are reused from point to point.
    std::size_t queryCount = 0;
    {
      std::lock_guard<std::mutex> lock(point.mutex);
      for (const PointObservation& view : point.observations) {
        // Slots past queryCount may still hold an earlier point's views, so the loops below must
        // stop at queryCount, not at queries.size().
        if (queryCount == queries.size()) queries.emplace_back();
        Query& query = queries[queryCount++];
        query.descriptor.assign(view.descriptor.begin(), view.descriptor.end());
        query.centre = view.viewCentre;
        query.level = view.level;
        query.roll = 0.0f;
        query.angle = view.orientation;
        if (withOrientation) {
          const TooN::Matrix<3, 3, float> m = TooN::SO3<float>::exp(view.viewRotation).get_matrix();
          query.roll = rollDegrees(m(1, 0), m(0, 0));
        }
      }
    }
    // Without views there is nothing to gate by, so the point ends here, before any second chance.
    // The plain variant goes on and may still get one.
    if (withOrientation && queryCount == 0) {
      markNotFound(point);
      continue;
    }

    TwoBest overall;
    if (queryCount > 0) {
      const int length = queryLength(queries.front().descriptor);
      for (std::size_t v = 0; v < queryCount; ++v) {
        const Query& query = queries[v];
        // The ratio compares two features for the same view, so two views that agree on one
        // feature do not weaken each other.
        TwoBest view;
        for (std::size_t c = 0; c < candidates.size(); ++c) {
          // Skipping keeps the ordinals tied to candidates. If the gate stops every feature, the
          // view's best stays at FLT_MAX and cannot win.
          if (withOrientation &&
              !passesOrientationGate(query.roll, cameraRoll, query.angle,
                                     static_cast<float>(candidates[c]->angle), query.level)) {
            continue;
          }
          view.offer(static_cast<int>(v), static_cast<int>(c),
                     static_cast<float>(
                         descriptorDistance(query.descriptor, candidates[c]->descriptor, length)));
        }
        // With ratio 0.8, a view at 20 against 22 (0.91) is dropped and one at 25 against 50 (0.5)
        // wins, although its distance is larger. On equal distances the earlier view stays.
        if (view.best.distance < overall.best.distance &&
            view.best.distance / view.second.distance < ratio) {
          overall = view;
        }
      }
    }

    // Also fails when no view qualified, since FLT_MAX exceeds any int threshold, so both indices
    // are valid inside.
    if (overall.best.distance < static_cast<float>(threshold)) {
      FeaturePoint& feature = *candidates[overall.best.trainIndex];
      if (exclusive) feature.used = true;
      takeFeature(point, feature, foundPerLevel);
      // The matched descriptor becomes the reference that a later second chance compares with.
      point.referenceObservation.descriptor = feature.descriptor;
      point.referenceObservation.level = feature.level;
      const Query& view = queries[overall.best.queryIndex];
      point.matchedViewCentre = view.centre;
      point.matchedViewLevel = view.level;
    } else if (!(point.confirmedInlier && secondChance(point, candidates, ratio, foundPerLevel))) {
      markNotFound(point);
    }
  }
}

}  // namespace

float rollDegrees(float sine, float cosine) {
  if (std::hypot(sine, cosine) < 1e-6f) return 0.0f;
  float degrees = std::atan2(sine, cosine) * 180.0f / std::numbers::pi_v<float>;
  // atan2 gives negative angles for a negative sine: sine -1 and cosine 0 yield -90, which becomes
  // 270.
  if (degrees < 0.0f) degrees += 360.0f;
  return degrees;
}

// Example: view roll 10, camera roll 0, view angle 350, feature angle 0 and level 0 give h = 10
// and i = 350. The window runs from 340 through 0 to 40, so i passes.
bool passesOrientationGate(float viewRoll, float cameraRoll, float viewAngle, float featureAngle,
                           int viewLevel) {
  float h = viewRoll - cameraRoll;
  // One turn is enough, because two angles in [0, 360) differ by less than 360.
  if (h < 0.0f) h += 360.0f;
  float i = viewAngle - featureAngle;
  if (i < 0.0f) i += 360.0f;
  const float tolerance = viewLevel <= 1 ? 30.0f : 180.0f;
  float hi = h + tolerance;
  if (hi >= 360.0f) hi -= 360.0f;
  float lo = h - tolerance;
  if (lo < 0.0f) lo += 360.0f;
  // When the bounds are equal, as with tolerance 180 and h = 0 (both 180), the wrapped form below
  // covers the whole circle.
  if (hi > lo) return lo <= i && i < hi;
  return (lo <= i && i < 360.0f) || (0.0f <= i && i < hi);
}

void refindMapPointsInKeyFrame(std::array<int, 4>& foundPerLevel, const KeyFrame& frame,
                               const std::vector<std::shared_ptr<SDTrackingPoint>>& points,
                               int radius, int threshold, float ratio, bool fixedRange,
                               bool exclusive, const BaseLayer<unsigned char>* mask) {
  refind(foundPerLevel, frame, points, radius, threshold, ratio, fixedRange, exclusive, mask,
         false);
}

void refindMapPointsWithOrientation(std::array<int, 4>& foundPerLevel, const KeyFrame& frame,
                                    const std::vector<std::shared_ptr<SDTrackingPoint>>& points,
                                    int radius, int threshold, float ratio, bool fixedRange,
                                    bool exclusive, const BaseLayer<unsigned char>* mask) {
  refind(foundPerLevel, frame, points, radius, threshold, ratio, fixedRange, exclusive, mask,
         true);
}

std::string formatLevelStats(int attempted, int patchFound, int patchInliers, int descriptorFound,
                             int descriptorInliers) {
  const int found = patchFound + descriptorFound;
  // A ratio over nothing reads 0.
  const float foundRatio =
      attempted == 0 ? 0.0f : static_cast<float>(found) / static_cast<float>(attempted);
  const float inlierRatio =
      found == 0 ? 0.0f
                 : static_cast<float>(patchInliers + descriptorInliers) / static_cast<float>(found);
  std::ostringstream text;
  // In the default float format this means significant digits, so 40 / 60 prints as 0.667 and 0.6
  // gets no trailing zeros.
  text.precision(3);
  text << "klt-inl: " << patchInliers << "/" << patchFound << ", desc-inl: " << descriptorInliers
       << "/" << descriptorFound << " (of " << attempted << " att.) , fnd-r: " << foundRatio
       << " inl-r: " << inlierRatio;
  return text.str();
}

}  // namespace velmar
