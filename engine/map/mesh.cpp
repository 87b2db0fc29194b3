/*
 * Converts a textured polygon mesh to and from keyed variants, moves or rescales it, and keeps its
 * derived data in step with its vertices. Reading fills a copy, checks the face and sub-mesh
 * indices, flattens the drawn corners into arrays and only then replaces the object. The
 * flattening follows indices from sub-mesh to face to vertex without a range check, so lists that
 * come from a dictionary have to pass checkIndices first. A transform changes only vertex
 * positions, then derives the extent and the corner arrays from them again.
 */
#include "engine/map/mesh.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "engine/foundation/serialization/variant.h"
#include "engine/foundation/serialization/variant_adapters.h"
#include "engine/foundation/serialization/vector_converters.h"
#include "engine/map/take_member.h"

namespace velmar {

namespace {

// Builds the entry form in which an int-keyed map is stored, an array of key and value: key 3 with
// a vector becomes [3, [x, y, z]]. pairElements takes it apart again.
Variant keyedPair(int key, const Variant& value) {
  Variant pair;
  pair.setArray(std::vector<Variant>{Variant(key), value});
  return pair;
}

// The two elements of a stored [key, value] pair; anything else is damage.
const std::vector<Variant>& pairElements(const Variant& element, const char* what) {
  const std::vector<Variant>& pair = element.asArray();
  // Callers index elements 0 and 1 of the result directly, so a shorter array has to be refused
  // here.
  if (!element.isKind(Variant::Kind::Array) || pair.size() < 2) {
    throw std::invalid_argument(std::string("mesh: a ") + what +
                                " entry is not a pair of key and value");
  }
  return pair;
}

}  // namespace

void Vertex::serialize(VariantMap& dictionary, SerializerCache& /*cache*/) const {
  dictionary["position"] = fromVector3(position);
}

void Vertex::deserialize(VariantMap& dictionary, SerializerCache& /*cache*/) {
  takeMember(dictionary, "position",
             [this](const Variant& value) { position = deserializeVector3(value); });
}

void Polygon::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  variantFromIntVector(vertexIndices, dictionary["vertexIndices"], cache);
  variantFromIntVector(texCoordIndices, dictionary["texCoordIndices"], cache);
  dictionary["subMeshIdx"].setInt(subMeshIdx);
}

// Indices are taken as stored, because a face cannot see the vertex list; their range is checked
// in Mesh::checkIndices once the lists are read.
void Polygon::deserialize(VariantMap& dictionary, SerializerCache& /*cache*/) {
  takeMember(dictionary, "vertexIndices",
             [this](const Variant& value) { value.toIntVector(vertexIndices); });
  takeMember(dictionary, "texCoordIndices",
             [this](const Variant& value) { value.toIntVector(texCoordIndices); });
  takeMember(dictionary, "subMeshIdx",
             [this](const Variant& value) { subMeshIdx = value.asInt(); });
}

void Texture::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  dictionary["name"].setString(name);
  dictionary["diffuseTexImage"].setObject(diffuseTexImage, cache);
  dictionary["specularTexImage"].setObject(specularTexImage, cache);
  dictionary["diffuseReflectivity"] = fromVector3(diffuseReflectivity);
}

void Texture::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  takeMember(dictionary, "name", [this](const Variant& value) { name = value.toString(); });
  takeMember(dictionary, "diffuseTexImage",
             [&](const Variant& value) { value.readObject(diffuseTexImage, cache); });
  takeMember(dictionary, "specularTexImage",
             [&](const Variant& value) { value.readObject(specularTexImage, cache); });
  takeMember(dictionary, "diffuseReflectivity",
             [this](const Variant& value) { diffuseReflectivity = deserializeVector3(value); });
}

void SubMeshData::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  variantFromIntVector(faceIndices, dictionary["faceIndices"], cache);
  std::vector<Variant> pairs;
  pairs.reserve(indivTexCoords.size());
  for (const auto& [key, coordinate] : indivTexCoords) {
    pairs.push_back(keyedPair(key, fromVector3(coordinate)));
  }
  Variant& texCoords = dictionary["indivTexCoords"];
  texCoords.setArray(std::move(pairs));
  // The prototype has the same shape as a real entry, an int key and a 3-vector, so both must
  // change together if the entry layout changes.
  texCoords.setElementPrototype(keyedPair(0, fromVector3(TooN::Zeros)));
  dictionary["textureId"].setInt(textureId);
}

