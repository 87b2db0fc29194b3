/*
 * Turns the points of the sliding window and the inliers of the previous list into the candidate
 * list for one camera pose, together with a search mask and a bounding rectangle. A selection
 * first scores the old list from its isInlier flags, then filters by view angle and projection,
 * and finally limits the list by coarse quota or by image grid, or takes the window points without
 * a budget. Projection writes pixProjected, which the grid, mask and crowding steps then read, so
 * it has to run before them. Points are shared objects, so rejecting one changes flags that other
 * holders see.
 */
#include "engine/slam/descriptor_matcher.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "engine/configuration/cv_config.h"
#include "engine/frame/shared_tracking_image.h"
#include "engine/slam/sliding_window.h"

namespace velmar {
namespace {

// 0.3 of the budget of 500, so 150 places for points of sceneLevel 2 and above.
constexpr int kCoarseQuota = static_cast<int>(0.3 * DescriptorMatcher::kCandidateBudget);
// Cosines of the largest accepted angles, about 0.342 for 70 degrees and 0.766 for 40. A larger
// dot product of unit vectors means a smaller angle, so the tests below ask for a value above
// these.
const float kCos70 = static_cast<float>(std::cos(70.0 * M_PI / 180.0));
const float kCos40 = static_cast<float>(std::cos(40.0 * M_PI / 180.0));

// A dropped point is neither found nor an inlier this frame.
void drop(SDTrackingPoint& point) {
  // The tracking counts and scores stay as they are, so a dropped point still ranks by its history
  // if a later selection meets it again.
  point.found = false;
  point.isInlier = false;
  point.kltFound = false;
}

// The translation of camFromWorld is the world origin in camera coordinates; the camera's own
// position in the world is the translation of the inverse.
TooN::Vector<3, float> cameraCentre(const TooN::SE3<float>& camFromWorld) {
  return camFromWorld.inverse().get_translation();
}

// Unit direction from `from` to `to`; zero when they coincide.
TooN::Vector<3, float> direction(const TooN::Vector<3, float>& from,
                                 const TooN::Vector<3, float>& to) {
  TooN::Vector<3, float> v = to - from;
  const float length = TooN::norm(v);
  if (length > 0.0f) v /= length;
  return v;
}

// Truncation towards zero of a finite float, clamped into [low, high].
int clampedIndex(float value, int low, int high) {
  // The negated comparison also catches NaN, which compares false with everything and so ends up
  // at `low`. Both bounds are tested before the cast, because converting a float outside the int
  // range is undefined.
  if (!(value > static_cast<float>(low))) return low;
  if (!(value < static_cast<float>(high))) return high;
  return static_cast<int>(value);
}

// Descending order: the better tracking score first, the stronger point first among equals.
bool trackingOrder(const std::shared_ptr<SDTrackingPoint>& a,
                   const std::shared_ptr<SDTrackingPoint>& b) {
  if (a->scoreTrackingCount != b->scoreTrackingCount) {
    return a->scoreTrackingCount > b->scoreTrackingCount;
  }
  return a->scoreStrength > b->scoreStrength;
}

// An inlier usually leads, but not by rule: one on its first tracked frame has 1 + 1/40 = 1.025,
// while an initialised non-inlier that still carries a full score of 1 has 1.1 and goes before it.
float candidateKey(const SDTrackingPoint& point) {
  return (point.isInlier ? 1.0f : 0.0f) + static_cast<float>(point.scoreTrackingCount) +
         0.1f * (point.mapPointInitialized ? 1.0f : 0.0f);
}

}  // namespace

// A null `window` is accepted: selectCandidates then works on the previous inliers alone.
DescriptorMatcher::DescriptorMatcher(SlidingWindow* window, bool privateMask)
    : privateMask_(privateMask), window_(window) {}

void DescriptorMatcher::setCameraModel(const CameraModel_<float>& camera, float imageScale) {
  cameraModel_ = camera;
  imageScale_ = imageScale;
  const int w = camera.cameraWidth;
  const int h = camera.cameraHeight;
  if (w <= 0 || h <= 0) return;
  // The camera and image scale are already stored at this point, so a change of intrinsics at the
  // same size takes effect without touching the grids or the stamp.
  if (w == indexGrid_.width && h == indexGrid_.height) return;
  const float wf = static_cast<float>(w);
  const float hf = static_cast<float>(h);
  const float cells = static_cast<float>(kGridCellsLongSide);
  // The longer side gets 16 cells and the shorter one a proportional number, rounded up. For 640 x
  // 480 that is 16 x 12 cells of 40 x 40 pixels; rounding up keeps at least one cell on a very
  // narrow image.
  const int cellsX = w > h ? kGridCellsLongSide : static_cast<int>(std::ceil(cells * wf / hf));
  const int cellsY = w <= h ? kGridCellsLongSide : static_cast<int>(std::ceil(cells * hf / wf));
  cellWidth_ = wf / static_cast<float>(cellsX);
  cellHeight_ = hf / static_cast<float>(cellsY);
  for (Layer<int>& counts : cellCounts_) counts = Layer<int>(cellsX, cellsY);
  passStamp_ = 0;
  indexGrid_ = Layer<uint16_t>(w, h);
  ++gridRebuildCount_;
}

// With 16 x 12 = 192 cells the limit is ceil(500 / 192) = 3. Before a camera size is set there are
// no cells and the result is 0, which also avoids the division by zero.
int DescriptorMatcher::cellLimit() const {
  const int cells = cellCounts_[0].width * cellCounts_[0].height;
  if (cells <= 0) return 0;
  return static_cast<int>(
      std::ceil(static_cast<float>(kCandidateBudget) / static_cast<float>(cells)));
}

// The weights add up to 1.640625, so level 0 gets 500 / 1.640625 = 304.8, rounded to 305, and
// level 3 gets 23.8, rounded to 24. The four rounded quotas add up to exactly 500; changed weights
// or another budget may not.
std::array<int, DescriptorMatcher::kLevels> DescriptorMatcher::levelQuotas() {
  const std::array<float, kLevels> weights{1.0f, 1.0f / 4.0f, 5.0f / 16.0f, 5.0f / 64.0f};
  float sum = 0.0f;
  for (float weight : weights) sum += weight;
  std::array<int, kLevels> quotas{};
  for (int level = 0; level < kLevels; ++level) {
    // nearbyint rounds half to even in the default rounding mode.
    quotas[static_cast<std::size_t>(level)] = static_cast<int>(std::nearbyint(
        static_cast<float>(kCandidateBudget) * weights[static_cast<std::size_t>(level)] / sum));
  }
  return quotas;
}

void DescriptorMatcher::splitByPyramidLevel(
    const std::vector<std::shared_ptr<SDTrackingPoint>>& points,
    std::vector<std::shared_ptr<SDTrackingPoint>>& fine,
    std::vector<std::shared_ptr<SDTrackingPoint>>& coarse) {
  fine.reserve(fine.size() + points.size());
  coarse.reserve(coarse.size() + points.size());
  for (const std::shared_ptr<SDTrackingPoint>& point : points) {
    (point->sceneLevel > 1 ? coarse : fine).push_back(point);
  }
}

// Picks one of three tests by what is known about the point: its normal if that is non-zero, any
// of its observations while it is unconfirmed, and its reference observation afterwards. A camera
// centre that coincides with the point gives a zero direction, hence a dot product of 0 and a
// failure in each branch.
bool DescriptorMatcher::passesViewAngleTest(SDTrackingPoint& point,
                                            const TooN::Vector<3, float>& centre) {
  const TooN::Vector<3, float> view = direction(point.worldPos, centre);
  bool passes = false;
  if (point.normal[0] != 0.0f || point.normal[1] != 0.0f || point.normal[2] != 0.0f) {
    // `view` has unit length, so the limit equals 70 degrees when the normal is a unit vector too.
    passes = view * point.normal > kCos70;
  } else if (!point.confirmedInlier) {
    // The observation list is read under the point's mutex. One observation within 40 degrees is
    // enough; an empty list fails.
    std::lock_guard<std::mutex> lock(point.mutex);
    for (const PointObservation& observation : point.observations) {
      if (direction(point.worldPos, observation.viewCentre) * view > kCos40) {
        passes = true;
        break;
      }
    }
  } else {
    passes = direction(point.worldPos, point.referenceObservation.viewCentre) * view > kCos40;
  }
  if (!passes) {
    point.isInlier = false;
    point.found = false;
    point.isVisible = false;
  }
  return passes;
}

// Must succeed before pixProjected is used for this pose. The finite check follows project because
// that call fills in the pixel position, and a non-finite one could not be assigned to a cell.
bool DescriptorMatcher::isUsable(SDTrackingPoint& point,
                                 const TooN::SE3<float>& camFromWorld) const {
  if (point.isMapPointExpired()) return false;
  if (!point.project(camFromWorld, cameraModel_)) return false;
  if (!std::isfinite(point.pixProjected[0]) || !std::isfinite(point.pixProjected[1])) {
    point.isVisible = false;
    return false;
  }
  return true;
}

// Keeps a signed run length: positive for consecutive inlier frames, negative for consecutive
// misses. After 20 hits the score is 20 / 40 = 0.5; one miss makes the count -1 and the score
// -0.025, and the next hit starts again at 1. The score saturates at 40 frames either way.
void DescriptorMatcher::updateStatistics() {
  for (const std::shared_ptr<SDTrackingPoint>& point : candidates_) {
    if (point->isInlier) {
      point->trackingRegressionCount = 0;
      point->trackingCount = point->trackingCount < 0 ? 1 : point->trackingCount + 1;
    } else {
      ++point->trackingRegressionCount;
      point->trackingCount = -point->trackingRegressionCount;
    }
    point->scoreTrackingCount = std::clamp(point->trackingCount / 40.0, -1.0, 1.0);
  }
}

// The order of steps matters: the window is brought up to date before its points are read, and the
// statistics are taken from the old list while its isInlier flags still hold the last tracking
// outcome, since the filters below clear them.
void DescriptorMatcher::selectCandidates(const TooN::SE3<float>& camFromWorld, int flags,
                                         bool reset) {
  if (reset) {
    // Emptying the list first leaves no previous inliers to carry over, so a reset selection draws
    // on the window's points alone.
    candidates_.clear();
    if (window_ != nullptr) window_->resetTrackingPoints();
  }
  if (window_ != nullptr) {
    if ((flags & UseAllKeyFrames) != 0) window_->useAllKeyFrames();
    if ((flags & UpdateWindowPose) != 0) {
      window_->setReferencePose(camFromWorld);
      window_->update();
    }
  }
  if (!reset) updateStatistics();

  kept_.clear();
  int coarseInliers = 0;
  for (const std::shared_ptr<SDTrackingPoint>& point : candidates_) {
    if (!point->isInlier) continue;
    kept_.push_back(point);
    if (point->sceneLevel >= 2) ++coarseInliers;
  }
  const TooN::Vector<3, float> centre = cameraCentre(camFromWorld);
  std::vector<std::shared_ptr<SDTrackingPoint>> windowPoints;
  if (window_ != nullptr) windowPoints = window_->trackingPointList();

  if ((flags & TakeWindowPoints) != 0) {
    // Sorted addresses allow a binary search per kept inlier, so that an inlier which is also in
    // the window is not listed twice. Inliers that have left the window go in front of the
    // window's points.
    windowIndex_.clear();
    for (const std::shared_ptr<SDTrackingPoint>& point : windowPoints) {
      windowIndex_.push_back(point.get());
    }
    std::sort(windowIndex_.begin(), windowIndex_.end());
    selected_.clear();
    for (const std::shared_ptr<SDTrackingPoint>& point : kept_) {
      if (!std::binary_search(windowIndex_.begin(), windowIndex_.end(), point.get())) {
        selected_.push_back(point);
      }
    }
    selected_.insert(selected_.end(), windowPoints.begin(), windowPoints.end());
    candidates_.clear();
    for (const std::shared_ptr<SDTrackingPoint>& point : selected_) {
      // In this mode projection is the sole filter; the view-angle test is not applied whether or
      // not SkipViewAngleTest is set.
      if (isUsable(*point, camFromWorld)) {
        candidates_.push_back(point);
      } else {
        drop(*point);
      }
    }
  } else {
    // Collected before the kept inliers are filtered. Filtering clears isInlier on failures, so a
    // list built afterwards would take those rejected points in again as ordinary window points.
    others_.clear();
    for (const std::shared_ptr<SDTrackingPoint>& point : windowPoints) {
      if (!point->isInlier) others_.push_back(point);
    }
    // The predicate has side effects: it projects the point and clears its flags on failure. A
    // view-angle failure has already cleared its own flags, so it is not passed to drop.
    const auto failing = [&](const std::shared_ptr<SDTrackingPoint>& point) {
      if ((flags & SkipViewAngleTest) == 0 && !passesViewAngleTest(*point, centre)) return true;
      if (!isUsable(*point, camFromWorld)) {
        drop(*point);
        return true;
      }
      return false;
    };
    kept_.erase(std::remove_if(kept_.begin(), kept_.end(), failing), kept_.end());
    if ((flags & LevelQuotas) != 0) {
      selectByQuota(camFromWorld, centre, flags, static_cast<int>(kept_.size()), coarseInliers);
      // Surviving inliers come first, which gives them precedence in suppressCrowded, where the
      // earlier candidate claims the pixels.
      candidates_.assign(kept_.begin(), kept_.end());
      candidates_.insert(candidates_.end(), selected_.begin(), selected_.end());
    } else {
      // Here the inliers get no reserved places: they are ranked with the other points and can
      // lose to a full cell or level.
      others_.insert(others_.end(), kept_.begin(), kept_.end());
      candidates_.clear();
      selectByGrid(camFromWorld, centre, flags);
    }
  }
  // Clearing releases the shared pointers, so the scratch lists keep no point alive between
  // selections, while their capacity is reused.
  kept_.clear();
  others_.clear();
  selected_.clear();

  // Has to run before suppressCrowded, which derives its spacing from the extents computed here.
  // The mask and rectangle therefore also cover candidates that are removed as crowded afterwards.
  buildSearchMask();
  if ((flags & LevelQuotas) != 0 && (flags & SuppressCrowded) != 0) suppressCrowded();
}

// Coarse points are taken first and the fine ones fill what is left. With 200 kept inliers, 60 of
// them coarse, up to 150 - 60 = 90 coarse points are added; if 30 pass the tests, the fine quota
// becomes 500 - 30 - 200 = 270. Unused coarse places thus go to fine points.
void DescriptorMatcher::selectByQuota(const TooN::SE3<float>& camFromWorld,
                                      const TooN::Vector<3, float>& centre, int flags,
                                      int keptCount, int coarseInliers) {
  selected_.clear();
  selected_.reserve(static_cast<std::size_t>(std::max(kCandidateBudget - keptCount, 0)));
  fine_.clear();
  coarse_.clear();
  splitByPyramidLevel(others_, fine_, coarse_);
  std::sort(fine_.begin(), fine_.end(), trackingOrder);
  std::sort(coarse_.begin(), coarse_.end(), trackingOrder);
  const auto walk = [&](const std::vector<std::shared_ptr<SDTrackingPoint>>& points, int quota) {
    for (const std::shared_ptr<SDTrackingPoint>& point : points) {
      // Points that fail a test do not use up the quota, so the walk goes on to lower-ranked ones
      // until enough have passed.
      if (quota <= 0) break;
      if ((flags & SkipViewAngleTest) == 0 && !passesViewAngleTest(*point, centre)) continue;
      if (!isUsable(*point, camFromWorld)) {
        drop(*point);
        continue;
      }
      selected_.push_back(point);
      --quota;
    }
  };
  walk(coarse_, std::max(kCoarseQuota - coarseInliers, 0));
  walk(fine_, std::max(kCandidateBudget - static_cast<int>(selected_.size()) - keptCount, 0));
  fine_.clear();
  coarse_.clear();
}

// Greedy choice in key order: a point is accepted while both its cell and its pyramid level have
// room, otherwise dropped. Each level has its own cell counts, so with a limit of 3 a cell can
// hold three points of every level.
void DescriptorMatcher::selectByGrid(const TooN::SE3<float>& camFromWorld,
                                     const TooN::Vector<3, float>& centre, int flags) {
  const int cellsX = cellCounts_[0].width;
  const int cellsY = cellCounts_[0].height;
  if (cellsX <= 0 || cellsY <= 0) {  // no camera yet: nothing can be placed
    for (const std::shared_ptr<SDTrackingPoint>& point : others_) drop(*point);
    return;
  }
  for (Layer<int>& counts : cellCounts_) {
    std::fill(counts.data, counts.data + counts.elementCount(), 0);
  }
  static const std::array<int, kLevels> quotas = levelQuotas();
  std::array<int, kLevels> accepted{};
  const int limit = cellLimit();
  // The keys are taken once: the sort then compares plain values.
  orderKeys_.clear();
  for (std::size_t i = 0; i < others_.size(); ++i) {
    orderKeys_.push_back({candidateKey(*others_[i]), others_[i]->scoreStrength, i});
  }
  std::sort(orderKeys_.begin(), orderKeys_.end(), [](const OrderKey& a, const OrderKey& b) {
    if (a.key != b.key) return a.key > b.key;
    return a.strength > b.strength;
  });
  for (const OrderKey& entry : orderKeys_) {
    const std::shared_ptr<SDTrackingPoint>& point = others_[entry.index];
    // Inliers in others_ come from kept_, where they already passed these tests for the same pose,
    // so their pixProjected is current.
    if (!point->isInlier) {
      if ((flags & SkipViewAngleTest) == 0 && !passesViewAngleTest(*point, centre)) continue;
      if (!isUsable(*point, camFromWorld)) {
        drop(*point);
        continue;
      }
    }
    // With 40-pixel cells, a point at (325, 90) falls into column 8, row 2. Clamping puts
    // positions on or beyond the border into the outermost cells.
    const int col = clampedIndex(point->pixProjected[0] / cellWidth_, 0, cellsX - 1);
    const int row = clampedIndex(point->pixProjected[1] / cellHeight_, 0, cellsY - 1);
    const int level = point->sceneLevel;
    // The level indexes cellCounts_ and the quotas, so a value outside 0 to 3 must be rejected
    // before it is used.
    if (level < 0 || level >= kLevels) {
      drop(*point);
      continue;
    }
    const std::size_t levelIndex = static_cast<std::size_t>(level);
    int& cellCount = cellCounts_[levelIndex].row(row)[col];
    if (cellCount >= limit || accepted[levelIndex] >= quotas[levelIndex]) {
      drop(*point);
      continue;
    }
    ++cellCount;
    ++accepted[levelIndex];
    candidates_.push_back(point);
  }
}

// One mask element stands for a square of 2^shift camera pixels. The mask starts at 1 and gets 32
// in a block around each candidate; the rectangle comes from the same positions, with outliers
// trimmed.
void DescriptorMatcher::buildSearchMask() {
  const unsigned int shift = CVConfig().MASKING_SCALE_EXP;
  const int w = std::max(cameraModel_.cameraWidth, 0);
  const int h = std::max(cameraModel_.cameraHeight, 0);
  // Shifting an int by its width or more is undefined, so a large exponent gives an empty mask
  // instead.
  const int maskWidth = shift < 31 ? (w >> shift) : 0;
  const int maskHeight = shift < 31 ? (h >> shift) : 0;
  // A mask of the same shape is only refilled (assign would clear it first).
  const bool sameShape = searchMask_.width == maskWidth && searchMask_.stride == maskWidth &&
                         searchMask_.height == maskHeight &&
                         searchMask_.bufferType == BufferType::Grey;
  if (!sameShape || maskWidth == 0 || maskHeight == 0) {
    searchMask_.assign(maskWidth, maskHeight, nullptr, 0, BufferType::Grey);
  }
  if (maskWidth > 0 && maskHeight > 0) {
    std::memset(searchMask_.data, 1, searchMask_.elementCount());
  }
  const int radius = static_cast<int>(imageScale_ * 20.0f);
  const int margin = static_cast<int>(imageScale_ * 10.0f);
  const int s = static_cast<int>(std::min(shift, 30u));

  SharedTrackingImage* shared = privateMask_ ? nullptr : &sharedTrackingImage();
  std::unique_lock<std::recursive_mutex> sharedLock;
  // The lock is held to the end of the function, covering both the painting of the shared image
  // and the update of its region. With a private mask the lock stays empty.
  if (shared != nullptr) sharedLock = std::unique_lock<std::recursive_mutex>(shared->mutex);

  xs_.clear();
  ys_.clear();
  if (maskWidth > 0 && maskHeight > 0) {
    for (const std::shared_ptr<SDTrackingPoint>& point : candidates_) {
      const float px = point->pixProjected[0];
      const float py = point->pixProjected[1];
      if (!std::isfinite(px) || !std::isfinite(py)) continue;
      xs_.push_back(px);
      ys_.push_back(py);
      // Positions far outside the camera are brought near it before the integer arithmetic.
      const int x = clampedIndex(px, -4 * radius - w, 4 * radius + 2 * w);
      const int y = clampedIndex(py, -4 * radius - h, 4 * radius + 2 * h);
      // With shift 2, radius 20 and y = 100 the rows run from 80 >> 2 = 20 up to, but not
      // including, 121 >> 2 = 30.
      const int rowBegin = std::clamp((y - radius) >> s, 0, maskHeight - 1);
      const int rowEnd = std::min(std::max((y + 1 + radius) >> s, 0), maskHeight);
      const int colBegin = std::clamp((x - radius) >> s, 0, maskWidth - 1);
      const int colEnd = std::clamp((x + radius) >> s, 0, maskWidth - 1);
      for (int row = rowBegin; row < rowEnd; ++row) {
        if (colEnd > colBegin) {
          std::memset(searchMask_.row(row) + colBegin, 32,
                      static_cast<std::size_t>(colEnd - colBegin));
        }
      }
      if (shared != nullptr) {
        Image<unsigned char>& image = shared->image;
        // The shared image has its own size, so the block is clipped again to its bounds. The
        // byte-wise fill fits one channel, hence the check below.
        const int sharedRowEnd = std::min(rowEnd, image.height);
        const int sharedColEnd = std::min(colEnd, image.width);
        if (image.channels == 1) {
          for (int row = rowBegin; row < sharedRowEnd; ++row) {
            if (sharedColEnd > colBegin) {
              std::memset(image.row(row) + colBegin, 32,
                          static_cast<std::size_t>(sharedColEnd - colBegin));
            }
          }
        }
      }
    }
  } else {
    // Without a mask the positions are still gathered, because the rectangle and extents depend on
    // them.
    for (const std::shared_ptr<SDTrackingPoint>& point : candidates_) {
      if (!std::isfinite(point->pixProjected[0]) || !std::isfinite(point->pixProjected[1])) {
        continue;
      }
      xs_.push_back(point->pixProjected[0]);
      ys_.push_back(point->pixProjected[1]);
    }
  }

  const std::size_t n = xs_.size();
  int left = w;
  int top = h;
  int right = 0;
  int bottom = 0;
  // Five positions are cut off at each end of both axes, so a few stray projections cannot stretch
  // the rectangle. With n = 11 both indices are 5, the middle value, and the extents are 0. With
  // ten or fewer the extents keep their earlier values.
  if (n > 10) {
    std::sort(xs_.begin(), xs_.end());
    std::sort(ys_.begin(), ys_.end());
    left = static_cast<int>(std::max(0.0, xs_[5] - 10.0));
    right = static_cast<int>(std::min(static_cast<double>(w - 1), xs_[n - 6] + 10.0));
    top = static_cast<int>(std::max(0.0, ys_[5] - 10.0));
    bottom = static_cast<int>(std::min(static_cast<double>(h - 1), ys_[n - 6] + 10.0));
    extentX_ = static_cast<float>(xs_[n - 6] - xs_[5]);
    extentY_ = static_cast<float>(ys_[n - 6] - ys_[5]);
  }
  const int x0 = std::max(0, left - margin);
  const int y0 = std::max(0, top - margin);
  const int x1 = std::min(w, right + margin);
  const int y1 = std::min(h, bottom + margin);
  searchRect_ = zentavio::sdk::Rectangle<int>(x0, y0, x1 - x0, y1 - y0);

  if (shared != nullptr) {
    zentavio::sdk::Rectangle<int>& region = shared->region;
    // The old right and bottom edges are saved before x and y move. A region from 50 to 150 joined
    // with 20 to 120 gives x = 20 and width 150 - 20 = 130. The region can grow here but not
    // shrink.
    const int oldRight = region.x + region.width;
    const int oldBottom = region.y + region.height;
    region.x = std::min(region.x, x0);
    region.y = std::min(region.y, y0);
    region.width = std::max(oldRight, x1) - region.x;
    region.height = std::max(oldBottom, y1) - region.y;
  }
}

// Walks the list in order; each kept candidate stamps a small block of pixels, and a later one
// whose pixel bears the current stamp is dropped. The block grows with the spread of the points,
// so widely spread candidates are thinned more.
void DescriptorMatcher::suppressCrowded() {
  const int w = indexGrid_.width;
  const int h = indexGrid_.height;
  if (w <= 0 || h <= 0) return;
  const float wf = static_cast<float>(w);
  // Geometric mean of the two extents as a fraction of the image width. For extents 500 x 400 at
  // width 640 it is 0.699, so e = 7, size = 6, a = 3 and b = 2.
  float d = std::sqrt(extentX_ * extentY_ / (wf * wf));
  if (!(d > 0.09f)) d = 0.0f;
  const float e = std::floor(d * wf * 0.016f);
  const int size = std::max(static_cast<int>(e) - 1, 2);
  const int a = (size - 1 + 1) / 2;  // ceil((size - 1) / 2)
  const int b = (size - 1) / 2;      // floor((size - 1) / 2)
  // A new stamp value makes the marks of the previous pass invalid without clearing the whole
  // grid.
  ++passStamp_;
  std::size_t keptCount = 0;
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    SDTrackingPoint& point = *candidates_[i];
    const int x = clampedIndex(point.pixProjected[0], 0, w - 1);
    const int y = clampedIndex(point.pixProjected[1], 0, h - 1);
    if (indexGrid_.row(y)[x] == passStamp_) {
      drop(point);
      continue;
    }
    const int rowBegin = std::clamp(y - a, 0, h - 1);
    const int rowEnd = std::clamp(y + b + 1, 0, h);
    const int colBegin = std::clamp(x - a, 0, w - 1);
    const int colEnd = std::clamp(x + b, 0, w - 1);
    for (int row = rowBegin; row < rowEnd; ++row) {
      uint16_t* cells = indexGrid_.row(row);
      for (int col = colBegin; col < colEnd; ++col) cells[col] = passStamp_;
    }
    // Survivors are moved forward over the gaps, keeping their order, and the resize after the
    // loop cuts off the emptied tail. `point` refers to the object itself, not to the list slot.
    if (keptCount != i) candidates_[keptCount] = std::move(candidates_[i]);
    ++keptCount;
  }
  candidates_.resize(keptCount);
}

}  // namespace velmar
