#include "engine/objecttracking/hybrid_tracker.h"

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/estimators/pose_layout.h"
#include "engine/frame/shared_tracking_image.h"
#include "engine/frame/status_text.h"
#include "engine/foundation/image/photo_test_support.h"
#include "engine/foundation/image/sub_image.h"
#include "engine/initialization/rendered_scene_test_support.h"
#include "engine/map/map_guards.h"
#include "engine/map/object_model_test_support.h"
#include "engine/objecttracking/hybrid_sequence_test_support.h"
#include "engine/objecttracking/hybrid_tracker_factory.h"
#include "engine/objecttracking/joint_optimizer_test_support.h"
#include "engine/recognition/map_collection.h"
#include "engine/recognition/recognition_test_support.h"
#include "engine/tracking/patch_tracker_test_support.h"
#include "engine/tracking/tracker_manager.h"

namespace velmar {
namespace {

using object_model_test::BoxObject;
using Pose = TooN::SE3<float>;
using hybrid_sequence_test::ManagedBox;
using hybrid_sequence_test::ringPose;
using hybrid_sequence_test::SharedMask;
using hybrid_sequence_test::trackingFrame;
using hybrid_sequence_test::vgaCamera;

// The textured box as an object target: a map built from 8 key frames rendered at known poses
// around it (points on its faces only), the box's edge samples with a viewpoint table of the
// analytic visibility rule, and frames rendered over grass along a short arc.
class HybridTrackerTest : public ::testing::Test {
 protected:
  static constexpr int kSequenceFrames = 10;

  static void SetUpTestSuite() {
    std::string error;
    target_ = new hybrid_sequence_test::BoxTarget;
    if (!target_->setUp(error)) {
      error_ = new std::string(error);
      return;
    }
    box_ = &target_->box();
    map_ = new Map;
    target_->buildMap(*map_, 2);
    frames_ = new std::vector<std::unique_ptr<rendered_scene_test::PreparedFrame>>(kSequenceFrames);
  }
  static void TearDownTestSuite() {
    delete frames_;
    delete map_;
    delete target_;
    delete error_;
    frames_ = nullptr;
    map_ = nullptr;
    target_ = nullptr;
    box_ = nullptr;
    error_ = nullptr;
  }
  void SetUp() override {
    if (error_ != nullptr) GTEST_FAIL() << *error_;
  }

  static Map* denseMap() { return &target_->denseMap(); }
  static std::shared_ptr<EdgeModel> boxModel() { return target_->edgeModel(); }

  static rendered_scene_test::PreparedFrame renderFrame(const Pose& truth) {
    Layer<unsigned char> image;
    std::string error;
    EXPECT_TRUE(box_->render(vgaCamera(), truth, image, nullptr, error)) << error;
    return prepare(image, truth);
  }
  static rendered_scene_test::PreparedFrame prepare(const Layer<unsigned char>& image,
                                                    const Pose& truth) {
    rendered_scene_test::PreparedFrame frame =
        rendered_scene_test::prepareFrame(image, vgaCamera(), truth);
    frame.keyFrame.buildGradientImages();
    return frame;
  }
  // A frame showing nothing: no edges, no features.
  static KeyFrame blankFrame() { return prepare(hybrid_sequence_test::blankImage(), Pose()).keyFrame; }
  static MultiFrame multiFrame(const KeyFrame& frame) {
    return patch_tracker_test::makeMultiFrame(frame);
  }
  // The image and camera of a prepared frame alone, as a new camera frame reaches the manager.
  static KeyFrame unpreparedFrame(const KeyFrame& prepared) {
    KeyFrame frame;
    frame->levels[0].im = prepared->levels[0].im;
    frame.setCameraModel(vgaCamera());
    return frame;
  }
  // A copy of a prepared frame's key frame data, so a frame may carry its own external pose.
  static KeyFrame copyOf(const KeyFrame& frame) {
    KeyFrame copy;
    *copy.get() = *frame.get();
    return copy;
  }

