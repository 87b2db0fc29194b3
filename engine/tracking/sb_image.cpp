/*
 * Prepares a grey image and its optional mask for alignment, one entry per pyramid level. The
 * build step copies both inputs, shrinks large ones, builds the two pyramids, derives one weight
 * per pixel from windowInverseVariance and ends with computeGradients. That last step reads the
 * image pyramid and also writes into the mask pyramid, so both must be filled before it runs.
 */
#include "engine/tracking/sb_image.h"

#include <algorithm>
#include <stdexcept>

#include "engine/foundation/image/resampling.h"

namespace velmar {

namespace {

constexpr int32_t kReduceToQuarterFrom = 640;  // pixels, either side
constexpr int32_t kReduceToHalfAt = 320;       // pixels, either side exactly
constexpr int32_t kVarianceRadius = 5;         // 11x11 window
constexpr int32_t kGradientBorder = 2;         // rows and columns left without gradient

}  // namespace

// The window shrinks at the level's edges: at (0, 0) it covers 6 x 6 pixels, in the interior 11 x
// 11. The pixel must lie inside the level.
float windowInverseVariance(const Image<unsigned char>& level, int32_t x, int32_t y) {
  const int32_t left = std::max(x - kVarianceRadius, 0);
  const int32_t right = std::min(x + kVarianceRadius, level.width - 1);
  const int32_t top = std::max(y - kVarianceRadius, 0);
  const int32_t bottom = std::min(y + kVarianceRadius, level.height - 1);
  int32_t count = 0;
  int32_t sum = 0;
  for (int32_t v = top; v <= bottom; ++v) {
    const unsigned char* row = level.row(v);
    for (int32_t u = left; u <= right; ++u) sum += row[u];
    count += right - left + 1;
  }
  // The sample variance divides by count - 1, so a single pixel has none.
  if (count <= 1) return 1.0f;
  const float mean = static_cast<float>(sum) / static_cast<float>(count);
  float squares = 0.0f;
  for (int32_t v = top; v <= bottom; ++v) {
    const unsigned char* row = level.row(v);
    for (int32_t u = left; u <= right; ++u) {
      const float deviation = static_cast<float>(row[u]) - mean;
      squares += deviation * deviation;
    }
  }
  const float variance = squares / static_cast<float>(count - 1);
  // The exact comparison catches uniform windows because their mean is then the grey value itself
  // and each deviation is zero. Weights can exceed 1: one pixel of 121 differing by one grey level
  // has variance 1/121 and weight 121.
  return variance != 0.0f ? 1.0f / variance : 1.0f;
}

SBImage& SBImage::build(const BaseLayer<unsigned char>& image, const BaseLayer<unsigned char>& mask,
                        int32_t levelCount) {
  // Both argument checks come before anything is cleared, so a call that throws here leaves the
  // earlier contents in place.
  if (levelCount < 1) throw std::invalid_argument("SBImage needs at least one level");
  const bool hasMask = mask.width > 0 && mask.height > 0;
  if (hasMask && (mask.width != image.width || mask.height != image.height)) {
    throw std::invalid_argument("SBImage mask size differs from the image size");
  }
  images = ImagePyramid();
  masks = ImagePyramid();
  gradients.clear();
  // The weights are appended with push_back below, so levels left from an earlier build would keep
  // their old values in front of the new ones.
  inverseVariances.clear();

  Layer<unsigned char> workingImage(image.width, image.height);
  Layer<unsigned char> workingMask(image.width, image.height);
  // Copied row by row because an input may be a view whose rows lie further apart than its width.
  for (int32_t y = 0; y < image.height; ++y) {
    std::copy_n(image.pixelAddress(0, y), image.width, workingImage.row(y));
    if (hasMask) {
      std::copy_n(mask.pixelAddress(0, y), image.width, workingMask.row(y));
    } else {
      std::fill_n(workingMask.row(y), image.width, static_cast<unsigned char>(1));
    }
  }
  sourceWidth = image.width;
  sourceHeight = image.height;

  int32_t reducedWidth = image.width;
  int32_t reducedHeight = image.height;
  // The quarter rule is tested first: 640 x 320 becomes 160 x 80. 320 x 240 becomes 160 x 120,
  // while 321 x 240 keeps its size.
  if (image.width >= kReduceToQuarterFrom || image.height >= kReduceToQuarterFrom) {
    reducedWidth = image.width / 4;
    reducedHeight = image.height / 4;
  } else if (image.width == kReduceToHalfAt || image.height == kReduceToHalfAt) {
    reducedWidth = image.width / 2;
    reducedHeight = image.height / 2;
  }
  if (reducedWidth != image.width || reducedHeight != image.height) {
    Layer<unsigned char> reduced;
    resize(workingImage, reduced, reducedWidth, reducedHeight);
    workingImage = reduced;
    Layer<unsigned char> reducedMask;
    resize(workingMask, reducedMask, reducedWidth, reducedHeight);
    workingMask = reducedMask;
  }

  images.build(workingImage, 0.5f, levelCount);
  gradients.resize(static_cast<std::size_t>(levelCount));
  inverseVariances.resize(static_cast<std::size_t>(levelCount));
  masks.build(workingMask, 0.5f, levelCount);

  for (int32_t level = 0; level < levelCount; ++level) {
    const Image<unsigned char>& grey = images.images[static_cast<std::size_t>(level)];
    // Pushing row by row yields the index y * width + x: on a level 160 wide, pixel (3, 2) is
    // entry 323.
    std::vector<float>& weights = inverseVariances[static_cast<std::size_t>(level)];
    weights.reserve(static_cast<std::size_t>(grey.width) * static_cast<std::size_t>(grey.height));
    for (int32_t y = 0; y < grey.height; ++y) {
      for (int32_t x = 0; x < grey.width; ++x) weights.push_back(windowInverseVariance(grey, x, y));
    }
  }
  // Must follow masks.build; with no mask levels present the border pixels would not be marked
  // unusable.
  computeGradients();
  return *this;
}

// A level four pixels or less wide or high has no inner pixel, so its gradients are all zero and
// its mask is cleared completely.
void SBImage::computeGradients() {
  const std::size_t levelCount = images.images.size();
  gradients.resize(levelCount);
  for (std::size_t level = 0; level < levelCount; ++level) {
    const Image<unsigned char>& grey = images.images[level];
    Layer<std::array<float, 2>>& gradient = gradients[level];
    gradient.assign(grey.width, grey.height, nullptr, 0, BufferType::Grey);
    Image<unsigned char>* mask = level < masks.images.size() ? &masks.images[level] : nullptr;
    for (int32_t y = 0; y < grey.height; ++y) {
      const bool innerRow = y >= kGradientBorder && y < grey.height - kGradientBorder;
      std::array<float, 2>* out = gradient.row(y);
      for (int32_t x = 0; x < grey.width; ++x) {
        if (innerRow && x >= kGradientBorder && x < grey.width - kGradientBorder) {
          // The differences span two pixels and lie in -255..255: neighbours of 10 and 16 give 6,
          // for a slope of 3 per pixel.
          out[x] = {
              static_cast<float>(grey.row(y)[x + 1]) - static_cast<float>(grey.row(y)[x - 1]),
              static_cast<float>(grey.row(y + 1)[x]) - static_cast<float>(grey.row(y - 1)[x])};
        } else {
          out[x] = {0.0f, 0.0f};
          // The zero gradient here is only a filler, so the mask excludes the pixel too.
          if (mask != nullptr && x < mask->width && y < mask->height) mask->row(y)[x] = 0;
        }
      }
    }
  }
}

}  // namespace velmar
