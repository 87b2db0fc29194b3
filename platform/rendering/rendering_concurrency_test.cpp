// Threaded tests of rendering: the frame ring between a delivering and a rendering thread, the
// internal render loop, and the SDK ticked by the render loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/native_component_internal.h"
#include "platform/rendering/managed_camera_frame_ring_buffer.h"
#include "platform/rendering/native_rendering_module_internal.h"
#include "platform/rendering/rendering_system_internal.h"
#include "platform/rendering/rendering_test_support.h"
#include "sdk/core/platform_runtime_interface.h"
#include "sdk/core/platform_test_support.h"
#include "sdk/core/plugin.h"
#include "sdk/runtime/zentavio_universal_sdk.h"

// Mesa's software rasteriser synchronises its worker threads with atomics that ThreadSanitizer
// does not see (the driver is not instrumented): its own lock traffic is not ours to check.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:swrast_dri.so\n"; }

namespace zentavio::platform {
namespace {

using namespace std::chrono_literals;

// The first call probes for a display and later calls return the stored answer, as a
// function-local static is initialised once, even with several threads calling. The context is
// released so that it does not stay current on the probing thread.
bool eglAvailable() {
  static const bool available = [] {
    auto context = testing::makeCurrentHeadlessContext(4, 4);
    if (context) context->releaseCurrent();
    return context != nullptr;
  }();
  return available;
}

// Waits up to 10 s for `condition`.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    // The deadline is looked at only after the condition has failed, so a condition that already
    // holds returns at once. The steady clock keeps the limit independent of changes to the system
    // time.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(RingConcurrencyTest, DeliveryAndRenderingShareTheRingSafely) {
  ManagedCameraFrameRingBuffer ring(5);
  constexpr int kFrames = 2000;
  std::atomic<bool> done{false};
  std::thread camera([&] {
    for (int id = 0; id < kFrames; ++id) {
      // The frame's bytes say its id; they live only during the delivery.
      std::vector<unsigned char> bytes(16, static_cast<unsigned char>(id % 251));
      sdk::ManagedCameraFrame frame =
          testing::makeCameraFrame(id, 3, 4, 2, bytes, sdk::CameraPosition::Back);
      ring.push(frame);
      // The reader may already have fetched this frame from the ring, so the copy is made under
      // the frame's lock. It has to finish before `bytes` is destroyed at the end of the loop
      // body.
      frame.lock();
      frame.copyRetainedData();
      frame.unlock();
      // Ids 499, 999, 1499 and 1999 empty the ring, so the reader also meets empty slots and a
      // newest id of -1.
      if (id % 500 == 499) ring.clear();
    }
    done.store(true);
  });
  int checked = 0;
  while (!done.load()) {
    const int newest = ring.newestFrameId();
    // Two behind the newest is an older kept frame instead of the one being delivered. While the
    // newest id is -1, 0 or 1 this is negative, and -1 would even mean the newest frame, so such
    // rounds are skipped below.
    const int wanted = newest - 2;
    std::shared_ptr<sdk::ManagedCameraFrame> frame = ring.get(wanted);
    if (!frame || wanted < 0) continue;
    // Either the wanted frame or, when the camera moved on, a newer one in its slot.
    const int id = frame->getFrameId();
    // For a wanted id of 10 the slot is 0: after five more frames it holds 15, which is accepted,
    // while 12 would belong to slot 2 and fail.
    EXPECT_TRUE(id == wanted || (id > wanted && id % 5 == wanted % 5)) << id << " for " << wanted;
    const std::vector<sdk::CameraFramePlane> planes = frame->getPlanes();
    // A frame can be fetched between its push and the copying of its bytes; one without readable
    // data is passed over.
    if (!planes.empty() && planes[0].getData() != nullptr) {
      // The last of the 16 bytes has to match the id as well: frame 300 carries 300 - 251 = 49. A
      // buffer mixed up with another frame's would show a different value.
      EXPECT_EQ(planes[0].getData()[15], static_cast<unsigned char>(id % 251));
    }
    ++checked;
  }
  camera.join();
  // Without this the test would also pass if the reader had never obtained a frame.
  EXPECT_GT(checked, 0);
}

// What reached the core's side of the runtime interface and the application's callbacks, with
// the thread of each.
class TickRecorder : public sdk::RuntimeModuleInterface, public InternalGlRenderingDataSource {
 public:
  void update() override { add("core update"); }
  void render() override { add("core render"); }
  void surfaceSizeChanged(sdk::Size<int> size) override {
    add("core surface " + std::to_string(size.width) + "x" + std::to_string(size.height));
  }
  void cameraToSurfaceAngleChanged(float) override {}

