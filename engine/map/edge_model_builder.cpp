/*
 * Turns a polygon mesh into sampled model edges plus a table telling, for viewpoints on a sphere
 * round the mesh, which samples a camera there sees; a second entry point measures how many given
 * points lie near the mesh's surface. Both start by welding vertices into corners and computing
 * face normals. The build then collects edges, keeps the sharp and border ones, samples them, and
 * tests each sample against the mesh's triangles through an image-plane grid made anew for each
 * viewpoint. Vectors for corners, faces, edges and samples refer to one another by index, so their
 * order must not change once filled.
 */
#include "engine/map/edge_model_builder.h"

#include <TooN/se3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <utility>

#include "engine/map/edge_tracking_point.h"
#include "engine/map/edge_visibility_lut.h"

namespace velmar {
namespace {

using Vec3 = TooN::Vector<3, double>;

// A ray ending this close (relative to its length) before a sample reaches the sample's own
// faces, not a face in front of it; large enough for rays that graze those faces.
constexpr double kOcclusionEndTolerance = 1e-4;
// The occlusion grid's cells per side, and the cells above which a triangle is tested by
// every ray instead of being listed in each cell.
constexpr int kGridSide = 32;
constexpr int kMaxCellsPerTriangle = 64;

// Element f stands for face f of the mesh. Faces without area stay in the list so that these
// indices hold, and the code that uses normals or makes triangles skips them by `hasArea`.
struct Face {
  std::vector<int> corners;   // welded vertex ids
  Vec3 normal = TooN::Zeros;  // Newell's normal, unit length; zero for a face of no area
  bool hasArea = false;
};

// `from` and `to` keep the direction in which the first face walks the edge. `faces` holds indices
// into the face list, each at most once, so its size tells a border (1) from a crease candidate
// (2).
struct ModelEdge {
  int from = 0;
  int to = 0;
  std::vector<int> faces;
};

// Stored as a corner and two edges because that is the form `crosses` needs for each ray.
struct Triangle {
  Vec3 a, edgeB, edgeC;  // a corner and the two edges from it
};

Vec3 toDouble(const TooN::Vector<3, float>& v) {
  return TooN::makeVector<double>(v[0], v[1], v[2]);
}

std::string text(std::size_t value) { return std::to_string(value); }

// The mesh's faces over welded corners (vertices at the same position are one corner, so
// texture seams do not cut edges apart); false with a message for a damaged mesh.
bool weldedFaces(const Mesh& mesh, std::vector<Vec3>& positions, std::vector<Face>& faces,
                 std::size_t& triangleCount, std::string& error) {
  if (mesh.vertices.empty()) {
    error = "the mesh has no vertices";
    return false;
  }
  // The limit also keeps every vertex id within an int, which the welding below casts to.
  if (mesh.vertices.size() > EdgeModelBuilder::kMaxVertices) {
    error = "the mesh has " + text(mesh.vertices.size()) + " vertices, more than " +
            text(EdgeModelBuilder::kMaxVertices);
    return false;
  }
  if (mesh.faces.empty()) {
    error = "the mesh has no faces";
    return false;
  }
  // Corners weld on exactly equal coordinates: two positions that differ in the last bit of a
  // float stay two corners, and an edge between them stays two separate borders.
  std::map<std::array<float, 3>, int> byPosition;
  std::vector<int> welded(mesh.vertices.size());
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    const TooN::Vector<3, float>& p = mesh.vertices[i].position;
    // This must come before the map lookup, since a NaN compares false with everything and would
    // break the ordering of the map's keys.
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
      error = "vertex " + text(i) + " of the mesh is not finite";
      return false;
    }
    const auto [it, added] = byPosition.emplace(std::array<float, 3>{p[0], p[1], p[2]},
                                                static_cast<int>(positions.size()));
    // The id offered to the map was the size of `positions` before this push, so a new corner's id
    // is its index there.
    if (added) positions.push_back(toDouble(p));
    welded[i] = it->second;
  }
  triangleCount = 0;
  faces.reserve(mesh.faces.size());
  for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
    const std::vector<int>& corners = mesh.faces[f].vertexIndices;
    if (corners.size() > Mesh::kMaxFaceCorners) {
      error = "face " + text(f) + " of the mesh has " + text(corners.size()) +
              " corners, more than " + text(Mesh::kMaxFaceCorners);
      return false;
    }
    Face face;
    for (const int corner : corners) {
      // The negative test comes first because the cast would turn -1 into a huge unsigned number.
      if (corner < 0 || static_cast<std::size_t>(corner) >= mesh.vertices.size()) {
        error = "face " + text(f) + " of the mesh names vertex " + std::to_string(corner) + " of " +
                text(mesh.vertices.size());
        return false;
      }
      face.corners.push_back(welded[static_cast<std::size_t>(corner)]);
    }
    if (face.corners.size() >= 3) {
      // A fan over n corners has n - 2 triangles, so a quad adds 2. Faces that turn out to have no
      // area are counted too, which makes the total an upper bound on the occluders made later.
      triangleCount += face.corners.size() - 2;
      if (triangleCount > Mesh::kMaxRenderTriangles) {
        error = "the mesh has more than " + text(Mesh::kMaxRenderTriangles) + " triangles";
        return false;
      }
      Vec3 normal = TooN::Zeros;
      // Sums over each side, the last one wrapping back to corner 0. The result is twice the area
      // long and points to where the corners run counter-clockwise: the unit square (0,0), (1,0),
      // (1,1), (0,1) at z = 0 gets 2 in z from its third side and 0 from the others. Corners
      // welded together add nothing.
      for (std::size_t k = 0; k < face.corners.size(); ++k) {
        const Vec3& p = positions[static_cast<std::size_t>(face.corners[k])];
        const Vec3& q =
            positions[static_cast<std::size_t>(face.corners[(k + 1) % face.corners.size()])];
        normal[0] += (p[1] - q[1]) * (p[2] + q[2]);
        normal[1] += (p[2] - q[2]) * (p[0] + q[0]);
        normal[2] += (p[0] - q[0]) * (p[1] + q[1]);
      }
      const double length = std::sqrt(normal * normal);
      if (length > 0.0 && std::isfinite(length)) {
        face.normal = normal / length;
        face.hasArea = true;
      }
    }
    faces.push_back(std::move(face));
  }
  return true;
}

