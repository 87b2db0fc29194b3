#pragma once

#include "engine/configuration/configuration_set.h"

namespace velmar {

// The mask scale of the patch tracker and of SLAM descriptor matching: masks are (working width
// >> MASKING_SCALE_EXP) x (working height >> MASKING_SCALE_EXP) pixels. Besides documents, the
// frame preparation sets this key for every prepared frame (applyMaskingScaleExponent), so users
// build a fresh record at each use.
// Columns: type, key, built-in default.
#define VELMAR_CV_CONFIG_KEYS(KEY) KEY(unsigned int, MASKING_SCALE_EXP, 0u)

// Snapshot of the "CVConfig" set, taken at construction.
struct CVConfig {
  VELMAR_CV_CONFIG_KEYS(VELMAR_CONFIGURATION_RECORD_FIELD)

  CVConfig();
};

VELMAR_CONFIGURATION_SET(CVConfig, VELMAR_CV_CONFIG_KEYS)

// The mask scale exponent for a working frame width, in single precision:
// max(ceil(log(width / 640) / log(2)), 0). Widths up to 640 (and non-positive ones) give 0,
// 641 to 1280 give 1, 1281 to 2560 give 2.
unsigned int maskingScaleExponent(int workingWidth);

// Stores maskingScaleExponent(workingWidth) as the MASKING_SCALE_EXP override and returns it.
// Called by the frame preparation on the camera-frame thread for every prepared frame.
unsigned int applyMaskingScaleExponent(int workingWidth);

}  // namespace velmar
