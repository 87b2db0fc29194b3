/*
 * Tests how a mesh measures, moves, flattens, stores and reads its geometry. A small hand-built
 * mesh feeds most cases: its vertices give the extent, its sub-mesh picks faces by index, and the
 * picked faces become flat render buffers of positions and texture coordinates. For storage the
 * mesh goes into a VariantMap, tests inspect or edit that record, and a mesh reads it back or
 * refuses it. The extent and the render buffers are derived state, which updateScale and
 * updateRenderBuffers refresh after a hand edit.
 */
#include "engine/map/mesh.h"

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/foundation/serialization/variant.h"
#include "engine/foundation/serialization/variant_adapters.h"
#include "engine/foundation/serialization/vector_converters.h"
#include "engine/map/map_test_support.h"

namespace velmar {
namespace {

// Without vertices the expected minima are +kLargest and the maxima -kLargest, an inverted range
// that a mesh with finite vertices cannot have.
constexpr float kLargest = std::numeric_limits<float>::max();

Vertex vertexAt(float x, float y, float z) {
  Vertex vertex;
  vertex.position = TooN::makeVector(x, y, z);
  return vertex;
}

// Moves both lists in and leaves their lengths unchecked, which lets a test build a face whose
// lists do not match.
Polygon face(std::vector<int> vertexIndices, std::vector<int> texCoordIndices) {
  Polygon polygon;
  polygon.vertexIndices = std::move(vertexIndices);
  polygon.texCoordIndices = std::move(texCoordIndices);
  return polygon;
}

// Three vertices, two triangles over them (the second reversed) and a face of mismatched
// lists, one sub-mesh listing the faces out of order.
Mesh smallMesh() {
  Mesh mesh;
  // The extent by hand is x 0 to 1, y 0 to 2 and z 0 to 0. The distinct values 1 and 2 tell the
  // vertices apart in the flattened buffers.
  mesh.vertices = {vertexAt(0, 0, 0), vertexAt(1, 0, 0), vertexAt(0, 2, 0)};
  mesh.faces = {face({0, 1, 2}, {0, 1, 2}), face({2, 1, 0}, {2, 1, 0}), face({0, 1, 2}, {0, 1})};
  SubMeshData subMesh;
  subMesh.faceIndices = {1, 0, 2};
  // The third component is 0.5 so that it would show up if it leaked into the render buffers,
  // which take two floats per corner.
  subMesh.indivTexCoords = {{0, TooN::makeVector(0.0f, 0.0f, 0.5f)},
                            {1, TooN::makeVector(1.0f, 0.0f, 0.5f)},
                            {2, TooN::makeVector(0.0f, 1.0f, 0.5f)}};
  subMesh.textureId = 3;
  mesh.subMeshes = {subMesh};
  Texture texture;
  texture.name = "wood";
  texture.diffuseReflectivity = TooN::makeVector(0.25f, 0.5f, 0.75f);
  const unsigned char pixels[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // 2 x 1 pixels of four channels use up the 8 bytes exactly.
  texture.diffuseTexImage = Layer<unsigned char>(2, 1, pixels, BufferType::Rgba);
  mesh.textures.emplace(3, texture);
  // The empty middle list checks that an empty line keeps its place when the mesh is stored and
  // read.
  mesh.rawLines = {{1, 2}, {}, {3}};
  mesh.individualPoints = {4, 5};
  // Both updates come last because they derive from the lists above: called before the vertices,
  // faces and sub-meshes are in place, they would leave the extent or the buffers out of date.
  mesh.updateScale();
  mesh.updateRenderBuffers();
  return mesh;
}

// Builds the two-element array [key, value] in which a record holds an entry of an int-keyed map,
// such as [3, texture] under "textures".
Variant pair(int key, const Variant& value) {
  Variant p;
  p.setArray(std::vector<Variant>{Variant(key), value});
  return p;
}

// Returns the keys in the dictionary's own iteration order. The expectations list them sorted, so
// they also pin down that a VariantMap iterates in key order.
std::vector<std::string> keysOf(const VariantMap& dictionary) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : dictionary) keys.push_back(key);
  return keys;
}

TEST(MeshTest, ExtentOfTheVertices) {
  struct Case {
    const char* name;
    std::vector<Vertex> vertices;
    float bounds[6];  // x, y, z minima and maxima
    float maxCoordValue;
    float centre[3];
    float radius;
  };
  // The centre is the middle of the bounds and the radius half their diagonal. For (1, 2, 3) and
  // (-3, 0, 1) the half sizes are 2, 1 and 1, so the radius is sqrt(4 + 1 + 1) = 2.4494898, and
  // the largest magnitude is 3. Without vertices the centre and radius are 0 and are not worked
  // out from the inverted bounds. The vertex with a NaN x still counts in y, which runs from -1 to
  // 2 and gives the radius 1.5.
  const Case cases[] = {
      {"two vertices", {vertexAt(1, 2, 3), vertexAt(-3, 0, 1)}, {-3, 1, 0, 2, 1, 3}, 3, {-1, 1, 2},
       2.4494898f},
      {"no vertices",
       {},
       {kLargest, -kLargest, kLargest, -kLargest, kLargest, -kLargest},
       kLargest,
       {0, 0, 0},
       0.0f},
      {"a NaN coordinate moves no bound",
       {vertexAt(1, 2, 3), vertexAt(std::nanf(""), -1, 3)},
       {1, 1, -1, 2, 3, 3},
       3,
       {1, 0.5f, 3},
       1.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mesh mesh;
    mesh.vertices = c.vertices;
    mesh.updateScale();
    const MeshScale& s = mesh.meshScale;
    const float actual[6] = {s.xMin, s.xMax, s.yMin, s.yMax, s.zMin, s.zMax};
    // Bounds are input coordinates and must match exactly; the radius passes through a square root
    // and gets the few-ulp tolerance of EXPECT_FLOAT_EQ.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(actual[i], c.bounds[i]) << i;
    EXPECT_EQ(s.maxCoordValue, c.maxCoordValue);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.bSphereCenter[i], c.centre[i]) << i;
    EXPECT_FLOAT_EQ(s.bSphereRadius, c.radius);
  }
}

TEST(MeshTest, ScalingDoublesGeometryAndLeavesTexturesAndIndices) {
  Mesh mesh = smallMesh();
  // The small mesh has no negative coordinate and is flat in z, so this vertex supplies xMin = -3
  // and zMax = 1 for the doubling to act on.
  mesh.vertices.push_back(vertexAt(-3, 0.5f, 1));
  // Needed before the copy, or the extent kept in it would miss the new vertex.
  mesh.updateScale();
  const Mesh before = mesh;
  mesh.scale(2.0);
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    EXPECT_EQ(mesh.vertices[i].position, 2.0f * before.vertices[i].position) << i;
  }
  const MeshScale& s = mesh.meshScale;
  const MeshScale& b = before.meshScale;
  EXPECT_EQ(s.xMin, 2 * b.xMin);
  EXPECT_EQ(s.xMax, 2 * b.xMax);
  EXPECT_EQ(s.yMin, 2 * b.yMin);
  EXPECT_EQ(s.yMax, 2 * b.yMax);
  EXPECT_EQ(s.zMin, 2 * b.zMin);
  EXPECT_EQ(s.zMax, 2 * b.zMax);
  EXPECT_EQ(s.maxCoordValue, 2 * b.maxCoordValue);
  EXPECT_EQ(s.bSphereCenter, 2.0f * b.bSphereCenter);
  EXPECT_FLOAT_EQ(s.bSphereRadius, 2 * b.bSphereRadius);
  // Element 3 is the x of the second corner drawn. Face 1 runs 2, 1, 0, so this is vertex 1 with x
  // = 1, which must become 2 without a separate update call.
  EXPECT_EQ(mesh.subMeshes[0].renderPositions[3], 2 * before.subMeshes[0].renderPositions[3]);
  EXPECT_EQ(mesh.subMeshes[0].renderTexCoords, before.subMeshes[0].renderTexCoords);
  EXPECT_EQ(mesh.subMeshes[0].indivTexCoords, before.subMeshes[0].indivTexCoords);
  EXPECT_EQ(mesh.subMeshes[0].faceIndices, before.subMeshes[0].faceIndices);
  EXPECT_EQ(mesh.faces[1].vertexIndices, before.faces[1].vertexIndices);
  EXPECT_EQ(mesh.textures.size(), 1u);
  // Copying the mesh shares the pixel buffer, and scaling must not detach it.
  EXPECT_TRUE(mesh.textures.at(3).diffuseTexImage.sharesBufferWith(
      before.textures.at(3).diffuseTexImage));
  EXPECT_EQ(mesh.textures.at(3).diffuseReflectivity, before.textures.at(3).diffuseReflectivity);
}