// The bounding box's centre and the radius round it that holds every position.
void boundingSphere(const std::vector<Vec3>& positions, Vec3& centre, double& radius) {
  // Needs at least one position, which `weldedFaces` ensures by refusing a mesh without vertices.
  Vec3 low = positions.front();
  Vec3 high = positions.front();
  for (const Vec3& p : positions) {
    for (int axis = 0; axis < 3; ++axis) {
      low[axis] = std::min(low[axis], p[axis]);
      high[axis] = std::max(high[axis], p[axis]);
    }
  }
  centre = 0.5 * (low + high);
  radius = 0.0;
  for (const Vec3& p : positions) radius = std::max(radius, std::sqrt((p - centre) * (p - centre)));
}

// Edges of faces with area, in the order the faces first name them, with the faces that
// share each.
std::vector<ModelEdge> faceEdges(const std::vector<Face>& faces) {
  std::vector<ModelEdge> edges;
  std::map<std::pair<int, int>, std::size_t> byCorners;
  for (std::size_t f = 0; f < faces.size(); ++f) {
    const Face& face = faces[f];
    if (!face.hasArea) continue;
    for (std::size_t k = 0; k < face.corners.size(); ++k) {
      const int from = face.corners[k];
      const int to = face.corners[(k + 1) % face.corners.size()];
      // Welding can make neighbouring corners of a face the same id; such a side has no length and
      // is no edge.
      if (from == to) continue;
      // Sorting the ids lets two faces that walk the side in opposite directions meet on one key:
      // 3 to 7 and 7 to 3 both give (3, 7). The pair refers to `from` and `to`, and the map stores
      // its own copy of the ids.
      const auto key = std::minmax(from, to);
      const auto [it, added] = byCorners.emplace(key, edges.size());
      if (added) edges.push_back({from, to, {}});
      std::vector<int>& sharing = edges[it->second].faces;
      // A face may walk the same side twice; listed twice, it would make a border look like an
      // edge between two faces.
      if (std::find(sharing.begin(), sharing.end(), static_cast<int>(f)) == sharing.end()) {
        sharing.push_back(static_cast<int>(f));
      }
    }
  }
  return edges;
}