// The render arrays are not touched here, since filling them needs the mesh's faces and vertices;
// Mesh::updateRenderBuffers does it after the whole mesh is read.
void SubMeshData::deserialize(VariantMap& dictionary, SerializerCache& /*cache*/) {
  takeMember(dictionary, "faceIndices",
             [this](const Variant& value) { value.toIntVector(faceIndices); });
  takeMember(dictionary, "indivTexCoords", [this](const Variant& value) {
    // Stored pairs replace the present ones. Without this, try_emplace below would keep an old
    // coordinate over a stored one with the same key.
    indivTexCoords.clear();
    for (const Variant& element : value.asArray()) {
      const std::vector<Variant>& pair = pairElements(element, "texture-coordinate");
      const TooN::Vector<3, float> coordinate = deserializeVector3(pair[1]);
      // Tested before the key is looked at, so a coordinate that is not finite is refused even in
      // a duplicate pair that would otherwise be dropped.
      if (!std::isfinite(coordinate[0]) || !std::isfinite(coordinate[1]) ||
          !std::isfinite(coordinate[2])) {
        throw std::invalid_argument("mesh: a texture coordinate is not finite");
      }
      indivTexCoords.try_emplace(pair[0].asInt(), coordinate);
    }
  });
  takeMember(dictionary, "textureId", [this](const Variant& value) { textureId = value.asInt(); });
}

void MeshScale::serialize(VariantMap& dictionary, SerializerCache& /*cache*/) const {
  dictionary["xMin"].setFloat(xMin);
  dictionary["xMax"].setFloat(xMax);
  dictionary["yMin"].setFloat(yMin);
  dictionary["yMax"].setFloat(yMax);
  dictionary["zMin"].setFloat(zMin);
  dictionary["zMax"].setFloat(zMax);
  dictionary["maxCoordValue"].setFloat(maxCoordValue);
  dictionary["bSphereCenter"] = fromVector3(bSphereCenter);
  dictionary["bSphereRadius"].setFloat(bSphereRadius);
}

void MeshScale::deserialize(VariantMap& dictionary, SerializerCache& /*cache*/) {
  // Ties a key to its destination: takeMember's callback receives just the value, so the member is
  // captured by reference for the assignment to land in the field.
  const auto readFloat = [&](const char* key, float& member) {
    takeMember(dictionary, key, [&member](const Variant& value) { member = value.asFloat(); });
  };
  readFloat("xMin", xMin);
  readFloat("xMax", xMax);
  readFloat("yMin", yMin);
  readFloat("yMax", yMax);
  readFloat("zMin", zMin);
  readFloat("zMax", zMax);
  readFloat("maxCoordValue", maxCoordValue);
  takeMember(dictionary, "bSphereCenter",
             [this](const Variant& value) { bSphereCenter = deserializeVector3(value); });
  readFloat("bSphereRadius", bSphereRadius);
}

void Mesh::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  variantFromObjectVector(vertices, dictionary["vertices"], cache);
  variantFromObjectVector(faces, dictionary["faces"], cache);

  // Textures are listed whole even when content is skipped.
  std::vector<Variant> texturePairs;
  texturePairs.reserve(textures.size());
  for (const auto& [id, texture] : textures) {
    Variant content;
    content.setObject(texture, cache);
    texturePairs.push_back(keyedPair(id, content));
  }
  Variant& texturesValue = dictionary["textures"];
  texturesValue.setArray(std::move(texturePairs));
  Variant defaultTexture;
  defaultTexture.setObject(serialization_detail::defaultObject<Texture>(), cache);
  texturesValue.setElementPrototype(keyedPair(0, defaultTexture));

  std::vector<Variant> lines;
  // When content is skipped the list stays empty, yet the key is still written below, together
  // with an empty line as its prototype.
  if (!cache.skipsContent()) {
    lines.resize(rawLines.size());
    for (std::size_t i = 0; i < rawLines.size(); ++i) {
      variantFromIntVector(rawLines[i], lines[i], cache);
    }
  }
  Variant& linesValue = dictionary["rawLines"];
  linesValue.setArray(std::move(lines));
  Variant emptyLine;
  variantFromIntVector({}, emptyLine, cache);
  linesValue.setElementPrototype(emptyLine);

  variantFromIntVector(individualPoints, dictionary["individualPoints"], cache);
  variantFromObjectVector(subMeshes, dictionary["subMeshes"], cache);
  dictionary["meshScale"].setObject(meshScale, cache);
}