  static std::unique_ptr<HybridTracker> makeTracker(int number = 7) {
    return std::make_unique<HybridTracker>(3, map_, true, number, false);
  }
  // Starts the tracker and runs the empty first frame and its post-processing.
  static void startTracker(HybridTracker& tracker, const Pose& pose, int32_t mode) {
    InitResult init;
    init.mode = mode;
    init.pose = pose;
    init.firstKeyFrame = arcFrame(0).keyFrame;
    tracker.start(vgaCamera(), init);
    tracker.setAlignmentPose(pose);
    EXPECT_TRUE(tracker.processFrame(multiFrame(arcFrame(0).keyFrame)));
    EXPECT_FALSE(tracker.tracking);
    tracker.postProcess(Layer<unsigned char>());
  }
  static Pose arcPose(int i) { return ringPose(-15.0 + 1.0 * i); }
  // Frame i of the arc, rendered on first use (most tests need only the first few).
  static const rendered_scene_test::PreparedFrame& arcFrame(int i) {
    auto& slot = frames_->at(static_cast<std::size_t>(i));
    if (slot == nullptr) {
      slot = std::make_unique<rendered_scene_test::PreparedFrame>(renderFrame(arcPose(i)));
    }
    return *slot;
  }
  static joint_optimizer_test::PoseError errorOf(const HybridTracker& tracker, int frame) {
    return joint_optimizer_test::poseError(tracker.currentPose, arcPose(frame));
  }

