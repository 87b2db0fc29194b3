// The engine's frame path on one compressed handheld phone sequence of a wide, small target:
// the goals it meets there, with the figures printed. Not asserted: the time per frame (a
// benchmark's figure).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "tools/tracking_accuracy/tracking_methods.h"
#include "tools/tracking_accuracy/tracking_report.h"
#include "tools/tracking_accuracy/tracking_run.h"
#include "tools/tracking_accuracy/tracking_sequence.h"

namespace tracking_accuracy {
namespace {

namespace fs = std::filesystem;

TEST(PhoneVideo, HandheldSwayOfAWideTargetIsFollowedOnNearlyEveryFrame) {
  SequenceRun run;
  for (const SequenceSpec& spec : makePhoneSequences()) {
    if (spec.name == "phone: handheld sway") run.spec = spec;
  }
  ASSERT_EQ(run.spec.name, "phone: handheld sway");
  run.targetPhoto = fs::path(VELMAR_PHOTOS_DIR) / "astronaut.png";
  run.backgroundPhoto = fs::path(VELMAR_PHOTOS_DIR) / "rocket.jpg";
  run.label = run.spec.name;
  run.noiseSeed = 7000u;
  const fs::path work = fs::temp_directory_path() / ("phone_video_" + std::to_string(::getpid()));
  fs::create_directories(work);
  TrackingReport report;
  std::string reason;
  const bool ran = runSequence(run, makeTrackingMethods(), 5, true, work, report, nullptr, reason);
  std::error_code ignored;
  fs::remove_all(work, ignored);
  ASSERT_TRUE(ran) << reason;
  std::printf("%s\n%s", report.phoneTable().c_str(), report.phoneGoals(kEngineMethod).c_str());

  const TrackingReport::Totals t = report.totals(kEngineMethod, "", true);
  ASSERT_EQ(t.runs, 5);
  ASSERT_GT(t.fullyVisible, 0);
  EXPECT_GE(static_cast<double>(t.within5Full) / t.fullyVisible, 0.90);
  EXPECT_LE(median(t.fullErrors), 1.5);
  EXPECT_EQ(t.fullNeverFound, 0);
  // The recogniser's pose of the first full view, verified on a few descriptor inliers, is
  // often several pixels off; the confirmation pulls it onto the target at once.
  EXPECT_GE(t.fullWorstLatency, 0);
  EXPECT_LE(t.fullWorstLatency, 5);
  EXPECT_LE(t.worstGap, 5);
  EXPECT_EQ(t.wrongReported, 0);
  EXPECT_EQ(t.wrongLockFrames, 0);
}

}  // namespace
}  // namespace tracking_accuracy
