/*
 * Detects key points by giving each call a local scale space, which must build its pyramid from
 * the image before it can search it.
 */
#include "engine/features/brisk_feature_detector.h"

#include <cstdint>

#include "engine/features/brisk_scale_space.h"

namespace briskyBusiness {

BriskFeatureDetector::BriskFeatureDetector(int threshold, int octaves, float scale)
    : threshold(threshold), octaves(octaves), scale(scale) {}

BriskFeatureDetector::~BriskFeatureDetector() = default;

void BriskFeatureDetector::detect(const velmar::BaseLayer<unsigned char>& image,
                                  std::vector<velmar::InterestPoint>& keypoints,
                                  const velmar::BaseLayer<unsigned char>& mask) const {
  // Values outside 0..255 wrap instead of being clamped: 256 octaves become 0, and a threshold of
  // 300 becomes 44.
  BriskScaleSpace scaleSpace(static_cast<uint8_t>(octaves & 0xff));
  scaleSpace.buildPyramid(image, static_cast<uint8_t>(threshold & 0xff), scale);
  scaleSpace.detectKeypoints(keypoints, mask);
}

void BriskFeatureDetector::detect(const velmar::BaseLayer<unsigned char>& image,
                                  std::vector<velmar::InterestPoint>& keypoints) const {
  // A default-constructed layer serves as the empty mask.
  detect(image, keypoints, velmar::BaseLayer<unsigned char>());
}

}  // namespace briskyBusiness
