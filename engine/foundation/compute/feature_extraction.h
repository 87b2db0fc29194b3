#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/interest_point.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/sub_image.h"
#include "engine/foundation/compute/level.h"
#include "sdk/core/types/rectangle.h"

namespace cmp {

// Multi-level feature extraction: one 8-bit grey image becomes a pyramid and, on every level,
// a spread-out set of oriented FAST corners with 256-bit descriptors (blur, FAST-9, min-eigen
// score, suppression with a per-level budget, orientation and descriptor). Three variants:
//   frame    (task 11) adapts a per-level FAST threshold from call to call;
//   target   (task 12) builds its own three-quarter pyramid and may search six vertical strips;
//   tracking (task 13) also writes the Scharr gradients of every level.
// Everything runs on the calling thread with pooled scratch; calls on different arguments may
// run at once. Per-level vectors (suppression radii, thresholds) shorter than the pyramid
// repeat their last entry (the threshold vector is extended so that every level adapts its
// own); an empty one with a non-empty pyramid rejects the call (false, outputs untouched), as
// does an image that is not one-channel or is wider or taller than 32767 pixels (positions
// pass through signed 16-bit values).

using Region = zentavio::sdk::Rectangle<int>;
using GradientPairs = std::vector<std::pair<velmar::Layer<short>, velmar::Layer<short>>>;

// How the per-level share of the point budget is weighted.
enum class LevelWeighting {
  InverseAreaWithCoarseBoost,  // tasks 11 and 13: (2 / (sx + sy))^2, x5 on the upper half
  InverseScale,                // task 12: 2 / (sx + sy)
};

// Per-level budgets: each level's weight over the sum, times totalBudget, rounded half to
// even. Weights and sums are single precision; the total is not forced.
std::vector<int> levelBudgets(const std::vector<std::array<float, 2>>& scaleFactors,
                              int totalBudget, LevelWeighting weighting);

// Next FAST threshold of a level after `detected` corners for its budget: lowered by one when
// 0.9 T > detected, raised when detected > 1.1 T (T = 15 levelBudget, single precision), then
// clamped to [2, 100] (wide range) or [6, 70].
int adaptFastThreshold(int threshold, int detected, int levelBudget, bool wideThresholdRange);

// Strip k's share (k = 0..5) of a level budget: budget div 6, plus one for k < budget mod 6.
int stripBudget(int levelBudget, int strip);

// A mask read at a level's own scale on each axis: level pixel (x, y) reads the parent at
// (trunc(x * scaleX), trunc(y * scaleY)) from the view's origin, clamped into the covered
// region. Built from the caller's ScaledSubImage (which gives the parent, view size, origin and
// the mask's scale relative to level 0) and the level's scale factors. The origin is the
// caller's, (trunc(originX * scale), trunc(originY * scale)) in the parent, on every level, and
// the covered region never exceeds the caller's, so no level reads outside the caller's view.
// Read by the FAST detector through pixelAddress.
class LevelMaskView : public velmar::BaseLayer<unsigned char> {
 public:
  LevelMaskView(const velmar::ScaledSubImage<unsigned char>& mask, float levelScaleX,
                float levelScaleY);

  const unsigned char* pixelAddress(int x, int y) const override;
  unsigned char* pixelAddress(int x, int y) override;

  float scaleX = 1.0f;  // parent pixels per level pixel, horizontally
  float scaleY = 1.0f;  // and vertically
  int32_t regionWidth = 0;
  int32_t regionHeight = 0;
};

// Task 11. Outputs: points (level 0 first, best score first within a level; coordsPixel in
// level-0 pixels), descriptors (32 x N, row k for point k; a new buffer unless the caller's is
// held by no other layer, so copies of earlier results keep their rows), the levels' images
// and scale factors, and the adapted fastThresholds.
bool extractFrameFeatures(bool wideThresholdRange, velmar::BaseLayer<unsigned char>& image,
                          std::vector<velmar::Level>& levels,
                          std::vector<velmar::InterestPoint>& points,
                          velmar::Layer<unsigned char>& descriptors, std::vector<int>& nmsRadius,
                          std::vector<int>& fastThresholds, int totalBudget, const Region* region,
                          velmar::ScaledSubImage<unsigned char>* mask, bool maskKeepsNonZero,
                          bool halfUpRounding);

// Task 12: threshold 6, three-quarter pyramid, optional six strips per level.
bool extractTargetFeatures(bool stripMode, velmar::BaseLayer<unsigned char>& image,
                           std::vector<velmar::Level>& levels,
                           std::vector<velmar::InterestPoint>& points,
                           velmar::Layer<unsigned char>& descriptors,
                           const std::vector<int>& nmsRadius, int totalBudget, const Region* region,
                           velmar::ScaledSubImage<unsigned char>* mask);

// Task 13: threshold 6; replaces gradientPairs with the x and y Scharr gradients of every
// blurred level (zero where the kernel does not reach).
bool extractTrackingFeatures(velmar::BaseLayer<unsigned char>& image,
                             std::vector<velmar::Level>& levels,
                             std::vector<velmar::InterestPoint>& points,
                             velmar::Layer<unsigned char>& descriptors,
                             const std::vector<int>& nmsRadius, int totalBudget,
                             GradientPairs& gradientPairs, const Region* region,
                             velmar::ScaledSubImage<unsigned char>* mask, bool maskKeepsNonZero,
                             bool halfUpRounding);

// Run operations of tasks 11, 12 and 13 through the compute engine's registry. runKind is an
// implementation key or ComputeEngine::kRunAll (callers pass kRunAll); false when the task or
// the implementation is missing or the call is rejected.
bool detectInterestPoints(bool wideThresholdRange, velmar::BaseLayer<unsigned char>& image,
                          std::vector<velmar::Level>& levels,
                          std::vector<velmar::InterestPoint>& points,
                          velmar::Layer<unsigned char>& descriptors, std::vector<int>& nmsRadius,
                          std::vector<int>& fastThresholds, int totalBudget, const Region* region,
                          velmar::ScaledSubImage<unsigned char>* mask, int runKind,
                          bool maskKeepsNonZero, bool halfUpRounding);
bool detectTargetInterestPoints(bool stripMode, velmar::BaseLayer<unsigned char>& image,
                                std::vector<velmar::Level>& levels,
                                std::vector<velmar::InterestPoint>& points,
                                velmar::Layer<unsigned char>& descriptors,
                                std::vector<int>& nmsRadius, int totalBudget, const Region* region,
                                velmar::ScaledSubImage<unsigned char>* mask, int runKind);
bool detectTrackingInterestPoints(
    velmar::BaseLayer<unsigned char>& image, std::vector<velmar::Level>& levels,
    std::vector<velmar::InterestPoint>& points, velmar::Layer<unsigned char>& descriptors,
    std::vector<int> nmsRadius, int totalBudget, GradientPairs& gradientPairs, const Region* region,
    velmar::ScaledSubImage<unsigned char>* mask, bool maskKeepsNonZero, bool halfUpRounding);

}  // namespace cmp
