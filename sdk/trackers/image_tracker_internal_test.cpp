/*
 * Drives the image tracker with hand-made frames and compares the exact sequence of events that
 * its observer and its module handlers recorded. The first tests work without a resource and cover
 * frame reports, the thresholds for pairs of targets, disabling and destruction. The loading tests
 * add a real resource and play the module's part themselves, by calling the completion that the
 * load handler stored. Taking the events empties the list, so an expectation covers what happened
 * since the previous take.
 */
#include "sdk/trackers/image_tracker_internal.h"

#include <gtest/gtest.h>

#include "sdk/trackers/image_tracker_internal_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace image_tracker_internal_test;

// The events that are not pair callbacks.
Events withoutPairs(const Events& events) {
  Events kept;
  for (const std::string& event : events) {
    // rfind with position 0 can match only at the start of the string, which makes it a prefix
    // test.
    if (event.rfind("distance", 0) != 0 && event.rfind("rotation", 0) != 0 &&
        event.rfind("translation", 0) != 0) {
      kept.push_back(event);
    }
  }
  return kept;
}

TEST_F(ImageTrackerTest, ConstructionTakesTheConfiguration) {
  configuration_->trackerMode = 1;
  configuration_->maxTrackedTargets = 4;
  configuration_->hdRecognitionMode = 1;
  configuration_->distanceChangedThreshold = 25;
  configuration_->extendedTargets = {"a"};
  auto tracker = makeTracker();
  EXPECT_EQ(tracker->getName(), "ImageTracker");
  EXPECT_EQ(tracker->getCvEngineIdentifier(), "com.zentavio.dovrelir_image_tracking_module");
  EXPECT_EQ(tracker->getTrackerMode(), 1);
  EXPECT_EQ(tracker->getMaxTrackedTargets(), 4);
  EXPECT_FALSE(tracker->allowsHDRecognition(1280, 720));  // HD mode 1 never allows it
  EXPECT_EQ(tracker->getState().distanceChangedThreshold(), 25);
  EXPECT_TRUE(tracker->hasExtendedTargets());
  EXPECT_EQ(tracker->getCloudRecognitionService(), nullptr);
  tracker->stopExtendedTracking();
  // The list holds everything since construction, so this also shows that registering without a
  // resource makes no recorded handler call.
  EXPECT_EQ(handlerCalls_.take(), Events{"stop extended"});
}

TEST_F(ImageTrackerTest, EachFrameReportsInOrderAndHeightsComeFromTheConfiguration) {
  // The configured 250 mm for b wins over the 100 mm its record carries. The target a has no entry
  // and keeps the 64 mm of its record.
  configuration_->physicalTargetHeights = {{"b", sdk::Unit<int>::Millimeter(250)}};
  auto tracker = makeTracker();
  step(*tracker, 1, {makeRecord("a", 1.0f), makeRecord("c", 3.0f)});
  EXPECT_EQ(observer_->take(), (Events{"frame 1", "recognize a", "recognize c"}));
  // Within a frame the new targets come first, then the tracked ones, then the lost ones, whatever
  // the order of the records.
  step(*tracker, 2, {makeRecord("a", 1.0f), makeRecord("b", 2.0f, 100)});
  // c is lost; b is new; a is tracked.
  EXPECT_EQ(observer_->take(), (Events{"frame 2", "recognize b", "track a", "lose c"}));
  auto tracked = tracker->processTrackingResults(
      makeFrame(3, {makeRecord("a", 1.0f), makeRecord("b", 2.0f, 100)}), sdk::Matrix4(), kBack);
  ASSERT_EQ(tracked.size(), 2u);
  EXPECT_EQ(tracked.back().getName(), "b");
  EXPECT_EQ(tracked.back().getPhysicalTargetHeight(), 250);
  EXPECT_EQ(tracked.back().getDistanceToCamera(), 500);  // 250 · 2
  EXPECT_EQ(tracked.front().getPhysicalTargetHeight(), 64);
}

