#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/layer.h"

namespace planar_match {

// Finds a planar target image in a scene image: features on both, brute-force Hamming
// matching with a ratio test, orientation vote and scale clustering, then the homography
// pose estimator. Plain functions on the calling thread; random draws come from the engine's
// shared random source (seed it for reproducible runs).

enum class FeatureKind {
  Frame,  // multi-level FAST with 256-bit oriented descriptors
  Brisk,  // BRISK with 512-bit descriptors
};

struct MatchResult {
  bool found = false;
  bool estimated = false;  // the pose estimator returned a pose
  int matches = 0;         // matches left after the ratio test and the filters
  int inliers = 0;
  std::array<float, 9> homography{};              // target pixels -> scene pixels, row-major
  std::array<std::array<float, 2>, 4> corners{};  // (0,0), (w,0), (w,h), (0,h) in the scene
  double featuresMilliseconds = 0.0;
  double matchingMilliseconds = 0.0;
  double estimationMilliseconds = 0.0;
};

// Both images are one-channel grey and non-empty (else the result is not found, nothing run).
MatchResult matchPlanarTarget(const velmar::BaseLayer<unsigned char>& target,
                              const velmar::BaseLayer<unsigned char>& scene, FeatureKind kind);

// The result as one JSON object; non-finite numbers are written as null.
std::string toJson(const MatchResult& result);

// A grey copy of any decoded layer (grey layers are copied as they are).
void toGrey(const velmar::BaseLayer<unsigned char>& source, velmar::Layer<unsigned char>& grey);

// Draws the closed outline through the four corners, 2 px wide, into an RGB copy of `scene`.
void drawOutline(const velmar::BaseLayer<unsigned char>& scene,
                 const std::array<std::array<float, 2>, 4>& corners,
                 velmar::Layer<unsigned char>& rgb);

// Writes a layer (grey, RGB or RGBA, row 0 on top) as a PNG file; false on failure.
bool savePng(const velmar::BaseLayer<unsigned char>& image, const std::string& path);

}  // namespace planar_match