void Mesh::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  // Read into a copy so that a refused mesh leaves this one as it was.
  Mesh read(*this);
  takeMember(dictionary, "vertices",
             [&](const Variant& value) { value.toObjectVector(read.vertices, cache); });
  takeMember(dictionary, "faces",
             [&](const Variant& value) { value.toObjectVector(read.faces, cache); });
  takeMember(dictionary, "textures", [&](const Variant& value) {
    // The copy starts with this mesh's own textures; left in place, they would win the duplicate
    // test below over the stored ones.
    read.textures.clear();
    for (const Variant& element : value.asArray()) {
      const std::vector<Variant>& pair = pairElements(element, "texture");
      const int id = pair[0].asInt();
      // A repeated id is skipped before its content is read: of [2, A] and [2, B], B is never
      // turned into a texture.
      if (read.textures.count(id) != 0) continue;
      Texture texture;
      pair[1].readObject(texture, cache);
      read.textures.emplace(id, std::move(texture));
    }
  });
  takeMember(dictionary, "rawLines", [&](const Variant& value) {
    read.rawLines.clear();
    for (const Variant& element : value.asArray()) {
      read.rawLines.emplace_back();
      element.toIntVector(read.rawLines.back());
    }
  });
  takeMember(dictionary, "individualPoints",
             [&](const Variant& value) { value.toIntVector(read.individualPoints); });
  takeMember(dictionary, "subMeshes",
             [&](const Variant& value) { value.toObjectVector(read.subMeshes, cache); });
  takeMember(dictionary, "meshScale",
             [&](const Variant& value) { value.readObject(read.meshScale, cache); });
  // Runs after every key is read because it judges the merged result: a dictionary with new
  // vertices but no faces is checked against the faces the mesh already had. It must also precede
  // updateRenderBuffers, which uses the indices unchecked. Both act on the copy, so a throw leaves
  // this mesh alone.
  read.checkIndices();
  read.updateRenderBuffers();
  *this = std::move(read);
}

void Mesh::checkIndices() const {
  const std::size_t vertexCount = vertices.size();
  for (const Polygon& face : faces) {
    if (face.vertexIndices.size() > kMaxFaceCorners ||
        face.texCoordIndices.size() > kMaxFaceCorners) {
      throw std::invalid_argument("mesh: a face has too many corners");
    }
    // Only vertex indices need a range check. Texture indices are map keys, and
    // updateRenderBuffers adds the ones that are absent.
    for (const int index : face.vertexIndices) {
      if (index < 0 || static_cast<std::size_t>(index) >= vertexCount) {
        throw std::invalid_argument("mesh: a face names a vertex outside the vertex list");
      }
    }
  }
  const std::size_t faceCount = faces.size();
  // Every reference to a face draws its corners again: the total is bounded before
  // updateRenderBuffers builds anything.
  std::size_t renderCorners = 0;
  for (const SubMeshData& subMesh : subMeshes) {
    for (const int index : subMesh.faceIndices) {
      if (index < 0 || static_cast<std::size_t>(index) >= faceCount) {
        throw std::invalid_argument("mesh: a sub-mesh names a face outside the face list");
      }
      const Polygon& face = faces[static_cast<std::size_t>(index)];
      // updateRenderBuffers skips such a face too, so it must not count towards the limit. The two
      // conditions have to stay the same.
      if (face.vertexIndices.size() != face.texCoordIndices.size()) continue;
      renderCorners += face.vertexIndices.size();
      // Tested after each face, so the sum cannot run far past the limit or overflow: a face adds
      // at most 256 corners. With the limit at 3 * 65536 = 196608, a 256-corner face may be
      // referenced 768 times; the 769th reference throws.
      if (renderCorners > kMaxRenderCorners) {
        throw std::invalid_argument("mesh: more triangles to draw than a frame allows");
      }
    }
  }
}

void Mesh::scale(double factor) {
  applyTransform(TooN::Identity, TooN::Zeros, factor);
}

void Mesh::transform(const TooN::SE3<float>& pose) {
  applyTransform(pose.get_rotation().get_matrix(), pose.get_translation(), 1.0);
}

void Mesh::applyTransform(const TooN::Matrix<3, 3, float>& rotation,
                          const TooN::Vector<3, float>& translation, double factor) {
  for (Vertex& vertex : vertices) {
    // The factor applies before rotation and translation, so the translation itself is not scaled:
    // with factor 2, no rotation and translation (1, 0, 0), the point (3, 0, 0) goes to (7, 0, 0).
    const double scaled[3] = {factor * static_cast<double>(vertex.position[0]),
                              factor * static_cast<double>(vertex.position[1]),
                              factor * static_cast<double>(vertex.position[2])};
    TooN::Vector<3, float> moved;
    for (int i = 0; i < 3; ++i) {
      double sum = 0.0;
      for (int j = 0; j < 3; ++j) sum += static_cast<double>(rotation[i][j]) * scaled[j];
      moved[i] = static_cast<float>(sum + static_cast<double>(translation[i]));
    }
    vertex.position = moved;
  }
  // Both calls must follow the loop, since the extent and the render arrays are computed from the
  // moved positions and would otherwise describe the old ones.
  updateScale();
  updateRenderBuffers();
}

