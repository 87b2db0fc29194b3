// tracking_accuracy [PHOTO_FOLDER] [--seeds N] [--frames N] [--only TEXT] [--engine-only]
//                   [--details]
// Renders handheld sequences of photographs placed in other photographs under known camera
// paths, runs the engine service's frame path (and OpenCV's per-frame BRISK and ORB pipelines
// and KLT flow when built with OpenCV) through them on one thread, and prints one Markdown table
// per sequence and method with the goals of the engine path as met or not met.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/foundation/image/image_conversion.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/image/layer.h"
#include "tools/tracking_accuracy/tracking_methods.h"
#include "tools/tracking_accuracy/tracking_report.h"
#include "tools/tracking_accuracy/tracking_sequence.h"

namespace {

namespace fs = std::filesystem;
using namespace tracking_accuracy;

constexpr int kDefaultSeeds = 3;
constexpr int kMaxSeeds = 20;
// Target and background photographs, one pair per sequence in turn.
const char* const kTargets[] = {"coffee.png", "astronaut.png", "chelsea.png"};
const char* const kBackgrounds[] = {"motorcycle_left.png", "rocket.jpg", "camera.png"};

int usage(const std::string& message) {
  std::fprintf(stderr,
               "tracking_accuracy: %s\n"
               "usage: tracking_accuracy [PHOTO_FOLDER] [--seeds N] [--frames N] [--only TEXT] "
               "[--engine-only] [--details]\n"
               "  PHOTO_FOLDER  holds %s, %s, %s and %s, %s, %s (default: the repository's "
               "data/photos)\n"
               "  --seeds N     engine seeds per sequence, 1 to %d (default %d)\n"
               "  --frames N    only the first N frames of each sequence\n"
               "  --only TEXT   only the sequences whose name holds TEXT\n"
               "  --engine-only only the engine path, no OpenCV baselines\n"
               "  --details     every reported pose more than 5 px off, on standard error\n",
               message.c_str(), kTargets[0], kTargets[1], kTargets[2], kBackgrounds[0],
               kBackgrounds[1], kBackgrounds[2], kMaxSeeds, kDefaultSeeds);
  return 2;
}

bool loadGrey(const fs::path& path, velmar::Layer<unsigned char>& grey) {
  velmar::Layer<unsigned char> decoded;
  if (!velmar::loadImageFile(path.string(), decoded) || decoded.width < 64 || decoded.height < 64) {
    std::fprintf(stderr, "tracking_accuracy: cannot use '%s'\n", path.string().c_str());
    return false;
  }
  velmar::convertToGrey(decoded, grey);
  return true;
}

bool parseCount(const char* text, int low, int high, int& value) {
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || parsed < low || parsed > high) return false;
  value = static_cast<int>(parsed);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = VELMAR_PHOTOS_DIR;
  int seeds = kDefaultSeeds;
  int frameLimit = 0;
  bool details = false;
  bool engineOnly = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--seeds" || argument == "--frames") {
      if (i + 1 >= argc) return usage(argument + " needs a number");
      int& target = argument == "--seeds" ? seeds : frameLimit;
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
  std::vector<std::unique_ptr<TrackingMethod>> methods = makeTrackingMethods();
  TrackingReport report;
  std::size_t runSequences = 0;
  for (std::size_t s = 0; s < sequences.size(); ++s) {
    SequenceSpec& spec = sequences[s];
    if (!only.empty() && spec.name.find(only) == std::string::npos) continue;
    ++runSequences;
    if (frameLimit > 0 && spec.frames > frameLimit) spec.frames = frameLimit;
    const fs::path targetPath = folder / kTargets[s % std::size(kTargets)];
    velmar::Layer<unsigned char> target, background;
    if (!loadGrey(targetPath, target) ||
        !loadGrey(folder / kBackgrounds[s % std::size(kBackgrounds)], background)) {
      return 1;
    }
    const SequenceRenderer renderer(target, background);
    std::vector<velmar::Layer<unsigned char>> frames(static_cast<std::size_t>(spec.frames));
    std::vector<FrameTruth> truths(static_cast<std::size_t>(spec.frames));
    for (int i = 0; i < spec.frames; ++i) {
      renderer.render(spec, i, 1000u * static_cast<unsigned>(s) + static_cast<unsigned>(i),
                      frames[static_cast<std::size_t>(i)], truths[static_cast<std::size_t>(i)]);
    }
    for (const auto& method : methods) {
      if (engineOnly && method->name() != kEngineMethod) continue;
      // OpenCV's pipelines draw only in RANSAC: one seed shows them.
      const int runs = method->name() == kEngineMethod ? seeds : 1;
      for (int seed = 1; seed <= runs; ++seed) {
        if (!method->start(targetPath.string(), target, renderer.focal(),
                           static_cast<std::uint32_t>(seed))) {
          std::fprintf(stderr, "tracking_accuracy: %s cannot start on %s\n", method->name().c_str(),
                       targetPath.string().c_str());
          return 1;
        }
        std::vector<FrameOutcome> outcomes;
        for (int i = 0; i < spec.frames; ++i) {
          outcomes.push_back(method->process(frames[static_cast<std::size_t>(i)], i));
        }
        if (details) {
          for (int i = 0; i < spec.frames; ++i) {
            const FrameOutcome& outcome = outcomes[static_cast<std::size_t>(i)];
            const FrameTruth& truth = truths[static_cast<std::size_t>(i)];
            const double error = worstCornerError(outcome.corners, truth.corners);
            if (!outcome.reported || error <= kCorrectPixels) continue;
            std::fprintf(stderr, "%s | %s | seed %d | frame %d | %.1f px off | visible %.2f\n",
                         spec.name.c_str(), method->name().c_str(), seed, i, error, truth.visible);
          }
        }
        report.add(spec.name + " (" + kTargets[s % std::size(kTargets)] + ")", method->name(), seed,
                   scoreRun(truths, outcomes));
      }
    }
    std::fprintf(stderr, "tracking_accuracy: %s done\n", spec.name.c_str());
  }
  std::printf(
      "Tracking accuracy on %zu rendered sequences of 640 x 480 frames (60 degree field of view, "
      "noise sigma 2): a photograph placed in front of another one, seen along a handheld camera "
      "path. Visible frames show at least half of the target; errors are the worst of the four "
      "corners in frame pixels; a wrong pose is one more than 20 px off (or reported with no "
      "target in view); a wrong lock counts reported frames more than 5 px off beyond the fifth "
      "of each run of them; the first correct pose is counted from the first frame in which "
      "the target covers a fifth of the frame. Engine seeds 1-%d; times are medians of the "
      "wall-clock time per frame on one thread.\n\n",
      runSequences, seeds);
  std::printf("%s\nGoals (the engine path):\n%s", report.table().c_str(),
              report.goals(kEngineMethod).c_str());
  return 0;
}