  std::function<void()> getUpdateCallback() override {
    return [this] {
      add("app update");
      // The hook runs after the entry is stored and the lock released, so it may use the recorder
      // or stop the system.
      if (onAppUpdate) onAppUpdate();
    };
  }
  std::function<void(void*)> getRenderCallback() override {
    return [this](void* device) {
      EGLint width = 0;
      // The width is asked of EGL, so the entry tells the size of the surface that is really
      // current on this thread. A trailing "?" marks a device pointer that is not the current
      // context.
      eglQuerySurface(eglGetCurrentDisplay(), eglGetCurrentSurface(EGL_DRAW), EGL_WIDTH, &width);
      add("app render " + std::to_string(width) + (device == eglGetCurrentContext() ? "" : " ?"));
      if (onAppRender) onAppRender();
    };
  }
  void surfaceSizeChanged(float width, float height) override {
    // std::to_string writes six decimals, and four characters keep one of them for sizes of two
    // digits: 80.5 becomes "80.500000" and then "80.5".
    add("app surface " + std::to_string(width).substr(0, 4) + "x" +
        std::to_string(height).substr(0, 4));
  }

  void add(const std::string& entry) {
    // One lock covers the three vectors, so the same index in each describes the same call.
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
    threads_.push_back(std::this_thread::get_id());
    times_.push_back(std::chrono::steady_clock::now());
  }
  // The getters return copies taken at different moments; tests that match them by index have to
  // end the loop first.
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(mutex_);
    return times_;
  }
  size_t count(const std::string& entry) {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count(entries_.begin(), entries_.end(), entry));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    threads_.clear();
    times_.clear();
  }

  std::function<void()> onAppUpdate;  // set before the loop starts
  // Runs on the render thread with the context current, so a test can read pixels from here.
  std::function<void()> onAppRender;

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
  std::vector<std::thread::id> threads_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

// Connecting and disconnecting do nothing, so the module can exist without a component and merely
// carry the runtime interface and its parameters.
class TestRuntimeModule : public sdk::PlatformRuntimeModule {
 public:
  TestRuntimeModule() : PlatformRuntimeModule(nullptr) {}
  void connect() override {}
  void disconnect() override {}
};

// An internal rendering system wired to a runtime interface the way the component wires it.
class RenderLoopConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body; TearDown still runs and finds its pointers empty.
    if (!eglAvailable()) GTEST_SKIP() << "no EGL display on this machine";
    recorder_ = std::make_shared<TickRecorder>();
    NativeRenderingSurface surface;
    surface.width = 64;
    surface.height = 48;
    system_ = std::make_shared<InternalGlRenderingSystemInternal>(surface, recorder_);
    runtimeModule_ = std::make_unique<TestRuntimeModule>();
    runtime_ = std::make_unique<universal_sdk::PlatformRuntimeInterface>(nullptr, recorder_.get());
    // With no component to provide the platform's setup and teardown, these two take their place
    // and let the start succeed.
    runtime_->setPlatformSetupHandler([] { return sdk::CallStatus::makeSuccess(); });
    runtime_->setPlatformTeardownHandler([] {});
    runtimeModule_->attachInterface(runtime_.get());
    *runtimeModule_->getRuntimeParameters() =
        sdk::RuntimeParameters(&runtime_->getRuntimeParameters());
    module_ = std::make_unique<NativeRenderingModuleInternal>(nullptr, system_);
    module_->attachInterface(runtime_.get());
    // Without a component the module leaves the system's setup out, so the next call makes it by
    // hand, with no tracking interface and with the module's own ring.
    module_->connect();
    system_->setup(sdk::CameraParameters(), runtimeModule_.get(), nullptr,
                   &module_->getFrameRing());
  }
  void TearDown() override {
    // The module goes first: its destructor detaches the system, which was given the address of
    // the ring that dies with the module.
    module_.reset();
    system_.reset();
  }

  std::shared_ptr<TickRecorder> recorder_;
  std::shared_ptr<InternalGlRenderingSystemInternal> system_;
  std::unique_ptr<sdk::PlatformRuntimeModule> runtimeModule_;
  std::unique_ptr<universal_sdk::PlatformRuntimeInterface> runtime_;
  std::unique_ptr<NativeRenderingModuleInternal> module_;
};

