// The object model end to end on the box object: stored through the zip archives object
// targets use, a viewpoint table and a network judged against the analytic visibility rule,
// and the rule itself checked against the ray-cast box.

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/foundation/serialization/zip_bin_stream.h"
#include "engine/map/edge_model.h"
#include "engine/map/edge_visibility_lut.h"
#include "engine/map/edge_visibility_net.h"
#include "engine/map/map.h"
#include "engine/map/map_guards.h"
#include "engine/map/mesh.h"
#include "engine/map/object_model_test_support.h"

namespace velmar {
namespace {

using namespace object_model_test;
using Pose = TooN::SE3<float>;

// Well outside the box, whose bounding sphere has a radius of about 0.195, so a camera at this
// distance from its centre does not sit inside it.
constexpr double kViewDistance = 1.0;

// The box is built once and shared by the tests of the suite, so a test must treat it as
// read-only: later tests would see a change. Where a sample has to be altered, the test works on a
// copy.
class BoxObjectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Created when the suite starts and owned by the fixture, which deletes it in
    // TearDownTestSuite after the last test.
    box_ = new BoxObject();
    std::string error;
    ASSERT_TRUE(makeBox(*box_, error)) << error;
  }
  static void TearDownTestSuite() {
    delete box_;
    box_ = nullptr;
  }

  // Writes the object into a zip archive of binary entries and reads it back into `read`.
  static void zipRoundTrip(const Serializable& written, Serializable& read,
                           const std::string& name) {
    const std::string path = (std::filesystem::path(::testing::TempDir()) / name).string();
    // The output stream is a temporary that ends with this statement, so it is gone before the
    // input opens the same path.
    const WriteResult result = ZipBinOutputStream(path).writeObject(written);
    // A fatal failure leaves only this helper and the calling test goes on with an unread object,
    // so callers assert sizes or readiness before they index into it.
    ASSERT_TRUE(result) << result.message;
    ZipBinInputStream input(path);
    ASSERT_TRUE(input.isValid());
    input.readObject(read);
    // Checked again because a stream that opened well may still fail while the object is read.
    EXPECT_TRUE(input.isValid());
    std::filesystem::remove(path);
  }

  // The principal point (160, 120) is the middle of the 320 x 240 image. With a focal length of
  // 300, a box of radius 0.195 centred in the view at a distance of about 0.88 stays within some
  // 70 pixels of it.
  static CameraModel_<float> camera() {
    CameraModel_<float> model;
    model.setIntrinsics(320, 240, {300.0f, 300.0f, 160.0f, 120.0f}, 0);
    return model;
  }

  static BoxObject* box_;
};

// A static member that is not inline needs this definition outside the class; it is null until the
// suite is set up.
BoxObject* BoxObjectTest::box_ = nullptr;

// Size and type are asserted before the pixels, since the row loop uses the width and channels of
// the first layer for both. Going row by row leaves out whatever lies between the end of one row
// and the start of the next.
void expectLayersEqual(const Layer<unsigned char>& a, const Layer<unsigned char>& b) {
  ASSERT_EQ(a.width, b.width);
  ASSERT_EQ(a.height, b.height);
  ASSERT_EQ(a.bufferType, b.bufferType);
  for (int y = 0; y < a.height; ++y) {
    ASSERT_TRUE(std::equal(a.row(y), a.row(y) + static_cast<std::ptrdiff_t>(a.width) * a.channels,
                           b.row(y)))
        << "row " << y;
  }
}

