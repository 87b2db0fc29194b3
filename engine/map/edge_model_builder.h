#pragma once

#include <TooN/TooN.h>

#include <cstddef>
#include <string>
#include <vector>

#include "engine/map/edge_model.h"
#include "engine/map/mesh.h"

namespace velmar {

// What the edge-model builder takes besides the mesh. Lengths are in the mesh's units.
struct EdgeModelBuildOptions {
  // Distance between edge samples along a model edge (each edge gets round(length /
  // spacing) samples, at least one, centred in equal parts of it).
  double sampleSpacing = 0.01;
  // Two faces meeting at more than this angle between their normals make a model edge;
  // an edge of one face (the mesh's border) or of more than two always does.
  double creaseAngleDegrees = 30.0;
  // Viewpoints of the visibility table, spread evenly over a sphere round the mesh...
  int viewpointCount = 200;
  // ... at this multiple of the mesh's bounding-sphere radius from its centre.
  double viewpointDistanceInRadii = 4.0;
};

// Builds the edge model of an object target from its textured mesh: the model edges (creases
// sharper than the crease angle and border edges) sampled along their length, and a
// viewpoint table whose bit per sample says whether a camera there sees it (one of its faces
// turned towards the camera, faces counter-clockwise seen from outside, and no face of the
// mesh between). The mesh is kept in the model for the renderer. Input is a user's file, so
// every count is checked against the limits below before it sizes anything. Plain functions,
// any thread.
class EdgeModelBuilder {
 public:
  static constexpr std::size_t kMaxVertices = std::size_t{1} << 20;
  static constexpr std::size_t kMaxEdgeSamples = std::size_t{1} << 14;
  static constexpr int kMaxViewpoints = 5000;
  // Map points the fit check measures (evenly strided over the map's points).
  static constexpr std::size_t kMaxFitPoints = 2000;

  // Fills `model` (replacing what it held) from the mesh; false with a message naming the
  // cause for a mesh that cannot make one (no vertices or faces, an index outside its list,
  // a position that is not finite, no face of any area, more triangles than the renderer
  // draws, more samples than kMaxEdgeSamples, no model edge) or options out of range.
  static bool build(const Mesh& mesh, const EdgeModelBuildOptions& options, EdgeModel& model,
                    std::string& error);

  // The share (0..1) of the points within `tolerance` of the mesh's surface; at most
  // kMaxFitPoints of them are measured. 0 without points or faces.
  static double shareNearSurface(const Mesh& mesh,
                                 const std::vector<TooN::Vector<3, float>>& points,
                                 double tolerance);
};

}  // namespace velmar
