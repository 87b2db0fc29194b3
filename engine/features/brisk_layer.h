#pragma once

#include <memory>

#include "engine/features/agast_detector.h"
#include "engine/features/oast_detector.h"
#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/layer.h"

namespace briskyBusiness {

// Reduces a packed grey image to two thirds in both directions, by complete 3 x 3 blocks:
// each output pixel is (corner + two edge neighbours + ((corner + centre) >> 1)) >> 2 of its
// block. The output is (sourceWidth / 3) * 2 wide and (rows / 3) * 2 high; nothing is
// written when sourceWidth < 3 or sourceCount < 9.
void twoThirdSample(unsigned char* destination, const unsigned char* source, int sourceWidth,
                    int sourceCount);

// One layer of the BRISK scale space: its grey image, a lazily filled cache of OAST 9_16
// corner scores, the layer-to-image mapping (x_image = x * scale + offset) and one corner
// detector per mask built for its size. Used only inside one detection call, on one thread.
class BriskLayer {
 public:
  enum SamplingMode { kHalfSample = 0, kTwoThirdSample = 1 };

  // A layer over a private grey copy of image (first channel, read row by row).
  BriskLayer(const velmar::BaseLayer<unsigned char>& image, float scale = 1.0f,
             float offset = 0.0f);
  // The half-sampled or two-thirds-sampled layer of a parent.
  BriskLayer(const BriskLayer& parent, int mode);
  // Shares the pixel buffers and copies the detectors' state into new detectors.
  BriskLayer(const BriskLayer& other);
  BriskLayer(BriskLayer&&) noexcept = default;
  BriskLayer& operator=(const BriskLayer&) = delete;
  virtual ~BriskLayer();

  // OAST 9_16 score at (x, y), cached; 0 within 3 pixels of the edge or below threshold.
  int cornerScore(int x, int y, int threshold);
  // AGAST 5_8 score at (x, y), not cached; 0 within 2 pixels of the edge or below threshold.
  int cornerScore5_8(int x, int y, int threshold);
  // Bilinear blend of the four surrounding cornerScore values, truncated.
  int interpolatedCornerScore(float x, float y, int threshold);

  int width() const { return image.width; }
  int height() const { return image.height; }

  velmar::Image<unsigned char> image;   // grey, rows exactly width bytes
  velmar::Image<unsigned char> scores;  // score cache: > 2 valid, 0..2 not computed
  float scale = 1.0f;
  float offset = 0.0f;
  std::unique_ptr<OastDetector9_16> oast;
  std::unique_ptr<AgastDetector5_8> agast;

 private:
  void makeDetectors();
};

}  // namespace briskyBusiness
