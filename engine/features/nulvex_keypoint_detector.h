#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/features/nulvex_keypoint_detector_layer.h"
#include "engine/foundation/image/interest_point.h"
#include "engine/foundation/image/layer.h"

namespace velmar {

// Per-level settings of a multi-level detection sharing one point budget.
struct KeypointDetectorSettings {
  int32_t levelCount = 4;
  int32_t pointBudget = 2073600;
  std::vector<NulvexLevelParameters> levels;

  // Refills `levels` with levelCount entries made from the template. Level weights are 1 for
  // the last level and double going down, tripled at the step to level count - 4 (for four
  // levels: 12, 4, 2, 1). Level j >= 1 gets the budget share w_j B / sum(w), grid cells
  // round(cells / (j + 1)), the suppression radius x 0.75 on the last two levels, a
  // first-pass quota of (2 b / 3) / cells^2 and a second-pass cap of round(2 b / cells^2).
  // Level 0 takes the rest of the budget with the template's cells; the template is updated
  // like level 0.
  void addPyramidLevelScales(NulvexLevelParameters& levelTemplate);
};

// Finds corner key points of a target image over a pyramid of halved levels: one
// NulvexKeypointDetectorLayer per level detects and selects its share of the budget; the
// levels are merged into one list in input-image pixels, each point carrying its response
// on the first five levels. Used by the target-collection builder; one thread at a time.
class NulvexKeypointDetector {
 public:
  explicit NulvexKeypointDetector(KeypointDetectorSettings settings = {});

  // Detects on an 8-bit grey image; `points` is emptied first. Null settings: the defaults.
  // With `blur` every level image is smoothed with the 5x5 binomial blur first. Settings
  // with fewer level entries than their level count run only the levels they describe.
  void detect(const Layer<unsigned char>& image, std::vector<InterestPoint>& points,
              const KeypointDetectorSettings* settings, bool blur);

  KeypointDetectorSettings defaultSettings;
  KeypointDetectorSettings activeSettings;
  std::vector<std::unique_ptr<NulvexKeypointDetectorLayer>> layers;  // of the last detection
  std::vector<std::vector<InterestPoint>> levelPoints;  // selected, in level coordinates

 private:
  // The level images of the last detection; the layers validate against them.
  std::vector<std::unique_ptr<Image<unsigned char>>> levelImages_;
};

}  // namespace velmar