TEST_F(ImageTrackerTest, ExtendedTargetsReportTheirQualityWhenItChanges) {
  auto tracker = makeTracker();
  auto extended = [](const std::string& name, int quality, bool flag = true) {
    ImageTargetRecord record = makeRecord(name, 1.0f);
    record.extended = flag;
    record.extendedTrackingQuality = quality;
    return record;
  };
  // The first quality of an extended target is reported even though nothing changed, as 0 0. The
  // target p is not extended, so its quality moving from 0 to 1 and back in these frames gives no
  // event.
  step(*tracker, 1, {extended("a", 0), extended("p", 0, false)});
  EXPECT_EQ(observer_->take(),
            (Events{"frame 1", "recognize a", "recognize p", "quality a 0 0"}));
  step(*tracker, 2, {extended("a", 0), extended("p", 1, false)});
  EXPECT_EQ(withoutPairs(observer_->take()), (Events{"frame 2", "track a", "track p"}));
  // Only now does the quality of a differ from the last frame, and the event carries the old value
  // before the new one.
  step(*tracker, 3, {extended("a", 1), extended("p", 0, false)});
  EXPECT_EQ(withoutPairs(observer_->take()),
            (Events{"frame 3", "track a", "track p", "quality a 0 1"}));
}

TEST_F(ImageTrackerTest, PairsReportWhenBothAreTrackedInCheckOrder) {
  configuration_->maxTrackedTargets = 2;
  auto tracker = makeTracker();
  step(*tracker, 1, {makeRecord("a", 0.0f)});
  step(*tracker, 2, {makeRecord("a", 0.0f), makeRecord("b", 1.0f)});
  EXPECT_EQ(observer_->take(), (Events{"frame 1", "recognize a", "frame 2", "recognize b",
                                       "track a"}));  // one tracked target: no pair
  // This is the first frame in which both targets are tracked rather than just recognized, so the
  // pair reports its starting values in both directions. The targets are 1 unit apart at a height
  // of 64 mm, which gives 64.
  step(*tracker, 3, {makeRecord("a", 0.0f), makeRecord("b", 1.0f)});
  EXPECT_EQ(observer_->take(),
            (Events{"frame 3", "track a", "track b", "distance ab 64", "distance ba 64",
                    "rotation ab", "rotation ba", "translation ab", "translation ba"}));
  // The poses are the same as in frame 3, so no pair value has changed and no pair event follows.
  step(*tracker, 4, {makeRecord("a", 0.0f), makeRecord("b", 1.0f)});
  EXPECT_EQ(observer_->take(), (Events{"frame 4", "track a", "track b"}));
}

TEST_F(ImageTrackerTest, DistanceFiresAboveTheThresholdOnly) {
  auto tracker = makeTracker();
  // Heights of 64 mm make every distance exact: 1 unit is 64 mm, 1/64 unit 1 mm.
  const std::vector<std::pair<float, Events>> frames = {
      {1.0f, {}},
      {1.0f, {"distance ab 64", "distance ba 64"}},
      {1.0f + 10.0f / 64.0f, {}},  // 74: exactly the threshold
      {1.0f + 11.0f / 64.0f, {"distance ab 75", "distance ba 75"}},
      {1.0f, {"distance ab 64", "distance ba 64"}},  // 11 mm back
  };
  int32_t frameId = 0;
  // The distance is compared with the last reported one, not with that of the last frame. Row
  // three gives 74, which is 10 from 64 and stays silent; row four gives 75, which is 11 from 64
  // and fires, though it is only 1 from 74. Row one is empty because both targets are just being
  // recognized.
  for (const auto& [x, expected] : frames) {
    step(*tracker, ++frameId, {makeRecord("a", 0.0f), makeRecord("b", x)});
    Events distances;
    for (const std::string& event : observer_->take()) {
      // The first pair report also brings rotation and translation events, which this test leaves
      // out.
      if (event.rfind("distance", 0) == 0) distances.push_back(event);
    }
    EXPECT_EQ(distances, expected) << "frame " << frameId;
  }
}