// The result must equal a sum in double that is rounded to float once at the end. Arithmetic in
// float rounds after each step and could miss the expected value in its last bit, which the exact
// comparison would catch.
TEST(MeshTest, TransformSumsInDoubleAndRoundsOnce) {
  Mesh mesh;
  mesh.vertices = {vertexAt(0.1f, -0.7f, 3.3f), vertexAt(-12.5f, 1e-3f, 0.333f)};
  const TooN::SE3<float> pose(TooN::SO3<float>(TooN::makeVector(0.3f, -0.2f, 0.9f)),
                              TooN::makeVector(0.01f, 5.0f, -2.5f));
  // transform works in place, so the inputs for the expected values come from a copy.
  const Mesh before = mesh;
  mesh.transform(pose);
  const TooN::Matrix<3, 3, float> r = pose.get_rotation().get_matrix();
  const TooN::Vector<3, float> t = pose.get_translation();
  for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
    const TooN::Vector<3, float>& p = before.vertices[v].position;
    for (int i = 0; i < 3; ++i) {
      // A product of two floats fits a double exactly (24 + 24 significant bits against 53), so
      // only the additions round here. Their order, x, y, z and then the translation, can affect
      // the last bits of the sum.
      const double expected = double{r[i][0]} * p[0] + double{r[i][1]} * p[1] +
                              double{r[i][2]} * p[2] + double{t[i]};
      EXPECT_EQ(mesh.vertices[v].position[i], static_cast<float>(expected)) << v << " " << i;
    }
  }
  // No updateScale call comes in between, so this shows that transform renews the extent itself.
  EXPECT_EQ(mesh.meshScale.xMax, std::max(mesh.vertices[0].position[0],
                                          mesh.vertices[1].position[0]));
}

