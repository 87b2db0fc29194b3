/*
 * Turns an image into interest points with 32-byte descriptors. The extract functions pack their
 * arguments into a Settings and share one routine, which builds a pyramid, splits the point budget
 * over its levels and then, per level, blurs, detects, scores, selects and describes corners
 * before it joins the results in level order. The detect functions reach the same code through the
 * compute engine, under the task ids that registerTrackingFeatureTask fills. FAST thresholds are
 * state carried between calls: the frame variant updates the caller's vector after each level, for
 * use on the next image.
 */
#include "engine/foundation/compute/feature_extraction.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "engine/foundation/compute/blur_gradient_kernels.h"
#include "engine/foundation/compute/buffer_pool.h"
#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/corner_detection.h"
#include "engine/foundation/compute/fixed_ratio_resampling.h"
#include "engine/foundation/compute/level_pyramid.h"
#include "engine/foundation/compute/oriented_descriptor.h"

namespace cmp {

namespace {

using velmar::BaseLayer;
using velmar::InterestPoint;
using velmar::Layer;
using velmar::Level;
using velmar::ScaledSubImage;

constexpr int kFixedFastThreshold = 6;     // tasks 12 and 13
constexpr int kDetectorBorder = 20;        // the FAST detector's own border
constexpr int kStripCount = 6;             // vertical strips of the target variant
constexpr long long kMaxPixels = 1 << 28;  // keeps every scratch size inside an int
constexpr int kMaxSide = 32767;            // level-0 positions are signed 16-bit values

// Frame adapts a threshold per level and applies the region on each level. Target builds the
// three-quarter pyramid and can split a level into strips. Tracking applies the region on levels 0
// and 1 only and also delivers gradients.
enum class TaskVariant { Frame, Target, Tracking };

// Everything that differs between the three tasks.
struct Settings {
  // The pointers borrow the caller's objects and are used only during the call. nmsRadius has to
  // be set, since it is read without a null check as soon as there is a level.
  TaskVariant variant = TaskVariant::Frame;
  // Has an effect only together with the Target variant, where it also makes the region unused.
  bool stripMode = false;
  bool maskKeepsNonZero = false;
  bool halfUpRounding = false;
  const std::vector<int>* nmsRadius = nullptr;
  // When null, the fixed threshold applies. Otherwise each level reads its own entry and writes
  // the adapted value back.
  std::vector<int>* fastThresholds = nullptr;  // task 11 only
  bool wideThresholdRange = false;
  int totalBudget = 0;
  // Given in level-0 pixels; null searches the whole level.
  const Region* region = nullptr;
  ScaledSubImage<unsigned char>* mask = nullptr;
  GradientPairs* gradientPairs = nullptr;  // task 13 only
};

// Entry i of a per-level vector, or its last entry for a short vector (never empty here).
int perLevel(const std::vector<int>& values, std::size_t level) {
  // For values {8, 6}, level 0 gets 8 and level 5 gets 6. An empty vector would make size() - 1
  // wrap around, which is why extract rejects one first.
  return values[std::min(level, values.size() - 1)];
}

// trunc of a float, saturated into int (margins of absurd regions must not overflow).
int truncToInt(float value) {
  // Written as a negated comparison so that NaN, for which each comparison is false, also lands
  // here and becomes the smallest int instead of reaching the cast.
  if (!(value > static_cast<float>(std::numeric_limits<int>::min()))) {
    return std::numeric_limits<int>::min();
  }
  // As a float the largest int rounds up to 2^31. A float strictly below that is at most
  // 2147483520, so the cast below stays in range.
  if (!(value < static_cast<float>(std::numeric_limits<int>::max()))) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(value);
}

// m - 20 when positive, else 0: the detector adds its own border on coarse levels.
int lessDetectorBorder(int margin) {
  return margin - kDetectorBorder > 0 ? margin - kDetectorBorder : 0;
}

// Distances in level pixels from each side of the level to the search window. Negative values are
// allowed, because detectFast9 counts them as 0.
struct Margins {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
};

// Converts a level-0 region to margins on a level of size W x H. With x = 100, width = 200, sx = 2
// and W = 160, left is 50 and right is 160 - 300 / 2 = 10. A region that reaches past the level
// gives a negative margin, which the detector takes as 0.
Margins regionMargins(const Region& region, int W, int H, float sx, float sy) {
  // The sum is formed in 64 bits so that a huge x + width cannot wrap before it becomes a float.
  const float right = static_cast<float>(static_cast<long long>(region.x) + region.width);
  const float bottom = static_cast<float>(static_cast<long long>(region.y) + region.height);
  Margins margins;
  margins.left = truncToInt(static_cast<float>(region.x) / sx);
  margins.right = truncToInt(static_cast<float>(W) - right / sx);
  margins.top = truncToInt(static_cast<float>(region.y) / sy);
  margins.bottom = truncToInt(static_cast<float>(H) - bottom / sy);
  return margins;
}

// A packed, pooled copy of a strided image, or the image's own pixels when already packed.
struct PackedPixels {
  // Stays null when data points into the image itself. In that case the image must outlive this
  // object; otherwise the block keeps the copy alive.
  std::shared_ptr<Buffer<unsigned char>> block;
  const unsigned char* data = nullptr;
};

PackedPixels packed(const BaseLayer<unsigned char>& image) {
  PackedPixels result;
  // With no padding between rows the kernels can read the image directly, so no copy is made.
  if (image.stride == image.width) {
    result.data = image.data;
    return result;
  }
  result.block = std::make_shared<Buffer<unsigned char>>(image.width * image.height);
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(result.block->data + static_cast<std::ptrdiff_t>(y) * image.width,
                image.data + static_cast<std::ptrdiff_t>(y) * image.stride, image.width);
  }
  result.data = result.block->data;
  return result;
}

// Task 12's pyramid: level 0 is the input, level i + 1 three quarters of level i; scale
// factors are level 0's size over each level's own size.
std::vector<LevelBuffer> buildThreeQuarterPyramid(const BaseLayer<unsigned char>& image,
                                                  std::vector<Level>& levels) {
  std::vector<LevelBuffer> buffers;
  // An empty list of buffers matches an empty list of levels, so the size check in extract accepts
  // it.
  if (levels.empty()) return buffers;
  const PackedPixels input = packed(image);
  LevelBuffer level0;
  // Sharing the block keeps a packed copy alive after input goes out of scope. It is null when
  // level 0 borrows the caller's pixels.
  level0.block = input.block;
  level0.data = input.data;
  level0.width = image.width;
  level0.height = image.height;
  buffers.push_back(level0);
  levels[0].scaleFactors = {1.0f, 1.0f};
  for (std::size_t i = 1; i < levels.size(); ++i) {
    // A reference into buffers, so it must not be used after the push_back at the end of the loop
    // body, which may move the elements.
    const LevelBuffer& from = buffers[i - 1];
    LevelBuffer level;
    // Works on whole groups of four pixels: a width of 642 gives 160 * 3 = 480. A side below 4
    // gives an empty level with an infinite scale factor, which gets weight 0 in levelBudgets.
    level.width = (from.width / 4) * 3;
    level.height = (from.height / 4) * 3;
    level.block = std::make_shared<Buffer<unsigned char>>(level.width * level.height);
    level.data = level.block->data;
    threeQuarterSample(from.data, from.width, level.block->data, level.width, from.width,
                       from.height);
    // Taken from the real sizes rather than from powers of 4/3, so dropped remainders are
    // included: a width of 10 shrinks to 6 and the factor is 10 / 6, about 1.67.
    levels[i].scaleFactors = {
        static_cast<float>(static_cast<double>(image.width) / static_cast<double>(level.width)),
        static_cast<float>(static_cast<double>(image.height) / static_cast<double>(level.height))};
    buffers.push_back(std::move(level));
  }
  return buffers;
}

// The blurred copy of a level: the 5 x 5 blur inside, the level's own pixels on the two-pixel
// border the blur does not write (the gradients of task 13 read it).
void blurLevel(const unsigned char* pixels, unsigned char* blurred, int W, int H) {
  // Below five pixels on a side no 5 x 5 window fits, so the level passes through unblurred.
  if (W < 5 || H < 5) {
    std::memcpy(blurred, pixels, static_cast<std::size_t>(W) * H);
    return;
  }
  const std::size_t rowBytes = static_cast<std::size_t>(W);
  // The top and bottom two rows are copied whole. The loop then fills two pixels at each end of
  // the remaining rows, so together with the blur each output pixel gets a value.
  std::memcpy(blurred, pixels, 2 * rowBytes);
  std::memcpy(blurred + (H - 2) * rowBytes, pixels + (H - 2) * rowBytes, 2 * rowBytes);
  for (int y = 2; y < H - 2; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * W;
    blurred[row] = pixels[row];
    blurred[row + 1] = pixels[row + 1];
    blurred[row + W - 2] = pixels[row + W - 2];
    blurred[row + W - 1] = pixels[row + W - 1];
  }
  binomialBlur5x5(pixels, blurred, W, H);
}

// The described corners of one level, in pooled blocks until the output is assembled.
struct LevelResult {
  // Number of kept corners. The blocks hold one angle and one response, two position values and 32
  // descriptor bytes for each.
  int count = 0;
  float sx = 1.0f;
  float sy = 1.0f;
  std::shared_ptr<Buffer<float>> angles;
  std::shared_ptr<Buffer<float>> responses;
  std::shared_ptr<Buffer<short>> positions;
  std::shared_ptr<Buffer<unsigned char>> descriptors;
};

// Detects and selects on one search window of a level, appending the kept corners to
// `selected` at `selectedCount`. Returns the number of corners the detector found.
int detectAndSelect(const unsigned char* blurred, unsigned short* corners, float* scores,
                    unsigned short* selected, int& selectedCount, int threshold, int W, int H,
                    const Margins& margins, const BaseLayer<unsigned char>* mask,
                    bool maskKeepsNonZero, int radius, bool select, int budget) {
  // corners and scores are scratch that the next call overwrites, while selected grows from call
  // to call. That is how the strips of one level collect into a single list.
  const int detected = detectFast9(blurred, corners, threshold, W, H, margins.left, margins.right,
                                   margins.top, margins.bottom, mask, maskKeepsNonZero);
  // The detector's count is returned even when nothing may be selected, because threshold
  // adaptation works on it. Stopping here also keeps a budget of 0 away from selectCorners, which
  // would read it as no limit.
  if (!select || detected == 0) return detected;
  scoreMinEigen(blurred, corners, scores, detected, W);
  // Corners take two values each, hence the doubled offset. Suppression starts afresh with each
  // call, so corners kept by an earlier strip do not suppress those of a later one.
  selectedCount +=
      selectCorners(corners, scores, selected + 2 * selectedCount, detected, radius, W, H, budget);
  return detected;
}

// Runs in three stages: check the input and build the pyramid, process the levels one by one into
// pooled blocks, then assemble the output once the total is known. Each failure returns before the
// first write to points, descriptors or the gradient pairs, so these keep their old contents.
// Levels and the threshold vector may already have changed by then.
bool extract(const Settings& settings, BaseLayer<unsigned char>& image, std::vector<Level>& levels,
             std::vector<InterestPoint>& points, Layer<unsigned char>& descriptors) {
  const std::size_t levelCount = levels.size();
  if (levelCount > 0) {
    if (image.channels != 1 || image.width < 0 || image.height < 0) return false;
    // The product is taken in 64 bits. Once it has passed, the int products of width and height
    // below cannot overflow.
    if (static_cast<long long>(image.width) * image.height > kMaxPixels) return false;
    if (image.width > kMaxSide || image.height > kMaxSide) return false;
    if (image.data == nullptr && image.width * image.height > 0) return false;
    if (settings.nmsRadius->empty()) return false;
    if (settings.fastThresholds != nullptr) {
      std::vector<int>& thresholds = *settings.fastThresholds;
      if (thresholds.empty()) return false;
      // Each level needs an entry of its own to adapt, so a short vector is extended in the
      // caller's object: {12, 9} with four levels becomes {12, 9, 9, 9}.
      if (thresholds.size() < levelCount) thresholds.resize(levelCount, thresholds.back());
    }
  }

  const bool target = settings.variant == TaskVariant::Target;
  std::vector<LevelBuffer> buffers =
      target ? buildThreeQuarterPyramid(image, levels) : buildLevelPyramid(image, levels);
  // The loops below index buffers by level, so a pyramid with another number of levels ends the
  // call here.
  if (buffers.size() != levelCount) return false;

  std::vector<std::array<float, 2>> scales(levelCount);
  for (std::size_t i = 0; i < levelCount; ++i) scales[i] = levels[i].scaleFactors;
  // Must follow the pyramid build, because the scale factors that weigh the levels are set there.
  const std::vector<int> budgets = levelBudgets(
      scales, settings.totalBudget,
      target ? LevelWeighting::InverseScale : LevelWeighting::InverseAreaWithCoarseBoost);

  if (settings.gradientPairs != nullptr) {
    GradientPairs& pairs = *settings.gradientPairs;
    // Earlier pairs are discarded and new layers made at this pyramid's sizes. The level loop then
    // fills pair i in place.
    pairs.clear();
    pairs.reserve(levelCount);
    for (const LevelBuffer& buffer : buffers) {
      pairs.emplace_back(Layer<short>(buffer.width, buffer.height),
                         Layer<short>(buffer.width, buffer.height));
    }
  }

  // A mask without pixels or with an empty region counts as no mask and is not an error.
  const bool usableMask = settings.mask != nullptr && settings.mask->parentData != nullptr &&
                          settings.mask->regionWidth > 0 && settings.mask->regionHeight > 0;
  const int width0 = image.width;
  const int height0 = image.height;
  std::vector<LevelResult> results(levelCount);

  for (std::size_t i = 0; i < levelCount; ++i) {
    const LevelBuffer& level = buffers[i];
    const int W = level.width;
    const int H = level.height;
    const float sx = levels[i].scaleFactors[0];
    const float sy = levels[i].scaleFactors[1];
    const int pixelCount = W * H;
    LevelResult& result = results[i];
    result.sx = sx;
    result.sy = sy;

    auto blurred = std::make_shared<Buffer<unsigned char>>(pixelCount);
    if (pixelCount > 0) blurLevel(level.data, blurred->data, W, H);

    // The mask as this level reads it.
    std::unique_ptr<LevelMaskView> levelMask;
    const BaseLayer<unsigned char>* mask = nullptr;
    if (usableMask) {
      // The plain target variant masks level 0 only, through the caller's own view, and leaves
      // coarser levels unmasked. The other cases wrap the mask in a view that takes this level's
      // coordinates.
      if (target && !settings.stripMode) {
        if (i == 0) mask = settings.mask;
      } else {
        levelMask = std::make_unique<LevelMaskView>(*settings.mask, sx, sy);
        // A borrowed pointer: levelMask owns the view and lives until the end of this level's
        // iteration.
        mask = levelMask.get();
      }
    }
    // The target variant always uses the rule that keeps mask bytes below 32 or above 223.
    const bool maskKeepsNonZero = target ? false : settings.maskKeepsNonZero;
    const int threshold =
        settings.fastThresholds != nullptr ? (*settings.fastThresholds)[i] : kFixedFastThreshold;
    const int radius = perLevel(*settings.nmsRadius, i);
    const int levelBudget = budgets[i];
    // A positive total whose share for this level rounds to 0 gives the level no points; a
    // total of 0 or less places no limit.
    const bool limited = settings.totalBudget > 0;
    const bool select = !limited || levelBudget > 0;

    // One 16-bit value per pixel, as the detector requires; that is room for half as many corners.
    auto corners = std::make_shared<Buffer<unsigned short>>(pixelCount);
    auto scores = std::make_shared<Buffer<float>>(pixelCount);
    // Strips can overlap because the detector snaps side margins to multiples of 8, so one corner
    // may be kept twice. For a 640-pixel image at level 2 (W = 360), strip 0 has right margin 300
    // - 20 = 280 and scans to column 59, while strip 1 has left margin 59 - 20 = 39, snapped to
    // 32, and starts at 52.
    const int selectedRoom = settings.stripMode ? 2 * pixelCount : pixelCount;
    auto selected = std::make_shared<Buffer<unsigned short>>(selectedRoom);
    int selectedCount = 0;
    int detected = 0;

    if (target && settings.stripMode) {
      // In level-0 pixels, rounded down: 640 gives 106, so the strips end at column 636. The last
      // four columns lie in the detector's border anyway.
      const int stripWidth = width0 / kStripCount;
      for (int strip = 0; strip < kStripCount; ++strip) {
        Margins margins;
        margins.left = truncToInt(static_cast<float>(strip * stripWidth) / sx);
        margins.right =
            truncToInt(static_cast<float>(W) - static_cast<float>((strip + 1) * stripWidth) / sx);
        margins.top = 0;
        // The scale factor is height0 / H, so this comes to 0 up to rounding and the strips span
        // the full height.
        margins.bottom = truncToInt(static_cast<float>(H) - static_cast<float>(height0) / sy);
        // On levels 0 and 1 the detector's border comes on top of the margin, so the search begins
        // 20 pixels inside the strip. From level 2 on, where strips are narrow, the border is
        // taken out of the margin: 36 becomes 16 and the scan starts at 16 + 20 = 36.
        if (i >= 2) {
          margins.left = lessDetectorBorder(margins.left);
          margins.right = lessDetectorBorder(margins.right);
          margins.bottom = lessDetectorBorder(margins.bottom);
        }
        const int budget = limited ? stripBudget(levelBudget, strip) : 0;
        // A strip whose share is 0 must be skipped, since a budget of 0 would mean no limit to the
        // selection. With no limit in force, 0 is passed on purpose.
        const bool selectStrip = select && (!limited || budget > 0);
        detected += detectAndSelect(blurred->data, corners->data, scores->data, selected->data,
                                    selectedCount, kFixedFastThreshold, W, H, margins, mask,
                                    maskKeepsNonZero, radius, selectStrip, budget);
      }
    } else {
      Margins margins;
      // Tracking searches the whole of level 2 and coarser levels, so the border correction below
      // is reached only by the other variants.
      const bool useRegion =
          settings.region != nullptr && (settings.variant != TaskVariant::Tracking || i < 2);
      if (useRegion) {
        margins = regionMargins(*settings.region, W, H, sx, sy);
        if (i >= 2) {
          margins.left = lessDetectorBorder(margins.left);
          margins.right = lessDetectorBorder(margins.right);
          margins.top = lessDetectorBorder(margins.top);
          margins.bottom = lessDetectorBorder(margins.bottom);
        }
      }
      detected = detectAndSelect(blurred->data, corners->data, scores->data, selected->data,
                                 selectedCount, threshold, W, H, margins, mask, maskKeepsNonZero,
                                 radius, select, limited ? levelBudget : 0);
    }

    const int count = selectedCount;
    result.count = count;
    result.angles = std::make_shared<Buffer<float>>(count);
    result.responses = std::make_shared<Buffer<float>>(count);
    result.positions = std::make_shared<Buffer<short>>(2 * count);
    result.descriptors = std::make_shared<Buffer<unsigned char>>(32 * count);
    // The target variant ignores the rounding choice and uses describeCorners.
    const bool halfUp = !target && settings.halfUpRounding;
    (halfUp ? describeCornersHalfUp : describeCorners)(
        blurred->data, scores->data, result.responses->data, selected->data, result.positions->data,
        result.descriptors->data, result.angles->data, count, sx, sy, W);

    if (settings.gradientPairs != nullptr) {
      auto& pair = (*settings.gradientPairs)[i];
      // Gradients come from the blurred level, including the border pixels that blurLevel copied
      // from the unblurred one.
      scharr3x3(blurred->data, pair.first.data, pair.second.data, W, H);
    }
    // Done after detection, so the new value first acts in a later call. It judges the detector's
    // raw count, not the number of corners kept.
    if (settings.fastThresholds != nullptr) {
      int& levelThreshold = (*settings.fastThresholds)[i];
      levelThreshold =
          adaptFastThreshold(levelThreshold, detected, levelBudget, settings.wideThresholdRange);
    }
  }

  // Output assembly: level 0 first, selection order within a level.
  int total = 0;
  for (const LevelResult& result : results) total += result.count;
  points.resize(static_cast<std::size_t>(total));
  // The rows are written in place only when nobody else holds the caller's buffer: a copy of
  // an earlier frame's descriptors kept elsewhere must not change under its holder.
  if (descriptors.useCount() > 1) descriptors = Layer<unsigned char>();
  // One 32-byte row per point. The total had to be known first so that the rows can be written
  // straight into place.
  descriptors.assign(32, total, nullptr, 0, velmar::BufferType::Grey);
  // Runs on across levels, which keeps point k and descriptor row k together.
  int k = 0;
  for (std::size_t i = 0; i < levelCount; ++i) {
    const LevelResult& result = results[i];
    // Shifts a point towards the middle of the level-0 area its pixel covers, in whole pixels: a
    // factor of 4 adds 2, while factors below 2 add nothing.
    const float offsetX = std::trunc(result.sx * 0.5f);
    const float offsetY = std::trunc(result.sy * 0.5f);
    for (int n = 0; n < result.count; ++n, ++k) {
      InterestPoint point;
      point.coordsPixel = {offsetX + static_cast<float>(result.positions->data[2 * n]),
                           offsetY + static_cast<float>(result.positions->data[2 * n + 1])};
      point.level = static_cast<int32_t>(i);
      point.size = 0.0;
      point.angle = result.angles->data[n];
      point.response = result.responses->data[n];
      points[static_cast<std::size_t>(k)] = point;
      std::memcpy(descriptors.row(k),
                  result.descriptors->data + 32 * static_cast<std::ptrdiff_t>(n), 32);
    }
  }

  // Level images: task 12 assigns its own pyramid (level 0 a copy of the input); task 13 gives
  // level 0 the input's pixels when it holds other ones.
  if (target) {
    for (std::size_t i = 0; i < levelCount; ++i) {
      levels[i].im.assign(buffers[i].width, buffers[i].height, buffers[i].data, 0,
                          velmar::BufferType::Grey);
    }
  } else if (settings.variant == TaskVariant::Tracking && levelCount > 0 &&
             levels[0].im.data != buffers[0].data) {
    levels[0].im.assign(buffers[0].width, buffers[0].height, buffers[0].data, 0,
                        velmar::BufferType::Grey);
  }
  return true;
}

}  // namespace

