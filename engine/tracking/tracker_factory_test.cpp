/*
 * Tests tracker creation mostly through the tracker manager: recognitions are handed to it, and
 * the tests inspect the trackers waiting for activation or recorded by a fake SLAM hook.
 * `update()` runs the manager's frame step, which publishes settings and results to the
 * recognition side and activates waiting trackers. A test therefore calls it between a change and
 * the recognition that must see that change. The key-frame JPEG tests at the end need no manager
 * and call the static encoder directly.
 */
#include "engine/tracking/tracker_factory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "engine/foundation/image/image_library_bridge.h"
#include "engine/tracking/patch_tracker.h"
#include "engine/tracking/patch_tracker_test_support.h"
#include "engine/tracking/tracker_manager.h"
#include "engine/tracking/tracker_manager_test_support.h"
#include "engine/tracking/tracking_test_support.h"

namespace velmar {
namespace {

using tracker_manager_test::FakeImageDataset;
using tracker_manager_test::FakeSlamTracker;
using tracker_manager_test::ManagerFixture;
using tracker_manager_test::translationMatrix;

constexpr int kDataset = 4;

// The vector is axis times angle, so just its y component is set.
TooN::SE3<float> rotationAboutY(float radians, const TooN::Vector<3, float>& translation) {
  return TooN::SE3<float>(TooN::SO3<float>(TooN::makeVector(0.0f, radians, 0.0f)), translation);
}

// Recognitions handed to a manager that makes real patch trackers.
class RecognitionHandOffTest : public ::testing::Test, protected ManagerFixture {
 protected:
  // Room for two targets, so that one running tracker alone does not block a second recognition.
  void SetUp() override {
    dataset->targetLimit = 2;
    activate(kDataset, dataset);
    manager.targetModes[kDataset] = TrackerManager::kImageTargetMode;
  }

  // An active patch tracker whose reported target centre is `centre`, published. Planar
  // trackers report their target frame moved onto the plane z = 1 of the pose they follow.
  std::shared_ptr<PatchTracker> trackedTarget(const std::string& name,
                                              const TooN::Vector<3, float>& centre,
                                              int32_t type = 0) {
    auto tracker = std::make_shared<PatchTracker>(kPatchTracker, kDataset, name, 0, kDataset,
                                                  ImageTrackerConfiguration(false, type == 1));
    InitResult init;
    init.model = modelNamed("tracked", type);
    // The start pose lies one unit before the centre, because the report adds the plane z = 1
    // again. A centre of (0.1, -0.2, 3) starts at (0.1, -0.2, 2).
    init.pose = TooN::SE3<float>(TooN::SO3<float>(), centre - TooN::makeVector(0.0f, 0.0f, 1.0f));
    tracker->start(CameraModel_<float>(), init);
    // Fills the result record by hand, since no frame has been processed that could have done it.
    tracker->writeResult(KeyFrame());
    manager.trackers.push_back(tracker);
    update();
    return tracker;
  }

  static Model2d modelNamed(const std::string& name, int32_t type = 0) {
    const Layer<unsigned char> image = tracking_test::randomImage(64, 48, 21);
    return type == 0 ? patch_tracker_test::planarModel(image, name)
                     : patch_tracker_test::cylinderModel(image, name);
  }

  // The trackers waiting for activation.
  std::vector<std::shared_ptr<PatchTracker>> pendingTrackers() {
    // The list is shared with the recognition side, so it is read under the manager's mutex. The
    // copied shared pointers stay usable after the lock is released.
    std::lock_guard<std::mutex> guard(manager.mutex);
    std::vector<std::shared_ptr<PatchTracker>> found;
    for (const PendingTracker& entry : manager.pending) {
      // An unchecked cast: call this helper just where the waiting trackers are patch trackers.
      found.push_back(std::static_pointer_cast<PatchTracker>(entry.tracker));
    }
    return found;
  }

  TrackerManager::DatasetEntry entry() { return {kDataset, dataset}; }