TEST(MeshTest, RenderBuffersFlattenTheFacesInSubMeshOrder) {
  Mesh mesh = smallMesh();
  const SubMeshData& subMesh = mesh.subMeshes[0];
  // Face 1 (reversed), then face 0; face 2 has 3 corners but 2 texture keys and adds none.
  EXPECT_EQ(subMesh.renderPositions,
            (std::vector<float>{0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0}));
  // Keys 2, 1, 0 give (0, 1), (1, 0), (0, 0); keys 0, 1, 2 then give the same pairs in reverse.
  EXPECT_EQ(subMesh.renderTexCoords, (std::vector<float>{0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1}));

  // One three-corner face: 9 and 6 floats. A texture key the sub-mesh lacks becomes (0, 0, 0)
  // and is stored with the mesh afterwards.
  mesh.subMeshes[0].faceIndices = {0};
  // Key 7 is absent, so the middle corner gets (0, 0), between (0, 0) for key 0 and (0, 1) for key
  // 2.
  mesh.faces[0].texCoordIndices = {0, 7, 2};
  // Editing the lists leaves the old 18 position floats in place until this call.
  mesh.updateRenderBuffers();
  EXPECT_EQ(mesh.subMeshes[0].renderPositions.size(), 9u);
  EXPECT_EQ(mesh.subMeshes[0].renderTexCoords,
            (std::vector<float>{0, 0, 0, 0, 0, 1}));
  // Asserted first because at(7) would throw on a missing key.
  ASSERT_EQ(mesh.subMeshes[0].indivTexCoords.count(7), 1u);
  EXPECT_EQ(mesh.subMeshes[0].indivTexCoords.at(7), TooN::makeVector(0.0f, 0.0f, 0.0f));
}

