#pragma once

#include <array>
#include <cstdint>

#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/layer.h"

namespace planar_match {

// Scenes with exact ground truth made from photographs: a target photograph seen under a
// known view, drawn into a background photograph with area sampling (as a camera integrates
// light over a pixel), then blurred. Used by the accuracy tool and the example's tests.
// Positions follow the detectors' convention: pixel (x, y) is the point (x, y).

// A view of the target. The slant turns the target plane about its horizontal axis (top edge
// away from the camera) in front of a camera of kSlantFieldOfView horizontal field of view,
// at a distance of twice the target's width; scale and rotation then act in the image about
// the target's centre. Without slant the view is the scaled, rotated target itself.
struct ViewCase {
  const char* name;
  double scale;
  double rotationDegrees;
  double slantDegrees;
};

constexpr double kSlantFieldOfView = 60.0;  // degrees, across the scene's width

// Row-major homography from target pixels to scene pixels for a target of targetWidth x
// targetHeight whose centre lands at the scene's centre plus (shiftX, shiftY).
std::array<double, 9> viewHomography(const ViewCase& view, int targetWidth, int targetHeight,
                                     int sceneWidth, int sceneHeight, double shiftX, double shiftY);

// A grey width x height image covered by `source` (one channel): scaled bilinearly to cover
// the whole size, centred, the overhang cut off.
velmar::Layer<unsigned char> coverImage(const velmar::BaseLayer<unsigned char>& source, int width,
                                        int height);

// Draws the grey `target` into `scene` through H (target pixels -> scene pixels). Each scene
// pixel is the mean of samplesPerAxis^2 bilinear samples spread over its area; samples that
// fall outside the target keep the scene's own value, so the target's edges blend.
void drawTargetAveraged(const velmar::BaseLayer<unsigned char>& target,
                        const std::array<double, 9>& H, velmar::Layer<unsigned char>& scene,
                        int samplesPerAxis = 4);

// drawTargetAveraged for an affine map, scene = A (x, y, 1) with A = {a00, a01, a02, a10, a11,
// a12}, at a fraction of its cost: samples are mapped back without a division, pixels whose
// samples all miss the target are skipped, and the bilinear samples are taken in single
// precision (a pixel may differ from drawTargetAveraged's by one grey level). Nothing is drawn
// for a map that is not invertible.
void drawTargetAffine(const velmar::BaseLayer<unsigned char>& target,
                      const std::array<double, 6>& A, velmar::Layer<unsigned char>& scene,
                      int samplesPerAxis);

// Separable Gaussian blur (kernel radius ceil(3 sigma), borders repeated); sigma <= 0 leaves
// the image as it is.
void gaussianBlur(velmar::Layer<unsigned char>& image, double sigma);

}  // namespace planar_match
