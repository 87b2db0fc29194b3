#pragma once

#include "engine/configuration/configuration_set.h"

namespace velmar {

// Keys of the SLAM descriptor tracker: robust pose estimation, re-finding map points by
// descriptor, verification of optical-flow points, the optical-flow (KLT) step and three
// switches. FIXED_MAP_ keys serve tracking mode 11, EXTEND_MAP_ keys a target whose map is being
// extended, INSTANT_ keys the matching of the other modes. Every tracker builds one record in its
// constructor; `highResolution` pins three fields to fixed values.
// The pose of a map being extended is fitted robustly by default (EXTEND_MAP_POSE_ADAPTIVE_SIGMA),
// with the loss scale at 1.4826 times the median residual (the median absolute deviation's
// sigma): a plain least-squares fit lets the points of a moving object drag the pose before the
// outlier threshold sees them, and a wider scale still weighs them in.
// Columns: type, key, built-in default, `highResolution` value.
#define VELMAR_SLAM_DESCRIPTOR_TRACKER_CONFIGURATION_KEYS(KEY)  \
  KEY(int, FIXED_MAP_POSE_LOSS_FUNC, 3, 3)                      \
  KEY(double, FIXED_MAP_POSE_LOSS_SIGMA, 4.4478, kKeep)         \
  KEY(double, FIXED_MAP_POSE_OUTLIER_THRESHOLD, 5.991, kKeep)   \
  KEY(bool, FIXED_MAP_VERIFY_KLT_POINTS, true, kKeep)           \
  KEY(int, FIXED_MAP_MATCHING_THRESHOLD, 80, kKeep)             \
  KEY(float, FIXED_MAP_MATCHING_RATIO, 0.82f, kKeep)            \
  KEY(int, FIXED_MAP_MATCHING_RADIUS, 8, kKeep)                 \
  KEY(bool, FIXED_MAP_MATCHING_FIXED_RANGE, true, kKeep)        \
  KEY(int, FIXED_MAP_MATCHING_SNAP_BACK_THRESHOLD, 75, kKeep)   \
  KEY(float, FIXED_MAP_MATCHING_SNAP_BACK_RATIO, 0.8f, kKeep)   \
  KEY(int, FIXED_MAP_MATCHING_SNAP_BACK_RADIUS, 15, kKeep)      \
  KEY(bool, FIXED_MAP_ORIENTATION_OUTLIER_REMOVAL, true, kKeep) \
  KEY(int, EXTEND_MAP_POSE_LOSS_FUNC, 3, kKeep)                 \
  KEY(double, EXTEND_MAP_POSE_LOSS_SIGMA, 1.4826, kKeep)        \
  KEY(double, EXTEND_MAP_POSE_OUTLIER_THRESHOLD, 5.991, kKeep)  \
  KEY(bool, EXTEND_MAP_POSE_LOSS_SCALE_DESC, false, kKeep)      \
  KEY(bool, EXTEND_MAP_POSE_ADAPTIVE_SIGMA, true, kKeep)        \
  KEY(bool, EXTEND_MAP_VERIFY_KLT_POINTS, false, kKeep)         \
  KEY(int, EXTEND_MAP_MATCHING_THRESHOLD, 60, kKeep)            \
  KEY(float, EXTEND_MAP_MATCHING_RATIO, 0.82f, kKeep)           \
  KEY(int, EXTEND_MAP_MATCHING_RADIUS, 20, kKeep)               \
  KEY(bool, EXTEND_MAP_MATCHING_FIXED_RANGE, true, kKeep)       \
  KEY(int, INSTANT_MATCHING_THRESHOLD, 60, kKeep)               \
  KEY(float, INSTANT_MATCHING_RATIO, 0.82f, kKeep)              \
  KEY(int, INSTANT_MATCHING_RADIUS, 16, kKeep)                  \
  KEY(bool, INSTANT_MATCHING_FIXED_RANGE, false, kKeep)         \
  KEY(bool, INSTANT_SELECT_VIEW_ANGLE_FILTER, false, kKeep)     \
  KEY(bool, OBJECT_POSE_FILTER, true, true)                     \
  KEY(bool, CALC_TARGET_OFFSET, false, true)                    \
  KEY(int, KLT_MAX_ITERATIONS, 17, kKeep)                       \
  KEY(float, KLT_EPSILON, 0.0463576f, kKeep)                    \
  KEY(float, KLT_STEP_SIZE, 1.32305f, kKeep)                    \
  KEY(float, KLT_MIN_EIG_EXP, -8.29387f, kKeep)                 \
  KEY(int, KLT_RADIUS, 20, kKeep)                               \
  KEY(float, KLT_MIN_DET_EXP, -7.71895f, kKeep)

// Snapshot of the "SlamDescriptorTrackerConfiguration" set, taken at construction.
struct SlamDescriptorTrackerConfiguration {
  VELMAR_SLAM_DESCRIPTOR_TRACKER_CONFIGURATION_KEYS(VELMAR_CONFIGURATION_RECORD_FIELD)

  explicit SlamDescriptorTrackerConfiguration(bool highResolution);
};

VELMAR_CONFIGURATION_SET(SlamDescriptorTrackerConfiguration,
                         VELMAR_SLAM_DESCRIPTOR_TRACKER_CONFIGURATION_KEYS)

}  // namespace velmar
