/*
 * Turns key points into BRISK descriptors by sampling a precomputed pattern around each one and
 * comparing the samples. The public compute methods share one path: drop key points too near the
 * border, build a packed frame with its integral image, sort the visiting order, then orient and
 * describe. The scale index found during the border check is kept in per-thread scratch and reused
 * for sampling. Key points are changed in place, both by removal and by the angles written to
 * them.
 */
#include "engine/features/brisk_descriptor_extractor.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>

#include "engine/features/brisk_kernels.h"

namespace briskyBusiness {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kMaxPoints = BriskPattern::kMaxPoints;

// Per-thread scratch reused across frames: the extractor itself is shared between threads.
struct Scratch {
  std::vector<unsigned char> packed;
  std::vector<uint32_t> integral;
  std::vector<int> scales;
  // scales and order both refer to the key point list after border removal, so they are valid only
  // until that list changes.
  std::vector<uint32_t> order;
};

// Key point indices by row, then column: neighbouring key points share cache lines of the
// image and its integral image. Results are still written in key point order.
const std::vector<uint32_t>& visitingOrder(const std::vector<velmar::InterestPoint>& keypoints,
                                           Scratch& scratch) {
  scratch.order.resize(keypoints.size());
  for (std::size_t k = 0; k < keypoints.size(); ++k) scratch.order[k] = static_cast<uint32_t>(k);
  std::sort(scratch.order.begin(), scratch.order.end(), [&keypoints](uint32_t a, uint32_t b) {
    const float ya = keypoints[a].coordsPixel[1], yb = keypoints[b].coordsPixel[1];
    // Equal rows fall back to the index, because std::sort is not stable and would otherwise leave
    // their order open. NaN rows would break the ordering, but the border check has already
    // dropped them.
    if (ya != yb) return ya < yb;
    return a < b;
  });
  return scratch.order;
}

Scratch& threadScratch() {
  // The compute methods on one thread share this object whichever extractor they belong to, so
  // each call overwrites what the last one left.
  thread_local Scratch scratch;
  return scratch;
}

BriskFrame prepareFrame(const velmar::BaseLayer<unsigned char>& image, Scratch& scratch) {
  BriskFrame frame;
  frame.width = std::max(0, image.width);
  frame.height = std::max(0, image.height);
  // The integral image has one extra row and column. Its entry count must fit an int: a 50000 by
  // 50000 image needs about 2.5 billion entries and throws before anything is allocated.
  const std::size_t integralCount =
      static_cast<std::size_t>(frame.width + 1) * static_cast<std::size_t>(frame.height + 1);
  if (integralCount > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::bad_alloc();
  }
  if (frame.width == 0 || frame.height == 0 || image.data == nullptr) {
    // Zeroing both sides keeps the frame consistent and shrinks the integral image to a single
    // entry.
    frame.width = frame.height = 0;
  } else if (image.channels == 1 && image.stride == image.width) {
    // Rows that are already packed are used in place, so the frame is valid only as long as the
    // caller's image. The copying branch and the integral image live in scratch until the next
    // call on this thread.
    frame.pixels = image.data;
  } else {
    // Strided or multi-channel input: read the first channel row by row.
    scratch.packed.resize(static_cast<std::size_t>(frame.width) * frame.height);
    unsigned char* out = scratch.packed.data();
    for (int y = 0; y < frame.height; ++y) {
      for (int x = 0; x < frame.width; ++x) *out++ = *image.pixelAddress(x, y);
    }
    frame.pixels = scratch.packed.data();
  }
  scratch.integral.resize(static_cast<std::size_t>(frame.width + 1) * (frame.height + 1));
  briskIntegralImageSse2(frame.pixels, frame.width, frame.height, scratch.integral.data());
  frame.integral = scratch.integral.data();
  return frame;
}

// Sets the key point's angle from the long-pair gradient; returns its rotation index.
int orient(const BriskFrame& f, const BriskPattern& pattern, velmar::InterestPoint& kp, int scale) {
  alignas(16) int32_t values[kMaxPoints];
  sampleBriskPatternSse2(f, pattern, kp.coordsPixel[0], kp.coordsPixel[1], scale, 0, values);
  int32_t gx, gy;
  briskGradientSse2(pattern, values, gx, gy);
  const float radians = std::atan2(static_cast<float>(gy), static_cast<float>(gx));
  kp.angle = static_cast<double>(radians) * 180.0 / kPi;
  return BriskDescriptorExtractor::rotationIndex(kp.angle);
}

void describe(const BriskFrame& f, const BriskPattern& pattern, const velmar::InterestPoint& kp,
              int scale, int rotation, unsigned char* out) {
  alignas(16) int32_t values[kMaxPoints];
  sampleBriskPatternSse2(f, pattern, kp.coordsPixel[0], kp.coordsPixel[1], scale, rotation, values);
  packBriskBitsSse2(pattern, values, out);
}

// Orientation and descriptor of every key point, visited in scratch.order, into rowOf(k).
// The orientation runs one key point ahead of the descriptor, so that the rotated pattern the
// descriptor reads is fetched while the previous descriptor is computed.
template <typename RowOf>
void describeAll(const BriskFrame& f, const BriskPattern& pattern, bool rotationInvariant,
                 std::vector<velmar::InterestPoint>& keypoints, const Scratch& scratch,
                 RowOf rowOf) {
  const std::vector<uint32_t>& order = scratch.order;
  const std::vector<int>& scales = scratch.scales;
  // Writes the key point's angle as a side effect. Without rotation invariance the angle is left
  // as it was and rotation 0 is used.
  const auto orientation = [&](uint32_t k) {
    return rotationInvariant ? orient(f, pattern, keypoints[k], scales[k]) : 0;
  };
  int nextRotation = order.empty() ? 0 : orientation(order[0]);
  for (std::size_t n = 0; n < order.size(); ++n) {
    const uint32_t k = order[n];
    // Taken before nextRotation is overwritten with the rotation of the following key point.
    const int rotation = nextRotation;
    if (n + 1 < order.size()) {
      const uint32_t next = order[n + 1];
      nextRotation = orientation(next);
      prefetchBriskPattern(pattern, scales[next], nextRotation);
    }
    describe(f, pattern, keypoints[k], scales[k], rotation, rowOf(k));
  }
}

// log2(20) / 48 steps: scale indices per octave of key point size.
float scaleIndexFactor() {
  // About 11.1 indices for each doubling of size, as log2(20) is about 4.32.
  static const float factor =
      48.0f / static_cast<float>(static_cast<float>(std::log(20.0) / 0.6931472));
  return factor;
}

}  // namespace

