// End to end on rendered scenes: every frame goes through processFrame as the tracker manager
// hands it over, and the start is compared with the truth of the renderer.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/initialization/initializer_factory.h"
#include "engine/initialization/instant_initializer.h"
#include "engine/initialization/rendered_scene_test_support.h"
#include "engine/initialization/slam_descriptor_initializer.h"

namespace velmar {
namespace {

using rendered_scene_test::Scene;
using rendered_scene_test::Vector3d;
using TooN::makeVector;

CameraModel vgaCamera() {
  CameraModel camera;
  camera.setIntrinsics(640, 480, {500.0f, 500.0f, 319.5f, 239.5f}, 0);
  return camera;
}

// World y points down. A floor at y = 1.2, a back wall at z = 3.5 and a box on the floor.
bool roomScene(Scene& scene, bool floorOnly, std::string& error) {
  if (!scene.add("gravel.png", makeVector(-3.0, 1.2, 0.8), makeVector(6.0, 0.0, 0.0),
                 makeVector(0.0, 0.0, 3.2), error)) {
    return false;
  }
  if (floorOnly) return true;
  return scene.add("brick.png", makeVector(-3.0, -2.0, 3.5), makeVector(3.0, 0.0, 0.0),
                   makeVector(0.0, 3.2, 0.0), error) &&
         scene.add("motorcycle_left.png", makeVector(0.0, -2.0, 3.5), makeVector(3.0, 0.0, 0.0),
                   makeVector(0.0, 3.2, 0.0), error) &&
         scene.add("astronaut.png", makeVector(-0.5, 0.4, 2.3), makeVector(0.8, 0.0, 0.0),
                   makeVector(0.0, 0.8, 0.0), error) &&
         scene.add("coffee.png", makeVector(-0.5, 0.4, 2.3), makeVector(0.8, 0.0, 0.0),
                   makeVector(0.0, 0.0, 0.8), error) &&
         scene.add("chelsea.png", makeVector(0.3, 0.4, 2.3), makeVector(0.0, 0.0, 0.8),
                   makeVector(0.0, 0.8, 0.0), error);
}

rendered_scene_test::PreparedFrame renderFrame(const Scene& scene, const CameraModel& camera,
                                               const TooN::SE3<float>& pose, std::mt19937& rng) {
  Layer<float> depth;
  Layer<unsigned char> image = rendered_scene_test::render(scene, camera, pose, &depth);
  rendered_scene_test::RenderEffects effects;
  effects.noiseSigma = 1.0;
  effects.blur = true;
  rendered_scene_test::applyEffects(image, effects, rng);
  return rendered_scene_test::prepareFrame(image, camera, pose, std::move(depth));
}

struct RunResult {
  int startFrame = -1;
  std::shared_ptr<SlamDescriptorInitializer> initializer;
  rendered_scene_test::PreparedFrame reference;
  rendered_scene_test::PreparedFrame current;
};

// Frames along the path from s = 0 to 1 in `frames` steps, each through processFrame, until
// the start; the reference is the frame the initialiser took.
RunResult runPath(const Scene& scene, const std::vector<TooN::SE3<float>>& poses) {
  RunResult run;
  const CameraModel camera = vgaCamera();
  std::shared_ptr<Initializer> created = createInitializer(10, 1, "room", true, nullptr);
  created->restart();
  created->cancel();
  run.initializer = std::dynamic_pointer_cast<SlamDescriptorInitializer>(created);
  std::mt19937 rng(7);
  engineRandomEngine().seed(11);
  std::vector<rendered_scene_test::PreparedFrame> frames;
  for (std::size_t i = 0; i < poses.size(); ++i) {
    frames.push_back(renderFrame(scene, camera, poses[i], rng));
    const int32_t state = run.initializer->processFrame(frames.back().keyFrame);
    if (state == Initializer::kInitialized) {
      run.startFrame = static_cast<int>(i);
      run.current = frames.back();
      for (const auto& frame : frames) {
        if (frame.keyFrame == run.initializer->initResult().firstKeyFrame) run.reference = frame;
      }
      break;
    }
  }
  return run;
}

std::vector<TooN::SE3<float>> sidewaysPath(int frames, double baseline) {
  std::vector<TooN::SE3<float>> poses;
  for (int i = 0; i < frames; ++i) {
    const double s = static_cast<double>(i) / (frames - 1);
    poses.push_back(rendered_scene_test::pathPose(
        makeVector(-baseline / 2, 0.0, 0.0), makeVector(baseline / 2, -0.02, 0.03),
        makeVector(0.0, 0.5, 3.0), makeVector(0.05, 0.5, 3.0), s, makeVector(0.0, 1.0, 0.0)));
  }
  return poses;
}

TEST(RenderedStartTest, TwoViewStartOfARoom) {
  Scene scene;
  std::string error;
  ASSERT_TRUE(roomScene(scene, false, error)) << error;
  const RunResult run = runPath(scene, sidewaysPath(30, 0.3));
  ASSERT_GE(run.startFrame, 0) << "no start within 30 frames";
  const InitResult& result = run.initializer->initResult();
  EXPECT_EQ(result.mode, kInitTwoView);
  ASSERT_NE(run.reference.keyFrame.get(), nullptr);

  const TooN::SE3<float> truth = run.current.truePose * run.reference.truePose.inverse();
  const TooN::Vector<3, float> ln =
      (result.pose.get_rotation() * truth.get_rotation().inverse()).ln();
  const double rotationError = std::sqrt(ln * ln) * 180.0 / std::numbers::pi;
  const double directionError = rendered_scene_test::angleBetweenDeg(
      result.pose.get_translation(), truth.get_translation());
  RecordProperty("startFrame", run.startFrame);
  RecordProperty("rotationErrorDeg", std::to_string(rotationError));
  RecordProperty("directionErrorDeg", std::to_string(directionError));
  EXPECT_LT(rotationError, 0.5);
  EXPECT_LT(directionError, 3.0);
  EXPECT_GT(result.parallax, 1.7f);
  EXPECT_GT(result.inlierCount, 50);

  // Depths: the reference camera is the start's world, so a point's truth is the rendered
  // depth along its reference pixel's ray. At an occlusion edge the feature may belong to
  // either side: the nearer of the 3 x 3 neighbourhood's depths is its truth.
  std::vector<double> estimated;
  std::vector<std::vector<double>> candidates;
  const Layer<float>& depth = run.reference.depth;
  for (const InitPoint& point : result.points) {
    if (!point.inlier) continue;
    estimated.push_back(point.point[2]);
    std::vector<double> around;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const int x = std::clamp(point.refPixel.x + dx, 0, depth.width - 1);
        const int y = std::clamp(point.refPixel.y + dy, 0, depth.height - 1);
        around.push_back(depth.row(y)[x]);
      }
    }
    candidates.push_back(around);
  }
  ASSERT_GT(estimated.size(), 50u);
  std::vector<double> ratios;
  for (std::size_t i = 0; i < estimated.size(); ++i) ratios.push_back(candidates[i][4] / estimated[i]);
  std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2),
                   ratios.end());
  const double scale = ratios[ratios.size() / 2];
  std::vector<double> errors;
  for (std::size_t i = 0; i < estimated.size(); ++i) {
    const double z = scale * estimated[i];
    double best = std::numeric_limits<double>::infinity();
    for (double truthDepth : candidates[i]) {
      best = std::min(best, std::fabs(z - truthDepth) / truthDepth);
    }
    errors.push_back(best);
  }
  std::sort(errors.begin(), errors.end());
  const double median = errors[errors.size() / 2];
  const double ninetieth = errors[errors.size() * 9 / 10];
  RecordProperty("medianDepthError", std::to_string(median));
  RecordProperty("depthError90", std::to_string(ninetieth));
  RecordProperty("maxDepthError", std::to_string(errors.back()));
  // Pixel positions are whole pixels (coarse levels coarser still) and a start comes at about
  // 2 degrees of parallax, where one pixel is several percent of depth: these bounds are what
  // that allows, not the 1 % median and 3 % for every point one would like.
  EXPECT_LT(median, 0.04);
  EXPECT_LT(ninetieth, 0.15);
}

