#pragma once

// A fake platform for tests of the SDK core: a ZentavioPlatformComponent whose modules record
// what the core asks of them in one event log, and a camera module whose start and stop
// complete when the test says so, at once, or on a thread of the module's own.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/core/platform_camera_module.h"
#include "sdk/core/platform_component.h"
#include "sdk/core/platform_metadata_module.h"
#include "sdk/core/platform_rendering_module.h"
#include "sdk/core/platform_runtime_interface.h"
#include "sdk/core/platform_runtime_module.h"
#include "sdk/core/platform_tracking_module.h"
#include "sdk/core/types/call_status.h"
#include "sdk/core/types/camera_frame.h"
#include "sdk/core/universal_camera_interface.h"

namespace zentavio::sdk::testing {

// What the fake platform was asked to do, in order, from any thread.
class EventLog {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int count(const std::string& event) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const std::string& e : events_) n += e == event ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

class FakeMetadataModule : public PlatformMetadataModule {
 public:
  std::string getOperatingSystemName() const override { return "fake"; }
  std::string getPlatformName() const override { return getOperatingSystemName(); }
  std::string getOperatingSystemVersion() const override { return "1.0"; }
  void setSDKExtension(const std::string& extension) override {
    std::lock_guard lock(mutex_);
    extension_ = extension;
  }
  std::string getSDKExtension() const override {
    std::lock_guard lock(mutex_);
    return extension_;
  }
  std::string getDeviceManufacturer() const override { return {}; }
  std::string getDeviceModel() const override { return {}; }
  std::string getDeviceIdentifier() const override { return {}; }
  bool isFirstInstantiation() override { return true; }
  std::string getTemporaryDirectory() const override {
    std::lock_guard lock(mutex_);
    return temporaryDirectory_;
  }
  std::string getDocumentsDirectory() const override {
    std::lock_guard lock(mutex_);
    return documentsDirectory_;
  }
  void setDirectories(std::string temporaryDirectory, std::string documentsDirectory) {
    std::lock_guard lock(mutex_);
    temporaryDirectory_ = std::move(temporaryDirectory);
    documentsDirectory_ = std::move(documentsDirectory);
  }
  std::string getApplicationDataDirectory() const override {
    std::lock_guard lock(mutex_);
    return applicationDataDirectory_;
  }
  void setApplicationDataDirectory(std::string directory) {
    std::lock_guard lock(mutex_);
    applicationDataDirectory_ = std::move(directory);
  }

 private:
  mutable std::mutex mutex_;
  std::string applicationDataDirectory_;  // none by default
  std::string temporaryDirectory_ = "/tmp/fake_platform_temporary";
  std::string documentsDirectory_ = "/tmp/fake_platform_documents";
  std::string extension_ = "FAKE";
};

class FakeRuntimeModule : public PlatformRuntimeModule {
 public:
  FakeRuntimeModule(ZentavioPlatformComponent* component, EventLog& log)
      : PlatformRuntimeModule(component), log_(log) {}
  void connect() override {
    log_.add("runtime.connect");
    doConnect();
  }
  void disconnect() override {
    log_.add("runtime.disconnect");
    doDisconnect();
  }

