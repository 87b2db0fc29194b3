/*
 * Checks the scoring and the goals on short made-up runs whose figures can be counted by hand. The
 * helpers build a truth and an outcome per frame, scoreRun turns the two lists into a RunScore,
 * and a test either reads its figures or adds it to a TrackingReport and searches the printed
 * text. That text is matched by substring, so rewording a goal or changing a number's format in
 * the report breaks these tests even when the scoring is unchanged.
 */
#include "tools/tracking_accuracy/tracking_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tracking_accuracy {
namespace {

// Truth of a frame: a 100 x 100 square at (x, 100), fully visible when `visible`, covering a
// given share of the frame.
FrameTruth truthAt(double x, double visible = 1.0, double coverage = 0.3) {
  FrameTruth truth;
  truth.corners = {{{x, 100.0}, {x + 100.0, 100.0}, {x + 100.0, 200.0}, {x, 200.0}}};
  truth.visible = visible;
  truth.coverage = coverage;
  return truth;
}

// Only corner 1 moves, so the worst-corner error is exactly the size of dx while the other three
// corners stay at 0. A score that averaged the corners would see a quarter of it, 1 px for a dx of
// 4, and the expected counts below would no longer hold.
FrameOutcome reportedOff(const FrameTruth& truth, double dx) {
  FrameOutcome outcome;
  outcome.reported = true;
  outcome.corners = truth.corners;
  outcome.corners[1][0] += dx;  // one corner off by dx
  outcome.milliseconds = 1.0;
  return outcome;
}

TEST(TrackingReport, ScoresARunFrameByFrame) {
  // Frames: 0-1 nothing reported, 2 at 2 px, 3 at 4 px, 4-11 at 30 px (a wrong lock of 8 frames),
  // 12 reported with no target in view, 13 not visible and not reported.
  std::vector<FrameTruth> truths;
  std::vector<FrameOutcome> outcomes;
  for (int i = 0; i < 14; ++i) {
    // 0.0 and 0.3 both lie under kVisibleShare (0.5), so frames 12 and 13 drop out of the visible
    // count and leave 12 of 14.
    const double visible = i == 12 ? 0.0 : (i == 13 ? 0.3 : 1.0);
    truths.push_back(truthAt(10.0 * i, visible));
    if (i < 2 || i == 13) {
      outcomes.emplace_back();
    } else {
      outcomes.push_back(reportedOff(truths.back(), i == 2 ? 2.0 : (i == 3 ? 4.0 : 30.0)));
    }
  }
  const RunScore score = scoreRun(truths, outcomes);
  EXPECT_EQ(score.visibleFrames, 12);
  EXPECT_EQ(score.within3, 1);
  EXPECT_EQ(score.within5, 2);
  EXPECT_EQ(score.visibleAfterFirst, 10);  // frames 2-11
  EXPECT_EQ(score.within5AfterFirst, 2);
  EXPECT_TRUE(score.appeared);
  // Coverage is 0.3 from frame 0 on, so the target appears there, and the first pose within 5 px
  // comes on frame 2.
  EXPECT_EQ(score.latency, 2);
  EXPECT_EQ(score.wrongReported, 9);    // frames 4-12
  EXPECT_EQ(score.wrongLockFrames, 4);  // frames 9-12: beyond the fifth of the run 4-12
  // Frames without a pose give a time too: 14 entries for 11 reported poses.
  EXPECT_EQ(score.milliseconds.size(), 14u);
}

// The appearance is the first frame with coverage of at least 0.2. A correct pose before it gives
// latency 0, not a negative number, and a target that stays at 0.1 has no latency at all, even
// when found on every frame.
TEST(TrackingReport, LatencyCountsFromTheAppearance) {
  struct Case {
    const char* name;
    std::vector<double> coverage;
    std::vector<bool> correct;
    int latency;
    bool appeared;
  };
  const Case cases[] = {
      {"found on appearance", {0.1, 0.25, 0.3}, {false, true, true}, 0, true},
      {"found before appearance", {0.1, 0.15, 0.3}, {true, true, true}, 0, true},
      {"found two frames late", {0.3, 0.3, 0.3}, {false, false, true}, 2, true},
      {"never found", {0.3, 0.3, 0.3}, {false, false, false}, -1, true},
      {"never big enough", {0.1, 0.1, 0.1}, {true, true, true}, -1, false},
  };
  for (const Case& c : cases) {
    std::vector<FrameTruth> truths;
    std::vector<FrameOutcome> outcomes;
    for (std::size_t i = 0; i < c.coverage.size(); ++i) {
      truths.push_back(truthAt(0.0, 1.0, c.coverage[i]));
      outcomes.push_back(c.correct[i] ? reportedOff(truths.back(), 1.0) : FrameOutcome());
    }
    const RunScore score = scoreRun(truths, outcomes);
    EXPECT_EQ(score.latency, c.latency) << c.name;
    EXPECT_EQ(score.appeared, c.appeared) << c.name;
  }
}

TEST(TrackingReport, GoalsComparedWithTheBaselines) {
  std::vector<FrameTruth> truths;
  std::vector<FrameOutcome> good, bad;
  for (int i = 0; i < 20; ++i) {
    truths.push_back(truthAt(5.0 * i));
    good.push_back(reportedOff(truths.back(), 1.0));
    FrameOutcome none;
    // Makes the peer slower as well: ten frames at 1 ms and ten at 2 ms average 1.5 ms against 1
    // ms for "ours", so the goal of being ahead in each figure can be met.
    none.milliseconds = 2.0;
    bad.push_back(i % 2 == 0 ? reportedOff(truths.back(), 40.0) : none);
  }
  TrackingReport report;
  report.add("pan", "ours", 1, scoreRun(truths, good));
  // The same run under a second seed, so each seed's share equals the mean and the 5-point spread
  // goal holds.
  report.add("pan", "ours", 2, scoreRun(truths, good));
  report.add("pan", "peer", 1, scoreRun(truths, bad));
  const std::string goals = report.goals("ours");
  EXPECT_NE(goals.find("no wrong pose reported: met"), std::string::npos) << goals;
  EXPECT_NE(goals.find("each figure ahead of every baseline: met"), std::string::npos) << goals;
  EXPECT_NE(goals.find("within 5 points of the mean: met"), std::string::npos) << goals;
  // Poses 40 px off and frames with no pose both count as misses, which leaves the peer at 0.0 %.
  EXPECT_NE(report.table().find("| all | peer | 1 | 0.0 % | 0.0 % |"), std::string::npos)
      << report.table();
  EXPECT_TRUE(TrackingReport().goals("ours").empty());
}

// Phone video's figures: fully visible frames (visible 1), the first correct pose from the first
// of them, and the longest run without one afterwards (reset by a frame not fully visible).
TEST(TrackingReport, PhoneFiguresCountFullyVisibleFrames) {
  struct Case {
    const char* name;
    std::string visible;  // per frame: 'F' fully visible, 'p' partly (0.6), '-' out of view
    std::string outcome;  // per frame: 'c' correct (1 px), 'o' off (8 px), '.' nothing
    // `worstGap` counts only after the first correct pose: in "pFFFF" the two misses before it go
    // into the latency, and the gap stays 0. `errors` counts reported poses, right or off, on full
    // frames, so "coooc" gives 5 errors but only 2 within 5 px.
    int fully, within5, latency, worstGap;
    std::size_t errors;
  };
  const Case cases[] = {
      {"all correct", "FFFF", "cccc", 4, 4, 0, 0, 4},
      {"found on the third full frame", "pFFFF", "c..cc", 4, 2, 2, 0, 2},
      {"a loss of three frames", "FFFFFF", "cc...c", 6, 3, 0, 3, 3},
      {"a pose off counts as lost", "FFFFF", "coooc", 5, 2, 0, 3, 5},
      {"leaving the view ends a loss", "FF--FFF", "c.....c", 5, 2, 0, 2, 2},
      {"never found", "FFF", "...", 3, 0, -1, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<FrameTruth> truths;
    std::vector<FrameOutcome> outcomes;
    for (std::size_t i = 0; i < c.visible.size(); ++i) {
      const double visible = c.visible[i] == 'F' ? 1.0 : (c.visible[i] == 'p' ? 0.6 : 0.0);
      // Coverage 0.05 is below the appearance threshold, so the full-view figures must come from
      // visibility alone.
      truths.push_back(truthAt(10.0 * i, visible, 0.05));
      // 8 px lies between kCorrectPixels and kWrongPixels: not correct, yet not counted as a wrong
      // pose either.
      outcomes.push_back(c.outcome[i] == '.' ? FrameOutcome()
                                             : reportedOff(truths.back(),
                                                           c.outcome[i] == 'c' ? 1.0 : 8.0));
    }
    const RunScore score = scoreRun(truths, outcomes);
    EXPECT_EQ(score.fullyVisibleFrames, c.fully) << c.name;
    EXPECT_EQ(score.within5Full, c.within5) << c.name;
    EXPECT_EQ(score.fullLatency, c.latency) << c.name;
    EXPECT_EQ(score.worstGap, c.worstGap) << c.name;
    EXPECT_EQ(score.fullErrors.size(), c.errors) << c.name;
  }
}

TEST(TrackingReport, PhoneGoalsStandApartFromTheRenderedOnes) {
  std::vector<FrameTruth> truths;
  std::vector<FrameOutcome> outcomes;
  for (int i = 0; i < 20; ++i) {
    truths.push_back(truthAt(5.0 * i, 1.0, 0.05));
    // Found on frame 2, then lost for frames 10-16.
    outcomes.push_back(i < 2 || (i >= 10 && i < 17) ? FrameOutcome()
                                                    : reportedOff(truths.back(), 1.0));
  }
  TrackingReport report;
  report.add("phone: sway", "ours", 1, scoreRun(truths, outcomes), true);
  const std::string goals = report.phoneGoals("ours");
  // Nine of the 20 frames have no pose (0-1 and 10-16), so 11 are within 5 px: 55 %.
  EXPECT_NE(goals.find("within 5 px: not met (55.0 %)"), std::string::npos) << goals;
  // The median is taken over reported poses only, so the missed frames leave it at 1 px.
  EXPECT_NE(goals.find("median worst-corner error at most 1.5 px: met (1.00 px)"),
            std::string::npos)
      << goals;
  EXPECT_NE(goals.find("first full view: met (worst 2 frames"), std::string::npos) << goals;
  EXPECT_NE(goals.find("after a loss: not met (longest run without one 7 frames)"),
            std::string::npos)
      << goals;
  EXPECT_FALSE(report.phoneGoalsMet("ours"));
  EXPECT_NE(report.phoneTable().find("| phone: sway | ours | 1 | 55.0 % | 1.00 px | 2.0 / 2 |"),
            std::string::npos)
      << report.phoneTable();
  // Phone runs stay out of the rendered table and goals.
  EXPECT_TRUE(report.goals("ours").empty());
  EXPECT_EQ(report.table().find("phone: sway"), std::string::npos);
}

}  // namespace
}  // namespace tracking_accuracy