TEST_F(RenderLoopConcurrencyTest, TicksAtItsPaceCallingTheApplicationInOrder) {
  ASSERT_TRUE(runtime_->start().succeeded());
  ASSERT_TRUE(eventually([&] { return recorder_->count("core render") >= 10; }));
  runtime_->stop();
  runtime_->teardown();  // ends the loop
  const std::vector<std::string> entries = recorder_->entries();
  // One surface entry and ten ticks of four entries each make 41.
  ASSERT_GE(entries.size(), 41u);
  EXPECT_EQ(entries[0], "core surface 64x48");
  const std::vector<std::string> tick = {"core update", "app update", "app render 64",
                                         "core render"};
  // Entry 0 is the surface size, so the ticks begin at 1: entry 6 gives (6 - 1) % 4 = 1, the
  // application's update.
  for (size_t i = 1; i < entries.size(); ++i) EXPECT_EQ(entries[i], tick[(i - 1) % 4]) << i;
  // Every tick on the loop's own thread; the start on this one.
  const std::vector<std::thread::id> threads = recorder_->threads();
  EXPECT_EQ(threads[0], std::this_thread::get_id());
  for (size_t i = 2; i < threads.size(); ++i) EXPECT_EQ(threads[i], threads[1]);
  EXPECT_NE(threads[1], std::this_thread::get_id());
  // A pause of 15 ms after each tick's work.
  const auto times = recorder_->times();
  // times[1] starts the first tick and times[37] the tenth, with nine pauses between them, 135 ms
  // at least. There is no upper bound, since a busy machine may be slower.
  EXPECT_GE(times[1 + 4 * 9] - times[1], 9 * 15ms);
}

TEST_F(RenderLoopConcurrencyTest, StopsAndRestartsCleanly) {
  system_->stop();  // before any start: nothing
  EXPECT_TRUE(recorder_->entries().empty());
  for (int round = 0; round < 3; ++round) {
    recorder_->clear();
    ASSERT_TRUE(system_->start().succeeded());
    EXPECT_TRUE(system_->renderer().isRunning());
    // A second start while running starts no second loop.
    ASSERT_TRUE(system_->start().succeeded());
    ASSERT_TRUE(eventually([&] { return recorder_->count("core render") >= 3; }));
    system_->stop();
    EXPECT_FALSE(system_->renderer().isRunning());
    const size_t afterStop = recorder_->entries().size();
    // Four pauses of 15 ms, long enough for a loop that survived the stop to add entries.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(recorder_->entries().size(), afterStop) << "round " << round;
    std::vector<std::thread::id> threads = recorder_->threads();
    // std::unique merges only neighbours, hence the sort. A third distinct id would mean that a
    // second loop had run.
    std::sort(threads.begin(), threads.end());
    // The starting thread and one loop thread.
    EXPECT_EQ(std::unique(threads.begin(), threads.end()) - threads.begin(), 2) << round;
  }
  // Stopping again, or stopping what never ran, does nothing.
  system_->stop();
}