 private:
  EventLog& log_;
};

// How FakeCameraModule completes a start or a stop.
enum class Completion {
  Manual,       // kept until completeStart / completeStop
  Immediately,  // inside doStart / doStop, on the caller's thread
  OnOwnThread,  // on the module's completion thread, in request order
};

class FakeCameraModule : public PlatformCameraModule {
 public:
  FakeCameraModule(ZentavioPlatformComponent* component, EventLog& log)
      : PlatformCameraModule(component), log_(log) {}
  ~FakeCameraModule() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  void connect() override {
    log_.add("camera.connect");
    doConnect();
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  void disconnect() override {
    log_.add("camera.disconnect");
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    doDisconnect();
  }
  bool isConnected() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

  // Outcome and way of completing the next starts and stops.
  void setCompletion(Completion completion, bool startSucceeds = true, bool stopSucceeds = true) {
    std::lock_guard lock(mutex_);
    completion_ = completion;
    startSucceeds_ = startSucceeds;
    stopSucceeds_ = stopSucceeds;
  }

  // Completes the oldest pending start (stop) on the calling thread; false when none waits.
  bool completeStart(bool success) { return completePending(pendingStarts_, success); }
  bool completeStop(bool success) { return completePending(pendingStops_, success); }
  int pendingStartCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(pendingStarts_.size());
  }
  int pendingStopCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(pendingStops_.size());
  }
  // Waits until the completion thread has run everything queued so far.
  void waitForCompletions() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && !workerBusy_; });
  }

  // The camera is running: a start completed successfully after the last completed stop.
  bool isCameraRunning() const {
    std::lock_guard lock(mutex_);
    return cameraRunning_;
  }

  // Delivers one frame on the calling thread as the platform's camera does: to the core, then
  // the after-delivery work (the platform's tick). A stop requested on another thread meanwhile
  // waits for the whole delivery, as the platform's camera waits for its frame reader's
  // handler; one requested from inside the delivery does not wait for itself.
  void deliverFrame(CameraFrame& frame, const std::function<void()>& afterDelivery = {}) {
    {
      std::lock_guard lock(mutex_);
      deliveringThreads_.insert(std::this_thread::get_id());
    }
    struct EndDelivery {
      FakeCameraModule& module;
      ~EndDelivery() {
        {
          std::lock_guard lock(module.mutex_);
          module.deliveringThreads_.erase(
              module.deliveringThreads_.find(std::this_thread::get_id()));
        }
        module.deliveryEnded_.notify_all();
      }
    } endDelivery{*this};
    processCameraFrame(frame);
    if (afterDelivery) afterDelivery();
  }

 protected:
  void doSetup() override { log_.add("camera.setup"); }
  void doStart(std::function<void(bool)> completion) override {
    log_.add("camera.start");
    request(pendingStarts_, std::move(completion), true);
  }
  void doStop(std::function<void(bool)> completion) override {
    log_.add("camera.stop");
    waitForDeliveriesOnOtherThreads();
    request(pendingStops_, std::move(completion), false);
  }
  void doTeardown() override { log_.add("camera.teardown"); }
  void doCameraServiceAttached() override { log_.add("camera.serviceAttached"); }
  void doCameraServiceDetached() override { log_.add("camera.serviceDetached"); }

 private:
  using Pending = std::deque<std::function<void(bool)>>;

  void waitForDeliveriesOnOtherThreads() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    deliveryEnded_.wait(lock, [&] {
      return std::all_of(deliveringThreads_.begin(), deliveringThreads_.end(),
                         [&](std::thread::id id) { return id == self; });
    });
  }

  void request(Pending& pending, std::function<void(bool)> completion, bool isStart) {
    std::unique_lock lock(mutex_);
    const bool success = isStart ? startSucceeds_ : stopSucceeds_;
    switch (completion_) {
      case Completion::Manual:
        pending.push_back(std::move(completion));
        return;
      case Completion::Immediately:
        lock.unlock();
        finish(completion, success, isStart);
        return;
      case Completion::OnOwnThread:
        queue_.push_back([this, completion = std::move(completion), success, isStart] {
          finish(completion, success, isStart);
        });
        if (!worker_.joinable()) worker_ = std::thread([this] { runCompletions(); });
        lock.unlock();
        wake_.notify_all();
        return;
    }
  }

  bool completePending(Pending& pending, bool success) {
    std::function<void(bool)> completion;
    {
      std::lock_guard lock(mutex_);
      if (pending.empty()) return false;
      completion = std::move(pending.front());
      pending.pop_front();
    }
    finish(completion, success, &pending == &pendingStarts_);
    return true;
  }

  void finish(const std::function<void(bool)>& completion, bool success, bool isStart) {
    {
      std::lock_guard lock(mutex_);
      if (success) cameraRunning_ = isStart;
    }
    if (completion) completion(success);
  }

  void runCompletions() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::function<void()> next = std::move(queue_.front());
      queue_.pop_front();
      workerBusy_ = true;
      lock.unlock();
      next();
      lock.lock();
      workerBusy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  EventLog& log_;
  mutable std::mutex mutex_;  // guards everything below
  bool running_ = false;
  bool cameraRunning_ = false;
  Completion completion_ = Completion::Manual;
  bool startSucceeds_ = true;
  bool stopSucceeds_ = true;
  Pending pendingStarts_;
  Pending pendingStops_;
  std::deque<std::function<void()>> queue_;
  bool workerBusy_ = false;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::multiset<std::thread::id> deliveringThreads_;  // one entry per delivery in progress
  std::condition_variable deliveryEnded_;
  std::thread worker_;
};

