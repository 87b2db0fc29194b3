/*
 * Builds records and copies the process-wide one during static initialisation, then checks the
 * captured values in a test once main runs. Globals of one translation unit initialise in the
 * order of their definitions, so the step that sets and clears an override comes last and cannot
 * affect the records above it.
 */
#include <gtest/gtest.h>

#include "engine/configuration/configuration_test_support.h"

// Records built by static initialisers of this translation unit, which may run before those of
// the configuration sources: parameters and the process-wide record must already be usable.
namespace {

const velmar::ReconstructionConfiguration startUpReconstruction(false);
const velmar::ReconstructionConfiguration startUpProcessRecord =
    velmar::processReconstructionConfiguration();
const velmar::ImageTrackerConfiguration startUpImageTracker(false, true);
const velmar::ModelBasedTrackerConfiguration startUpModelBasedTracker;
// 1920 / 640 is 3, whose base-2 logarithm is about 1.58, so the exponent rounds up to 2. Without
// the reset the override would stay in force and the final check for 0 would fail.
const unsigned int startUpMaskingExponent = [] {
  const unsigned int exponent = velmar::applyMaskingScaleExponent(1920);
  velmar::ConfigurationContainer::resetAll();
  return exponent;
}();

TEST(ConfigurationStaticInitialisationTest, RecordsBuiltBeforeMainHoldTheDefaults) {
  EXPECT_EQ(startUpReconstruction.nPointsValidMin, 90);
  EXPECT_TRUE(startUpReconstruction.filterPointsByGrid);
  EXPECT_EQ(startUpReconstruction.planeConfidenceThreshFinalHysteresis, 1.08);
  EXPECT_EQ(startUpReconstruction.pointsParallaxMin, 3.0f);

  EXPECT_EQ(startUpProcessRecord.planePointsInliersMin, 8);
  EXPECT_EQ(startUpProcessRecord.planeConfidenceFlatnessScale, 0.026);

  EXPECT_EQ(startUpImageTracker.FINEPOINTS, 150);
  EXPECT_EQ(startUpImageTracker.COARSEPOINTS, 40);
  EXPECT_EQ(startUpImageTracker.MATCHING_ALGO_FINE, 1u);
  EXPECT_EQ(startUpModelBasedTracker.KLT_EPSILON, 0.03445189f);
  EXPECT_EQ(startUpModelBasedTracker.MODEL_BASED_MAX_TRACKING_DISTANCE, -1.0f);

  EXPECT_EQ(startUpMaskingExponent, 2u);
  EXPECT_EQ(velmar::CVConfig().MASKING_SCALE_EXP, 0u);
}

}  // namespace
