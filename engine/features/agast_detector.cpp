#include "engine/features/agast_detector.h"

#include <cstddef>

#include "engine/features/segment_test.h"

namespace {

constexpr int kRing = 8;
constexpr int kArc = 5;
constexpr int kBorder = 1;
constexpr int kRingDx[kRing] = {-1, -1, 0, 1, 1, 1, 0, -1};
constexpr int kRingDy[kRing] = {0, -1, -1, -1, 0, 1, 1, 1};

}  // namespace

AgastDetector5_8::AgastDetector5_8(int width, int height, int threshold)
    : AstDetector(width, height, threshold) {
  initPattern();
}

void AgastDetector5_8::initPattern() {
  for (int k = 0; k < kRing; ++k) offsets[k] = kRingDx[k] + kRingDy[k] * width;
}

bool AgastDetector5_8::isCorner(const unsigned char* pixel) const {
  return segment_test::isCorner<kRing, kArc>(pixel, offsets, threshold);
}

int AgastDetector5_8::cornerScore(const unsigned char* pixel) {
  return segment_test::cornerScore<kRing, kArc>(pixel, offsets, threshold);
}

std::vector<AstCorner>& AgastDetector5_8::detect(const unsigned char* image) {
  corners.clear();
  for (int y = kBorder; y < height - kBorder; ++y) {
    const unsigned char* row = image + static_cast<std::ptrdiff_t>(y) * width;
    for (int x = kBorder; x < width - kBorder; ++x) {
      if (segment_test::passesPretest<kRing>(row + x, offsets, threshold) && isCorner(row + x)) {
        corners.push_back({x, y});
      }
    }
  }
  return corners;
}