  std::shared_ptr<FakeImageDataset> dataset = std::make_shared<FakeImageDataset>();
};

struct Recognition2dCase {
  // Becomes the suffix of the test's name, so it must be unique within the suite.
  const char* name;
  const char* trackedName;
  const char* recognisedName;
  float offset;  // metres between the tracked and the recognised target centre, along x
  int32_t limit;
  int32_t type;
  float yaw;  // rotation of the recognised pose about y
  bool makesTracker;
};

// Lets googletest print the case's name in failure messages instead of the raw bytes of the
// struct.
void PrintTo(const Recognition2dCase& c, std::ostream* os) { *os << c.name; }

class Recognition2dTest : public RecognitionHandOffTest,
                          public ::testing::WithParamInterface<Recognition2dCase> {};

// The recognised pose puts the target on the plane z = 1 of its frame, so its centre is
// pose x (0, 0, 1); the running tracker reports the centre itself.
TEST_P(Recognition2dTest, SecondRecognitionOfATrackedTarget) {
  const Recognition2dCase& c = GetParam();
  dataset->targetLimit = c.limit;
  const TooN::SE3<float> pose = rotationAboutY(c.yaw, TooN::makeVector(0.1f, -0.2f, 2.0f));
  // Without yaw the centre is (0.1, -0.2, 3). A yaw of 1.2 turns (0, 0, 1) into about (0.93, 0,
  // 0.36), which moves the centre to about (1.03, -0.2, 2.36), away from the pose's own axis.
  const TooN::Vector<3, float> centre =
      pose.get_rotation() * TooN::makeVector(0.0f, 0.0f, 1.0f) + pose.get_translation();
  trackedTarget(c.trackedName, centre + TooN::makeVector(c.offset, 0.0f, 0.0f), c.type);
  // Removes the mode stored by the set-up, so the check at the end shows that handling the
  // recognition puts it back.
  manager.targetModes.erase(kDataset);

  manager.onTargetRecognized2D(entry(), pose, modelNamed(c.recognisedName, c.type));
  const std::vector<std::shared_ptr<PatchTracker>> made = pendingTrackers();
  // Fatal on a mismatch, because the lines below index the first element.
  ASSERT_EQ(made.size(), c.makesTracker ? 1u : 0u);
  if (!c.makesTracker) return;
  // The number is 0 although another tracker is running: that one was built directly and took
  // nothing from the factory's counter.
  EXPECT_EQ(made[0]->name, std::string(c.recognisedName) + "_0");
  EXPECT_EQ(made[0]->targetId, kDataset);
  EXPECT_EQ(made[0]->currentPose.get_translation(), pose.get_translation());
  EXPECT_EQ(made[0]->model->info.name, c.recognisedName);
  EXPECT_TRUE(made[0]->isTracking());
  EXPECT_FALSE(made[0]->extendedTracking);
  update();  // activated: it ran (and may be stopped as a duplicate by its projected corners)
  EXPECT_EQ(manager.targetModes.at(kDataset), TrackerManager::kImageTargetMode);
  EXPECT_EQ(made[0]->frameIndex, manager.frame.currentFrameId);
}

// The offsets of 0.4 and 0.6 lie on either side of the distance at which a recognition counts as
// the same target. The turned cases repeat them with a yaw, where comparing translations instead
// of centres would give the wrong distance. With a limit of 1 the running tracker already fills
// the dataset. The running name ends in a tracker number, so "poster_2_17" belongs to "poster_2"
// and not to "poster". A cylinder gets a new tracker even at offset 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Recognition2dTest,
    ::testing::Values(
        Recognition2dCase{"near", "poster_2_17", "poster_2", 0.4f, 2, 0, 0.0f, false},
        Recognition2dCase{"far", "poster_2_17", "poster_2", 0.6f, 2, 0, 0.0f, true},
        Recognition2dCase{"far_but_at_limit", "poster_2_17", "poster_2", 0.6f, 1, 0, 0.0f, false},
        Recognition2dCase{"near_turned", "poster_2_17", "poster_2", 0.4f, 2, 0, 1.2f, false},
        Recognition2dCase{"far_turned", "poster_2_17", "poster_2", 0.6f, 2, 0, 1.2f, true},
        Recognition2dCase{"cylinder_never_by_position", "can_3", "can", 0.0f, 2, 1, 0.0f, true},
        Recognition2dCase{"other_target", "poster_2_17", "poster", 0.0f, 2, 0, 0.0f, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecognitionHandOffTest, RecognitionsMakeNoTrackerInRecognitionOnlyModeOrWhileExtended) {
  settings.recognitionOnly = true;
  update();  // the recognition thread sees settings as of the last update
  manager.onTargetRecognized2D(entry(), TooN::SE3<float>(), modelNamed("poster"));
  EXPECT_TRUE(pendingTrackers().empty());

  settings.recognitionOnly = false;
  // Another name and a centre five metres away, so neither a duplicate nor the limit of 2 can
  // explain the refusal; the extended flag set next does.
  auto extended = trackedTarget("map_0", TooN::makeVector(5.0f, 0.0f, 0.0f));
  extended->extendedTracking = true;
  // Publishes the extended flag, which was set after the helper's own update.
  update();
  manager.onTargetRecognized2D(entry(), TooN::SE3<float>(), modelNamed("poster"));
  EXPECT_TRUE(pendingTrackers().empty());
}

TEST_F(RecognitionHandOffTest, ExtendedTargetsGetTheCallbackThatStartsAnExtendedInitialiser) {
  // Made before the dataset counts as extended, as the counterpart to the second recognition: the
  // same target gets no callback here.
  manager.onTargetRecognized2D(entry(), TooN::SE3<float>(), modelNamed("poster"));
  fakeMapManager->extendedDatasets.insert(kDataset);
  manager.onTargetRecognized2D(entry(), TooN::SE3<float>(), modelNamed("poster"));
  const std::vector<std::shared_ptr<PatchTracker>> made = pendingTrackers();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_FALSE(made[0]->extendedTracking);
  EXPECT_FALSE(made[0]->extendedTrackingCallback);
  EXPECT_TRUE(made[1]->extendedTracking);
  ASSERT_TRUE(made[1]->extendedTrackingCallback);

  Model2d model = modelNamed("poster");
  // A recognisable width that has to reappear as the extended target width in the initialiser's
  // result.
  model->info.width = 640;
  // Calls the callback as the patch tracker would, with its own number, and expects the manager to
  // have created an initialiser afterwards.
  made[1]->extendedTrackingCallback(kDataset, made[1]->uniqueId(), model, TooN::SE3<float>());
  ASSERT_NE(manager.initializer, nullptr);
  EXPECT_EQ(manager.initializer->id, kDataset);
  EXPECT_EQ(manager.initializer->initResult().mode, kInitExtendedImageTarget);
  // The second tracker made by the factory, so its number is 1.
  EXPECT_EQ(manager.initializer->initResult().extendedTrackerNumber, 1);
  EXPECT_EQ(manager.initializer->initResult().extendedTargetWidth, 640);
}

TEST_F(RecognitionHandOffTest, TrackerNumbersComeFromOneCounterAndMayBeNegative) {
  // Starts below zero to show that the sign goes into the name unchanged: the three trackers get
  // -2, -1 and 0.
  manager.factory.counter = -2;
  for (int i = 0; i < 3; ++i) {
    // The ids 14, 15 and 16 differ, and all three trackers are expected although the dataset
    // object's limit is 2.
    manager.onTargetRecognized2D({kDataset + 10 + i, dataset}, TooN::SE3<float>(),
                                 modelNamed("poster"));
  }
  const std::vector<std::shared_ptr<PatchTracker>> made = pendingTrackers();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0]->name, "poster_-2");
  EXPECT_EQ(made[1]->name, "poster_-1");
  EXPECT_EQ(made[2]->name, "poster_0");
  EXPECT_EQ(made[2]->uniqueId(), 0);
}

struct TrackerRecordCase {
  const char* name;
  int32_t type;  // 0 planar, 1 cylinder
  bool lowPower;
  // The expected values of the tracker's configuration fields, compared one by one in the test.
  int32_t coarsePoints, finePoints, poseEstimator;
  unsigned int matchingFine;
  int32_t poseIterations;
};

void PrintTo(const TrackerRecordCase& c, std::ostream* os) { *os << c.name; }

class TrackerRecordTest : public RecognitionHandOffTest,
                          public ::testing::WithParamInterface<TrackerRecordCase> {};

// The record a recognised target's tracker runs with: the cylinder fields only for cylinder
// targets, the low-power fields whenever the engine is in low-power mode.
TEST_P(TrackerRecordTest, RecognisedTargetsTrackerRunsWithTheRecordOfItsType) {
  const TrackerRecordCase& c = GetParam();
  settings.lowPowerMode = c.lowPower;
  update();  // the recognition thread sees settings as of the last update
  manager.onTargetRecognized2D(entry(), TooN::SE3<float>(), modelNamed("poster", c.type));
  const std::vector<std::shared_ptr<PatchTracker>> made = pendingTrackers();
  ASSERT_EQ(made.size(), 1u);
  const ImageTrackerConfiguration& record = made[0]->config;
  EXPECT_EQ(record.COARSEPOINTS, c.coarsePoints);
  EXPECT_EQ(record.FINEPOINTS, c.finePoints);
  EXPECT_EQ(record.POSE_ESTIMATOR_2D, c.poseEstimator);
  EXPECT_EQ(record.MATCHING_ALGO_FINE, c.matchingFine);
  EXPECT_EQ(record.POSE_ITERATIONS_2D, c.poseIterations);
}

// The last case mixes both sets: low power lowers the points to 35 and 53, replacing the
// cylinder's 150 fine points, while the pose estimator, fine matching and 30 iterations stay those
// of a cylinder. The planar cases differ in their point counts alone.
INSTANTIATE_TEST_SUITE_P(
    PlanarAndCylinderByPowerMode, TrackerRecordTest,
    ::testing::Values(TrackerRecordCase{"planar", 0, false, 40, 90, 0, 3u, 10},
                      TrackerRecordCase{"planar_low_power", 0, true, 35, 53, 0, 3u, 10},
                      TrackerRecordCase{"cylinder", 1, false, 40, 150, 1, 1u, 30},
                      TrackerRecordCase{"cylinder_low_power", 1, true, 35, 53, 1, 1u, 30}),
    [](const ::testing::TestParamInfo<TrackerRecordCase>& info) { return info.param.name; });

// Map recognitions: datasets of maps with a SLAM tracker hook.
class Recognition3dTest : public RecognitionHandOffTest {
 protected:
  // Builds on the base set-up, then activates a map collection under the same dataset id. It holds
  // two maps, so index 1 is valid but not the default first one, and index 2 is the first outside.
  void SetUp() override {
    RecognitionHandOffTest::SetUp();
    collection->addMap();
    collection->addMap();
    collection->mapAt(1).setName("office");
    collection->targetLimit = 2;
    activate(kDataset, collection);
    // An arbitrary mode that must reach the tracker request unchanged.
    manager.targetModes[kDataset] = 11;
    // Keeps a reference to each tracker it hands out, so a test can count the requests and inspect
    // a tracker even after the manager has dropped it.
    manager.factory.slamTrackerHook = [this](const SlamTrackerRequest& request) {
      made.push_back(std::make_shared<FakeSlamTracker>(request));
      return made.back();
    };
    makeFrame = [] {
      KeyFrame keyFrame;
      CameraModel_<float> camera;
      camera.setFromFieldOfView(64, 48, 1.0f);
      keyFrame.setCameraModel(camera);
      // The six numbers are a logarithm, translation part first. With zero rotation the
      // translation is exactly (1, 2, 3), and the tests look for its z of 3 and the camera width
      // of 64 in the start data.
      keyFrame.setExternalPose(
          TooN::SE3<float>(TooN::makeVector(1.0f, 2.0f, 3.0f, 0.0f, 0.0f, 0.0f)));
      return keyFrame;
    };
    update();  // publishes the frame's camera
  }