class FakeRenderingModule : public PlatformRenderingModule {
 public:
  FakeRenderingModule(ZentavioPlatformComponent* component, EventLog& log)
      : PlatformRenderingModule(component), log_(log) {}

  void setSetupStatus(CallStatus status) { setupStatus_ = std::move(status); }

  CallStatus setup() override {
    log_.add("rendering.setup");
    return setupStatus_;
  }
  void start() override { log_.add("rendering.start"); }
  void update() override { log_.add("rendering.update"); }
  void beginRender() override { log_.add("rendering.beginRender"); }
  void endRender() override { log_.add("rendering.endRender"); }
  void stop() override { log_.add("rendering.stop"); }
  void teardown() override { log_.add("rendering.teardown"); }

 private:
  EventLog& log_;
  CallStatus setupStatus_ = CallStatus::makeSuccess();
};

// The fake component: owns one module of each kind (no device-motion module) and records
// connection, platform setup and teardown, processed frames and plugin notifications.
class FakePlatformComponent : public ZentavioPlatformComponent {
 public:
  FakePlatformComponent() : runtime_(this, log_), camera_(this, log_), rendering_(this, log_) {}

  EventLog& log() { return log_; }
  FakeMetadataModule& metadata() { return metadata_; }
  FakeRuntimeModule& runtime() { return runtime_; }
  FakeCameraModule& camera() { return camera_; }
  PlatformTrackingModule& tracking() { return tracking_; }
  FakeRenderingModule& rendering() { return rendering_; }
  // A tracking module of the test's own in place of the platform's (null: the platform's).
  void replaceTrackingModule(PlatformTrackingModule* module) { trackingReplacement_ = module; }

  // What the component's own setup answers.
  void setSetupStatus(CallStatus status) {
    std::lock_guard lock(mutex_);
    setupStatus_ = std::move(status);
  }

  PlatformMetadataModule* getMetadataModule() override { return &metadata_; }
  PlatformRuntimeModule* getRuntimeModule() override { return &runtime_; }
  PlatformCameraModule* getCameraModule() override { return &camera_; }
  PlatformTrackingModule* getTrackingModule() override {
    return trackingReplacement_ != nullptr ? trackingReplacement_ : &tracking_;
  }
  PlatformRenderingModule* getRenderingModule() override { return &rendering_; }
  PlatformDeviceMotionModule* getDeviceMotionModule() override { return nullptr; }

  void connect(universal_sdk::PlatformRuntimeInterface& runtimeInterface,
               universal_sdk::UniversalCameraInterface& cameraInterface) override {
    log_.add("component.connect");
    runtimeInterface.setPlatformSetupHandler([this] {
      log_.add("component.setup");
      std::lock_guard lock(mutex_);
      return setupStatus_;
    });
    runtimeInterface.setPlatformTeardownHandler([this] { log_.add("component.teardown"); });
    cameraInterface.setCameraFrameHandler([this](const ManagedCameraFrame& frame) {
      std::lock_guard lock(mutex_);
      processedFrameIds_.push_back(frame.getFrameId());
    });
    cameraInterface.setCameraFramesHandler([this](std::vector<ManagedCameraFrame>& frames) {
      std::lock_guard lock(mutex_);
      processedListSizes_.push_back(static_cast<int>(frames.size()));
    });
    cameraInterface_ = &cameraInterface;
    rendering_.attachInterface(&runtimeInterface);
    metadata_.connect();
    runtime_.connect();
    camera_.connect();
    tracking_.connect();
    rendering_.connect();
  }