std::vector<int> levelBudgets(const std::vector<std::array<float, 2>>& scaleFactors,
                              int totalBudget, LevelWeighting weighting) {
  const std::size_t levelCount = scaleFactors.size();
  std::vector<float> weights(levelCount);
  float sum = 0.0f;
  for (std::size_t i = 0; i < levelCount; ++i) {
    // The two axes are averaged, because rounded level sizes can make their factors differ a
    // little.
    const float scaleSum = scaleFactors[i][0] + scaleFactors[i][1];
    const double inverse = 1.0 / (static_cast<double>(scaleSum) * 0.5);
    double weight = inverse;
    if (weighting == LevelWeighting::InverseAreaWithCoarseBoost) {
      weight = inverse * inverse;
      // Boosts the coarser half of the levels. With five levels the bound is 2.5, so levels 3 and
      // 4 gain; with a single level the bound is 0.5 and nothing changes.
      if (static_cast<double>(i) >= static_cast<double>(levelCount) * 0.5) weight *= 5.0;
    }
    weights[i] = static_cast<float>(weight);
    sum += weights[i];
  }
  std::vector<int> budgets(levelCount);
  const float total = static_cast<float>(totalBudget);
  for (std::size_t i = 0; i < levelCount; ++i) {
    const float share = weights[i] / sum * total;
    // Weights that sum to 0 or contain NaN, as an empty image can produce, make the share
    // non-finite. It then becomes 0 rather than an arbitrary int.
    budgets[i] = std::isfinite(share) ? truncToInt(std::nearbyint(share)) : 0;
  }
  return budgets;
}

