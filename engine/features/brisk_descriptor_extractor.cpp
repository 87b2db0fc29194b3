#include "engine/features/brisk_descriptor_extractor.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>

#include "engine/foundation/image/bordered_integral_image.h"

namespace briskyBusiness {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kMaxPoints = 64;  // pattern points per key point (60 at every scale)

// A packed grey image with its zero-bordered integral image, (width + 1) x (height + 1).
struct GreyFrame {
  const unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  const uint32_t* integral = nullptr;
};

// Per-thread scratch reused across frames: the extractor itself is shared between threads.
struct Scratch {
  std::vector<unsigned char> packed;
  std::vector<uint32_t> integral;
  std::vector<int> scales;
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
    if (ya != yb) return ya < yb;
    return a < b;
  });
  return scratch.order;
}

Scratch& threadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

GreyFrame prepareFrame(const velmar::BaseLayer<unsigned char>& image, Scratch& scratch) {
  GreyFrame frame;
  frame.width = std::max(0, image.width);
  frame.height = std::max(0, image.height);
  const std::size_t integralCount =
      static_cast<std::size_t>(frame.width + 1) * static_cast<std::size_t>(frame.height + 1);
  if (integralCount > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::bad_alloc();
  }
  if (frame.width == 0 || frame.height == 0 || image.data == nullptr) {
    frame.width = frame.height = 0;
  } else if (image.channels == 1 && image.stride == image.width) {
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
  velmar::computeIntegralImage(scratch.integral.data(), frame.pixels, frame.width + 1,
                               static_cast<int>(scratch.integral.size()));
  frame.integral = scratch.integral.data();
  return frame;
}

// Sum of the pixels in columns x0..x1 and rows y0..y1 (inclusive), from the integral image.
inline int32_t boxSum(const GreyFrame& f, int x0, int y0, int x1, int y1) {
  const std::ptrdiff_t stride = f.width + 1;
  const uint32_t* top = f.integral + static_cast<std::ptrdiff_t>(y0) * stride;
  const uint32_t* bottom = f.integral + static_cast<std::ptrdiff_t>(y1 + 1) * stride;
  return static_cast<int32_t>(bottom[x1 + 1] - bottom[x0] - top[x1 + 1] + top[x0]);
}

// Smoothed intensity x 1024 of pattern point q, with box constants w, around (kx, ky).
[[gnu::always_inline]] inline int intensity(const GreyFrame& f, float kx, float ky,
                                            const BriskPattern::PatternPoint& q,
                                            const BriskPattern::BoxWeights& weights) {
  const float xf = q.x + kx;
  const float yf = q.y + ky;
  const float sigma = q.sigma;
  const unsigned char* pixels = f.pixels;
  const std::ptrdiff_t w = f.width;

  if (sigma < 0.5f) {
    // Bilinear interpolation.
    const int x = static_cast<int>(xf);
    const int y = static_cast<int>(yf);
    const int rx = static_cast<int>((xf - static_cast<float>(x)) * 1024);
    const int ry = static_cast<int>((yf - static_cast<float>(y)) * 1024);
    const int rx1 = 1024 - rx, ry1 = 1024 - ry;
    const unsigned char* p = pixels + y * w + x;
    return (rx1 * ry1 * p[0] + rx * ry1 * p[1] + (rx1 * p[w] + rx * p[w + 1]) * ry + 512) >> 10;
  }

  // Box of side 2 sigma with fractional border coverage; scaling = 2^22 / area and
  // scaling2 = scaling * area / 1024 depend on sigma only and come precomputed.
  const int scaling = weights.scaling;
  const float x1 = xf - sigma, x2 = xf + sigma;
  const float y1 = yf - sigma, y2 = yf + sigma;
  const int xL = static_cast<int>(x1 + 0.5);
  const int xR = static_cast<int>(x2 + 0.5);
  const int yT = static_cast<int>(y1 + 0.5);
  const int yB = static_cast<int>(y2 + 0.5);
  const float cxL = static_cast<float>((static_cast<float>(xL) - x1) + 0.5);
  const float cyT = static_cast<float>((static_cast<float>(yT) - y1) + 0.5);
  const float cxR = static_cast<float>(x2 - static_cast<float>(xR) + 0.5);
  const float cyB = static_cast<float>(y2 - static_cast<float>(yB) + 0.5);
  const int dx = xR - xL - 1;
  const int dy = yB - yT - 1;
  const float scalingF = static_cast<float>(scaling);
  const int A = static_cast<int>(cyT * cxL * scalingF);
  const int B = static_cast<int>(cxR * cyT * scalingF);
  const int C = static_cast<int>(cyB * cxR * scalingF);
  const int D = static_cast<int>(cyB * cxL * scalingF);
  const int edgeLeft = static_cast<int>(scalingF * cxL);
  const int edgeTop = static_cast<int>(scalingF * cyT);
  const int edgeRight = static_cast<int>(scalingF * cxR);
  const int edgeBottom = static_cast<int>(scalingF * cyB);

  int32_t sum;
  if (dx + dy > 2) {
    // The lower corners are sampled one row up and one column right of the box corners,
    // (xR + 1, yB - 1) and (xL + 1, yB - 1): stored descriptors depend on it. Rows are
    // packed, so (width, y) is the first pixel of row y + 1, still inside the image.
    const unsigned char* lowerRow = pixels + static_cast<std::ptrdiff_t>(yB - 1) * w;
    sum = A * pixels[yT * w + xL] + B * pixels[yT * w + xR] + C * lowerRow[xR + 1] +
          D * lowerRow[xL + 1];
    sum += edgeTop * boxSum(f, xL + 1, yT, xR - 1, yT);
    sum += edgeBottom * boxSum(f, xL + 1, yB, xR - 1, yB);
    sum += edgeLeft * boxSum(f, xL, yT + 1, xL, yB - 1);
    sum += edgeRight * boxSum(f, xR, yT + 1, xR, yB - 1);
    sum += scaling * boxSum(f, xL + 1, yT + 1, xR - 1, yB - 1);
  } else {
    const unsigned char* row = pixels + yT * w;
    sum = A * row[xL];
    for (int x = xL + 1; x < xR; ++x) sum += edgeTop * row[x];
    sum += B * row[xR];
    for (int y = yT + 1; y < yB; ++y) {
      row = pixels + y * w;
      sum += edgeLeft * row[xL];
      for (int x = xL + 1; x < xR; ++x) sum += scaling * row[x];
      sum += edgeRight * row[xR];
    }
    row = pixels + yB * w;
    sum += D * row[xL];
    for (int x = xL + 1; x < xR; ++x) sum += edgeBottom * row[x];
    sum += C * row[xR];
  }
  // sum is a non-negative weighted pixel sum below 2^31.
  return weights.divide(sum + weights.scaling2 / 2);
}

void sampleAll(const GreyFrame& f, const BriskPattern& pattern, const velmar::InterestPoint& kp,
               int scale, int rotation, int* values) {
  const float kx = kp.coordsPixel[0], ky = kp.coordsPixel[1];
  const BriskPattern::PatternPoint* points = &pattern.point(scale, rotation, 0);
  const BriskPattern::BoxWeights* weights = &pattern.boxWeights(scale, 0);
  for (uint32_t p = 0; p < pattern.pointCount; ++p) {
    values[p] = intensity(f, kx, ky, points[p], weights[p]);
  }
}

// Sets the key point's angle from the long-pair gradient; returns its rotation index.
int orient(const GreyFrame& f, const BriskPattern& pattern, velmar::InterestPoint& kp, int scale) {
  int values[kMaxPoints];
  sampleAll(f, pattern, kp, scale, 0, values);
  int gx = 0, gy = 0;
  for (const BriskPattern::LongPair& pair : pattern.longPairs) {
    const int difference = values[pair.i] - values[pair.j];
    gx += difference * pair.weightedDx / 1024;
    gy += difference * pair.weightedDy / 1024;
  }
  const float radians = std::atan2(static_cast<float>(gy), static_cast<float>(gx));
  kp.angle = static_cast<double>(radians) * 180.0 / kPi;
  return BriskDescriptorExtractor::rotationIndex(kp.angle);
}

void describe(const GreyFrame& f, const BriskPattern& pattern, const velmar::InterestPoint& kp,
              int scale, int rotation, unsigned char* out) {
  int values[kMaxPoints];
  sampleAll(f, pattern, kp, scale, rotation, values);
  // Bit b is bit b % 32 of little-endian word b / 32, that is bit b % 8 of byte b / 8;
  // packed without branches, a word at a time.
  const std::size_t bits = pattern.shortPairs.size();
  const BriskPattern::ShortPair* pairs = pattern.shortPairs.data();
  for (std::size_t first = 0; first < bits; first += 32) {
    const std::size_t count = std::min<std::size_t>(32, bits - first);
    uint32_t word = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const BriskPattern::ShortPair& pair = pairs[first + k];
      word |= static_cast<uint32_t>(values[pair.i] > values[pair.j]) << k;
    }
    for (std::size_t byte = 0; byte * 8 < count; ++byte) {
      out[first / 8 + byte] = static_cast<unsigned char>(word >> (8 * byte));
    }
  }
}

