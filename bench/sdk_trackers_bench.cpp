// The image tracker's per-frame path: the engine's frame result converted to image records,
// then the tracker's step (list update, notifications to an observer that does nothing, pair
// checks), for 1, 4 and 10 tracked targets. The floor copies the same engine entries into a
// reserved vector of records.
//
// The SDK side of one frame up to the application: the same step with the public observer
// bridge raising TrackedTarget and a handler reading each target's Matrix; and the whole SDK
// update of an SDK object over the fake platform (the engine's idle update, the image module's
// conversion with its bounding-box command, the computer-vision hand-out, the tracker step and
// the public events) with the engine's result replaced by a frame of 1 or 10 targets.
//
// The instant tracker's share of a SLAM frame: the instant module converting the engine's
// result (one tracked map, 0 or 4 planes of 24 hull points) under its mutex, the copy the
// computer-vision service takes, the tracker's step (target, plane lists, notifications to an
// observer that does nothing) and the hand-out to the recognised-targets bucket: everything
// the SDK adds to the engine's own frame (goal: at most 0.2 ms).
//
// The object tracker's share of a hybrid-tracker frame: the object module converting the
// engine's result (1 or 4 objects) under its mutex, the per-tracker copy the computer-vision
// service takes, the tracker's step, the hand-out to the recognised-targets bucket and the
// public bridge raising TrackedTarget to a handler that reads the object's Matrix: everything
// the SDK adds above the engine's own frame (goal: at most 0.2 ms).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "api/component/delegate.h"
#include "api/image_tracker.h"
#include "api/image_tracker_configuration.h"
#include "api/matrix.h"
#include "api/object_tracker.h"
#include "api/target_collection_resource.h"
#include "api/tracker_manager.h"
#include "common/file_system.h"
#include "engine/service/dv_command_factory.h"
#include "engine/tracking/frame_result.h"
#include "engine/tracking/tracker_base.h"
#include "sdk/core/platform_test_support.h"
#include "sdk/runtime/zentavio_universal_sdk.h"
#include "sdk/core/plugin_parameter_collection.h"
#include "sdk/core/recognized_targets_bucket.h"
#include "sdk/trackers/dovrel_ir_instant_tracking_plugin_module.h"
#include "sdk/trackers/dovrel_ir_plugin.h"
#include "sdk/trackers/instant_tracker_internal.h"
#include "sdk/trackers/object_result_conversion.h"
#include "sdk/trackers/object_tracker_internal.h"
#include "sdk/trackers/image_tracker_internal.h"
#include "sdk/trackers/result_conversion.h"

namespace {

using zentavio::universal_sdk::ConvertedFrameResult;
using zentavio::universal_sdk::DisplayContext;
using zentavio::universal_sdk::ImageTargetRecord;
using zentavio::universal_sdk::ImageTrackerConfigurationInternal;
using zentavio::universal_sdk::ImageTrackerInternal;
using zentavio::universal_sdk::ImageTrackerInternalHandlers;

namespace api = zentavio::sdk::api;
namespace component = zentavio::component;

// One frame with `count` targets of one dataset, each a little apart from the others.
velmar::FrameResult makeFrame(int count, int datasetId = 0) {
  velmar::FrameResult frame;
  frame.frameId = 1;
  frame.timestamp = 1000;
  for (int i = 0; i < count; ++i) {
    velmar::TrackingResult result;
    result.targetPose = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.1f * static_cast<float>(i), 0, 1, 1};
    result.cameraPose = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    result.target.name = "target" + std::to_string(i);
    result.target.width = 400;
    result.target.height = 300;
    result.target.physicalHeight = 150;
    result.trackerNumber = i;
    result.pointRatio = 0.8f;
    result.valid = true;
    frame.trackingResults[datasetId][result.target.name] = result;
  }
  return frame;
}

std::map<std::string, zentavio::sdk::Rectangle<int>> boxesFor(const velmar::FrameResult& frame) {
  std::map<std::string, zentavio::sdk::Rectangle<int>> boxes;
  for (const auto& [name, result] : frame.trackingResults.at(0)) {
    boxes[result.target.name] = {10, 20, 100, 80};
  }
  return boxes;
}