// The lookup can change the mesh: an unknown id answers with texture 0 and creates it when it is
// missing. The map therefore grows from 1 to 2 on the first miss and not again on the second.
TEST(MeshTest, TextureByIdFallsBackToIdZero) {
  Mesh mesh = smallMesh();
  EXPECT_EQ(&mesh.textureById(3), &mesh.textures.at(3));
  // No id 0: a default texture is added under 0 and written with the mesh.
  Texture& fallback = mesh.textureById(9);
  EXPECT_EQ(mesh.textures.size(), 2u);
  EXPECT_EQ(&fallback, &mesh.textures.at(0));
  EXPECT_TRUE(fallback.name.empty());
  EXPECT_EQ(fallback.diffuseTexImage.width, 0);
  EXPECT_EQ(fallback.diffuseReflectivity, TooN::makeVector(0.0f, 0.0f, 0.0f));
  VariantMap record;
  SerializerCache cache;
  mesh.serialize(record, cache);
  EXPECT_EQ(record.at("textures").asArray().size(), 2u);
  // Renaming the stored fallback shows that the next unknown id, -4, finds this same texture and
  // not a fresh default.
  mesh.textures.at(0).name = "zero";
  EXPECT_EQ(mesh.textureById(-4).name, "zero");
  EXPECT_EQ(mesh.textures.size(), 2u);
}

// Fixes the names and shapes of the stored form. A key renamed in writer and reader alike would
// still pass a round trip, but it fails here.
TEST(MeshTest, StoredFormKeysAndSkippedContent) {
  const Mesh mesh = smallMesh();
  VariantMap record;
  SerializerCache cache;
  mesh.serialize(record, cache);
  EXPECT_EQ(keysOf(record), (std::vector<std::string>{"faces", "individualPoints", "meshScale",
                                                      "rawLines", "subMeshes", "textures",
                                                      "vertices"}));
  EXPECT_EQ(keysOf(record.at("faces").asArray()[0].members()),
            (std::vector<std::string>{"subMeshIdx", "texCoordIndices", "vertexIndices"}));
  // The render buffers are left out of the record, because reading rebuilds them from the faces.
  EXPECT_EQ(keysOf(record.at("subMeshes").asArray()[0].members()),
            (std::vector<std::string>{"faceIndices", "indivTexCoords", "textureId"}));
  // The texture map is stored as an array of [id, texture] pairs, so the id is element 0 and the
  // content element 1.
  const Variant& texturePair = record.at("textures").asArray()[0];
  ASSERT_EQ(texturePair.asArray().size(), 2u);
  EXPECT_EQ(texturePair.asArray()[0].asInt(), 3);
  EXPECT_EQ(keysOf(texturePair.asArray()[1].members()),
            (std::vector<std::string>{"diffuseReflectivity", "diffuseTexImage", "name",
                                      "specularTexImage"}));
  EXPECT_EQ(keysOf(record.at("meshScale").members()),
            (std::vector<std::string>{"bSphereCenter", "bSphereRadius", "maxCoordValue", "xMax",
                                      "xMin", "yMax", "yMin", "zMax", "zMin"}));
  EXPECT_EQ(keysOf(record.at("vertices").asArray()[0].members()),
            (std::vector<std::string>{"position"}));
  // Prototypes: a default sub-mesh's texture id is -1; a texture pair's key 0.
  EXPECT_EQ(record.at("subMeshes").elementPrototype()->members().at("textureId").asInt(), -1);
  EXPECT_EQ(record.at("textures").elementPrototype()->asArray()[0].asInt(), 0);
  EXPECT_EQ(record.at("subMeshes").asArray()[0].members().at("indivTexCoords").asArray().size(),
            3u);

  VariantMap skipped;
  SerializerCache skipping;
  // With content skipped, the five lists checked below are written empty but keep their element
  // prototype, so the record still tells the shape of an element. Textures are the exception and
  // keep their entries.
  skipping.setSkipContent(true);
  mesh.serialize(skipped, skipping);
  for (const char* key : {"vertices", "faces", "rawLines", "subMeshes", "individualPoints"}) {
    EXPECT_TRUE(skipped.at(key).asArray().empty()) << key;
    EXPECT_NE(skipped.at(key).elementPrototype(), nullptr) << key;
  }
  ASSERT_EQ(skipped.at("textures").asArray().size(), 1u);
  EXPECT_EQ(skipped.at("textures").asArray()[0].asArray()[1].members().at("name").toString(),
            "wood");
}