// log2(20) / 48 steps: scale indices per octave of key point size.
float scaleIndexFactor() {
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
    index = std::log(size / 6.0) / 0.6931472 * factor + 0.5;
  } else {
    index = std::log2(2.4166666666666665) * factor + 0.5;
  }
  // Also maps NaN and -inf (size <= 0) to 0.
  if (!(index >= 0.0)) return 0;
  if (index >= BriskPattern::kScales) return BriskPattern::kScales - 1;
  return static_cast<int>(index);
}

int BriskDescriptorExtractor::rotationIndex(double angleDegrees) {
  const double index = angleDegrees * BriskPattern::kRotations / 360.0 + 0.5;
  if (!(std::abs(index) < 1e9)) return 0;  // not an angle
  // Truncation toward zero, then folded into 0..511 (angles of [-180, 180] need one fold).
  int t = static_cast<int>(index) % BriskPattern::kRotations;
  if (t < 0) t += BriskPattern::kRotations;
  return t;
}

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
  GreyFrame frame;
  frame.pixels = image.data;
  frame.width = image.width;
  frame.height = image.height;
  frame.integral = integral.data;
  return intensity(frame, x, y, pattern_->point(scale, rotation, point),
                   pattern_->boxWeights(scale, point));
}

void BriskDescriptorExtractor::computeDescriptors(const velmar::BaseLayer<unsigned char>& image,
                                                  std::vector<velmar::InterestPoint>& keypoints,
                                                  velmar::Layer<unsigned char>& descriptors) const {
  Scratch& scratch = threadScratch();
  removeBorderKeypoints(image, keypoints, scratch.scales);
  const GreyFrame frame = prepareFrame(image, scratch);
  const BriskPattern& pattern = *pattern_;
  velmar::Layer<unsigned char> result(pattern.descriptorBytes,
                                      static_cast<int32_t>(keypoints.size()), nullptr,
                                      velmar::BufferType::Grey);
  descriptors = result;
  for (const uint32_t k : visitingOrder(keypoints, scratch)) {
    const int scale = scratch.scales[k];
    const int rotation = rotationInvariant ? orient(frame, pattern, keypoints[k], scale) : 0;
    describe(frame, pattern, keypoints[k], scale, rotation, result.row(static_cast<int32_t>(k)));
  }
}