void BM_ImageTrackerFrame(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const velmar::FrameResult frame = makeFrame(count);
  const auto boxes = boxesFor(frame);
  auto configuration = std::make_shared<ImageTrackerConfigurationInternal>();
  configuration->maxTrackedTargets = count;
  ImageTrackerInternal tracker(std::shared_ptr<zentavio::universal_sdk::TargetCollectionResourceInternal>(), configuration,
                               std::make_shared<zentavio::sdk::ImageTrackerObserver>());
  tracker.setHandlers(ImageTrackerInternalHandlers(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr));
  ConvertedFrameResult<ImageTargetRecord> converted;
  converted.records.reserve(16);
  const ImageTargetRecord* storage = converted.records.data();
  int64_t reallocations = 0;
  for (auto _ : state) {
    zentavio::universal_sdk::convertImageResults(converted, frame, boxes);
    if (converted.records.data() != storage) ++reallocations;
    auto tracked = tracker.processTrackingResults(converted, zentavio::sdk::Matrix4(),
                                                  DisplayContext{0.0f, 1});
    benchmark::DoNotOptimize(tracked);
  }
  state.counters["reallocations"] = static_cast<double>(reallocations);
}
BENCHMARK(BM_ImageTrackerFrame)->Arg(1)->Arg(4)->Arg(10);

void BM_Peer_CopyRecords(benchmark::State& state) {
  const velmar::FrameResult frame = makeFrame(static_cast<int>(state.range(0)));
  std::vector<ImageTargetRecord> records;
  records.reserve(16);
  for (auto _ : state) {
    records.clear();
    for (const auto& [datasetId, trackers] : frame.trackingResults) {
      for (const auto& [name, result] : trackers) {
        ImageTargetRecord& record = records.emplace_back();
        for (int i = 0; i < 16; ++i) {
          record.model.elementAt(i) = result.targetPose[static_cast<std::size_t>(i)];
          record.view.elementAt(i) = result.cameraPose[static_cast<std::size_t>(i)];
        }
        record.datasetId = datasetId;
        record.targetName = result.target.name;
        record.uniqueId = result.trackerNumber;
        record.targetImageWidth = result.target.width;
        record.targetImageHeight = result.target.height;
      }
    }
    benchmark::DoNotOptimize(records.data());
  }
}
BENCHMARK(BM_Peer_CopyRecords)->Arg(1)->Arg(4)->Arg(10);

// Reads the Matrix of every target the tracker reports tracked.
component::Ref<api::ImageTrackerTrackedTargetEventHandler> matrixReader(int64_t* reads) {
  return component::makeDelegate<api::ImageTrackerTrackedTargetEventHandler>(
      [reads](api::IImageTrackerPublicNonVirtuals*, api::IImageTargetPublicNonVirtuals* target) {
        if (target == nullptr) return;
        component::Ref<api::IMatrixPublicNonVirtuals> matrix;
        component::check(target->get_Matrix(matrix.put()));
        benchmark::DoNotOptimize(matrix.get());
        ++*reads;
      });
}

void BM_PublicImageTrackerFrame(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const velmar::FrameResult frame = makeFrame(count);
  const auto boxes = boxesFor(frame);
  auto configuration = std::make_shared<ImageTrackerConfigurationInternal>();
  configuration->maxTrackedTargets = count;
  component::Ref<api::ImageTracker> publicTracker = component::makeObject<api::ImageTracker>();
  ImageTrackerInternal tracker(
      std::shared_ptr<zentavio::universal_sdk::TargetCollectionResourceInternal>(), configuration,
      std::make_shared<api::InternalImageTrackerObserver>(api::weakReferenceTo(publicTracker.get())));
  tracker.setHandlers(ImageTrackerInternalHandlers(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr));
  int64_t reads = 0;
  api::EventToken token = 0;
  component::check(publicTracker->add_TrackedTarget(matrixReader(&reads).get(), &token));
  ConvertedFrameResult<ImageTargetRecord> converted;
  converted.records.reserve(16);
  for (auto _ : state) {
    zentavio::universal_sdk::convertImageResults(converted, frame, boxes);
    auto tracked = tracker.processTrackingResults(converted, zentavio::sdk::Matrix4(),
                                                  DisplayContext{0.0f, 1});
    benchmark::DoNotOptimize(tracked);
  }
  state.counters["matrixReads/frame"] =
      benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PublicImageTrackerFrame)->Arg(1)->Arg(10);

