// The textured box followed through the whole SDK to the application's events: recognised,
// tracked with the pose the hybrid tracker's engine tests hold (read back from the public
// matrix), lost when the camera turns away, recognised again when it turns back.
#include <gtest/gtest.h>

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api/matrix.h"
#include "api/object_tracking_end_to_end_test_support.h"
#include "api/object_tracking_test_support.h"
#include "engine/objecttracking/hybrid_tracker.h"
#include "engine/service/dovrel_ir3d_service.h"
#include "sdk/trackers/dovrel_ir_plugin.h"

namespace zentavio::sdk::api {
namespace {

using namespace std::chrono_literals;
using namespace object_tracking_end_to_end_test;
using velmar::map_tracking_test::ringPose;

// The bounds of the engine's own end-to-end run of this target (camera 0.8 from the centre).
constexpr double kCentreBound = 0.03;
constexpr double kRotationBoundDegrees = 2.0;
constexpr int kStartFrames = 60;
constexpr int kInViewFrames = 12;
constexpr int kAwayFrames = 12;
constexpr int kReturnFrames = 40;

struct Seen {
  std::string kind;
  int frame = 0;
  sdk::Matrix4 matrix;
};

// The engine's camera-from-map pose behind a public object matrix (back camera, display angle
// 0): P = Rx(180) · M · Rx(90) · Ry(180), so M = Rx(180) · P · Ry(180) · Rx(-90).
TooN::SE3<float> cameraFromMap(const sdk::Matrix4& publicMatrix) {
  const sdk::Matrix4 m = sdk::Matrix4()
                             .rotateX(180.0f)
                             .multiply(publicMatrix)
                             .multiply(sdk::Matrix4().rotateY(180.0f))
                             .multiply(sdk::Matrix4().rotateX(-90.0f));
  TooN::Matrix<3, 3, float> rotation;
  TooN::Vector<3, float> translation;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) rotation(row, column) = m.at(row, column);
    translation[row] = m.at(row, 3);
  }
  return TooN::SE3<float>(TooN::SO3<float>(rotation), translation);
}

TooN::Vector<3, float> centreOf(const TooN::SE3<float>& pose) {
  return -(pose.get_rotation().inverse() * pose.get_translation());
}

class ObjectTrackingEndToEndTest : public ObjectTrackingSdkFixture {
 protected:
  void SetUp() override {
    ObjectTrackingSdkFixture::SetUp();
    if (HasFatalFailure()) return;
    EventToken token = 0;
    const auto record = [this](const char* kind, IObjectTargetPublicNonVirtuals* target) {
      Seen event{kind, current_, {}};
      if (target != nullptr) {
        Ref<IMatrixPublicNonVirtuals> matrix;
        component::check(target->get_Matrix(matrix.put()));
        event.matrix = static_cast<Matrix*>(matrix.get())->matrix();
      }
      seen_.push_back(event);
    };
    ASSERT_EQ(
        tracker_->add_RecognizedTarget(
            makeDelegate<ObjectTrackerRecognizedTargetEventHandler>(
                [record](IObjectTrackerPublicNonVirtuals*, IObjectTargetPublicNonVirtuals* target) {
                  record("recognized", target);
                })
                .get(),
            &token),
        S_OK);
    ASSERT_EQ(tracker_->add_TrackedTarget(makeDelegate<ObjectTrackerTrackedTargetEventHandler>(
                                              [record](IObjectTrackerPublicNonVirtuals*,
                                                       IObjectTargetPublicNonVirtuals* target) {
                                                record("tracked", target);
                                              })
                                              .get(),
                                          &token),
              S_OK);
    ASSERT_EQ(tracker_->add_LostTarget(
                  makeDelegate<ObjectTrackerLostTargetEventHandler>(
                      [record](IObjectTrackerPublicNonVirtuals*,
                               IObjectTargetPublicNonVirtuals* target) { record("lost", target); })
                      .get(),
                  &token),
              S_OK);
  }

