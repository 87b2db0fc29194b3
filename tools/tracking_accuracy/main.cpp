// tracking_accuracy [PHOTO_FOLDER] [--seeds N] [--frames N] [--only TEXT] [--engine-only]
//                   [--details]
// Renders handheld sequences of photographs placed in other photographs under known camera
// paths, and phone video of a wide strip of a photograph (H.264 at a phone's bit rate), runs
// the engine service's frame path (and OpenCV's per-frame BRISK and ORB pipelines and KLT flow
// when built with OpenCV) through them on one thread, and prints Markdown tables per sequence
// and method with the goals of the engine path as met or not met.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tools/tracking_accuracy/tracking_methods.h"
#include "tools/tracking_accuracy/tracking_report.h"
#include "tools/tracking_accuracy/tracking_run.h"
#include "tools/tracking_accuracy/tracking_sequence.h"

namespace {

namespace fs = std::filesystem;
using namespace tracking_accuracy;

constexpr int kDefaultSeeds = 3;
constexpr int kMaxSeeds = 20;
// Target and background photographs, one pair per sequence in turn.
const char* const kTargets[] = {"coffee.png", "astronaut.png", "chelsea.png"};
// Paired with kTargets by index. main takes the index modulo the size of kTargets for all four
// photograph lists, so they must keep the same length.
const char* const kBackgrounds[] = {"motorcycle_left.png", "rocket.jpg", "camera.png"};
// Phone video: a box face needs print all over its strip (the coffee cup's strip is mostly
// smooth china), so its own photographs.
const char* const kPhoneTargets[] = {"motorcycle_right.png", "astronaut.png", "chelsea.png"};
const char* const kPhoneBackgrounds[] = {"coffee.png", "rocket.jpg", "camera.png"};

// Returns 2, so main can return the call directly and a bad command line differs from a failed
// run, which exits with 1. The help names seven photographs; the phone lists add only their first
// target to those of the rendered sequences.
int usage(const std::string& message) {
  std::fprintf(stderr,
               "tracking_accuracy: %s\n"
               "usage: tracking_accuracy [PHOTO_FOLDER] [--seeds N] [--frames N] [--only TEXT] "
               "[--engine-only] [--details]\n"
               "  PHOTO_FOLDER  holds %s, %s, %s, %s and %s, %s, %s (default: the "
               "repository's data/photos)\n"
               "  --seeds N     engine seeds per sequence, 1 to %d (default %d)\n"
               "  --frames N    only the first N frames of each sequence\n"
               "  --only TEXT   only the sequences whose name holds TEXT (\"phone\": phone video)\n"
               "  --engine-only only the engine path, no OpenCV baselines\n"
               "  --details     every reported pose more than 5 px off, and every fully visible\n"
               "                frame of phone video with no pose, on standard error\n",
               message.c_str(), kTargets[0], kTargets[1], kTargets[2], kPhoneTargets[0], kBackgrounds[0],
               kBackgrounds[1], kBackgrounds[2], kMaxSeeds, kDefaultSeeds);
  return 2;
}

// Accepts a whole decimal number within low to high and leaves value untouched otherwise. "12x"
// fails on the leftover text and "" because no digit was read. A number too large for long is
// clamped by strtol to the end of its range, which the upper limits used here reject.
bool parseCount(const char* text, int low, int high, int& value) {
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || parsed < low || parsed > high) return false;
  value = static_cast<int>(parsed);
  return true;
}

