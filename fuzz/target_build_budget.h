#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "engine/configuration/load_engine_configuration.h"
#include "engine/recognition/model2d.h"
#include "engine/recognition/target_image_reader.h"

namespace velmar::fuzz {

// Building a classification runs the key-point detector over every working image, which the
// coverage and sanitizer instrumentation slow down some thirtyfold: a 640 x 480 target takes
// about 3 s, an elongated 400 x 8000 one half a minute. The targets that build therefore work
// at a small working size and skip inputs whose working images add up to more pixels than
// the budget; the readers themselves still see every input. Neither is a limit of the engine.
inline constexpr int kFuzzWorkingSize = 160;
inline constexpr int64_t kMaxBuiltPixels = int64_t{400} * 1000;

inline void useSmallWorkingSize() {
  std::istringstream document("{\"Version\": 1, \"ImageRecognitionConfiguration\": {\"FIX_SIZE\": " +
                              std::to_string(kFuzzWorkingSize) + "}}");
  if (!loadEngineConfiguration(document).succeeded()) std::abort();
}

inline int64_t workingPixels(const std::vector<Model2d>& models) {
  int64_t pixels = 0;
  for (const Model2d& model : models) {
    pixels += int64_t{model->image.width} * model->image.height;
  }
  return pixels;
}

}  // namespace velmar::fuzz
