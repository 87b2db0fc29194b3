/*
 * Checks how an edge model measures, moves, writes and reads itself, and what a plain tracking
 * point writes and reads. Small builders make samples, a triangle mesh and masks whose extents can
 * be worked out by hand. Unedited round trips go through map_test::roundTrip; tests that need a
 * trimmed or inconsistent record write one with recordOf, edit the VariantMap and pass it to
 * deserialize with the same SerializerCache, because the referenced content is kept there. Reading
 * takes the entries it uses out of the record, so a record serves for one read, and some tests
 * check afterwards that the keys are gone.
 */
#include "engine/map/edge_model.h"

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "engine/foundation/serialization/variant.h"
#include "engine/map/map_test_support.h"
#include "engine/map/mesh.h"

namespace velmar {
namespace {

// The direction defaults to zero, which is enough for tests that look at positions only.
std::shared_ptr<EdgeTrackingPoint> sample(float x, float y, float z, float dx = 0, float dy = 0,
                                          float dz = 0) {
  auto point = std::make_shared<EdgeTrackingPoint>();
  point->worldPos = TooN::makeVector(x, y, z);
  point->worldLineDirection = TooN::makeVector(dx, dy, dz);
  return point;
}

TEST(EdgeModelTest, ExtentOfTheSamples) {
  EdgeModel model;
  // A model whose extent was never computed is marked by a NaN radius, which differs from the
  // radius 0 that updateScale gives an empty model.
  EXPECT_TRUE(std::isnan(model.scale().boundingSphereRadius));
  model.updateScale();
  // With no samples the bounds keep their inverted start values, minimum at +largest and maximum
  // at -largest, so xMin > xMax tells an empty extent from a real one. maxCoordValue is then
  // largest as well, while centre and radius are set to zero instead of being derived from those
  // bounds.
  const float largest = std::numeric_limits<float>::max();
  EXPECT_EQ(model.scale().xMin, largest);
  EXPECT_EQ(model.scale().zMax, -largest);
  EXPECT_EQ(model.scale().maxCoordValue, largest);
  EXPECT_EQ(model.scale().boundingSphereCenter, TooN::makeVector(0.0f, 0.0f, 0.0f));
  EXPECT_EQ(model.scale().boundingSphereRadius, 0.0f);

  // The box runs over x 0..2, y 0..4 and z -4..0, so its middle is (1, 2, -2) and the radius is
  // half the diagonal: sqrt(1 + 4 + 4) = 3. maxCoordValue is the largest absolute coordinate, here
  // 4.
  model.lineModel = {sample(0, 0, 0), sample(2, 4, -4)};
  model.updateScale();
  const EdgeModel::Scale& extent = model.scale();
  EXPECT_EQ(extent.xMin, 0.0f);
  EXPECT_EQ(extent.xMax, 2.0f);
  EXPECT_EQ(extent.yMax, 4.0f);
  EXPECT_EQ(extent.zMin, -4.0f);
  EXPECT_EQ(extent.zMax, 0.0f);
  EXPECT_EQ(extent.maxCoordValue, 4.0f);
  EXPECT_EQ(extent.boundingSphereCenter, TooN::makeVector(1.0f, 2.0f, -2.0f));
  EXPECT_EQ(extent.boundingSphereRadius, 3.0f);

  // A sample with a NaN coordinate moves no bound.
  model.lineModel.push_back(sample(std::nanf(""), 1, 1));
  model.updateScale();
  EXPECT_EQ(model.scale().xMin, 0.0f);
  EXPECT_EQ(model.scale().xMax, 2.0f);
  // The NaN sample is left out of the x bounds but stays in the list and is counted.
  EXPECT_EQ(model.lineCount(), 3u);
}

TEST(EdgeModelTest, ScaleAndTransformMoveSamplesAndExtent) {
  EdgeModel model;
  model.lineModel = {sample(0, 0, 0, 0, 0, 1), sample(2, 4, -4, 1, 0, 0)};
  // Positions are multiplied and directions are not: (2, 4, -4) becomes (4, 8, -8) while (1, 0, 0)
  // stays as it was. No updateScale call comes before the radius check, so the 6, twice the 3
  // these two positions give unscaled, shows that scale recomputes the extent itself.
  model.scale(2.0);
  EXPECT_EQ(model.lineModel[1]->worldPos, TooN::makeVector(4.0f, 8.0f, -8.0f));
  EXPECT_EQ(model.lineModel[1]->worldLineDirection, TooN::makeVector(1.0f, 0.0f, 0.0f));
  EXPECT_EQ(model.scale().boundingSphereRadius, 6.0f);

  EdgeModel turned;
  turned.lineModel = {sample(1, 0, 0, 0, 1, 0)};
  const TooN::SE3<float> quarterTurnAboutZ(
      TooN::SO3<float>(TooN::makeVector(0.0f, 0.0f, static_cast<float>(M_PI / 2))),
      TooN::makeVector(0.0f, 0.0f, 0.0f));
  // The turn takes position (1, 0, 0) to (0, 1, 0) and direction (0, 1, 0) to (-1, 0, 0). The
  // float cosine of a quarter turn is not exactly 0, hence the tolerances below.
  turned.transform(quarterTurnAboutZ);
  const EdgeTrackingPoint& moved = *turned.lineModel[0];
  EXPECT_NEAR(moved.worldPos[0], 0.0f, 1e-6f);
  EXPECT_NEAR(moved.worldPos[1], 1.0f, 1e-6f);
  EXPECT_NEAR(moved.worldLineDirection[0], -1.0f, 1e-6f);
  EXPECT_NEAR(moved.worldLineDirection[1], 0.0f, 1e-6f);
  // The upper y bound has followed the sample from 0 to 1 without a call to updateScale.
  EXPECT_NEAR(turned.scale().yMax, 1.0f, 1e-6f);
}

TEST(EdgeModelTest, RecordRoundTripKeepsSamplesAndTheirSharing) {
  EdgeModel written;
  // The same object goes into slots 0 and 2 of the list, so the record has to carry its identity
  // as well as its values. Reading it as two equal copies would pass the value checks but fail the
  // pointer comparison.
  auto shared = sample(1, 2, 3, 0, 1, 0);
  shared->score = 0.75f;
  shared->found = true;
  shared->trackingCount = 4;
  written.lineModel = {shared, sample(-1, 0, 5), shared};
  written.updateScale();

  EdgeModel read;
  ASSERT_TRUE(map_test::roundTrip(written, read));
  ASSERT_EQ(read.lineCount(), 3u);
  EXPECT_EQ(read.lineModel[0], read.lineModel[2]);  // one object again
  EXPECT_NE(read.lineModel[0], read.lineModel[1]);
  EXPECT_EQ(read.lineModel[0]->worldPos, TooN::makeVector(1.0f, 2.0f, 3.0f));
  EXPECT_EQ(read.lineModel[0]->worldLineDirection, TooN::makeVector(0.0f, 1.0f, 0.0f));
  EXPECT_EQ(read.lineModel[0]->score, 0.75f);
  EXPECT_TRUE(read.lineModel[0]->found);
  EXPECT_EQ(read.lineModel[0]->trackingCount, 4);
  // The x range comes from the second sample, at x = -1, so the stored extent is that of the whole
  // list and not of the shared sample alone.
  EXPECT_EQ(read.scale().xMin, -1.0f);
  EXPECT_EQ(read.scale().zMax, 5.0f);
  EXPECT_EQ(read.scale().boundingSphereRadius, written.scale().boundingSphereRadius);

  // A write that skips content leaves the sample list empty, and reading it empties the
  // receiver's list.
  VariantMap record;
  written.serializeWithoutContent(record);
  EXPECT_TRUE(record.at("lineModel").asArray().empty());
  SerializerCache cache;
  // The receiver still holds three samples from the round trip, so a count of 0 afterwards means
  // that the empty array replaced the list instead of being skipped.
  read.deserialize(record, cache);
  EXPECT_EQ(read.lineCount(), 0u);
  EXPECT_FALSE(record.contains("lineModel"));
  EXPECT_FALSE(record.contains("scale"));
}

TEST(EdgeModelTest, SampleReferenceToNothingIsRefused) {
  Variant nothing;
  // Id 0 with no content refers to no object. For a mesh, network or table such a reference is
  // accepted and read as null, but a null entry in the sample list is refused with an exception.
  nothing.setReference(SharedReferenceEntry{0, {}});
  VariantMap record;
  record["lineModel"].setArray(std::vector<Variant>{nothing});
  EdgeModel model;
  SerializerCache cache;
  EXPECT_THROW(model.deserialize(record, cache), std::invalid_argument);
}

// A mesh of one triangle, optionally in one sub-mesh, with its extent computed.
std::shared_ptr<Mesh> triangleMesh(bool withSubMesh) {
  auto mesh = std::make_shared<Mesh>();
  for (const auto& corner : {TooN::makeVector(0.0f, 0.0f, 0.0f), TooN::makeVector(2.0f, 0.0f, 0.0f),
                             TooN::makeVector(0.0f, 6.0f, 0.0f)}) {
    Vertex vertex;
    vertex.position = corner;
    mesh->vertices.push_back(vertex);
  }
  Polygon face;
  // The three corners (0, 0, 0), (2, 0, 0) and (0, 6, 0) give the mesh xMax 2 and yMax 6, the
  // numbers that later tests expect when an extent is taken from the mesh.
  face.vertexIndices = {0, 1, 2};
  mesh->faces.push_back(face);
  // Tests use this switch because a model moves its mesh only when the mesh has a sub-mesh; the
  // part lists face 0, the only face.
  if (withSubMesh) {
    SubMeshData part;
    part.faceIndices = {0};
    mesh->subMeshes.push_back(part);
  }
  // Must run after the vertices are in place, since meshScale is later compared with the extent of
  // a model that was read.
  mesh->updateScale();
  return mesh;
}

Layer<bool> mask(int width, int height, bool value) {
  Layer<bool> layer(width, height, nullptr, 0);
  // Goes through row(y) for exactly width elements at a time, so it makes no assumption about how
  // the rows follow one another in memory.
  for (int y = 0; y < height; ++y) std::fill(layer.row(y), layer.row(y) + width, value);
  return layer;
}

TEST(EdgeModelTest, ScaleAndTransformReachTheMeshOnlyWithASubMesh) {
  for (const bool withSubMesh : {false, true}) {
    SCOPED_TRACE(withSubMesh ? "with a sub-mesh" : "without sub-meshes");
    EdgeModel model;
    model.lineModel = {sample(1, 0, 0)};
    model.mesh = triangleMesh(withSubMesh);
    model.edgeVisibilityLut = std::make_shared<EdgeVisibilityLut>();
    // One pose at z = 1 with one bit, matching the single sample. rebuild has to follow the change
    // to entries, because the checks read the pose through table().
    model.edgeVisibilityLut->entries.push_back(
        {TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, 1.0f)), {1}});
    model.edgeVisibilityLut->rebuild();
    model.edgeVisibilityNet = std::make_shared<EdgeVisibilityNet>();

