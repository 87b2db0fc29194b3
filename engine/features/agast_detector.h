#pragma once

#include <vector>

#include "engine/features/ast_detector.h"

// Segment test on the 8-pixel ring around the centre with an arc of 5. BRISK uses its
// scores as the virtual layer below the base image.
class AgastDetector5_8 : public AstDetector {
 public:
  AgastDetector5_8(int width, int height, int threshold);
  AgastDetector5_8(const AgastDetector5_8&) = default;
  AgastDetector5_8& operator=(const AgastDetector5_8&) = default;

  std::vector<AstCorner>& detect(const unsigned char* image) override;
  int borderWidth() const override { return 1; }
  void initPattern() override;
  int cornerScore(const unsigned char* pixel) override;

  // Segment test at the current threshold.
  bool isCorner(const unsigned char* pixel) const;

  // Address distance from the centre to each ring pixel, in ring order, for rows of `width`.
  int offsets[8];
};
