// The edge model built from a mesh, judged against what is known of the mesh: on the box the
// samples and visibility of the hand-made model and its analytic rule; on two boxes one
// behind the other, occlusion; and the meshes and options it must refuse.

#include "engine/map/edge_model_builder.h"

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/map/object_model_test_support.h"

namespace velmar {
namespace {

using object_model_test::BoxObject;

// An axis-aligned box of the half extents round `centre` as 12 triangles, counter-clockwise
// seen from outside, appended to the mesh.
void addBox(Mesh& mesh, const TooN::Vector<3, float>& centre, const TooN::Vector<3, float>& half) {
  const int first = static_cast<int>(mesh.vertices.size());
  for (int index = 0; index < 8; ++index) {
    Vertex vertex;
    for (int axis = 0; axis < 3; ++axis) {
      vertex.position[axis] =
          centre[axis] + (((index >> axis) & 1) != 0 ? half[axis] : -half[axis]);
    }
    mesh.vertices.push_back(vertex);
  }
  // Corner bits (x = 1, y = 2, z = 4) of each face, counter-clockwise from outside.
  const int quads[6][4] = {{1, 3, 7, 5}, {0, 4, 6, 2}, {2, 6, 7, 3},
                           {0, 1, 5, 4}, {4, 5, 7, 6}, {0, 2, 3, 1}};
  for (const auto& quad : quads) {
    for (const auto& corners : {std::array<int, 3>{0, 1, 2}, {0, 2, 3}}) {
      Polygon triangle;
      for (const int corner : corners) triangle.vertexIndices.push_back(first + quad[corner]);
      mesh.faces.push_back(triangle);
    }
  }
}

Mesh boxMesh(float half = 0.1f) {
  Mesh mesh;
  addBox(mesh, TooN::makeVector(0.0f, 0.0f, 0.0f), TooN::makeVector(half, half, half));
  return mesh;
}

// The entry of the table whose camera looks most nearly along `direction`.
const EdgeVisibilityLut::LutEntry& lookingAlong(const EdgeVisibilityLut& table,
                                                const TooN::Vector<3, float>& direction) {
  const EdgeVisibilityLut::LutEntry* best = nullptr;
  float bestCosine = -2.0f;
  for (const EdgeVisibilityLut::LutEntry& entry : table.entries) {
    const float cosine = entry.pose.get_rotation().get_matrix()[2] * direction;
    if (cosine > bestCosine) {
      bestCosine = cosine;
      best = &entry;
    }
  }
  return *best;
}

// On the box of the object-model tests the builder finds the hand-made model: the same 260
// samples (each one of the fixture's, direction and score alike) and, for every viewpoint of
// its table, the analytic rule's bits; the mesh comes along for the renderer.
TEST(EdgeModelBuilderTest, TheBoxGivesTheHandMadeSamplesAndTheAnalyticVisibility) {
  BoxObject box;
  std::string error;
  ASSERT_TRUE(object_model_test::makeBox(box, error)) << error;
  EdgeModel model;
  ASSERT_TRUE(EdgeModelBuilder::build(*box.mesh, {}, model, error)) << error;
  ASSERT_EQ(model.lineCount(), box.samples.size());
  ASSERT_NE(model.mesh, nullptr);
  EXPECT_EQ(model.mesh->faces.size(), box.mesh->faces.size());
  const float radius = model.mesh->meshScale.bSphereRadius;
  EXPECT_NEAR(radius, std::sqrt(0.15 * 0.15 + 0.1 * 0.1 + 0.075 * 0.075), 1e-6);

  // fixtureOf[i]: the fixture's sample at the position of built sample i.
  std::vector<std::size_t> fixtureOf(model.lineCount());
  std::vector<bool> matched(box.samples.size(), false);
  for (std::size_t i = 0; i < model.lineCount(); ++i) {
    const EdgeTrackingPoint& built = *model.lineModel[i];
    EXPECT_EQ(built.modelPointIndex, static_cast<int32_t>(i));
    std::size_t nearest = 0;
    float nearestDistance = std::numeric_limits<float>::max();
    for (std::size_t j = 0; j < box.samples.size(); ++j) {
      const TooN::Vector<3, float> d = built.worldPos - box.samples[j]->worldPos;
      if (std::sqrt(d * d) < nearestDistance) {
        nearestDistance = std::sqrt(d * d);
        nearest = j;
      }
    }
    ASSERT_LT(nearestDistance, 1e-6f) << "sample " << i;
    ASSERT_FALSE(matched[nearest]) << "two samples at one place";
    matched[nearest] = true;
    fixtureOf[i] = nearest;
    const EdgeTrackingPoint& expected = *box.samples[nearest];
    // The same direction up to its sign, 0.01 long; the score is the edge's length.
    EXPECT_NEAR(std::fabs(built.worldLineDirection * expected.worldLineDirection), 1e-4, 1e-9);
    EXPECT_NEAR(built.score, expected.score, 1e-6);
  }

  ASSERT_NE(model.edgeVisibilityLut, nullptr);
  ASSERT_EQ(model.edgeVisibilityLut->entries.size(), 200u);
  for (const EdgeVisibilityLut::LutEntry& entry : model.edgeVisibilityLut->entries) {
    const std::vector<bool> analytic = box.visibleSamples(entry.pose);
    int visible = 0;
    for (std::size_t i = 0; i < entry.bits.size(); ++i) {
      EXPECT_EQ(entry.bits[i] != 0, analytic[fixtureOf[i]]) << "sample " << i;
      visible += entry.bits[i];
    }
    EXPECT_GT(visible, 0);
    // The viewpoints sit at 4 radii from the centre, looking at it.
    const TooN::Vector<3, float> centre =
        -(entry.pose.get_rotation().inverse() * entry.pose.get_translation());
    EXPECT_NEAR(std::sqrt(centre * centre), 4.0f * radius, 1e-4f);
  }
}

// A small box behind a large one, along z: the viewpoint behind the large box sees none of
// the small box's edges, the one on the other side sees the large box's edges round it.
TEST(EdgeModelBuilderTest, AFaceInFrontHidesTheEdgesBehindIt) {
  Mesh mesh;
  addBox(mesh, TooN::makeVector(0.0f, 0.0f, 0.0f), TooN::makeVector(0.05f, 0.05f, 0.05f));
  const std::size_t smallBoxFaces = mesh.faces.size();
  addBox(mesh, TooN::makeVector(0.0f, 0.0f, 0.6f), TooN::makeVector(0.2f, 0.2f, 0.2f));
  EdgeModel model;
  std::string error;
  ASSERT_TRUE(EdgeModelBuilder::build(mesh, {}, model, error)) << error;
  ASSERT_EQ(mesh.faces.size(), 2 * smallBoxFaces);
  const auto onSmallBox = [](const EdgeTrackingPoint& sample) { return sample.worldPos[2] < 0.1f; };
  const auto nearFaceOfLargeBox = [](const EdgeTrackingPoint& sample) {
    return std::fabs(sample.worldPos[2] - 0.4f) < 1e-5f;
  };

  // From +z (looking along -z) the large box stands in front.
  const EdgeVisibilityLut::LutEntry& fromAbove =
      lookingAlong(*model.edgeVisibilityLut, TooN::makeVector(0.0f, 0.0f, -1.0f));
  // From -z the small box stands in front, far too small to hide the large box's near edges.
  const EdgeVisibilityLut::LutEntry& fromBelow =
      lookingAlong(*model.edgeVisibilityLut, TooN::makeVector(0.0f, 0.0f, 1.0f));
  int smallSeenFromBelow = 0;
  for (std::size_t i = 0; i < model.lineCount(); ++i) {
    const EdgeTrackingPoint& sample = *model.lineModel[i];
    if (onSmallBox(sample)) {
      EXPECT_EQ(fromAbove.bits[i], 0) << "sample " << i << " of the small box";
      smallSeenFromBelow += fromBelow.bits[i];
    }
    if (nearFaceOfLargeBox(sample)) {
      EXPECT_EQ(fromBelow.bits[i], 1) << "sample " << i;
    }
  }
  EXPECT_GT(smallSeenFromBelow, 0);
}

// A square sheet has only borders: all four are model edges, seen from either side.
TEST(EdgeModelBuilderTest, ASheetsBordersShowFromBothSides) {
  Mesh mesh;
  for (const auto& corner :
       {std::array<float, 2>{-0.1f, -0.1f}, {0.1f, -0.1f}, {0.1f, 0.1f}, {-0.1f, 0.1f}}) {
    Vertex vertex;
    vertex.position = TooN::makeVector(corner[0], corner[1], 0.0f);
    mesh.vertices.push_back(vertex);
  }
  for (const auto& corners : {std::vector<int>{0, 1, 2}, std::vector<int>{0, 2, 3}}) {
    Polygon triangle;
    triangle.vertexIndices = corners;
    mesh.faces.push_back(triangle);
  }
  EdgeModel model;
  std::string error;
  EdgeModelBuildOptions options;
  options.sampleSpacing = 0.05;
  ASSERT_TRUE(EdgeModelBuilder::build(mesh, options, model, error)) << error;
  EXPECT_EQ(model.lineCount(), 16u);  // 4 borders of 0.2, no diagonal
  for (const TooN::Vector<3, float>& direction :
       {TooN::makeVector(0.0f, 0.0f, 1.0f), TooN::makeVector(0.0f, 0.0f, -1.0f)}) {
    const EdgeVisibilityLut::LutEntry& entry = lookingAlong(*model.edgeVisibilityLut, direction);
    for (const int bit : entry.bits) EXPECT_EQ(bit, 1);
  }
}

// Meshes that make no edge model and options out of range, each refused with its cause.
TEST(EdgeModelBuilderTest, RefusesWhatMakesNoEdgeModel) {
  struct Case {
    const char* name;
    std::function<void(Mesh&, EdgeModelBuildOptions&)> spoil;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no vertices", [](Mesh& m, EdgeModelBuildOptions&) { m.vertices.clear(); }, "no vertices"},
      {"no faces", [](Mesh& m, EdgeModelBuildOptions&) { m.faces.clear(); }, "no faces"},
      {"index outside", [](Mesh& m, EdgeModelBuildOptions&) { m.faces[3].vertexIndices[1] = 8; },
       "face 3 of the mesh names vertex 8 of 8"},
      {"negative index", [](Mesh& m, EdgeModelBuildOptions&) { m.faces[0].vertexIndices[0] = -1; },
       "names vertex -1"},
      {"not finite",
       [](Mesh& m, EdgeModelBuildOptions&) {
         m.vertices[5].position[1] = std::numeric_limits<float>::quiet_NaN();
       },
       "vertex 5 of the mesh is not finite"},
      {"too many corners",
       [](Mesh& m, EdgeModelBuildOptions&) {
         m.faces[0].vertexIndices.assign(Mesh::kMaxFaceCorners + 1, 0);
       },
       "corners, more than 256"},
      {"too many triangles",
       [](Mesh& m, EdgeModelBuildOptions&) {
         for (int copies = 0; copies < 70000; ++copies) m.faces.push_back(m.faces.front());
       },
       "more than 65536 triangles"},
      {"no area",
       [](Mesh& m, EdgeModelBuildOptions&) {
         for (Vertex& vertex : m.vertices) vertex.position[1] = vertex.position[2] = 0.0f;
       },
       "no face of the mesh has an area"},
      {"no sharp edge", [](Mesh&, EdgeModelBuildOptions& o) { o.creaseAngleDegrees = 100.0; },
       "no edge sharper than the crease angle"},
      {"too many samples", [](Mesh&, EdgeModelBuildOptions& o) { o.sampleSpacing = 1e-6; },
       "more than 16384 samples"},
      {"spacing zero", [](Mesh&, EdgeModelBuildOptions& o) { o.sampleSpacing = 0.0; },
       "spacing must be a positive length"},
      {"spacing not finite",
       [](Mesh&, EdgeModelBuildOptions& o) {
         o.sampleSpacing = std::numeric_limits<double>::infinity();
       },
       "spacing must be a positive length"},
      {"crease angle", [](Mesh&, EdgeModelBuildOptions& o) { o.creaseAngleDegrees = 180.0; },
       "crease angle"},
      {"no viewpoint", [](Mesh&, EdgeModelBuildOptions& o) { o.viewpointCount = 0; },
       "viewpoint count"},
      {"viewpoints inside",
       [](Mesh&, EdgeModelBuildOptions& o) { o.viewpointDistanceInRadii = 1.0; },
       "outside the mesh's bounding sphere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mesh mesh = boxMesh();
    EdgeModelBuildOptions options;
    c.spoil(mesh, options);
    EdgeModel model;
    model.lineModel.push_back(std::make_shared<EdgeTrackingPoint>());
    std::string error;
    EXPECT_FALSE(EdgeModelBuilder::build(mesh, options, model, error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(model.lineCount(), 1u);  // untouched
  }
}

// The fit check measures the distance to the nearest face, inside it or past its sides.
TEST(EdgeModelBuilderTest, ShareNearSurfaceCountsPointsWithinTheTolerance) {
  const Mesh mesh = boxMesh();  // half extent 0.1
  struct Case {
    const char* name;
    std::vector<TooN::Vector<3, float>> points;
    double share;
  };
  const std::vector<Case> cases = {
      {"on faces",
       {TooN::makeVector(0.1f, 0.03f, -0.05f), TooN::makeVector(-0.02f, 0.07f, -0.1f)},
       1.0},
      {"just off a face", {TooN::makeVector(0.109f, 0.0f, 0.0f)}, 1.0},
      {"past a corner", {TooN::makeVector(0.106f, 0.106f, 0.106f)}, 1.0},  // 0.0104 away
      {"centre", {TooN::makeVector(0.0f, 0.0f, 0.0f)}, 0.0},
      {"beside a face",
       {TooN::makeVector(0.0f, 0.0f, 0.115f), TooN::makeVector(0.3f, 0.0f, 0.0f)},
       0.0},
      {"half", {TooN::makeVector(0.1f, 0.0f, 0.0f), TooN::makeVector(0.0f, 0.5f, 0.0f)}, 0.5},
      {"none", {}, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(EdgeModelBuilder::shareNearSurface(mesh, c.points, 0.011), c.share) << c.name;
  }
}

}  // namespace
}  // namespace velmar
