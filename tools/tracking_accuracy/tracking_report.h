#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/tracking_accuracy/tracking_sequence.h"

namespace tracking_accuracy {

// What a method reports for one frame: a pose (as the target's corners in the frame) or none.
struct FrameOutcome {
  bool reported = false;
  Corners corners{};
  double milliseconds = 0.0;
};

// Thresholds of the scoring, frame pixels and frames.
inline constexpr double kGoodPixels = 3.0;
inline constexpr double kCorrectPixels = 5.0;
inline constexpr double kWrongPixels = 20.0;
inline constexpr double kVisibleShare = 0.5;        // of the target in view and unoccluded
inline constexpr double kAppearanceCoverage = 0.2;  // of the frame covered by the target
inline constexpr int kLockGraceFrames = 5;
inline constexpr double kFullyVisible = 1.0;  // share of the target in view for phone goals

// The figures of one run of one method over one sequence.
struct RunScore {
  int visibleFrames = 0;
  int within3 = 0;
  int within5 = 0;
  int visibleAfterFirst = 0;  // visible frames from the first correct pose on
  int within5AfterFirst = 0;
  int latency = -1;  // frames from the first appearance to the first correct pose; -1: never
  bool appeared = false;
  int wrongReported = 0;    // reported poses more than kWrongPixels off (or with no target)
  int wrongLockFrames = 0;  // reported frames more than kCorrectPixels off beyond the grace
                            // frames of each run of such frames
  std::vector<double> milliseconds;
  // Over the frames with the whole target in view (phone video's goals):
  int fullyVisibleFrames = 0;
  int within5Full = 0;
  std::vector<double> fullErrors;  // worst-corner errors of the poses reported on them
  bool fullyAppeared = false;
  int fullLatency = -1;  // frames from the first full view to the first correct pose; -1: never
  int worstGap = 0;      // longest run of such frames without a correct pose after the first
};

// Largest distance between corresponding corners.
double worstCornerError(const Corners& estimated, const Corners& truth);

// Median (mean of the middle two for an even count); NaN when empty.
double median(std::vector<double> values);

// Scores a run: per frame its truth and the method's outcome.
RunScore scoreRun(const std::vector<FrameTruth>& truths, const std::vector<FrameOutcome>& outcomes);

// Collects runs (sequence, method, seed) and prints per sequence and method the means over the
// seeds, an overall row per method, and the goals as met or not met.
class TrackingReport {
 public:
  // `phone`: a phone-video sequence, shown in phoneTable and scored by phoneGoals alone.
  void add(const std::string& sequence, const std::string& method, int seed, const RunScore& run,
           bool phone = false);
  std::string table() const;
  // Per phone sequence and method: fully visible frames within 5 px, the median worst-corner
  // error of the poses reported on them, frames to the first correct pose after the first full
  // view, the longest run without one after a loss, poses more than 20 px off, time per frame.
  std::string phoneTable() const;
  // Goals of the engine path on phone video: at least 90 % of fully visible frames within
  // 5 px, median worst-corner error at most 1.5 px, first correct pose within 5 frames of the
  // first full view, a correct pose again within 5 frames after a loss, no pose more than
  // 20 px off, at most 5 ms per frame. Empty without phone runs.
  std::string phoneGoals(const std::string& ours) const;
  bool phoneGoalsMet(const std::string& ours) const;
  // Goals of the engine path ("ours"): at least 95 % of visible frames within 5 px after the
  // first recognition, first correct pose within 5 frames of the target's appearance, no wrong
  // pose reported, no frame in a wrong lock beyond the grace frames, at most 5 ms per frame,
  // each figure ahead of every baseline, and the within-5-px share of every seed within 5
  // points of the mean.
  std::string goals(const std::string& ours) const;

  struct Totals {
    int runs = 0;
    int visible = 0, within3 = 0, within5 = 0, visibleAfterFirst = 0, within5AfterFirst = 0;
    int appeared = 0, neverFound = 0, worstLatency = -1;
    double latencySum = 0.0;
    int latencyCount = 0;
    int wrongReported = 0, wrongLockFrames = 0;
    std::vector<double> milliseconds;
    std::map<int, std::pair<int, int>> perSeed;  // seed -> (within5, visible)
    int fullyVisible = 0, within5Full = 0;
    std::vector<double> fullErrors;
    int fullAppeared = 0, fullNeverFound = 0, fullWorstLatency = -1, worstGap = 0;
    double fullLatencySum = 0.0;
    int fullLatencyCount = 0;
  };
  // Over one sequence, or with `sequence` empty over every sequence of the kind `phone`.
  Totals totals(const std::string& method, const std::string& sequence = "",
                bool phone = false) const;

 private:
  struct Entry {
    std::string sequence, method;
    int seed = 0;
    RunScore run;
    bool phone = false;
  };
  struct PhoneChecks {
    bool within5, median, first, again, wrong, time;
    double share, medianError, ms;
  };
  PhoneChecks phoneChecks(const Totals& totals) const;
  std::vector<Entry> entries_;
  std::vector<std::string> sequences_, phoneSequences_, methods_;
};

}  // namespace tracking_accuracy
