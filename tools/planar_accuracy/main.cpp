// planar_accuracy [PHOTO_FOLDER] [--seeds N] [--textures NAME,NAME,...] [--details]
// Warps each photograph of the folder into other photographs under a fixed table of views,
// runs our frame and BRISK paths (and OpenCV's ORB, BRISK and AKAZE pipelines when built with
// OpenCV) and prints one Markdown table of corner errors, found counts and stage times.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/image/layer.h"
#include "examples/planar_match/photo_scene.h"
#include "examples/planar_match/planar_match.h"
#include "examples/planar_match/synthetic_scene.h"
#include "tools/planar_accuracy/accuracy_methods.h"
#include "tools/planar_accuracy/accuracy_report.h"

namespace {

namespace fs = std::filesystem;
using velmar::Layer;

constexpr int kSceneWidth = 1024;
constexpr int kSceneHeight = 768;
constexpr double kSceneBlurSigma = 1.0;
constexpr double kSceneNoiseSigma = 4.0;  // grey levels
constexpr double kMaxShift = 30.0;        // scene pixels, each axis, drawn per trial
constexpr int kDefaultSeeds = 3;
constexpr int kMaxSeeds = 100;
constexpr std::size_t kMaxPhotographs = 64;
constexpr int kMinPhotographSide = 64;
constexpr int kMaxTargetSide = 800;  // larger targets are reduced to it
constexpr int kNegativePhotographs = 2;
const char* const kDefaultTextures = "brick.png,grass.png,gravel.png";

const planar_match::ViewCase kCases[] = {
    {"scale 0.5", 0.5, 0.0, 0.0},
    {"rotation 45, scale 0.8", 0.8, 45.0, 0.0},
    {"slant 60", 1.0, 0.0, 60.0},
    {"slant 60, rotation 30, scale 0.6", 0.6, 30.0, 60.0},
};
const char* const kNegativeCase = "negatives";

int usage(const std::string& message) {
  std::fprintf(stderr,
               "planar_accuracy: %s\n"
               "usage: planar_accuracy [PHOTO_FOLDER] [--seeds N] [--textures NAME,NAME,...] "
               "[--details]\n"
               "  PHOTO_FOLDER  JPEG and PNG photographs (default: the repository's data/photos)\n"
               "  --seeds N     scenes per case and photograph, 1 to %d (default %d)\n"
               "  --textures    photographs used only as negatives and backgrounds (default "
               "%s)\n"
               "  --details     one line per scene and method on standard error\n"
               "Photographs whose names share the part before the last '_' (a_left, a_right) "
               "show one scene and never serve as each other's background.\n",
               message.c_str(), kMaxSeeds, kDefaultSeeds, kDefaultTextures);
  return 2;
}

struct Photograph {
  std::string name;   // file name
  std::string group;  // name without extension, cut at the last '_'
  Layer<unsigned char> grey;
  bool texture = false;
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> items;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// Reduces an image whose longer side exceeds `limit` to that side, by area sampling.
Layer<unsigned char> limitSize(const Layer<unsigned char>& image, int limit) {
  const int longer = std::max(image.width, image.height);
  if (longer <= limit) return image;
  const double s = static_cast<double>(limit) / longer;
  Layer<unsigned char> reduced(std::max(1, static_cast<int>(image.width * s)),
                               std::max(1, static_cast<int>(image.height * s)));
  // Pixel centres onto pixel centres: x' = s (x + 0.5) - 0.5.
  const std::array<double, 9> H = {s, 0, 0.5 * s - 0.5, 0, s, 0.5 * s - 0.5, 0, 0, 1};
  planar_match::drawTargetAveraged(image, H, reduced, std::max(4, static_cast<int>(1.0 / s) + 1));
  return reduced;
}

// Loads every JPEG and PNG file of the folder, sorted by name. False with a message on error.
bool loadPhotographs(const fs::path& folder, const std::vector<std::string>& textures,
                     std::vector<Photograph>& photographs) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    std::fprintf(stderr,
                 "planar_accuracy: photograph folder '%s' is missing or not a folder (give one "
                 "as the first argument)\n",
                 folder.string().c_str());
    return false;
  }
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    const std::string extension = lower(entry.path().extension().string());
    if (entry.is_regular_file(error) &&
        (extension == ".png" || extension == ".jpg" || extension == ".jpeg")) {
      files.push_back(entry.path());
      if (files.size() > kMaxPhotographs) {
        std::fprintf(stderr, "planar_accuracy: more than %zu photographs in '%s'\n",
                     kMaxPhotographs, folder.string().c_str());
        return false;
      }
    }
  }
  if (error) {
    std::fprintf(stderr, "planar_accuracy: cannot list '%s': %s\n", folder.string().c_str(),
                 error.message().c_str());
    return false;
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    Layer<unsigned char> decoded, grey;
    if (!velmar::loadImageFile(file.string(), decoded) || decoded.width < kMinPhotographSide ||
        decoded.height < kMinPhotographSide) {
      std::fprintf(stderr,
                   "planar_accuracy: cannot use '%s' (unreadable, or smaller than %d x %d)\n",
                   file.string().c_str(), kMinPhotographSide, kMinPhotographSide);
      return false;
    }
    planar_match::toGrey(decoded, grey);
    Photograph photograph;
    photograph.name = file.filename().string();
    const std::string stem = file.stem().string();
    photograph.group = stem.substr(0, stem.rfind('_'));
    photograph.grey = limitSize(grey, kMaxTargetSide);
    photograph.texture =
        std::find(textures.begin(), textures.end(), photograph.name) != textures.end();
    photographs.push_back(std::move(photograph));
  }
  return true;
}