    model.scale(2.0);
    EXPECT_EQ(model.lineModel[0]->worldPos, TooN::makeVector(2.0f, 0.0f, 0.0f));
    // Vertex 1 starts at x = 2, so it reaches 4 only if the scaling got to the mesh. The table's
    // pose and the network's matrix are scaled in both runs, with or without a sub-mesh.
    EXPECT_EQ(model.mesh->vertices[1].position[0], withSubMesh ? 4.0f : 2.0f);
    EXPECT_EQ(model.edgeVisibilityLut->table()[0].pose.get_translation()[2], 2.0f);
    EXPECT_EQ(model.edgeVisibilityNet->transformationMatrix(0, 0), 2.0);

    const TooN::SE3<float> shift(TooN::SO3<float>(), TooN::makeVector(0.0f, 1.0f, 0.0f));
    model.transform(shift);
    // Scaling and shift add up in call order: (1, 0, 0) is doubled to (2, 0, 0), then moved by 1
    // along y.
    EXPECT_EQ(model.lineModel[0]->worldPos, TooN::makeVector(2.0f, 1.0f, 0.0f));
    EXPECT_EQ(model.mesh->vertices[0].position[1], withSubMesh ? 1.0f : 0.0f);
    EXPECT_EQ(model.edgeVisibilityNet->transformationMatrix(1, 3), 1.0);
    // In the run with a sub-mesh the mesh corner at y = 6 is now at 6 * 2 + 1 = 13, so a bound of
    // 1 can only come from the sample.
    EXPECT_EQ(model.scale().yMax, 1.0f);  // the extent follows the samples
  }
}