  // A recognition of the second map, "office", without rotation, so z alone sets the distance
  // between two recognitions.
  Result3D recognised(float z) {
    Result3D result;
    result.found = true;
    result.mapIndex = 1;
    result.pose = TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, z));
    return result;
  }

  std::shared_ptr<MapCollection> collection = std::make_shared<MapCollection>();
  std::vector<std::shared_ptr<FakeSlamTracker>> made;
};

TEST_F(Recognition3dTest, RecognisedMapStartsASlamTrackerWithTheFramesCamera) {
  struct Case {
    int recognitionKind;
    int32_t initMode;
  };
  // The map's stored recognition kind selects the initialisation mode: kind 1 gives mode 3 and
  // kind 0 gives mode 4.
  for (const Case& c : {Case{1, kInitRecognition3d}, Case{0, kInitRecognition3dAlternative}}) {
    SCOPED_TRACE(c.recognitionKind);
    made.clear();
    {
      // The fake map manager guards its properties with a mutex of its own, released before the
      // recognition is handed in.
      std::lock_guard<std::mutex> guard(fakeMapManager->mutex);
      fakeMapManager->properties[{kDataset, "office"}].recognitionKind = c.recognitionKind;
    }
    manager.onTargetRecognized3D({kDataset, collection}, recognised(2.0f));
    ASSERT_EQ(made.size(), 1u);
    const FakeSlamTracker& tracker = *made[0];
    EXPECT_EQ(tracker.request.kind, kSlamDescriptorTracker);
    EXPECT_EQ(tracker.request.map, &collection->mapAt(1));
    EXPECT_EQ(tracker.request.mode, 11);
    // The factory returns the tracker not started, so this single start comes from the manager.
    EXPECT_EQ(tracker.starts, 1);
    EXPECT_EQ(tracker.startedWith.mode, c.initMode);
    EXPECT_FLOAT_EQ(tracker.startedWith.pose.get_translation()[2], 2.0f);
    EXPECT_EQ(tracker.startedWith.firstKeyFrame->cameraModel.cameraWidth, 64);
    ASSERT_TRUE(tracker.startedWith.firstKeyFrame.hasExternalPose());
    EXPECT_FLOAT_EQ(tracker.startedWith.firstKeyFrame.externalPose().get_translation()[2], 3.0f);
    // Clears away this case's tracker, so the next recognition of the same map at the same pose
    // does not meet it.
    manager.stopTrackersOfTarget(kDataset);
  }
}