// Starts from a good record and bends it in ways that reading tolerates, in contrast to the damage
// that makes it throw.
TEST(MeshTest, ReadingRules) {
  const Mesh written = smallMesh();
  VariantMap record;
  SerializerCache cache;
  written.serialize(record, cache);

  // A repeated texture id keeps the first texture; no "meshScale" leaves the extent at 0.
  Texture second;
  second.name = "second";
  Variant secondContent;
  secondContent.setObject(second, cache);
  record.at("textures").asArray().push_back(pair(3, secondContent));
  record.erase("meshScale");
  // A sub-mesh without "textureId" keeps -1.
  record.at("subMeshes").asArray()[0].members().erase("textureId");
  // Copied after the erase, so both sub-meshes lack the id. Two are needed to see that they get
  // different indices.
  record.at("subMeshes").asArray().push_back(record.at("subMeshes").asArray()[0]);

  Mesh read;
  // Old content of other sizes shows that reading replaces these lists and does not append to
  // them.
  read.rawLines = {{9, 9, 9}};
  read.individualPoints = {1, 2, 3, 4};
  // Taken after the written mesh exists and before reading, so an index at or above it belongs to
  // a sub-mesh made by the read.
  const int32_t nextIndex = Indexable<SubMeshData>::nextIndex();
  read.deserialize(record, cache);
  // Reading takes the entries out of the record, so a record serves one successful read.
  EXPECT_TRUE(record.empty());
  EXPECT_EQ(read.textures.size(), 1u);
  EXPECT_EQ(read.textures.at(3).name, "wood");
  // The vertices would give xMax = 1; the 0 shows that reading does not recompute the extent from
  // them.
  EXPECT_EQ(read.meshScale.xMax, 0.0f);
  EXPECT_EQ(read.meshScale.bSphereRadius, 0.0f);
  EXPECT_EQ(read.vertices.size(), 3u);
  EXPECT_EQ(read.rawLines, written.rawLines);
  EXPECT_EQ(read.individualPoints, written.individualPoints);
  ASSERT_EQ(read.subMeshes.size(), 2u);
  EXPECT_EQ(read.subMeshes[0].textureId, -1);
  EXPECT_GE(read.subMeshes[0].index(), nextIndex);
  EXPECT_NE(read.subMeshes[0].index(), read.subMeshes[1].index());
  EXPECT_NE(read.subMeshes[0].index(), written.subMeshes[0].index());
  // The render buffers are rebuilt after reading.
  EXPECT_EQ(read.subMeshes[0].renderPositions, written.subMeshes[0].renderPositions);
  EXPECT_EQ(read.subMeshes[0].indivTexCoords, written.subMeshes[0].indivTexCoords);

  // Of two texture-coordinate pairs with one key the first wins; values of another kind
  // read as 0; a missing key leaves the member.
  VariantMap subMeshRecord;
  std::vector<Variant> coordinates = {pair(5, fromVector3(TooN::makeVector(0.5f, 0.25f, 1.0f))),
                                      pair(5, fromVector3(TooN::makeVector(9.0f, 9.0f, 9.0f)))};
  subMeshRecord["indivTexCoords"].setArray(coordinates);
  // 1.5f is a float where an int belongs: it reads as 0 and is not cut to 1.
  subMeshRecord["faceIndices"].setArray(std::vector<Variant>{Variant(1.5f), Variant(2)});
  SubMeshData subMesh;
  // A value other than the default -1, so that a reset would show.
  subMesh.textureId = 4;
  subMesh.deserialize(subMeshRecord, cache);
  EXPECT_EQ(subMesh.indivTexCoords.size(), 1u);
  EXPECT_EQ(subMesh.indivTexCoords.at(5), TooN::makeVector(0.5f, 0.25f, 1.0f));
  EXPECT_EQ(subMesh.faceIndices, (std::vector<int>{0, 2}));
  EXPECT_EQ(subMesh.textureId, 4);
}

