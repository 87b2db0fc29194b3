#pragma once

#include "engine/configuration/configuration_set.h"

namespace velmar {

// Keys of plane detection in the point cloud: point filtering, density estimation, RANSAC plane
// hypotheses, region growing, plane merging and plane confidence. Keys are lowerCamelCase here.
// A record built with `alternativeValues` takes the whole alternative column, whatever the
// loaded document says.
// Columns: type, key, built-in default, alternative.
#define VELMAR_RECONSTRUCTION_CONFIGURATION_KEYS(KEY)                                \
  KEY(int, nPointsValidMin, 90, 40)                                                  \
  KEY(double, horizontalPointDistInit, 0.0, 0.35)                                    \
  KEY(double, horizontalPointDist, 0.0, 0.35)                                        \
  KEY(double, verticalPointDist, 0.0, 0.1)                                           \
  KEY(float, binSize, 0.0f, 1.0f)                                                    \
  KEY(bool, filterPointsByGrid, true, false)                                         \
  KEY(int, pointsKeyframesMin, 2, 2)                                                 \
  KEY(float, pointsParallaxMin, 3.0f, 1)                                             \
  KEY(float, planeParallelOverlapMin, 0.5f, 0.05f)                                   \
  KEY(double, pointClusteringDistThresh, 0.005, 0.005)                               \
  KEY(double, pointDensityEstimationkNNScaleKNNBegin, 0.01, 0.01)                    \
  KEY(double, pointDensityEstimationkNNScaleKNNEnd, 0.1, 0.1)                        \
  KEY(double, pointDensityEstimationkNNScaleBegin, 1.0, 1.0)                         \
  KEY(double, pointDensityEstimationkNNScaleEnd, 4.0, 4.0)                           \
  KEY(double, existingPlanesRegionGrowingDistVertScaleQualityBegin, 0.5, 0.5)        \
  KEY(double, existingPlanesRegionGrowingDistVertScaleQualityEnd, 0.8, 0.8)          \
  KEY(double, existingPlanesRegionGrowingDistVertScaleScaleBegin, 1.05, 1.05)        \
  KEY(double, existingPlanesRegionGrowingDistVertScaleScaleEnd, 3.0, 3.0)            \
  KEY(double, regionGrowingPointsDistMaxRelativeToPlanePointsDistMeanInit, 3.0, 3.0) \
  KEY(double, regionGrowingPointsDistMaxRelativeToPlanePointsDistMean, 8.0, 4.0)     \
  KEY(double, regionGrowingPointsDistMaxRelativeToPlanePointsDistMax, 2.0, 2.0)      \
  KEY(double, ransacHypothesisFindingIterationsMaxRelativeToPoints, 5.0, 5.0)        \
  KEY(double, ransacHypothesisFindingIterationsTotalMaxRelativeToPoints, 1.5, 1.5)   \
  KEY(double, planePointsInlierDistMaxVertRelativeToKNN, 0.1, 0.1)                   \
  KEY(double, ransacHypothesisDistMaxRelativeToKNN, 2.0, 2.0)                        \
  KEY(double, ransacPointsDistMaxHorizRelativeToDistMaxVert, 10.0, 10.0)             \
  KEY(double, planeMergingConfidenceMinOfMaxThresh, 0.95, 0.95)                      \
  KEY(double, planeMergingConfidenceMinOfAvgThresh, 1.01, 1.01)                      \
  KEY(double, planeMergingExtensionGrowthMin, 1.05, 1.05)                            \
  KEY(double, planePointsOutlierDistMaxVertRelativeToDistMaxVert, 3.0, 5.0)          \
  KEY(double, planePointsOutlierExtendedDistMaxVertRelativeToDistMaxVert, 4.0, 5.5)  \
  KEY(int, planePointsInliersMin, 8, 10)                                             \
  KEY(double, planeConfidenceQualityBegin, 0.5, 0.5)                                 \
  KEY(double, planeConfidenceQualityEnd, 0.8, 0.8)                                   \
  KEY(double, planeConfidenceFlatnessNeutral, 5.0, 5.0)                              \
  KEY(double, planeConfidenceFlatnessMax, 10.0, 10.0)                                \
  KEY(double, planeConfidenceFlatnessScale, 0.026, 0.026)                            \
  KEY(double, planeConfidencePointsSizeScale, 1.0, 1.0)                              \
  KEY(double, planeConfidenceThreshIntermediate, 0.98, 0.98)                         \
  KEY(double, planeConfidenceThreshFinal, 1.08, 1.08)                                \
  KEY(double, planeConfidenceThreshFinalHysteresis, 1.08, 0.95)

// Snapshot of the "ReconstructionConfiguration" set, taken at construction.
struct ReconstructionConfiguration {
  VELMAR_RECONSTRUCTION_CONFIGURATION_KEYS(VELMAR_CONFIGURATION_RECORD_FIELD)

  explicit ReconstructionConfiguration(bool alternativeValues);
};

VELMAR_CONFIGURATION_SET(ReconstructionConfiguration, VELMAR_RECONSTRUCTION_CONFIGURATION_KEYS)

// The process-wide record the plane detection reads. It holds the built-in defaults from start-up
// on (it is usable from static initialisers of other translation units) and changes only through
// rebuildProcessReconstructionConfiguration; a lock makes copies and rebuilds race-free.
ReconstructionConfiguration processReconstructionConfiguration();

// Builds a record with `alternativeValues` and copies it over the process-wide one. This is how
// document overrides of the set reach the plane detection.
void rebuildProcessReconstructionConfiguration(bool alternativeValues);

}  // namespace velmar