// The dot product of two unit normals is the cosine of the angle between them, and a cosine falls
// as the angle grows, so "less than" means sharper. With 30 degrees the bound is about 0.866: a
// box's edge gives 0 and is kept, while the diagonal between two triangles of one flat side gives
// 1 and is dropped.
bool isModelEdge(const ModelEdge& edge, const std::vector<Face>& faces, double creaseCosine) {
  if (edge.faces.size() != 2) return true;
  const Vec3& n1 = faces[static_cast<std::size_t>(edge.faces[0])].normal;
  const Vec3& n2 = faces[static_cast<std::size_t>(edge.faces[1])].normal;
  return n1 * n2 < creaseCosine;
}

// A camera at `eye` looking at `target` (rows: right, down, forward).
TooN::SE3<double> lookAt(const Vec3& eye, const Vec3& target) {
  // `eye` and `target` must differ, or the division that follows is by zero.
  Vec3 forward = target - eye;
  forward /= std::sqrt(forward * forward);
  // The helper axis must not be nearly parallel to `forward`, or the cross product for `right`
  // shrinks towards zero. Within about 26 degrees of the z axis (cosine 0.9) the x axis takes
  // over.
  const Vec3 helper = std::fabs(forward[2]) < 0.9 ? TooN::makeVector(0.0, 0.0, 1.0)
                                                  : TooN::makeVector(1.0, 0.0, 0.0);
  Vec3 right = helper ^ forward;
  right /= std::sqrt(right * right);
  // This order of the product gives right x down = forward, a proper rotation without mirroring,
  // as SO3 requires.
  const Vec3 down = forward ^ right;
  TooN::Matrix<3, 3, double> rotation;
  rotation[0] = right;
  rotation[1] = down;
  rotation[2] = forward;
  const TooN::SO3<double> so3(rotation);
  return TooN::SE3<double>(so3, -(so3 * eye));
}

// Whether the open segment from `eye` to just before `end` crosses the triangle.
bool crosses(const Triangle& triangle, const Vec3& eye, const Vec3& direction) {
  // The Moller-Trumbore test: it solves for the weights u and v of the hit on the triangle's two
  // edges and for t, its place on the ray. The sign of `det` is not used, so a triangle blocks
  // from both sides; zero means the ray runs parallel to it or the triangle has no area.
  const Vec3 p = direction ^ triangle.edgeC;
  const double det = triangle.edgeB * p;
  if (det == 0.0) return false;
  const double inverse = 1.0 / det;
  const Vec3 s = eye - triangle.a;
  const double u = (s * p) * inverse;
  if (u < 0.0 || u > 1.0) return false;
  const Vec3 q = s ^ triangle.edgeB;
  const double v = (direction * q) * inverse;
  if (v < 0.0 || u + v > 1.0) return false;
  const double t = (triangle.edgeC * q) * inverse;
  // `direction` is not normalised, so t = 0 is the eye and t = 1 the sample. On a ray 2 units
  // long, a hit in the last 0.0002 units does not count as hiding.
  return t > 0.0 && t < 1.0 - kOcclusionEndTolerance;
}