// Takes two passes over the vertices: the sphere's centre comes from the finished bounds, so the
// radius cannot be measured in the first.
void Mesh::updateScale() {
  constexpr float kLargest = std::numeric_limits<float>::max();
  MeshScale& s = meshScale;
  // Each bound starts at the opposite extreme, so that the first ordinary coordinate replaces both
  // the minimum and the maximum.
  s.xMin = s.yMin = s.zMin = kLargest;
  s.xMax = s.yMax = s.zMax = -kLargest;
  // Written so that a NaN coordinate changes no bound.
  const auto widen = [](float coordinate, float& minimum, float& maximum) {
    if (minimum > coordinate) minimum = coordinate;
    if (coordinate > maximum) maximum = coordinate;
  };
  for (const Vertex& vertex : vertices) {
    widen(vertex.position[0], s.xMin, s.xMax);
    widen(vertex.position[1], s.yMin, s.yMax);
    widen(vertex.position[2], s.zMin, s.zMax);
  }
  const auto larger = [](float a, float b) { return a > b ? a : b; };
  // The largest absolute value on an axis lies at one of its two bounds, so the vertices need not
  // be visited again: x from -5 to 2 gives 5. Without vertices every bound has the magnitude of
  // the largest float, and maxCoordValue becomes that.
  const float a = larger(std::fabs(s.zMax), std::fabs(s.zMin));
  const float b = larger(std::fabs(s.yMax), std::fabs(s.yMin));
  const float c = larger(std::fabs(s.xMax), std::fabs(s.xMin));
  const float r = a > b ? a : b;
  s.maxCoordValue = r > c ? r : c;
  const auto halfOf = [](float sum) { return static_cast<float>(static_cast<double>(sum) * 0.5); };
  // The centre is the middle of the box, not the mean of the vertices: extra vertices inside the
  // bounds do not shift it.
  s.bSphereCenter = TooN::makeVector(halfOf(s.xMax + s.xMin), halfOf(s.yMax + s.yMin),
                                     halfOf(s.zMax + s.zMin));
  s.bSphereRadius = 0.0f;
  for (const Vertex& vertex : vertices) {
    const float dx = vertex.position[0] - s.bSphereCenter[0];
    const float dy = vertex.position[1] - s.bSphereCenter[1];
    const float dz = vertex.position[2] - s.bSphereCenter[2];
    const float distance = std::sqrt(dx * dx + dy * dy + dz * dz);
    // For vertices (0, 0, 0) and (6, 8, 0) the centre is (3, 4, 0) and the radius 5. A NaN
    // distance fails the comparison and leaves the radius as it is.
    if (distance > s.bSphereRadius) s.bSphereRadius = distance;
  }
}

void Mesh::updateRenderBuffers() {
  for (SubMeshData& subMesh : subMeshes) {
    // The arrays are appended to below, and this runs again after every transform, so old corners
    // have to go first.
    subMesh.renderPositions.clear();
    subMesh.renderTexCoords.clear();
    for (const int faceIndex : subMesh.faceIndices) {
      const Polygon& face = faces[static_cast<std::size_t>(faceIndex)];
      const std::size_t corners = face.vertexIndices.size();
      if (corners == 0 || corners != face.texCoordIndices.size()) continue;
      for (std::size_t j = 0; j < corners; ++j) {
        const TooN::Vector<3, float>& p =
            vertices[static_cast<std::size_t>(face.vertexIndices[j])].position;
        // Corners are written out per face, so a vertex shared by two faces appears twice. Each
        // corner adds three floats here and two to the texture array, which keeps the arrays
        // parallel: corner 4 has its position at 12 to 14 and its u, v at 8 and 9.
        subMesh.renderPositions.insert(subMesh.renderPositions.end(), {p[0], p[1], p[2]});
        const TooN::Vector<3, float>& uv =
            subMesh.indivTexCoords.try_emplace(face.texCoordIndices[j], TooN::Zeros).first->second;
        subMesh.renderTexCoords.insert(subMesh.renderTexCoords.end(), {uv[0], uv[1]});
      }
    }
  }
}

// The lookup can change the mesh, hence it is not const. With textures 0 and 4, id 7 yields
// texture 0; with only texture 4, a default texture is inserted under 0 and is stored with the
// mesh from then on. A sub-mesh whose textureId is still -1 takes the same path unless a texture
// has that id.
Texture& Mesh::textureById(int id) {
  const auto found = textures.find(id);
  if (found != textures.end()) return found->second;
  return textures.try_emplace(0).first->second;
}

}  // namespace velmar
