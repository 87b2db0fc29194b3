// planar_match TARGET_IMAGE SCENE_IMAGE [--out OVERLAY.png] [--features frame|brisk] [--seed N]
// Finds the target in the scene and prints the result as one JSON object.
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "engine/foundation/compute/random_engine.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/image/layer.h"
#include "examples/planar_match/planar_match.h"

namespace {

// Returns the exit status so that callers can write return usage(...). Status 2 stands for a wrong
// command line, while main uses 1 for failures in reading, matching or writing.
int usage(const char* message) {
  std::fprintf(stderr,
               "planar_match: %s\nusage: planar_match TARGET_IMAGE SCENE_IMAGE [--out OVERLAY.png] "
               "[--features frame|brisk] [--seed N]\n",
               message);
  return 2;
}

// Fills both layers: main matches on grey and keeps image for drawing the overlay. On failure the
// message is already printed, so the caller just returns.
bool loadGrey(const std::string& path, velmar::Layer<unsigned char>& image,
              velmar::Layer<unsigned char>& grey) {
  if (!velmar::loadImageFile(path, image)) {
    std::fprintf(stderr,
                 "planar_match: cannot read '%s' (missing, unreadable or not a JPEG/PNG image)\n",
                 path.c_str());
    return false;
  }
  if (image.width <= 0 || image.height <= 0) {
    std::fprintf(stderr, "planar_match: '%s' is an empty image\n", path.c_str());
    return false;
  }
  planar_match::toGrey(image, grey);
  return true;
}

}  // namespace

// Parses the whole command line before opening an image. A target that is not found still ends
// with status 0; the JSON carries that outcome.
int main(int argc, char** argv) {
  std::string positional[2];
  int positionalCount = 0;
  std::string outPath;
  planar_match::FeatureKind kind = planar_match::FeatureKind::Frame;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--out") {
      if (!hasValue) return usage("--out needs a file name");
      outPath = argv[++i];
    } else if (arg == "--features") {
      if (!hasValue) return usage("--features needs frame or brisk");
      const std::string value = argv[++i];
      if (value == "frame") {
        kind = planar_match::FeatureKind::Frame;
      } else if (value == "brisk") {
        kind = planar_match::FeatureKind::Brisk;
      } else {
        return usage("--features takes frame or brisk");
      }
    } else if (arg == "--seed") {
      if (!hasValue) return usage("--seed needs a number");
      char* end = nullptr;
      const std::string value = argv[++i];
      const unsigned long long seed = std::strtoull(value.c_str(), &end, 10);
      // An empty value would parse as 0 with end at the terminator, so it needs its own test.
      // "12x" stops at the x. strtoull accepts a minus sign and wraps the number around, which
      // could land in range, so a leading minus is refused.
      if (value.empty() || *end != '\0' || value[0] == '-' || seed > 0xffffffffULL) {
        return usage("--seed takes a number from 0 to 4294967295");
      }
      // Seeding happens during parsing and therefore before the matching starts.
      velmar::engineRandomEngine().seed(static_cast<velmar::EngineRandomEngine::result_type>(seed));
    } else if (arg.size() > 1 && arg[0] == '-' && arg.rfind("--", 0) == 0) {
      // Reached for a leading double dash; an argument such as "-x.png" goes on as an image path.
      return usage(("unknown option " + arg).c_str());
    } else {
      // Tested before the store, since a third path would be written past the end of the array.
      if (positionalCount == 2) return usage("too many arguments");
      positional[positionalCount++] = arg;
    }
  }
  if (positionalCount != 2) return usage("needs a target image and a scene image");

  try {
    velmar::Layer<unsigned char> target, targetGrey, scene, sceneGrey;
    // The || stops at the first failure, so a bad target is reported without loading the scene.
    if (!loadGrey(positional[0], target, targetGrey) ||
        !loadGrey(positional[1], scene, sceneGrey)) {
      return 1;
    }
    const planar_match::MatchResult result =
        planar_match::matchPlanarTarget(targetGrey, sceneGrey, kind);
    // Printed ahead of the overlay, so the result is on stdout even if writing the picture then
    // fails with status 1.
    std::printf("%s\n", planar_match::toJson(result).c_str());
    if (!outPath.empty()) {
      velmar::Layer<unsigned char> overlay;
      // Without a pose the scene is written as it is.
      std::array<std::array<float, 2>, 4> outline;
      for (auto& corner : outline) corner = {NAN, NAN};
      if (result.found) outline = result.corners;
      planar_match::drawOutline(scene, outline, overlay);
      if (!planar_match::savePng(overlay, outPath)) {
        std::fprintf(stderr, "planar_match: cannot write '%s'\n", outPath.c_str());
        return 1;
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "planar_match: %s\n", error.what());
    return 1;
  }
  return 0;
}