// Steers the detector towards fifteen raw corners per budgeted point, one step per call. For a
// budget of 100 the target is 1500: fewer than 1350 lowers the threshold, more than 1650 raises
// it, and counts in between leave it alone so that it does not swing back and forth.
int adaptFastThreshold(int threshold, int detected, int levelBudget, bool wideThresholdRange) {
  const float target = static_cast<float>(15 * static_cast<long long>(levelBudget));
  const float found = static_cast<float>(detected);
  if (target * 0.9f > found) {
    --threshold;
  } else if (found > target * 1.1f) {
    ++threshold;
  }
  // The clamp applies even when no step was taken, so a starting value outside the range is pulled
  // in on the first call.
  return wideThresholdRange ? std::clamp(threshold, 2, 100) : std::clamp(threshold, 6, 70);
}

// Hands the remainder to the first strips so the shares add up to the level's budget: 20 becomes
// 4, 4, 3, 3, 3, 3.
int stripBudget(int levelBudget, int strip) {
  return levelBudget / kStripCount + (strip < levelBudget % kStripCount ? 1 : 0);
}

// Lets detectFast9 read the mask with a level's own coordinates. It points into the mask's parent
// and owns nothing, so the parent must outlive it. Level and view scales are multiplied once here;
// pixelAddress then needs one multiplication per axis.
LevelMaskView::LevelMaskView(const ScaledSubImage<unsigned char>& mask, float levelScaleX,
                             float levelScaleY)
    : scaleX(mask.scale * levelScaleX), scaleY(mask.scale * levelScaleY) {
  // The readable area is the view's size scaled to parent pixels, cut to the mask's region.
  regionWidth = std::min(truncToInt(static_cast<float>(mask.viewWidth) * scaleX), mask.regionWidth);
  regionHeight =
      std::min(truncToInt(static_cast<float>(mask.viewHeight) * scaleY), mask.regionHeight);
  // At least one pixel must remain, because pixelAddress clamps to 0 .. regionWidth - 1 and a
  // clamp needs its upper bound not to be below its lower one.
  regionWidth = std::max(regionWidth, 1);
  regionHeight = std::max(regionHeight, 1);
  width = mask.viewWidth;
  height = mask.viewHeight;
  // Rows are stepped in the parent, so its stride applies even though width and height are those
  // of the view.
  stride = mask.stride;
  channels = 1;
  bufferType = velmar::BufferType::Grey;
  // The origin stays where the caller's view put it (scaled by the view's own scale only):
  // scaling it by the level's factors too would move the covered region off the parent.
  const int column = std::clamp(truncToInt(static_cast<float>(mask.originX) * mask.scale), 0,
                                std::max(mask.regionWidth, 1) - 1);
  const int row = std::clamp(truncToInt(static_cast<float>(mask.originY) * mask.scale), 0,
                             std::max(mask.regionHeight, 1) - 1);
  // Points at the view's origin, so pixelAddress counts columns and rows from there.
  data = mask.parentData + static_cast<std::ptrdiff_t>(row) * stride + column;
}