// The triangles of one view binned by the cells of the image plane their projection covers,
// so that a ray (one point in the image) meets only the triangles of its cell.
class OcclusionGrid {
 public:
  // Works in two passes: `cell` depends on the final `low_` and `high_`, so the bounds of all
  // triangles must be known before one is put into a cell. The triangles are kept by reference and
  // must outlive the grid.
  OcclusionGrid(const std::vector<Triangle>& triangles, const TooN::SE3<double>& camFromObject)
      : triangles_(triangles), camFromObject_(camFromObject) {
    std::vector<std::array<double, 4>> bounds(triangles.size());
    low_ = {1e300, 1e300};
    high_ = {-1e300, -1e300};
    for (std::size_t i = 0; i < triangles.size(); ++i) {
      const Triangle& t = triangles[i];
      std::array<double, 4>& b = bounds[i];
      b = {1e300, 1e300, -1e300, -1e300};
      for (const Vec3& corner : {t.a, t.a + t.edgeB, t.a + t.edgeC}) {
        const std::array<double, 2> image = project(corner);
        b[0] = std::min(b[0], image[0]);
        b[1] = std::min(b[1], image[1]);
        b[2] = std::max(b[2], image[0]);
        b[3] = std::max(b[3], image[1]);
      }
      for (int axis = 0; axis < 2; ++axis) {
        low_[axis] = std::min(low_[axis], b[static_cast<std::size_t>(axis)]);
        high_[axis] = std::max(high_[axis], b[static_cast<std::size_t>(axis) + 2]);
      }
    }
    cells_.assign(static_cast<std::size_t>(kGridSide) * kGridSide, {});
    for (std::size_t i = 0; i < triangles.size(); ++i) {
      const std::array<double, 4>& b = bounds[i];
      const int x0 = cell(b[0], 0);
      const int y0 = cell(b[1], 1);
      const int x1 = cell(b[2], 0);
      const int y1 = cell(b[3], 1);
      // A triangle covering 8 by 8 cells is still listed in its 64 cells; one covering 9 by 8
      // would need 72 and goes to the common list, which keeps the lists from growing with large
      // triangles.
      if ((x1 - x0 + 1) * (y1 - y0 + 1) > kMaxCellsPerTriangle) {
        everywhere_.push_back(static_cast<int>(i));
        continue;
      }
      for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
          cells_[static_cast<std::size_t>(y * kGridSide + x)].push_back(static_cast<int>(i));
        }
      }
    }
  }

  // Whether a triangle lies between the eye and the point.
  bool hidden(const Vec3& eye, const Vec3& point) const {
    const Vec3 direction = point - eye;
    const std::array<double, 2> image = project(point);
    // All points of a ray from the eye project to one image point, so a triangle the ray crosses
    // covers the cell of that point or stands in `everywhere_`. Reading one cell and the common
    // list therefore misses none.
    const std::vector<int>& listed =
        cells_[static_cast<std::size_t>(cell(image[1], 1) * kGridSide + cell(image[0], 0))];
    for (const std::vector<int>* list : {&listed, &everywhere_}) {
      for (const int i : *list) {
        if (crosses(triangles_[static_cast<std::size_t>(i)], eye, direction)) return true;
      }
    }
    return false;
  }

 private:
  // Divides by depth, so points must lie in front of the camera. The viewpoints are more than one
  // bounding radius from the centre and look at it, which gives each corner a positive depth.
  std::array<double, 2> project(const Vec3& p) const {
    const Vec3 c = camFromObject_ * p;
    return {c[0] / c[2], c[1] / c[2]};
  }
  int cell(double value, int axis) const {
    const double span =
        high_[static_cast<std::size_t>(axis)] - low_[static_cast<std::size_t>(axis)];
    // A view with no extent along this axis, such as a flat sheet seen edge-on, puts everything
    // into cell 0 instead of dividing by zero.
    if (!(span > 0.0)) return 0;
    const double at = (value - low_[static_cast<std::size_t>(axis)]) / span * kGridSide;
    // The upper bound itself scales to 32 and is clamped into cell 31, as is a sample that float
    // rounding pushed slightly outside. Between bounds of -0.2 and 0.2, the value 0.06 scales to
    // 20.8 and falls into cell 20.
    return std::clamp(static_cast<int>(std::floor(at)), 0, kGridSide - 1);
  }

  const std::vector<Triangle>& triangles_;
  TooN::SE3<double> camFromObject_;
  std::array<double, 2> low_{};
  std::array<double, 2> high_{};
  std::vector<std::vector<int>> cells_;
  std::vector<int> everywhere_;
};