TEST_F(BoxObjectTest, TheBoxIsAsDescribed) {
  const Mesh& mesh = *box_->mesh;
  EXPECT_EQ(mesh.vertices.size(), 8u);
  EXPECT_EQ(mesh.faces.size(), 12u);
  ASSERT_EQ(mesh.subMeshes.size(), 2u);
  // A triangle takes 9 position floats and 6 texture floats, so the two sub-meshes draw 8 and 4 of
  // the 12 faces.
  EXPECT_EQ(mesh.subMeshes[0].renderPositions.size(), 8u * 9u);
  EXPECT_EQ(mesh.subMeshes[1].renderTexCoords.size(), 4u * 6u);
  EXPECT_EQ(box_->mesh->textureById(mesh.subMeshes[1].textureId).name, "chelsea");
  EXPECT_EQ(mesh.textures.at(kBrickTextureId).diffuseTexImage.bufferType, BufferType::Rgba);
  EXPECT_FLOAT_EQ(mesh.meshScale.maxCoordValue, 0.15f);
  // The half sizes are 0.15, 0.1 and 0.075. The largest is the greatest coordinate, and the root
  // of their summed squares, about 0.195, is the sphere radius.
  EXPECT_NEAR(mesh.meshScale.bSphereRadius, std::sqrt(0.15 * 0.15 + 0.1 * 0.1 + 0.075 * 0.075),
              1e-6);
  // Every triangle winds outwards: (b - a) x (c - a) points away from the centre.
  for (const SubMeshData& subMesh : mesh.subMeshes) {
    const std::vector<float>& p = subMesh.renderPositions;
    for (std::size_t i = 0; i < p.size(); i += 9) {
      const TooN::Vector<3, float> a = TooN::makeVector(p[i], p[i + 1], p[i + 2]);
      const TooN::Vector<3, float> b = TooN::makeVector(p[i + 3], p[i + 4], p[i + 5]);
      const TooN::Vector<3, float> c = TooN::makeVector(p[i + 6], p[i + 7], p[i + 8]);
      // In TooN, ^ is the cross product and * between two vectors the dot product. a + b + c is
      // three times the centroid of the triangle and serves as the outward direction because the
      // box is centred on the origin.
      EXPECT_GT(((b - a) ^ (c - a)) * (a + b + c), 0.0f) << i;
    }
  }
  // A box has four parallel edges in each of three directions. Lengths of 0.3, 0.2 and 0.15 at
  // 0.01 per sample give 30, 20 and 15 samples, in total 4 x 65 = 260. The direction length
  // checked below is that same 0.01.
  EXPECT_EQ(box_->samples.size(), 4u * (30u + 20u + 15u));
  for (const auto& sample : box_->samples) {
    EXPECT_NEAR(std::sqrt(sample->worldLineDirection * sample->worldLineDirection), 0.01f, 1e-7f);
  }
}

// The analytic rule against the ray-cast box: a sample the rule hides lies behind a face
// nearer to the camera; one it shows is the first surface on its ray. Edges lie on two
// faces' borders, so a handful of grazing rays may go either way.
TEST_F(BoxObjectTest, AnalyticRuleAgreesWithTheRayCastBox) {
  std::string error;
  const std::vector<Pose> poses = randomViewpoints(12, kViewDistance, 21);
  int agreeing = 0;
  int total = 0;
  for (const Pose& pose : poses) {
    rendered_scene_test::Scene scene;
    ASSERT_TRUE(box_->scene(pose, 4.0, scene, error)) << error;
    const std::vector<bool> visible = box_->visibleSamples(pose);
    // The pose maps object to camera coordinates, so the translation of its inverse is the camera
    // centre in object coordinates.
    const Pose objectFromCam = pose.inverse();
    Vector3d centre;
    for (int i = 0; i < 3; ++i) centre[i] = objectFromCam.get_translation()[i];
    for (std::size_t s = 0; s < box_->samples.size(); ++s) {
      Vector3d target;
      for (int i = 0; i < 3; ++i) target[i] = box_->samples[s]->worldPos[i];
      const Vector3d ray = target - centre;
      const double distance = std::sqrt(ray * ray);
      double value = 0.0;
      // The direction has unit length, which makes the hit a distance that can be compared with
      // that of the sample.
      const double hit = scene.cast(centre, ray / distance, value);
      // The sample lies on the surface, so an unblocked ray hits at about the sample's own
      // distance, and 1e-4 absorbs the rounding. A face in front gives a shorter hit.
      const bool seen = hit > distance - 1e-4;
      agreeing += seen == visible[s] ? 1 : 0;
      ++total;
    }
  }
  // 12 poses with 260 samples make 3120 rays. Integer division turns 99 percent of them into 3088,
  // so up to 32 may differ.
  EXPECT_GE(agreeing, total * 99 / 100) << agreeing << " of " << total;
}

