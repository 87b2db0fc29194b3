#pragma once

#include <cstdint>
#include <vector>

#include "engine/features/brisk_layer.h"
#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/interest_point.h"

namespace briskyBusiness {

// The BRISK scale space of one detection: octave layers (halvings of the image) interleaved
// with intra-octave layers (halvings of its two-thirds reduction). Candidates are OAST 9_16
// corners that are maxima in their layer and against the neighbouring layers; survivors
// are refined to sub-pixel position and continuous scale by quadratic fits. Lives for one
// detect call, on the caller's thread.
class BriskScaleSpace {
 public:
  // Searches octaves * 2 layers (in 8 bits), or one layer when octaves is 0.
  explicit BriskScaleSpace(uint8_t octaves);
  virtual ~BriskScaleSpace();

  // Replaces the layers by the pyramid of image. A scale other than exactly 1 builds four
  // halvings (scales 1, 2, 4, 8) instead of the octave / intra-octave pyramid.
  void buildPyramid(const velmar::BaseLayer<unsigned char>& image, uint8_t threshold, float scale);
  // Fills keypoints (cleared first) with the refined maxima, layers upward, candidates in
  // raster order. A mask at least as large as the image drops candidates whose mask byte
  // lies in 32..223; an empty or smaller mask is ignored.
  void detectKeypoints(std::vector<velmar::InterestPoint>& keypoints,
                       const velmar::BaseLayer<unsigned char>& mask);

  // Result of a 2D quadratic fit over a 3 x 3 patch: sub-pixel offset and fitted value.
  struct Fit {
    float value;
    float dx;
    float dy;
  };
  // scores[b * 3 + a] is the score at column a, row b of the patch.
  static Fit fitQuadratic2D(const int scores[9]);

  enum class ParabolaKind { kLayerZero, kOctave, kIntraOctave };
  struct ScaleFit {
    float scale;  // relative to the layer
    float score;
  };
  static ScaleFit fitScaleParabola(ParabolaKind kind, float below, float here, float above);

  // Search steps, public for tests. A maximum in a neighbouring layer: its value and the
  // clamped offset back in this layer's coordinates; not found when a score in the first or
  // middle rows of the window exceeds threshold.
  struct Maximum {
    bool found;
    float value;
    float dx;
    float dy;
  };
  // A refined key point: position in image pixels, absolute scale and score.
  struct Refinement {
    bool found;
    float x;
    float y;
    float scale;
    float score;
  };
  // Reads the cached scores only.
  bool isLocalMaximum2D(int layer, int x, int y) const;
  Maximum maxScoreAbove(int layer, int x, int y, int threshold);
  Maximum maxScoreBelow(int layer, int x, int y, int threshold);
  Refinement refineScaleAndPosition(int layer, int x, int y);

  uint8_t layerCount;
  std::vector<BriskLayer> layers;
  uint8_t threshold = 0;

 private:
  Fit fitPatch(int layer, int x, int y);
  void emitPlanarMaximum(int layer, int x, int y, std::vector<velmar::InterestPoint>& keypoints);

  bool octavePyramid_ = true;  // false for the four-halvings variant
};

}  // namespace briskyBusiness
