// The registry calls the camera thread makes every frame: reading the three kind flags and
// copying the active datasets (1 and 16 active), alone and while another thread changes
// properties as commands do. The peer is the same std::map copy (and the flags) under a plain
// std::mutex. Counters report heap allocations per call, counted on the measuring thread only:
// the flags allocate nothing, the copy only its own map nodes.
//
// The engine service: camera intake (processCameraFrame) at 640x480, 1280x720 and 1920x1080 in
// NV12 and RGBA, idle and while another thread runs updates that track a target; the level-0
// build alone beside OpenCV's area resize of the luma plane (and grey conversion then resize for
// RGBA); the update around one tracked target beside the patch tracker alone on the same frames.
//
// Commands: the bounding-box command run at once with 1 and 10 trackers (the image module runs
// it every update); 1 and 32 commands created, queued and drained as the update drains them,
// beside a std::deque of std::function under one std::mutex; one orientation reading created,
// queued and run. Allocation counters per command.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_photos.h"
#include "bench/heap_allocation_count.h"
#include "engine/foundation/image/resampling.h"
#include "engine/frame/camera_frame_test_support.h"
#include "engine/frame/frame_grey_image.h"
#include "engine/frame/multi_frame.h"
#include "engine/recognition/target_collection.h"
#include "engine/service/dovrel_ir3d_service.h"
#include "engine/service/dv_command_factory.h"
#include "engine/service/map_manager_impl.h"
#include "engine/tracking/patch_tracker.h"
#include "engine/tracking/patch_tracker_test_support.h"
#include "engine/tracking/tracker_manager_test_support.h"

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using velmar::DatasetBase;
using velmar::MapManagerImpl;
using velmar::TargetTrackingProperties;
using velmar::ZTC;

std::shared_ptr<ZTC> imageCollection(int id) {
  auto collection = std::make_shared<ZTC>();
  collection->headerRead = true;
  collection->targetsRead = true;
  for (int i = 0; i < 4; ++i)
    collection->targets.emplace_back().name = "target_" + std::to_string(id * 4 + i);
  return collection;
}

// A registry with `active` active image collections of four targets each.
void fill(MapManagerImpl& manager, int active) {
  for (int id = 1; id <= active; ++id) {
    manager.addDataset(id, imageCollection(id));
    manager.activateDataset(id);
  }
}