TEST_F(Recognition3dTest, RecognitionsThatMakeNoSlamTracker) {
  // Inactive dataset, unknown map index, missing mode: nothing is made, nothing throws.
  manager.onTargetRecognized3D({kDataset + 1, collection}, recognised(2.0f));
  Result3D outside = recognised(2.0f);
  // The maps have the indices 0 and 1, so 2 is the first invalid one.
  outside.mapIndex = 2;
  manager.onTargetRecognized3D({kDataset, collection}, outside);
  manager.targetModes.erase(kDataset);
  // Publishes the missing mode; before this the recognition side would still work with the old
  // one.
  update();
  EXPECT_NO_THROW(manager.onTargetRecognized3D({kDataset, collection}, recognised(2.0f)));
  EXPECT_TRUE(made.empty());
  EXPECT_EQ(manager.pendingCount(), 0u);
}

TEST_F(Recognition3dTest, MapRecognisedAgainNearItsTrackerIsADuplicate) {
  manager.onTargetRecognized3D({kDataset, collection}, recognised(2.0f));
  update();
  ASSERT_EQ(made.size(), 1u);
  // The fake follows nothing by itself, so its pose is written by hand and published by the next
  // update.
  made[0]->trackingResult.targetPose = translationMatrix(0.0f, 0.0f, 2.0f);
  update();
  // The poses differ by 0.5 in z without rotation, so the logarithm is (0, 0, 0.5) and its square
  // 0.25, near enough for a duplicate. At 3.0 the difference is 1.0, whose square 1.0 is too far,
  // and a second tracker is made.
  manager.onTargetRecognized3D({kDataset, collection}, recognised(2.5f));  // |ln|^2 = 0.25
  EXPECT_EQ(made.size(), 1u);
  manager.onTargetRecognized3D({kDataset, collection}, recognised(3.0f));  // 1.0
  EXPECT_EQ(made.size(), 2u);
}

