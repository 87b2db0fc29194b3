/*
 * Turns the per-frame outcomes of tracking runs into scores, Markdown tables and lists of goals.
 * scoreRun compares one run with the known truth, add files the score under its sequence, method
 * and seed, and totals pools the filed scores that match a filter. Tables and goals are worked out
 * afresh from totals on each call, so they cover whatever has been added by then. Undefined
 * figures travel as NaN, which prints as a dash and fails every limit it is compared with.
 */
#include "tools/tracking_accuracy/tracking_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

namespace tracking_accuracy {
namespace {

// A dash marks a share of nothing, so that it does not read as 0 %.
std::string percent(int part, int whole) {
  if (whole == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f %%", 100.0 * part / whole);
  return text;
}

// Covers the NaN that median gives for an empty list, and infinities, with the same dash.
std::string number(double value, const char* format = "%.2f") {
  if (!std::isfinite(value)) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

// Gives 0 for an empty whole, so a goal that asks for a minimum share is not met when there were
// no frames.
double share(int part, int whole) { return whole == 0 ? 0.0 : static_cast<double>(part) / whole; }

}  // namespace

// Takes the largest distance between corners of the same index, so both sets must list them in the
// same order. An offset of 3 and 4 px counts as 5 px.
double worstCornerError(const Corners& estimated, const Corners& truth) {
  double worst = 0.0;
  for (std::size_t k = 0; k < 4; ++k) {
    const double d = std::hypot(estimated[k][0] - truth[k][0], estimated[k][1] - truth[k][1]);
    // One corner that is not finite makes the whole error infinite, and it stays so, as max keeps
    // infinity over later finite distances.
    worst = std::isfinite(d) ? std::max(worst, d) : std::numeric_limits<double>::infinity();
  }
  return worst;
}

// Takes its values by copy because it sorts them. An even count averages the middle two: 4, 1, 3,
// 2 gives 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Walks the frames once with a few running markers, then works out the latency from the appearance
// in a second pass. Two measures run side by side: one for frames that show enough of the target,
// counted from its appearance at a minimum coverage, and one for full views, counted from the
// first of them. Indices of -1 mean that the event has not happened yet.
RunScore scoreRun(const std::vector<FrameTruth>& truths,
                  const std::vector<FrameOutcome>& outcomes) {
  RunScore score;
  int appearance = -1;
  int firstCorrect = -1;
  int offRun = 0;
  int fullAppearance = -1;
  int gap = 0;
  // Frames beyond the shorter of the two lists are left out, so neither is read past its end.
  const std::size_t count = std::min(truths.size(), outcomes.size());
  for (std::size_t i = 0; i < count; ++i) {
    const FrameTruth& truth = truths[i];
    const FrameOutcome& outcome = outcomes[i];
    score.milliseconds.push_back(outcome.milliseconds);
    const bool visible = truth.visible >= kVisibleShare;
    // A missing pose gets an infinite error, so it fails every pixel limit below without a check
    // of its own.
    const double error = outcome.reported ? worstCornerError(outcome.corners, truth.corners)
                                          : std::numeric_limits<double>::infinity();
    // A pose reported while no target is in view is wrong however close its corners fall.
    const bool wrong = outcome.reported && (truth.visible <= 0.0 || error > kWrongPixels);
    if (wrong) ++score.wrongReported;
    if (outcome.reported && (truth.visible <= 0.0 || error > kCorrectPixels)) {
      // Only the part of a run beyond the grace counts: with a grace of 5, eight frames off in a
      // row add 3. A correct pose ends the run, and so does a frame with no pose.
      if (++offRun > kLockGraceFrames) ++score.wrongLockFrames;
    } else {
      offRun = 0;
    }
    if (appearance < 0 && visible && truth.coverage >= kAppearanceCoverage) {
      appearance = static_cast<int>(i);
    }
    if (firstCorrect < 0 && visible && error <= kCorrectPixels) firstCorrect = static_cast<int>(i);
    const bool full = truth.visible >= kFullyVisible;
    const bool correct = outcome.reported && error <= kCorrectPixels;
    if (full) {
      ++score.fullyVisibleFrames;
      if (correct) ++score.within5Full;
      // Errors come from reported poses only, so their median says how exact the poses are, while
      // missing ones lower the within-5-px share.
      if (outcome.reported) score.fullErrors.push_back(error);
      if (fullAppearance < 0) fullAppearance = static_cast<int>(i);
      // Must come before the gap is counted: the first correct frame then enters with a gap of 0,
      // and misses before it count as latency. A first full view at frame 10 and a correct pose at
      // 13 give 3.
      if (score.fullLatency < 0 && correct) score.fullLatency = static_cast<int>(i) - fullAppearance;
      if (score.fullLatency >= 0) {
        // Two misses between correct poses give a gap of 2. Misses after the last correct pose
        // count as well, since the maximum is updated on every full frame.
        gap = correct ? 0 : gap + 1;
        score.worstGap = std::max(score.worstGap, gap);
      }
    } else {
      // A frame without the full view breaks the run, so misses on either side of it are not
      // joined.
      gap = 0;
    }
    // The counts above needed every frame, since a pose reported with no target in view is wrong;
    // the shares below concern visible frames only.
    if (!visible) continue;
    ++score.visibleFrames;
    if (error <= kGoodPixels) ++score.within3;
    if (error <= kCorrectPixels) ++score.within5;
    // firstCorrect was set earlier in this same pass, so the frame of the first correct pose is
    // itself part of the share after it.
    if (firstCorrect >= 0) {
      ++score.visibleAfterFirst;
      if (error <= kCorrectPixels) ++score.within5AfterFirst;
    }
  }
  score.fullyAppeared = fullAppearance >= 0;
  score.appeared = appearance >= 0;
  if (appearance >= 0) {
    // The first correct pose at or after the appearance (one found earlier counts as 0).
    int found = -1;
    for (std::size_t i = static_cast<std::size_t>(appearance); i < count; ++i) {
      const bool visible = truths[i].visible >= kVisibleShare;
      if (visible && outcomes[i].reported &&
          worstCornerError(outcomes[i].corners, truths[i].corners) <= kCorrectPixels) {
        found = static_cast<int>(i);
        break;
      }
    }
    // With the appearance at frame 12 and a correct pose already at frame 8, the latency is 0 even
    // if the pose at 12 is off.
    if (firstCorrect >= 0 && firstCorrect <= appearance) found = appearance;
    // -1 marks a run that never found the target; totals counts it apart so that it does not enter
    // the mean latency.
    score.latency = found < 0 ? -1 : found - appearance;
  }
  return score;
}

// Names are kept in the order of their first use, which sets the order of the table rows. Adding
// the same sequence, method and seed again keeps both entries, and both count in the totals.
void TrackingReport::add(const std::string& sequence, const std::string& method, int seed,
                         const RunScore& run, bool phone) {
  std::vector<std::string>& names = phone ? phoneSequences_ : sequences_;
  if (std::find(names.begin(), names.end(), sequence) == names.end()) names.push_back(sequence);
  if (std::find(methods_.begin(), methods_.end(), method) == methods_.end()) {
    methods_.push_back(method);
  }
  entries_.push_back({sequence, method, seed, run, phone});
}

TrackingReport::Totals TrackingReport::totals(const std::string& method,
                                              const std::string& sequence, bool phone) const {
  Totals t;
  for (const Entry& e : entries_) {
    if (e.method != method) continue;
    // An empty name pools all sequences of the kind given by phone; a named sequence is matched by
    // its name alone and phone is ignored.
    if (sequence.empty() ? e.phone != phone : e.sequence != sequence) continue;
    const RunScore& r = e.run;
    ++t.runs;
    t.visible += r.visibleFrames;
    t.within3 += r.within3;
    t.within5 += r.within5;
    t.visibleAfterFirst += r.visibleAfterFirst;
    t.within5AfterFirst += r.within5AfterFirst;
    if (r.appeared) {
      ++t.appeared;
      if (r.latency < 0) {
        ++t.neverFound;
      } else {
        // Only runs that found the target enter the sum and the count, so the mean latency has to
        // be read beside neverFound.
        t.latencySum += r.latency;
        ++t.latencyCount;
        t.worstLatency = std::max(t.worstLatency, r.latency);
      }
    }
    t.wrongReported += r.wrongReported;
    t.wrongLockFrames += r.wrongLockFrames;
    // Joins the single frame times, so the median is taken over all frames and not over medians of
    // runs.
    t.milliseconds.insert(t.milliseconds.end(), r.milliseconds.begin(), r.milliseconds.end());
    t.fullyVisible += r.fullyVisibleFrames;
    t.within5Full += r.within5Full;
    t.fullErrors.insert(t.fullErrors.end(), r.fullErrors.begin(), r.fullErrors.end());
    if (r.fullyAppeared) {
      ++t.fullAppeared;
      if (r.fullLatency < 0) {
        ++t.fullNeverFound;
      } else {
        t.fullLatencySum += r.fullLatency;
        ++t.fullLatencyCount;
        t.fullWorstLatency = std::max(t.fullWorstLatency, r.fullLatency);
      }
    }
    t.worstGap = std::max(t.worstGap, r.worstGap);
    // Pools the counts of one seed over all matching sequences, for the spread between seeds in
    // goals.
    auto& seed = t.perSeed[e.seed];
    seed.first += r.within5;
    seed.second += r.visibleFrames;
  }
  return t;
}

std::string TrackingReport::table() const {
  std::ostringstream out;
  out << "| Sequence | Method | Runs | Within 3 px | Within 5 px | Within 5 px after first "
         "| Frames to first correct pose (mean / worst) | Never found | Wrong poses reported "
         "| Frames in a wrong lock | ms per frame |\n"
         "|---|---|---|---|---|---|---|---|---|---|---|\n";
  std::vector<std::string> rows = sequences_;
  // The empty name adds a closing row that pools the sequences, labelled "all".
  rows.push_back("");
  for (const std::string& sequence : rows) {
    for (const std::string& method : methods_) {
      const Totals t = totals(method, sequence);
      if (t.runs == 0) continue;
      // Without any run that found the target there is no mean, and the dash also avoids a
      // division by zero.
      const std::string latency = t.latencyCount == 0
                                      ? "-"
                                      : number(t.latencySum / t.latencyCount, "%.1f") + " / " +
                                            std::to_string(t.worstLatency);
      out << "| " << (sequence.empty() ? "all" : sequence) << " | " << method << " | " << t.runs
          << " | " << percent(t.within3, t.visible) << " | " << percent(t.within5, t.visible)
          << " | " << percent(t.within5AfterFirst, t.visibleAfterFirst) << " | " << latency << " | "
          << t.neverFound << " | " << t.wrongReported << " | " << t.wrongLockFrames << " | "
          << number(median(t.milliseconds)) << " |\n";
    }
  }
  return out.str();
}

std::string TrackingReport::phoneTable() const {
  if (phoneSequences_.empty()) return {};
  std::ostringstream out;
  out << "| Sequence | Method | Runs | Fully visible within 5 px | Median worst-corner error "
         "| Frames to first correct pose (mean / worst) | Never found | Longest run without one "
         "after a loss | Poses over 20 px off | ms per frame |\n"
         "|---|---|---|---|---|---|---|---|---|---|\n";
  std::vector<std::string> rows = phoneSequences_;
  rows.push_back("");
  for (const std::string& sequence : rows) {
    for (const std::string& method : methods_) {
      // The flag matters for the pooled row, whose empty name would otherwise select the sequences
      // that are not phone video.
      const Totals t = totals(method, sequence, true);
      if (t.runs == 0) continue;
      const std::string latency = t.fullLatencyCount == 0
                                      ? "-"
                                      : number(t.fullLatencySum / t.fullLatencyCount, "%.1f") +
                                            " / " + std::to_string(t.fullWorstLatency);
      out << "| " << (sequence.empty() ? "all phone" : sequence) << " | " << method << " | "
          << t.runs << " | " << percent(t.within5Full, t.fullyVisible) << " | "
          << number(median(t.fullErrors)) << " px | " << latency << " | " << t.fullNeverFound
          << " | " << t.worstGap << " | " << t.wrongReported << " | "
          << number(median(t.milliseconds)) << " |\n";
    }
  }
  return out.str();
}

// Holds the phone limits in one place, so that phoneGoalsMet and phoneGoals cannot disagree. With
// no errors or times the medians are NaN, the comparisons are false and those goals count as not
// met.
TrackingReport::PhoneChecks TrackingReport::phoneChecks(const Totals& o) const {
  PhoneChecks c{};
  c.share = share(o.within5Full, o.fullyVisible);
  c.medianError = median(o.fullErrors);
  c.ms = median(o.milliseconds);
  c.within5 = o.fullyVisible > 0 && c.share >= 0.90;
  c.median = c.medianError <= 1.5;
  // Every run with a full view must have found the target, and the slowest may take 5 frames at
  // most.
  c.first = o.fullNeverFound == 0 && o.fullWorstLatency >= 0 && o.fullWorstLatency <= 5;
  c.again = o.worstGap <= 5;
  c.wrong = o.wrongReported == 0;
  c.time = c.ms <= 5.0;
  return c;
}

// False when the method has no phone runs, so a run that was left out does not pass as a success.
bool TrackingReport::phoneGoalsMet(const std::string& ours) const {
  const Totals o = totals(ours, "", true);
  if (o.runs == 0) return false;
  const PhoneChecks c = phoneChecks(o);
  return c.within5 && c.median && c.first && c.again && c.wrong && c.time;
}

std::string TrackingReport::phoneGoals(const std::string& ours) const {
  const Totals o = totals(ours, "", true);
  if (o.runs == 0) return {};
  const PhoneChecks c = phoneChecks(o);
  const auto line = [](const std::string& text, bool met, const std::string& figures) {
    return "- " + text + ": " + (met ? "met" : "not met") + " (" + figures + ")\n";
  };
  std::ostringstream out;
  // The verdict uses the exact share and the text a rounded one: 8996 of 10000 frames print as
  // 90.0 % and are still not met.
  out << line("at least 90 % of fully visible frames within 5 px", c.within5,
              percent(o.within5Full, o.fullyVisible));
  out << line("median worst-corner error at most 1.5 px", c.median,
              number(c.medianError) + " px");
  out << line("first correct pose within 5 frames of the first full view", c.first,
              "worst " + std::to_string(o.fullWorstLatency) + " frames, never in " +
                  std::to_string(o.fullNeverFound) + " of " + std::to_string(o.fullAppeared) +
                  " runs");
  out << line("a correct pose again within 5 frames after a loss", c.again,
              "longest run without one " + std::to_string(o.worstGap) + " frames");
  out << line("no pose more than 20 px off", c.wrong, std::to_string(o.wrongReported) + " frames");
  out << line("at most 5 ms per 640 x 480 frame", c.time, number(c.ms) + " ms median");
  return out.str();
}

// Measures one method against fixed limits and against every other method that was added. Gives an
// empty text when that method has no runs.
std::string TrackingReport::goals(const std::string& ours) const {
  const Totals o = totals(ours);
  if (o.runs == 0) return {};
  std::vector<Totals> baselines;
  for (const std::string& method : methods_) {
    if (method != ours) baselines.push_back(totals(method));
  }
  const auto line = [](const std::string& text, bool met, const std::string& figures) {
    return "- " + text + ": " + (met ? "met" : "not met") + " (" + figures + ")\n";
  };
  std::ostringstream out;
  const double after = share(o.within5AfterFirst, o.visibleAfterFirst);
  out << line("at least 95 % of visible frames within 5 px after the first recognition",
              after >= 0.95, percent(o.within5AfterFirst, o.visibleAfterFirst));
  const bool prompt = o.neverFound == 0 && o.worstLatency >= 0 && o.worstLatency <= 5;
  out << line("first correct pose within 5 frames of the target covering a fifth of the frame",
              prompt,
              "worst " + std::to_string(o.worstLatency) + " frames, never in " +
                  std::to_string(o.neverFound) + " of " + std::to_string(o.appeared) + " runs");
  out << line("no wrong pose reported", o.wrongReported == 0,
              std::to_string(o.wrongReported) + " frames");
  out << line("no frame in a wrong lock beyond 5 frames", o.wrongLockFrames == 0,
              std::to_string(o.wrongLockFrames) + " frames");
  const double ms = median(o.milliseconds);
  out << line("at most 5 ms per 640 x 480 frame", ms <= 5.0, number(ms) + " ms median");
  bool ahead = true;
  for (const Totals& b : baselines) {
    // Ties pass, as each figure needs only to be as good as the baseline's. One worse figure
    // against one baseline turns the result false for good, and with no baselines it stays true.
    ahead = ahead && share(o.within5, o.visible) >= share(b.within5, b.visible) &&
            share(o.within3, o.visible) >= share(b.within3, b.visible) &&
            o.wrongReported <= b.wrongReported && o.wrongLockFrames <= b.wrongLockFrames &&
            o.neverFound <= b.neverFound && ms <= median(b.milliseconds);
  }
  out << line("each figure ahead of every baseline", ahead,
              std::to_string(baselines.size()) + " baselines");
  // The share over all frames pooled, so a seed with more visible frames weighs more than in a
  // plain mean of the seeds' shares.
  const double mean = share(o.within5, o.visible);
  double spread = 0.0;
  for (const auto& [seed, counts] : o.perSeed) {
    // The departure counts in both directions. With a mean of 0.92, seeds at 0.95 and 0.86 depart
    // by 0.03 and 0.06, so the spread is 6.0 points and the goal is not met.
    spread = std::max(spread, std::abs(share(counts.first, counts.second) - mean));
  }
  out << line("within-5-px share of every seed within 5 points of the mean", spread <= 0.05,
              "largest departure " + number(100.0 * spread, "%.1f") + " points over " +
                  std::to_string(o.perSeed.size()) + " seeds");
  return out.str();
}

}  // namespace tracking_accuracy