// With a mask scale of 1 and a level factor of 2, level pixel (30, 10) reads mask pixel (60, 20).
// Coordinates past the area repeat its edge pixel, so rounding at the level's edge cannot step
// outside it.
const unsigned char* LevelMaskView::pixelAddress(int x, int y) const {
  const int column = std::clamp(truncToInt(static_cast<float>(x) * scaleX), 0, regionWidth - 1);
  const int row = std::clamp(truncToInt(static_cast<float>(y) * scaleY), 0, regionHeight - 1);
  return data + static_cast<std::ptrdiff_t>(row) * stride + column;
}

unsigned char* LevelMaskView::pixelAddress(int x, int y) {
  // as_const picks the const overload; without it this function would call itself without end.
  return const_cast<unsigned char*>(std::as_const(*this).pixelAddress(x, y));
}

// The only variant that hands over fastThresholds. The vector is extended and updated in place, so
// passing the same one for successive images lets each level's threshold settle.
bool extractFrameFeatures(bool wideThresholdRange, BaseLayer<unsigned char>& image,
                          std::vector<Level>& levels, std::vector<InterestPoint>& points,
                          Layer<unsigned char>& descriptors, std::vector<int>& nmsRadius,
                          std::vector<int>& fastThresholds, int totalBudget, const Region* region,
                          ScaledSubImage<unsigned char>* mask, bool maskKeepsNonZero,
                          bool halfUpRounding) {
  Settings settings;
  settings.variant = TaskVariant::Frame;
  settings.wideThresholdRange = wideThresholdRange;
  settings.nmsRadius = &nmsRadius;
  settings.fastThresholds = &fastThresholds;
  settings.totalBudget = totalBudget;
  settings.region = region;
  settings.mask = mask;
  settings.maskKeepsNonZero = maskKeepsNonZero;
  settings.halfUpRounding = halfUpRounding;
  return extract(settings, image, levels, points, descriptors);
}

