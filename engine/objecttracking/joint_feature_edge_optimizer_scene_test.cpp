#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/map/object_model_test_support.h"
#include "engine/objecttracking/edge_pyramid.h"
#include "engine/objecttracking/joint_feature_edge_optimizer.h"
#include "engine/objecttracking/joint_optimizer_test_support.h"
#include "engine/tracking/patch_tracker_test_support.h"

namespace velmar {
namespace {

using namespace joint_optimizer_test;

// The textured box rendered at a known pose over grass; its visible edge samples and feature
// points on its facing sides (true projections plus half a pixel of noise, a fifth of them
// moved 10 to 40 pixels) tracked from a start 3 degrees and 3 % of the distance off, by the
// coarse and fine passes of the hybrid tracker.
class BoxSceneTest : public ::testing::Test {
 protected:
  struct Scene {
    Pose truth;
    std::vector<EdgePyramidLevel> levels;
    std::vector<std::shared_ptr<EdgeTrackingPoint>> edges;
    std::vector<std::shared_ptr<SDTrackingPoint>> features;
  };

  static void SetUpTestSuite() {
    std::string error;
    box_ = std::make_unique<object_model_test::BoxObject>();
    ASSERT_TRUE(object_model_test::makeBox(*box_, error)) << error;
  }
  static void TearDownTestSuite() { box_.reset(); }

  static CameraModel_<float> camera() {
    CameraModel_<float> model;
    model.setFromFieldOfView(640, 480, 60.0f);
    return model;
  }

  // Plain: the box's sides in flat greys over a flat dark background, blurred as a camera
  // lens blurs (the engine's 5 x 5 binomial), so its edges are the only ones in the image.
  static Scene makeScene(const Pose& truth, unsigned seed, bool plain = false) {
    Scene scene;
    scene.truth = truth;
    const CameraModel_<float> cam = camera();
    Layer<unsigned char> image;
    std::string error;
    if (plain) {
      rendered_scene_test::Scene world;
      EXPECT_TRUE(box_->scene(truth, 10.0, world, error)) << error;
      for (std::size_t r = 0; r < world.rectangles.size(); ++r) {
        Layer<unsigned char> flat(2, 2);
        const auto grey = static_cast<unsigned char>(r < 6 ? 90 + 25 * r : 40);
        for (int y = 0; y < 2; ++y) {
          for (int x = 0; x < 2; ++x) flat.row(y)[x] = grey;
        }
        world.rectangles[r].texture = flat;
      }
      const Layer<unsigned char> sharp = rendered_scene_test::render(world, cam, truth, nullptr);
      image = Layer<unsigned char>(sharp.width, sharp.height);
      Layer<unsigned char> source = sharp;
      EXPECT_TRUE(cmp::ComputeEngine::gaussianBlur(source, image));
    } else {
      EXPECT_TRUE(box_->render(cam, truth, image, nullptr, error)) << error;
    }
    const KeyFrame frame = patch_tracker_test::makeKeyFrame(image, cam);
    EdgePyramid pyramid(100.0f);
    // The returned levels share the pyramid's pixel buffers and keep them alive.
    scene.levels = pyramid.build(frame);
    const std::vector<bool> visible = box_->visibleSamples(truth);
    for (std::size_t i = 0; i < box_->samples.size(); ++i) {
      if (!visible[i]) continue;
      auto sample = std::make_shared<EdgeTrackingPoint>(*box_->samples[i]);
      scene.edges.push_back(sample);
    }
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> across(0.05, 0.95);
    std::normal_distribution<float> noise(0.0f, 0.5f / std::sqrt(2.0f));
    std::uniform_real_distribution<float> outlierLength(10.0f, 40.0f);
    std::uniform_real_distribution<float> angle(0.0f, 6.2831853f);
    const Pose objectFromCamera = truth.inverse();
    object_model_test::Vector3d centre;
    for (int i = 0; i < 3; ++i) centre[i] = objectFromCamera.get_translation()[i];
    std::vector<const object_model_test::BoxFace*> facing;
    for (const auto& face : box_->faces) {
      if (face.facesCamera(centre)) facing.push_back(&face);
    }
    for (int i = 0; i < 200 && !facing.empty(); ++i) {
      const object_model_test::BoxFace& face = *facing[static_cast<std::size_t>(i) % facing.size()];
      const object_model_test::Vector3d world =
          face.corners[0] + across(random) * (face.corners[1] - face.corners[0]) +
          across(random) * (face.corners[3] - face.corners[0]);
      const Vector3 point = TooN::makeVector(
          static_cast<float>(world[0]), static_cast<float>(world[1]), static_cast<float>(world[2]));
      TooN::Vector<2, float> pixel =
          project(cam, truth, point) + TooN::makeVector(noise(random), noise(random));
      if (i % 5 == 0) {
        const float a = angle(random);
        pixel += outlierLength(random) * TooN::makeVector(std::cos(a), std::sin(a));
      }
      scene.features.push_back(foundFeature(point, pixel));
    }
    return scene;
  }

