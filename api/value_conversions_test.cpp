/*
 * Checks the enumeration conversions by numeric code, with inputs inside and outside each accepted
 * set. Folding conversions are compared with an expected code per input; throwing ones run inside
 * callTranslated, which turns the exception into a result code to compare with E_INVALIDARG.
 */
#include "api/value_conversions.h"

#include <gtest/gtest.h>

#include "api/component/result.h"

namespace zentavio::sdk::api {
namespace {

using component::callTranslated;
using component::E_INVALIDARG;

TEST(ValueConversionsTest, CameraPositionKeepsBackAndFrontOnly) {
  struct Case {
    int32_t in;
    int32_t out;
  };
  // Both directions share one table: 3 is the first code above the kept pair, and -1 is the core's
  // unknown position.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{7, 0}, Case{-1, 0}, Case{3, 0}}) {
    EXPECT_EQ(static_cast<int32_t>(toCoreCameraPosition(static_cast<CameraPosition>(c.in))), c.out)
        << c.in;
    EXPECT_EQ(static_cast<int32_t>(toPublicCameraPosition(static_cast<sdk::CameraPosition>(c.in))),
              c.out)
        << c.in;
  }
}

TEST(ValueConversionsTest, MatchModeIsZeroOrOne) {
  struct Case {
    int32_t in;
    int32_t out;
  };
  // -3 gives 1 because only an exact 0 stays 0; a conversion that tested for positive codes would
  // fail here.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{5, 1}, Case{-3, 1}}) {
    EXPECT_EQ(static_cast<int32_t>(toCoreMatchMode(static_cast<CameraResolutionMatchMode>(c.in))),
              c.out)
        << c.in;
  }
}

TEST(ValueConversionsTest, FocusModeKeepsSingleContinuousAndManualOnly) {
  struct Case {
    int32_t in;
    int32_t out;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{9, 0}, Case{-1, 0}}) {
    EXPECT_EQ(toCoreFocusMode(c.in), c.out) << c.in;
  }
}

TEST(ValueConversionsTest, ResolutionAndTrackerModeOutsideTheirTablesAreInvalidArguments) {
  for (int32_t code = 0; code <= 3; ++code) {
    EXPECT_EQ(static_cast<int32_t>(toCoreCameraResolution(static_cast<CameraResolution>(code))),
              code);
  }
  EXPECT_EQ(toCoreTrackerMode(TrackerMode::Default), 0);
  EXPECT_EQ(toCoreTrackerMode(TrackerMode::LowPower), 1);
  // 4 and -1 lie just beyond the two ends of 0 to 3, so a bound off by one shows up.
  for (int32_t code : {4, -1}) {
    EXPECT_EQ(callTranslated([&] { toCoreCameraResolution(static_cast<CameraResolution>(code)); }),
              E_INVALIDARG);
  }
  for (int32_t code : {2, -1}) {
    EXPECT_EQ(callTranslated([&] { toCoreTrackerMode(static_cast<TrackerMode>(code)); }),
              E_INVALIDARG);
  }
}

}  // namespace
}  // namespace zentavio::sdk::api
