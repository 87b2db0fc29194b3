// The mapper's maintenance tasks: local adjustment, bad points and redundant key frames.

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "engine/map/map_guards.h"
#include "engine/slam/trevalon.h"

namespace velmar {

namespace {

// The limit is compared strictly: a score of exactly 0.75 keeps its key frame unless the map is
// over its size limit.
constexpr float kRedundancyLimit = 0.75f;
// Other key frames that must see a point at the same level before this frame's view of it counts
// as redundant.
constexpr int kRedundantObservers = 3;
constexpr int kTreeCount = 4;
// Forests trained by mapper tasks carry no owner.
constexpr int kForestOwner = -1;

}  // namespace

// Refines the neighbourhood of one key frame in two passes. The first adjusts the initialized
// points; the second adds the uninitialized ones and fits them against key frames and initialized
// points that are held fixed, so poorly known points cannot disturb the poses.
void Trevalon::bundleAdjustLocalWindow(KeyFrame keyFrame) {
  // Held in an optional so that it can be released before the function ends.
  std::optional<MapReader> hold(std::in_place, *map);
  const MapReader& reader = *hold;
  if (!reader.hasKeyFrame(keyFrame)) return;
  std::vector<KeyFrame> windowFrames = reader.covisibleKeyFrames(keyFrame, 5, false);
  windowFrames.push_back(keyFrame);

  // Until the map counts as initialized, the fixed key frames are chosen afresh on each run: the
  // old flags are cleared first, otherwise frames fixed for an earlier window would stay fixed.
  if (!initialized) {
    MapWriter writer(*map);
    for (const KeyFrame& other : reader.keyFrames()) other.setFixed(false);
    firstKeyFrame.setFixed(true);
    selectFixedKeyFrames(windowFrames);
  }

  std::set<MapPoint> points;
  std::set<KeyFrame> frames(windowFrames.begin(), windowFrames.end());
  for (const KeyFrame& frame : windowFrames) {
    if (!reader.hasKeyFrame(frame)) continue;
    for (const auto& [point, measurement] : reader.observationsInKeyFrame(frame)) {
      if (!point->bad && point->isInitialized) points.insert(point);
    }
  }

  bundleAdjuster.robustLossKind = config.INITIALIZED_BA_LOSS_FUNC;
  bundleAdjuster.robustLossScale = config.INITIALIZED_BA_LOSS_SIGMA;
  bundleAdjuster.squaredOutlierThreshold =
      config.INITIALIZED_BA_OUTLIER_THRESHOLD * config.INITIALIZED_BA_OUTLIER_THRESHOLD;
  bundleAdjuster.initializedPointsFixed = false;
  bool firstChanged = false;
  {
    MapWriter writer(*map);
    firstChanged = bundleAdjuster.bundleAdjustLocal(frames, points, *map, false, false, false);
    writer.bumpRevision();
  }

  // The set still holds the points of the first pass; initializedPointsFixed is what keeps those
  // in place below.
  for (const KeyFrame& frame : windowFrames) {
    if (!reader.hasKeyFrame(frame)) continue;
    for (const auto& [point, measurement] : reader.observationsInKeyFrame(frame)) {
      if (!point->bad && !point->isInitialized) points.insert(point);
    }
  }

  bundleAdjuster.robustLossKind = config.UNINITIALIZED_BA_LOSS_FUNC;
  bundleAdjuster.robustLossScale = config.UNINITIALIZED_BA_LOSS_SIGMA;
  bundleAdjuster.squaredOutlierThreshold =
      config.UNINITIALIZED_BA_OUTLIER_THRESHOLD * config.UNINITIALIZED_BA_OUTLIER_THRESHOLD;
  bundleAdjuster.initializedPointsFixed = true;
  bundleAdjuster.keyFramesFixed = true;
  bundleAdjuster.pointsFixed = false;
  bool secondChanged = false;
  try {
    MapWriter writer(*map);
    secondChanged = bundleAdjuster.bundleAdjustLocal(frames, points, *map, false, false, false);
  } catch (...) {
    // The adjuster is a member that later adjustments use again, so its key frames must not stay
    // fixed when the second pass throws.
    restoreAdjusterSettings();
    throw;
  }
  restoreAdjusterSettings();

  if (!initialized) {
    int coarse = 0;
    int fine = 0;
    for (const MapPoint& point : reader.mapPoints()) {
      if (point->bad || !point->isInitialized || !reader.hasMapPoint(point)) continue;
      // A point seen from a single key frame says nothing about its depth and is not counted.
      if (reader.observationsOfPoint(point).size() <= 1) continue;
      if (point.sourceLevel() > 1) {
        ++coarse;
      } else {
        ++fine;
      }
    }
    // Both groups need at least 11 points and together at least 51: 11 coarse and 40 fine suffice,
    // 25 and 25 do not.
    if (fine > 10 && coarse > 10 && fine + coarse > 50) initialized = true;
  }

  initializedPointThreshold = kInitialPointThreshold;
  const bool changed = firstChanged || secondChanged;
  // handleBadPoints returns at once unless this mark is set, so it has to come before the
  // follow-up is queued.
  if (changed) reader.setPointsChanged();
  // The summary and the follow-up run without the hold (the summary's callback takes none).
  hold.reset();
  if (changed) {
    queueHandleBadPoints();
  } else {
    updateMapInfo();
  }
}

void Trevalon::restoreAdjusterSettings() {
  bundleAdjuster.keyFramesFixed = false;
  bundleAdjuster.pointsFixed = false;
  bundleAdjuster.robustLossKind = config.INITIALIZED_BA_LOSS_FUNC;
  bundleAdjuster.robustLossScale = config.INITIALIZED_BA_LOSS_SIGMA;
  bundleAdjuster.squaredOutlierThreshold =
      config.INITIALIZED_BA_OUTLIER_THRESHOLD * config.INITIALIZED_BA_OUTLIER_THRESHOLD;
  bundleAdjuster.initializedPointsFixed = false;
}

// Without changed points it returns early and leaves the summary alone as well.
void Trevalon::handleBadPoints() {
  {
    MapReader reader(*map);
    if (!reader.pointsChanged()) return;
    std::vector<MapPoint> bad;
    // Bad points are gathered first, so the map's list is not altered while it is being walked.
    for (const MapPoint& point : reader.mapPoints()) {
      if (point->bad) bad.push_back(point);
    }
    if (!bad.empty()) {
      {
        MapWriter writer(*map);
        writer.removeMapPoints(bad);
        writer.buildForest(writer.mapPoints(), kTreeCount, kForestOwner);
      }
      // The recent points are a separate set and would otherwise keep the removed points.
      for (auto it = recentPoints.begin(); it != recentPoints.end();) {
        if ((*it)->bad) {
          it = recentPoints.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  updateMapInfo();
}

// Scores each removable key frame by the share of its points that enough others see at the same
// level. With 8 observations of which 6 are redundant, the score is 0.75.
std::vector<std::pair<float, KeyFrame>> Trevalon::redundancyScores() const {
  MapReader reader(*map);
  std::vector<std::pair<float, KeyFrame>> scores;
  for (const KeyFrame& keyFrame : reader.keyFrames()) {
    if (keyFrame.isFixed() || keyFrame == latestKeyFrame || keyFrame == firstKeyFrame) continue;
    int observed = 0;
    int redundant = 0;
    if (reader.hasKeyFrame(keyFrame)) {
      for (const auto& [point, measurement] : reader.observationsInKeyFrame(keyFrame)) {
        ++observed;
        int others = 0;
        for (const auto& [observer, other] : reader.observationsOfPoint(point)) {
          if (observer != keyFrame && other.level == measurement.level) ++others;
        }
        if (others >= kRedundantObservers) ++redundant;
      }
    }
    // A key frame without observations scores 0.
    const float score =
        observed == 0 ? 0.0f : static_cast<float>(redundant) / static_cast<float>(observed);
    scores.emplace_back(score, keyFrame);
  }
  return scores;
}

// Removes one key frame per round and scores again, because each removal lowers the observer
// counts of the rest. With maxKeyFrames at 20 and 22 frames, two go whatever their score; after
// that only scores above the limit count.
void Trevalon::removeRedundantKeyFrames() {
  MapReader reader(*map);
  std::size_t count = reader.keyFrames().size();
  bool overLimit = count > static_cast<std::size_t>(maxKeyFrames);
  for (;;) {
    const std::vector<std::pair<float, KeyFrame>> scores = redundancyScores();
    // Empty when just the fixed, first and latest key frames are left; the loop then ends even if
    // the map is over its limit.
    if (scores.empty()) break;
    std::size_t best = 0;
    float bestScore = 0.0f;
    for (std::size_t i = 0; i < scores.size(); ++i) {
      // On equal scores the earlier frame wins; if every score is 0, index 0 stays selected and is
      // removed only when over the limit.
      if (scores[i].first > bestScore) {
        bestScore = scores[i].first;
        best = i;
      }
    }
    if (!(scores[best].first > kRedundancyLimit || overLimit)) break;
    {
      MapWriter writer(*map);
      writer.removeKeyFrame(scores[best].second, 1);
      writer.buildForest(writer.mapPoints(), kTreeCount, kForestOwner);
    }
    --count;
    overLimit = count > static_cast<std::size_t>(maxKeyFrames);
  }
}

}  // namespace velmar
