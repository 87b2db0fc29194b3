/*
 * Builds and connects the parts of the SDK, takes them through start, stop and destruction, and
 * runs the per-frame passes over them. The constructor attaches the shared interfaces to the
 * platform's modules, so that the runtime's update, render and size calls come back here and go on
 * to the plugin and service managers. start and stop are guarded by the running and starting
 * flags, and a stop that arrives during a start is put off until that start ends. Plugin changes
 * flow the other way, from the plugin manager to the platform component. A separate mutex with a
 * recorded holder backs lock and unlock.
 */
#include "sdk/runtime/zentavio_universal_sdk.h"

#include <system_error>
#include <utility>

#include "common/file_system.h"
#include "common/free_image_users.h"
#include "engine/foundation/logging/logging.h"
#include "sdk/core/camera_frame_input_plugin_module.h"
#include "sdk/core/platform_camera_module.h"
#include "sdk/core/platform_component.h"
#include "sdk/core/platform_device_motion_module.h"
#include "sdk/core/platform_metadata_module.h"
#include "sdk/core/platform_runtime_module.h"
#include "sdk/core/platform_tracking_module.h"
#include "sdk/core/plugin.h"
#include "sdk/core/service_names.h"
#include "sdk/core/version_number.h"

namespace zentavio::universal_sdk {

std::string makePluginDirectory(const std::string& storageDirectory) {
  // The empty test comes first because back() on an empty string is undefined.
  if (!storageDirectory.empty() && storageDirectory.back() == '/') {
    return storageDirectory + "plugins";
  }
  return storageDirectory + "/plugins";
}

std::string makeCalibrationFilePath(const std::string& applicationDataDirectory) {
  // An empty result tells the constructor to skip loading; joining anyway would name a file in the
  // root folder.
  if (applicationDataDirectory.empty()) return std::string();
  if (applicationDataDirectory.back() == '/') {
    return applicationDataDirectory + "display_calibration.json";
  }
  return applicationDataDirectory + "/display_calibration.json";
}

// The component must not be null, as the initialisers already call through it. They read
// platformComponent_ because the parameter has been moved from by then. Members are initialised in
// the order the header declares them, so that order has to keep each one after those it uses.
ZentavioUniversalSDKInternal::ZentavioUniversalSDKInternal(
    std::shared_ptr<sdk::ZentavioPlatformComponent> component, int option)
    : platformComponent_(std::move(component)),
      resourceWorker_(platformComponent_->getMetadataModule()),
      resourceManager_(&resourceWorker_),
      runtimeInterface_(std::make_shared<PlatformRuntimeInterface>(platformComponent_.get(), this)),
      cameraInterface_(std::make_shared<UniversalCameraInterface>(platformComponent_.get())),
      trackingInterface_(std::make_shared<PlatformTrackingInterface>()),
      deviceMotionInterface_(std::make_shared<UniversalDeviceMotionInterface>()),
      serviceWorker_(this),
      serviceManager_(&serviceWorker_),
      pluginManager_(this, option) {
  common_code::acquireFreeImage();
  sdk::PlatformRuntimeModule* runtimeModule = platformComponent_->getRuntimeModule();
  runtimeModule->attachInterface(runtimeInterface_.get());
  *runtimeModule->getRuntimeParameters() =
      sdk::RuntimeParameters(&runtimeInterface_->getRuntimeParameters());
  sdk::PlatformCameraModule* cameraModule = platformComponent_->getCameraModule();
  cameraModule->attachInterface(cameraInterface_.get());
  *cameraModule->getCameraParameters() =
      sdk::CameraParameters(cameraInterface_->getCameraParametersInternal());
  platformComponent_->getTrackingModule()->attachInterface(trackingInterface_.get());
  // A platform may have no device motion module; the other modules are used without a null check.
  if (sdk::PlatformDeviceMotionModule* motionModule = platformComponent_->getDeviceMotionModule()) {
    motionModule->attachInterface(deviceMotionInterface_.get());
  }

  // Observing starts before the first service is registered, so the plugin manager is already
  // listening when "scheduling" arrives.
  serviceManager_.addObserver(&pluginManager_);
  serviceManager_.registerService(kSchedulingServiceName);
  pluginManager_.addObserver(this);
  trackerManager_ = std::make_unique<TrackerManagerInternal>(this, &resourceManager_);
  pluginDirectory_ =
      makePluginDirectory(platformComponent_->getMetadataModule()->getDocumentsDirectory());
  common_code::ensureDirectory(pluginDirectory_);
  cameraInterface_->setCameraServiceEnabledHandler([this](bool enabled) {
    // A failure (not registered, already in that state) has logged itself.
    serviceManager_.setServiceEnabled(kCameraServiceName, enabled);
  });
  platformComponent_->connect(*runtimeInterface_, *cameraInterface_);
  // The handler is keyed by this object's address, which is how the destructor finds it for
  // removal.
  runtimeModule->getRuntimeParameters()->addSurfaceSizeChangedHandler(
      this,
      [this](sdk::Size<int> size) { calibrationManager_.setSurfaceSize(size.width, size.height); });
  // A missing file is the first run; a damaged one has reported itself and changes nothing.
  const std::string calibrationFile = makeCalibrationFilePath(
      platformComponent_->getMetadataModule()->getApplicationDataDirectory());
  if (!calibrationFile.empty()) calibrationManager_.load(calibrationFile);
}

// The order matters: the SDK stops while its parts are still whole, then the callbacks that hold
// this object's address are withdrawn. The platform is disconnected before the plugins are
// deinitialised, and disabled plugins are deinitialised too.
ZentavioUniversalSDKInternal::~ZentavioUniversalSDKInternal() {
  if (running_.load()) stop();
  // Trackers still held by the application are only deleted when they go.
  trackerManager_.reset();
  platformComponent_->getRuntimeModule()->getRuntimeParameters()->removeSurfaceSizeChangedHandler(
      this);
  // The camera interface is shared and may outlive this object.
  cameraInterface_->setCameraServiceEnabledHandler({});
  platformComponent_->disconnect(*runtimeInterface_);
  pluginManager_.deinitializeAll();
  serviceManager_.deleteAllServices();
  serviceManager_.removeObserver(&pluginManager_);
  pluginManager_.removeObserver(this);
  common_code::releaseFreeImage();
  // A std::mutex must not be destroyed while held, so a hold of the destroying thread is given up
  // here.
  if (sdkMutexHolder_.load() == std::this_thread::get_id()) unlock();
}

const VersionNumberInternal& ZentavioUniversalSDKInternal::getVersionNumber() const {
  return versionNumber();
}

// Locking a std::mutex twice on one thread is undefined, hence the check of the holder first. The
// check needs no lock: only the calling thread ever stores its own id, so a match cannot be out of
// date.
void ZentavioUniversalSDKInternal::lock() {
  if (sdkMutexHolder_.load() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  sdkMutex_.lock();
  sdkMutexHolder_.store(std::this_thread::get_id());
}

bool ZentavioUniversalSDKInternal::unlock() {
  if (sdkMutexHolder_.load() != std::this_thread::get_id()) return false;
  // The holder is cleared before the mutex is released; afterwards, the store could wipe out the
  // id of the next thread to take it.
  sdkMutexHolder_.store(std::thread::id());
  sdkMutex_.unlock();
  return true;
}

void ZentavioUniversalSDKInternal::start(ConfigureCallable configure,
                                         CompletionCallable completion) {
  // Consumed here: both are destroyed before start returns, whatever the path.
  ConfigureCallable configureCall = std::move(configure);
  CompletionCallable completionCall = std::move(completion);
  if (running_.load() || starting_) return;
  starting_ = true;
  // Drops a request left by a stop inside a failed start's completion, since that path returns
  // without looking at it.
  stopRequested_ = false;
  StartupConfigurationInternal configuration;
  if (configureCall) configureCall(configuration);
  // Applied before the runtime starts, so that its set-up already logs under the chosen options.
  applyLogging(configuration);

  const sdk::CallStatus status = runtimeInterface_->start();
  // On failure neither plugins nor services have been started, so there is nothing to undo. The
  // starting flag is cleared only after the completion, so a retry made inside it is ignored; one
  // made after start returns works.
  if (!status.succeeded()) {
    if (completionCall) completionCall(false, std::make_unique<sdk::Error>(status.error));
    starting_ = false;
    return;
  }
  // stop removes this observer, so a restart has to add it again.
  serviceManager_.addObserver(&pluginManager_);
  // Enabled plugins receive the tracking bucket once before they are started.
  pluginManager_.finishUpdate(trackingInterface_->getBucket());
  pluginManager_.start(0);
  serviceManager_.enableAllServices();
  if (configuration.isCameraServiceEnabled()) {
    if (!serviceManager_.hasService(kCameraServiceName)) {
      serviceManager_.registerService(kCameraServiceName);
    }
    // The camera the application asked for belongs to its start, also when a tracker's
    // computer-vision service registered it first: releasing that tracker must not stop it.
    serviceManager_.setServiceFlag(kCameraServiceName, true);
  }
  runtimeInterface_->sdkStarted();
  if (completionCall) completionCall(true, nullptr);
  running_.store(true);
  starting_ = false;
  // The starting flag is already cleared and the running flag set; otherwise stop would only
  // record the request again or return at once.
  if (stopRequested_) {
    stopRequested_ = false;
    stop();
  }
}

// Rendering stops first, then the plugins, then the services, and the platform is torn down last.
// The running flag is cleared at the end, so isRunning() still returns true during the sequence.
void ZentavioUniversalSDKInternal::stop() {
  if (starting_) {
    stopRequested_ = true;
    return;
  }
  if (!running_.load()) return;
  runtimeInterface_->stop();
  serviceManager_.removeObserver(&pluginManager_);
  pluginManager_.stop();
  serviceManager_.disableAllServices();
  runtimeInterface_->teardown();
  running_.store(false);
}

// Only the Enabled bit is changed; other log options stay. A level from 0 to 3 becomes one bit, so
// 3 stores 1u << 3 = 8, while 7 is out of range and keeps the previous minimum. Turning logging
// off keeps the minimum as well.
void ZentavioUniversalSDKInternal::applyLogging(const StartupConfigurationInternal& configuration) {
  if (!configuration.isLoggingEnabled()) {
    velmar::logOptions.fetch_and(~velmar::LogOption::Enabled);
    return;
  }
  velmar::logOptions.fetch_or(velmar::LogOption::Enabled);
  const int32_t level = configuration.getLogLevel();
  if (level >= 0 && level <= 3) velmar::minimumLogLevel.store(1u << level);
}

// Processed frame indices are delivered before the plugins update, and the bucket is handed to the
// plugins only after the services have run. beginUpdate and endUpdate bracket the pass, so a
// tracker released by a scheduled task keeps its services until the pass is over.
void ZentavioUniversalSDKInternal::update() {
  trackerManager_->beginUpdate();
  trackingInterface_->deliverProcessedFrameIndex();
  pluginManager_.update();
  serviceManager_.update();
  pluginManager_.finishUpdate(trackingInterface_->getBucket());
  // Trackers released by their own handlers during the pass go now.
  trackerManager_->endUpdate();
}

void ZentavioUniversalSDKInternal::render() { serviceManager_.render(); }

void ZentavioUniversalSDKInternal::surfaceSizeChanged(sdk::Size<int> size) {
  serviceManager_.surfaceSizeChanged(size.width, size.height);
}

PluginParameterCollectionInternal ZentavioUniversalSDKInternal::createPluginParameterCollection() {
  return PluginParameterCollectionInternal(
      platformComponent_->getRuntimeModule()->getRuntimeParameters(),
      platformComponent_->getCameraModule()->getCameraParameters(),
      platformComponent_->getTrackingModule()->getTrackingParameters());
}

void ZentavioUniversalSDKInternal::pluginRegistering(sdk::Plugin& plugin) {
  // Here, not in pluginAdded: a service's set-up observes the plugin manager under the service
  // registry's lock, so the registry is not taken while the plugin manager's observers hear.
  const sdk::CameraFrameInputPluginModule* module = plugin.getCameraFrameInputPluginModule();
  // A missing or disabled input module brings no service. When two plugins with enabled modules
  // register, the first brings the camera service and the second finds it there.
  if (module != nullptr && module->isEnabled() && !serviceManager_.hasService(kCameraServiceName)) {
    serviceManager_.registerService(kCameraServiceName);
  }
}

void ZentavioUniversalSDKInternal::pluginAdded(sdk::Plugin& plugin) {
  platformComponent_->pluginAdded(plugin);
}

void ZentavioUniversalSDKInternal::pluginRemoved(sdk::Plugin& plugin) {
  platformComponent_->pluginRemoved(plugin);
}

void ZentavioUniversalSDKInternal::pluginEnabled(sdk::Plugin& plugin) {
  platformComponent_->pluginEnabled(plugin);
}

void ZentavioUniversalSDKInternal::pluginDisabled(sdk::Plugin& plugin) {
  platformComponent_->pluginDisabled(plugin);
}

}  // namespace zentavio::universal_sdk
