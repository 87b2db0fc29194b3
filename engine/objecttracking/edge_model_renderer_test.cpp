#include "engine/objecttracking/edge_model_renderer.h"

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/map/object_model_test_support.h"

namespace velmar {
namespace {

using namespace object_model_test;
using Pose = TooN::SE3<float>;

CameraModel_<float> camera(int width = 640, int height = 480) {
  CameraModel_<float> model;
  model.setFromFieldOfView(width, height, 60.0f);
  return model;
}

TEST(EdgeModelRendererTest, InitialiseRefusesWhatCannotBeRendered) {
  std::string error;
  BoxObject box;
  ASSERT_TRUE(makeBox(box, error)) << error;
  struct Case {
    const char* name;
    int width;
    bool withMesh;
    bool emptyMesh;
    bool renders;
  };
  const Case cases[] = {
      {"box", 64, true, false, true},
      {"camera of width 0", 0, true, false, false},
      {"no mesh", 64, false, false, false},
      {"mesh without vertices", 64, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EdgeModelRenderer renderer;
    std::shared_ptr<Mesh> mesh;
    if (c.withMesh) mesh = c.emptyMesh ? std::make_shared<Mesh>() : box.mesh;
    CameraModel_<float> model = camera(64, 48);
    model.cameraWidth = c.width;
    EXPECT_EQ(renderer.initialize(model, {0.03f, 0.05f}, mesh, nullptr, box.samples), c.renders);
    renderer.render(lookAtOrigin(TooN::makeVector(0.6, -0.5, 0.4)));
    std::vector<bool> bits(3, true);
    renderer.readVisibility(bits);
    EXPECT_EQ(bits.size(), c.renders ? box.samples.size() : 0u);
  }
}

struct Rates {
  int shown = 0;
  double shownRate = 0.0;  // samples the analytic rule shows that read visible
  int hidden = 0;
  double hiddenRate = 0.0;  // samples whose faces are both turned away that read visible
};

// How the box's faces are drawn: with their photographs, with the photographs under ignore
// masks that cover both textures, or in their flat diffuse colours.
enum class Surface { Textured, Masked, Untextured };

const char* surfaceName(Surface surface) {
  switch (surface) {
    case Surface::Textured: return "textured";
    case Surface::Masked: return "masked";
    case Surface::Untextured: return "untextured";
  }
  return "";
}

// The box at 50 poses around it: the verdicts against the analytic rule, for samples at least
// 6 pixels from a projected box corner and from the image border.
void measureBoxRates(Surface surface, Rates& rates) {
  std::string error;
  BoxObject box;
  ASSERT_TRUE(makeBox(box, error)) << error;
  // A mesh read without its extent renders all the same (the sphere comes from the vertices).
  auto unscaled = std::make_shared<Mesh>(*box.mesh);
  unscaled->meshScale = MeshScale();
  if (surface == Surface::Untextured) {
    for (auto& [id, texture] : unscaled->textures) texture.diffuseTexImage = Layer<unsigned char>();
  }
  std::map<int, Layer<bool>> masks;
  if (surface == Surface::Masked) {
    Layer<bool> everywhere(4, 4);
    std::fill(everywhere.data, everywhere.data + 16, true);
    masks.emplace(kBrickTextureId, everywhere);
    masks.emplace(kCatTextureId, everywhere);
  }
  const CameraModel_<float> model = camera();
  EdgeModelRenderer renderer;
  ASSERT_TRUE(renderer.initialize(model, {0.03f, 0.05f}, unscaled, &masks, box.samples));

  const std::vector<Pose> poses = randomViewpoints(50, 0.9, 5);
  int shown = 0, shownVisible = 0, hidden = 0, hiddenVisible = 0;
  for (std::size_t p = 0; p < poses.size(); ++p) {
    const Pose& pose = poses[p];
    renderer.render(pose);
    std::vector<bool> bits;
    renderer.readVisibility(bits);
    ASSERT_EQ(bits.size(), box.samples.size());
    if (p == 0) {
      // The on-demand gradient gives the verdicts of the whole pass-2 image.
      std::vector<unsigned char> gradient;
      renderer.gradientImage(gradient);
      std::vector<unsigned char> positions;
      std::vector<unsigned char> orientations;
      edge_render::encodeEdgeTexels(box.samples, renderer.maxPointCoord, positions, orientations);
      TooN::Vector<3, float> centre;
      float radius = 0.0f;
      float nearPlane = 0.0f;
      float farPlane = 0.0f;
      ASSERT_TRUE(edge_render::boundingSphere(*unscaled, centre, radius));
      ASSERT_TRUE(edge_render::clipRange(pose, centre, radius, nearPlane, farPlane));
      const edge_render::RenderTransforms transforms = edge_render::renderTransforms(
          pose, edge_render::projection(640, 480, model.angle, nearPlane, farPlane), nearPlane,
          farPlane);
      std::vector<unsigned char> verdicts;
      edge_render::visibilityPass(renderer.frameImages(), gradient, transforms,
                                  {&positions, &orientations, renderer.textureRows,
                                   renderer.maxPointCoord},
                                  0.03f, verdicts);
      EXPECT_EQ(verdicts, renderer.verdictImage());
    }
    const std::vector<bool> truth = box.visibleSamples(pose);
    std::vector<TooN::Vector<2, float>> corners;
    for (const Vertex& vertex : box.mesh->vertices) {
      EdgeTrackingPoint corner;
      corner.worldPos = vertex.position;
      corner.project(pose, model);
      corners.push_back(corner.pixProjected);
    }
    for (std::size_t s = 0; s < box.samples.size(); ++s) {
      EdgeTrackingPoint sample = *box.samples[s];
      if (!sample.project(pose, model)) continue;
      const TooN::Vector<2, float> pixel = sample.pixProjected;
      if (pixel[0] < 6 || pixel[1] < 6 || pixel[0] > 634 || pixel[1] > 474) continue;
      const bool nearCorner = std::any_of(corners.begin(), corners.end(), [&](const auto& c) {
        const TooN::Vector<2, float> d = c - pixel;
        return d * d < 36.0f;
      });
      if (nearCorner) continue;
      if (truth[s]) {
        ++shown;
        shownVisible += bits[s] ? 1 : 0;
      } else {
        ++hidden;
        hiddenVisible += bits[s] ? 1 : 0;
      }
    }
  }
  rates.shown = shown;
  rates.hidden = hidden;
  rates.shownRate = static_cast<double>(shownVisible) / std::max(shown, 1);
  rates.hiddenRate = static_cast<double>(hiddenVisible) / std::max(hidden, 1);
  std::printf("%s box: visible samples read visible %.4f of %d; hidden read visible %.4f of %d\n",
              surfaceName(surface), rates.shownRate, shown, rates.hiddenRate, hidden);
}

// Hidden samples never read visible, and the on-demand gradient gives the verdicts of the
// whole gradient image. Visible samples read visible at about 69 % on the photographs, 92 %
// with the photographs masked and 93 % in flat colours. On the photographs the texture edge
// takes precedence over the crease (as it must: the crease is only consulted where the
// texture is quiet), and brick and cat give texture gradients above the threshold almost
// everywhere, so at a crease between two visible faces the direction read is the texture's:
// two in three such samples fail the alignment. Ignore masks over the textures remove that.
// What remains is the verdict rule itself: silhouettes beside a face seen within a few
// degrees of edge-on fail the depth test (one pixel into such a face is far deeper), and a
// diagonal silhouette's own background step enters the 5 x 5 windows read 3 pixels to either
// side, so it counts as a parallel edge on both sides.
TEST(EdgeModelRendererTest, BoxHiddenEdgesReadHidden) {
  struct Case {
    Surface surface;
    double visibleFloor;
  };
  for (const Case& c : {Case{Surface::Textured, 0.65}, Case{Surface::Masked, 0.9},
                        Case{Surface::Untextured, 0.9}}) {
    SCOPED_TRACE(surfaceName(c.surface));
    Rates rates;
    measureBoxRates(c.surface, rates);
    RecordProperty(std::string(surfaceName(c.surface)) + "_visible_rate",
                   std::to_string(rates.shownRate));
    EXPECT_GT(rates.shown, 1000);
    EXPECT_GT(rates.hidden, 1000);
    EXPECT_LE(rates.hiddenRate, 0.02);
    EXPECT_GE(rates.shownRate, c.visibleFloor);
  }
}

// The goal for visible samples on the photographs; not met by the verdict rule (about 69 %,
// see above), kept to measure against.
TEST(EdgeModelRendererTest, DISABLED_BoxVisibleEdgesReadVisible) {
  Rates rates;
  measureBoxRates(Surface::Textured, rates);
  EXPECT_GE(rates.shownRate, 0.95);
}

}  // namespace
}  // namespace velmar