  // One frame and one SDK update; the events it gave.
  std::vector<Seen> step(const TooN::SE3<float>& truth) {
    const std::size_t before = seen_.size();
    deliver(current_, render(truth));
    sdk_->update();
    ++current_;
    return {seen_.begin() + static_cast<std::ptrdiff_t>(before), seen_.end()};
  }
  // Frames at the poses until the first event of `kind` (recognition runs beside the frames:
  // each frame without one gives it a camera's frame period); its frame, or -1.
  int until(const char* kind, int frames, const std::function<TooN::SE3<float>(int)>& pose) {
    for (int i = 0; i < frames; ++i) {
      lastPose_ = pose(i);
      for (const Seen& event : step(lastPose_)) {
        if (event.kind == kind) return event.frame;
      }
      std::this_thread::sleep_for(33ms);
    }
    return -1;
  }
  // The error of a tracked event's pose against the truth, in the file's map frame.
  void expectAccurate(const Seen& event, const TooN::SE3<float>& truth, double& worstCentre,
                      double& worstDegrees) {
    const BoxTargetMap& target = BoxTargetMap::instance();
    const TooN::SE3<float> estimate = cameraFromMap(event.matrix);
    const TooN::SE3<float> expected = target.inMap(truth);
    const TooN::Vector<3, float> d = centreOf(estimate) - centreOf(expected);
    const double centre = std::sqrt(d * d);
    const double degrees = velmar::rendered_scene_test::rotationAngleDeg(
        estimate.get_rotation() * expected.get_rotation().inverse());
    worstCentre = std::max(worstCentre, centre);
    worstDegrees = std::max(worstDegrees, degrees);
    EXPECT_LT(centre, kCentreBound) << "frame " << event.frame;
    EXPECT_LT(degrees, kRotationBoundDegrees) << "frame " << event.frame;
  }

  // Recognised, tracked round the ring, lost when the camera turns away, recognised again
  // when it turns back.
  void tourTheRing(const char* label) {
    const auto onRing = [](int i) { return ringPose(-20.0 + 1.5 * i); };
    // The camera holds still at the first pose while the file loads on its own thread.
    const int recognised = until("recognized", kStartFrames, [&](int) { return onRing(0); });
    ASSERT_GE(recognised, 0) << "the box was never recognised";

    // Tracked on the ring, the pose within the engine's bounds.
    double worstCentre = 0.0;
    double worstDegrees = 0.0;
    int tracked = 0;
    for (int i = 1; i <= kInViewFrames; ++i) {
      const TooN::SE3<float> truth = onRing(i);
      for (const Seen& event : step(truth)) {
        ASSERT_EQ(event.kind, "tracked") << "frame " << event.frame;
        ++tracked;
        expectAccurate(event, truth, worstCentre, worstDegrees);
      }
    }
    EXPECT_EQ(tracked, kInViewFrames);

    // The camera turns 70 degrees away: the box leaves the view and is lost.
    const TooN::SE3<float> turned =
        TooN::SE3<float>::exp(TooN::makeVector(0.0f, 0.0f, 0.0f, 0.0f, 1.22f, 0.0f));
    const int lastOnRing = kInViewFrames;
    const int lost = until("lost", kAwayFrames, [&](int) { return turned * onRing(lastOnRing); });
    ASSERT_GE(lost, 0) << "the box was not lost";

    // Back on the ring, moving back along it: recognised again and tracked (one frame more at
    // the pose of the recognition).
    const int again =
        until("recognized", kReturnFrames, [&](int i) { return onRing(lastOnRing - i); });
    ASSERT_GE(again, 0) << "the box was not recognised again";
    const int back = again - lost;
    const TooN::SE3<float> truth = lastPose_;
    std::vector<Seen> next = step(truth);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].kind, "tracked");
    expectAccurate(next[0], truth, worstCentre, worstDegrees);
    std::printf(
        "%s: recognised at frame %d, lost at %d, recognised again at %d (%d frames "
        "back); worst %.4f and %.3f degrees\n",
        label, recognised, lost, again, back, worstCentre, worstDegrees);
  }

  int current_ = 0;
  std::vector<Seen> seen_;
  TooN::SE3<float> lastPose_;  // of the last frame `until` pushed
};