// Leaves the threshold vector, rounding choice and mask rule at their defaults, so detection uses
// the fixed threshold. In strip mode the region has no effect.
bool extractTargetFeatures(bool stripMode, BaseLayer<unsigned char>& image,
                           std::vector<Level>& levels, std::vector<InterestPoint>& points,
                           Layer<unsigned char>& descriptors, const std::vector<int>& nmsRadius,
                           int totalBudget, const Region* region,
                           ScaledSubImage<unsigned char>* mask) {
  Settings settings;
  settings.variant = TaskVariant::Target;
  settings.stripMode = stripMode;
  settings.nmsRadius = &nmsRadius;
  settings.totalBudget = totalBudget;
  settings.region = region;
  settings.mask = mask;
  return extract(settings, image, levels, points, descriptors);
}

// Uses the fixed threshold as well, and fills gradientPairs with one pair of layers per level,
// replacing what was there.
bool extractTrackingFeatures(BaseLayer<unsigned char>& image, std::vector<Level>& levels,
                             std::vector<InterestPoint>& points, Layer<unsigned char>& descriptors,
                             const std::vector<int>& nmsRadius, int totalBudget,
                             GradientPairs& gradientPairs, const Region* region,
                             ScaledSubImage<unsigned char>* mask, bool maskKeepsNonZero,
                             bool halfUpRounding) {
  Settings settings;
  settings.variant = TaskVariant::Tracking;
  settings.nmsRadius = &nmsRadius;
  settings.totalBudget = totalBudget;
  settings.gradientPairs = &gradientPairs;
  settings.region = region;
  settings.mask = mask;
  settings.maskKeepsNonZero = maskKeepsNonZero;
  settings.halfUpRounding = halfUpRounding;
  return extract(settings, image, levels, points, descriptors);
}