TEST(RenderedStartTest, AFloorStartsFromThePlanarHypothesis) {
  Scene scene;
  std::string error;
  ASSERT_TRUE(roomScene(scene, true, error)) << error;
  std::vector<TooN::SE3<float>> poses;
  for (int i = 0; i < 30; ++i) {
    const double s = i / 29.0;
    poses.push_back(rendered_scene_test::pathPose(
        makeVector(-0.15, -0.3, 0.0), makeVector(0.15, -0.3, 0.0), makeVector(0.0, 1.2, 2.2),
        makeVector(0.05, 1.2, 2.2), s, makeVector(0.0, 1.0, 0.0)));
  }
  const RunResult run = runPath(scene, poses);
  ASSERT_GE(run.startFrame, 0) << "no start within 30 frames";
  EXPECT_EQ(run.initializer->chosenHypothesis(), 1);
  // The rotation is well determined; the translation of a plane's homography has a second,
  // mirrored decomposition that the correspondences of one plane cannot tell apart.
  const TooN::SE3<float> truth = run.current.truePose * run.reference.truePose.inverse();
  const TooN::Vector<3, float> ln =
      (run.initializer->initResult().pose.get_rotation() * truth.get_rotation().inverse()).ln();
  EXPECT_LT(std::sqrt(ln * ln) * 180.0 / std::numbers::pi, 3.0);
  EXPECT_GT(run.initializer->initResult().inlierCount, 300);
}

