/*
 * Runs the object-tracking module against an engine that performs no work by itself: each command
 * it is given to queue becomes a line of text and waits until a test has it run. The fixture hands
 * that engine to a plugin, lets the plugin create its modules, and keeps plain pointers to the
 * engine and the object module. A test registers trackers with addTracker, brings in a generated
 * file with load, and compares take() with the lines it expects. Callbacks of queued commands fire
 * only in runQueued, so a test can choose the answer after the command was sent.
 */
#pragma once

// The object-tracking plugin module's test harness: a recording engine, object-target files
// (good, without edge model, damaged, beyond the mesh's limits) and a module with its trackers.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/map/object_model_test_support.h"
#include "engine/recognition/map_persistence_test_support.h"
#include "sdk/trackers/dovrel_ir_image_tracking_plugin_module_test_support.h"
#include "sdk/trackers/dovrel_ir_object_tracking_plugin_module.h"
#include "sdk/trackers/object_tracker_internal.h"

namespace zentavio::universal_sdk::dovrel_ir_object_tracking_plugin_module_test {

using dovrel_ir_image_tracking_plugin_module_test::Log;
using dovrel_ir_image_tracking_plugin_module_test::named;
using dovrel_ir_image_tracking_plugin_module_test::NamedCommand;

// The image harness's creators plus those only the object module sends; a property change
// names its kind and answers `propertiesSucceed`.
class ObjectRecordingFactory : public dovrel_ir_image_tracking_plugin_module_test::RecordingFactory {
 public:
  std::unique_ptr<velmar::DvBaseCommand> createChangeDatasetPropertiesForTargetCommand(
      int32_t id, velmar::TargetTrackingProperties p, velmar::StatusCallback done) override {
    EXPECT_FALSE(p.pyramidRequired);
    EXPECT_FALSE(p.auxiliaryFlag);
    return named("properties " + std::to_string(id) + " " + p.targetName +
                     (p.extended ? " on" : " off") + " kind " + std::to_string(p.recognitionKind),
                 [this, done] {
                   // propertiesSucceed is read when the command runs, not when it is created, so a
                   // test may set it to false between the enqueue and runQueued. The text
                   // "refused" is passed on success too.
                   if (done) done(velmar::ReturnStatus{propertiesSucceed, "refused"});
                 });
  }
  // The completion callback is dropped, so running a reset reports back to nobody.
  std::unique_ptr<velmar::DvBaseCommand> createResetCommand(velmar::DoneCallback) override {
    return named("reset");
  }
  std::unique_ptr<velmar::DvBaseCommand> createUpdateAlignmentPoseCommand(
      sdk::Matrix4 pose, velmar::DoneCallback) override {
    // Element 12 holds the x translation: translate(3, 0, 0) is logged as "alignment 3". The cast
    // drops any fraction.
    return named("alignment " + std::to_string(static_cast<int>(pose.elementAt(12))));
  }

  bool propertiesSucceed = true;
};

// The frame, update and callback hooks are empty, so no result ever comes from this engine; a test
// feeds results to the module directly through onEngineUpdate.
class ObjectRecordingEngine : public velmar::DovrelIr3dInterface {
 public:
  void processCameraFrame(const std::vector<sdk::ManagedCameraFrame>&) override {}
  void setUpdateCallback(velmar::UpdateCallback*) override {}
  void update() override {}
  void postProcessTrackers() override {}
  void postProcessTrackersDeferred() override {}
  void enableModelRendering() override {}
  void disableModelRendering() override {}
  velmar::DvCommandFactory* commandFactory() override { return &factory; }
  void enqueueCommand(std::unique_ptr<velmar::DvBaseCommand> command) override {
    std::lock_guard lock(mutex);
    // The cast is unchecked, so whatever is queued here must be a NamedCommand. The text is read
    // before the move below leaves the pointer empty.
    log.push_back(static_cast<NamedCommand&>(*command).text());
    queue.push_back(std::move(command));
  }
  // Runs on the caller's thread at once and leaves no line in the log.
  void executeCommand(std::unique_ptr<velmar::DvBaseCommand> command) override {
    command->execute();
  }
  void runQueued() {
    std::vector<std::unique_ptr<velmar::DvBaseCommand>> commands;
    {
      std::lock_guard lock(mutex);
      // The commands are taken out under the lock but run without it: a callback that enqueues
      // again would otherwise lock the same mutex twice. What it adds waits for the next
      // runQueued.
      commands.swap(queue);
    }
    for (auto& command : commands) command->execute();
  }
  Log take() {
    std::lock_guard lock(mutex);
    // Empties the log only. The commands behind the returned lines stay queued and can still be
    // run.
    return std::exchange(log, {});
  }

  ObjectRecordingFactory factory;
  std::mutex mutex;  // guards log and queue: loads finish on their own threads
  Log log;
  std::vector<std::unique_ptr<velmar::DvBaseCommand>> queue;
};

// The object-target files, written once per process.
class ObjectTargetFiles {
 public:
  static ObjectTargetFiles& instance() {
    // Created on the first call and never deleted, so the paths stay valid for every later test in
    // the process.
    static ObjectTargetFiles* files = new ObjectTargetFiles;
    return *files;
  }

