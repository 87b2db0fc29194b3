/*
 * Collects timings and corner errors per case and method, then renders them as Markdown tables and
 * as a list of goals met or missed. The add functions only store raw samples; table() and goals()
 * work out medians and worst values from them on each call, so results can be added in between.
 * Cases and methods are listed in the order they were first added. goals() finds its cells by
 * fixed method names, which must match what Method::name() returns.
 */
#include "tools/planar_accuracy/accuracy_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

namespace planar_accuracy {
namespace {

// The limits are strict, so a worst error of exactly 2 px misses. The messages in goals() spell
// out 2 px and 3 px as text and must be changed along with these values.
constexpr double kBriskGoalPixels = 2.0;
constexpr double kFrameGoalPixels = 3.0;
// With a best peer at 1.30 px, our 1.35 px still passes while 1.45 px does not.
constexpr double kPeerTolerancePixels = 0.1;
const char* const kOurBrisk = "ours BRISK";
const char* const kOurFrame = "ours frame";
const char* const kPeerBrisk = "OpenCV BRISK";
const char* const kPeers[] = {"OpenCV ORB", "OpenCV BRISK", "OpenCV AKAZE"};

// NaN and infinity both print as "-", which is how missing values show up in the tables. The
// pattern must take exactly one double.
std::string format(const char* pattern, double value) {
  if (!std::isfinite(value)) return "-";
  char text[64];
  std::snprintf(text, sizeof(text), pattern, value);
  return text;
}

// An empty list has no maximum to dereference, so it gives NaN.
double worst(const std::vector<double>& values) {
  return values.empty() ? std::numeric_limits<double>::quiet_NaN()
                        : *std::max_element(values.begin(), values.end());
}

}  // namespace

// Takes the largest of the four corner distances: an offset of (3, 4) counts as 5 px. Once a
// corner is non-finite the result stays infinite, because later maxima cannot lower it.
double worstCornerError(const Corners& estimated, const Corners& truth) {
  double result = 0.0;
  for (int i = 0; i < 4; ++i) {
    const double error = std::hypot(estimated[i][0] - truth[i][0], estimated[i][1] - truth[i][1]);
    // A non-finite corner is as wrong as can be.
    result =
        std::isfinite(error) ? std::max(result, error) : std::numeric_limits<double>::infinity();
  }
  return result;
}

// Takes a copy, so sorting leaves the caller's samples in order. An even count averages the middle
// two: {9, 1, 4, 2} gives 3. An empty list gives NaN.
double median(std::vector<double> values) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : 0.5 * (values[middle - 1] + values[middle]);
}

void AccuracyReport::noteMethod(const std::string& method) {
  if (std::find(methods_.begin(), methods_.end(), method) == methods_.end()) {
    methods_.push_back(method);
  }
}

// Finds the case by name or adds it. `negative` counts only when the case is created; later calls
// with the same name keep the first value. Use the returned reference before adding another case.
AccuracyReport::CaseRows& AccuracyReport::rows(const std::string& caseName, bool negative) {
  for (CaseRows& c : cases_) {
    if (c.name == caseName) return c;
  }
  cases_.push_back(CaseRows{caseName, negative, {}, {}});
  return cases_.back();
}

void AccuracyReport::addSetup(const std::string& method, double milliseconds) {
  noteMethod(method);
  // A repeated set-up time replaces the earlier one, whereas target times accumulate for a median.
  setup_[method] = milliseconds;
}

void AccuracyReport::addTarget(const std::string& method, double milliseconds) {
  noteMethod(method);
  targets_[method].push_back(milliseconds);
}