// Indices outside their lists and malformed pairs make the mesh refuse the record and stay
// as it was.
TEST(MeshTest, DamagedRecordsAreRefused) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*damage)(VariantMap&);
  };
  const Case cases[] = {
      {"face names a vertex past the list",
       [](VariantMap& r) {
         // Three vertices make 0 to 2 valid, so 3 is the first index past the end.
         r.at("faces").asArray()[0].members().at("vertexIndices").asArray()[1] = Variant(3);
       }},
      {"face names a negative vertex",
       [](VariantMap& r) {
         // Face 2 adds nothing to the render buffers because its lists differ in length, yet its
         // indices are checked all the same.
         r.at("faces").asArray()[2].members().at("vertexIndices").asArray()[0] = Variant(-1);
       }},
      {"sub-mesh names a face past the list",
       [](VariantMap& r) {
         r.at("subMeshes").asArray()[0].members().at("faceIndices").asArray()[0] = Variant(3);
       }},
      {"vertices shortened under the faces",
       [](VariantMap& r) { r.at("vertices").asArray().pop_back(); }},
      {"texture entry without its texture",
       [](VariantMap& r) {
         r.at("textures").asArray()[0].setArray(std::vector<Variant>{Variant(3)});
       }},
      {"texture entry that is not an array",
       [](VariantMap& r) { r.at("textures").asArray()[0] = Variant(3); }},
      {"texture-coordinate entry without its value",
       [](VariantMap& r) {
         // Leaves [1] where [1, coordinate] belongs.
         r.at("subMeshes").asArray()[0].members().at("indivTexCoords").asArray()[1].setArray(
             std::vector<Variant>{Variant(1)});
       }},
      {"texture coordinate not a number",
       [](VariantMap& r) {
         r.at("subMeshes").asArray()[0].members().at("indivTexCoords").asArray()[1].asArray()[1] =
             fromVector3(TooN::makeVector(std::nanf(""), 0.0f, 0.0f));
       }},
      {"texture coordinate infinite",
       [](VariantMap& r) {
         r.at("subMeshes").asArray()[0].members().at("indivTexCoords").asArray()[2].asArray()[1] =
             fromVector3(TooN::makeVector(0.0f, -std::numeric_limits<float>::infinity(), 0.0f));
       }},
      {"face with more corners than a face may have",
       [](VariantMap& r) {
         SerializerCache cache;
         Variant& face = r.at("faces").asArray()[2];
         // The corners all name vertex 0, which exists, so it is their number, one above the
         // limit, that causes the refusal.
         const std::vector<int> corners(Mesh::kMaxFaceCorners + 1, 0);
         variantFromIntVector(corners, face.members().at("vertexIndices"), cache);
       }},
      // One small face referenced once more than the frame's triangle budget allows: the
      // render buffers would hold every copy.
      {"sub-mesh drawing more triangles than a frame allows",
       [](VariantMap& r) {
         SerializerCache cache;
         // Face 0 is a plain triangle, so each reference counts as one and the total is the limit
         // plus 1.
         const std::vector<int> references(Mesh::kMaxRenderTriangles + 1, 0);
         variantFromIntVector(references,
                              r.at("subMeshes").asArray()[0].members().at("faceIndices"), cache);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mesh written = smallMesh();
    // Built anew for each case, since the damage changes the record for good.
    VariantMap record;
    SerializerCache cache;
    written.serialize(record, cache);
    c.damage(record);
    Mesh read = smallMesh();
    // The fourth vertex sets this mesh apart from the record, which holds three or, in one case,
    // two. Finding four after the throw shows that the vertices were not replaced on the way.
    read.vertices.push_back(vertexAt(7, 7, 7));
    EXPECT_THROW(read.deserialize(record, cache), std::invalid_argument);
    EXPECT_EQ(read.vertices.size(), 4u);
    EXPECT_EQ(read.faces.size(), 3u);
    EXPECT_EQ(read.subMeshes[0].renderPositions, written.subMeshes[0].renderPositions);
  }
}

// The triangle budget is a bound, not a guess: a mesh drawing exactly that many is read and
// flattened.
TEST(MeshTest, MeshAtTheTriangleBudgetIsRead) {
  Mesh written = smallMesh();
  // Face 1 is a triangle, so these references come to exactly the limit, at 9 position floats
  // each.
  written.subMeshes[0].faceIndices.assign(Mesh::kMaxRenderTriangles, 1);
  // No sub-mesh names this largest allowed face, so it tests the corner limit without adding
  // triangles to the budget.
  written.faces.push_back(face(std::vector<int>(Mesh::kMaxFaceCorners, 0),
                               std::vector<int>(Mesh::kMaxFaceCorners, 0)));
  VariantMap record;
  SerializerCache cache;
  written.serialize(record, cache);
  Mesh read;
  ASSERT_NO_THROW(read.deserialize(record, cache));
  EXPECT_EQ(read.subMeshes[0].renderPositions.size(), 9 * Mesh::kMaxRenderTriangles);
  EXPECT_EQ(read.faces.back().vertexIndices.size(), Mesh::kMaxFaceCorners);
}

TEST(MeshTest, RecordRoundTrip) {
  const Mesh written = smallMesh();
  Mesh read;
  // Fatal on failure, because the comparisons below index into the mesh that was read.
  ASSERT_TRUE(map_test::roundTrip(written, read));
  ASSERT_EQ(read.vertices.size(), written.vertices.size());
  for (std::size_t i = 0; i < read.vertices.size(); ++i) {
    EXPECT_EQ(read.vertices[i].position, written.vertices[i].position);
  }
  ASSERT_EQ(read.faces.size(), written.faces.size());
  for (std::size_t i = 0; i < read.faces.size(); ++i) {
    EXPECT_EQ(read.faces[i].vertexIndices, written.faces[i].vertexIndices);
    EXPECT_EQ(read.faces[i].texCoordIndices, written.faces[i].texCoordIndices);
  }
  const Texture& texture = read.textures.at(3);
  EXPECT_EQ(texture.name, "wood");
  EXPECT_EQ(texture.diffuseTexImage.bufferType, BufferType::Rgba);
  // Byte 7 is the last channel of the second pixel, so the value 8 shows that the row arrived to
  // its end.
  EXPECT_EQ(texture.diffuseTexImage.row(0)[7], 8);
  EXPECT_EQ(texture.diffuseReflectivity, TooN::makeVector(0.25f, 0.5f, 0.75f));
  EXPECT_EQ(read.rawLines, written.rawLines);
  EXPECT_EQ(read.individualPoints, written.individualPoints);
  EXPECT_EQ(read.subMeshes[0].textureId, 3);
  // These floats are not in the record, so equality means that reading rebuilt them with the same
  // result.
  EXPECT_EQ(read.subMeshes[0].renderTexCoords, written.subMeshes[0].renderTexCoords);
  EXPECT_EQ(read.meshScale.yMax, 2.0f);
  EXPECT_EQ(read.meshScale.bSphereRadius, written.meshScale.bSphereRadius);
}

}  // namespace
}  // namespace velmar
