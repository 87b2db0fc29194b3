// The SDK core's per-frame paths, measured over the fake platform of the core's tests. Beside
// each path its floor: the same work done by the plainest call. Heap allocations are counted by
// replacing the global operator new in this binary and reported per frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "bench/heap_allocation_count.h"
#include "sdk/core/camera_service.h"
#include "sdk/core/platform_runtime_interface.h"
#include "sdk/core/platform_test_support.h"
#include "sdk/core/plugin.h"
#include "sdk/core/plugin_manager_internal.h"
#include "sdk/core/universal_camera_interface.h"
#include "sdk/runtime/zentavio_universal_sdk.h"
#include "engine/service/dovrel_ir3d_service.h"
#include "platform/native_device_motion_module_internal.h"
#include "platform/orientation_sensor.h"
#include "sdk/core/device_motion_service.h"
#include "sdk/core/platform_tracking_interface.h"
#include "sdk/core/scheduling_service.h"
#include "sdk/core/universal_device_motion_interface.h"
#include "sdk/runtime/computer_vision_service.h"
#include "sdk/trackers/base_tracker.h"
#include "sdk/trackers/dovrel_ir_plugin.h"
#include "sdk/trackers/tracking_module_common.h"

namespace {

using zentavio::sdk::CameraFrame;
using zentavio::sdk::Size;

// Heap allocations per iteration between construction and destruction.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state)
      : state_(state), start_(processHeapAllocations()) {}
  ~AllocationCounter() {
    state_.counters["allocs_per_frame"] = benchmark::Counter(
        static_cast<double>(processHeapAllocations() - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  long long start_;
};

// The camera and runtime interfaces over the fake platform, wired as the SDK object does it,
// with a 1280 x 720 surface.
struct WiredCamera {
  WiredCamera() : runtime(&platform, nullptr), camera(&platform) {
    platform.runtime().attachInterface(&runtime);
    *platform.runtime().getRuntimeParameters() =
        zentavio::sdk::RuntimeParameters(&runtime.getRuntimeParameters());
    platform.camera().attachInterface(&camera);
    *platform.camera().getCameraParameters() =
        zentavio::sdk::CameraParameters(camera.getCameraParametersInternal());
    platform.connect(runtime, camera);
    platform.runtime().surfaceSizeChanged({1280, 720});
  }
  ~WiredCamera() { platform.disconnect(runtime); }

  zentavio::sdk::testing::FakePlatformComponent platform;
  zentavio::universal_sdk::PlatformRuntimeInterface runtime;
  zentavio::universal_sdk::UniversalCameraInterface camera;
};

const std::vector<unsigned char>& nv12Bytes() {
  static const std::vector<unsigned char> bytes(1280 * 720 * 3 / 2, 128);
  return bytes;
}

// One 1280 x 720 NV12 frame through the platform camera module into a frame callback that does
// nothing; range(0) 1 changes the field of view every frame (publication and presented field of
// view recomputed each time).
void BM_ProcessCameraFrame(benchmark::State& state) {
  WiredCamera wired;
  const unsigned char* firstByte = nv12Bytes().data();
  bool planesCopied = false;
  wired.camera.setFrameCallback([&](CameraFrame frame) {
    planesCopied |= frame.getPlanes()[0].getData() != firstByte;
    benchmark::DoNotOptimize(frame);
  });
  CameraFrame frames[2] = {
      zentavio::sdk::testing::makeTestFrame(0, {1280, 720}, 60.0f, nv12Bytes()),
      zentavio::sdk::testing::makeTestFrame(1, {1280, 720}, 61.0f, nv12Bytes())};
  const bool changeFieldOfView = state.range(0) != 0;
  wired.platform.camera().processCameraFrame(frames[0]);
  std::size_t index = 0;
  {
    AllocationCounter counter(state);
    for (auto _ : state) {
      if (changeFieldOfView) index ^= 1;
      wired.platform.camera().processCameraFrame(frames[index]);
    }
  }
  if (planesCopied) state.SkipWithError("a plane was copied");
  wired.camera.setFrameCallback({});
}
BENCHMARK(BM_ProcessCameraFrame)->Arg(0)->Arg(1);

// The floor: one std::function call that takes the same frame by value.
void BM_FrameCallbackFloor(benchmark::State& state) {
  std::function<void(CameraFrame)> callback = [](CameraFrame frame) {
    benchmark::DoNotOptimize(frame);
  };
  const CameraFrame frame =
      zentavio::sdk::testing::makeTestFrame(0, {1280, 720}, 60.0f, nv12Bytes());
  AllocationCounter counter(state);
  for (auto _ : state) callback(frame);
}
BENCHMARK(BM_FrameCallbackFloor);

// A camera-service observer that keeps the frames of the last delivery, retaining them or not.
class KeepingObserver : public zentavio::universal_sdk::CameraServiceObserver {
 public:
  explicit KeepingObserver(bool retain) : retain_(retain) {}
  void cameraFramesAvailable(std::vector<zentavio::sdk::ManagedCameraFrame>& frames) override {
    kept.clear();
    for (zentavio::sdk::ManagedCameraFrame& frame : frames) {
      if (retain_) frame.retainData();
      kept.push_back(frame);
    }
  }
  std::vector<zentavio::sdk::ManagedCameraFrame> kept;

 private:
  bool retain_;
};

// One 1280 x 720 NV12 delivery through the camera service to two observers; with range(0) 1
// the second retains the frame, so the service copies its 1,382,400 bytes after the
// observers returned. With 0 nothing may be copied.
void BM_CameraServiceDelivery(benchmark::State& state) {
  zentavio::sdk::testing::FakePlatformComponent platform;
  auto camera = std::make_shared<zentavio::universal_sdk::UniversalCameraInterface>(&platform);
  platform.camera().attachInterface(camera.get());
  zentavio::universal_sdk::CameraService service(nullptr, nullptr, camera);
  service.setup();
  const bool retain = state.range(0) != 0;
  KeepingObserver plain(false), keeping(retain);
  service.addObserver(&plain);
  service.addObserver(&keeping);
  std::vector<CameraFrame> frames{
      zentavio::sdk::testing::makeTestFrame(0, {1280, 720}, 60.0f, nv12Bytes())};
  {
    AllocationCounter counter(state);
    for (auto _ : state) service.onCameraFrames(frames);
  }
  const bool copied = !keeping.kept.empty() && !keeping.kept[0].getPlanes().empty();
  if (copied != retain) state.SkipWithError(retain ? "nothing was copied" : "bytes were copied");
  state.SetBytesProcessed(retain ? state.iterations() * 1280 * 720 * 3 / 2 : 0);
  service.removeObserver(&plain);
  service.removeObserver(&keeping);
}
BENCHMARK(BM_CameraServiceDelivery)->Arg(1)->Arg(0);

// The floor of the retained delivery: a plain copy of the same bytes into new storage.
void BM_PlainCopyNv12(benchmark::State& state) {
  const std::vector<unsigned char>& bytes = nv12Bytes();
  for (auto _ : state) {
    std::vector<unsigned char> copy(bytes.begin(), bytes.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_PlainCopyNv12);

class SleepingPlugin : public zentavio::sdk::Plugin {
 public:
  SleepingPlugin() : Plugin("sleeping") {}
  void update() override { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
};

// The latency of one camera delivery through the plugin manager; with range(0) 1 another thread
// runs updates in which a plugin holds for 20 ms each. The delivery must not wait for them.
void BM_PluginDeliveryDuringUpdate(benchmark::State& state) {
  zentavio::universal_sdk::PluginManagerInternal manager(nullptr, 0);
  manager.registerPlugin(std::make_shared<SleepingPlugin>());
  manager.start(0);
  std::atomic<bool> done{false};
  std::thread renderLoop;
  if (state.range(0) != 0) {
    renderLoop = std::thread([&] {
      while (!done.load()) manager.update();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<zentavio::sdk::ManagedCameraFrame> frames;
  frames.emplace_back(zentavio::sdk::testing::makeTestFrame(0, {1280, 720}, 60.0f, nv12Bytes()));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    manager.cameraFramesAvailable(frames);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  done = true;
  if (renderLoop.joinable()) renderLoop.join();
  manager.stop();
}
BENCHMARK(BM_PluginDeliveryDuringUpdate)->Arg(0)->Arg(1)->UseManualTime();

// One SDK frame (update, then render) with the camera service enabled and one plugin that does
// nothing; the platform's storage folder is the system's temporary folder.
void BM_SdkFrame(benchmark::State& state) {
  auto platform = std::make_shared<zentavio::sdk::testing::FakePlatformComponent>();
  platform->metadata().setDirectories("/tmp", "/tmp");
  platform->camera().setCompletion(zentavio::sdk::testing::Completion::Immediately);
  zentavio::universal_sdk::ZentavioUniversalSDKInternal sdk(platform, 0);
  sdk.getPluginManager().registerPlugin(std::make_shared<zentavio::sdk::Plugin>("idle"));
  sdk.start([](zentavio::sdk::StartupConfiguration& c) { c.setCameraServiceEnabled(true); },
            nullptr);
  for (int warm = 0; warm < 3; ++warm) {
    sdk.update();
    sdk.render();
  }
  {
    AllocationCounter counter(state);
    for (auto _ : state) {
      sdk.update();
      sdk.render();
    }
  }
  sdk.stop();
}
BENCHMARK(BM_SdkFrame);

// The floor: the same hooks called directly on the plugin and the service.
void BM_SdkFrameFloor(benchmark::State& state) {
  zentavio::sdk::Plugin plugin("idle");
  zentavio::universal_sdk::RecognizedTargetsBucketInternal bucket;
  zentavio::universal_sdk::CameraService service(nullptr, nullptr, nullptr);
  zentavio::universal_sdk::Service& asService = service;
  AllocationCounter counter(state);
  for (auto _ : state) {
    plugin.update();
    asService.update();
    plugin.finishUpdate(bucket);
    asService.beginRender();
    asService.endRender();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SdkFrameFloor);

// The scheduling service's update over 100 tasks that are due every time, against 100 plain
// std::function calls.
void BM_SchedulingUpdate(benchmark::State& state) {
  int64_t now = 0;
  zentavio::universal_sdk::SchedulingService service(nullptr, [&now] { return now; });
  service.setup();
  std::vector<int> owners(static_cast<std::size_t>(state.range(0)));
  int runs = 0;
  for (int& owner : owners) service.scheduleTask(&owner, [&runs] { ++runs; }, 0);
  AllocationCounter allocations(state);
  for (auto _ : state) {
    now += 16000000;
    service.update();
  }
  benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_SchedulingUpdate)->Arg(100);

void BM_Peer_SchedulingUpdate(benchmark::State& state) {
  int runs = 0;
  std::vector<std::function<void()>> tasks(static_cast<std::size_t>(state.range(0)),
                                           [&runs] { ++runs; });
  for (auto _ : state) {
    for (const auto& task : tasks) task();
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_Peer_SchedulingUpdate)->Arg(100);

class BenchTracker : public zentavio::universal_sdk::BaseTracker {
 public:
  BenchTracker()
      : BaseTracker(zentavio::universal_sdk::kImageTrackingModuleIdentifier,
                    zentavio::universal_sdk::BaseTrackerConfiguration()) {}
  std::string getName() override { return "BenchTracker"; }
  void onEnabledChanged(bool) override {}
};

// An image module with empty results for every tracker.
class EmptyImageModule
    : public zentavio::sdk::ImageTrackingPluginModule,
      public zentavio::universal_sdk::TrackerResultsSource<zentavio::universal_sdk::ImageTargetRecord>,
      public zentavio::universal_sdk::EngineUpdateReceiver {
 public:
  std::string getIdentifier() const override {
    return zentavio::universal_sdk::kImageTrackingModuleIdentifier;
  }
  zentavio::universal_sdk::ConvertedFrameResult<zentavio::universal_sdk::ImageTargetRecord>
  getTrackerResults(zentavio::universal_sdk::BaseTracker*) override {
    return {};
  }
  void onEngineUpdate(const velmar::FrameResult&) override {}
};

class ModulePlugin : public zentavio::sdk::Plugin {
 public:
  ModulePlugin() : Plugin("com.example.bench") {
    auto module = std::make_unique<EmptyImageModule>();
    image = module.get();
    setImageTrackingPluginModule(std::move(module));
  }
  EmptyImageModule* image;
};

// The computer-vision service's update with 1 and 4 image trackers whose module returns empty
// results; the peer asks the module for each tracker's results directly.
void BM_ComputerVisionServiceUpdate(benchmark::State& state) {
  zentavio::universal_sdk::PluginManagerInternal plugins(nullptr, 0);
  auto tracking = std::make_shared<zentavio::universal_sdk::PlatformTrackingInterface>();
  zentavio::universal_sdk::ComputerVisionService service(nullptr, &plugins, tracking, nullptr,
                                                         nullptr);
  ModulePlugin plugin;
  service.pluginAdded(plugin);
  std::vector<std::unique_ptr<BenchTracker>> trackers;
  for (int i = 0; i < state.range(0); ++i) {
    trackers.push_back(std::make_unique<BenchTracker>());
    service.addImageTracker(trackers.back().get());
  }
  AllocationCounter allocations(state);
  for (auto _ : state) service.update();
  for (auto& tracker : trackers) service.removeImageTracker(tracker.get());
}
BENCHMARK(BM_ComputerVisionServiceUpdate)->Arg(1)->Arg(4);

void BM_Peer_ComputerVisionServiceUpdate(benchmark::State& state) {
  ModulePlugin plugin;
  std::vector<std::unique_ptr<BenchTracker>> trackers;
  for (int i = 0; i < state.range(0); ++i) trackers.push_back(std::make_unique<BenchTracker>());
  zentavio::universal_sdk::TrackerResultsSource<zentavio::universal_sdk::ImageTargetRecord>*
      source = plugin.image;
  for (auto _ : state) {
    for (auto& tracker : trackers) benchmark::DoNotOptimize(source->getTrackerResults(tracker.get()));
  }
}
BENCHMARK(BM_Peer_ComputerVisionServiceUpdate)->Arg(1)->Arg(4);

// One 640 x 480 NV12 delivery through the engine plugin with three enabled modules, against
// the engine service's own processCameraFrame of the same delivery.
std::vector<zentavio::sdk::ManagedCameraFrame> benchDelivery() {
  static const std::vector<unsigned char> bytes(640 * 480 * 3 / 2, 128);
  const zentavio::sdk::CameraFrameMetadata metadata(60.0f, Size<int>(640, 480),
                                                    zentavio::sdk::CameraPosition::Back, 3,
                                                    1000000000);
  std::vector<zentavio::sdk::CameraFramePlane> planes;
  planes.emplace_back(bytes.data(), static_cast<int32_t>(bytes.size()), -1, 640);
  std::vector<zentavio::sdk::ManagedCameraFrame> frames;
  frames.emplace_back(CameraFrame(1, "bench", zentavio::sdk::CameraPosition::Back, 1, 0,
                                  metadata, planes));
  return frames;
}

void BM_EnginePluginDelivery(benchmark::State& state) {
  zentavio::universal_sdk::DovrelIrPlugin plugin;
  plugin.setImageTrackingPluginModule(std::make_unique<EmptyImageModule>());
  plugin.setObjectTrackingPluginModule(std::make_unique<zentavio::sdk::ObjectTrackingPluginModule>());
  plugin.setInstantTrackingPluginModule(
      std::make_unique<zentavio::sdk::InstantTrackingPluginModule>());
  std::vector<zentavio::sdk::ManagedCameraFrame> frames = benchDelivery();
  for (auto _ : state) plugin.cameraFramesAvailable(frames);
}
BENCHMARK(BM_EnginePluginDelivery);

void BM_Peer_EnginePluginDelivery(benchmark::State& state) {
  velmar::DovrelIr3dService service(false);
  std::vector<zentavio::sdk::ManagedCameraFrame> frames = benchDelivery();
  for (auto _ : state) service.processCameraFrame(frames);
}
BENCHMARK(BM_Peer_EnginePluginDelivery);

// One sensor reading through the platform module, the device-motion interface and service and
// the plugin manager to a plugin; the peer is the reading's one allocation and one call.
class RotationSink : public zentavio::sdk::Plugin {
 public:
  RotationSink() : Plugin("com.example.rotation") {}
  void deviceMotionEvent(const zentavio::sdk::DeviceRotationEvent& event) override {
    sum += event.getMatrix()[0];
  }
  float sum = 0.0f;
};

void BM_RotationEventRoad(benchmark::State& state) {
  namespace host = zentavio::platform::host;
  auto sensor = std::make_shared<host::OrientationSensor>();
  host::OrientationSensor::installDefault(sensor);
  sensor->setSeries({host::OrientationSensorSample{0, {1, 0, 0, 0, 1, 0, 0, 0, 1}}});
  auto motion = std::make_shared<zentavio::universal_sdk::UniversalDeviceMotionInterface>();
  zentavio::platform::NativeDeviceMotionModuleInternal module;
  module.attachInterface(motion.get());
  module.connect();
  zentavio::universal_sdk::PluginManagerInternal plugins(nullptr, 0);
  auto sink = std::make_shared<RotationSink>();
  plugins.registerPlugin(sink);
  plugins.start(0);
  {
    zentavio::universal_sdk::DeviceMotionService service(nullptr, &plugins, motion);
    service.setup();
    service.addObserver(&plugins);
    service.acquireRotationSensor(true);
    sensor->step();  // warm
    AllocationCounter allocations(state);
    for (auto _ : state) {
      sensor->rewind();
      sensor->step();
    }
    service.removeObserver(&plugins);
  }
  plugins.stop();
  module.disconnect();
  host::OrientationSensor::installDefault(nullptr);
  benchmark::DoNotOptimize(sink->sum);
}
BENCHMARK(BM_RotationEventRoad);

void BM_Peer_RotationEventRoad(benchmark::State& state) {
  float sum = 0.0f;
  std::function<void(const std::shared_ptr<float[]>&)> call =
      [&sum](const std::shared_ptr<float[]>& m) { sum += m[0]; };
  AllocationCounter allocations(state);
  for (auto _ : state) {
    std::shared_ptr<float[]> matrix = std::make_shared<float[]>(16);
    matrix[0] = 1.0f;
    call(matrix);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_Peer_RotationEventRoad);

}  // namespace

BENCHMARK_MAIN();