TEST_F(RenderLoopConcurrencyTest, StopFromInsideATickEndsTheLoopAfterIt) {
  // The stop comes from the loop's own thread, where waiting for that thread to end would never
  // return. The tick under way is still completed, which is why one core render is expected below.
  recorder_->onAppUpdate = [this] { system_->stop(); };
  ASSERT_TRUE(system_->start().succeeded());
  ASSERT_TRUE(eventually([&] { return !system_->renderer().isRunning(); }));
  // Longer than two pauses, so a loop that went on would show a second render.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(recorder_->count("core render"), 1u);
  // And it starts again from outside.
  recorder_->onAppUpdate = nullptr;
  // Had the hook not been cleared first, this loop too would end after one tick.
  ASSERT_TRUE(system_->start().succeeded());
  ASSERT_TRUE(eventually([&] { return recorder_->count("core render") >= 3; }));
  system_->stop();
}

TEST_F(RenderLoopConcurrencyTest, ASizeChangeReachesCoreAndApplicationBeforeTheNextTick) {
  ASSERT_TRUE(system_->start().succeeded());
  ASSERT_TRUE(eventually([&] { return recorder_->count("core render") >= 1; }));
  // Fractional sizes give surfaces of the whole pixels; sizes that are not positive are ignored.
  system_->renderer().onSizeChanged(0.0f, 30.0f);
  system_->renderer().onSizeChanged(80.5f, 60.0f);
  // This entry carries the width EGL reports, so it shows that the surface itself has changed and
  // not just the reported size.
  ASSERT_TRUE(eventually([&] { return recorder_->count("app render 80") >= 1; }));
  system_->stop();
  const std::vector<std::string> entries = recorder_->entries();
  const auto at = std::find(entries.begin(), entries.end(), "core surface 80x60");
  ASSERT_NE(at, entries.end());
  // Makes sure that both entries read below exist.
  ASSERT_LT(at + 2, entries.end());
  // The application hears the fractional size, the core the whole pixels of the surface, 80 x 60.
  EXPECT_EQ(*(at + 1), "app surface 80.5x60.0");
  EXPECT_EQ(*(at + 2), "core update");
  EXPECT_EQ(recorder_->count("core surface 0x30"), 0u);
}