TEST(EdgeModelTest, RecordRoundTripKeepsNetworkTableMeshAndMasks) {
  EdgeModel written;
  written.lineModel = {sample(0, 0, 0, 1, 0, 0), sample(0, 1, 0, 0, 0, 1)};
  written.updateScale();
  written.mesh = triangleMesh(true);
  written.edgeVisibilityNet = std::make_shared<EdgeVisibilityNet>();
  written.edgeVisibilityNet->numOutputFlags = 3;  // more outputs than edges read
  written.edgeVisibilityNet->normalizationMean = {1, 2, 3, 4, 5, 6, 7};
  written.edgeVisibilityLut = std::make_shared<EdgeVisibilityLut>();
  // The two bits stand against the two samples of the model; an entry with fewer bits than samples
  // would be refused on reading. The ints 1 and 0 come back from table() as true and false.
  written.edgeVisibilityLut->entries.push_back(
      {TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, 2.0f)), {1, 0}});
  written.edgeVisibilityLut->rebuild();
  auto shared = std::make_shared<Layer<bool>>(mask(3, 2, true));
  // Ids 1 and 7 point to one mask, id 4 to another, and id 9 to none, which covers sharing, a
  // separate object and a null value in one map.
  written.texIgnoreMap = {{1, shared}, {4, std::make_shared<Layer<bool>>(mask(1, 1, false))},
                          {7, shared}, {9, nullptr}};

  EdgeModel read;
  ASSERT_TRUE(map_test::roundTrip(written, read));
  ASSERT_EQ(read.lineCount(), 2u);
  EXPECT_EQ(read.lineModel[1]->worldPos, TooN::makeVector(0.0f, 1.0f, 0.0f));
  EXPECT_EQ(read.scale().boundingSphereRadius, written.scale().boundingSphereRadius);
  ASSERT_NE(read.mesh, nullptr);
  EXPECT_EQ(read.mesh->vertices.size(), 3u);
  EXPECT_EQ(read.mesh->subMeshes.size(), 1u);
  ASSERT_NE(read.edgeVisibilityNet, nullptr);
  EXPECT_EQ(read.edgeVisibilityNet->numOutputFlags, 3);
  EXPECT_EQ(read.edgeVisibilityNet->normalizationMean, written.edgeVisibilityNet->normalizationMean);
  ASSERT_NE(read.edgeVisibilityLut, nullptr);
  ASSERT_EQ(read.edgeVisibilityLut->table().size(), 1u);
  EXPECT_EQ(read.edgeVisibilityLut->table()[0].bits, std::vector<bool>({true, false}));
  ASSERT_EQ(read.texIgnoreMap.size(), 4u);
  ASSERT_NE(read.texIgnoreMap.at(1), nullptr);
  EXPECT_EQ(read.texIgnoreMap.at(1), read.texIgnoreMap.at(7));  // one mask again
  EXPECT_EQ(read.texIgnoreMap.at(1)->width, 3);
  // Row 1, column 2 is the last element of the 3 x 2 mask, so a read that stops short or mixes up
  // width and height is likely to show here.
  EXPECT_TRUE(read.texIgnoreMap.at(1)->row(1)[2]);
  EXPECT_FALSE(read.texIgnoreMap.at(4)->row(0)[0]);
  // A null mask keeps its key: the map still has four entries, and at(9) finds one.
  EXPECT_EQ(read.texIgnoreMap.at(9), nullptr);

  // Without any of them the references are to no object and read as null.
  EdgeModel bare;
  bare.lineModel = {sample(0, 0, 0)};
  EdgeModel bareRead;
  // The receiver starts with a mesh so that the null check proves that reading cleared it, not
  // that it was never set.
  bareRead.mesh = triangleMesh(false);
  ASSERT_TRUE(map_test::roundTrip(bare, bareRead));
  EXPECT_EQ(bareRead.mesh, nullptr);
  EXPECT_EQ(bareRead.edgeVisibilityNet, nullptr);
  EXPECT_EQ(bareRead.edgeVisibilityLut, nullptr);
  EXPECT_TRUE(bareRead.texIgnoreMap.empty());
}