// The comparisons are written negated so that a NaN, which fails each of them, is refused too. The
// first failing option sets the message.
bool checkOptions(const EdgeModelBuildOptions& options, std::string& error) {
  if (!(options.sampleSpacing > 0.0) || !std::isfinite(options.sampleSpacing)) {
    error = "the edge sample spacing must be a positive length";
  } else if (!(options.creaseAngleDegrees > 0.0 && options.creaseAngleDegrees < 180.0)) {
    error = "the crease angle must lie between 0 and 180 degrees";
  } else if (options.viewpointCount < 1 ||
             options.viewpointCount > EdgeModelBuilder::kMaxViewpoints) {
    error = "the viewpoint count must lie between 1 and " +
            std::to_string(EdgeModelBuilder::kMaxViewpoints);
  } else if (!(options.viewpointDistanceInRadii > 1.0) ||
             !std::isfinite(options.viewpointDistanceInRadii)) {
    error = "the viewpoints must lie outside the mesh's bounding sphere (distance above 1 radius)";
  } else {
    return true;
  }
  return false;
}

}  // namespace

// Each step that can fail runs before `model` is first written, so a false return leaves the
// caller's model as it was.
bool EdgeModelBuilder::build(const Mesh& mesh, const EdgeModelBuildOptions& options,
                             EdgeModel& model, std::string& error) {
  if (!checkOptions(options, error)) return false;
  std::vector<Vec3> positions;
  std::vector<Face> faces;
  std::size_t triangleCount = 0;
  if (!weldedFaces(mesh, positions, faces, triangleCount, error)) return false;
  if (std::none_of(faces.begin(), faces.end(), [](const Face& face) { return face.hasArea; })) {
    error = "no face of the mesh has an area";
    return false;
  }
  Vec3 centre;
  double radius = 0.0;
  boundingSphere(positions, centre, radius);

  // The model edges and their sample counts, counted before anything is sampled.
  const double creaseCosine = std::cos(options.creaseAngleDegrees * std::numbers::pi / 180.0);
  std::vector<ModelEdge> edges;
  std::vector<std::size_t> counts;
  std::size_t sampleCount = 0;
  for (ModelEdge& edge : faceEdges(faces)) {
    if (!isModelEdge(edge, faces, creaseCosine)) continue;
    const Vec3 along = positions[static_cast<std::size_t>(edge.to)] -
                       positions[static_cast<std::size_t>(edge.from)];
    const double parts = std::sqrt(along * along) / options.sampleSpacing;
    // Compared as a double before rounding, so a huge quotient never reaches the integer
    // conversion. An edge of 0.2 at a spacing of 1e-6 gives 200000 parts; the count is then set
    // past the limit to reach the shared error below.
    if (!(parts <= static_cast<double>(kMaxEdgeSamples))) {
      sampleCount = kMaxEdgeSamples + 1;
      break;
    }
    // At a spacing of 0.01 an edge of 0.026 gets 3 samples, and one of 0.003 rounds to 0 and is
    // raised to 1, so short edges are not lost.
    const std::size_t count =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(parts)));
    sampleCount += count;
    if (sampleCount > kMaxEdgeSamples) break;
    // `counts` and `edges` grow together: counts[e] belongs to edges[e].
    counts.push_back(count);
    edges.push_back(std::move(edge));
  }
  if (sampleCount > kMaxEdgeSamples) {
    error = "the edges at this sample spacing need more than " + text(kMaxEdgeSamples) + " samples";
    return false;
  }
  if (edges.empty()) {
    error = "the mesh has no edge sharper than the crease angle and no border";
    return false;
  }

  // Samples at the centres of equal parts of each edge, scored by the edge's length.
  std::vector<std::shared_ptr<EdgeTrackingPoint>> samples;
  std::vector<std::size_t> sampleEdge;
  samples.reserve(sampleCount);
  for (std::size_t e = 0; e < edges.size(); ++e) {
    const Vec3& from = positions[static_cast<std::size_t>(edges[e].from)];
    const Vec3 along = positions[static_cast<std::size_t>(edges[e].to)] - from;
    const double length = std::sqrt(along * along);
    const double count = static_cast<double>(counts[e]);
    for (std::size_t k = 0; k < counts[e]; ++k) {
      auto sample = std::make_shared<EdgeTrackingPoint>();
      // An edge of 0.2 in 4 parts is sampled at 0.025, 0.075, 0.125 and 0.175 from its start. The
      // ends are left out, so edges meeting in a corner do not put two samples there.
      const Vec3 position = from + ((static_cast<double>(k) + 0.5) / count) * along;
      for (int axis = 0; axis < 3; ++axis) {
        sample->worldPos[axis] = static_cast<float>(position[axis]);
        // The direction is as long as one part of the edge, not a unit vector: 0.05 in the example
        // of 4 parts on 0.2.
        sample->worldLineDirection[axis] = static_cast<float>(along[axis] / count);
      }
      sample->score = static_cast<float>(length);
      // Taken before the push, so it equals the sample's index in the list, which is also the
      // position of its bit in each table entry.
      sample->modelPointIndex = static_cast<int32_t>(samples.size());
      samples.push_back(std::move(sample));
      sampleEdge.push_back(e);
    }
  }

  // The occluders: every face with area as a fan of triangles.
  std::vector<Triangle> triangles;
  triangles.reserve(triangleCount);
  for (const Face& face : faces) {
    if (!face.hasArea) continue;
    const Vec3& a = positions[static_cast<std::size_t>(face.corners[0])];
    // A quad 0, 1, 2, 3 becomes the triangles 0, 1, 2 and 0, 2, 3.
    for (std::size_t k = 1; k + 1 < face.corners.size(); ++k) {
      triangles.push_back({a, positions[static_cast<std::size_t>(face.corners[k])] - a,
                           positions[static_cast<std::size_t>(face.corners[k + 1])] - a});
    }
  }

  // Viewpoints on a Fibonacci spiral over the whole sphere, each looking at the centre.
  auto table = std::make_shared<EdgeVisibilityLut>();
  // The floor on the radius keeps the eye apart from the centre for a vanishingly small mesh, as
  // `lookAt` divides by their distance.
  const double distance = options.viewpointDistanceInRadii * std::max(radius, 1e-12);
  const double golden = std::numbers::pi * (3.0 - std::sqrt(5.0));
  std::vector<bool> facing(faces.size());
  for (int i = 0; i < options.viewpointCount; ++i) {
    // Equal steps in z cut a sphere into bands of equal area, which together with the golden-angle
    // turn spreads the viewpoints evenly. With 200 of them z runs from 0.995 to -0.995, so none
    // sits on a pole.
    const double z = 1.0 - 2.0 * (i + 0.5) / options.viewpointCount;
    const double ring = std::sqrt(std::max(0.0, 1.0 - z * z));
    const Vec3 direction =
        TooN::makeVector(ring * std::cos(golden * i), ring * std::sin(golden * i), z);
    const Vec3 eye = centre + distance * direction;
    const TooN::SE3<double> camFromObject = lookAt(eye, centre);
    for (std::size_t f = 0; f < faces.size(); ++f) {
      // `hasArea` must be tested first, since a face without area may have no corner 0. The dot
      // product is positive when the eye is on the side the normal points to.
      facing[f] =
          faces[f].hasArea &&
          (eye - positions[static_cast<std::size_t>(faces[f].corners[0])]) * faces[f].normal > 0.0;
    }
    // The cells depend on the camera's projection, so a grid serves one viewpoint.
    const OcclusionGrid grid(triangles, camFromObject);
    EdgeVisibilityLut::LutEntry entry;
    entry.bits.resize(samples.size());
    for (std::size_t s = 0; s < samples.size(); ++s) {
      const ModelEdge& edge = edges[sampleEdge[s]];
      // A crease shows only with one of its faces turned to the camera; a border (or an edge
      // of more than two faces) from either side.
      bool seen = edge.faces.size() != 2 || facing[static_cast<std::size_t>(edge.faces[0])] ||
                  facing[static_cast<std::size_t>(edge.faces[1])];
      // The search through triangles is the costly part and runs just for samples that passed the
      // facing test.
      if (seen) seen = !grid.hidden(eye, toDouble(samples[s]->worldPos));
      entry.bits[s] = seen ? 1 : 0;
    }
    TooN::Matrix<3, 3, float> rotation;
    TooN::Vector<3, float> translation;
    for (int row = 0; row < 3; ++row) {
      for (int column = 0; column < 3; ++column) {
        rotation(row, column) =
            static_cast<float>(camFromObject.get_rotation().get_matrix()(row, column));
      }
      translation[row] = static_cast<float>(camFromObject.get_translation()[row]);
    }
    entry.pose = TooN::SE3<float>(TooN::SO3<float>(rotation), translation);
    table->entries.push_back(std::move(entry));
  }
  table->rebuild();

  // The scale and render buffers are updated on the model's own copy, as the caller's mesh is
  // const.
  auto kept = std::make_shared<Mesh>(mesh);
  kept->updateScale();
  kept->updateRenderBuffers();
  model = EdgeModel();
  model.lineModel = std::move(samples);
  model.edgeVisibilityLut = std::move(table);
  model.mesh = std::move(kept);
  model.updateScale();
  return true;
}