namespace {

using FrameTaskArgs = std::function<bool(bool, BaseLayer<unsigned char>&, std::vector<Level>&,
                                         std::vector<InterestPoint>&, Layer<unsigned char>&,
                                         std::vector<int>&, std::vector<int>&, int, const Region*,
                                         ScaledSubImage<unsigned char>*, bool, bool)>;
using TargetTaskArgs = std::function<bool(
    bool, BaseLayer<unsigned char>&, std::vector<Level>&, std::vector<InterestPoint>&,
    Layer<unsigned char>&, std::vector<int>&, int, const Region*, ScaledSubImage<unsigned char>*)>;
using TrackingTaskArgs =
    std::function<bool(BaseLayer<unsigned char>&, std::vector<Level>&, std::vector<InterestPoint>&,
                       Layer<unsigned char>&, std::vector<int>, int, GradientPairs&, const Region*,
                       ScaledSubImage<unsigned char>*, bool, bool)>;

}  // namespace

// Tasks 11 and 12 are registered here beside 13: the pyramid's registration hook (task 14)
// lives with the pyramid kernel.
void registerTrackingFeatureTask(ComputeEngine& engine) {
  // The type list is repeated in the runTask call of detectInterestPoints, down to references and
  // const. Change the two together.
  engine.registerTask<bool, BaseLayer<unsigned char>&, std::vector<Level>&,
                      std::vector<InterestPoint>&, Layer<unsigned char>&, std::vector<int>&,
                      std::vector<int>&, int, const Region*, ScaledSubImage<unsigned char>*, bool,
                      bool>(TaskId::DetectInterestPoints, ComputeEngine::kDefaultImplementation,
                            FrameTaskArgs(extractFrameFeatures));
  engine.registerTask<bool, BaseLayer<unsigned char>&, std::vector<Level>&,
                      std::vector<InterestPoint>&, Layer<unsigned char>&, std::vector<int>&, int,
                      const Region*, ScaledSubImage<unsigned char>*>(
      TaskId::DetectTargetInterestPoints, ComputeEngine::kDefaultImplementation,
      TargetTaskArgs([](bool stripMode, BaseLayer<unsigned char>& image, std::vector<Level>& levels,
                        std::vector<InterestPoint>& points, Layer<unsigned char>& descriptors,
                        std::vector<int>& nmsRadius, int totalBudget, const Region* region,
                        ScaledSubImage<unsigned char>* mask) {
        return extractTargetFeatures(stripMode, image, levels, points, descriptors, nmsRadius,
                                     totalBudget, region, mask);
      }));
  // Here the radii travel by value, unlike in the other two tasks, and
  // detectTrackingInterestPoints names the same type.
  engine.registerTask<BaseLayer<unsigned char>&, std::vector<Level>&, std::vector<InterestPoint>&,
                      Layer<unsigned char>&, std::vector<int>, int, GradientPairs&, const Region*,
                      ScaledSubImage<unsigned char>*, bool, bool>(
      TaskId::DetectTrackingInterestPoints, ComputeEngine::kDefaultImplementation,
      TrackingTaskArgs([](BaseLayer<unsigned char>& image, std::vector<Level>& levels,
                          std::vector<InterestPoint>& points, Layer<unsigned char>& descriptors,
                          std::vector<int> nmsRadius, int totalBudget, GradientPairs& gradientPairs,
                          const Region* region, ScaledSubImage<unsigned char>* mask,
                          bool maskKeepsNonZero, bool halfUpRounding) {
        return extractTrackingFeatures(image, levels, points, descriptors, nmsRadius, totalBudget,
                                       gradientPairs, region, mask, maskKeepsNonZero,
                                       halfUpRounding);
      }));
}