void AccuracyReport::addTrial(const std::string& caseName, bool negative, const std::string& method,
                              const Outcome& outcome, const Corners& truth) {
  noteMethod(method);
  CaseRows& c = rows(caseName, negative);
  if (std::find(c.methods.begin(), c.methods.end(), method) == c.methods.end()) {
    c.methods.push_back(method);
  }
  Cell& cell = c.cells[method];
  ++cell.trials;
  if (outcome.found) {
    ++cell.found;
    // In a negative case a find is a false positive with no true position to compare, so `truth`
    // is not read. Misses add no error either, so the list can be shorter than the trial count.
    if (!negative) cell.errors.push_back(worstCornerError(outcome.corners, truth));
  }
  // Times are stored for misses as well, so the medians cover all trials.
  cell.sceneFeatures.push_back(outcome.sceneFeaturesMilliseconds);
  cell.matching.push_back(outcome.matchingMilliseconds);
  cell.estimation.push_back(outcome.estimationMilliseconds);
  // The sum is kept per trial because medians do not add up: stage times (1, 9), (2, 1) and (9, 2)
  // have medians 2 and 2, but their sums 10, 3 and 11 have median 10.
  cell.perFrame.push_back(outcome.sceneFeaturesMilliseconds + outcome.matchingMilliseconds +
                          outcome.estimationMilliseconds);
}

// Estimates one complete run: a set-up of 5 ms, a median target time of 12 ms and a median frame
// of 30 ms give 47 ms. If any of the three is missing, the result is NaN.
double AccuracyReport::pairMilliseconds(const std::string& method) const {
  const auto setup = setup_.find(method);
  const auto target = targets_.find(method);
  std::vector<double> perFrame;
  for (const CaseRows& c : cases_) {
    const auto cell = c.cells.find(method);
    if (cell != c.cells.end()) {
      // Frames of all cases are pooled, negative ones included, so a case with more trials weighs
      // more.
      perFrame.insert(perFrame.end(), cell->second.perFrame.begin(), cell->second.perFrame.end());
    }
  }
  if (setup == setup_.end() || target == targets_.end() || perFrame.empty()) return NAN;
  return setup->second + median(target->second) + median(perFrame);
}

std::string AccuracyReport::table() const {
  std::ostringstream out;
  out << "| Case | Method | Found | Median error px | Worst error px | Scene features ms | "
         "Matching ms | Estimation ms | Per frame ms |\n";
  out << "|---|---|---|---|---|---|---|---|---|\n";
  for (const CaseRows& c : cases_) {
    for (const std::string& method : c.methods) {
      // The lookup cannot throw, since addTrial() creates a cell for every method it lists.
      const Cell& cell = c.cells.at(method);
      std::string found = std::to_string(cell.found) + "/" + std::to_string(cell.trials);
      if (c.negative) found += " false positives";
      out << "| " << c.name << " | " << method << " | " << found << " | "
          << format("%.2f", c.negative ? NAN : median(cell.errors)) << " | "
          << format("%.2f", c.negative ? NAN : worst(cell.errors)) << " | "
          << format("%.1f", median(cell.sceneFeatures)) << " | "
          << format("%.1f", median(cell.matching)) << " | "
          << format("%.1f", median(cell.estimation)) << " | "
          << format("%.1f", median(cell.perFrame)) << " |\n";
    }
  }
  out << "\n| Method | Set-up ms (once) | Target features ms (median, once per target) | "
         "One pair ms (set-up, target, median frame) |\n";
  out << "|---|---|---|---|\n";
  for (const std::string& method : methods_) {
    const auto setup = setup_.find(method);
    const auto target = targets_.find(method);
    out << "| " << method << " | " << format("%.1f", setup == setup_.end() ? NAN : setup->second)
        << " | " << format("%.1f", target == targets_.end() ? NAN : median(target->second))
        << " | " << format("%.1f", pairMilliseconds(method)) << " |\n";
  }
  return out.str();
}