TEST_F(ImageTrackerTest, AFirstTargetWithoutHeightReportsMinusOneOnce) {
  auto tracker = makeTracker();
  // The target b moves a whole unit each frame, to 2, 3, 4 and 5, but with a height of 0 for a the
  // distance is -1 every time. Frame 1 recognizes, frame 2 reports -1, and frames 3 and 4 bring no
  // change, in either direction.
  for (int32_t frameId = 1; frameId <= 4; ++frameId) {
    step(*tracker, frameId,
         {makeRecord("a", 0.0f, 0), makeRecord("b", 1.0f + static_cast<float>(frameId))});
  }
  Events distances;
  for (const std::string& event : observer_->take()) {
    if (event.rfind("distance", 0) == 0) distances.push_back(event);
  }
  EXPECT_EQ(distances, (Events{"distance ab -1", "distance ba -1"}));
}

TEST_F(ImageTrackerTest, ANonFinitePoseReportsMinusOneAndNothingCrashes) {
  auto tracker = makeTracker();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // This value is finite, but the distance it gives in millimetres does not fit an int, and its
  // square overflows a float.
  const float huge = 1e30f;
  step(*tracker, 1, {makeRecord("a", 0.0f), makeRecord("b", nan)});
  step(*tracker, 2, {makeRecord("a", 0.0f), makeRecord("b", nan)});
  // The distance stays at -1 when the pose goes from NaN to the huge value, so this frame adds no
  // distance event. In the next frame it moves from -1 to 64, which is above the threshold and is
  // reported.
  step(*tracker, 3, {makeRecord("a", 0.0f), makeRecord("b", huge)});
  step(*tracker, 4, {makeRecord("a", 0.0f), makeRecord("b", 1.0f)});
  Events distances;
  for (const std::string& event : observer_->take()) {
    if (event.rfind("distance", 0) == 0) distances.push_back(event);
  }
  EXPECT_EQ(distances,
            (Events{"distance ab -1", "distance ba -1", "distance ab 64", "distance ba 64"}));
}

// One change of rotation about the x axis, in degrees, between two tracked frames, and whether it
// must be reported at the given threshold.
struct RotationCase {
  std::string name;
  float from;
  float to;
  float threshold;
  bool fires;
};

// GoogleTest finds this overload through the namespace of the type and prints the name in a
// failure instead of the raw bytes.
void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class ImageTrackerRotationTest : public ImageTrackerTest,
                                 public ::testing::WithParamInterface<RotationCase> {};

TEST_P(ImageTrackerRotationTest, AnglesCompareByTheirWrappedDifference) {
  const RotationCase& c = GetParam();
  auto tracker = makeTracker();
  tracker->setRotationChangedThreshold(c.threshold);
  step(*tracker, 1, {makeRecord("a", 0.0f), makeRecord("b", 1.0f, 64, c.from)});
  step(*tracker, 2, {makeRecord("a", 0.0f), makeRecord("b", 1.0f, 64, c.from)});
  // Frame 1 recognizes the targets and frame 2 reports the starting rotation whatever the
  // threshold is. Both are dropped here, so that a rotation event seen below can come only from
  // the change in frame 3.
  observer_->take();
  step(*tracker, 3, {makeRecord("a", 0.0f), makeRecord("b", 1.0f, 64, c.to)});
  const Events events = observer_->take();
  const bool fired = std::find(events.begin(), events.end(), "rotation ab") != events.end();
  EXPECT_EQ(fired, c.fires);
}

// From 179 to -179 the plain difference is 358 degrees but the wrapped one is 2, which stays below
// a threshold of 3 and passes one of 1.5. From 0.4 to -0.4 it is 0.8, below 1. The case names
// become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageTrackerRotationTest,
    ::testing::Values(RotationCase{"AcrossHalfTurnIsTwoDegrees", 179.0f, -179.0f, 3.0f, false},
                      RotationCase{"AcrossHalfTurnAboveThreshold", 179.0f, -179.0f, 1.5f, true},
                      RotationCase{"AcrossZeroIsSmall", 0.4f, -0.4f, 1.0f, false},
                      RotationCase{"FiveDegrees", 0.0f, 5.0f, 1.0f, true}),
    [](const ::testing::TestParamInfo<RotationCase>& info) { return info.param.name; });