// An extended map recognised again restarts its lost tracker on the update thread and drops
// the dataset's other trackers.
TEST_F(Recognition3dTest, ExtendedMapRecognisedAgainReusesItsFirstTracker) {
  fakeMapManager->extendedDatasets.insert(kDataset);
  manager.onTargetRecognized3D({kDataset, collection}, recognised(2.0f));
  update();
  SlamTrackerRequest request;
  request.datasetId = kDataset;
  // Built without the hook, so `made` still has one entry while the manager runs two trackers of
  // the dataset.
  auto second = std::make_shared<FakeSlamTracker>(request);
  manager.trackers.push_back(second);
  ASSERT_EQ(made.size(), 1u);
  std::shared_ptr<FakeSlamTracker> first = made[0];
  // Lost but extended: the state in which a new recognition restarts the tracker instead of making
  // another.
  first->tracking = false;
  first->extendedTracking = true;
  update();

  manager.onTargetRecognized3D({kDataset, collection}, recognised(4.0f));
  EXPECT_EQ(made.size(), 1u);
  EXPECT_EQ(first->starts, 1);  // not touched off the update thread
  // Called directly, since this is the step in which the waiting restart is carried out.
  manager.activatePendingTrackers();
  EXPECT_EQ(first->starts, 2);
  EXPECT_FLOAT_EQ(first->startedWith.pose.get_translation()[2], 4.0f);
  ASSERT_EQ(manager.trackers.size(), 1u);
  EXPECT_EQ(manager.trackers.front(), first);
}