TEST_F(BoxObjectTest, RenderedImageShowsTheBoxOverTheBackground) {
  std::string error;
  const Pose pose = lookAtOrigin(TooN::makeVector(0.6, -0.5, 0.4));
  Layer<unsigned char> image;
  Layer<float> depth;
  ASSERT_TRUE(box_->render(camera(), pose, image, &depth, error)) << error;
  ASSERT_EQ(image.width, 320);
  // The camera looks at the origin, so the middle pixel sees the box surface, which lies no more
  // than the sphere radius of 0.195 in front of the centre. That puts the depth between
  // viewDistance - 0.2 and viewDistance, about 0.677 to 0.877.
  const float centreDepth = depth.row(120)[160];
  // Near the image corner, clear of the box, the depth is that of the background, expected about
  // 1.0 behind the object centre.
  const float cornerDepth = depth.row(2)[2];
  const double viewDistance = std::sqrt(0.6 * 0.6 + 0.5 * 0.5 + 0.4 * 0.4);
  EXPECT_GT(centreDepth, viewDistance - 0.2);
  EXPECT_LT(centreDepth, viewDistance);
  EXPECT_NEAR(cornerDepth, viewDistance + 1.0, 0.2);
  // Every sample the rule shows projects onto the box (or its outline) in the depth image.
  int onBox = 0;
  int shown = 0;
  const std::vector<bool> visible = box_->visibleSamples(pose);
  for (std::size_t s = 0; s < box_->samples.size(); ++s) {
    // A copy, because project writes its results into the point and the box is shared between
    // tests.
    EdgeTrackingPoint sample = *box_->samples[s];
    if (!visible[s] || !sample.project(pose, camera())) continue;
    ++shown;
    const int x = static_cast<int>(std::lround(sample.pixProjected[0]));
    const int y = static_cast<int>(std::lround(sample.pixProjected[1]));
    // The samples sit on edges, often on the outline, where rounding to a pixel can land on the
    // background. The smallest depth in the 3 x 3 neighbourhood finds the box if it covers one of
    // these nine pixels.
    float nearest = depth.row(y)[x];
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) nearest = std::min(nearest, depth.row(y + dy)[x + dx]);
    }
    // projPt[2] is the depth of the sample in the camera frame, so it compares directly with the
    // depth image.
    onBox += std::fabs(nearest - sample.projPt[2]) < 0.02f ? 1 : 0;
  }
  // Keeps the equality below from passing on few samples or none.
  EXPECT_GT(shown, 100);
  EXPECT_EQ(onBox, shown);
}

