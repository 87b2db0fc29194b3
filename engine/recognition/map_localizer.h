#pragma once

#include <TooN/se3.h>

#include <memory>

#include "engine/configuration/localizer_configuration.h"
#include "engine/foundation/image/sub_image.h"
#include "engine/map/key_frame.h"
#include "engine/recognition/map_collection.h"

namespace velmar {

// Outcome of recognising a map collection in a key frame: whether and which map was found,
// the map's pose relative to the camera and the match statistics.
struct Result3D {
  bool found = false;
  int mapIndex = -1;
  TooN::SE3<float> pose;
  double recoRunTime = 0.0;  // milliseconds
  int matches = 0;
  float inlierRatio = 0.0f;
  float matchesRatio = 0.0f;
};

// A starting pose for localisation; used only when `valid` is not 0.
struct LocalizationPrior {
  TooN::SE3<float> pose;
  int valid = 0;
};

// 3D recognition of map collections: picks the collection's best matching map and
// relocalises the key frame against it. The recogniser holds one through a pointer and calls
// it on its recognition task; reconfigure is called between passes.
class MapLocalizer {
 public:
  explicit MapLocalizer(bool lowPower) : configuration(lowPower) {}
  virtual ~MapLocalizer() = default;

  virtual Result3D localize(const KeyFrame& frame, const std::shared_ptr<MapCollection>& collection,
                            const ScaledSubImage<unsigned char>& mask, bool extended,
                            const LocalizationPrior& prior) = 0;
  // Reads the "LocalizerConfiguration" set again with the low-power flag.
  virtual void reconfigure(bool lowPower) { configuration = LocalizerConfiguration(lowPower); }

  LocalizerConfiguration configuration;
};

}  // namespace velmar