void BM_SdkUpdateToPublicEvents(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  char pattern[] = "/tmp/velmar_bench_XXXXXX";
  const std::string storage = mkdtemp(pattern);
  const std::string photo = std::string(VELMAR_PHOTOS_DIR) + "/chelsea.png";
  auto platform = std::make_shared<zentavio::sdk::testing::FakePlatformComponent>();
  platform->metadata().setDirectories(storage, storage + "/");
  platform->camera().setCompletion(zentavio::sdk::testing::Completion::Immediately);
  auto sdk = std::make_unique<zentavio::universal_sdk::ZentavioUniversalSDKInternal>(platform, 0);
  sdk->start([](zentavio::sdk::StartupConfiguration& c) { c.setCameraServiceEnabled(true); },
             nullptr);

  component::Ref<api::ITrackerManagerPublicNonVirtuals> manager(
      component::makeObject<api::TrackerManager>(sdk->getTrackerManager()));
  component::Ref<api::ITargetCollectionResourcePublicNonVirtuals> resource;
  component::check(manager->CreateTargetCollectionResource(
      component::toRuntimeString("file://" + photo).get(), resource.put()));
  component::Ref<api::ImageTrackerConfiguration> configuration =
      component::makeObject<api::ImageTrackerConfiguration>();
  component::check(configuration->SetMaxTrackedTargets(count));
  component::Ref<api::IImageTrackerPublicNonVirtuals> tracker;
  component::check(manager->CreateImageTracker(resource.get(), configuration.get(), tracker.put()));
  int64_t reads = 0;
  api::EventToken token = 0;
  component::check(tracker->add_TrackedTarget(matrixReader(&reads).get(), &token));

  auto* plugin = dynamic_cast<zentavio::universal_sdk::DovrelIrPlugin*>(
      sdk->getPluginManager()
          .getPlugin(zentavio::universal_sdk::DovrelIrPlugin::kIdentifier)
          .get());
  // Without camera frames the engine's update hands the plugin no result: each frame gives the
  // plugin the result (as the engine would), then runs the SDK update. The tracker's collection
  // is the first dataset.
  velmar::FrameResult frame = makeFrame(count, 1);
  const auto step = [&] {
    ++frame.frameId;
    plugin->onUpdate(frame);
    sdk->update();
  };
  // Until the collection is loaded and its dataset active, frames bring no events.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (reads == 0 && std::chrono::steady_clock::now() < deadline) {
    step();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (reads == 0) state.SkipWithError("the collection never became active");
  reads = 0;
  for (auto _ : state) step();
  state.counters["matrixReads/frame"] =
      benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kAvgIterations);

  tracker = nullptr;
  resource = nullptr;
  manager = nullptr;
  sdk->stop();
  sdk.reset();
  zentavio::common_code::removePath(storage);
}
BENCHMARK(BM_SdkUpdateToPublicEvents)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

// An engine that drops every command: the instant module's registration sends a few.
class SilentEngine : public velmar::DovrelIr3dInterface {
 public:
  void processCameraFrame(const std::vector<zentavio::sdk::ManagedCameraFrame>&) override {}
  void setUpdateCallback(velmar::UpdateCallback*) override {}
  void update() override {}
  void postProcessTrackers() override {}
  void postProcessTrackersDeferred() override {}
  void enableModelRendering() override {}
  void disableModelRendering() override {}
  velmar::DvCommandFactory* commandFactory() override { return &factory_; }
  void enqueueCommand(std::unique_ptr<velmar::DvBaseCommand>) override {}
  void executeCommand(std::unique_ptr<velmar::DvBaseCommand>) override {}

 private:
  velmar::DvCommandFactory factory_{nullptr, nullptr, nullptr, nullptr};
};

velmar::FrameResult makeSlamFrame(int planes) {
  velmar::FrameResult frame = makeFrame(1, 3);
  for (int i = 0; i < planes; ++i) {
    velmar::PlaneResult plane;
    plane.id = i + 1;
    plane.type = 1;
    plane.axisX = {1, 0, 0};
    plane.axisY = {0, 1, 0};
    plane.axisZ = {0, 0, 1};
    plane.center = {0.1f * static_cast<float>(i), 0, 0};
    for (int k = 0; k < 24; ++k) {
      plane.hullPoints.push_back({static_cast<float>(k), 0, 0});
      plane.hullPointsUVs.push_back({static_cast<float>(k), 1});
    }
    frame.planes.push_back(plane);
  }
  return frame;
}

