#pragma once

#include "engine/configuration/configuration_set.h"

namespace velmar {

// Keys of the map-point localiser: the forest and histogram descriptor matchings, the covisible
// keyframes taken with a candidate, the match and inlier minimums of the two pose passes, the
// robust first-pass pose estimation and a crop window. The image recogniser builds the record
// for its localiser, again whenever the low-power mode is set; `lowPowerMode` pins one field.
// Columns: type, key, built-in default, `lowPowerMode` value.
#define VELMAR_LOCALIZER_CONFIGURATION_KEYS(KEY)    \
  KEY(double, RATIO_MATCHING_FOREST, 0.7, kKeep)    \
  KEY(int, THRESHOLD_MATCHING_FOREST, 60, kKeep)    \
  KEY(int, NUMBER_OF_COVISIBLE_KFS, 5, 5)           \
  KEY(double, RATIO_MATCHING_HISTOGRAM, 0.9, kKeep) \
  KEY(int, THRESHOLD_MATCHING_HISTOGRAM, 80, kKeep) \
  KEY(int, MIN_MATCHES_POSE, 15, kKeep)             \
  KEY(int, MIN_INLIERS_POSE_FIRST_PASS, 15, kKeep)  \
  KEY(int, MIN_INLIERS_POSE_SECOND_PASS, 10, kKeep) \
  KEY(int, POSE_LOSS_FUNC, 2, kKeep)                \
  KEY(double, POSE_LOSS_SIGMA, 1.0, kKeep)          \
  KEY(double, POSE_OUTLIER_THRESHOLD, 4.0, kKeep)   \
  KEY(int, HALF_WINDOW_SIZE_CROP, 20, kKeep)

// Snapshot of the "LocalizerConfiguration" set, taken at construction.
struct LocalizerConfiguration {
  VELMAR_LOCALIZER_CONFIGURATION_KEYS(VELMAR_CONFIGURATION_RECORD_FIELD)

  explicit LocalizerConfiguration(bool lowPowerMode);
};

VELMAR_CONFIGURATION_SET(LocalizerConfiguration, VELMAR_LOCALIZER_CONFIGURATION_KEYS)

}  // namespace velmar