// A written record of a model, for tests that edit it before reading; the referenced objects'
// content stays in the cache, as a stream's reader leaves it.
VariantMap recordOf(const EdgeModel& model, SerializerCache& cache) {
  // The caller owns the cache and must pass the same one to deserialize, or the references in the
  // record could not be followed to their content.
  VariantMap record;
  model.serialize(record, cache);
  return record;
}

TEST(EdgeModelTest, ExtentComesFromTheMeshWhenNoRadiusIsStored) {
  EdgeModel written;
  written.lineModel = {sample(0, 0, 0)};
  written.mesh = triangleMesh(true);
  {
    SerializerCache cache;
    VariantMap record = recordOf(written, cache);
    // Without the stored extent the reader falls back on the mesh. The only sample lies at the
    // origin and would give xMax 0, so 2 and 6 must come from the triangle.
    record.erase("scale");
    EdgeModel read;
    read.deserialize(record, cache);
    EXPECT_EQ(read.scale().xMax, 2.0f);
    EXPECT_EQ(read.scale().yMax, 6.0f);
    EXPECT_EQ(read.scale().maxCoordValue, 6.0f);
    EXPECT_EQ(read.scale().boundingSphereCenter, written.mesh->meshScale.bSphereCenter);
    EXPECT_EQ(read.scale().boundingSphereRadius, written.mesh->meshScale.bSphereRadius);
  }
  {
    // With neither a stored extent nor a mesh the radius stays NaN, although the model has a
    // sample: reading does not compute the extent from the samples, and a caller who needs it has
    // to call updateScale.
    written.mesh.reset();
    SerializerCache cache;
    VariantMap record = recordOf(written, cache);
    record.erase("scale");
    EdgeModel read;
    read.deserialize(record, cache);
    EXPECT_TRUE(std::isnan(read.scale().boundingSphereRadius));
  }
}