  static hybrid_sequence_test::BoxTarget* target_;
  static const BoxObject* box_;
  static Map* map_;
  static std::vector<std::unique_ptr<rendered_scene_test::PreparedFrame>>* frames_;
  static std::string* error_;
};

hybrid_sequence_test::BoxTarget* HybridTrackerTest::target_ = nullptr;
const BoxObject* HybridTrackerTest::box_ = nullptr;
Map* HybridTrackerTest::map_ = nullptr;
std::vector<std::unique_ptr<rendered_scene_test::PreparedFrame>>* HybridTrackerTest::frames_ =
    nullptr;
std::string* HybridTrackerTest::error_ = nullptr;

TEST_F(HybridTrackerTest, ConstructionNamesAndRefusesMapsWithoutEdgeModel) {
  EXPECT_EQ(makeTracker(7)->name, "box_7");
  Map unnamed;
  unnamed.setEdgeModel(boxModel());
  HybridTracker tracker(1, &unnamed, true, 12, false);
  EXPECT_EQ(tracker.name, "hybrid_12");
  EXPECT_EQ(tracker.kind, kHybridTracker);
  EXPECT_EQ(tracker.frameIndex, -1);
  EXPECT_EQ(tracker.frameSigmaEnd, 100000.0f);
  EXPECT_EQ(tracker.result()->trackingState, -1);
  EXPECT_FALSE(tracker.processFrame(multiFrame(arcFrame(0).keyFrame)));  // not started

  Map bare;
  EXPECT_THROW(HybridTracker(1, &bare, true, 1, false), std::invalid_argument);

  ServiceSettings settings;
  std::shared_ptr<MapManager> mapManager;
  std::shared_ptr<ReconstructionFeed> reconstruction;
  TrackerFactory factory(settings, mapManager, reconstruction);
  EXPECT_FALSE(factory.hybridTrackerHook);
  installHybridTrackerHook(factory);
  std::shared_ptr<TrackerBase> made = factory.hybridTrackerHook({4, map_, true, 9, false});
  ASSERT_NE(dynamic_cast<HybridTracker*>(made.get()), nullptr);
  EXPECT_EQ(made->name, "box_9");
  EXPECT_EQ(made->targetId, 4);
  EXPECT_EQ(factory.hybridTrackerHook({4, &bare, true, 10, false}), nullptr);
}

// Settings of the passes with the built-in configuration: the level ratio 4 widens the coarse
// scales; the strictness follows failures and verification and is clamped.
TEST_F(HybridTrackerTest, PassSettingsAndStrictness) {
  auto tracker = makeTracker();
  tracker->modelScale.boundingSphereRadius = 0.5f;
  const JointOptimizerSettings coarse = tracker->passSettings(true, 4.0f);
  EXPECT_FLOAT_EQ(coarse.edgeScaleStart, 16.2f);
  EXPECT_FLOAT_EQ(coarse.edgeScaleEnd, 10.1f);
  EXPECT_FLOAT_EQ(coarse.featureScaleStart, 15.982f);
  EXPECT_FLOAT_EQ(coarse.featureScaleEnd, 9.991f);
  EXPECT_EQ(coarse.edgeSearchLevel, 1);
  EXPECT_FALSE(coarse.annealScales);
  EXPECT_FLOAT_EQ(coarse.maxObjectDistance, -0.5f);
  const JointOptimizerSettings fine = tracker->passSettings(false, 0.0f);
  EXPECT_FLOAT_EQ(fine.edgeScaleStart, 12.2f);
  EXPECT_FLOAT_EQ(fine.featureScaleEnd, 5.991f);
  EXPECT_EQ(fine.edgeSearchLevel, 0);

  struct Case {
    const char* name;
    float configured;
    int failures;
    bool alignment;
    int verification;
    float coarse;
    float fine;
    bool grid;
  };
  const Case cases[] = {
      {"defaults", 1.0f, 0, false, 0, 1.0f, 1.0f, false},
      {"after a failure", 1.0f, 2, false, 0, 1.1f, 1.0f, false},
      {"verifying", 1.0f, 0, true, 2, 1.0f, 1.3f, true},
      {"verification done", 1.0f, 0, true, 5, 1.0f, 1.0f, false},
      {"not verifying in recognition mode", 1.0f, 0, false, 2, 1.0f, 1.0f, false},
      {"clamped low", 0.1f, 0, false, 0, 0.5f, 0.5f, false},
      {"clamped high", 1.95f, 1, true, 1, 2.0f, 2.0f, true},
      {"NaN", NAN, 0, false, 0, 2.0f, 2.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tracker->configuration.MODEL_BASED_ABORT_STRICTNESS = c.configured;
    tracker->consecutiveFailures = c.failures;
    tracker->alignmentMode = c.alignment;
    tracker->verificationCount = c.verification;
    EXPECT_FLOAT_EQ(tracker->strictness(true), c.coarse);
    EXPECT_FLOAT_EQ(tracker->strictness(false), c.fine);
    const JointOptimizerSettings settings = tracker->passSettings(false, 0.0f);
    EXPECT_EQ(settings.checkInlierGrid, c.grid);
    EXPECT_FLOAT_EQ(settings.minInlierRatio, 0.5f * c.fine);
    EXPECT_FLOAT_EQ(settings.inlierCostFactor, 0.25f / c.fine);
  }
}

// Recognition mode along the rendered arc from a start 2 degrees and 2 % off, on the map of
// every face feature with frames prepared as the manager prepares them: the first frame only
// prepares, every later one is tracked; the runs receive the annealed second-run scales; a
// blank frame loses the target and resets the tracker.
TEST_F(HybridTrackerTest, RecognitionModeTracksTheBoxAndLosesItOnABlankFrame) {
  SharedMask mask;
  auto tracker = std::make_unique<HybridTracker>(3, denseMap(), true, 7, false);
  const Pose start = [] {
    // A draw the first frame recovers from: from 2 degrees off the map points are predicted
    // 20-30 px away, beyond the re-finding radius, so few are re-found and the edges decide;
    // some draws (seed 11, for one) are lost in that frame.
    std::mt19937 random(5);
    return joint_optimizer_test::perturbedPose(arcPose(0), 2.0, 0.02, random);
  }();
  startTracker(*tracker, start, kInitRecognition3d);
  EXPECT_TRUE(tracker->readyForFrame);
  EXPECT_FALSE(tracker->alignmentMode);
  EXPECT_FALSE(tracker->featurePoints.empty());

  double worstAngle = 0.0;
  double worstDistance = 0.0;
  for (int i = 0; i < kSequenceFrames; ++i) {
    SCOPED_TRACE(i);
    const KeyFrame frame = trackingFrame(arcFrame(i).keyFrame->levels[0].im);
    ASSERT_TRUE(tracker->processFrame(multiFrame(frame)));
    ASSERT_TRUE(tracker->tracking);
    EXPECT_TRUE(tracker->isTracking());
    const TrackingResult& result = *tracker->result();
    EXPECT_TRUE(result.valid);
    EXPECT_EQ(result.trackingState, 2);
    EXPECT_EQ(result.target.name, "box");
    EXPECT_EQ(result.targetPose, columnMajorFromSe3(tracker->currentPose));
    const auto error = errorOf(*tracker, i);
    worstAngle = std::max(worstAngle, error.degrees);
    worstDistance = std::max(worstDistance, error.relativeDistance);

    // Coarse first run, coarse second run, fine run, maybe the refinement.
    ASSERT_GE(tracker->frameRunSettings.size(), 3u);
    const auto& runs = tracker->frameRunSettings;
    EXPECT_FALSE(runs[0].annealScales);
    EXPECT_FLOAT_EQ(runs[0].edgeScaleEnd, 10.1f);
    EXPECT_TRUE(runs[1].annealScales);
    EXPECT_TRUE(runs[2].featureLowLevelsOnly);
    EXPECT_LE(runs[1].edgeScaleStart, 16.2f + 4.0f);
    EXPECT_LE(runs[2].edgeScaleEnd, 6.1f);
    EXPECT_LT(tracker->frameSigmaEnd, FLT_MAX);

    InternalStats::StatsCollection stats;
    tracker->writeStatistics(stats);
    ASSERT_EQ(stats.frameData.size(), 1u);
    ASSERT_EQ(stats.frameData[0].targetsHybrid.size(), 1u);
    const auto& record = stats.frameData[0].targetsHybrid[0];
    EXPECT_EQ(record.valid, 1);
    EXPECT_EQ(record.attemptedEdge, static_cast<int>(tracker->edgePoints.size()));
    EXPECT_GT(record.inlierEdge, 16);
    std::printf("frame %d: %.3f deg %.3f %% features %d/%d/%d edges %d/%d/%d klt %d %d match %d %d\n", i,
                error.degrees, 100.0 * error.relativeDistance, record.attemptedFeature,
                record.foundFeature, record.inlierFeature, record.attemptedEdge, record.foundEdge,
                record.inlierEdge, tracker->kltCounters[0], tracker->kltCounters[1],
                tracker->matchCounters[0], tracker->matchCounters[1]);
    EXPECT_EQ(trackingStatusText(), "Tracking inl:" + std::to_string(record.inlierFeature) +
                                        " FPts, " + std::to_string(record.inlierEdge) + " EPts");
    tracker->postProcess(Layer<unsigned char>());
  }
  std::printf("recognition: worst %.3f degrees, %.3f %% of the distance\n", worstAngle,
              100.0 * worstDistance);
  EXPECT_LT(worstAngle, 1.0);
  EXPECT_LT(worstDistance, 0.01);

  EXPECT_FALSE(tracker->processFrame(multiFrame(blankFrame())));
  EXPECT_FALSE(tracker->isTracking());
  EXPECT_FALSE(tracker->tracking);
  EXPECT_EQ(tracker->result()->trackingState, -1);
  EXPECT_FALSE(tracker->result()->valid);
  EXPECT_TRUE(tracker->needsReinitialization);
  EXPECT_EQ(tracker->trackedFrames, 0);
  InternalStats::StatsCollection stats;
  tracker->writeStatistics(stats);
  EXPECT_EQ(trackingStatusText(), "Target lost.\n");
  EXPECT_EQ(stats.frameData[0].targetsHybrid[0].sigmaEnd, FLT_MAX);
  EXPECT_EQ(stats.frameData[0].targetsHybrid[0].valid, 0);
}

// Alignment mode: never lost; a frame is reported only once five matched frames verified it;
// a blank frame resets verification and the next post-processing returns the prediction to the
// alignment pose, where an unchanged pose prepares nothing anew.
TEST_F(HybridTrackerTest, AlignmentModeVerifiesBeforeReporting) {
  auto tracker = makeTracker();
  const Pose alignment = arcPose(0);
  startTracker(*tracker, alignment, kInitRecognition3dAlternative);
  EXPECT_TRUE(tracker->alignmentMode);

  auto runFrame = [&](const KeyFrame& frame) {
    tracker->setAlignmentPose(alignment);
    EXPECT_TRUE(tracker->processFrame(multiFrame(frame)));
    EXPECT_TRUE(tracker->isTracking());
    const bool reported = tracker->tracking;
    EXPECT_EQ(tracker->result()->trackingState, reported ? 2 : -1);
    tracker->postProcess(Layer<unsigned char>());
    return reported;
  };
  int reportedFrames = 0;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const int before = tracker->verificationCount;
    const bool reported = runFrame(arcFrame(0).keyFrame);
    if (reported) {
      ++reportedFrames;
      EXPECT_EQ(before, tracker->verificationFrames);
    } else {
      EXPECT_LE(tracker->verificationCount, tracker->verificationFrames);
    }
    if (i < 5) {
      EXPECT_FALSE(reported);
    }
  }
  std::printf("alignment: %d of 3 frames after verification reported\n", reportedFrames);

  EXPECT_FALSE(runFrame(blankFrame()));
  EXPECT_EQ(tracker->verificationCount, 0);
  EXPECT_TRUE(tracker->needsReinitialization);
  EXPECT_FALSE(tracker->externalAlignmentValid);
  const TooN::Vector<6, float> waiting = tracker->predictedPose.ln();
  const TooN::Vector<6, float> target = alignment.ln();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(waiting[i], target[i]);
  const auto selected = tracker->featurePoints;
  EXPECT_FALSE(runFrame(blankFrame()));
  EXPECT_EQ(tracker->featurePoints, selected);
}

// A metric world where the object sits at a known pose and map units are half the world's
// (physical size 2): the external alignment learns the object's pose from good frames; a frame
// after failures empties the samples.
TEST_F(HybridTrackerTest, ExternalAlignmentLearnsTheObjectPose) {
  map_->setPhysicalSize(2.0);
  const Pose worldFromObject(TooN::SO3<float>(TooN::makeVector(0.1f, -0.2f, 0.3f)),
                             TooN::makeVector(1.0f, 2.0f, 0.5f));
  auto tracker = makeTracker();
  tracker->trackedBothPasses = true;
  for (int i = 0; i < kSequenceFrames; ++i) {
    const Pose truth = arcPose(i);
    Pose metric = truth;
    metric.get_translation() *= 2.0f;
    KeyFrame frame;
    frame.setExternalPose(metric * worldFromObject.inverse());
    tracker->currentPose = truth;
    tracker->updateExternalAlignment(frame);
    EXPECT_LE(tracker->alignmentSamples.size(), HybridTracker::kMaxAlignmentSamples);
  }
  EXPECT_TRUE(tracker->externalAlignmentValid);
  EXPECT_NEAR(tracker->metricScale, 2.0, 0.1);
  const auto error = joint_optimizer_test::poseError(tracker->worldFromObject, worldFromObject);
  EXPECT_LT(error.degrees, 0.1);
  EXPECT_LT(error.relativeDistance, 0.01);

  tracker->consecutiveFailures = 1;
  const Pose learned = tracker->worldFromObject;
  KeyFrame frame;
  frame.setExternalPose(Pose());
  tracker->updateExternalAlignment(frame);
  EXPECT_TRUE(tracker->alignmentSamples.empty());
  EXPECT_EQ(tracker->worldFromObject.ln(), learned.ln());
  map_->setPhysicalSize(-1.0);
}

// With a known alignment, blank frames carrying the true external pose are bridged with the
// pose it gives, five in a row; the sixth loses the target in recognition mode. The target pose
// times E gives back the tracked pose.
TEST_F(HybridTrackerTest, ExternalPoseBridgesFiveFailedFrames) {
  const Pose worldFromObject(TooN::SO3<float>(TooN::makeVector(0.1f, -0.2f, 0.3f)),
                             TooN::makeVector(1.0f, 2.0f, 0.5f));
  auto tracker = makeTracker();
  startTracker(*tracker, arcPose(0), kInitRecognition3d);
  const Pose truth = arcPose(0);
  Pose metric = truth;
  metric.get_translation() *= 2.0f;
  const Pose external = metric * worldFromObject.inverse();
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    // The learned state of earlier tracked frames.
    if (i == 1) {
      tracker->worldFromObject = worldFromObject;
      tracker->externalAlignmentValid = true;
      tracker->metricScale = 2.0;
      tracker->trackedFrames = 6;
    }
    KeyFrame frame = blankFrame();
    frame.setExternalPose(external);
    const bool alive = tracker->processFrame(multiFrame(frame));
    if (i <= 5) {
      EXPECT_TRUE(alive);
      EXPECT_TRUE(tracker->tracking);
      EXPECT_EQ(tracker->consecutiveFailures, i);
      const auto error = joint_optimizer_test::poseError(tracker->currentPose, truth);
      EXPECT_LT(error.relativeDistance, 0.001);
      EXPECT_LT(error.degrees, 0.01);
      const TrackingResult& result = *tracker->result();
      const auto expected = columnMajorFromSe3(external.inverse() * tracker->currentPose);
      for (int k = 0; k < 16; ++k) EXPECT_NEAR(result.targetPose[k], expected[k], 1e-4f);
      EXPECT_EQ(result.cameraPose, columnMajorFromSe3(external));
    } else {
      EXPECT_FALSE(alive);
      EXPECT_FALSE(tracker->isTracking());
    }
    tracker->postProcess(Layer<unsigned char>());
  }