TEST_F(ImageTrackerTest, ATranslationChangeOfExactlyTheThresholdFires) {
  auto tracker = makeTracker();
  // A quarter, and the positions used below, are exact in binary, so the comparison at equality
  // does not depend on rounding.
  tracker->setTranslationChangedThreshold(0.25f);
  step(*tracker, 1, {makeRecord("a", 0.0f), makeRecord("b", 1.0f)});
  step(*tracker, 2, {makeRecord("a", 0.0f), makeRecord("b", 1.0f)});
  observer_->take();
  // A change of 0.125 from the reported 1.0 is below the threshold and leaves 1.0 as the value to
  // compare with.
  step(*tracker, 3, {makeRecord("a", 0.0f), makeRecord("b", 1.125f)});
  Events events = observer_->take();
  EXPECT_EQ(std::count(events.begin(), events.end(), "translation ab"), 0);
  // Measured from the reported 1.0 the change is exactly 0.25 and fires, so this threshold is
  // inclusive, unlike the one for distances. Measured from 1.125 it would be only 0.125.
  step(*tracker, 4, {makeRecord("a", 0.0f), makeRecord("b", 1.25f)});
  events = observer_->take();
  EXPECT_EQ(std::count(events.begin(), events.end(), "translation ab"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "translation ba"), 1);
}

TEST_F(ImageTrackerTest, DisablingReportsLossesThenStopsAndEnablingWaitsForAFrame) {
  auto tracker = makeTracker();
  step(*tracker, 1, {makeRecord("a", 1.0f)});
  step(*tracker, 2, {makeRecord("a", 1.0f)});
  observer_->take();
  // Disabling acts as an empty frame with the id -1: the tracked target is lost, and the stop
  // comes after the losses.
  tracker->setEnabled(false);
  EXPECT_FALSE(tracker->isEnabled());
  EXPECT_EQ(observer_->take(), (Events{"frame -1", "lose a", "stop"}));
  EXPECT_EQ(handlerCalls_.take(), Events{"disabled"});
  // Enabling reaches the module's handler at once, but the observer hears nothing until a frame
  // arrives.
  tracker->setEnabled(true);
  EXPECT_TRUE(tracker->isEnabled());
  EXPECT_TRUE(observer_->take().empty());
  EXPECT_EQ(handlerCalls_.take(), Events{"enabled"});
}

TEST_F(ImageTrackerTest, EnablingBeforeRegistrationThrows) {
  ImageTrackerInternal tracker(std::shared_ptr<TargetCollectionResourceInternal>(), configuration_,
                               observer_);
  // The tracker is built by hand because makeTracker would bind the module's handlers. This other
  // callback is bound, so that the exceptions below come from the module's handlers and not from
  // it.
  tracker.setEnabledChangedHandler([](BaseTracker*, bool) {});
  EXPECT_THROW(tracker.setEnabled(false), std::bad_function_call);
  EXPECT_THROW(tracker.stopExtendedTracking(), std::bad_function_call);
}

TEST_F(ImageTrackerTest, DestructionReportsTheLosses) {
  auto tracker = makeTracker();
  step(*tracker, 1, {makeRecord("a", 1.0f)});
  step(*tracker, 2, {makeRecord("a", 1.0f)});
  observer_->take();
  // Destruction reports the losses as disabling does, but without a stop. The fixture shares
  // ownership of the observer, so its events can still be read afterwards.
  tracker.reset();
  EXPECT_EQ(observer_->take(), (Events{"frame -1", "lose a"}));
}