TEST_F(RenderLoopConcurrencyTest, DrawsTheRingsNewestFrameIntoTheSurfaceEveryTick) {
  const std::vector<unsigned char> grey(64 * 48 * 3 / 2, 128);  // Y 128, U = V = 128
  // Written on the render thread and read on this one; -1 means that no pixel has been read yet.
  std::atomic<int> centre{-1};
  recorder_->onAppRender = [&] {
    unsigned char pixel[4] = {0, 0, 0, 0};
    glReadPixels(32, 24, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    centre.store(pixel[0]);
  };
  ASSERT_TRUE(system_->start().succeeded());
  // Within a tick the core's render follows the application's callback, so once it is counted
  // `centre` holds a pixel.
  ASSERT_TRUE(eventually([&] { return recorder_->count("core render") >= 1; }));
  EXPECT_EQ(centre.load(), 0);  // cleared to black, no frame yet
  // The camera delivers on a thread of its own while the loop draws.
  std::thread camera([&] {
    for (int id = 0; id < 20; ++id) {
      sdk::ManagedCameraFrame frame =
          testing::makeCameraFrame(id, 3, 64, 48, grey, sdk::CameraPosition::Back);
      module_->getFrameRing().push(frame);
      frame.lock();
      frame.copyRetainedData();
      frame.unlock();
      // Shorter than the loop's pause of 15 ms, so several frames arrive between two ticks, and
      // the 20 frames go round the five slots four times.
      std::this_thread::sleep_for(2ms);
    }
  });
  camera.join();
  // A limited-range Y of 128 expands to (128 - 16) * 255 / 219, about 130, and neutral chroma adds
  // no colour. The margin of 3 leaves room for rounding.
  ASSERT_TRUE(eventually([&] { return std::abs(centre.load() - 130) <= 3; })) << centre.load();
  // The hook refers to the local `centre`, so the loop has to end before the test returns.
  system_->stop();
}

// A plugin whose update runs inside the core's update.
class TickedPlugin : public sdk::Plugin {
 public:
  TickedPlugin() : Plugin("ticked") {}
  void update() override {
    // The render thread appends here while the test's thread may read the list.
    std::lock_guard lock(mutex);
    updateThreads.push_back(std::this_thread::get_id());
  }
  std::mutex mutex;
  std::vector<std::thread::id> updateThreads;
};

TEST(SdkRenderingConcurrencyTest, TheRenderLoopRunsTheSdksUpdateAndDrawsItsFrames) {
  if (!eglAvailable()) GTEST_SKIP() << "no EGL display on this machine";
  const std::string settings =
      (std::filesystem::temp_directory_path() / "rendering_sdk_test").string();
  std::filesystem::create_directories(settings);
  NativeMetadataOptions options;
  options.applicationName = "rendering_test";
  options.settingsFolder = settings;
  auto recorder = std::make_shared<TickRecorder>();
  std::atomic<int> centre{-1};
  recorder->onAppRender = [&] {
    unsigned char pixel[4] = {0, 0, 0, 0};
    glReadPixels(32, 24, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    centre.store(pixel[0]);
  };
  auto component = std::make_shared<NativeComponentInternal>(
      [&](NativeComponentConfiguration& configuration) {
        NativeRenderingSurface surface;
        surface.width = 64;
        surface.height = 48;
        // Here the recorder serves as the application's data source alone; the SDK's own core
        // takes the runtime calls, so no "core" entries appear.
        configuration.createInternalRenderingSystem(surface, recorder);
      },
      options);
  ASSERT_TRUE(component->hasRenderingSystem());
  auto sdk = std::make_unique<universal_sdk::ZentavioUniversalSDKInternal>(component, 0);
  auto plugin = std::make_shared<TickedPlugin>();
  ASSERT_TRUE(sdk->getPluginManager().registerPlugin(plugin).succeeded());
  // The second round shows that the SDK starts again after a stop, with frame ids beginning at 0
  // once more.
  for (int round = 0; round < 2; ++round) {
    sdk->start([](sdk::StartupConfiguration& c) { c.setCameraServiceEnabled(true); }, nullptr);
    ASSERT_TRUE(sdk->isRunning());
    // The loop ticks without any frame.
    ASSERT_TRUE(eventually([&] { return recorder->count("app update") >= 3; }));
    const std::vector<unsigned char> grey(64 * 48 * 3 / 2, 128);
    std::thread::id cameraThread;
    std::thread camera([&] {
      // Read only after the join, so it needs no lock.
      cameraThread = std::this_thread::get_id();
      for (int id = 0; id < 10; ++id) {
        sdk::CameraFrame frame = sdk::testing::makeTestFrame(id, {64, 48}, 60.0f, grey);
        // As the capture thread delivers: through the camera module into the core.
        component->getCameraModule()->processCameraFrame(frame);
        std::this_thread::sleep_for(3ms);
      }
    });
    camera.join();
    ASSERT_TRUE(eventually([&] { return std::abs(centre.load() - 130) <= 3; }))
        << "round " << round << ": " << centre.load();
    sdk->stop();
    const int64_t ticks = component->tickCount();
    // Covers three pauses of the loop, so a loop still running would raise the count.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(component->tickCount(), ticks) << "the loop ends with the SDK's stop";
    std::lock_guard lock(plugin->mutex);
    ASSERT_FALSE(plugin->updateThreads.empty());
    const std::vector<std::thread::id> threads = recorder->threads();
    const std::vector<std::string> entries = recorder->entries();
    // The position of the first application update in the entries is also its position in the
    // thread list. The two copies match because the loop has ended by now.
    const std::thread::id renderThread =
        threads[std::find(entries.begin(), entries.end(), "app update") - entries.begin()];
    for (std::thread::id thread : plugin->updateThreads) {
      EXPECT_NE(thread, cameraThread);
      EXPECT_NE(thread, std::this_thread::get_id());
    }
    EXPECT_EQ(plugin->updateThreads.back(), renderThread);
    // Emptied so that the next round cannot pass on this round's entries, thread ids or pixel.
    plugin->updateThreads.clear();
    recorder->clear();
    centre.store(-1);
  }
  // The SDK and the component are let go before the settings folder they were given is removed.
  sdk.reset();
  component.reset();
  std::filesystem::remove_all(settings);
}

}  // namespace
}  // namespace zentavio::platform
