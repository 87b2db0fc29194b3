/*
 * Builds the layers of an image pyramid and scores corners on them. A first layer takes its pixels
 * from a source view; further layers are shrunk from a parent to a half or to two thirds. Both
 * paths fix the image size first, because the score cache and the detectors are sized from it.
 * Scoring sets the detector's threshold and fills the cache, so even a lookup changes the layer's
 * state.
 */
#include "engine/features/brisk_layer.h"

#include <algorithm>
#include <cstddef>

#include "engine/foundation/image/resampling.h"

namespace briskyBusiness {

// The corner weighs 1.5, each edge neighbour 1 and the centre 0.5, a total of 4 that the shift by
// 2 divides out. Corner 100, edges 40 and 60 and centre 20 give 100 + 40 + 60 + 60 = 260, so 65.
// The largest sum, 4 x 255, still fits a byte after the shift.
void twoThirdSample(unsigned char* destination, const unsigned char* source, int sourceWidth,
                    int sourceCount) {
  // The width test also keeps the row division below from dividing by zero. A 10 x 2 image passes
  // with 20 pixels but has no complete block row, so nothing is written.
  if (sourceWidth < 3 || sourceCount < 9) return;
  const int blocksX = sourceWidth / 3;
  const int blocksY = (sourceCount / sourceWidth) / 3;
  const std::ptrdiff_t outWidth = static_cast<std::ptrdiff_t>(blocksX) * 2;
  for (int by = 0; by < blocksY; ++by) {
    const unsigned char* r0 = source + static_cast<std::ptrdiff_t>(3 * by) * sourceWidth;
    const unsigned char* r1 = r0 + sourceWidth;
    const unsigned char* r2 = r1 + sourceWidth;
    unsigned char* top = destination + 2 * by * outWidth;
    unsigned char* bottom = top + outWidth;
    for (int bx = 0; bx < blocksX; ++bx, r0 += 3, r1 += 3, r2 += 3, top += 2, bottom += 2) {
      const int m = r1[1];
      top[0] = static_cast<unsigned char>((r0[0] + r0[1] + r1[0] + ((r0[0] + m) >> 1)) >> 2);
      top[1] = static_cast<unsigned char>((r0[2] + r0[1] + r1[2] + ((r0[2] + m) >> 1)) >> 2);
      bottom[0] = static_cast<unsigned char>((r2[0] + r2[1] + r1[0] + ((r2[0] + m) >> 1)) >> 2);
      bottom[1] = static_cast<unsigned char>((r2[2] + r2[1] + r1[2] + ((r2[2] + m) >> 1)) >> 2);
    }
  }
}

BriskLayer::BriskLayer(const velmar::BaseLayer<unsigned char>& source, float scale, float offset)
    : scale(scale), offset(offset) {
  const int w = source.data != nullptr ? std::max(0, source.width) : 0;
  const int h = source.data != nullptr ? std::max(0, source.height) : 0;
  if (source.channels == 1 && source.stride == w) {
    image.assign(w, h, source.data, 0, velmar::BufferType::Grey);
  } else {
    // A strided, multi-channel or resampling view: its own addressing, first channel.
    image.assign(w, h, nullptr, 0, velmar::BufferType::Grey);
    for (int y = 0; y < h; ++y) {
      unsigned char* row = image.row(y);
      for (int x = 0; x < w; ++x) row[x] = *source.pixelAddress(x, y);
    }
  }
  scores.assign(w, h, nullptr, 0, velmar::BufferType::Grey);
  makeDetectors();
}

BriskLayer::BriskLayer(const BriskLayer& parent, int mode) {
  const int pw = parent.width(), ph = parent.height();
  if (mode == kHalfSample) {
    image.assign(pw / 2, ph / 2, nullptr, 0, velmar::BufferType::Grey);
    if (image.width > 0 && image.height > 0) {
      velmar::halfsample(image.data, parent.image.data, pw, pw * ph);
    }
    scale = parent.scale * 2.0f;
  } else {
    image.assign((pw / 3) * 2, (ph / 3) * 2, nullptr, 0, velmar::BufferType::Grey);
    if (image.width > 0 && image.height > 0) {
      twoThirdSample(image.data, parent.image.data, pw, pw * ph);
    }
    scale = parent.scale * 1.5f;
  }
  // Puts a layer pixel at the centre of the image pixels it covers: scale 2 gives 0.5, midway
  // between pixels 0 and 1, and scale 1.5 gives 0.25. The parent's offset is not read, so this
  // fits chains whose first layer has scale 1 and offset 0.
  offset = scale * 0.5f - 0.5f;
  scores.assign(image.width, image.height, nullptr, 0, velmar::BufferType::Grey);
  makeDetectors();
}

// The detectors are dereferenced, so a moved-from layer, whose pointers are null, must not be
// copied.
BriskLayer::BriskLayer(const BriskLayer& other)
    : image(other.image),
      scores(other.scores),
      scale(other.scale),
      offset(other.offset),
      oast(std::make_unique<OastDetector9_16>(*other.oast)),
      agast(std::make_unique<AgastDetector5_8>(*other.agast)) {}

BriskLayer::~BriskLayer() = default;

void BriskLayer::makeDetectors() {
  oast = std::make_unique<OastDetector9_16>(image.width, image.height, 0);
  agast = std::make_unique<AgastDetector5_8>(image.width, image.height, 0);
}

int BriskLayer::cornerScore(int x, int y, int threshold) {
  if (x < 3 || y < 3 || x >= image.width - 3 || y >= image.height - 3) return 0;
  const std::ptrdiff_t index = static_cast<std::ptrdiff_t>(y) * image.width + x;
  unsigned char& cached = scores.data[index];
  // A hit is returned without comparing it with threshold. Rejected scores are stored as 0, so a
  // later call with a lower threshold computes them again.
  if (cached > 2) return cached;
  oast->threshold = threshold - 1;
  const int score = oast->cornerScore(image.data + index);
  if (score < threshold) {
    cached = 0;
    return 0;
  }
  cached = static_cast<unsigned char>(score);
  return score;
}

// Leaves the score cache alone, since that holds the scores of the other detector.
int BriskLayer::cornerScore5_8(int x, int y, int threshold) {
  if (x < 2 || y < 2 || x >= image.width - 2 || y >= image.height - 2) return 0;
  agast->threshold = threshold - 1;
  const int score =
      agast->cornerScore(image.data + static_cast<std::ptrdiff_t>(y) * image.width + x);
  return score < threshold ? 0 : score;
}

// The casts act as floor only for non-negative positions. With fractions rx 0.25 and ry 0.5, s00 =
// 40, s10 = 80 and the rest 0, the blend is 15 + 10 = 25. Neighbours below threshold count as 0
// and pull the result down.
int BriskLayer::interpolatedCornerScore(float xf, float yf, int threshold) {
  const int x = static_cast<int>(xf);
  const int y = static_cast<int>(yf);
  const float rx = xf - static_cast<float>(x);
  const float ry = yf - static_cast<float>(y);
  const float s10 = static_cast<float>(cornerScore(x + 1, y, threshold));
  const float s00 = static_cast<float>(cornerScore(x, y, threshold));
  const float s01 = static_cast<float>(cornerScore(x, y + 1, threshold));
  const float s11 = static_cast<float>(cornerScore(x + 1, y + 1, threshold));
  float sum = s10 * rx * (1.0f - ry);
  sum += s00 * (1.0f - rx) * (1.0f - ry);
  sum += s01 * (1.0f - rx) * ry;
  sum += s11 * rx * ry;
  return static_cast<int>(sum);
}

}  // namespace briskyBusiness