// Values are expected back exactly, so the comparisons use equality. The poses of the viewpoint
// table are the exception and get a tolerance.
TEST_F(BoxObjectTest, ObjectsSurviveTheZipArchive) {
  // The mesh, field by field.
  Mesh mesh;
  zipRoundTrip(*box_->mesh, mesh, "box_mesh.zto");
  const Mesh& written = *box_->mesh;
  ASSERT_EQ(mesh.vertices.size(), written.vertices.size());
  for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
    EXPECT_EQ(mesh.vertices[i].position, written.vertices[i].position);
  }
  ASSERT_EQ(mesh.faces.size(), written.faces.size());
  for (std::size_t i = 0; i < mesh.faces.size(); ++i) {
    EXPECT_EQ(mesh.faces[i].vertexIndices, written.faces[i].vertexIndices);
    EXPECT_EQ(mesh.faces[i].texCoordIndices, written.faces[i].texCoordIndices);
    EXPECT_EQ(mesh.faces[i].subMeshIdx, written.faces[i].subMeshIdx);
  }
  ASSERT_EQ(mesh.textures.size(), written.textures.size());
  for (const auto& [id, texture] : written.textures) {
    SCOPED_TRACE(id);
    const Texture& read = mesh.textures.at(id);
    EXPECT_EQ(read.name, texture.name);
    expectLayersEqual(read.diffuseTexImage, texture.diffuseTexImage);
    EXPECT_EQ(read.specularTexImage.width, 0);
    EXPECT_EQ(read.diffuseReflectivity, texture.diffuseReflectivity);
  }
  EXPECT_EQ(mesh.rawLines, written.rawLines);
  EXPECT_EQ(mesh.individualPoints, written.individualPoints);
  ASSERT_EQ(mesh.subMeshes.size(), written.subMeshes.size());
  for (std::size_t i = 0; i < mesh.subMeshes.size(); ++i) {
    EXPECT_EQ(mesh.subMeshes[i].faceIndices, written.subMeshes[i].faceIndices);
    EXPECT_EQ(mesh.subMeshes[i].indivTexCoords, written.subMeshes[i].indivTexCoords);
    EXPECT_EQ(mesh.subMeshes[i].textureId, written.subMeshes[i].textureId);
    // The render buffers are rebuilt when a mesh is read, so equality here covers the rebuild as
    // well as the stored faces.
    EXPECT_EQ(mesh.subMeshes[i].renderPositions, written.subMeshes[i].renderPositions);
    EXPECT_EQ(mesh.subMeshes[i].renderTexCoords, written.subMeshes[i].renderTexCoords);
  }
  const MeshScale& a = mesh.meshScale;
  const MeshScale& b = written.meshScale;
  EXPECT_TRUE(a.xMin == b.xMin && a.xMax == b.xMax && a.yMin == b.yMin && a.yMax == b.yMax &&
              a.zMin == b.zMin && a.zMax == b.zMax && a.maxCoordValue == b.maxCoordValue &&
              a.bSphereCenter == b.bSphereCenter && a.bSphereRadius == b.bSphereRadius);

  // The edge samples, as the edge model stores them.
  EdgeModel model;
  model.lineModel = box_->samples;
  EdgeModel readModel;
  zipRoundTrip(model, readModel, "box_edges.zto");
  ASSERT_EQ(readModel.lineModel.size(), model.lineModel.size());
  for (std::size_t i = 0; i < model.lineModel.size(); ++i) {
    const EdgeTrackingPoint& w = *model.lineModel[i];
    const EdgeTrackingPoint& r = *readModel.lineModel[i];
    EXPECT_EQ(r.worldPos, w.worldPos);
    EXPECT_EQ(r.worldLineDirection, w.worldLineDirection);
    EXPECT_EQ(r.score, w.score);
    EXPECT_EQ(r.modelPointIndex, w.modelPointIndex);
  }

  // The viewpoint table, entry by entry in its order.
  const EdgeVisibilityLut table = analyticTable(*box_, sphereViewpoints(100, kViewDistance));
  EdgeVisibilityLut readTable;
  zipRoundTrip(table, readTable, "box_table.zto");
  ASSERT_EQ(readTable.entries.size(), table.entries.size());
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    // The relative pose of the read and the written entry is the identity when they agree, and its
    // logarithm is then a vector of six zeros. One norm so bounds the rotation and the translation
    // error together.
    const TooN::Vector<6, float> difference =
        (readTable.entries[i].pose * table.entries[i].pose.inverse()).ln();
    EXPECT_LT(std::sqrt(difference * difference), 1e-6f) << i;
    EXPECT_EQ(readTable.entries[i].bits, table.entries[i].bits) << i;
  }
}