BriskDescriptorExtractor::BriskDescriptorExtractor(bool rotationInvariant, bool scaleInvariant,
                                                   float patternScale)
    : rotationInvariant(rotationInvariant),
      scaleInvariant(scaleInvariant),
      pattern_(BriskPattern::forScale(patternScale)) {}

BriskDescriptorExtractor::~BriskDescriptorExtractor() = default;

int BriskDescriptorExtractor::scaleIndex(double size) const {
  const double factor = scaleIndexFactor();
  double index;
  if (scaleInvariant) {
    // Size 6 is the base with index 0. Size 12 is one octave up: 11.1 + 0.5 = 11.6, cut to 11.
    index = std::log(size / 6.0) / 0.6931472 * factor + 0.5;
  } else {
    // Without scale invariance each key point gets the same index, as if its size were 14.5: 1.273
    // * 11.1 + 0.5 is about 14.6, so 14.
    index = std::log2(2.4166666666666665) * factor + 0.5;
  }
  // Also maps NaN and -inf (size <= 0) to 0.
  if (!(index >= 0.0)) return 0;
  // Capped before the cast, because converting a double outside the int range is undefined; an
  // infinite size ends up here too.
  if (index >= BriskPattern::kScales) return BriskPattern::kScales - 1;
  return static_cast<int>(index);
}

int BriskDescriptorExtractor::rotationIndex(double angleDegrees) {
  // With 512 rotations, 90 degrees gives 128.5 and index 128, while -90 gives -127.5, which is cut
  // to -127 and folded to 385.
  const double index = angleDegrees * BriskPattern::kRotations / 360.0 + 0.5;
  if (!(std::abs(index) < 1e9)) return 0;  // not an angle
  // Truncation toward zero, then folded into 0..511 (angles of [-180, 180] need one fold).
  int t = static_cast<int>(index) % BriskPattern::kRotations;
  if (t < 0) t += BriskPattern::kRotations;
  return t;
}