  // Five or fewer tracked frames since the alignment reset: no bridging.
  auto fresh = makeTracker();
  startTracker(*fresh, truth, kInitRecognition3d);
  fresh->worldFromObject = worldFromObject;
  fresh->externalAlignmentValid = true;
  fresh->metricScale = 2.0;
  fresh->trackedFrames = 5;
  fresh->consecutiveFailures = 1;
  KeyFrame frame = blankFrame();
  frame.setExternalPose(external);
  EXPECT_FALSE(fresh->processFrame(multiFrame(frame)));
}

// Bad input from the frame source: a frame of another size between frames of the map's size,
// a key frame without gradient images (no edge pyramid: the passes fail their point counts)
// and a NaN alignment pose (taken as given; nothing tracks from it). Each bad frame is
// untracked or reported at a finite pose, nothing crashes, and with good input again the
// tracker follows the box.
TEST_F(HybridTrackerTest, BadFramesAndPosesLeaveTheTrackerUsable) {
  struct Case {
    const char* name;
    int32_t mode;
    // Prepares the tracker (after one tracked frame) and gives the bad frame.
    std::function<KeyFrame(HybridTracker&)> badFrame;
    bool trackedOnBadFrame;
  };
  const Pose nanPose(TooN::SO3<float>(), TooN::makeVector(NAN, NAN, NAN));
  const Case cases[] = {
      {"camera of another size", kInitRecognition3d,
       [](HybridTracker&) {
         CameraModel_<float> small;
         small.setFromFieldOfView(320, 240, 60.0f);
         Layer<unsigned char> image;
         std::string error;
         EXPECT_TRUE(box_->render(small, arcPose(1), image, nullptr, error));
         rendered_scene_test::PreparedFrame frame =
             rendered_scene_test::prepareFrame(image, small, arcPose(1));
         frame.keyFrame.buildGradientImages();
         return frame.keyFrame;
       },
       true},
      {"key frame without gradient images", kInitRecognition3dAlternative,
       [](HybridTracker&) {
         KeyFrame frame = copyOf(arcFrame(1).keyFrame);
         frame->gradientImages.clear();
         return frame;
       },
       false},
      {"NaN alignment pose", kInitRecognition3dAlternative,
       [&](HybridTracker& tracker) {
         // A lost frame makes the tracker wait at the alignment pose, here NaN.
         EXPECT_TRUE(tracker.processFrame(multiFrame(blankFrame())));
         tracker.setAlignmentPose(nanPose);
         tracker.postProcess(Layer<unsigned char>());
         return copyOf(arcFrame(1).keyFrame);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tracker = makeTracker();
    startTracker(*tracker, arcPose(0), c.mode);
    tracker->setAlignmentPose(arcPose(0));
    ASSERT_TRUE(tracker->processFrame(multiFrame(arcFrame(0).keyFrame)));
    tracker->postProcess(Layer<unsigned char>());

    const KeyFrame bad = c.badFrame(*tracker);
    const bool alive = tracker->processFrame(multiFrame(bad));
    const bool tracked = tracker->tracking || tracker->trackedBothPasses;
    EXPECT_EQ(tracked, c.trackedOnBadFrame);
    EXPECT_EQ(alive, tracked || c.mode == kInitRecognition3dAlternative);
    EXPECT_EQ(tracker->result()->valid, tracker->tracking);
    // A reported pose is finite (an untracked frame may keep a NaN start pose: not reported).
    if (tracker->result()->valid) {
      for (float value : tracker->result()->targetPose) EXPECT_TRUE(std::isfinite(value));
    }
    if (!alive) continue;  // a lost recognition-mode tracker waits for a new recognition

    // Good input again: the next frames track the box (internally, while verifying).
    tracker->setAlignmentPose(arcPose(1));
    tracker->postProcess(Layer<unsigned char>());
    int trackedAfter = 0;
    for (int i = 1; i < 4; ++i) {
      ASSERT_TRUE(tracker->processFrame(multiFrame(arcFrame(i).keyFrame)));
      if (tracker->trackedBothPasses || tracker->tracking) {
        ++trackedAfter;
        // Recovery is under test here; the sequence test above bounds the accuracy. A frame
        // after the camera of another size has been seen at 5.7 degrees.
        const auto error = errorOf(*tracker, i);
        EXPECT_LT(error.degrees, 10.0);
        EXPECT_LT(error.relativeDistance, 0.15);
      }
      tracker->setAlignmentPose(arcPose(i + 1));
      tracker->postProcess(Layer<unsigned char>());
    }
    EXPECT_GE(trackedAfter, 2);
  }
}

// A recognised object map reaches the tracker the way the engine hands it over: the manager's
// factory (with the hybrid hook installed) makes a hybrid tracker for a map with an edge model,
// starts it in the mode the target's recognition kind selects, activates it on the next update
// and runs it on the frames that follow, each prepared by the manager inside the mask.
TEST_F(HybridTrackerTest, RecognisedObjectMapRunsAHybridTrackerThroughTheManager) {
  constexpr int kDataset = 6;
  constexpr int kManagerFrames = 4;
  struct Case {
    const char* name;
    int recognitionKind;
    int32_t initMode;
    bool alignment;
  };
  const Case cases[] = {{"recognition", 1, kInitRecognition3d, false},
                        {"alignment", 0, kInitRecognition3dAlternative, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(denseMap()->edgeModel(), nullptr);
    // As the engine service runs it: the shared tracking mask at the working size, so the
    // manager prepares each frame inside the area the tracker's selection painted.
    ManagedBox box(*denseMap(), kDataset, c.recognitionKind);
    TrackerManager& manager = box.manager();
    // Each update: activation, then the trackers on a copy of the frame, then post-processing.
    const auto update = [&](int frame) {
      box.update(unpreparedFrame(arcFrame(frame).keyFrame), arcPose(0));
    };
    update(0);  // publishes the frame's camera

    std::mt19937 random(5);
    box.recognise(joint_optimizer_test::perturbedPose(arcPose(0), 1.0, 0.01, random));
    ASSERT_EQ(manager.pendingCount(), 1u);
    update(0);
    ASSERT_EQ(manager.trackers.size(), 1u);
    auto* tracker = dynamic_cast<HybridTracker*>(manager.trackers[0].get());
    ASSERT_NE(tracker, nullptr);
    EXPECT_EQ(tracker->targetId, kDataset);
    EXPECT_EQ(tracker->name.rfind("box_", 0), 0u);
    EXPECT_EQ(tracker->alignmentMode, c.alignment);
    EXPECT_EQ(manager.hybridTrackerCount(), 1);

    int reported = 0;
    double worstAngle = 0.0;
    double worstDistance = 0.0;
    for (int i = 0; i < kManagerFrames; ++i) {
      update(c.alignment ? 0 : i);
      ASSERT_EQ(manager.trackers.size(), 1u) << "frame " << i;
      EXPECT_TRUE(tracker->isTracking());
      if (tracker->tracking) {
        ++reported;
        EXPECT_TRUE(tracker->result()->valid);
        EXPECT_EQ(tracker->frameIndex, box.frameIndex());
        const auto error = errorOf(*tracker, c.alignment ? 0 : i);
        worstAngle = std::max(worstAngle, error.degrees);
        worstDistance = std::max(worstDistance, error.relativeDistance);
      }
    }
    EXPECT_LT(worstAngle, 1.0);
    EXPECT_LT(worstDistance, 0.01);
    // Alignment mode reports nothing before five verified frames; recognition mode from the
    // first processed frame on.
    EXPECT_EQ(reported, c.alignment ? 0 : kManagerFrames);
  }
}

}  // namespace
}  // namespace velmar