// The road from the public resource to the engine: the file loads on its own thread into an
// active dataset of the engine, and the box's recognition starts a hybrid tracker on it.
TEST_F(ObjectTrackingEndToEndTest,
       TheObjectTargetReachesTheEngineAndItsRecognitionStartsTheHybridTracker) {
  auto* plugin = dynamic_cast<universal_sdk::DovrelIrPlugin*>(
      sdk_->getPluginManager().getPlugin(universal_sdk::DovrelIrPlugin::kIdentifier).get());
  ASSERT_NE(plugin, nullptr);
  auto* service = dynamic_cast<velmar::DovrelIr3dService*>(plugin->getService());
  ASSERT_NE(service, nullptr);
  bool hybridStarted = false;
  for (int i = 0; i < kStartFrames && !hybridStarted; ++i) {
    step(ringPose(-20.0));
    for (const auto& [id, dataset] : service->mapManager()->activeDatasets()) {
      EXPECT_EQ(service->trackerManager().targetModes.at(id), 16);  // an edge model's mode
      for (const auto& tracker : service->trackerManager().trackersOfTarget(id)) {
        hybridStarted = hybridStarted || tracker->kind == velmar::kHybridTracker;
      }
    }
    if (!hybridStarted) std::this_thread::sleep_for(33ms);
  }
  EXPECT_TRUE(hybridStarted);
}

// On the ring of the engine's own run of this target, from its first key frame's pose.
TEST_F(ObjectTrackingEndToEndTest, TheBoxIsRecognisedTrackedLostAndRecognisedAgain) {
  tourTheRing("box");
}

// The target the collection writer made from the box's mesh and key-frame map: its own edge
// samples and viewpoint table, held to the same bounds.
class ObjectTrackingFromTheWriterTest : public ObjectTrackingEndToEndTest {
 protected:
  void writeTarget(const std::string& file) override { writeTargetWithTheWriter(file); }
};

TEST_F(ObjectTrackingFromTheWriterTest, TheWrittenBoxIsRecognisedTrackedLostAndRecognisedAgain) {
  tourTheRing("written box");
}

// The application enables, disables and finally releases its tracker while a camera thread
// delivers frames and runs the SDK's updates.
TEST_F(ObjectTrackingSdkFixture, EnabledChangesAndReleaseWhileFramesFlow) {
  const std::vector<unsigned char> frame = render(ringPose(-20.0));
  std::atomic<bool> done{false};
  std::atomic<int> frames{0};
  std::thread camera([&] {
    for (int i = 0; !done.load(); ++i) {
      deliver(i, frame);
      sdk_->update();
      ++frames;
    }
  });
  const auto waitFrames = [&](int count) {
    const int target = frames.load() + count;
    while (frames.load() < target) std::this_thread::sleep_for(1ms);
  };
  for (int i = 0; i < 6; ++i) {
    waitFrames(2);
    ASSERT_EQ(tracker_->SetEnabled(i % 2 == 1), S_OK);
    ASSERT_EQ(tracker_->SetExtendedTargets(
                  object_tracking_test::objectNames({i % 2 == 0 ? u"box" : u"other"}).get()),
              S_OK);
  }
  waitFrames(2);
  ASSERT_EQ(tracker_.as<component::IClosable>()->Close(), S_OK);
  tracker_ = nullptr;
  waitFrames(2);
  done = true;
  camera.join();
  EXPECT_FALSE(sdk_->getServiceManager().hasService("computer_vision"));
}

}  // namespace
}  // namespace zentavio::sdk::api
