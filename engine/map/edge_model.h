#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "engine/foundation/image/layer.h"
#include "engine/foundation/serialization/serializable.h"
#include "engine/map/edge_tracking_point.h"
#include "engine/map/edge_visibility_lut.h"
#include "engine/map/edge_visibility_net.h"
#include "engine/map/mesh.h"

namespace velmar {

// The line model of a three-dimensional object: its edge samples, their extent, and what
// decides which edges a pose sees (a visibility network, a viewpoint table, or the textured
// mesh with per-texture ignore masks for rendering). A map holds it through a shared pointer,
// persists it with itself, and scales or moves it with its own points; the model-based
// tracker follows its edges in the camera image (its per-tracker working state is the
// tracker's own EdgeVisibility). No lock of its own: the owning map's reader/writer access
// covers it.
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

  // Multiplies every sample position by the factor (in double precision), passes the factor
  // to the mesh (only one with a sub-mesh), the network and the table, then updates the
  // extent. Directions do not change.
  void scale(double factor);
  // Moves every sample by the rigid transform (directions rotated, positions rotated and
  // translated), passes it to the mesh (only one with a sub-mesh), the network and the
  // table, then updates the extent.
  void transform(const TooN::SE3<float>& pose);
  // Recomputes the extent from the samples; without samples the bounds stay at the largest
  // float and its negative and the radius is 0.
  void updateScale();

  const Scale& scale() const { return scale_; }
  Scale& scale() { return scale_; }

  // "lineModel" (one shared reference per sample; empty when content is skipped), "scale",
  // shared references to the network, the table and the mesh (id 0 when absent), and
  // "texIgnoreMap" as [texture id, mask reference] pairs in ascending id.
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // Every key optional; a present one is read and erased. Samples shared between references
  // stay shared; a network, table, mesh or mask reference of id 0 or another type reads as
  // null; of a texture id named twice the first mask stays. Without a stored radius the
  // extent is taken from the mesh. Throws std::invalid_argument, leaving the model as it
  // was, when a sample reference names no edge sample (the line model never holds null
  // samples), a mask pair is not [int, reference], or the network's output count or a
  // table viewpoint's bit count is below the number of samples (bit i belongs to sample i).
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  // The edge samples; never holds null entries.
  std::vector<std::shared_ptr<EdgeTrackingPoint>> lineModel;
  std::shared_ptr<EdgeVisibilityNet> edgeVisibilityNet;  // optional
  std::shared_ptr<EdgeVisibilityLut> edgeVisibilityLut;  // optional
  std::shared_ptr<Mesh> mesh;                            // optional; what the renderer draws
  // Per texture id of the mesh, the texture pixels the renderer ignores (a stored reference
  // to no mask reads as a null entry).
  std::map<int, std::shared_ptr<Layer<bool>>> texIgnoreMap;

 private:
  Scale scale_;
};

}  // namespace velmar
