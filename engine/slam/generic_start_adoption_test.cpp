// A generic start on a rendered floor handed to the SLAM descriptor tracker the way the tracker
// manager hands it over: the tracker adopts the two-key-frame map left in the collection and
// goes on tracking the sequence.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>

#include "engine/foundation/compute/random_engine.h"
#include "engine/initialization/initialization_pose.h"
#include "engine/initialization/initializer_factory.h"
#include "engine/initialization/rendered_scene_test_support.h"
#include "engine/map/map_guards.h"
#include "engine/recognition/map_collection.h"
#include "engine/slam/slam_descriptor_tracker.h"
#include "engine/slam/slam_hooks.h"
#include "engine/tracking/tracker_factory.h"

namespace velmar {
namespace {

using rendered_scene_test::PreparedFrame;
using rendered_scene_test::Scene;
using TooN::makeVector;

bool floorScene(Scene& scene, std::string& error) {
  const char* photos[] = {"gravel.png", "brick.png", "grass.png",  "coffee.png",
                          "astronaut.png", "chelsea.png", "camera.png", "motorcycle_left.png"};
  int k = 0;
  for (int row = 0; row < 2; ++row) {
    for (int column = 0; column < 4; ++column) {
      if (!scene.add(photos[k++], makeVector(-2.6 + 1.3 * column, -2.4 + 1.7 * row, 0.0),
                     makeVector(1.3, 0.0, 0.0), makeVector(0.0, 1.7, 0.0), error)) {
        return false;
      }
    }
  }
  return true;
}

// The default start pose with its centre moved along world x.
TooN::SE3<float> slidePose(float x) {
  const TooN::SE3<float> start = defaultStartPose();
  const TooN::Vector<3, float> centre =
      start.inverse().get_translation() + makeVector(x, 0.0f, 0.0f);
  return TooN::SE3<float>(start.get_rotation(), -(start.get_rotation() * centre));
}

TEST(GenericStartAdoptionTest, TrackerAdoptsTheGenericMapAndKeepsTracking) {
  Scene scene;
  std::string error;
  ASSERT_TRUE(floorScene(scene, error)) << error;
  engineRandomEngine().seed(3);
  auto collection = std::make_shared<MapCollection>();
  collection->setCurrentMapIndex(collection->addMap());
  ServiceSettings settings(true);
  std::shared_ptr<MapManager> mapManager;
  std::shared_ptr<ReconstructionFeed> feed;
  TrackerFactory factory(settings, mapManager, feed);
  installSlamTrackerHook(factory);
  const std::shared_ptr<Initializer> initializer = createInitializer(14, 6, "", true, collection);
  ASSERT_NE(initializer, nullptr);
  initializer->restart();
  initializer->cancel();

  CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, {500.0f, 500.0f, 319.5f, 239.5f}, 0);
  std::mt19937 rng(5);
  std::shared_ptr<SlamDescriptorTracker> tracker;
  int tracked = 0;
  int frames = 0;
  double worst = 0.0;
  // 72 cm sideways in 16 mm steps: the initialiser matches every frame against its first key
  // frame, and the tracker follows steps of a few pixels.
  for (int i = 0; i < 45; ++i) {
    const TooN::SE3<float> truth = slidePose(0.016f * static_cast<float>(i));
    Layer<unsigned char> image = rendered_scene_test::render(scene, camera, truth, nullptr);
    rendered_scene_test::RenderEffects effects;
    effects.noiseSigma = 1.0;
    effects.blur = true;
    rendered_scene_test::applyEffects(image, effects, rng);
    const PreparedFrame prepared = rendered_scene_test::prepareFrame(image, camera, truth);
    prepared.keyFrame->timestamp = static_cast<int64_t>(i) * 33;
    prepared.keyFrame->timestampUnit = 1000;
    prepared.keyFrame->frameId = i;
    MultiFrame frame;
    frame.levels.push_back(prepared.keyFrame);
    if (tracker == nullptr) {
      if (initializer->processFrame(prepared.keyFrame) == Initializer::kInitialized) {
        ASSERT_EQ(initializer->initResult().mode, kInitGenericAfterCancel);
        tracker = std::dynamic_pointer_cast<SlamDescriptorTracker>(
            factory.createExtPoseTracker(frame, initializer, collection, 2));
        ASSERT_NE(tracker, nullptr) << "no tracker for the generic start";
        RecordProperty("adoptedAtFrame", i);
      }
      continue;
    }
    const bool ok = tracker->processFrame(frame);
    const TooN::SE3<float> estimate = tracker->currentPose();
    tracker->postProcess(prepared.keyFrame->levels[0].im);
    ++frames;
    if (!ok) continue;
    ++tracked;
    const TooN::Vector<3, float> a = estimate.inverse().get_translation();
    const TooN::Vector<3, float> b = truth.inverse().get_translation();
    worst = std::max(worst, static_cast<double>(TooN::norm(a - b)));
  }
  ASSERT_NE(tracker, nullptr) << "the generic start did not finish";
  tracker->stop();
  RecordProperty("trackedFrames", tracked);
  RecordProperty("frames", frames);
  RecordProperty("worstCentreError", std::to_string(worst));
  ASSERT_GT(frames, 20);
  EXPECT_GE(tracked * 10, frames * 9);
  // The camera is about 1.4 from the floor; reached under 1 cm.
  EXPECT_LT(worst, 0.03);
}

}  // namespace
}  // namespace velmar
