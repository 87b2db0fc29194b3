// Writes the example's sample images: target.png, scene.png (the target under a known
// homography, with clutter and noise) and empty_scene.png (the clutter alone) into a folder.
#include <cstdio>
#include <string>

#include "examples/planar_match/planar_match.h"
#include "examples/planar_match/sample_scenes.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const planar_match::SampleScenes samples = planar_match::makeSampleScenes();
  const std::pair<const velmar::Layer<unsigned char>*, const char*> files[] = {
      {&samples.target, "target.png"},
      {&samples.scene, "scene.png"},
      {&samples.emptyScene, "empty_scene.png"}};
  for (const auto& [image, name] : files) {
    const std::string path = folder + "/" + name;
    if (!planar_match::savePng(*image, path)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