struct JpegCase {
  const char* name;
  int width;
  int height;
  int encodedWidth;
  int encodedHeight;
};

void PrintTo(const JpegCase& c, std::ostream* os) { *os << c.name; }

class KeyFrameJpegTest : public ::testing::TestWithParam<JpegCase> {};

TEST_P(KeyFrameJpegTest, LargeKeyFramesAreReducedBeforeEncoding) {
  const JpegCase& c = GetParam();
  // Filled beforehand, so old bytes left in front of the JPEG would show up when it is decoded.
  std::vector<unsigned char> bytes{1, 2, 3};
  ASSERT_TRUE(
      TrackerFactory::encodeKeyFrameImage(tracking_test::randomImage(c.width, c.height, 3), bytes));
  Layer<unsigned char> decoded;
  ASSERT_TRUE(decodeImage(bytes, decoded, true));
  EXPECT_EQ(decoded.width, c.encodedWidth);
  EXPECT_EQ(decoded.height, c.encodedHeight);
}

// The sizes sit around the limits. 1920x1080 passes both upper ones and is divided by 3. 1280x720
// is one column short of that and is halved, and 640x480 is one short of both lower limits and
// stays as it is. 1281x960 fails on height alone and is halved to 640x480. 1283x963 shows the
// rounding down, with 427.67 becoming 427.
INSTANTIATE_TEST_SUITE_P(Sizes, KeyFrameJpegTest,
                         ::testing::Values(JpegCase{"full_hd", 1920, 1080, 640, 360},
                                           JpegCase{"hd", 1280, 720, 640, 360},
                                           JpegCase{"vga", 640, 480, 640, 480},
                                           JpegCase{"tall", 1281, 960, 640, 480},
                                           JpegCase{"odd", 1283, 963, 427, 321}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeyFrameJpeg, EmptyImageGivesNoBytes) {
  // Not empty at first, so the test proves that the old content is cleared and that an empty image
  // still counts as success.
  std::vector<unsigned char> bytes{1, 2, 3};
  EXPECT_TRUE(TrackerFactory::encodeKeyFrameImage(Layer<unsigned char>(), bytes));
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
}  // namespace velmar
