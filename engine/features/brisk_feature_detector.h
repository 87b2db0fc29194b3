#pragma once

#include <vector>

#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/interest_point.h"

namespace briskyBusiness {

// Scale-invariant BRISK key point detector: builds a BriskScaleSpace of the grey image per
// call and returns its refined maxima in full-resolution pixels (`angle` -1, `size` 10 x
// scale). Immutable after construction; detect keeps all working state in its own scale
// space, so one detector may serve several threads. The image recogniser uses threshold 40,
// the collection's octave count and scale 1.
class BriskFeatureDetector {
 public:
  // Only the low 8 bits of threshold and octaves are used; scale 1 selects the octave /
  // intra-octave pyramid, any other value four halvings searched layer by layer.
  BriskFeatureDetector(int threshold, int octaves, float scale);
  virtual ~BriskFeatureDetector();

  // keypoints is replaced. The mask, when at least as large as the image, drops candidates
  // whose first mask byte lies in 32..223; an empty or smaller mask is ignored.
  virtual void detect(const velmar::BaseLayer<unsigned char>& image,
                      std::vector<velmar::InterestPoint>& keypoints,
                      const velmar::BaseLayer<unsigned char>& mask) const;
  void detect(const velmar::BaseLayer<unsigned char>& image,
              std::vector<velmar::InterestPoint>& keypoints) const;

  int threshold;
  int octaves;
  float scale;
};

}  // namespace briskyBusiness
