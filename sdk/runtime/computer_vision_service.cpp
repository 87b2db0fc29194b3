#include "sdk/runtime/computer_vision_service.h"

#include <algorithm>
#include <utility>

#include "sdk/core/camera_parameters.h"
#include "sdk/core/camera_service.h"
#include "sdk/core/device_motion_service.h"
#include "sdk/core/platform_camera_module.h"
#include "sdk/core/platform_component.h"
#include "sdk/core/platform_runtime_module.h"
#include "sdk/core/platform_tracking_interface.h"
#include "sdk/core/plugin.h"
#include "sdk/core/plugin_manager_internal.h"
#include "sdk/core/runtime_parameters.h"
#include "sdk/core/sdk_interface.h"
#include "sdk/core/service_names.h"
#include "sdk/trackers/base_tracker.h"
#include "sdk/trackers/image_tracker_internal.h"
#include "sdk/trackers/tracking_module_common.h"

namespace zentavio::universal_sdk {

namespace {

const sdk::CameraParameters* cameraParametersOf(SDKInterface& sdk) {
  sdk::ZentavioPlatformComponent* component = sdk.getPlatformComponent();
  if (component == nullptr || component->getCameraModule() == nullptr) return nullptr;
  return component->getCameraModule()->getCameraParameters();
}

const sdk::RuntimeParameters* runtimeParametersOf(SDKInterface& sdk) {
  sdk::ZentavioPlatformComponent* component = sdk.getPlatformComponent();
  if (component == nullptr || component->getRuntimeModule() == nullptr) return nullptr;
  return component->getRuntimeModule()->getRuntimeParameters();
}

// (Rx(-90) · Rz(-90) · T · Rx(180))⁻¹: the engine's camera frame from the platform's.
sdk::Matrix4 cameraTransformFrom(const sdk::Matrix4& platformTransform) {
  static const sdk::Matrix4 kLeft = sdk::Matrix4().rotateX(-90.0f).multiply(
      sdk::Matrix4().rotateZ(-90.0f));
  static const sdk::Matrix4 kRight = sdk::Matrix4().rotateX(180.0f);
  sdk::Matrix4 transform = kLeft.multiply(platformTransform).multiply(kRight);
  transform.invert();
  return transform;
}

// The handler of a tracker this service let go of.
void ignoreEnabledChange(BaseTracker* /*tracker*/, bool /*enabled*/) {}

}  // namespace

ComputerVisionService::ComputerVisionService(ServiceManager* owner, SDKInterface& sdk)
    : ComputerVisionService(owner, &sdk.getPluginManager(), sdk.getPlatformTrackingInterface(),
                            cameraParametersOf(sdk), runtimeParametersOf(sdk)) {}

ComputerVisionService::ComputerVisionService(
    ServiceManager* owner, PluginManagerInternal* pluginManager,
    std::shared_ptr<PlatformTrackingInterface> platformTracking,
    const sdk::CameraParameters* cameraParameters, const sdk::RuntimeParameters* runtimeParameters)
    : Service(owner, kComputerVisionServiceName, /*startDisabled=*/true),
      serviceManager_(owner),
      pluginManager_(pluginManager),
      platformTracking_(std::move(platformTracking)),
      cameraParameters_(cameraParameters),
      runtimeParameters_(runtimeParameters),
      lifeline_(std::make_shared<Lifeline>()) {
  lifeline_->service = this;
  for (KindRegistry& kind : kinds_) {
    kind.modules.max_load_factor(1.0f);
    kind.modules.rehash(8);
    kind.trackers.max_load_factor(1.0f);
    kind.trackers.rehash(8);
  }
}

ComputerVisionService::~ComputerVisionService() {
  // Trackers may outlive this service (the SDK object goes while the application holds them):
  // their enabled changes no longer reach it, and one in progress ends first.
  {
    std::lock_guard lock(lifeline_->mutex);
    lifeline_->service = nullptr;
  }
  // Still an observer here, so this service's own canRemoveService decides with the others.
  if (serviceManager_ != nullptr && serviceManager_->hasService(kCameraServiceName)) {
    serviceManager_->unregisterService(kCameraServiceName);
  }
  if (pluginManager_ != nullptr) pluginManager_->removeObserver(this);
  if (serviceManager_ != nullptr) {
    // A camera service kept by the veto must not call this service any more.
    if (auto* camera =
            dynamic_cast<CameraService*>(serviceManager_->getService(kCameraServiceName))) {
      camera->removeObserver(this);
    }
    serviceManager_->removeObserver(this);
  }
}

void ComputerVisionService::doSetup() {
  if (serviceManager_ != nullptr) serviceManager_->addObserver(this);
  if (pluginManager_ != nullptr) pluginManager_->addObserver(this);
  if (serviceManager_ != nullptr && !serviceManager_->hasService(kCameraServiceName)) {
    serviceManager_->registerService(kCameraServiceName);
  }
  setupCompleted();
}

sdk::TrackingPluginModule* ComputerVisionService::moduleOf(sdk::Plugin& plugin, Kind kind) {
  switch (kind) {
    case kImage:
      return plugin.getImageTrackingPluginModule();
    case kObject:
      return plugin.getObjectTrackingPluginModule();
    case kInstant:
      return plugin.getInstantTrackingPluginModule();
    default:
      return nullptr;
  }
}

void ComputerVisionService::pluginAdded(sdk::Plugin& plugin) {
  for (Kind kind : {kImage, kObject, kInstant}) {
    sdk::TrackingPluginModule* module = moduleOf(plugin, kind);
    if (module == nullptr) continue;
    std::lock_guard lock(kinds_[kind].moduleMutex);
    kinds_[kind].modules.emplace(module, &plugin);
  }
  std::lock_guard lock(pluginsMutex_);
  plugins_.push_back(&plugin);
}

void ComputerVisionService::pluginRemoved(sdk::Plugin& plugin) {
  for (Kind kind : {kImage, kObject, kInstant}) {
    sdk::TrackingPluginModule* module = moduleOf(plugin, kind);
    if (module == nullptr) continue;
    KindRegistry& registry = kinds_[kind];
    std::lock_guard moduleLock(registry.moduleMutex);
    if (registry.modules.count(module) == 0) continue;
    const std::string identifier = module->getIdentifier();
    std::vector<BaseTracker*> removed;
    {
      std::lock_guard trackerLock(registry.trackerMutex);
      for (const auto& [tracker, trackerModule] : registry.trackers) {
        if (tracker->getCvEngineIdentifier() == identifier) removed.push_back(tracker);
      }
      for (BaseTracker* tracker : removed) registry.trackers.erase(tracker);
    }
    // The module still lives: it lets go of the trackers, and no later enabled change of
    // theirs reaches it.
    for (BaseTracker* tracker : removed) {
      module->unregisterTracker(tracker);
      tracker->setEnabledChangedHandler(ignoreEnabledChange);
      std::lock_guard lock(registeredMutex_);
      registered_.erase(std::remove_if(registered_.begin(), registered_.end(),
                                       [&](const Registration& r) { return r.tracker == tracker; }),
                        registered_.end());
    }
    registry.modules.erase(module);
  }
}

sdk::CallStatus ComputerVisionService::addImageTracker(BaseTracker* tracker) {
  return addTracker(kImage, tracker);
}

sdk::CallStatus ComputerVisionService::addObjectTracker(BaseTracker* tracker) {
  return addTracker(kObject, tracker);
}

sdk::CallStatus ComputerVisionService::addInstantTracker(BaseTracker* tracker) {
  if (serviceManager_ != nullptr) {
    if (!serviceManager_->hasService(kDeviceMotionServiceName)) {
      serviceManager_->registerService(kDeviceMotionServiceName);
    }
    if (auto* motion = dynamic_cast<DeviceMotionService*>(
            serviceManager_->getService(kDeviceMotionServiceName))) {
      motion->acquireRotationSensor(true);
    }
  }
  return addTracker(kInstant, tracker);
}

sdk::CallStatus ComputerVisionService::addTracker(Kind kind, BaseTracker* tracker) {
  KindRegistry& registry = kinds_[kind];
  std::lock_guard moduleLock(registry.moduleMutex);
  sdk::TrackingPluginModule* module = nullptr;
  sdk::Plugin* plugin = nullptr;
  if (tracker != nullptr) {
    for (const auto& [candidate, owner] : registry.modules) {
      if (candidate->getIdentifier() == tracker->getCvEngineIdentifier()) {
        module = candidate;
        plugin = owner;
        break;
      }
    }
  }
  if (module == nullptr) {
    switch (kind) {
      case kImage:
        return sdk::CallStatus(
            0, sdk::Error(1110, kTrackerErrorDomain,
                          "Unable to add image tracker. No known cv engine found for this "
                          "tracker."));
      case kObject:
        return sdk::CallStatus(
            0, sdk::Error(1111, kTrackerErrorDomain,
                          "Unable to add object tracker. No known cv engine found for this "
                          "tracker"));
      default:
        return sdk::CallStatus(
            0, sdk::Error(1112, "",
                          "Unable to add instant tracker. No known cv engine found for this "
                          "tracker."));
    }
  }
  {
    std::lock_guard trackerLock(registry.trackerMutex);
    registry.trackers[tracker] = module;
  }
  registerTriple(Registration{tracker, module, plugin});
  return sdk::CallStatus::makeSuccess();
}

void ComputerVisionService::registerTriple(const Registration& added) {
  const std::vector<Registration> existing = registeredSnapshot();
  for (auto e = existing.rbegin(); e != existing.rend(); ++e) {
    e->tracker->setEnabled(mayStayEnabled(added, *e));
  }
  {
    std::lock_guard lock(registeredMutex_);
    registered_.push_back(added);
  }
  added.module->registerTracker(added.tracker);
  added.tracker->setEnabledChangedHandler(
      [lifeline = lifeline_](BaseTracker* tracker, bool enabled) {
        std::lock_guard lock(lifeline->mutex);
        if (lifeline->service != nullptr) {
          lifeline->service->onTrackerEnabledChanged(tracker, enabled);
        }
      });
}

bool ComputerVisionService::mayStayEnabled(const Registration& added,
                                           const Registration& existing) const {
  if (!existing.tracker->isBaseEnabled()) return false;
  if (added.plugin != existing.plugin) {
    return added.plugin->canRunWithOtherPlugins() && existing.plugin->canRunWithOtherPlugins();
  }
  if (added.plugin->canRunModulesTogether() || added.module == existing.module) {
    return existing.module->canRegisterTracker();
  }
  return false;
}

void ComputerVisionService::onTrackerEnabledChanged(BaseTracker* tracker, bool enabled) {
  const std::vector<Registration> all = registeredSnapshot();
  const auto self = std::find_if(all.begin(), all.end(),
                                 [&](const Registration& r) { return r.tracker == tracker; });
  if (self == all.end()) return;
  const Registration changed = *self;
  if (enabled) {
    changed.module->trackerEnabled(tracker);
  } else {
    changed.module->trackerDisabled(tracker);
  }
  for (auto e = all.rbegin(); e != all.rend(); ++e) {
    if (e->tracker == tracker) continue;
    e->tracker->setEnabled(mayStayEnabled(changed, *e));
  }
}

std::vector<ComputerVisionService::Registration> ComputerVisionService::registeredSnapshot()
    const {
  std::lock_guard lock(registeredMutex_);
  return registered_;
}

std::size_t ComputerVisionService::registeredTrackerCount() const {
  std::lock_guard lock(registeredMutex_);
  return registered_.size();
}

void ComputerVisionService::removeImageTracker(BaseTracker* tracker) {
  removeTracker(kImage, tracker);
}

void ComputerVisionService::removeObjectTracker(BaseTracker* tracker) {
  removeTracker(kObject, tracker);
}

void ComputerVisionService::removeInstantTracker(BaseTracker* tracker) {
  {
    KindRegistry& registry = kinds_[kInstant];
    std::lock_guard moduleLock(registry.moduleMutex);
    std::lock_guard trackerLock(registry.trackerMutex);
    if (registry.trackers.count(tracker) == 0) return;
  }
  removeTracker(kInstant, tracker);
  if (hasTrackers(kInstant) || serviceManager_ == nullptr) return;
  if (auto* motion = dynamic_cast<DeviceMotionService*>(
          serviceManager_->getService(kDeviceMotionServiceName))) {
    motion->releaseRotationSensor();
  }
  if (serviceManager_->hasService(kDeviceMotionServiceName)) {
    serviceManager_->unregisterService(kDeviceMotionServiceName);
  }
}

void ComputerVisionService::removeTracker(Kind kind, BaseTracker* tracker) {
  KindRegistry& registry = kinds_[kind];
  std::lock_guard moduleLock(registry.moduleMutex);
  sdk::TrackingPluginModule* module = nullptr;
  {
    std::lock_guard trackerLock(registry.trackerMutex);
    const auto entry = registry.trackers.find(tracker);
    // Unknown (never added, or taken off with its plugin): nothing to undo.
    if (entry == registry.trackers.end()) return;
    module = entry->second;
  }
  module->unregisterTracker(tracker);
  tracker->setEnabledChangedHandler(ignoreEnabledChange);
  {
    std::lock_guard lock(registeredMutex_);
    registered_.erase(std::remove_if(registered_.begin(), registered_.end(),
                                     [&](const Registration& r) { return r.tracker == tracker; }),
                      registered_.end());
  }
  std::lock_guard trackerLock(registry.trackerMutex);
  registry.trackers.erase(tracker);
}

bool ComputerVisionService::hasTrackers(Kind kind) {
  std::lock_guard lock(kinds_[kind].trackerMutex);
  return !kinds_[kind].trackers.empty();
}

void ComputerVisionService::update() {
  if (platformTracking_ == nullptr) return;
  RecognizedTargetsBucketInternal::TargetUpdateContext context =
      platformTracking_->getBucket().beginUpdate();
  imageTargetLists_.clear();
  objectTargetLists_.clear();
  instantOutputs_.clear();
  const DisplayContext display{
      runtimeParameters_ != nullptr ? runtimeParameters_->getCameraToSurfaceAngle() : 0.0f,
      cameraParameters_ != nullptr ? static_cast<int>(cameraParameters_->getCameraPosition())
                                   : 0};
  int32_t smallestFrameId = -1;
  updateImageTrackers(context, display, smallestFrameId);
  updateObjectTrackers(context, display, smallestFrameId);
  updateInstantTrackers(context, display, smallestFrameId);
  platformTracking_->publishProcessedFrameIndex(smallestFrameId);
}

void ComputerVisionService::updateImageTrackers(
    RecognizedTargetsBucketInternal::TargetUpdateContext& context, const DisplayContext& display,
    int32_t& smallestFrameId) {
  forEachTracker(kinds_[kImage], [&](BaseTracker* tracker, sdk::TrackingPluginModule* module) {
    ConvertedFrameResult<ImageTargetRecord> results;
    if (auto* source = dynamic_cast<TrackerResultsSource<ImageTargetRecord>*>(module)) {
      results = source->getTrackerResults(tracker);
    }
    if (results.frameId >= 0 && (smallestFrameId < 0 || results.frameId < smallestFrameId)) {
      smallestFrameId = results.frameId;
    }
    auto* image = dynamic_cast<ImageTrackerInternal*>(tracker);
    const bool enabled = image != nullptr ? image->isEnabled() : tracker->isBaseEnabled();
    if (!enabled) return;
    const sdk::Matrix4 pose =
        !results.records.empty() ? module->getLastCameraPose() : getCameraTransform();
    if (image != nullptr) {
      imageTargetLists_.push_back(image->processTrackingResults(results, pose, display));
      context.addImageTargets(imageTargetLists_.back());
    }
    context.setCameraPose(pose);
  });
}

sdk::Matrix4 ComputerVisionService::getCameraTransform() const {
  std::lock_guard lock(cameraTransformMutex_);
  return cameraTransform_;
}

void ComputerVisionService::cameraFramesAvailable(std::vector<sdk::ManagedCameraFrame>& frames) {
  if (frames.empty()) return;
  const sdk::Matrix4 platform =
      frames.front().hasCameraTransform() ? frames.front().getCameraTransform() : sdk::Matrix4();
  const sdk::Matrix4 transform = cameraTransformFrom(platform);
  std::lock_guard lock(cameraTransformMutex_);
  cameraTransform_ = transform;
}

void ComputerVisionService::serviceAdded(const std::string& name, Service* service) {
  if (name != kCameraServiceName) return;
  if (auto* camera = dynamic_cast<CameraService*>(service)) camera->addObserver(this);
}

void ComputerVisionService::serviceRemoved(const std::string& name, Service* service) {
  if (name != kCameraServiceName) return;
  if (auto* camera = dynamic_cast<CameraService*>(service)) camera->removeObserver(this);
}

bool ComputerVisionService::canRemoveService(const std::string& name) {
  const bool flag =
      serviceManager_ != nullptr && serviceManager_->getServiceFlag(name).first;
  if (name == kCameraServiceName) {
    if (flag) {
      if (auto* camera =
              dynamic_cast<CameraService*>(serviceManager_->getService(kCameraServiceName))) {
        camera->removeObserver(this);
      }
    }
    if (hasTrackers(kImage) || hasTrackers(kObject)) return false;
    return !hasTrackers(kInstant) && !flag;
  }
  if (name == kDeviceMotionServiceName) return !hasTrackers(kInstant) && !flag;
  return true;
}

}  // namespace zentavio::universal_sdk
