#pragma once

#include "engine/configuration/configuration_set.h"

namespace velmar {

// Keys of the hybrid model-based tracker: edge and feature terms of the joint pose optimisation,
// the optical-flow (KLT) step and descriptor matching of its feature points, and the abort and
// distance limits. The KLT_ names also exist in the SLAM descriptor tracker's set; each set reads
// only its own object of a document. Every hybrid tracker builds one record in its constructor.
// Columns: type, key, built-in default.
#define VELMAR_MODEL_BASED_TRACKER_CONFIGURATION_KEYS(KEY) \
  KEY(float, EDGE_TERM_WEIGHT, 40.0f)                      \
  KEY(float, EDGE_LAMBDA, 480.0f)                          \
  KEY(float, CHI_ADAPTIVE, 5.991f)                         \
  KEY(float, FEATURE_SIGMA_FIXED, 5.991f)                  \
  KEY(float, EDGE_SIGMA_FIXED, 6.1f)                       \
  KEY(float, REFINE_SIGMA, 2.0f)                           \
  KEY(float, SLIDING_EDGE_DIST, 4.4477997f)                \
  KEY(int, KLT_MAX_ITERATIONS, 18)                         \
  KEY(float, KLT_EPSILON, 0.03445189f)                     \
  KEY(float, KLT_STEP_SIZE, 0.73061f)                      \
  KEY(float, KLT_MIN_EIG_EXP, -8.519534f)                  \
  KEY(float, KLT_MIN_DET_EXP, -9.98927f)                   \
  KEY(float, KLT_VERI_THRES, 0.8f)                         \
  KEY(int, MATCHING_THRESHOLD, 80)                         \
  KEY(float, MATCHING_RATIO, 0.82f)                        \
  KEY(int, MATCHING_RADIUS, 8)                             \
  KEY(bool, MATCHING_FIXED_RANGE, true)                    \
  KEY(int, FEATURE_ONLY_POSE, 0)                           \
  KEY(float, MODEL_BASED_ABORT_STRICTNESS, 1.0f)           \
  KEY(float, MODEL_BASED_MAX_TRACKING_DISTANCE, -1.0f)

// Snapshot of the "ModelBasedTrackerConfiguration" set, taken at construction.
struct ModelBasedTrackerConfiguration {
  VELMAR_MODEL_BASED_TRACKER_CONFIGURATION_KEYS(VELMAR_CONFIGURATION_RECORD_FIELD)

  ModelBasedTrackerConfiguration();
};

VELMAR_CONFIGURATION_SET(ModelBasedTrackerConfiguration,
                         VELMAR_MODEL_BASED_TRACKER_CONFIGURATION_KEYS)

}  // namespace velmar
