#include "sdk/core/service_manager.h"

#include <memory>

#include "sdk/core/computer_vision_service_interface.h"
#include "sdk/core/device_motion_service.h"
#include "sdk/core/service_names.h"

namespace zentavio::universal_sdk {

namespace {

sdk::CallStatus failure(int32_t code, const char* domain, const char* message) {
  return sdk::CallStatus(0, sdk::Error(code, domain, message));
}

}  // namespace

ServiceManager::ServiceManager(ServiceManagerWorker* worker) : worker_(worker) {
  services_.rehash(8);
  services_.max_load_factor(1.0f);
}

ServiceManager::~ServiceManager() { deleteAllServices(); }

template <typename Visit>
void ServiceManager::forEachRegistered(Visit&& visit) {
  std::lock_guard lock(registryMutex_);
  // One snapshot buffer per nesting depth, kept across passes: a pass allocates nothing once
  // warm. A service is not deleted before the outermost walk ends, so its pointer stays valid.
  if (snapshots_.size() <= static_cast<size_t>(walkDepth_)) snapshots_.resize(walkDepth_ + 1);
  std::vector<Service*> snapshot = std::move(snapshots_[walkDepth_]);
  snapshot.clear();
  for (auto& [name, service] : services_) snapshot.push_back(service);
  ++walkDepth_;
  struct EndWalk {
    ServiceManager& manager;
    std::vector<Service*>& snapshot;
    ~EndWalk() {
      --manager.walkDepth_;
      manager.snapshots_[manager.walkDepth_] = std::move(snapshot);
      if (manager.walkDepth_ > 0) return;
      std::vector<Service*> retired;
      retired.swap(manager.retired_);
      for (Service* service : retired) delete service;
      // Keep the buffer unless a deletion refilled it.
      if (manager.retired_.empty()) {
        retired.clear();
        manager.retired_.swap(retired);
      }
    }
  } endWalk{*this, snapshot};
  for (Service* service : snapshot) {
    const std::string& name = service->getName();
    if (isRegistered(name, service)) visit(name, service);
  }
}

bool ServiceManager::isRegistered(const std::string& name, const Service* service) const {
  const auto entry = services_.find(name);
  return entry != services_.end() && entry->second == service;
}

void ServiceManager::retire(Service* service) {
  if (walkDepth_ > 0) {
    retired_.push_back(service);
  } else {
    delete service;
  }
}

bool ServiceManager::registerService(const std::string& name) {
  std::lock_guard lock(registryMutex_);
  if (worker_ == nullptr || services_.count(name) != 0) return false;
  Service* service = worker_->createService(name, *this);
  if (service == nullptr) return false;
  // Stored under its own name; a service naming itself after a registered one would replace
  // (and leak) that one, so it is refused.
  if (services_.count(service->getName()) != 0) {
    delete service;
    return false;
  }
  services_.emplace(service->getName(), service);
  service->setup();
  service->surfaceSizeChanged(surfaceWidth_, surfaceHeight_);
  if (started_) service->enable();
  return true;
}

void ServiceManager::unregisterService(const std::string& name) {
  // Deleted after the registry mutex is released: a service's destructor may stop the camera,
  // which waits for the frame in progress, whose tick waits for the registry.
  std::unique_ptr<Service> detached = detachService(name);
  detached.reset();
}

std::unique_ptr<Service> ServiceManager::detachService(const std::string& name) {
  std::lock_guard lock(registryMutex_);
  const auto entry = services_.find(name);
  if (entry == services_.end()) return nullptr;
  Service* service = entry->second;
  if (service->getState() == Service::kStateSettingUp) return nullptr;
  bool removable = true;
  forEachObserver([&](ServiceManagerObserver* observer) {
    removable = observer->canRemoveService(name) && removable;
  });
  if (!removable) return nullptr;
  forEachObserver(
      [&](ServiceManagerObserver* observer) { observer->serviceRemoved(name, service); });
  // An observer may have removed it meanwhile (on this thread); delete it once.
  const auto current = services_.find(name);
  if (current == services_.end() || current->second != service) return nullptr;
  services_.erase(current);
  // A walk on this thread still holds the pointer: it goes when the walk ends.
  if (walkDepth_ > 0) {
    retired_.push_back(service);
    return nullptr;
  }
  return std::unique_ptr<Service>(service);
}

void ServiceManager::serviceSetupCompleted(Service* service) {
  if (service == nullptr) return;
  std::lock_guard lock(registryMutex_);
  // A service that is not the registered one is not announced; it is not deleted here either,
  // because its caller is still inside its set-up and owns it.
  if (!isRegistered(service->getName(), service)) return;
  forEachObserver([&](ServiceManagerObserver* observer) {
    observer->serviceAdded(service->getName(), service);
  });
}

Service* ServiceManager::getService(const std::string& name) const {
  std::lock_guard lock(registryMutex_);
  const auto entry = services_.find(name);
  return entry == services_.end() ? nullptr : entry->second;
}

bool ServiceManager::performOnComputerVisionService(
    const std::function<void(ComputerVisionServiceInterface&)>& operation) {
  std::lock_guard lock(registryMutex_);
  const auto entry = services_.find(kComputerVisionServiceName);
  if (entry == services_.end()) return false;
  auto* service = dynamic_cast<ComputerVisionServiceInterface*>(entry->second);
  if (service == nullptr) return false;
  operation(*service);
  return true;
}

bool ServiceManager::performOnDeviceMotionService(
    const std::string& name, const std::function<void(DeviceMotionService&)>& operation) {
  std::lock_guard lock(registryMutex_);
  const auto entry = services_.find(name);
  if (entry == services_.end()) return false;
  auto* service = dynamic_cast<DeviceMotionService*>(entry->second);
  if (service == nullptr) return false;
  operation(*service);
  return true;
}

bool ServiceManager::hasService(const std::string& name) const {
  std::lock_guard lock(registryMutex_);
  return services_.count(name) != 0;
}

sdk::CallStatus ServiceManager::setServiceEnabled(const std::string& name, bool enabled) {
  std::lock_guard lock(registryMutex_);
  const auto entry = services_.find(name);
  if (enabled) {
    if (entry == services_.end()) {
      return failure(1001, kServicesErrorDomain,
                     "Unable to enable service. The service is not registered at the moment.");
    }
    if (entry->second->getState() != Service::kStateDisabled) {
      return failure(1003, kServicesErrorDomain, "The service is already enabled.");
    }
    if (!entry->second->enable()) {
      return failure(1005, kServicesErrorDomain, "Unable to enable service.");
    }
    return sdk::CallStatus::makeSuccess();
  }
  if (entry == services_.end()) {
    return failure(1002, kServicesErrorDomain,
                   "The service is not registered at the moment and therefore, can't be "
                   "disabled.");
  }
  if (entry->second->getState() != Service::kStateEnabled) {
    return failure(1004, kServicesErrorDomain, "The service is already disabled.");
  }
  entry->second->disable();
  return sdk::CallStatus::makeSuccess();
}

void ServiceManager::enableAllServices() {
  std::lock_guard lock(registryMutex_);
  started_ = true;
  forEachRegistered([](const std::string&, Service* service) {
    const int32_t state = service->getState();
    if (state == Service::kStateDisabled || state == 2) service->enable();
  });
}

void ServiceManager::disableAllServices() {
  std::lock_guard lock(registryMutex_);
  started_ = false;
  forEachRegistered([](const std::string&, Service* service) { service->disable(); });
}

bool ServiceManager::setServiceFlag(const std::string& name, bool value) {
  std::lock_guard lock(registryMutex_);
  const auto entry = services_.find(name);
  if (entry == services_.end()) return false;
  entry->second->setFlag(value);
  return true;
}

std::pair<bool, sdk::CallStatus> ServiceManager::getServiceFlag(const std::string& name) const {
  std::lock_guard lock(registryMutex_);
  const auto entry = services_.find(name);
  if (entry == services_.end()) {
    return {false,
            failure(1001, kServiceManagerErrorDomain, "Could not find the requested Service.")};
  }
  return {entry->second->getFlag(), sdk::CallStatus::makeSuccess()};
}

void ServiceManager::update() {
  forEachRegistered([](const std::string&, Service* service) {
    if (service->getState() == Service::kStateEnabled) service->update();
  });
}

void ServiceManager::render() {
  std::lock_guard lock(registryMutex_);
  forEachRegistered([](const std::string&, Service* service) {
    if (service->getState() == Service::kStateEnabled) service->beginRender();
  });
  forEachRegistered([](const std::string&, Service* service) {
    if (service->getState() == Service::kStateEnabled) service->endRender();
  });
}

void ServiceManager::surfaceSizeChanged(int width, int height) {
  std::lock_guard lock(registryMutex_);
  surfaceWidth_ = width;
  surfaceHeight_ = height;
  forEachRegistered(
      [&](const std::string&, Service* service) { service->surfaceSizeChanged(width, height); });
}

void ServiceManager::deleteAllServices() {
  // One at a time, each leaving the registry just before it goes and deleted outside the
  // registry mutex: a destructor still finds the services not yet deleted (the computer-vision
  // service stops observing the camera service), and nothing that stops the camera runs under a
  // lock a tick needs. The services that observe others go first.
  while (true) {
    std::unique_ptr<Service> next;
    {
      std::lock_guard lock(registryMutex_);
      if (services_.empty()) break;
      auto entry = services_.find(kComputerVisionServiceName);
      if (entry == services_.end()) entry = services_.begin();
      Service* service = entry->second;
      services_.erase(entry);
      if (walkDepth_ > 0) {
        retired_.push_back(service);
        continue;
      }
      next.reset(service);
    }
    next.reset();
  }
}

void ServiceManager::addObserver(ServiceManagerObserver* observer) {
  std::lock_guard lock(registryMutex_);
  ObserverManager::addObserver(observer);
}

void ServiceManager::removeObserver(ServiceManagerObserver* observer) {
  std::lock_guard lock(registryMutex_);
  ObserverManager::removeObserver(observer);
}

void ServiceManager::willAddObserver(ServiceManagerObserver* observer) {
  std::lock_guard lock(registryMutex_);
  forEachRegistered([&](const std::string& name, Service* service) {
    observer->serviceAdded(canonicalServiceName(name), service);
  });
}

}  // namespace zentavio::universal_sdk
