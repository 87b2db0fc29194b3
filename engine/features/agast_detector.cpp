/*
 * Binds the shared segment_test templates to a ring of 8 pixels, an arc of 5 and a border of 1;
 * the constructor fills offsets from width, and detection and scoring read them together with the
 * current threshold.
 */
#include "engine/features/agast_detector.h"

#include "engine/features/segment_test.h"

namespace {

constexpr int kRing = 8;
constexpr int kArc = 5;
constexpr int kBorder = 1;
// Neighbouring entries must be neighbours on the ring, because an arc is a run of consecutive
// indices.
constexpr int kRingDx[kRing] = {-1, -1, 0, 1, 1, 1, 0, -1};
constexpr int kRingDy[kRing] = {0, -1, -1, -1, 0, 1, 1, 1};

}  // namespace

AgastDetector5_8::AgastDetector5_8(int width, int height, int threshold)
    : AstDetector(width, height, threshold) {
  initPattern();
}

void AgastDetector5_8::initPattern() {
  segment_test::ringOffsets<kRing>(kRingDx, kRingDy, width, offsets);
}

bool AgastDetector5_8::isCorner(const unsigned char* pixel) const {
  return segment_test::isCorner<kRing, kArc>(pixel, offsets, threshold);
}

int AgastDetector5_8::cornerScore(const unsigned char* pixel) {
  return segment_test::cornerScore<kRing, kArc>(pixel, offsets, threshold);
}

std::vector<AstCorner>& AgastDetector5_8::detect(const unsigned char* image) {
  corners.clear();
  segment_test::scanImage<kRing, kArc>(image, width, height, kBorder, offsets, threshold, corners);
  return corners;
}