// A folder of this run's own for the phone targets' strips, removed at the end.
struct WorkFolder {
  fs::path path;
  WorkFolder() {
    // The process id keeps runs going on at the same time out of each other's folder.
    path = fs::temp_directory_path() / ("tracking_accuracy_" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~WorkFolder() {
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the program.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = VELMAR_PHOTOS_DIR;
  int seeds = kDefaultSeeds;
  // 0 stands for no limit. It cannot be typed, since parseCount gets 1 as its lower bound.
  int frameLimit = 0;
  bool details = false;
  bool engineOnly = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--seeds" || argument == "--frames") {
      if (i + 1 >= argc) return usage(argument + " needs a number");
      // Both options share the parsing below and differ only in the variable written and the upper
      // limit.
      int& target = argument == "--seeds" ? seeds : frameLimit;
      // Stepping i here consumes the number, so the loop does not take it for the photo folder.
      if (!parseCount(argv[++i], 1, argument == "--seeds" ? kMaxSeeds : 100000, target)) {
        return usage("bad value for " + argument);
      }
    } else if (argument == "--only") {
      if (i + 1 >= argc) return usage("--only needs a text");
      only = argv[++i];
    } else if (argument == "--engine-only") {
      engineOnly = true;
    } else if (argument == "--details") {
      details = true;
    } else if (!argument.empty() && argument[0] == '-') {
      return usage("unknown option " + argument);
    } else {
      folder = argument;
    }
  }

  std::vector<SequenceSpec> sequences = makeSequences();
  // Marks the border in the joined list: indices below it are rendered sequences, the rest phone
  // video. The phone sequences must therefore be appended after this count is taken.
  const std::size_t rendered = sequences.size();
  for (SequenceSpec& phone : makePhoneSequences()) sequences.push_back(std::move(phone));
  std::vector<std::unique_ptr<TrackingMethod>> methods = makeTrackingMethods();
  TrackingReport report;
  // Lives until main returns, so the folder is there for every runSequence call and is removed on
  // the failure return as well.
  const WorkFolder work;
  std::size_t runRendered = 0, runPhone = 0;
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    SequenceRun run;
    run.spec = sequences[s];
    // Skipped sequences still use up their index s, so --only changes neither the photographs nor
    // the noise seed of the sequences it keeps.
    if (!only.empty() && run.spec.name.find(only) == std::string::npos) continue;
    ++(s < rendered ? runRendered : runPhone);
    // The limit only shortens a sequence; one that is already shorter keeps its length.
    if (frameLimit > 0 && run.spec.frames > frameLimit) run.spec.frames = frameLimit;
    const bool phone = s >= rendered;
    // Phone sequences count from 0 again. The fifth one has s - rendered = 4, and 4 % 3 = 1 picks
    // astronaut.png in front of rocket.jpg.
    const std::size_t k = (phone ? s - rendered : s) % std::size(kTargets);
    const char* target = phone ? kPhoneTargets[k] : kTargets[k];
    run.targetPhoto = folder / target;
    run.backgroundPhoto = folder / (phone ? kPhoneBackgrounds[k] : kBackgrounds[k]);
    run.label = run.spec.name + " (" + target + ")";
    run.noiseSeed = 1000u * static_cast<unsigned>(s);
    std::string reason;
    if (!runSequence(run, methods, seeds, engineOnly, work.path, report,
                     details ? stderr : nullptr, reason)) {
      // A failed sequence ends the whole run before any table is printed. Progress and errors go
      // to standard error, which leaves standard output as plain Markdown.
      std::fprintf(stderr, "tracking_accuracy: %s: %s\n", run.spec.name.c_str(), reason.c_str());
      return 1;
    }
    std::fprintf(stderr, "tracking_accuracy: %s done\n", run.spec.name.c_str());
  }
  if (runRendered > 0) {
    std::printf(
        "Tracking accuracy on %zu rendered sequences of 640 x 480 frames (60 degree field of "
        "view, noise sigma 2): a photograph placed in front of another one, seen along a "
        "handheld camera path. Visible frames show at least half of the target; errors are the "
        "worst of the four corners in frame pixels; a wrong pose is one more than 20 px off (or "
        "reported with no target in view); a wrong lock counts reported frames more than 5 px "
        "off beyond the fifth of each run of them; the first correct pose is counted from the "
        "first frame in which the target covers a fifth of the frame. Engine seeds 1-%d; times "
        "are medians of the wall-clock time per frame on one thread.\n\n",
        runRendered, seeds);
    std::printf("%s\nGoals (the engine path):\n%s", report.table().c_str(),
                report.goals(kEngineMethod).c_str());
  }
  if (runPhone > 0) {
    // The leading %s puts a blank line between the two sections, and nothing when the phone
    // section is printed alone.
    std::printf(
        "%sPhone video: %zu handheld sequences of a wide strip of a photograph (3.4:1, 150 to "
        "300 px wide in the 640 x 480 frame) with motion blur along the motion, exposure and "
        "white-balance drift and sensor noise, through an H.264 encode and decode at 1.5 Mbit/s "
        "(30 frames a second, a key frame a second). Fully visible frames show the whole "
        "target; the first correct pose is counted from the first of them; a loss is a run of "
        "fully visible frames with no correct pose after the first one. Engine seeds 1-%d.\n\n",
        runRendered > 0 ? "\n" : "", runPhone, seeds);
    std::printf("%s\nGoals on phone video (the engine path):\n%s", report.phoneTable().c_str(),
                report.phoneGoals(kEngineMethod).c_str());
  }
  // Reports that the sequences ran. Goals that are not met show in the text and do not change the
  // exit status.
  return 0;
}
