/*
 * Changes the pose and computes depth statistics of a key frame through its shared data, so a
 * change made through one handle shows in its copies. The index belongs to the handle instead, so
 * a record stores it beside the data and loading restores the two separately. Changing the pose
 * leaves the stored depth statistics as they were.
 */
#include "engine/map/key_frame.h"

#include <algorithm>
#include <cmath>

#include "engine/foundation/serialization/variant.h"

namespace velmar {

KeyFrame::KeyFrame() : SharedWrapper(std::make_shared<KeyFrameData>()) {}

KeyFrame::~KeyFrame() = default;

void KeyFrame::setExternalPose(const TooN::SE3<float>& pose) const {
  data->externalPose = pose;
  data->hasExternalPose = true;
}

// Rotation stays, so the camera centre -R^T * t moves away from the world origin by the factor.
void KeyFrame::scale(double factor) const {
  data->camFromWorld.get_translation() *= static_cast<float>(factor);
}

void KeyFrame::transform(const TooN::SE3<float>& transform) const {
  data->camFromWorld = data->camFromWorld * transform.inverse();
}

void KeyFrame::computeSceneDepth(const std::vector<Observation>& observations) const {
  if (observations.empty()) return;
  const TooN::Matrix<3, 3, float> rotation = data->camFromWorld.get_rotation().get_matrix();
  const TooN::Vector<3, float> translation = data->camFromWorld.get_translation();
  std::vector<float> depths;
  double sum = 0.0;
  double sumOfSquares = 0.0;
  for (const Observation& observation : observations) {
    if (std::get<0>(observation).index() != index()) continue;
    const TooN::Vector<3, float> inCamera =
        rotation * std::get<1>(observation).worldPos() + translation;
    const float depth = inCamera[2];
    depths.push_back(depth);
    sum += depth;
    sumOfSquares += static_cast<double>(depth) * depth;
  }
  // Without a match the old median stays, while mean and deviation become 0.
  if (!depths.empty()) {
    std::sort(depths.begin(), depths.end());
    data->sceneDepthMedian = depths[depths.size() / 2];
  }
  const auto count = static_cast<double>(observations.size());
  const double mean = sum / count;
  data->sceneDepthMean = mean;
  // Rounding can push the difference just below 0 for nearly equal depths, and the root would then
  // be NaN.
  data->sceneDepthSigma = std::sqrt(std::max(0.0, sumOfSquares / count - mean * mean));
}

void KeyFrame::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  dictionary["frameIndex"].setInt(index());
  serializeSharedObject(dictionary["frameData"], data, cache);
}

void KeyFrame::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  // Both look-ups come before any change, so a missing key leaves the handle intact.
  const int32_t storedIndex = requiredMember(dictionary, "frameIndex").asInt();
  const Variant& storedData = requiredMember(dictionary, "frameData");
  deserializeSharedObject(storedData, data, cache);
  setLoadedIndex(storedIndex);
  dictionary.erase("frameData");
  dictionary.erase("frameIndex");
}

}  // namespace velmar