void BM_InstantTrackerFrame(benchmark::State& state) {
  using zentavio::universal_sdk::DovrelIrInstantTrackingPluginModule;
  using zentavio::universal_sdk::InstantTrackerInternal;
  const velmar::FrameResult frame = makeSlamFrame(static_cast<int>(state.range(0)));
  zentavio::universal_sdk::DovrelIrPlugin plugin(std::make_unique<SilentEngine>());
  zentavio::universal_sdk::PluginParameterCollectionInternal parameters(nullptr, nullptr, nullptr);
  plugin.initialize(std::string(), parameters);
  auto* module =
      dynamic_cast<DovrelIrInstantTrackingPluginModule*>(plugin.getInstantTrackingPluginModule());
  auto configuration =
      std::make_shared<zentavio::universal_sdk::InstantTrackerConfigurationInternal>();
  InstantTrackerInternal tracker(zentavio::universal_sdk::kInstantTrackingModuleIdentifier,
                                 configuration,
                                 std::make_shared<zentavio::sdk::InstantTrackerObserver>());
  tracker.setEnabledChangedHandler([](zentavio::universal_sdk::BaseTracker*, bool) {});
  module->registerTracker(&tracker);
  // Tracking, as a restoration makes it at once (the module's read of the empty path fails
  // and logs; nothing else follows from it here).
  auto link = std::make_shared<zentavio::universal_sdk::ResourceManagerLink>(nullptr);
  zentavio::universal_sdk::TargetCollectionResourceInternal resource(link, "file:///none.zto");
  tracker.resourceLoaded(resource);
  zentavio::universal_sdk::RecognizedTargetsBucketInternal bucket;
  const DisplayContext display{0.0f, 1};
  for (auto _ : state) {
    module->onEngineUpdate(frame);
    auto context = bucket.beginUpdate();
    const zentavio::universal_sdk::InstantFrameResult results = module->getInstantResults();
    zentavio::universal_sdk::InstantTrackerFrameOutput output =
        tracker.processTrackingResults(results, display);
    std::list<zentavio::sdk::InstantTarget*> targets;
    for (auto& target : output.instantTargets) targets.push_back(&target);
    context.addInstantTargets(targets);
    std::list<zentavio::sdk::Plane*> planes;
    for (auto& plane : output.planes) planes.push_back(&plane);
    context.addPlanes(planes);
    benchmark::DoNotOptimize(output);
  }
  module->unregisterTracker(&tracker);
}
BENCHMARK(BM_InstantTrackerFrame)->Arg(0)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_ObjectTrackerFrame(benchmark::State& state) {
  using namespace zentavio::universal_sdk;
  const int count = static_cast<int>(state.range(0));
  velmar::FrameResult frame = makeFrame(count, 1);
  for (auto& [name, result] : frame.trackingResults.at(1)) {
    result.target.boxMin = {-0.15f, -0.1f, -0.075f};
    result.target.boxMax = {0.15f, 0.1f, 0.075f};
  }
  // The public tracker over the core one, with a handler that reads each target's Matrix.
  component::Ref<api::ObjectTracker> publicTracker = component::makeObject<api::ObjectTracker>();
  auto observer = std::make_shared<api::InternalMonoscopingObjectTrackerObserver>(
      api::weakReferenceTo(publicTracker.get()));
  auto configuration = std::make_shared<ObjectTrackerConfigurationInternal>();
  configuration->maxTrackedTargets = count;
  auto tracker = std::make_shared<ObjectTrackerInternal>(nullptr, configuration, observer);
  publicTracker->setCoreTracker(tracker);
  api::EventToken token = 0;
  publicTracker->add_TrackedTarget(
      component::makeDelegate<api::ObjectTrackerTrackedTargetEventHandler>(
          [](api::IObjectTrackerPublicNonVirtuals*, api::IObjectTargetPublicNonVirtuals* target) {
            component::Ref<api::IMatrixPublicNonVirtuals> matrix;
            if (target != nullptr) target->get_Matrix(matrix.put());
            benchmark::DoNotOptimize(matrix);
          })
          .get(),
      &token);
  std::mutex resultsMutex;
  ConvertedFrameResult<ObjectTargetRecord> stored;
  RecognizedTargetsBucketInternal bucket;
  const DisplayContext display{0.0f, 1};
  for (auto _ : state) {
    {
      std::lock_guard lock(resultsMutex);
      convertObjectResults(stored, frame);
    }
    ConvertedFrameResult<ObjectTargetRecord> results;
    {
      std::lock_guard lock(resultsMutex);
      results.frameId = stored.frameId;
      results.timestamp = stored.timestamp;
      results.timescale = stored.timescale;
      for (const ObjectTargetRecord& record : stored.records) {
        if (record.datasetId == 1) results.records.push_back(record);
      }
    }
    auto context = bucket.beginUpdate();
    std::list<ObjectTargetInternal> tracked =
        tracker->processTrackingResults(results, zentavio::sdk::Matrix4(), display);
    context.addObjectTargets(tracked);
    benchmark::DoNotOptimize(tracked);
  }
  publicTracker->close();
}
BENCHMARK(BM_ObjectTrackerFrame)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
