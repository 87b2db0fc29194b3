// A generic start on a rendered floor handed over by the tracker manager to the SLAM descriptor
// tracker: the tracker adopts the two-key-frame map left in the collection and goes on tracking
// the sequence.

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
#include "engine/tracking/tracker_manager_test_support.h"

namespace velmar {
namespace {

using rendered_scene_test::PreparedFrame;
using rendered_scene_test::Scene;
using TooN::makeVector;

// The default start pose with its centre moved along world x.
TooN::SE3<float> slidePose(float x) {
  const TooN::SE3<float> start = defaultStartPose();
  const TooN::Vector<3, float> centre =
      start.inverse().get_translation() + makeVector(x, 0.0f, 0.0f);
  return TooN::SE3<float>(start.get_rotation(), -(start.get_rotation() * centre));
}

// Through a tracker manager with the SLAM hook, as the start-map command leaves it: the manager
// steps the generic initialiser frame by frame, hands its finished map to a SLAM tracker and
// then drives that tracker.
TEST(GenericStartAdoptionTest, TrackerAdoptsTheGenericMapAndKeepsTracking) {
  Scene scene;
  std::string error;
  ASSERT_TRUE(rendered_scene_test::addPhotoFloor(scene, error)) << error;
  engineRandomEngine().seed(3);
  using namespace tracker_manager_test;
  ManagerFixture fixture;
  installSlamTrackerHook(fixture.manager.factory);
  constexpr int kDataset = 6;
  auto collection = std::make_shared<MapCollection>();
  collection->setCurrentMapIndex(collection->addMap());
  fixture.fakeMapManager->collections[kDataset] = collection;
  fixture.activate(kDataset, collection);
  fixture.manager.targetModes[kDataset] = 2;
  const std::shared_ptr<Initializer> initializer =
      createInitializer(14, kDataset, "", true, collection);
  ASSERT_NE(initializer, nullptr);
  initializer->restart();
  initializer->cancel();
  fixture.manager.initializer = initializer;

  CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, {500.0f, 500.0f, 319.5f, 239.5f}, 0);
  std::mt19937 rng(5);
  int i = 0;
  TooN::SE3<float> truth;
  Layer<unsigned char> image;
  fixture.makeFrame = [&] {
    truth = slidePose(0.016f * static_cast<float>(i));
    image = rendered_scene_test::render(scene, camera,
                                        truth * rendered_scene_test::upMapFromScene(), nullptr);
    rendered_scene_test::RenderEffects effects;
    effects.noiseSigma = 1.0;
    effects.blur = true;
    rendered_scene_test::applyEffects(image, effects, rng);
    const PreparedFrame prepared = rendered_scene_test::prepareFrame(image, camera, truth);
    prepared.keyFrame->timestamp = static_cast<int64_t>(i) * 33;
    prepared.keyFrame->timestampUnit = 1000;
    prepared.keyFrame->frameId = i;
    return prepared.keyFrame;
  };
  std::shared_ptr<SlamDescriptorTracker> tracker;
  int tracked = 0;
  int frames = 0;
  double worst = 0.0;
  // 72 cm sideways in 16 mm steps: the initialiser matches every frame against its first key
  // frame, and the tracker follows steps of a few pixels.
  for (i = 0; i < 45; ++i) {
    fixture.update();
    if (tracker == nullptr) {
      if (fixture.manager.initializer != nullptr) continue;
      ASSERT_EQ(initializer->state(), Initializer::kInitialized);
      EXPECT_EQ(initializer->initResult().mode, kInitGenericAfterCancel);
      ASSERT_EQ(fixture.manager.trackersOfTarget(kDataset).size(), 1u);
      tracker = std::dynamic_pointer_cast<SlamDescriptorTracker>(
          fixture.manager.trackersOfTarget(kDataset)[0]);
      ASSERT_NE(tracker, nullptr) << "no SLAM tracker for the generic start";
      EXPECT_EQ(tracker->map, &collection->currentMap());
      RecordProperty("adoptedAtFrame", i);
    } else {
      ++frames;
      if (tracker->isTracking()) {
        ++tracked;
        const TooN::Vector<3, float> a = tracker->currentPose().inverse().get_translation();
        const TooN::Vector<3, float> b = truth.inverse().get_translation();
        worst = std::max(worst, static_cast<double>(TooN::norm(a - b)));
      }
    }
    fixture.manager.postProcess(image);
  }
  ASSERT_NE(tracker, nullptr) << "the generic start did not finish";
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
