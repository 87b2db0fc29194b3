#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/foundation/serialization/serializable.h"
#include "engine/map/indexable.h"
#include "engine/map/key_frame_data.h"
#include "engine/map/map_point.h"
#include "engine/map/measurement.h"
#include "engine/map/shared_wrapper.h"

namespace velmar {

class KeyFrame;

// One observation of a map point by a key frame, as maps take and give them.
using Observation = std::tuple<KeyFrame, MapPoint, Measurement>;

// One camera image kept by the engine with everything derived from it: a small value handle
// over shared KeyFrameData. Copies share the data, and two handles are the same key frame
// exactly when they share it (equality and ordering compare the data's address). Maps hold key
// frames in their key-frame list and observation index; trackers and the recogniser build one
// per camera frame. The data has no lock: inside a map it is guarded by the map's
// reader/writer access, elsewhere one thread at a time uses it. Operations reach through a
// const handle to the shared data, as map keys are const.
class KeyFrame : public Indexable<KeyFrame>,
                 public SharedWrapper<KeyFrameData>,
                 public Serializable {
 public:
  // The next index and new default data.
  KeyFrame();
  KeyFrame(const KeyFrame&) = default;
  KeyFrame(KeyFrame&&) = default;
  KeyFrame& operator=(const KeyFrame&) = default;
  KeyFrame& operator=(KeyFrame&&) = default;
  ~KeyFrame() override;

  void swap(KeyFrame& other) noexcept {
    Indexable::swap(other);
    SharedWrapper::swap(other);
  }

  const TooN::SE3<float>& camFromWorld() const { return data->camFromWorld; }
  void setCamFromWorld(const TooN::SE3<float>& pose) const { data->camFromWorld = pose; }
  const TooN::SE3<float>& externalPose() const { return data->externalPose; }
  bool hasExternalPose() const { return data->hasExternalPose; }
  void setExternalPose(const TooN::SE3<float>& pose) const;
  bool isFixed() const { return data->fixed; }
  void setFixed(bool fixed) const { data->fixed = fixed; }
  void setCameraModel(const CameraModel_<float>& model) const { data->cameraModel = model; }
  // The i-th level of the feature pyramid, of the tracking pyramid, and the i-th pair of
  // gradient images; i is not checked against the count.
  Level& level(std::size_t i) const { return data->levels[i]; }
  Level& trackingLevel(std::size_t i) const { return data->trackingLevels[i]; }
  std::pair<Layer<short>, Layer<short>>& levelView(std::size_t i) const {
    return data->gradientImages[i];
  }

  // Multiplies the translation of the pose by the factor (as float).
  void scale(double factor) const;
  // Follows a rigid transform T of the world: the pose becomes pose * T^-1, so a world point
  // moved by T projects as before.
  void transform(const TooN::SE3<float>& transform) const;

  // The computations of KeyFrameData on the shared data.
  void extractFeatures(bool detectorVariant, int suppressionRadius, int maxFeatures,
                       bool detectorOption, std::vector<int>& thresholds, int subSampling,
                       const cmp::Region* region, ScaledSubImage<unsigned char>* subImage,
                       bool descriptorVariant, double coverage) const {
    data->extractFeatures(detectorVariant, suppressionRadius, maxFeatures, detectorOption,
                          thresholds, subSampling, region, subImage, descriptorVariant, coverage);
  }
  void prepareForTracking(int suppressionRadius, int count, const cmp::Region* region,
                          ScaledSubImage<unsigned char>* subImage) const {
    data->prepareForTracking(suppressionRadius, count, region, subImage);
  }
  void rebuildFeaturePoints(int rows) const { data->rebuildFeaturePoints(rows); }
  std::vector<int> buildRowIndex(
      const std::vector<std::shared_ptr<FeaturePoint>>& sortedPoints) const {
    return data->buildRowIndex(sortedPoints);
  }
  void buildGradientImages() const { data->buildGradientImages(); }
  void rebuildPyramid(int subSampling) const { data->rebuildPyramid(subSampling); }
  void rebuildTrackingPyramid(int subSampling) const { data->rebuildTrackingPyramid(subSampling); }
  float computeTrackedPointRatio(
      const std::vector<std::shared_ptr<TrackingPoint>>& trackingPoints) const {
    return data->computeTrackedPointRatio(trackingPoints);
  }
  std::vector<std::shared_ptr<FeaturePoint>> trackingPointsByMask(
      const BaseLayer<unsigned char>& mask, bool inside) const {
    return data->trackingPointsByMask(mask, inside);
  }

  // Scene depths from the observations of this key frame among the triples (matched by
  // index): the median (the upper middle one for an even count), the mean and the standard
  // deviation of the camera depths of the observed points, mean and deviation taken over all
  // triples given. The variance is never taken below 0. An empty list changes nothing.
  void computeSceneDepth(const std::vector<Observation>& observations) const;

  // "frameIndex" (I) and "frameData" (a shared reference: the data is written once per write).
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // Both keys are required (std::out_of_range "invalid map<K, T> key", the handle unchanged).
  // Records naming one data object give handles that share it; a reference to anything but
  // key-frame data leaves the handle without data. The index is the stored one, and the
  // counter of new indexes is raised past it.
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;
};

}  // namespace velmar