// Compacts the list in place, keeping the order of the survivors, and fills scales so that
// scales[k] belongs to the new keypoints[k].
void BriskDescriptorExtractor::removeBorderKeypoints(const velmar::BaseLayer<unsigned char>& image,
                                                     std::vector<velmar::InterestPoint>& keypoints,
                                                     std::vector<int>& scales) const {
  scales.clear();
  const BriskPattern& pattern = *pattern_;
  // A view without pixels keeps nothing.
  const int width = image.data != nullptr ? image.width : 0;
  const int height = image.data != nullptr ? image.height : 0;
  std::size_t kept = 0;
  for (std::size_t k = 0; k < keypoints.size(); ++k) {
    const int scale = scaleIndex(keypoints[k].size);
    const int border = static_cast<int>(pattern.sizeList[scale]);
    const float x = keypoints[k].coordsPixel[0], y = keypoints[k].coordsPixel[1];
    const float low = static_cast<float>(border);
    // The accepted range is half open: with border 10 and width 100, x runs from 10 to just below
    // 90. NaN coordinates fail the comparisons and are dropped, and an image no wider than two
    // borders keeps nothing.
    if (x >= low && x < static_cast<float>(width - border) && y >= low &&
        y < static_cast<float>(height - border)) {
      if (kept != k) keypoints[kept] = keypoints[k];
      ++kept;
      scales.push_back(scale);
    }
  }
  keypoints.erase(keypoints.begin() + static_cast<std::ptrdiff_t>(kept), keypoints.end());
}

int BriskDescriptorExtractor::patternIntensity(const velmar::BaseLayer<unsigned char>& image,
                                               const velmar::Layer<uint32_t>& integral, float x,
                                               float y, uint32_t scale, uint32_t rotation,
                                               uint32_t point) const {
  // Unlike prepareFrame, this copies nothing and ignores the stride, so the image must be
  // single-channel with packed rows, and integral must belong to that same image.
  BriskFrame frame;
  frame.pixels = image.data;
  frame.width = image.width;
  frame.height = image.height;
  frame.integral = integral.data;
  return briskIntensity(frame, x, y, pattern_->point(scale, rotation, point),
                        pattern_->boxWeights(scale, point));
}

void BriskDescriptorExtractor::computeDescriptors(const velmar::BaseLayer<unsigned char>& image,
                                                  std::vector<velmar::InterestPoint>& keypoints,
                                                  velmar::Layer<unsigned char>& descriptors) const {
  Scratch& scratch = threadScratch();
  // Comes first because the number of survivors sets the number of descriptor rows.
  removeBorderKeypoints(image, keypoints, scratch.scales);
  const BriskFrame frame = prepareFrame(image, scratch);
  const BriskPattern& pattern = *pattern_;
  velmar::Layer<unsigned char> result(pattern.descriptorBytes,
                                      static_cast<int32_t>(keypoints.size()), nullptr,
                                      velmar::BufferType::Grey);
  // The rows are filled through result after this assignment, so descriptors has to share its
  // buffer.
  descriptors = result;
  visitingOrder(keypoints, scratch);
  describeAll(frame, pattern, rotationInvariant, keypoints, scratch,
              [&result](uint32_t k) { return result.row(static_cast<int32_t>(k)); });
}

void BriskDescriptorExtractor::computeFeaturePoints(
    const velmar::BaseLayer<unsigned char>& image, std::vector<velmar::InterestPoint>& keypoints,
    std::vector<velmar::FeaturePoint>& features) const {
  Scratch& scratch = threadScratch();
  removeBorderKeypoints(image, keypoints, scratch.scales);
  const BriskFrame frame = prepareFrame(image, scratch);
  const BriskPattern& pattern = *pattern_;
  const std::size_t first = features.size();
  // New features are appended and earlier ones stay. The full resize happens before describing, so
  // the descriptor pointers handed out later do not move. With 5 features present, key point 2
  // goes to entry 7.
  features.resize(first + keypoints.size(), velmar::FeaturePoint(pattern.descriptorBytes));
  visitingOrder(keypoints, scratch);
  describeAll(frame, pattern, rotationInvariant, keypoints, scratch,
              [&](uint32_t k) { return features[first + k].descriptor.data(); });
}

void BriskDescriptorExtractor::computeOrientations(
    const velmar::BaseLayer<unsigned char>& image,
    std::vector<velmar::InterestPoint>& keypoints) const {
  Scratch& scratch = threadScratch();
  removeBorderKeypoints(image, keypoints, scratch.scales);
  const BriskFrame frame = prepareFrame(image, scratch);
  for (const uint32_t k : visitingOrder(keypoints, scratch)) {
    // Computes the angle regardless of rotationInvariant; the returned rotation index is not
    // needed here.
    orient(frame, *pattern_, keypoints[k], scratch.scales[k]);
  }
}

}  // namespace briskyBusiness