  // A failed step ends the constructor early and later files are then missing, so tests assert
  // that this is empty before they use a path.
  std::string error;
  std::string objectTarget;  // a map with the box's edge model and mesh
  std::string plainMap;      // a map without edge model
  std::string damaged;       // the object target cut short
  std::string absurdMesh;    // a mesh drawing more triangles than a frame allows

 private:
  ObjectTargetFiles() {
    using namespace velmar;
    object_model_test::BoxObject box;
    if (!object_model_test::makeBox(box, error)) return;
    objectTarget = folder_.file("box.zto");
    plainMap = folder_.file("plain.zto");
    damaged = folder_.file("damaged.zto");
    absurdMesh = folder_.file("absurd.zto");
    auto model = [&box] {
      auto m = std::make_shared<EdgeModel>();
      m->lineModel = box.samples;
      m->updateScale();
      // Each call copies the mesh, so enlarging the absurd model's mesh below changes neither the
      // box nor the good model.
      m->mesh = std::make_shared<Mesh>(*box.mesh);
      return m;
    };
    auto saved = map_persistence_test::savedCollection(1, 31);
    saved->mapAt(0).setEdgeModel(model());
    if (!DovrelIrResourceLoader::saveDataset(saved, objectTarget) ||
        !DovrelIrResourceLoader::saveDataset(map_persistence_test::savedCollection(1, 32),
                                             plainMap)) {
      error = "cannot write the object-target files";
      return;
    }
    auto absurd = model();
    // Every entry repeats the first face entry, so the list exceeds the limit by exactly one
    // without naming any new vertex.
    absurd->mesh->subMeshes[0].faceIndices.assign(Mesh::kMaxRenderTriangles + 1,
                                                  absurd->mesh->subMeshes[0].faceIndices[0]);
    auto withAbsurd = map_persistence_test::savedCollection(1, 33);
    withAbsurd->mapAt(0).setEdgeModel(absurd);
    if (!DovrelIrResourceLoader::saveDataset(withAbsurd, absurdMesh)) {
      error = "cannot write the absurd mesh";
      return;
    }
    std::ifstream in(objectTarget, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Keeps the first half, rounded down: 1001 bytes would leave 500. The temporary stream closes,
    // and so flushes, at the end of this statement.
    std::ofstream(damaged, std::ios::binary).write(bytes.data(),
                                                   static_cast<std::streamsize>(bytes.size() / 2));
  }

  velmar::map_persistence_test::TempFolder folder_;
};

class ObjectTrackingModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = std::make_unique<ObjectRecordingEngine>();
    engine_ = engine.get();
    plugin_ = std::make_unique<DovrelIrPlugin>(std::move(engine));
    plugin_->initialize(directory_, parameters_);
    // Code 0 installs the OpenGL variant, which reports itself as supported; a variant that does
    // not makes object-target loads fail.
    plugin_->createGraphicsProcessingPluginModule(0);
    module_ = dynamic_cast<DovrelIrObjectTrackingPluginModule*>(
        plugin_->getObjectTrackingPluginModule());
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    trackers_.clear();
    // Takes the plugin's frame-size handler off camera_, which lives longer than the plugin the
    // handler points to.
    plugin_->deinitialize();
    plugin_.reset();
  }

  ObjectTrackerInternal& addTracker(int mode = 0, int maximum = 1,
                                    std::set<std::string> extended = {}) {
    auto configuration = std::make_shared<ObjectTrackerConfigurationInternal>();
    configuration->trackerMode = mode;
    configuration->maxTrackedTargets = maximum;
    configuration->extendedTargets = std::move(extended);
    auto tracker = std::make_unique<ObjectTrackerInternal>(nullptr, configuration, nullptr);
    // Tests call the module's trackerEnabledChanged themselves, so the tracker's own handler has
    // nothing to do.
    tracker->setEnabledChangedHandler([](BaseTracker*, bool) {});
    module_->registerTracker(tracker.get());
    trackers_.push_back(std::move(tracker));
    // The reference survives later addTracker calls: the vector may move its pointers, but the
    // trackers stay where they are.
    return *trackers_.back();
  }
  // Loads the file through the tracker's handler and waits for the completion.
  std::optional<sdk::CallStatus> load(ObjectTrackerInternal& tracker, const std::string& path) {
    // Shared because the callback must be copyable and because a completion that comes after the
    // timeout still needs a live promise.
    auto promise = std::make_shared<std::promise<sdk::CallStatus>>();
    std::future<sdk::CallStatus> answer = promise->get_future();
    module_->loadDataset(tracker, path,
                         [promise](sdk::CallStatus status) { promise->set_value(std::move(status)); });
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }

  std::string directory_ = ::testing::TempDir();
  sdk::CameraParametersInternal cameraInternal_;
  // Points into the member above and is pointed to by parameters_ below, so the declaration order
  // matters.
  sdk::CameraParameters camera_{&cameraInternal_};
  PluginParameterCollectionInternal parameters_{nullptr, &camera_, nullptr};
  ObjectRecordingEngine* engine_ = nullptr;
  std::unique_ptr<DovrelIrPlugin> plugin_;
  DovrelIrObjectTrackingPluginModule* module_ = nullptr;
  std::vector<std::unique_ptr<ObjectTrackerInternal>> trackers_;
};

}  // namespace zentavio::universal_sdk::dovrel_ir_object_tracking_plugin_module_test