  // Fraction of the scene's edge samples that the level-0 search, run at the true pose with
  // the fine pass's range and direction weight, matches within one pixel across their own
  // projected edge (not found counts as missed).
  static double ownEdgeRate(const Scene& scene) {
    std::vector<std::shared_ptr<EdgeTrackingPoint>> samples;
    for (const auto& edge : scene.edges) {
      auto sample = std::make_shared<EdgeTrackingPoint>(*edge);
      if (sample->project(scene.truth, camera())) samples.push_back(sample);
    }
    EdgePyramid::searchEdges(scene.levels, samples, 30.0f, 2.0f * 30.0f * 30.0f, kEdgeLambda, 0);
    std::size_t own = 0;
    for (const auto& sample : samples) {
      const float across = (sample->pixFound - sample->pixProjected) * sample->imageNormal;
      if (sample->found && std::fabs(across) <= 1.0f) ++own;
    }
    return samples.empty() ? 0.0 : static_cast<double>(own) / static_cast<double>(samples.size());
  }

  static std::unique_ptr<object_model_test::BoxObject> box_;
};

std::unique_ptr<object_model_test::BoxObject> BoxSceneTest::box_;

// Features alone must meet their bounds in every scene. With the edges, the brick and cat
// textures give every model edge many parallel image edges near it; the combined run must stay
// close in nearly every scene, and the textured edges-alone figures are only reported. On the
// plain box the edges alone must meet their bounds at the median: a single frame's passes end
// at their first rejected step, which leaves a few scenes short.
// Why the textured edges alone fall short: even at the true pose fewer than half of the
// samples match their own edge. Where the photographs meet the box's edges the gradient turns
// from pixel to pixel, so thinning clears the edge's pixels (its along-edge neighbours turn by
// more than 20 degrees) or leaves them with a direction far from the model's; the search then
// takes a parallel texture edge (brick courses run along the box's edges) a few pixels away,
// and the cost barely rises as the pose moves off the truth. The plain box's samples match
// their own edges, which keeps the search, thinning and projection conventions honest.
TEST_F(BoxSceneTest, TwoPassesOnRenderedBox) {
  struct Case {
    const char* name;
    bool features;
    bool edges;
    bool plain;
    double maxDegrees;  // 0: reported, not checked
    double maxRelativeDistance;
    int minTracked;
    double medianDegrees;  // 0: not checked
    double medianRelativeDistance;
  };
  const Case cases[] = {{"features alone", true, false, false, 0.3, 0.005, 20, 0.0, 0.0},
                        {"features and edges", true, true, false, 1.0, 0.015, 18, 0.0, 0.0},
                        {"edges alone", false, true, false, 0.0, 0.0, 0, 0.0, 0.0},
                        {"edges alone, plain box", false, true, true, 5.0, 0.08, 20, 0.5, 0.01}};
  const std::vector<Pose> viewpoints = object_model_test::randomViewpoints(20, 0.8, 17);
  std::vector<Scene> scenes;
  std::vector<Scene> plainScenes;
  for (std::size_t i = 0; i < viewpoints.size(); ++i) {
    scenes.push_back(makeScene(viewpoints[i], static_cast<unsigned>(100 + i)));
    plainScenes.push_back(makeScene(viewpoints[i], static_cast<unsigned>(100 + i), true));
  }
  double plainOwn = 0.0;
  double texturedOwn = 0.0;
  for (std::size_t i = 0; i < viewpoints.size(); ++i) {
    plainOwn += ownEdgeRate(plainScenes[i]) / static_cast<double>(viewpoints.size());
    texturedOwn += ownEdgeRate(scenes[i]) / static_cast<double>(viewpoints.size());
  }
  EXPECT_GT(plainOwn, 0.95);
  std::printf("samples matched on their own edge at the true pose: plain %.3f, textured %.3f\n",
              plainOwn, texturedOwn);
  for (const Case& c : cases) {
    std::mt19937 random(1);
    std::vector<double> degrees;
    std::vector<double> distances;
    int tracked = 0;
    for (std::size_t i = 0; i < scenes.size(); ++i) {
      const Scene& scene = c.plain ? plainScenes[i] : scenes[i];
      const Pose start = perturbedPose(scene.truth, 3.0, 0.03, random);
      JointFeatureEdgeOptimizer optimizer;
      optimizer.setInput(
          c.features ? scene.features : std::vector<std::shared_ptr<SDTrackingPoint>>{},
          &scene.levels, c.edges ? scene.edges : std::vector<std::shared_ptr<EdgeTrackingPoint>>{},
          camera());
      optimizer.initialize(camera(), start);
      Pose pose = start;
      const bool ok = trackFrame(optimizer, scene.levels, pose);
      const PoseError error = poseError(pose, scene.truth);
      if (c.maxDegrees > 0.0) {
        EXPECT_LT(error.degrees, c.maxDegrees) << c.name << " scene " << i;
        EXPECT_LT(error.relativeDistance, c.maxRelativeDistance) << c.name << " scene " << i;
      }
      tracked += ok ? 1 : 0;
      degrees.push_back(error.degrees);
      distances.push_back(error.relativeDistance);
    }
    EXPECT_GE(tracked, c.minTracked) << c.name;
    std::sort(degrees.begin(), degrees.end());
    std::sort(distances.begin(), distances.end());
    if (c.medianDegrees > 0.0) {
      EXPECT_LT(degrees[degrees.size() / 2], c.medianDegrees) << c.name;
      EXPECT_LT(distances[distances.size() / 2], c.medianRelativeDistance) << c.name;
    }
    std::printf(
        "%s: %d of %zu tracked; degrees median %.3f worst %.3f; distance median %.3f %% "
        "worst %.3f %%\n",
        c.name, tracked, scenes.size(), degrees[degrees.size() / 2], degrees.back(),
        100.0 * distances[distances.size() / 2], 100.0 * distances.back());
  }
}

}  // namespace
}  // namespace velmar
