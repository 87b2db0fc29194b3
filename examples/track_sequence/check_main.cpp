// track_sequence_check RUN_LINES GROUND_TRUTH [--corner-bound PX] [--first-within N]
//                      [--reported-share F] [--same-as OTHER_RUN_LINES]
// Judges a track_sequence run (its standard output) against the sequence's ground truth, the
// way a user judges it: the share of the frames in which the target is wholly in view that
// report it, the first report against the first such frame, and the worst corner error on
// those frames. With --same-as, two runs of one replay must report the same events on the same
// frames. Prints the figures as one JSON line; exit status 0 when every bound holds, 1 when one
// fails, 2 for a usage or input error.

#include <json/json.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "examples/track_sequence/sequence_files.h"

namespace {

using track_sequence::jsonNumber;

struct Bounds {
  // The corner bound is exclusive and the other two are inclusive: with these defaults an error of
  // exactly 3.0 fails, while a share of exactly 0.9 passes.
  double cornerPixels = 3.0;
  int64_t firstWithin = 5;
  double reportedShare = 0.9;
};

// One frame line: the events it reports, in order, and the worst corner error of its reports.
struct FrameLine {
  int64_t frame = -1;
  std::vector<std::string> events;  // "recognised", "tracked", "lost"
  double worstCorner = 0.0;
  bool reported = false;  // a recognised or tracked entry
};

struct Run {
  std::vector<FrameLine> frames;
  // Set by the summary line; readRun refuses a run without it, since its frames may be cut short.
  bool summary = false;
};

// Returns the exit status for usage and input errors, so main can return the call directly.
int usage(const std::string& why) {
  std::fprintf(stderr,
               "track_sequence_check: %s\nusage: track_sequence_check RUN_LINES GROUND_TRUTH "
               "[--corner-bound PX] [--first-within N] [--reported-share F] "
               "[--same-as OTHER_RUN_LINES]\n",
               why.c_str());
  return 2;
}

template <typename T>
bool parse(const std::string& text, T& value) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "5px" is refused, and so is "2.5" for an integer. Empty and
  // out-of-range text fail through ec.
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Reads one JSON object per line. The first bad line, a blank one included, ends the reading with
// nullopt and a reason that gives its number, counted from 1.
std::optional<Run> readRun(const std::string& path, std::string* reason) {
  std::ifstream in(path);
  if (!in) {
    *reason = "cannot read " + path;
    return std::nullopt;
  }
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Run run;
  int64_t number = 0;
  for (std::string text; std::getline(in, text);) {
    ++number;
    Json::Value line;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &line, &errors) ||
        !line.isObject()) {
      *reason = path + ":" + std::to_string(number) + ": not a JSON object";
      return std::nullopt;
    }
    // Tested before the frame fields, which a summary line need not have.
    if (line.isMember("summary")) {
      run.summary = true;
      continue;
    }
    // A missing key reads as null, which is neither integral nor an array, so this refuses absent
    // fields as well as wrong types.
    if (!line["frame"].isIntegral() || !line["targets"].isArray()) {
      *reason = path + ":" + std::to_string(number) + ": not a frame line";
      return std::nullopt;
    }
    FrameLine frame;
    frame.frame = line["frame"].asInt64();
    for (const Json::Value& entry : line["targets"]) {
      const std::string event = entry["event"].asString();
      frame.events.push_back(event);
      // Leaves before the corner_error check, because a lost entry needs none. Any other event
      // counts as a report.
      if (event == "lost") continue;
      frame.reported = true;
      if (!entry["corner_error"].isNumeric()) {
        *reason = path + ":" + std::to_string(number) + ": a report without corner_error " +
                  "(run with the ground truth)";
        return std::nullopt;
      }
      // A frame can hold several entries; the largest error stands for the whole frame.
      frame.worstCorner = std::max(frame.worstCorner, entry["corner_error"].asDouble());
    }
    run.frames.push_back(std::move(frame));
  }
  if (!run.summary) {
    *reason = path + " has no summary line: the run did not finish";
    return std::nullopt;
  }
  return run;
}

// Makes the events comparable as text, in order, such as "tracked,lost". A frame without a line
// and a frame with no events give different texts, so they count as a difference.
std::string eventsText(const FrameLine* frame) {
  if (frame == nullptr) return "no line";
  std::string text;
  for (const std::string& event : frame->events) text += (text.empty() ? "" : ",") + event;
  return text.empty() ? "nothing" : text;
}

}  // namespace