void BriskDescriptorExtractor::computeFeaturePoints(
    const velmar::BaseLayer<unsigned char>& image, std::vector<velmar::InterestPoint>& keypoints,
    std::vector<velmar::FeaturePoint>& features) const {
  Scratch& scratch = threadScratch();
  removeBorderKeypoints(image, keypoints, scratch.scales);
  const GreyFrame frame = prepareFrame(image, scratch);
  const BriskPattern& pattern = *pattern_;
  const std::size_t first = features.size();
  features.resize(first + keypoints.size(), velmar::FeaturePoint(pattern.descriptorBytes));
  for (const uint32_t k : visitingOrder(keypoints, scratch)) {
    const int scale = scratch.scales[k];
    const int rotation = rotationInvariant ? orient(frame, pattern, keypoints[k], scale) : 0;
    describe(frame, pattern, keypoints[k], scale, rotation, features[first + k].descriptor.data());
  }
}

void BriskDescriptorExtractor::computeOrientations(
    const velmar::BaseLayer<unsigned char>& image,
    std::vector<velmar::InterestPoint>& keypoints) const {
  Scratch& scratch = threadScratch();
  removeBorderKeypoints(image, keypoints, scratch.scales);
  const GreyFrame frame = prepareFrame(image, scratch);
  for (const uint32_t k : visitingOrder(keypoints, scratch)) {
    orient(frame, *pattern_, keypoints[k], scratch.scales[k]);
  }
}

}  // namespace briskyBusiness
