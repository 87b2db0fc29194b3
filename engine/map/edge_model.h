#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include "engine/foundation/serialization/serializable.h"
#include "engine/map/edge_tracking_point.h"

namespace velmar {

// The line model of a three-dimensional object: its edge samples and their extent. A map
// holds it through a shared pointer, persists it with itself, and scales or moves it with its
// own points; the model-based tracker follows its edges in the camera image. No lock of its
// own: the owning map's reader/writer access covers it.
class EdgeModel : public Serializable {
 public:
  // Axis-aligned bounds of the sample positions, the largest absolute bound, and the sphere
  // around the bounds' centre that holds every sample (radius NaN: not computed yet).
  class Scale : public Serializable {
   public:
    // The nine members as floats, the centre as an array of 3 D.
    void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
    // Every key optional; a present one is read and erased.
    void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

    float xMin = 0.0f;
    float xMax = 0.0f;
    float yMin = 0.0f;
    float yMax = 0.0f;
    float zMin = 0.0f;
    float zMax = 0.0f;
    float maxCoordValue = 0.0f;
    TooN::Vector<3, float> boundingSphereCenter = TooN::Zeros;
    float boundingSphereRadius = std::numeric_limits<float>::quiet_NaN();
  };

  EdgeModel() = default;
  ~EdgeModel() override = default;

  std::size_t lineCount() const { return lineModel.size(); }

  // Multiplies every sample position by the factor (in double precision), then updates the
  // extent. Directions do not change.
  void scale(double factor);
  // Moves every sample by the rigid transform (directions rotated, positions rotated and
  // translated), then updates the extent.
  void transform(const TooN::SE3<float>& pose);
  // Recomputes the extent from the samples; without samples the bounds stay at the largest
  // float and its negative and the radius is 0.
  void updateScale();

  const Scale& scale() const { return scale_; }
  Scale& scale() { return scale_; }

  // "lineModel" (one shared reference per sample; empty when content is skipped), "scale",
  // null references for the visibility network, table and mesh this model does not hold,
  // and an empty "texIgnoreMap".
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // Reads "lineModel" (samples shared between references stay shared) and "scale"; both
  // optional. A sample reference that names no edge sample throws std::invalid_argument
  // (the line model never holds null samples). The visibility network, table, mesh and
  // texture masks are not held by this model: their keys are left in the dictionary.
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  // The edge samples; never holds null entries.
  std::vector<std::shared_ptr<EdgeTrackingPoint>> lineModel;

 private:
  Scale scale_;
};

}  // namespace velmar