// Tests each measured point against the triangles one by one until one is near enough. A mesh that
// `weldedFaces` refuses gives 0, and its message is dropped.
double EdgeModelBuilder::shareNearSurface(const Mesh& mesh,
                                          const std::vector<TooN::Vector<3, float>>& points,
                                          double tolerance) {
  std::vector<Vec3> positions;
  std::vector<Face> faces;
  std::size_t triangleCount = 0;
  std::string error;
  if (points.empty() || !weldedFaces(mesh, positions, faces, triangleCount, error)) return 0.0;
  std::vector<std::array<Vec3, 3>> triangles;
  for (const Face& face : faces) {
    if (!face.hasArea) continue;
    for (std::size_t k = 1; k + 1 < face.corners.size(); ++k) {
      triangles.push_back({positions[static_cast<std::size_t>(face.corners[0])],
                           positions[static_cast<std::size_t>(face.corners[k])],
                           positions[static_cast<std::size_t>(face.corners[k + 1])]});
    }
  }
  if (triangles.empty()) return 0.0;
  // Rounds the division up so that at most kMaxFitPoints are measured: 5000 points give a stride
  // of 3 and 1667 measured points, while 2000 or fewer give a stride of 1.
  const std::size_t stride =
      std::max<std::size_t>(1, (points.size() + kMaxFitPoints - 1) / kMaxFitPoints);
  std::size_t measured = 0;
  std::size_t near = 0;
  const double limit = tolerance * tolerance;
  for (std::size_t i = 0; i < points.size(); i += stride) {
    ++measured;
    const Vec3 p = toDouble(points[i]);
    for (const std::array<Vec3, 3>& t : triangles) {
      // The nearest point of the triangle: inside it, or on one of its three sides.
      const Vec3 ab = t[1] - t[0];
      const Vec3 ac = t[2] - t[0];
      const Vec3 normal = ab ^ ac;
      const double area2 = normal * normal;
      double best = 1e300;
      // `area2` is the squared length of the normal. It is zero for a fan triangle with its
      // corners in line, which is then measured by its sides alone.
      if (area2 > 0.0) {
        const Vec3 ap = p - t[0];
        // u and v are the weights of `ab` and `ac` at the foot of the perpendicular from p; the
        // foot lies inside the triangle when neither is negative and their sum is at most 1.
        const double u = ((ap ^ ac) * normal) / area2;
        const double v = ((ab ^ ap) * normal) / area2;
        if (u >= 0.0 && v >= 0.0 && u + v <= 1.0) {
          // `height` is the distance times the normal's length, hence the division. With a normal
          // of length 4 and p 3 above the plane it is 12, and 144 / 16 gives 9, the squared
          // distance.
          const double height = (ap * normal);
          best = height * height / area2;
        }
      }
      for (int side = 0; side < 3; ++side) {
        const Vec3& a = t[static_cast<std::size_t>(side)];
        const Vec3 along = t[static_cast<std::size_t>((side + 1) % 3)] - a;
        const double length2 = along * along;
        // Clamping to 0..1 makes an end of the side the nearest point when p lies past it; a side
        // of no length is treated as its start point.
        const double at = length2 > 0.0 ? std::clamp(((p - a) * along) / length2, 0.0, 1.0) : 0.0;
        const Vec3 d = p - (a + at * along);
        best = std::min(best, d * d);
      }
      // Both values are squared distances, and a point exactly at the tolerance counts. Leaving
      // the loop here counts each point once, however many triangles are near it.
      if (best <= limit) {
        ++near;
        break;
      }
    }
  }
  // `measured` is at least 1, because an empty list of points has already returned.
  return static_cast<double>(near) / static_cast<double>(measured);
}

}  // namespace velmar