TEST_F(ImageTrackerTest, ExtendedTargetsGoToTheStateListenersAsADifference) {
  configuration_->extendedTargets = {"a", "b"};
  auto tracker = makeTracker();
  std::vector<std::pair<std::set<std::string>, std::set<std::string>>> calls;
  // Only the address of this variable matters: it identifies the listener when adding and removing
  // it.
  int key = 0;
  tracker->getState().addListener(
      &key, [&](const std::set<std::string>& removed, const std::set<std::string>& added) {
        calls.emplace_back(removed, added);
      });
  tracker->setExtendedTargets({"b", "c"});
  // The tracker was declared before calls and key and is destroyed after them, so the listener
  // that refers to calls has to go first.
  tracker->getState().removeListener(&key);
  // Of the two calls only the last is checked. Going from a, b to b, c removes a and adds c, while
  // b is in both sets and is not named.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].first, std::set<std::string>{"a"});
  EXPECT_EQ(calls[1].second, std::set<std::string>{"c"});
}

TEST_F(ImageTrackerTest, ReleasingTheResourceRemovesTheDataset) {
  auto tracker = makeTracker();
  tracker->resourceReleased();
  EXPECT_EQ(handlerCalls_.take(), Events{"remove"});
}

// Registration over a real resource fetched from a local file.
class ImageTrackerLoadingTest : public ImageTrackerTest {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "image_tracker_XXXXXX";
    // mkdtemp writes the unique name over the X characters in place, so pattern holds the real
    // path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    worker_ = std::make_unique<testing::TestResourceWorker>(directory_);
    manager_ = std::make_unique<ResourceManager>(worker_.get());
    collection_ = directory_ + "/targets.wtc";
    std::ofstream(collection_, std::ios::binary) << "collection";
  }
  void TearDown() override {
    // The manager was given a plain pointer to the worker, so it goes first, and before the
    // directory the worker was built on is removed.
    manager_.reset();
    common_code::removePath(collection_);
    common_code::removePath(directory_);
  }
  std::shared_ptr<TargetCollectionResourceInternal> makeResource(const std::string& path) {
    return std::make_shared<TargetCollectionResourceInternal>(manager_.get(), "file://" + path);
  }
  // Polls for the stored completion up to 2000 times at 10 ms, about 20 seconds, and returns false
  // if none came. The lock is released before each sleep, since the handler needs the same mutex
  // to store the completion.
  bool waitForLoad() {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(handlerCalls_.mutex);
        if (handlerCalls_.loadCompletion) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  common_code::NetworkManager network_;
  std::string directory_;
  std::string collection_;
  // Declared before the manager that points to it, so it is destroyed after it.
  std::unique_ptr<testing::TestResourceWorker> worker_;
  std::unique_ptr<ResourceManager> manager_;
};

TEST_F(ImageTrackerLoadingTest, ALoadedResourceLoadsTheCollectionAtOnce) {
  auto resource = makeResource(collection_);
  std::promise<bool> loaded;
  // The future makes the test wait for the result, so the resource is fully loaded before a
  // tracker exists.
  resource->load([&](bool success, std::unique_ptr<sdk::Error>) { loaded.set_value(success); });
  ASSERT_TRUE(loaded.get_future().get());
  auto tracker = makeTracker(resource);  // registration
  EXPECT_EQ(handlerCalls_.take(), Events{"load"});
  EXPECT_EQ(handlerCalls_.loadedPath, resource->getLocalPath());
  EXPECT_EQ(resource->getLoadingState(), TargetCollectionResourceInternal::Loaded);

  // The test now answers for the module. Until this success the observer has heard nothing and the
  // module has not been told to enable; both follow within this call.
  handlerCalls_.loadCompletion(sdk::CallStatus::makeSuccess());
  EXPECT_EQ(observer_->take(), Events{"loaded"});
  EXPECT_EQ(handlerCalls_.take(), Events{"enabled"});
}

TEST_F(ImageTrackerLoadingTest, AnIdleResourceIsLoadedAndADisabledTrackerStaysDisabled) {
  auto resource = makeResource(collection_);
  // The load goes ahead all the same, but after its success the observer gets loaded and the
  // module gets no enabled call.
  configuration_->enabled = false;
  auto tracker = makeTracker(resource);
  ASSERT_TRUE(waitForLoad());
  EXPECT_EQ(handlerCalls_.take(), Events{"load"});
  handlerCalls_.loadCompletion(sdk::CallStatus::makeSuccess());
  EXPECT_EQ(observer_->take(), Events{"loaded"});
  EXPECT_TRUE(handlerCalls_.take().empty());
}