TEST_F(BoxObjectTest, ViewpointTableAgreesWithTheAnalyticRule) {
  // 200 poses come back for 100 requested: neighbours 2k and 2k + 1 form a mirror pair, which the
  // i % 2 test below relies on.
  const std::vector<Pose> viewpoints = sphereViewpoints(100, kViewDistance);
  ASSERT_EQ(viewpoints.size(), 200u);
  const EdgeVisibilityLut table = analyticTable(*box_, viewpoints);
  // The lookup table must keep one entry per viewpoint; entries merged under a common key would
  // make it shorter.
  ASSERT_EQ(table.table().size(), 200u);

  // Every sampled viewpoint gets its own bits, mirror pairs included: many of them have
  // equal norms, and a table keyed by the norm would answer one side with the other's bits.
  int equalNormPairs = 0;
  int differingPairs = 0;
  for (std::size_t i = 0; i < viewpoints.size(); ++i) {
    std::vector<bool> bits;
    table.lookup(viewpoints[i], bits);
    EXPECT_EQ(bits, box_->visibleSamples(viewpoints[i])) << "viewpoint " << i;
    if (i % 2 == 1) {
      // Exact float equality is intended, because only norms that are fully equal would collide as
      // keys.
      equalNormPairs += EdgeVisibilityLut::poseLogNorm(viewpoints[i]) ==
                                EdgeVisibilityLut::poseLogNorm(viewpoints[i - 1])
                            ? 1
                            : 0;
      differingPairs +=
          box_->visibleSamples(viewpoints[i]) != box_->visibleSamples(viewpoints[i - 1]) ? 1 : 0;
    }
  }
  // Of 100 pairs at least 51 share a norm and at least 51 differ in their bits, so at least 2 do
  // both. Those are the pairs that a norm key would answer wrongly.
  EXPECT_GT(equalNormPairs, 50);
  EXPECT_GT(differingPairs, 50);

  // Poses between the viewpoints: the bits of the nearest one agree with the rule on most
  // edges.
  const std::vector<Pose> queries = randomViewpoints(100, kViewDistance, 7);
  std::size_t agreeing = 0;
  std::size_t total = 0;
  for (const Pose& query : queries) {
    std::vector<bool> bits;
    table.lookup(query, bits);
    const std::vector<bool> truth = box_->visibleSamples(query);
    ASSERT_EQ(bits.size(), truth.size());
    for (std::size_t s = 0; s < bits.size(); ++s) agreeing += bits[s] == truth[s] ? 1 : 0;
    total += bits.size();
  }
  // 100 queries of 260 samples give 26000 bits, of which up to 2600 may differ from the rule.
  const double agreement = static_cast<double>(agreeing) / static_cast<double>(total);
  // Puts the measured share into the test report, where a decline can be seen while the threshold
  // still holds.
  RecordProperty("agreement", std::to_string(agreement));
  EXPECT_GE(agreement, 0.90);

  // The table follows a moved and rescaled model.
  const Pose move(TooN::SO3<float>(TooN::makeVector(0.1f, 0.7f, -0.2f)),
                  TooN::makeVector(0.3f, -0.1f, 0.2f));
  EdgeVisibilityLut moved = table;
  // The order matters: move first, then scale. Scaling first would leave the translation of the
  // move undoubled, and the query built below would no longer match the table.
  moved.transform(move);
  moved.scale(2.0);
  // The odd step alternates between the two sides of the mirror pairs and visits 29 viewpoints, 0
  // to 196.
  for (std::size_t i = 0; i < viewpoints.size(); i += 7) {
    // Undoing the move before applying the old pose gives the camera that sees the moved model as
    // the old one saw the original.
    const Pose relative = viewpoints[i] * move.inverse();
    std::vector<bool> bits;
    // Scaling by 2 doubles distances and leaves directions alone, so only the translation changes.
    moved.lookup(Pose(relative.get_rotation(), 2.0f * relative.get_translation()), bits);
    EXPECT_EQ(bits, box_->visibleSamples(viewpoints[i])) << "viewpoint " << i;
  }
}

