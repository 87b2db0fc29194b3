#pragma once

#include <vector>

// A pixel position found by a segment-test detector.
struct AstCorner {
  int x = 0;
  int y = 0;
  bool operator==(const AstCorner&) const = default;
};

// Accelerated segment test (AST) corner detector over one 8-bit image size: a pixel is a
// corner when a contiguous arc of its ring is all brighter than centre + threshold or all
// darker than centre - threshold. Subclasses fix the ring (mask); this base holds the
// corner lists and the 4-connected non-maximum suppression. Not thread-safe: users write
// `threshold` before each detect or score. Images are packed rows of `width` bytes.
class AstDetector {
 public:
  AstDetector(int width, int height, int threshold);
  virtual ~AstDetector();

  // Scans the image inside borderWidth() and returns the corners in raster order.
  virtual std::vector<AstCorner>& detect(const unsigned char* image) = 0;
  // Margin that detect leaves out on each side.
  virtual int borderWidth() const = 0;
  // Scores every corner of the last detect and keeps one corner per 4-connected region.
  virtual std::vector<AstCorner>& suppressNonMaxima(const unsigned char* image);
  // Recomputes the ring offsets from `width`.
  virtual void initPattern() = 0;
  // Largest threshold in [threshold, 254] at which the pixel still passes the test
  // (`threshold` itself when it fails already there). No bounds checks: the ring of
  // `pixel` must lie inside the image.
  virtual int cornerScore(const unsigned char* pixel) = 0;

  std::vector<AstCorner> corners;  // last detect, raster order
  std::vector<AstCorner> maxima;   // last suppressNonMaxima
  std::vector<int> scores;         // one per entry of corners
  std::vector<int> nmsLinks;       // stronger corner of the same region, -1 for a maximum
  int width = 0;                   // also the row length in bytes
  int height = 0;
  int threshold = 0;  // segment-test threshold b

 protected:
  AstDetector(const AstDetector&) = default;
  AstDetector& operator=(const AstDetector&) = default;
};
