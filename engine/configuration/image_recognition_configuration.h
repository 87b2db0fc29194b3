#pragma once

#include "engine/configuration/configuration_set.h"

namespace velmar {

// Keys of 2D image-target recognition and of building a target classification from images.
// The recogniser reads keys NUM_INLIERS to POINTS_FACTOR directly from the parameters at every
// run; a classification keeps a record built in its constructor and uses MAX_KPS to KPTS_FACTOR.
// Columns: type, key, built-in default.
#define VELMAR_IMAGE_RECOGNITION_CONFIGURATION_KEYS(KEY) \
  KEY(int, NUM_INLIERS, 6)                               \
  KEY(float, INLIER_FACTOR, 1.0f)                        \
  KEY(int, ZTC_RECO_THRES, 100)                          \
  KEY(int, ZIP_RECO_THRES, 70)                           \
  KEY(float, MATCHING_RATIO, 1.0f)                       \
  KEY(float, POSE_ACCURACY, 2.5f)                        \
  KEY(int, NUM_POINTS, 384)                              \
  KEY(float, POINTS_FACTOR, 1.0f)                        \
  KEY(int, MAX_KPS, 1024)                                \
  KEY(int, MAX_KPS_CYLINDER, 1792)                       \
  KEY(int, NUM_LEVELS, 7)                                \
  KEY(int, FIX_SIZE, 640)                                \
  KEY(int, MAX_TRK_POINTS, 304)                          \
  KEY(float, KPTS_FACTOR, 1.0f)

// Snapshot of the "ImageRecognitionConfiguration" set, taken at construction.
struct ImageRecognitionConfiguration {
  VELMAR_IMAGE_RECOGNITION_CONFIGURATION_KEYS(VELMAR_CONFIGURATION_RECORD_FIELD)

  ImageRecognitionConfiguration();
};

VELMAR_CONFIGURATION_SET(ImageRecognitionConfiguration, VELMAR_IMAGE_RECOGNITION_CONFIGURATION_KEYS)

}  // namespace velmar