  void disconnect(universal_sdk::PlatformRuntimeInterface& runtimeInterface) override {
    log_.add("component.disconnect");
    rendering_.disconnect();
    tracking_.disconnect();
    camera_.disconnect();
    runtime_.disconnect();
    metadata_.disconnect();
    if (cameraInterface_ != nullptr) {
      cameraInterface_->setCameraFrameHandler({});
      cameraInterface_->setCameraFramesHandler({});
      cameraInterface_ = nullptr;
    }
    runtimeInterface.setPlatformSetupHandler({});
    runtimeInterface.setPlatformTeardownHandler({});
  }

  void pluginAdded(Plugin& plugin) override { recordPlugin("component.pluginAdded", plugin); }
  void pluginRemoved(Plugin& plugin) override { recordPlugin("component.pluginRemoved", plugin); }
  void pluginEnabled(Plugin& plugin) override { recordPlugin("component.pluginEnabled", plugin); }
  void pluginDisabled(Plugin& plugin) override { recordPlugin("component.pluginDisabled", plugin); }

  // Frame ids the single-frame handler received, and sizes of the lists the frames handler
  // received, in order.
  std::vector<int32_t> processedFrameIds() const {
    std::lock_guard lock(mutex_);
    return processedFrameIds_;
  }
  std::vector<int> processedListSizes() const {
    std::lock_guard lock(mutex_);
    return processedListSizes_;
  }
  // Plugins named in notifications, in order.
  std::vector<const Plugin*> notifiedPlugins() const {
    std::lock_guard lock(mutex_);
    return notifiedPlugins_;
  }

 private:
  void recordPlugin(const char* event, Plugin& plugin) {
    log_.add(event);
    std::lock_guard lock(mutex_);
    notifiedPlugins_.push_back(&plugin);
  }

  EventLog log_;
  FakeMetadataModule metadata_;
  FakeRuntimeModule runtime_;
  FakeCameraModule camera_;
  PlatformTrackingModule tracking_;
  PlatformTrackingModule* trackingReplacement_ = nullptr;  // not owned
  FakeRenderingModule rendering_;
  universal_sdk::UniversalCameraInterface* cameraInterface_ = nullptr;
  mutable std::mutex mutex_;  // guards the fields below
  CallStatus setupStatus_ = CallStatus::makeSuccess();
  std::vector<int32_t> processedFrameIds_;
  std::vector<int> processedListSizes_;
  std::vector<const Plugin*> notifiedPlugins_;
};

// A camera frame over `bytes` (not copied): one plane, or for colour space 3 (NV12) a luma
// plane of width x height bytes and the chroma plane after it.
inline CameraFrame makeTestFrame(int32_t id, Size<int> size, float fieldOfView,
                                 const std::vector<unsigned char>& bytes, int32_t colorSpace = 3,
                                 int32_t frameKind = 1,
                                 CameraPosition position = CameraPosition::Back) {
  const CameraFrameMetadata metadata(fieldOfView, size, position, colorSpace, 1000000000);
  std::vector<CameraFramePlane> planes;
  const int32_t total = static_cast<int32_t>(bytes.size());
  if (colorSpace == 3) {
    const int32_t luma = std::min(total, size.width * size.height);
    planes.emplace_back(bytes.data(), luma, 1, size.width);
    planes.emplace_back(bytes.data() + luma, total - luma, 2, size.width);
  } else {
    planes.emplace_back(bytes.data(), total, -1, -1);
  }
  return CameraFrame(id, "fake camera", position, frameKind, id, metadata, planes);
}

}  // namespace zentavio::sdk::testing