TEST(RenderedStartTest, APureRotationNeverStarts) {
  Scene scene;
  std::string error;
  ASSERT_TRUE(roomScene(scene, false, error)) << error;
  // The whole turn in ten frames: the initialiser keeps following its features (checked at the
  // end, so the start is not missed for lack of them) while the rotation between its reference
  // and the frame grows.
  std::vector<TooN::SE3<float>> poses;
  for (int i = 0; i < 10; ++i) {
    const double s = i / 9.0;
    poses.push_back(rendered_scene_test::pathPose(makeVector(0.0, 0.0, 0.0), makeVector(0.0, 0.0, 0.0),
                                                  makeVector(-0.4, 0.5, 3.0), makeVector(0.4, 0.4, 3.0),
                                                  s, makeVector(0.0, 1.0, 0.0)));
  }
  const RunResult run = runPath(scene, poses);
  EXPECT_EQ(run.startFrame, -1);
  RecordProperty("trackedAtTheEnd", run.initializer->initResult().value0);
  EXPECT_GT(run.initializer->initResult().value0, 100);
}

TEST(RenderedStartTest, InstantStartStoresTheGivenPose) {
  Scene scene;
  std::string error;
  ASSERT_TRUE(roomScene(scene, false, error)) << error;
  const CameraModel camera = vgaCamera();
  const TooN::SE3<float> pose = rendered_scene_test::pathPose(
      makeVector(0.1, -0.2, 0.0), makeVector(0.1, -0.2, 0.0), makeVector(0.0, 0.5, 3.0),
      makeVector(0.0, 0.5, 3.0), 0.0, makeVector(0.0, 1.0, 0.0));
  // The start's plane z = 0 on the photo walls (z = 3.5 in the room) in front of the camera.
  const TooN::SE3<float> startPose = pose * TooN::SE3<float>(TooN::SO3<float>(), makeVector(0.0f, 0.0f, 3.5f));
  std::mt19937 rng(3);
  const rendered_scene_test::PreparedFrame frame = renderFrame(scene, camera, pose, rng);
  ASSERT_GE(frame.keyFrame->features.size(), 500u);
  const std::shared_ptr<Initializer> initializer = createInitializer(2, 1, "room", false, nullptr);
  initializer->restart();
  initializer->cancel();
  std::array<float, 16> matrix{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) matrix[static_cast<std::size_t>(4 * i + j)] = startPose.get_rotation().get_matrix()(i, j);
    matrix[static_cast<std::size_t>(4 * i + 3)] = startPose.get_translation()[i];
  }
  matrix[15] = 1.0f;
  initializer->setInitializationPose(matrix.data());
  EXPECT_EQ(initializer->processFrame(frame.keyFrame), Initializer::kInitialized);
  const TooN::SE3<float> stored = frame.keyFrame.camFromWorld();
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(stored.get_translation()[i], startPose.get_translation()[i], 1e-5f);
    for (int j = 0; j < 3; ++j) {
      EXPECT_NEAR(stored.get_rotation().get_matrix()(i, j), startPose.get_rotation().get_matrix()(i, j), 1e-6f);
    }
  }
  EXPECT_EQ(initializer->trackingResult()->target.quality, 2);
}

}  // namespace
}  // namespace velmar
