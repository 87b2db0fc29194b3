#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/features/brisk_pattern.h"
#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/interest_point.h"
#include "engine/foundation/image/layer.h"

namespace briskyBusiness {

// Oriented binary BRISK descriptors: each bit compares the box-smoothed intensities of two
// nearby points of a 60-point ring pattern, scaled to the key point size and rotated to its
// dominant gradient direction (estimated from distant point pairs). Fixed point throughout
// (intensities x 1024, orientation weights x 2048), so stored descriptors stay comparable.
// Used by the image recogniser after BRISK detection. The pattern table is shared per
// pattern scale; the const operations may run on several threads at once, each with its
// own key points and outputs. Images are 8-bit; a multi-channel or strided image is read
// through its first channel, row by row.
class BriskDescriptorExtractor {
 public:
  BriskDescriptorExtractor(bool rotationInvariant = true, bool scaleInvariant = true,
                           float patternScale = 1.0f);
  BriskDescriptorExtractor(const BriskDescriptorExtractor&) = delete;
  BriskDescriptorExtractor& operator=(const BriskDescriptorExtractor&) = delete;
  virtual ~BriskDescriptorExtractor();

  // Drops border key points, sets `angle` when rotation-invariant and replaces descriptors
  // by a grey matrix of descriptorBytes() columns, one row per remaining key point.
  virtual void computeDescriptors(const velmar::BaseLayer<unsigned char>& image,
                                  std::vector<velmar::InterestPoint>& keypoints,
                                  velmar::Layer<unsigned char>& descriptors) const;
  // As computeDescriptors, but appends one FeaturePoint per remaining key point; only
  // their descriptors are filled (the n-th appended belongs to the n-th kept key point).
  virtual void computeFeaturePoints(const velmar::BaseLayer<unsigned char>& image,
                                    std::vector<velmar::InterestPoint>& keypoints,
                                    std::vector<velmar::FeaturePoint>& features) const;
  // Drops border key points and sets every remaining `angle`, whatever rotationInvariant says.
  virtual void computeOrientations(const velmar::BaseLayer<unsigned char>& image,
                                   std::vector<velmar::InterestPoint>& keypoints) const;
  virtual void compute(const velmar::BaseLayer<unsigned char>& image,
                       std::vector<velmar::InterestPoint>& keypoints,
                       velmar::Layer<unsigned char>& descriptors) const {
    computeDescriptors(image, keypoints, descriptors);
  }
  virtual void computeFeatures(const velmar::BaseLayer<unsigned char>& image,
                               std::vector<velmar::InterestPoint>& keypoints,
                               std::vector<velmar::FeaturePoint>& features) const {
    computeFeaturePoints(image, keypoints, features);
  }

  // Keeps the key points far enough from the border for their scale index; scales
  // receives the scale indices of the kept ones, aligned with keypoints.
  void removeBorderKeypoints(const velmar::BaseLayer<unsigned char>& image,
                             std::vector<velmar::InterestPoint>& keypoints,
                             std::vector<int>& scales) const;

  // Smoothed intensity x 1024 of one pattern point around (x, y). image is packed grey
  // (stride == width, one channel); integral is its (width + 1) x (height + 1) zero-bordered
  // integral image. The point's box must lie inside the image (removeBorderKeypoints).
  int patternIntensity(const velmar::BaseLayer<unsigned char>& image,
                       const velmar::Layer<uint32_t>& integral, float x, float y, uint32_t scale,
                       uint32_t rotation, uint32_t point) const;

  // Scale index of a key point size (14 for every size when not scale-invariant).
  int scaleIndex(double size) const;
  // Rotation index of an angle in degrees, 0..511.
  static int rotationIndex(double angleDegrees);

  const BriskPattern& pattern() const { return *pattern_; }
  int32_t descriptorBytes() const { return pattern_->descriptorBytes; }
  uint32_t pointCount() const { return pattern_->pointCount; }

  const bool rotationInvariant;
  const bool scaleInvariant;

 private:
  std::shared_ptr<const BriskPattern> pattern_;  // shared with extractors of the same scale
};

}  // namespace briskyBusiness