// runKind is passed on to the engine to choose the implementation; the one registered here is
// kDefaultImplementation. The result is that of the task, false when the input was rejected.
bool detectInterestPoints(bool wideThresholdRange, BaseLayer<unsigned char>& image,
                          std::vector<Level>& levels, std::vector<InterestPoint>& points,
                          Layer<unsigned char>& descriptors, std::vector<int>& nmsRadius,
                          std::vector<int>& fastThresholds, int totalBudget, const Region* region,
                          ScaledSubImage<unsigned char>* mask, int runKind, bool maskKeepsNonZero,
                          bool halfUpRounding) {
  return ComputeEngine::instance()
      ->runTask<bool, BaseLayer<unsigned char>&, std::vector<Level>&, std::vector<InterestPoint>&,
                Layer<unsigned char>&, std::vector<int>&, std::vector<int>&, int, const Region*,
                ScaledSubImage<unsigned char>*, bool, bool>(
          TaskId::DetectInterestPoints, runKind, wideThresholdRange, image, levels, points,
          descriptors, nmsRadius, fastThresholds, totalBudget, region, mask, maskKeepsNonZero,
          halfUpRounding);
}

bool detectTargetInterestPoints(bool stripMode, BaseLayer<unsigned char>& image,
                                std::vector<Level>& levels, std::vector<InterestPoint>& points,
                                Layer<unsigned char>& descriptors, std::vector<int>& nmsRadius,
                                int totalBudget, const Region* region,
                                ScaledSubImage<unsigned char>* mask, int runKind) {
  return ComputeEngine::instance()
      ->runTask<bool, BaseLayer<unsigned char>&, std::vector<Level>&, std::vector<InterestPoint>&,
                Layer<unsigned char>&, std::vector<int>&, int, const Region*,
                ScaledSubImage<unsigned char>*>(TaskId::DetectTargetInterestPoints, runKind,
                                                stripMode, image, levels, points, descriptors,
                                                nmsRadius, totalBudget, region, mask);
}

// Takes no runKind and asks for the default implementation each time. The radii are the function's
// own copy, so they can be moved into the call.
bool detectTrackingInterestPoints(BaseLayer<unsigned char>& image, std::vector<Level>& levels,
                                  std::vector<InterestPoint>& points,
                                  Layer<unsigned char>& descriptors, std::vector<int> nmsRadius,
                                  int totalBudget, GradientPairs& gradientPairs,
                                  const Region* region, ScaledSubImage<unsigned char>* mask,
                                  bool maskKeepsNonZero, bool halfUpRounding) {
  return ComputeEngine::instance()
      ->runTask<BaseLayer<unsigned char>&, std::vector<Level>&, std::vector<InterestPoint>&,
                Layer<unsigned char>&, std::vector<int>, int, GradientPairs&, const Region*,
                ScaledSubImage<unsigned char>*, bool, bool>(
          TaskId::DetectTrackingInterestPoints, ComputeEngine::kDefaultImplementation, image,
          levels, points, descriptors, std::move(nmsRadius), totalBudget, gradientPairs, region,
          mask, maskKeepsNonZero, halfUpRounding);
}

}  // namespace cmp
