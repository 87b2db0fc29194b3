// The image tracker over a cloud-recognition client, with the image module: registration
// follows the client, a cloud target is loaded as a dataset of its own, a second one while
// something is tracked is a conflict the application's solver settles (now or later).

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "sdk/network/cloud_recognition_data.h"
#include "sdk/trackers/cloud_recognition_service_interface.h"
#include "sdk/trackers/dovrel_ir_image_tracking_plugin_module.h"
#include "sdk/trackers/dovrel_ir_image_tracking_plugin_module_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace dovrel_ir_image_tracking_plugin_module_test;

// A client that records what the tracker asks of it.
class FakeCloudService : public CloudRecognitionServiceInterface {
 public:
  const std::string& getClientToken() const override { return text_; }
  const std::string& getGroupId() const override { return text_; }
  const std::string& getTargetCollectionId() const override { return text_; }
  bool isInitialized() const override { return initialized; }
  bool checkInitialized() const override { return initialized; }
  void initialize(InitializationCallable) override { ++initializations; }
  void recognize(ResponseCallable) override {}
  void startContinuousRecognition(std::chrono::milliseconds, InterruptionCallable,
                                  ResponseCallable) override {}
  bool isContinuousRecognitionRunning() const override { return false; }
  void stopContinuousRecognition() override {}
  void addObserver(CloudRecognitionServiceInternalObservable* o) override { observer = o; }
  void removeObserver(CloudRecognitionServiceInternalObservable*) override { observer = nullptr; }
  sdk::CloudRecognitionTargetConflictSolver getTargetConflictSolver() const override {
    return solver;
  }

  bool initialized = false;
  int initializations = 0;
  CloudRecognitionServiceInternalObservable* observer = nullptr;
  sdk::CloudRecognitionTargetConflictSolver solver;

 private:
  std::string text_;
};

class Observer : public sdk::ImageTrackerObserver {
 public:
  void didLoadTargets() override { log.push_back("loaded"); }
  void didEncounterError(const sdk::Error& error) override {
    log.push_back("error " + std::to_string(error.getCode()) + " " + error.getDomain() + " " +
                  error.getMessage());
  }
  std::vector<std::string> log;
};

velmar::TrackingResult tracked(const std::string& name) {
  velmar::TrackingResult r;
  r.target.name = name;
  r.target.width = 300;
  r.target.height = 200;
  r.trackingState = 1;
  return r;
}

class ImageTrackerCloudTest : public ImageTrackingModuleTest {
 protected:
  ImageTrackerInternal& addCloudTracker() {
    auto tracker = std::make_unique<ImageTrackerInternal>(
        std::static_pointer_cast<CloudRecognitionServiceInterface>(service_),
        std::make_shared<ImageTrackerConfigurationInternal>(), observer_);
    tracker->setEnabledChangedHandler([](BaseTracker*, bool) {});
    module_->registerTracker(tracker.get());
    trackers_.push_back(std::move(tracker));
    return *trackers_.back();
  }
  // The client's notification of a recognised target, with the photograph as its data.
  void recognise(ImageTrackerInternal& tracker, const std::string& name) {
    std::istringstream stream(image_);
    CloudRecognitionData data;
    data.targetData = &stream;
    data.targetName = name;
    data.physicalHeight = 120;
    tracker.cloudRecognitionRecognized(*service_, data);
  }
  // An engine update in which the dataset `id` tracks `name`.
  void track(int32_t id, const std::string& name) {
    velmar::FrameResult frame;
    frame.trackingResults[id][name] = tracked(name);
    module_->onEngineUpdate(frame);
    module_->onEngineUpdate(frame);  // the first after an activation is skipped
  }

  std::shared_ptr<FakeCloudService> service_ = std::make_shared<FakeCloudService>();
  std::shared_ptr<Observer> observer_ = std::make_shared<Observer>();
  const std::string image_ = [] {
    std::ifstream file(photo(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }();
};

TEST_F(ImageTrackerCloudTest, RegistrationFollowsTheClientAndInitialisesItOnce) {
  ImageTrackerInternal& tracker = addCloudTracker();
  EXPECT_EQ(service_->observer, &tracker);
  EXPECT_EQ(service_->initializations, 1);
  EXPECT_EQ(tracker.getCloudRecognitionService(), service_);
  service_->initialized = true;
  addCloudTracker();
  EXPECT_EQ(service_->initializations, 1);  // an initialised client is not asked again

  tracker.cloudRecognitionInitializationFailed(*service_, "no collection");
  EXPECT_EQ(observer_->log,
            std::vector<std::string>{"error 6003 com.zentavio.image_tracker no collection"});
  trackers_.clear();
  EXPECT_EQ(service_->observer, nullptr);  // the trackers left the client
}

TEST_F(ImageTrackerCloudTest, CloudTargetsAreLoadedAndConflictsSettledByTheSolver) {
  ImageTrackerInternal& tracker = addCloudTracker();
  engine_->take();

  // Nothing tracked: the target is loaded at once, replacing nothing.
  recognise(tracker, "chelsea");
  EXPECT_EQ(engine_->take(), (Log{"set 1", "activate 1", "max 1 1"}));
  EXPECT_EQ(observer_->log, std::vector<std::string>{"loaded"});
  engine_->runQueued();
  track(1, "chelsea");
  EXPECT_EQ(module_->getTrackerResults(&tracker).records.size(), 1u);

  // The same target again: nothing.
  recognise(tracker, "chelsea");
  EXPECT_TRUE(engine_->take().empty());

  // Another target while one is tracked, without a solver: the tracked one stays.
  recognise(tracker, "rocket");
  EXPECT_TRUE(engine_->take().empty());

  // With a solver: it sees (current, candidate); choosing the current changes nothing, and a
  // choice made after the notification (the continuation kept) still loads the candidate.
  std::vector<std::pair<std::string, std::string>> asked;
  std::function<void(std::shared_ptr<sdk::TargetInformations>)> later;
  std::shared_ptr<sdk::TargetInformations> candidate;
  service_->solver = [&](std::shared_ptr<sdk::TargetInformations> first,
                         std::shared_ptr<sdk::TargetInformations> second,
                         std::function<void(std::shared_ptr<sdk::TargetInformations>)> resolve) {
    asked.emplace_back(first->getName(), second->getName());
    resolve(first);
    later = resolve;
    candidate = second;
  };
  recognise(tracker, "rocket");
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"chelsea", "rocket"}}));
  EXPECT_TRUE(engine_->take().empty());
  later(nullptr);
  EXPECT_TRUE(engine_->take().empty());
  later(candidate);
  EXPECT_EQ(engine_->take(),
            (Log{"deactivate 1", "destroy 1", "set 2", "activate 2", "max 2 1"}));
  engine_->runQueued();
  track(2, "rocket");
  EXPECT_EQ(module_->getTrackerResults(&tracker).records.at(0).targetName, "rocket");

  // A continuation kept past the module's end reaches nothing (the old engine is gone too).
  trackers_.clear();
  plugin_->deinitialize();
  plugin_ = std::make_unique<DovrelIrPlugin>(std::make_unique<RecordingEngine>());
  plugin_->initialize(directory_, parameters_);
  later(candidate);
}

}  // namespace
}  // namespace zentavio::universal_sdk