TEST(EdgeModelTest, MaskEntriesFirstOfARepeatedIdAndEmptyMasks) {
  EdgeModel written;
  written.texIgnoreMap = {{3, std::make_shared<Layer<bool>>(mask(2, 2, true))},
                          {5, std::make_shared<Layer<bool>>(mask(1, 1, false))}};
  SerializerCache cache;
  VariantMap record = recordOf(written, cache);
  // Name texture 3 twice: the second entry carries the 1 x 1 mask.
  std::vector<Variant> pairs = record.at("texIgnoreMap").asArray();
  // After this edit both entries name id 3, the first with the 2 x 2 mask and the second with the
  // 1 x 1 mask. Width 2 after reading shows that the first one is kept and the repeat is dropped
  // without an error.
  std::vector<Variant> repeated = pairs[1].asArray();
  repeated[0].setInt(3);
  pairs[1].setArray(std::move(repeated));
  // A mask of width 0 needs no "data".
  VariantMap emptyMask;
  emptyMask["width"].setInt(0);
  emptyMask["height"].setInt(4);
  emptyMask["bufferType"].setInt(0);
  Variant content;
  content.setCompound(emptyMask);
  // The content is stored under the same id, 99, that the reference below carries.
  cache.store(99, content);
  Variant reference;
  reference.setReference(SharedReferenceEntry{99, {content}});
  Variant id;
  id.setInt(6);
  pairs.emplace_back().setArray(std::vector<Variant>{id, reference});
  // The pairs were edited in a copy, so they have to be put back into the record before it is
  // read.
  record["texIgnoreMap"].setArray(std::move(pairs));

  EdgeModel read;
  read.deserialize(record, cache);
  // Three entries went in: id 3 twice and id 6 once. Id 5 was renamed away and the repeat dropped,
  // which leaves 3 and 6.
  ASSERT_EQ(read.texIgnoreMap.size(), 2u);
  EXPECT_EQ(read.texIgnoreMap.at(3)->width, 2);
  ASSERT_NE(read.texIgnoreMap.at(6), nullptr);
  // An empty mask is read as an object of width 0, not as null.
  EXPECT_EQ(read.texIgnoreMap.at(6)->width, 0);
  EXPECT_FALSE(record.contains("texIgnoreMap"));
}