TEST_F(BoxObjectTest, NetworkPredictsIdenticallyAfterTheZipArchive) {
  const int edges = static_cast<int>(box_->samples.size());
  EdgeVisibilityNet written;
  // Seven inputs, matching the seven normalization entries below, and one output per edge sample.
  written.network = seededNetwork({7, 32, 32, edges}, 17);
  written.numOutputFlags = edges;
  written.normalizationMean = {0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 50.0f};
  written.normalizationStddev = {0.5f, 0.5f, 0.5f, 1.5f, 1.5f, 1.5f, 10.0f};
  // Scaled before storing, so the archive has to carry the effect of the scaling. The query poses
  // move out by the same factor of 1.5.
  written.scale(1.5);

  EdgeVisibilityNet read;
  zipRoundTrip(written, read, "box_net.zto");
  ASSERT_TRUE(read.canPredict());
  const std::vector<Pose> poses = randomViewpoints(20, kViewDistance * 1.5, 3);
  int setBits = 0;
  for (const Pose& pose : poses) {
    std::vector<bool> before;
    std::vector<bool> after;
    // Set on both sides so that the predictions rest on one value, whether or not the record
    // carries it.
    written.fieldOfView = read.fieldOfView = 60.0f;
    written.predict(pose, before);
    read.predict(pose, after);
    ASSERT_EQ(before.size(), static_cast<std::size_t>(edges));
    EXPECT_EQ(after, before);
    setBits += static_cast<int>(std::count(before.begin(), before.end(), true));
  }
  // Both kinds of bit occur, so the comparison means something.
  EXPECT_GT(setBits, 0);
  // 20 poses of 260 bits make 5200, so a smaller count means that at least one bit is clear.
  EXPECT_LT(setBits, 20 * edges);
}

