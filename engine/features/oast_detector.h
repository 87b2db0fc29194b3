#pragma once

#include <vector>

#include "engine/features/ast_detector.h"

// Segment test on the 16-pixel circle of radius 3 with an arc of 9: the candidate corners
// and corner scores of every BRISK pyramid layer. detect scans 16 pixels at a time with an
// SSE2 pre-test and confirms each survivor with the full test; detectScalar is its
// plain twin and gives the same corners.
class OastDetector9_16 : public AstDetector {
 public:
  OastDetector9_16(int width, int height, int threshold);
  OastDetector9_16(const OastDetector9_16&) = default;
  OastDetector9_16& operator=(const OastDetector9_16&) = default;

  std::vector<AstCorner>& detect(const unsigned char* image) override;
  int borderWidth() const override { return 3; }
  void initPattern() override;
  int cornerScore(const unsigned char* pixel) override;

  // Segment test at the current threshold (same bounds rule as cornerScore).
  bool isCorner(const unsigned char* pixel) const;
  std::vector<AstCorner>& detectScalar(const unsigned char* image);

  // Address distance from the centre to each ring pixel, in ring order, for rows of `width`.
  int offsets[16];
};