TEST(EdgeModelTest, InconsistentRecordsAreRefusedAndLeaveTheModel) {
  struct Case {
    const char* name;
    int outputFlags;   // of the network, -1: no network
    int tableBits;     // of the table's one entry, -1: no table
    bool badMaskPair;  // a mask entry of one element
    bool refused;
  };
  // The model has two samples, so a network needs at least 2 outputs and a table entry at least 2
  // bits. 5 outputs and 9 bits are accepted because a surplus does no harm, while 1 of either is
  // refused. A mask entry has to be an array of id and reference.
  const Case cases[] = {
      {"bits cover the edges", 2, 2, false, false},
      {"longer bit vectors", 5, 9, false, false},
      {"network short of the edges", 1, -1, false, true},
      {"table entry short of the edges", -1, 1, false, true},
      {"mask entry not a pair", -1, -1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EdgeModel written;
    written.lineModel = {sample(0, 0, 0), sample(1, 0, 0)};
    if (c.outputFlags >= 0) {
      written.edgeVisibilityNet = std::make_shared<EdgeVisibilityNet>();
      written.edgeVisibilityNet->numOutputFlags = c.outputFlags;
    }
    if (c.tableBits >= 0) {
      written.edgeVisibilityLut = std::make_shared<EdgeVisibilityLut>();
      written.edgeVisibilityLut->entries.push_back(
          {TooN::SE3<float>(), std::vector<int>(static_cast<std::size_t>(c.tableBits), 1)});
      written.edgeVisibilityLut->rebuild();
    }
    SerializerCache cache;
    VariantMap record = recordOf(written, cache);
    // serialize cannot produce a malformed pair, so the entry is put into the finished record by
    // hand: an array that holds an id and no reference.
    if (c.badMaskPair) {
      Variant id;
      id.setInt(1);
      Variant single;
      single.setArray(std::vector<Variant>{id});
      record["texIgnoreMap"].setArray(std::vector<Variant>{single});
    }
    EdgeModel read;
    // The sample at (7, 7, 7) marks the receiver's earlier state. After a refused read it must
    // still be the only sample and the network must still be null, so a failed read leaves no
    // half-filled model behind.
    read.lineModel = {sample(7, 7, 7)};
    if (c.refused) {
      EXPECT_THROW(read.deserialize(record, cache), std::invalid_argument);
      ASSERT_EQ(read.lineCount(), 1u);
      EXPECT_EQ(read.lineModel[0]->worldPos[0], 7.0f);
      EXPECT_EQ(read.edgeVisibilityNet, nullptr);
    } else {
      EXPECT_NO_THROW(read.deserialize(record, cache));
      EXPECT_EQ(read.lineCount(), 2u);
    }
  }
}

TEST(TrackingPointTest, DefaultsAndPartialRecords) {
  // The defaults matter because a record may leave out keys, and a field without a key keeps the
  // value it had.
  const TrackingPoint point;
  EXPECT_EQ(point.subPixPos, TooN::makeVector(-1.0f, -1.0f));
  EXPECT_EQ(point.camDerivs(0, 0), 1.0f);
  EXPECT_EQ(point.camDerivs(0, 1), 0.0f);
  EXPECT_EQ(point.camDerivs(1, 1), 1.0f);
  EXPECT_EQ(point.gradientTemplate.width, 10);
  EXPECT_EQ(point.gradientTemplate.height, 10);
  EXPECT_EQ(point.gradientTemplate.bufferType, BufferType::Grey);
  // Index 99 is the last element of the 10 x 10 template, so the buffer has its full size from the
  // start.
  EXPECT_EQ(point.gradientTemplate.data[99], (std::pair<short, short>{0, 0}));
  EXPECT_EQ(point.foundLevel, 0);

  // Only the keys present change; "found" stored as an int reads as false; the patch buffer
  // is dropped whatever the record holds.
  EdgeTrackingPoint edge;
  // These values differ from what the record holds or leaves out, so the checks can tell a field
  // that was kept from one that was overwritten.
  edge.found = true;
  edge.trackingCount = 6;
  edge.imageNormal = TooN::makeVector(0.0f, -1.0f);
  edge.patchBuffer.assign(64, 7);
  VariantMap record;
  record["worldPos"] = Variant();
  record["worldPos"].setArray(std::vector<Variant>{Variant(1.0), Variant(2.0), Variant(3.0)});
  record["score"].setFloat(0.5f);
  // Stored as an int on purpose: the flag was true before, so reading false shows that the key was
  // used and its value was not converted to true.
  record["found"].setInt(1);
  SerializerCache cache;
  edge.deserialize(record, cache);
  // Keys that were read are removed, the one with the unexpected type included.
  EXPECT_TRUE(record.empty());
  EXPECT_EQ(edge.worldPos, TooN::makeVector(1.0f, 2.0f, 3.0f));
  EXPECT_EQ(edge.score, 0.5f);
  EXPECT_FALSE(edge.found);
  EXPECT_EQ(edge.trackingCount, 6);
  EXPECT_EQ(edge.imageNormal, TooN::makeVector(0.0f, -1.0f));
  EXPECT_TRUE(edge.patchBuffer.empty());
}

TEST(TrackingPointTest, RecordRoundTripKeepsEveryPersistedField) {
  TrackingPoint written;
  written.pixProjected = TooN::makeVector(1.5f, 2.5f);
  written.pixFound = TooN::makeVector(3.0f, 4.0f);
  written.projPt = TooN::makeVector(0.1f, 0.2f, 2.0f);
  written.worldPos = TooN::makeVector(-1.0f, 0.5f, 7.0f);
  written.prevPos = TooN::makeVector(9.0f, 8.0f);
  // A single element away from the start of the matrix is set, so a change in element order
  // between writing and reading would move it.
  written.jacobian(1, 5) = 0.25f;
  written.gradientTemplate.data[13] = {3, -4};
  written.subPixPos = TooN::makeVector(2.25f, 3.75f);
  written.camDerivs(0, 1) = 0.5f;
  written.covError = TooN::makeVector(0.125f, 0.0625f);
  written.normCovError = 0.3;
  written.nearImageBorder = written.found = written.lossScale = true;
  written.sceneLevel = 2;
  written.foundLevel = 3;
  written.interestPoint.coordsPixel = {12.0f, 34.0f};
  written.modelPointIndex = 17;
  written.isVisible = written.isSelectedForTracking = written.isInlier = true;
  written.inlierCount = 5;
  written.outlierCount = 1;
  // The six scores are 1 to 6 and are checked together below through their sum, 21; one that came
  // back as 0 would lower it.
  written.scoreStrength = 1.0;
  written.scoreCloseToBoundary = 2.0;
  written.scoreTrackingCount = 3.0;
  written.scoreTracking = 4.0;
  written.scoreDistribution = 5.0;
  written.scoreReprojError = 6.0;
  written.trackingCount = 11;
  written.trackingRegressionCount = 2;
  written.trackingConfidence = 0.9;
  // Filled only to show that it does not survive: the receiver's buffer is empty after reading.
  written.patchBuffer.assign(16, 1);

  VariantMap record;
  SerializerCache cache;
  written.serialize(record, cache);
  // Equals the number of fields set above without patchBuffer. A new persisted field changes this
  // count and needs a value and a check here too.
  EXPECT_EQ(record.size(), 32u);

  TrackingPoint read;
  ASSERT_TRUE(map_test::roundTrip(written, read));
  EXPECT_EQ(read.pixProjected, written.pixProjected);
  EXPECT_EQ(read.pixFound, written.pixFound);
  EXPECT_EQ(read.projPt, written.projPt);
  EXPECT_EQ(read.worldPos, written.worldPos);
  EXPECT_EQ(read.prevPos, written.prevPos);
  EXPECT_EQ(read.jacobian(1, 5), 0.25f);
  EXPECT_EQ(read.gradientTemplate.data[13], (std::pair<short, short>{3, -4}));
  EXPECT_EQ(read.subPixPos, written.subPixPos);
  EXPECT_EQ(read.camDerivs(0, 1), 0.5f);
  EXPECT_EQ(read.covError, written.covError);
  // Compared exactly as a double: 0.3 has no exact float form, so passing through a float on the
  // way would make this fail. The same holds for the confidence of 0.9.
  EXPECT_EQ(read.normCovError, 0.3);
  EXPECT_TRUE(read.nearImageBorder && read.found && read.lossScale);
  EXPECT_EQ(read.sceneLevel, 2);
  EXPECT_EQ(read.foundLevel, 3);
  EXPECT_EQ(read.interestPoint.coordsPixel, written.interestPoint.coordsPixel);
  EXPECT_EQ(read.modelPointIndex, 17);
  EXPECT_TRUE(read.isVisible && read.isSelectedForTracking && read.isInlier);
  EXPECT_EQ(read.inlierCount, 5);
  EXPECT_EQ(read.outlierCount, 1);
  EXPECT_EQ(read.scoreStrength + read.scoreCloseToBoundary + read.scoreTrackingCount +
                read.scoreTracking + read.scoreDistribution + read.scoreReprojError,
            21.0);
  EXPECT_EQ(read.trackingCount, 11);
  EXPECT_EQ(read.trackingRegressionCount, 2);
  EXPECT_EQ(read.trackingConfidence, 0.9);
  EXPECT_TRUE(read.patchBuffer.empty());
}

}  // namespace
}  // namespace velmar
