#pragma once

#include <TooN/TooN.h>

#include <cstdint>

#include "engine/foundation/image/base_layer.h"
#include "engine/map/tracking_point.h"
#include "sdk/core/types/rectangle.h"

namespace velmar {

// Settings of trackPointSubPixel; the patch tracker uses (fine patch side, 20, 0.05, -4, -10, 1).
struct SubPixelSearchParameters {
  int32_t patchSide = 8;               // side n of the square patch, pixels
  int32_t maxIterations = 20;          // most steps
  float convergenceThreshold = 0.05f;  // a step of at most this squared length ends the search
  // The structure tensor's smaller eigenvalue / n^2 must reach 10^minEigenvalueExponent and
  // its determinant 10^minDeterminantExponent.
  float minEigenvalueExponent = -4.0f;
  float minDeterminantExponent = -10.0f;
  float stepScale = 1.0f;  // factor on every step
};

// Follows one tracking point from a template image into a search image with sub-pixel
// accuracy: translational Lucas-Kanade in the inverse-compositional form. The n x n template
// patch whose centre is templatePosition and its gradients (8-bit Scharr images of the
// template, scaled by 1/8160 as the pixels are by 1/255) are sampled bilinearly once; the
// search window, starting with its centre at the point's subPixPos, then moves by
// Gauss-Newton steps on the template's structure tensor. A step whose squared length is at
// most the convergence threshold, or that undoes the previous one (the result is then the
// middle of the last two positions), ends the search.
//
// Returns false, with subPixPos untouched, when the template window leaves the region or the
// template is too flat (tensor tests); false when a search window leaves the region or a step
// is not a number; otherwise whether the final window lies inside the region. subPixPos holds
// the last position reached in every case that took a step. The region (x, y, width, height)
// defaults to the template image; windows are also kept inside the images they read, so a
// region larger than an image never reads outside it. Patch sides 8 and 12 run four pixels at
// a time (every side divisible by 4 does). Sums over the patch run in four lanes, column i in
// lane i % 4, added up as (lane 0 + lane 1) + (lane 2 + lane 3). No state; the three n x n
// buffers live on the stack up to n = 32 and are allocated once per call beyond that. A patch
// side below 1 or images of more than one channel give false.
bool trackPointSubPixel(TrackingPoint& point, const BaseLayer<unsigned char>& templateImage,
                        const BaseLayer<unsigned char>& searchImage,
                        const TooN::Vector<2, float>& templatePosition,
                        const BaseLayer<short>& gradientX, const BaseLayer<short>& gradientY,
                        const SubPixelSearchParameters& parameters,
                        const zentavio::sdk::Rectangle<int>* region = nullptr);
// Pixel-by-pixel form with the same arithmetic and summation order; the vector form is tested
// against it byte for byte.
bool trackPointSubPixelScalar(TrackingPoint& point, const BaseLayer<unsigned char>& templateImage,
                              const BaseLayer<unsigned char>& searchImage,
                              const TooN::Vector<2, float>& templatePosition,
                              const BaseLayer<short>& gradientX, const BaseLayer<short>& gradientY,
                              const SubPixelSearchParameters& parameters,
                              const zentavio::sdk::Rectangle<int>* region = nullptr);

}  // namespace velmar