// Photographs that may serve as the background of `target`: every other one of another group.
std::vector<const Photograph*> backgroundsFor(const Photograph& target,
                                              const std::vector<Photograph>& photographs) {
  std::vector<const Photograph*> backgrounds;
  for (const Photograph& p : photographs) {
    if (p.group != target.group) backgrounds.push_back(&p);
  }
  return backgrounds;
}

Layer<unsigned char> makeBackground(const Photograph& background) {
  return planar_match::coverImage(background.grey, kSceneWidth, kSceneHeight);
}

void finishScene(Layer<unsigned char>& scene, std::uint32_t seed) {
  planar_match::gaussianBlur(scene, kSceneBlurSigma);
  planar_match::addNoise(scene, kSceneNoiseSigma, seed);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = VELMAR_PHOTOS_DIR;
  int seeds = kDefaultSeeds;
  std::string textureList = kDefaultTextures;
  bool folderGiven = false;
  bool details = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--seeds") {
      if (!hasValue) return usage("--seeds needs a number");
      const std::string value = argv[++i];
      char* end = nullptr;
      const long parsed = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || parsed < 1 || parsed > kMaxSeeds) {
        return usage("--seeds takes a number from 1 to " + std::to_string(kMaxSeeds));
      }
      seeds = static_cast<int>(parsed);
    } else if (arg == "--textures") {
      if (!hasValue) return usage("--textures needs a list of file names");
      textureList = argv[++i];
    } else if (arg == "--details") {
      details = true;
    } else if (arg.rfind("--", 0) == 0) {
      return usage("unknown option " + arg);
    } else {
      if (folderGiven) return usage("more than one photograph folder");
      folder = arg;
      folderGiven = true;
    }
  }

  try {
    std::vector<Photograph> photographs;
    if (!loadPhotographs(folder.lexically_normal(), splitList(textureList), photographs)) return 1;
    std::vector<const Photograph*> pictures, negatives;
    for (const Photograph& p : photographs) {
      if (p.texture) {
        negatives.push_back(&p);
      } else {
        pictures.push_back(&p);
      }
    }
    for (std::size_t i = 0; i < pictures.size() && i < kNegativePhotographs; ++i) {
      negatives.push_back(pictures[i]);
    }
    const bool enoughBackgrounds =
        std::all_of(photographs.begin(), photographs.end(),
                    [&](const Photograph& p) { return !backgroundsFor(p, photographs).empty(); });
    if (pictures.empty() || !enoughBackgrounds) {
      std::fprintf(stderr,
                   "planar_accuracy: '%s' needs at least one photograph that is not a texture "
                   "and a second one of another scene as its background\n",
                   folder.string().c_str());
      return 1;
    }

    std::vector<std::unique_ptr<planar_accuracy::Method>> methods = planar_accuracy::makeMethods();
    planar_accuracy::AccuracyReport report;
    for (const auto& method : methods) report.addSetup(method->name(), method->setupMilliseconds());

    // Every photograph is prepared once as a target, then searched in its scenes.
    std::vector<const Photograph*> targets = pictures;
    for (const Photograph* p : negatives) {
      if (std::find(targets.begin(), targets.end(), p) == targets.end()) targets.push_back(p);
    }
    for (std::size_t t = 0; t < targets.size(); ++t) {
      const Photograph& target = *targets[t];
      std::fprintf(stderr, "planar_accuracy: %s (%zu of %zu)\n", target.name.c_str(), t + 1,
                   targets.size());
      for (const auto& method : methods) {
        report.addTarget(method->name(), method->setTarget(target.grey));
      }
      const std::vector<const Photograph*> backgrounds = backgroundsFor(target, photographs);
      const bool positive = !target.texture;
      const bool negative =
          std::find(negatives.begin(), negatives.end(), &target) != negatives.end();
      const int caseCount = static_cast<int>(std::size(kCases));
      for (int c = 0; c <= caseCount; ++c) {
        if ((c < caseCount && !positive) || (c == caseCount && !negative)) continue;
        for (int s = 0; s < seeds; ++s) {
          const auto trialSeed = static_cast<std::uint32_t>(1000003u * (t + 1) + 7919u * (c + 1) +
                                                            static_cast<unsigned>(s));
          const Photograph& background =
              *backgrounds[(t + static_cast<std::size_t>(c + s)) % backgrounds.size()];
          Layer<unsigned char> scene = makeBackground(background);
          planar_accuracy::Corners truth{};
          if (c < caseCount) {
            std::mt19937 random(trialSeed);
            std::uniform_real_distribution<double> shift(-kMaxShift, kMaxShift);
            const double shiftX = shift(random), shiftY = shift(random);
            const std::array<double, 9> H =
                planar_match::viewHomography(kCases[c], target.grey.width, target.grey.height,
                                             kSceneWidth, kSceneHeight, shiftX, shiftY);
            planar_match::drawTargetAveraged(target.grey, H, scene);
            const double w = target.grey.width, h = target.grey.height;
            const double corners[4][2] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
            for (int k = 0; k < 4; ++k) {
              truth[k] = planar_match::mapPoint(H, corners[k][0], corners[k][1]);
            }
          }
          finishScene(scene, trialSeed);
          const std::string caseName = c < caseCount ? kCases[c].name : kNegativeCase;
          for (const auto& method : methods) {
            const planar_accuracy::Outcome outcome = method->find(scene, trialSeed);
            report.addTrial(caseName, c == caseCount, method->name(), outcome, truth);
            if (details) {
              std::fprintf(
                  stderr, "  %s | %s in %s, seed %u | %s | %s, %d inliers, %.2f px\n",
                  caseName.c_str(), target.name.c_str(), background.name.c_str(), trialSeed,
                  method->name().c_str(), outcome.found ? "found" : "not found", outcome.inliers,
                  c < caseCount ? planar_accuracy::worstCornerError(outcome.corners, truth) : NAN);
            }
          }
        }
      }
    }

    std::string names;
    for (const Photograph& p : photographs) names += (names.empty() ? "" : ", ") + p.name;
    std::printf(
        "Planar target accuracy on %zu photographs (%s), %d scene(s) per case and photograph: "
        "each photograph drawn into another one of %d x %d pixels, Gaussian blur sigma %.1f and "
        "noise sigma %.0f on the scene. Errors are the worst of the four corners in scene "
        "pixels, over the scenes found; times are wall-clock medians on one thread.\n\n",
        photographs.size(), names.c_str(), seeds, kSceneWidth, kSceneHeight, kSceneBlurSigma,
        kSceneNoiseSigma);
    std::printf("%s", report.table().c_str());
    const std::string goals = report.goals();
    if (!goals.empty())
      std::printf("\nGoals (our BRISK path against OpenCV's best):\n%s", goals.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "planar_accuracy: %s\n", error.what());
    return 1;
  }
  return 0;
}
