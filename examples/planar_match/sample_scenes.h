#pragma once

#include <array>

#include "engine/foundation/image/layer.h"
#include "examples/planar_match/synthetic_scene.h"

namespace planar_match {

// The sample pair shipped with the example and used by its tests: a 240 x 180 target seen in a
// 640 x 480 scene under a perspective homography, and the same clutter without the target.
struct SampleScenes {
  velmar::Layer<unsigned char> target;
  velmar::Layer<unsigned char> scene;
  velmar::Layer<unsigned char> emptyScene;
  std::array<double, 9> truth{};  // target pixels -> scene pixels
  Quad corners{};                 // the target's corners in the scene
};

inline SampleScenes makeSampleScenes() {
  SampleScenes s;
  s.target = makeTarget(240, 180, 7);
  s.corners = {{{190.0, 130.0}, {455.0, 105.0}, {480.0, 340.0}, {170.0, 365.0}}};
  s.truth = homographyFromCorners(240, 180, s.corners);
  s.scene = makeClutter(640, 480, 11);
  warpInto(s.target, s.truth, s.scene);
  addNoise(s.scene, 3.0, 13);
  s.emptyScene = makeClutter(640, 480, 11);
  addNoise(s.emptyScene, 3.0, 17);
  return s;
}

}  // namespace planar_match
