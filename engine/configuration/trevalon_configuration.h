#pragma once

#include "engine/configuration/configuration_set.h"

namespace velmar {

// Keys of the SLAM mapper: the robust loss of its bundle adjustment (INITIALIZED_BA_,
// UNINITIALIZED_BA_), the matching that adds measurements (MEAS_MATCHING_), the creation of new
// map points (MAPPING_) and the Jacobian test of new points (JACOBIAN_; the _EXP keys are
// decimal exponents). Every mapper builds one record in its constructor.
// Columns: type, key, built-in default.
#define VELMAR_TREVALON_CONFIGURATION_KEYS(KEY)             \
  KEY(int, INITIALIZED_BA_LOSS_FUNC, 2)                     \
  KEY(double, INITIALIZED_BA_LOSS_SIGMA, 9.0)               \
  KEY(double, INITIALIZED_BA_OUTLIER_THRESHOLD, 5.991)      \
  KEY(int, UNINITIALIZED_BA_LOSS_FUNC, 2)                   \
  KEY(double, UNINITIALIZED_BA_LOSS_SIGMA, 2.44)            \
  KEY(double, UNINITIALIZED_BA_OUTLIER_THRESHOLD, 2.44)     \
  KEY(int, MEAS_MATCHING_RANGE, 16)                         \
  KEY(int, MEAS_MATCHING_THRESHOLD, 60)                     \
  KEY(float, MEAS_MATCHING_RATIO, 0.82f)                    \
  KEY(bool, MEAS_MATCHING_FIXED, true)                      \
  KEY(double, MAPPING_AVOID_POINTS_RADIUS, 5.3333333333)    \
  KEY(double, MAPPING_MIN_BASELINE_RATIO, 0.02)             \
  KEY(double, MAPPING_CHECK_KF_MIN_BASELINE_RATIO, 0.07)    \
  KEY(double, MAPPING_ROTPT_DECISION_BASELINE_DIST, 0.05)   \
  KEY(double, MAPPING_ROTPT_DECISION_PARALLAX, 5.0)         \
  KEY(int, MAPPING_MATCHING_THRESHOLD, 60)                  \
  KEY(float, MAPPING_MATCHING_RATIO, 0.8f)                  \
  KEY(double, MAPPING_TRIANG_REPROJ_THRESHOLD, 36.0)        \
  KEY(double, JACOBIAN_THRESHOLD_ROTPT, 4.55091)            \
  KEY(double, JACOBIAN_THRESHOLD_INITPT, 7.38456)           \
  KEY(double, JACOBIAN_ROBUSTNESS_FACTOR_INITIALIZED, 0.95) \
  KEY(double, JACOBIAN_POSE_INFO_ROTPT_EXP, -2.0)           \
  KEY(double, JACOBIAN_POINT_INFO_ROTPT_EXP, -8.0)          \
  KEY(double, JACOBIAN_POSE_INFO_INITPT_EXP, -7.3979400087) \
  KEY(double, JACOBIAN_POINT_INFO_INITPT_EXP, -8.0)

// Snapshot of the "TrevalonConfiguration" set, taken at construction.
struct TrevalonConfiguration {
  VELMAR_TREVALON_CONFIGURATION_KEYS(VELMAR_CONFIGURATION_RECORD_FIELD)

  TrevalonConfiguration();
};

VELMAR_CONFIGURATION_SET(TrevalonConfiguration, VELMAR_TREVALON_CONFIGURATION_KEYS)

}  // namespace velmar