TEST_F(ImageTrackerLoadingTest, FailuresOfTheResourceAndOfTheExtractionAreReported) {
  auto missing = makeResource(directory_ + "/missing.wtc");
  auto failing = makeTracker(missing);
  // The tracker starts the load itself here, so the test has to wait for the failure to reach the
  // observer.
  ASSERT_TRUE(observer_->waitFor("error 6001"));
  const sdk::Error loadError = observer_->errors().at(0);
  EXPECT_EQ(loadError.getMessage(), "The associated image target collection failed to load");
  ASSERT_NE(loadError.getUnderlyingError(), nullptr);
  EXPECT_EQ(loadError.getUnderlyingError()->getCode(), 3002);  // the resource's error
  failing.reset();
  // This drops the events but not the errors, which the observer keeps in a list of their own; the
  // next error is therefore at index 1.
  observer_->take();

  auto resource = makeResource(collection_);
  auto tracker = makeTracker(resource);
  ASSERT_TRUE(waitForLoad());
  // The failing status is reported before this call returns, so no wait is needed. The module's
  // error 42 becomes the underlying error of 6002.
  handlerCalls_.loadCompletion(
      sdk::CallStatus(0, sdk::Error(42, "com.zentavio.module", "bad file", nullptr, true)));
  const sdk::Error extractionError = observer_->errors().at(1);
  EXPECT_EQ(extractionError.getCode(), 6002);
  EXPECT_EQ(extractionError.getDomain(), "com.zentavio.image_tracker");
  EXPECT_EQ(extractionError.getMessage(),
            "The associated image target collection failed extraction");
  ASSERT_NE(extractionError.getUnderlyingError(), nullptr);
  EXPECT_EQ(extractionError.getUnderlyingError()->getCode(), 42);
}

TEST_F(ImageTrackerLoadingTest, ADestroyedTrackerLeavesTheResourceObservers) {
  auto resource = makeResource(collection_);
  auto tracker = makeTracker(resource);
  ASSERT_TRUE(waitForLoad());
  tracker.reset();
  handlerCalls_.take();
  resource.reset();  // would tell a tracker still observing it
  EXPECT_TRUE(handlerCalls_.take().empty());
}

TEST_F(ImageTrackerLoadingTest, DestroyingTheTrackerCancelsARunningLoad) {
  common_code::testing::TestCertificates certificates(directory_ + "/authority.pem");
  common_code::setTrustedCertificateAuthoritiesFile(certificates.caFilePath());
  {
    // The inner block ends the server and the resource before the certificate file they rely on is
    // removed.
    common_code::testing::TestHttpsServer server(certificates.trusted());
    common_code::testing::TestResponse response;
    response.headers = "Content-Type: application/octet-stream\r\n";
    response.body = "collection";
    // The server holds back the answer, so the load is still running when the tracker is
    // destroyed.
    response.held = true;
    server.setResponse("/held.wtc", response);
    auto resource = std::make_shared<TargetCollectionResourceInternal>(manager_.get(),
                                                                       server.url("/held.wtc"));
    auto tracker = makeTracker(resource);  // starts the load
    // Once the request has arrived the load has really begun, and the cancellation below does not
    // hit one still waiting to start.
    ASSERT_TRUE(server.waitForRequests(1, 10s));
    EXPECT_TRUE(resource->isLoading());
    tracker.reset();
    EXPECT_EQ(resource->getLoadingState(), TargetCollectionResourceInternal::Cancelled);
    server.releaseHeld();
    // That nothing arrives can only be seen by waiting: the released answer gets this long to
    // cause a late call.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(handlerCalls_.take().empty());  // the tracker heard nothing more
  }
  common_code::removePath(certificates.caFilePath());
  common_code::setTrustedCertificateAuthoritiesFile("");
}

}  // namespace
}  // namespace zentavio::universal_sdk