// Judges only cases that hold both our BRISK and OpenCV's BRISK, so a run without OpenCV yields an
// empty text.
std::string AccuracyReport::goals() const {
  std::ostringstream out;
  for (const CaseRows& c : cases_) {
    const auto cell = [&](const char* method) -> const Cell* {
      const auto found = c.cells.find(method);
      return found == c.cells.end() ? nullptr : &found->second;
    };
    const Cell* ours = cell(kOurBrisk);
    const Cell* frame = cell(kOurFrame);
    const Cell* peerBrisk = cell(kPeerBrisk);
    if (ours == nullptr || peerBrisk == nullptr) continue;
    std::vector<std::string> misses;
    if (c.negative) {
      // Our frame method is optional and may be null here; our BRISK was checked above.
      for (const Cell* path : {ours, frame}) {
        if (path != nullptr && path->found > 0) {
          misses.push_back((path == ours ? std::string(kOurBrisk) : std::string(kOurFrame)) +
                           " has " + std::to_string(path->found) + " false positives");
        }
      }
    } else {
      // Worst errors over the scenes each method found, as the table shows them.
      const double ourWorst = ours->found > 0 ? worst(ours->errors) : INFINITY;
      // Stays infinite if no peer found the target, and then our BRISK passes the comparison
      // whatever its own result. If only our BRISK found nothing, its infinite error fails.
      double bestPeer = INFINITY;
      std::string bestPeerName = "no peer";
      for (const char* peer : kPeers) {
        const Cell* p = cell(peer);
        if (p != nullptr && p->found > 0 && worst(p->errors) < bestPeer) {
          bestPeer = worst(p->errors);
          bestPeerName = peer;
        }
      }
      // Written as a negated comparison so that a NaN would count as a miss; the same form is used
      // for the goals below.
      if (!(ourWorst <= bestPeer + kPeerTolerancePixels)) {
        misses.push_back("our BRISK worst " + format("%.2f", ourWorst) + " px against " +
                         bestPeerName + " " + format("%.2f", bestPeer) + " px");
      }
      // Checked separately from the peer comparison, so one case can list both misses. A single
      // scene not found is enough to fail.
      if (!(ourWorst < kBriskGoalPixels) || ours->found < ours->trials) {
        misses.push_back("our BRISK worst " + format("%.2f", ourWorst) + " px, found " +
                         std::to_string(ours->found) + "/" + std::to_string(ours->trials) +
                         " (goal: all below 2 px)");
      }
      if (frame != nullptr) {
        const double frameWorst = frame->found > 0 ? worst(frame->errors) : INFINITY;
        if (!(frameWorst < kFrameGoalPixels) || frame->found < frame->trials) {
          misses.push_back("our frame worst " + format("%.2f", frameWorst) + " px, found " +
                           std::to_string(frame->found) + "/" + std::to_string(frame->trials) +
                           " (goal: all below 3 px)");
        }
      }
    }
    // The speed goal applies to negative cases too, and a tie counts as a miss.
    const double ourFrame = median(ours->perFrame), peerFrame = median(peerBrisk->perFrame);
    if (!(ourFrame < peerFrame)) {
      misses.push_back("our BRISK per frame " + format("%.1f", ourFrame) + " ms against " +
                       format("%.1f", peerFrame) + " ms");
    }
    out << "- " << c.name << ": " << (misses.empty() ? "met" : "not met");
    // Joins the reasons in one bracket, as in "not met (first; second)".
    for (std::size_t i = 0; i < misses.size(); ++i) out << (i == 0 ? " (" : "; ") << misses[i];
    out << (misses.empty() ? "" : ")") << "\n";
  }
  const double ourPair = pairMilliseconds(kOurBrisk), peerPair = pairMilliseconds(kPeerBrisk);
  // Added only when at least one case was judged and both pair times are known. Unlike the
  // per-frame goal, a tie is met here.
  if (!out.str().empty() && std::isfinite(ourPair) && std::isfinite(peerPair)) {
    out << "- one pair (set-up, target, one scene): " << (ourPair <= peerPair ? "met" : "not met")
        << " (our BRISK " << format("%.1f", ourPair) << " ms against " << format("%.1f", peerPair)
        << " ms)\n";
  }
  return out.str();
}

}  // namespace planar_accuracy