TEST_F(BoxObjectTest, AMapCarriesEveryPartOfItsEdgeModel) {
  const int edges = static_cast<int>(box_->samples.size());
  auto model = std::make_shared<EdgeModel>();
  for (const auto& sample : box_->samples) {
    // Copies the points instead of sharing them, so that a change to this model cannot reach the
    // points of the suite's box.
    model->lineModel.push_back(std::make_shared<EdgeTrackingPoint>(*sample));
  }
  // Has to follow the points, from which the scale compared further down is derived.
  model->updateScale();
  model->mesh = std::make_shared<Mesh>(*box_->mesh);
  model->edgeVisibilityLut = std::make_shared<EdgeVisibilityLut>(
      analyticTable(*box_, sphereViewpoints(20, kViewDistance)));
  model->edgeVisibilityNet = std::make_shared<EdgeVisibilityNet>();
  model->edgeVisibilityNet->network = seededNetwork({7, 16, edges}, 3);
  model->edgeVisibilityNet->numOutputFlags = edges;
  model->edgeVisibilityNet->normalizationMean = {0, 0, 1, 0, 0, 0, 50};
  model->edgeVisibilityNet->normalizationStddev = {0.5f, 0.5f, 0.5f, 1.5f, 1.5f, 1.5f, 10};
  auto mask = std::make_shared<Layer<bool>>(8, 4, nullptr, 0);
  for (int y = 0; y < 4; ++y) {
    // A diagonal pattern of period 3: row 0 sets x = 0, 3, 6 and row 1 sets x = 2, 5. Neighbouring
    // rows differ, so a shift by one row or column would show.
    for (int x = 0; x < 8; ++x) mask->row(y)[x] = (x + y) % 3 == 0;
  }
  // One mask stands under two ids, so reading has to bring back a single shared layer, which is
  // checked below by comparing pointers.
  model->texIgnoreMap = {{kBrickTextureId, mask}, {kCatTextureId, mask}};

  // A map stored in the unified coordinates reads back as it was; one stored without them is
  // moved into them on reading, and every part of the edge model moves with it.
  for (const bool unified : {true, false}) {
    SCOPED_TRACE(unified ? "unified coordinates" : "moved into unified coordinates");
    // The expected motion is the identity for a map stored in unified coordinates, so one set of
    // checks serves both passes.
    const Pose moved = unified ? Pose() : Map::unifiedCoordinateTransform();
    Map written;
    written.setEdgeModel(model);
    written.setUseUnifiedCoordSystem(unified);
    Map read;
    zipRoundTrip(written, read, "box_map.zto");
    // The guard is taken before edgeModel() is called and held to the end of the pass, since the
    // reference below points into the map.
    MapReader reader(read);
    const std::shared_ptr<EdgeModel>& copy = read.edgeModel();
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->lineCount(), model->lineCount());
    for (std::size_t i = 0; i < model->lineCount(); ++i) {
      const TooN::Vector<3, float> position = moved * model->lineModel[i]->worldPos;
      // A direction has no position, so it takes the rotation alone, while the point above takes
      // the whole pose.
      const TooN::Vector<3, float> direction =
          moved.get_rotation() * model->lineModel[i]->worldLineDirection;
      for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(copy->lineModel[i]->worldPos[k], position[k], 1e-6f) << i;
        EXPECT_NEAR(copy->lineModel[i]->worldLineDirection[k], direction[k], 1e-6f) << i;
      }
    }
    // A rigid move keeps distances, so the radius of the unmoved model is the expected one in both
    // passes.
    EXPECT_NEAR(copy->scale().boundingSphereRadius, model->scale().boundingSphereRadius, 1e-6f);
    ASSERT_NE(copy->mesh, nullptr);
    ASSERT_EQ(copy->mesh->vertices.size(), model->mesh->vertices.size());
    for (std::size_t i = 0; i < model->mesh->vertices.size(); ++i) {
      const TooN::Vector<3, float> vertex = moved * model->mesh->vertices[i].position;
      for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(copy->mesh->vertices[i].position[k], vertex[k], 1e-6f) << i;
      }
    }
    ASSERT_EQ(copy->mesh->textures.size(), model->mesh->textures.size());
    expectLayersEqual(copy->mesh->textures.at(kBrickTextureId).diffuseTexImage,
                      model->mesh->textures.at(kBrickTextureId).diffuseTexImage);
    ASSERT_NE(copy->edgeVisibilityLut, nullptr);
    ASSERT_EQ(copy->edgeVisibilityLut->entries.size(), model->edgeVisibilityLut->entries.size());
    ASSERT_NE(copy->edgeVisibilityNet, nullptr);
    ASSERT_TRUE(copy->edgeVisibilityNet->canPredict());
    ASSERT_EQ(copy->texIgnoreMap.size(), 2u);
    // Compares the shared pointers, not the pixels: two separate layers of equal content would
    // fail.
    EXPECT_EQ(copy->texIgnoreMap.at(kBrickTextureId), copy->texIgnoreMap.at(kCatTextureId));
    for (int y = 0; y < 4; ++y) {
      EXPECT_TRUE(std::equal(mask->row(y), mask->row(y) + 8,
                             copy->texIgnoreMap.at(kBrickTextureId)->row(y)));
    }
    // The table gives the same verdicts for the same camera; the network too where nothing
    // moved (after a move its features may round differently near the threshold).
    for (const Pose& pose : randomViewpoints(5, kViewDistance, 9)) {
      std::vector<bool> before, after;
      model->edgeVisibilityLut->lookup(pose, before);
      // The inverse move takes the copy's coordinates back to the original ones before the pose
      // applies, so both tables are asked about the same view.
      copy->edgeVisibilityLut->lookup(pose * moved.inverse(), after);
      EXPECT_EQ(after, before);
      if (!unified) continue;
      model->edgeVisibilityNet->predict(pose, before);
      copy->edgeVisibilityNet->predict(pose, after);
      EXPECT_EQ(after, before);
    }
  }
}

}  // namespace
}  // namespace velmar
