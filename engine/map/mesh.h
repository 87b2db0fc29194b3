#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/foundation/image/layer.h"
#include "engine/foundation/serialization/serializable.h"
#include "engine/map/indexable.h"

namespace velmar {

// One corner position of a mesh, in the coordinates of the map's edge model.
class Vertex : public Serializable {
 public:
  // "position" (array of 3 D).
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  TooN::Vector<3, float> position = TooN::Zeros;
};

// One face: its corners as indices into the mesh's vertices and, per corner, a key into the
// texture coordinates of the sub-mesh that draws it.
class Polygon : public Serializable {
 public:
  // "vertexIndices", "texCoordIndices" (int arrays) and "subMeshIdx" (I).
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  std::vector<int> vertexIndices;
  std::vector<int> texCoordIndices;
  int32_t subMeshIdx = 0;  // stored and restored; nothing reads it
};

// A texture of the mesh: the diffuse image (8-bit RGBA rows) the renderer uploads, or the
// diffuse colour when there is no image.
class Texture : public Serializable {
 public:
  // "name", "diffuseTexImage" and "specularTexImage" (layer compounds), "diffuseReflectivity".
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // The images are read only from compounds (through the layer's own reader).
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  std::string name;
  Layer<unsigned char> diffuseTexImage;
  Layer<unsigned char> specularTexImage;
  TooN::Vector<3, float> diffuseReflectivity = TooN::Zeros;  // red, green, blue in 0..1
};

// The faces drawn with one texture, with their texture coordinates by key and the flattened
// corner buffers the renderer draws. Every default-constructed sub-mesh takes a new index
// (the renderer keys its buffers by it); copies keep it; it is not stored.
class SubMeshData : public Serializable, public Indexable<SubMeshData> {
 public:
  // "faceIndices" (int array), "indivTexCoords" (array of [key, 3-vector] pairs in key
  // order, always complete) and "textureId" (I).
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // A pair element that is not an array of two elements, or a coordinate that is not finite,
  // is refused with std::invalid_argument; of two pairs with the same key the first wins.
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  std::vector<int> faceIndices;  // indices into the mesh's faces
  // (u, v, w) by key; w is stored and restored only.
  std::map<int, TooN::Vector<3, float>> indivTexCoords;
  int32_t textureId = -1;  // key into the mesh's textures
  // Derived by Mesh::updateRenderBuffers, not stored: x, y, z and u, v of every drawn corner.
  std::vector<float> renderPositions;
  std::vector<float> renderTexCoords;
};

// The extent of a mesh: axis-aligned bounds, the largest absolute bound, and the sphere
// around the bounds' centre that holds every vertex.
class MeshScale : public Serializable {
 public:
  // The eight floats and "bSphereCenter" (array of 3 D).
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  float xMin = 0.0f;
  float xMax = 0.0f;
  float yMin = 0.0f;
  float yMax = 0.0f;
  float zMin = 0.0f;
  float zMax = 0.0f;
  float maxCoordValue = 0.0f;
  TooN::Vector<3, float> bSphereCenter = TooN::Zeros;
  float bSphereRadius = 0.0f;
};

// The textured polygon model of a tracked object. It comes into being only by reading a
// stored one (it belongs to the map's edge model) and then changes only when its map is
// rescaled or moved. No lock of its own: it is read under its map's access rules and drawn
// by the offscreen renderer on the tracker's post-processing thread.
class Mesh : public Serializable {
 public:
  // Limits of a stored mesh, checked when it is read, before any render buffer is built: the
  // corners of one face, and the triangles the renderer draws each frame (every sub-mesh
  // reference to a drawable face counts its corners; three corners make a triangle).
  static constexpr std::size_t kMaxFaceCorners = 256;
  static constexpr std::size_t kMaxRenderTriangles = std::size_t{1} << 16;
  static constexpr std::size_t kMaxRenderCorners = 3 * kMaxRenderTriangles;

  Mesh() = default;
  Mesh(const Mesh&) = default;
  Mesh(Mesh&&) = default;
  Mesh& operator=(const Mesh&) = default;
  Mesh& operator=(Mesh&&) = default;
  ~Mesh() override = default;

  // "vertices", "faces", "rawLines", "subMeshes" and the int arrays are written without
  // elements while the cache skips content; "textures" (pairs [id, texture] in id order)
  // always complete.
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // Every key optional (lists are emptied before they are read, the first of two map pairs
  // with one key wins, "meshScale" is taken as stored); the render buffers are rebuilt
  // last. A face that names a vertex outside the vertex list or has more than
  // kMaxFaceCorners corners, a sub-mesh that names a face outside the face list, more than
  // kMaxRenderCorners corners to draw, a texture coordinate that is not finite, or a map
  // pair that is not an array of two elements throws std::invalid_argument and leaves the
  // mesh as it was.
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  // applyTransform with the identity rotation, no translation and the factor.
  void scale(double factor);
  // applyTransform with the pose and factor 1.
  void transform(const TooN::SE3<float>& pose);
  // p := R (factor p) + t for every vertex, each component summed in double precision and
  // rounded to float once; then the extent and the render buffers are rebuilt.
  void applyTransform(const TooN::Matrix<3, 3, float>& rotation,
                      const TooN::Vector<3, float>& translation, double factor);
  // Recomputes meshScale from the vertices. Without vertices the minima stay at the
  // largest float, the maxima at its negative, the centre at 0 and the radius at 0.
  void updateScale();
  // Flattens every sub-mesh's faces (those with as many texture keys as corners, at least
  // one) into renderPositions and renderTexCoords. A texture key the sub-mesh lacks is
  // added as (0, 0, 0).
  void updateRenderBuffers();
  // The texture of the id, else that of id 0 (a default one is added under 0 when absent).
  Texture& textureById(int id);

  std::vector<Vertex> vertices;
  std::vector<Polygon> faces;
  std::map<int, Texture> textures;
  std::vector<std::vector<int>> rawLines;  // stored and restored; nothing reads them
  std::vector<int> individualPoints;       // stored and restored; nothing reads them
  std::vector<SubMeshData> subMeshes;      // in drawing order
  MeshScale meshScale;

 private:
  // Throws std::invalid_argument unless every face and sub-mesh index is inside its list,
  // every face within kMaxFaceCorners and the corners to draw within kMaxRenderCorners.
  void checkIndices() const;
};

}  // namespace velmar