// Reads the options, loads both inputs, lines the run up with the truth by frame number, and
// collects every failed bound instead of stopping at the first. Errors of usage or input return 2
// before the JSON line is printed.
int main(int argc, char** argv) {
  Bounds bounds;
  std::vector<std::string> positional;
  std::string other;
  for (int k = 1; k < argc; ++k) {
    const std::string argument = argv[k];
    // Captures k by reference and advances it, so the loop does not read an option's value as the
    // next argument.
    const auto value = [&](std::string& out) {
      if (k + 1 >= argc) return false;
      out = argv[++k];
      return true;
    };
    std::string given;
    if (argument == "--corner-bound") {
      // The negated comparison also refuses "nan", which from_chars accepts and for which every
      // ordered comparison is false.
      if (!value(given) || !parse(given, bounds.cornerPixels) || !(bounds.cornerPixels > 0.0)) {
        return usage("--corner-bound needs a positive number of pixels");
      }
    } else if (argument == "--first-within") {
      if (!value(given) || !parse(given, bounds.firstWithin) || bounds.firstWithin < 0) {
        return usage("--first-within needs a whole number of frames");
      }
    } else if (argument == "--reported-share") {
      if (!value(given) || !parse(given, bounds.reportedShare) ||
          !(bounds.reportedShare >= 0.0 && bounds.reportedShare <= 1.0)) {
        return usage("--reported-share needs a fraction between 0 and 1");
      }
    } else if (argument == "--same-as") {
      if (!value(other)) return usage("--same-as needs a file");
    } else if (argument.rfind("--", 0) == 0) {
      return usage("unknown option " + argument);
    } else {
      positional.push_back(argument);
    }
  }
  if (positional.size() != 2) return usage("needs RUN_LINES and GROUND_TRUTH");
  std::string reason;
  const std::optional<Run> run = readRun(positional[0], &reason);
  if (!run) return usage(reason);
  const std::optional<track_sequence::GroundTruth> truth =
      track_sequence::readGroundTruth(positional[1], &reason);
  if (!truth) return usage(reason);

  // The pointers lead into run->frames, which must not change while they are used. Null marks a
  // frame without a line, and a later line for the same frame replaces an earlier one.
  std::vector<const FrameLine*> byFrame(truth->frames.size(), nullptr);
  for (const FrameLine& frame : run->frames) {
    if (frame.frame < 0 || frame.frame >= static_cast<int64_t>(byFrame.size())) {
      return usage("frame " + std::to_string(frame.frame) + " lies beyond the ground truth");
    }
    byFrame[frame.frame] = &frame;
  }
  int64_t fullyVisible = 0;
  int64_t reportedFullyVisible = 0;
  // In both first-frame figures -1 means that there was none, and it is printed as such.
  int64_t firstFullyVisible = -1;
  int64_t firstReport = -1;
  double worstCorner = 0.0;
  for (std::size_t k = 0; k < byFrame.size(); ++k) {
    const FrameLine* frame = byFrame[k];
    // Stands before the visibility test, so a report on a partly visible frame counts as the first
    // one and may precede the first fully visible frame.
    if (frame != nullptr && frame->reported && firstReport < 0) firstReport = frame->frame;
    if (truth->frames[k].visible < 1.0) continue;
    if (firstFullyVisible < 0) firstFullyVisible = static_cast<int64_t>(k);
    ++fullyVisible;
    if (frame == nullptr || !frame->reported) continue;
    ++reportedFullyVisible;
    worstCorner = std::max(worstCorner, frame->worstCorner);
  }
  // Without a fully visible frame the share is 0.0, which avoids a division by zero. 45 reports on
  // 50 such frames give 0.9 and meet the default.
  const double share = fullyVisible > 0 ? static_cast<double>(reportedFullyVisible) /
                                              static_cast<double>(fullyVisible)
                                        : 0.0;
  std::vector<std::string> failures;
  if (fullyVisible == 0) failures.push_back("the target is never wholly in view");
  if (share < bounds.reportedShare) {
    failures.push_back("reported on " + jsonNumber(share) + " of the fully visible frames, below " +
                       jsonNumber(bounds.reportedShare));
  }
  // With the first fully visible frame at 10 and a limit of 5, a report at 15 passes and one at 16
  // fails. A missing report needs its own test, as -1 would pass for an early frame.
  if (firstReport < 0 || firstReport > firstFullyVisible + bounds.firstWithin) {
    failures.push_back("first report at frame " + std::to_string(firstReport) +
                       ", more than " + std::to_string(bounds.firstWithin) +
                       " frames after the first fully visible frame " +
                       std::to_string(firstFullyVisible));
  }
  // worstCorner stays 0.0 if no fully visible frame was reported, so holding this bound does not
  // by itself show that the target was found.
  if (!(worstCorner < bounds.cornerPixels)) {
    failures.push_back("worst corner error " + jsonNumber(worstCorner) + " px, not under " +
                       jsonNumber(bounds.cornerPixels) + " px");
  }
  int64_t differing = 0;
  if (!other.empty()) {
    // Only the events are compared, not the corner errors, though readRun requires those here too.
    const std::optional<Run> second = readRun(other, &reason);
    if (!second) return usage(reason);
    std::vector<const FrameLine*> secondByFrame(byFrame.size(), nullptr);
    for (const FrameLine& frame : second->frames) {
      if (frame.frame >= 0 && frame.frame < static_cast<int64_t>(secondByFrame.size())) {
        secondByFrame[frame.frame] = &frame;
      }
    }
    for (std::size_t k = 0; k < byFrame.size(); ++k) {
      const std::string a = eventsText(byFrame[k]);
      const std::string b = eventsText(secondByFrame[k]);
      if (a == b) continue;
      // Counts every differing frame but describes only the first five: 12 differences give five
      // messages and a frames_differing of 12.
      if (differing++ < 5) {
        failures.push_back("frame " + std::to_string(k) + ": " + a + " in one run, " + b +
                           " in the other");
      }
    }
  }
  // Printed whether or not the bounds hold. The casts match %lld on platforms where int64_t is
  // long.
  std::printf("{\"fully_visible\": %lld, \"reported_of_fully_visible\": %s, "
              "\"first_fully_visible\": %lld, \"first_report\": %lld, "
              "\"worst_corner_error\": %s, \"frames_differing\": %lld}\n",
              static_cast<long long>(fullyVisible), jsonNumber(share).c_str(),
              static_cast<long long>(firstFullyVisible), static_cast<long long>(firstReport),
              jsonNumber(worstCorner).c_str(), static_cast<long long>(differing));
  // The reasons go to standard error, which keeps standard output to the one JSON line.
  for (const std::string& failure : failures) {
    std::fprintf(stderr, "track_sequence_check: %s\n", failure.c_str());
  }
  return failures.empty() ? 0 : 1;
}
