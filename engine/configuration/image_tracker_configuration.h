#pragma once

#include "engine/configuration/configuration_set.h"

namespace velmar {

// Keys of the image-target patch tracker: coarse and fine point budgets and radii, patch sizes
// and correlation thresholds, the robust 2D pose estimation, the initial pose and the point
// selection factors. The tracker factory builds one record per patch tracker; low-power mode
// and cylinder targets replace chosen fields with fixed values, the low-power ones last.
// Columns: type, key, built-in default, low-power value, cylinder value.
#define VELMAR_IMAGE_TRACKER_CONFIGURATION_KEYS(KEY)           \
  KEY(bool, USE_DYNAMIC_CONFIG, false, kKeep, kKeep)           \
  KEY(int, COARSEPOINTS, 40, 35, kKeep)                        \
  KEY(int, COARSERADIUS, 5, 5, kKeep)                          \
  KEY(int, COARSE_MIN_INLIERS, 8, kKeep, kKeep)                \
  KEY(float, COARSE_MAX_REPR_ERROR, 1.5f, kKeep, kKeep)        \
  KEY(int, FINEPOINTS, 90, 53, 150)                            \
  KEY(int, FINERADIUS, 5, 5, kKeep)                            \
  KEY(int, FINE_MIN_INLIERS, 6, kKeep, kKeep)                  \
  KEY(float, FINE_INLIER_RATIO, 0.4f, kKeep, kKeep)            \
  KEY(int, MAX_NUM_PATCHES, 256, kKeep, kKeep)                 \
  KEY(int, PATCH_SIZE_COARSE, 8, kKeep, kKeep)                 \
  KEY(int, PATCH_SIZE_FINE, 8, kKeep, kKeep)                   \
  KEY(int, MIN_INLIERS, 6, kKeep, kKeep)                       \
  KEY(int, MAX_TRACKING_COUNT, 40, kKeep, kKeep)               \
  KEY(int, POSE_LOSS_FUNC_2D, 3, kKeep, kKeep)                 \
  KEY(int, POSE_ESTIMATOR_2D, 0, kKeep, 1)                     \
  KEY(double, POSE_LOSS_SIGMA_2D, 1.4826, kKeep, 2.24)         \
  KEY(double, POSE_OUTLIER_THRESHOLD_2D, 1.4826, kKeep, 5.991) \
  KEY(int, POSE_ITERATIONS_2D, 10, kKeep, 30)                  \
  KEY(int, NUM_INIT_POINTS, 256, 128, kKeep)                   \
  KEY(int, INIT_POSE_ITERATIONS, 50, kKeep, kKeep)             \
  KEY(float, INIT_POSE_REPR_ERROR, 3.0f, kKeep, kKeep)         \
  KEY(float, INIT_POSE_REPR_ERROR_FACTOR, 1.0f, kKeep, kKeep)  \
  KEY(double, INIT_POSE_SIGMA, 1.4826, kKeep, kKeep)           \
  KEY(double, NCC_THRESHOLD_COARSE, 0.75, kKeep, kKeep)        \
  KEY(double, NCC_THRESHOLD_FINE, 0.85, kKeep, kKeep)          \
  KEY(bool, WHITE_AS_TRANSPARENT, true, kKeep, kKeep)          \
  KEY(bool, CALC_SECOND_POSE, true, kKeep, kKeep)              \
  KEY(bool, TARGET_POS_OFFSET_CALC, true, kKeep, kKeep)        \
  KEY(unsigned int, MATCHING_ALGO_COARSE, 1u, kKeep, 1u)       \
  KEY(unsigned int, MATCHING_ALGO_FINE, 3u, kKeep, 1u)         \
  KEY(double, RESPONSE_FACTOR, 0.0, kKeep, kKeep)              \
  KEY(double, TRACKING_COUNT_FACTOR, 0.65, kKeep, kKeep)       \
  KEY(double, CLOSE_TO_BOUNDARY_FACTOR, 0.05, kKeep, kKeep)    \
  KEY(double, LEVEL_FACTOR, 0.0, kKeep, kKeep)                 \
  KEY(double, DISTRIBUTION_FACTOR, 0.3, kKeep, kKeep)

// Snapshot of the "ImageTrackerConfiguration" set, taken at construction.
struct ImageTrackerConfiguration {
  VELMAR_IMAGE_TRACKER_CONFIGURATION_KEYS(VELMAR_CONFIGURATION_RECORD_FIELD)

  // `lowPower`: the engine runs in low-power mode (fewer points). `cylinder`: the target's
  // type is a cylinder (other pose estimator and matching, more fine points).
  ImageTrackerConfiguration(bool lowPower, bool cylinder);
};

VELMAR_CONFIGURATION_SET(ImageTrackerConfiguration, VELMAR_IMAGE_TRACKER_CONFIGURATION_KEYS)

}  // namespace velmar
