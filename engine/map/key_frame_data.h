#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/foundation/compute/feature_extraction.h"
#include "engine/foundation/compute/level.h"
#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/camera_model.h"
#include "engine/foundation/image/interest_point.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/sub_image.h"
#include "engine/foundation/serialization/serializable.h"
#include "engine/map/creation_number.h"
#include "engine/map/tracking_point.h"

namespace velmar {

// The content of a key frame: one camera image with everything derived from it (pose, feature
// pyramid, interest points and descriptors, row-sorted feature points, gradient images, an
// optional depth image and external pose). Shared by every KeyFrame handle made from it; the
// handle's operations do their work here. No lock of its own: inside a map it is guarded by
// the map's reader/writer access, elsewhere one thread at a time uses it.
class KeyFrameData : public Serializable {
 public:
  static constexpr int kLevelCount = 4;
  // Coverage of the detection region at and above which features are detected on a reduced
  // copy of level 0.
  static constexpr double kReducedDetectionCoverage = 0.25;

  KeyFrameData();
  ~KeyFrameData() override;

  // Run-wide creation order (a copy is new data and takes a new number); handles order by it.
  uint64_t creationNumber() const { return creationNumber_.value(); }

  // "camFromWorld", "fixed", the three scene depths, "levels" (only the first keeps its
  // "im"; empty when content is skipped), "cameraModel" and "frameId". Nothing derived
  // (features, feature points, gradients, depth image, tracking pyramid) is written.
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // Every key optional, erased once read; "levels" replaces the level vector. A pose whose
  // rotation cannot be made proper throws std::invalid_argument.
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  // Builds the feature pyramid and the features from level 0 (nothing when it is empty):
  // four levels, level i >= 1 derived with `subSampling`, suppression radii
  // {r, r, r / 2, r / 2}. With `coverage` of the region below kReducedDetectionCoverage the
  // detection runs on level 0 itself; otherwise on a copy reduced by 3 (above 1280x960),
  // 2 (above 640x480) or 1, with the region reduced alike (the whole image without one),
  // and the coordinates scaled back up; the full-size pyramid is built afterwards. The
  // thresholds are adapted in place. The three flags select the detector's threshold range,
  // whether the sub-image keeps non-zero pixels, and half-up descriptor rounding.
  void extractFeatures(bool detectorVariant, int suppressionRadius, int maxFeatures,
                       bool detectorOption, std::vector<int>& thresholds, int subSampling,
                       const cmp::Region* region, ScaledSubImage<unsigned char>* subImage,
                       bool descriptorVariant, double coverage);
  // Features and gradients for the patch trackers: halving pyramid over the levels held,
  // radii as above, at most `count` features.
  void prepareForTracking(int suppressionRadius, int count, const cmp::Region* region,
                          ScaledSubImage<unsigned char>* subImage);
  // One feature point per feature (with its descriptor row), sorted by row then column, and
  // the row table over `rows` image rows.
  void rebuildFeaturePoints(int rows);
  // For every level-0 row y, the index of the first of the row-sorted points whose y is not
  // above it (the point count when there is none).
  std::vector<int> buildRowIndex(
      const std::vector<std::shared_ptr<FeaturePoint>>& sortedPoints) const;
  // Appends one pair of gradient images (x, y) per feature level.
  void buildGradientImages();
  // Rebuild levels 1 and up of the feature or the tracking pyramid from its level 0.
  void rebuildPyramid(int subSampling);
  void rebuildTrackingPyramid(int subSampling);
  // Median ratio of the depth image's depth to the camera distance over the inlier points
  // (1.0 without a depth image or without a usable sample). Samples outside the depth image
  // count as no depth.
  float computeTrackedPointRatio(
      const std::vector<std::shared_ptr<TrackingPoint>>& trackingPoints) const;
  // The feature points whose mask value lies in [32, 223] (inside) or outside that range;
  // all of them when the mask's size differs from level 0. A point outside the mask counts
  // as outside the range.
  std::vector<std::shared_ptr<FeaturePoint>> trackingPointsByMask(
      const BaseLayer<unsigned char>& mask, bool inside) const;

  TooN::SE3<float> camFromWorld;  // world points into this camera
  bool fixed = false;             // kept constant by bundle adjustment
  double sceneDepthMean = 1.0;    // of the observed map points
  double sceneDepthSigma = 1.0;
  float sceneDepthMedian = 1.0f;
  std::vector<Level> levels;  // feature pyramid; level 0 holds the key frame's image
  CameraModel_<float> cameraModel;
  int32_t frameId = -1;                                      // camera frame the key frame came from
  std::vector<InterestPoint> features;                       // level-0 pixel coordinates
  Layer<unsigned char> descriptors;                          // row i: the descriptor of feature i
  std::vector<int> rowBegin;                                 // see buildRowIndex
  std::vector<std::shared_ptr<FeaturePoint>> featurePoints;  // sorted by row, then column
  Layer<float> depthImage;                                   // optional depth per camera pixel
  Layer<unsigned char> workImage;                            // trackers' working image
  Image<unsigned char> frameImage;     // camera image in its own channel layout, on request
  std::vector<Level> trackingLevels;   // second pyramid, for patch tracking
  std::shared_ptr<void> trackingData;  // attachment owned by a tracker
  cmp::GradientPairs gradientImages;   // per feature level: x and y gradients
  // Level-0 width over the camera image's width; positions divided by it are camera pixels.
  float imageScale = 1.0f;
  float workingSizeFactor = 1.0f;  // max(1, level-0 width / 640)
  bool hasExternalPose = false;
  TooN::SE3<float> externalPose;  // delivered with the camera frame by an external source
  int64_t timestamp = 0;
  int32_t timestampUnit = 1;       // timestamp / timestampUnit is the frame time
  int32_t auxiliaryIndex = -1;     // tracker-owned
  TooN::SE3<float> auxiliaryPose;  // tracker-owned
  float sharpness = 0.0f;          // written by mappers that rate key frames; not persisted
  int32_t descriptorLength = 32;   // bytes per descriptor row
  // Of the camera frame the key frame was made from; not persisted.
  int32_t cameraPosition = 0;  // 1 back, 2 front
  int32_t frameKind = 0;

 private:
  CreationNumber creationNumber_;
};

}  // namespace velmar
