#include "tools/tracking_accuracy/tracking_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

namespace tracking_accuracy {
namespace {

std::string percent(int part, int whole) {
  if (whole == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f %%", 100.0 * part / whole);
  return text;
}

std::string number(double value, const char* format = "%.2f") {
  if (!std::isfinite(value)) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

double share(int part, int whole) { return whole == 0 ? 0.0 : static_cast<double>(part) / whole; }

}  // namespace

double worstCornerError(const Corners& estimated, const Corners& truth) {
  double worst = 0.0;
  for (std::size_t k = 0; k < 4; ++k) {
    const double d = std::hypot(estimated[k][0] - truth[k][0], estimated[k][1] - truth[k][1]);
    worst = std::isfinite(d) ? std::max(worst, d) : std::numeric_limits<double>::infinity();
  }
  return worst;
}

double median(std::vector<double> values) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

RunScore scoreRun(const std::vector<FrameTruth>& truths,
                  const std::vector<FrameOutcome>& outcomes) {
  RunScore score;
  int appearance = -1;
  int firstCorrect = -1;
  int offRun = 0;
  const std::size_t count = std::min(truths.size(), outcomes.size());
  for (std::size_t i = 0; i < count; ++i) {
    const FrameTruth& truth = truths[i];
    const FrameOutcome& outcome = outcomes[i];
    score.milliseconds.push_back(outcome.milliseconds);
    const bool visible = truth.visible >= kVisibleShare;
    const double error = outcome.reported ? worstCornerError(outcome.corners, truth.corners)
                                          : std::numeric_limits<double>::infinity();
    // A pose reported while no target is in view is wrong however close its corners fall.
    const bool wrong = outcome.reported && (truth.visible <= 0.0 || error > kWrongPixels);
    if (wrong) ++score.wrongReported;
    if (outcome.reported && (truth.visible <= 0.0 || error > kCorrectPixels)) {
      if (++offRun > kLockGraceFrames) ++score.wrongLockFrames;
    } else {
      offRun = 0;
    }
    if (appearance < 0 && visible && truth.coverage >= kAppearanceCoverage) {
      appearance = static_cast<int>(i);
    }
    if (firstCorrect < 0 && visible && error <= kCorrectPixels) firstCorrect = static_cast<int>(i);
    if (!visible) continue;
    ++score.visibleFrames;
    if (error <= kGoodPixels) ++score.within3;
    if (error <= kCorrectPixels) ++score.within5;
    if (firstCorrect >= 0) {
      ++score.visibleAfterFirst;
      if (error <= kCorrectPixels) ++score.within5AfterFirst;
    }
  }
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
    if (firstCorrect >= 0 && firstCorrect <= appearance) found = appearance;
    score.latency = found < 0 ? -1 : found - appearance;
  }
  return score;
}

void TrackingReport::add(const std::string& sequence, const std::string& method, int seed,
                         const RunScore& run) {
  if (std::find(sequences_.begin(), sequences_.end(), sequence) == sequences_.end()) {
    sequences_.push_back(sequence);
  }
  if (std::find(methods_.begin(), methods_.end(), method) == methods_.end()) {
    methods_.push_back(method);
  }
  entries_.push_back({sequence, method, seed, run});
}

TrackingReport::Totals TrackingReport::totals(const std::string& method,
                                              const std::string& sequence) const {
  Totals t;
  for (const Entry& e : entries_) {
    if (e.method != method || (!sequence.empty() && e.sequence != sequence)) continue;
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
        t.latencySum += r.latency;
        ++t.latencyCount;
        t.worstLatency = std::max(t.worstLatency, r.latency);
      }
    }
    t.wrongReported += r.wrongReported;
    t.wrongLockFrames += r.wrongLockFrames;
    t.milliseconds.insert(t.milliseconds.end(), r.milliseconds.begin(), r.milliseconds.end());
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
  rows.push_back("");
  for (const std::string& sequence : rows) {
    for (const std::string& method : methods_) {
      const Totals t = totals(method, sequence);
      if (t.runs == 0) continue;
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
    ahead = ahead && share(o.within5, o.visible) >= share(b.within5, b.visible) &&
            share(o.within3, o.visible) >= share(b.within3, b.visible) &&
            o.wrongReported <= b.wrongReported && o.wrongLockFrames <= b.wrongLockFrames &&
            o.neverFound <= b.neverFound && ms <= median(b.milliseconds);
  }
  out << line("each figure ahead of every baseline", ahead,
              std::to_string(baselines.size()) + " baselines");
  const double mean = share(o.within5, o.visible);
  double spread = 0.0;
  for (const auto& [seed, counts] : o.perSeed) {
    spread = std::max(spread, std::abs(share(counts.first, counts.second) - mean));
  }
  out << line("within-5-px share of every seed within 5 points of the mean", spread <= 0.05,
              "largest departure " + number(100.0 * spread, "%.1f") + " points over " +
                  std::to_string(o.perSeed.size()) + " seeds");
  return out.str();
}

}  // namespace tracking_accuracy