// Changes the properties of the active datasets in a loop while it lives, as commands would.
class CommandThread {
 public:
  CommandThread(MapManagerImpl& manager, int active, bool run) {
    if (!run) return;
    thread_ = std::thread([&manager, active, this] {
      TargetTrackingProperties change;
      change.targetName = "*";
      for (int round = 0; !stop_.load(std::memory_order_relaxed); ++round) {
        change.pyramidRequired = round % 2 == 0;
        manager.changeDatasetPropertiesForTarget(1 + round % active, change, nullptr);
        std::this_thread::yield();
      }
    });
  }
  ~CommandThread() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// args: {active datasets, another thread changes properties (0/1)}
void BM_KindFlags(benchmark::State& state) {
  MapManagerImpl manager;
  fill(manager, static_cast<int>(state.range(0)));
  CommandThread commands(manager, static_cast<int>(state.range(0)), state.range(1) != 0);
  const long before = threadHeapAllocations();
  for (auto _ : state) benchmark::DoNotOptimize(manager.activeKindFlags());
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(threadHeapAllocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_KindFlags)->Args({16, 0})->Args({16, 1});

void BM_ActiveDatasets(benchmark::State& state) {
  MapManagerImpl manager;
  fill(manager, static_cast<int>(state.range(0)));
  CommandThread commands(manager, static_cast<int>(state.range(0)), state.range(1) != 0);
  const long before = threadHeapAllocations();
  for (auto _ : state) {
    auto active = manager.activeDatasets();
    benchmark::DoNotOptimize(active);
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(threadHeapAllocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ActiveDatasets)->Args({1, 0})->Args({16, 0})->Args({1, 1})->Args({16, 1});

// The peer: the same map and flags under one std::mutex, a writer rewriting an entry and the
// flags under it.
struct LockedRegistry {
  std::mutex mutex;
  std::map<int, std::shared_ptr<DatasetBase>> active;
  std::array<bool, 3> flags{};
};

class PeerWriter {
 public:
  PeerWriter(LockedRegistry& registry, bool run) {
    if (!run) return;
    thread_ = std::thread([&registry, this] {
      for (int round = 0; !stop_.load(std::memory_order_relaxed); ++round) {
        {
          std::lock_guard<std::mutex> lock(registry.mutex);
          registry.flags[1] = round % 2 == 0;
          registry.active.begin()->second = registry.active.rbegin()->second;
        }
        std::this_thread::yield();
      }
    });
  }
  ~PeerWriter() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void fill(LockedRegistry& registry, int active) {
  for (int id = 1; id <= active; ++id) registry.active[id] = imageCollection(id);
}

void BM_Peer_KindFlags(benchmark::State& state) {
  LockedRegistry registry;
  fill(registry, static_cast<int>(state.range(0)));
  PeerWriter writer(registry, state.range(1) != 0);
  const long before = threadHeapAllocations();
  for (auto _ : state) {
    std::array<bool, 3> flags;
    {
      std::lock_guard<std::mutex> lock(registry.mutex);
      flags = registry.flags;
    }
    benchmark::DoNotOptimize(flags);
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(threadHeapAllocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Peer_KindFlags)->Args({16, 0})->Args({16, 1});

void BM_Peer_ActiveDatasets(benchmark::State& state) {
  LockedRegistry registry;
  fill(registry, static_cast<int>(state.range(0)));
  PeerWriter writer(registry, state.range(1) != 0);
  const long before = threadHeapAllocations();
  for (auto _ : state) {
    std::map<int, std::shared_ptr<DatasetBase>> active;
    {
      std::lock_guard<std::mutex> lock(registry.mutex);
      active = registry.active;
    }
    benchmark::DoNotOptimize(active);
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(threadHeapAllocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Peer_ActiveDatasets)->Args({1, 0})->Args({16, 0})->Args({1, 1})->Args({16, 1});

// --- The engine service ---

namespace camera = velmar::camera_frame_test;
using velmar::DovrelIr3dService;
using velmar::Layer;

int heightFor(int width) { return width == 640 ? 480 : (width == 1280 ? 720 : 1080); }

// A camera image of the size: the street photograph scaled to it.
Layer<unsigned char> sceneImage(int width, int height) {
  return bench::scaledPhoto(bench::kStreetPhoto, width, height, true);
}

// args: {width, colour space (3 NV12, 6 RGBA)}
void BM_ProcessCameraFrame(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = heightFor(width);
  const int32_t colorSpace = static_cast<int32_t>(state.range(1));
  DovrelIr3dService service(false);
  camera::Delivery delivery;
  delivery.add(1, 1, camera::metadataFor(width, height, colorSpace),
               camera::encode(sceneImage(width, height), colorSpace));
  service.processCameraFrame(delivery.frames);
  const long before = threadHeapAllocations();
  for (auto _ : state) service.processCameraFrame(delivery.frames);
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(threadHeapAllocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ProcessCameraFrame)->ArgsProduct({{640, 1280, 1920}, {3, 6}});

// The grey first plane reduced to the working level, as buildPyramid makes level 0.
void BM_LevelZero(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = heightFor(width);
  const int32_t colorSpace = static_cast<int32_t>(state.range(1));
  camera::Delivery delivery;
  delivery.add(1, 1, camera::metadataFor(width, height, colorSpace),
               camera::encode(sceneImage(width, height), colorSpace));
  delivery.frames[0].retainData();  // as addFrames does; the copy step then owns the bytes
  delivery.end();
  const std::vector<zentavio::sdk::CameraFramePlane> planes = delivery.frames[0].getPlanes();
  const zentavio::sdk::CameraFrameMetadata metadata = delivery.frames[0].getMetadata();
  velmar::ServiceSettings settings;
  Layer<unsigned char> level0;
  const long before = threadHeapAllocations();
  for (auto _ : state) {
    velmar::FrameGreyImage image;
    velmar::readFrameGrey(planes, metadata, image);
    velmar::MultiFrame::resizeToWorkingLevel(image.grey, level0, settings);
    benchmark::DoNotOptimize(level0.data);
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(threadHeapAllocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LevelZero)->ArgsProduct({{640, 1280, 1920}, {3, 6}});

#ifdef VELMAR_HAVE_OPENCV
void BM_Peer_LevelZero(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = heightFor(width);
  const int32_t colorSpace = static_cast<int32_t>(state.range(1));
  std::vector<unsigned char> bytes = camera::encode(sceneImage(width, height), colorSpace);
  const int divisor = width == 640 ? 1 : (width == 1280 ? 2 : 3);
  const cv::Size working(width / divisor, height / divisor);
  cv::Mat grey;
  cv::Mat level0;
  for (auto _ : state) {
    if (colorSpace == camera::kRgba) {
      const cv::Mat rgba(height, width, CV_8UC4, bytes.data());
      cv::cvtColor(rgba, grey, cv::COLOR_RGBA2GRAY);
      cv::resize(grey, level0, working, 0.0, 0.0, cv::INTER_AREA);
    } else {
      const cv::Mat luma(height, width, CV_8UC1, bytes.data());
      cv::resize(luma, level0, working, 0.0, 0.0, cv::INTER_AREA);
    }
    benchmark::DoNotOptimize(level0.data);
  }
}
BENCHMARK(BM_Peer_LevelZero)->ArgsProduct({{640, 1280, 1920}, {3, 6}});
#endif

// A planar target in front of the camera and a patch tracker on it, at the frame size.
struct TrackedScene {
  explicit TrackedScene(int width)
      : width(width),
        height(heightFor(width)),
        target(bench::scaledPhoto("coffee.png", 360, 240, true)),
        model(velmar::patch_tracker_test::planarModel(target, "coffee")),
        camera(velmar::patch_tracker_test::pinholeCamera(width, height, 0.8f * width)),
        truth(velmar::patch_tracker_test::lookAtPose(TooN::makeVector(0.05, -0.03, -0.6),
                                                     TooN::makeVector(0.0, 0.0, 1.0), 0.05)),
        frame(velmar::patch_tracker_test::renderPlanar(
            target, truth, camera, bench::scaledPhoto(bench::kStreetPhoto, 64, 64, true))) {}

  std::shared_ptr<velmar::PatchTracker> startedTracker() const {
    auto tracker = std::make_shared<velmar::PatchTracker>(
        velmar::kPatchTracker, 1, "coffee_0", 0, 1, velmar::ImageTrackerConfiguration(false, true));
    velmar::InitResult init;
    init.model = model;
    init.pose = truth;
    tracker->start(velmar::CameraModel_<float>(), init);
    return tracker;
  }

  // A service tracking the target, its update thread's work done by the caller.
  void addTo(DovrelIr3dService& service) const {
    service.trackerManager().trackers.push_back(startedTracker());
    service.trackerManager().targetModes[1] = DovrelIr3dService::kImageTargetMode;
  }

  int width;
  int height;
  Layer<unsigned char> target;
  velmar::Model2d model;
  velmar::CameraModel_<float> camera;
  TooN::SE3<float> truth;
  Layer<unsigned char> frame;
};

// args: {another thread runs updates that track the target (0/1)}; NV12 at 1280x720.
void BM_IntakeWhileTracking(benchmark::State& state) {
  const TrackedScene scene(1280);
  DovrelIr3dService service(true);
  scene.addTo(service);
  camera::Delivery delivery;
  delivery.add(1, 1,
               camera::metadataFor(1280, 720, camera::kNv12, zentavio::sdk::CameraPosition::Back,
                                   0.8 * 1280),
               camera::encode(scene.frame, camera::kNv12));
  delivery.end();
  service.processCameraFrame(delivery.frames);
  service.update();
  std::atomic<bool> stop{false};
  std::atomic<long> updates{0};
  std::thread updater;
  if (state.range(0) != 0) {
    updater = std::thread([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        service.update();
        ++updates;
      }
    });
  }
  for (auto _ : state) service.processCameraFrame(delivery.frames);
  stop.store(true);
  if (updater.joinable()) updater.join();
  state.counters["updates"] = static_cast<double>(updates.load());
  state.counters["tracking"] = service.trackerManager().trackers.empty() ? 0.0 : 1.0;
}
BENCHMARK(BM_IntakeWhileTracking)->Arg(0)->Arg(1)->UseRealTime();

// One update around one tracked target (pyramid, tracking, gradients, result); the delivery
// before it is not timed. args: {width}, NV12.
void BM_ServiceUpdate(benchmark::State& state) {
  const TrackedScene scene(static_cast<int>(state.range(0)));
  DovrelIr3dService service(true);
  scene.addTo(service);
  camera::Delivery delivery;
  delivery.add(1, 1,
               camera::metadataFor(scene.width, scene.height, camera::kNv12,
                                   zentavio::sdk::CameraPosition::Back, 0.8 * scene.width),
               camera::encode(scene.frame, camera::kNv12));
  delivery.end();
  for (auto _ : state) {
    state.PauseTiming();
    service.processCameraFrame(delivery.frames);
    state.ResumeTiming();
    service.update();
  }
  state.counters["tracking"] = service.trackerManager().trackers.empty() ? 0.0 : 1.0;
}
BENCHMARK(BM_ServiceUpdate)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

// The patch tracker alone on the working level the service makes of the same frames (pyramid
// and gradients built beforehand), as tracking_bench's BM_PatchTrackerFrame runs it.
void BM_PatchTrackerAlone(benchmark::State& state) {
  const TrackedScene scene(static_cast<int>(state.range(0)));
  const int divisor = scene.width == 640 ? 1 : 2;
  Layer<unsigned char> level0;
  velmar::resize(scene.frame, level0, scene.width / divisor, scene.height / divisor);
  velmar::CameraModel_<float> working;
  working.setScaled(level0.width, level0.height, scene.camera);
  const velmar::KeyFrame frames[2] = {velmar::patch_tracker_test::makeKeyFrame(level0, working),
                                      velmar::patch_tracker_test::makeKeyFrame(level0, working)};
  auto tracker = scene.startedTracker();
  long index = 0;
  long lost = 0;
  for (auto _ : state) {
    const velmar::MultiFrame frame =
        velmar::patch_tracker_test::makeMultiFrame(frames[index++ % 2]);
    if (!tracker->processFrame(frame)) ++lost;
  }
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_PatchTrackerAlone)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

// args: {trackers}
void BM_GetBoundingBoxesCommand(benchmark::State& state) {
  DovrelIr3dService service(true);
  for (int i = 0; i < state.range(0); ++i) {
    service.trackerManager().trackers.push_back(
        std::make_shared<velmar::tracker_manager_test::FakeTracker>(
            1, "target_" + std::to_string(i), velmar::kExternalPoseTracker));
  }
  velmar::DvCommandFactory* factory = service.commandFactory();
  std::size_t answered = 0;
  const long before = threadHeapAllocations();
  for (auto _ : state) {
    service.executeCommand(factory->createGetBoundingBoxesCommand(
        [&](velmar::BoundingBoxes boxes) { answered += boxes.size(); }));
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(threadHeapAllocations() - before), benchmark::Counter::kAvgIterations);
  benchmark::DoNotOptimize(answered);
}
BENCHMARK(BM_GetBoundingBoxesCommand)->Arg(1)->Arg(10);

// args: {queued commands}; per iteration they are created, queued and drained.
void BM_CommandDrain(benchmark::State& state) {
  DovrelIr3dService service(true);
  velmar::DvCommandFactory* factory = service.commandFactory();
  const int64_t count = state.range(0);
  int answers = 0;
  const long before = threadHeapAllocations();
  for (auto _ : state) {
    for (int64_t i = 0; i < count; ++i) {
      service.enqueueCommand(factory->createSetTimeBudgetCommand(
          -1.0f, [&answers](velmar::ReturnStatus) { ++answers; }));
    }
    while (service.executeNextCommand()) {
    }
  }
  state.counters["allocations per command"] = benchmark::Counter(
      static_cast<double>(threadHeapAllocations() - before) / static_cast<double>(count),
      benchmark::Counter::kAvgIterations);
  benchmark::DoNotOptimize(answers);
}
BENCHMARK(BM_CommandDrain)->Arg(1)->Arg(32);

// The peer queue: callables under one mutex, drained front first.
void BM_Peer_CommandDrain(benchmark::State& state) {
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  velmar::FrameTimer timer;
  const int64_t count = state.range(0);
  int answers = 0;
  const long before = threadHeapAllocations();
  for (auto _ : state) {
    for (int64_t i = 0; i < count; ++i) {
      std::function<void(velmar::ReturnStatus)> done = [&answers](velmar::ReturnStatus) {
        ++answers;
      };
      std::lock_guard<std::mutex> guard(mutex);
      queue.emplace_back([&timer, done = std::move(done)] {
        timer.setBudget(-1.0f);
        done(velmar::ReturnStatus{true, ""});
      });
    }
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard<std::mutex> guard(mutex);
        if (queue.empty()) break;
        next = std::move(queue.front());
        queue.pop_front();
      }
      next();
    }
  }
  state.counters["allocations per command"] = benchmark::Counter(
      static_cast<double>(threadHeapAllocations() - before) / static_cast<double>(count),
      benchmark::Counter::kAvgIterations);
  benchmark::DoNotOptimize(answers);
}
BENCHMARK(BM_Peer_CommandDrain)->Arg(1)->Arg(32);

// One orientation reading: the matrix and the command made, queued and run.
void BM_UpdateOrientationCommand(benchmark::State& state) {
  DovrelIr3dService service(true);
  velmar::DvCommandFactory* factory = service.commandFactory();
  const zentavio::sdk::Matrix4 reading(0.96f, 0.0f, -0.28f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.28f,
                                       0.0f, 0.96f, 0.0f, 0.0f, 0.0f, 1.5f, 1.0f);
  const long before = threadHeapAllocations();
  for (auto _ : state) {
    service.enqueueCommand(factory->createUpdateOrientationCommand(
        std::make_unique<zentavio::sdk::Matrix4>(reading), nullptr));
    service.executeNextCommand();
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(threadHeapAllocations() - before), benchmark::Counter::kAvgIterations);
  benchmark::DoNotOptimize(service.devicePose());
}
BENCHMARK(BM_UpdateOrientationCommand);

}  // namespace

BENCHMARK_MAIN();
