#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/fnv1a_hash.h"
#include "common/observer_manager.h"
#include "sdk/core/service.h"
#include "sdk/core/types/call_status.h"

namespace zentavio::universal_sdk {

class ServiceManager;
class ComputerVisionServiceInterface;
class DeviceMotionService;

// Hears of services that become available and go away, and may keep a service from being
// removed.
class ServiceManagerObserver {
 public:
  virtual ~ServiceManagerObserver() = default;
  // The service finished its set-up (also replayed to an observer when it is added).
  virtual void serviceAdded(const std::string& name, Service* service) = 0;
  // False keeps the service registered.
  virtual bool canRemoveService(const std::string& name) = 0;
  // The service is about to be deleted.
  virtual void serviceRemoved(const std::string& name, Service* service) = 0;
};

// Creates a service for a name; null for a name it does not know. The caller owns the result.
class ServiceManagerWorker {
 public:
  virtual ~ServiceManagerWorker() = default;
  virtual Service* createService(const std::string& name, ServiceManager& owner) = 0;
};

// The registry of the SDK object's services: creates a service by name through its worker,
// sets it up, enables and disables services, drives their per-frame hooks and tells its
// observers when a service becomes available and when it goes away.
//
// Threads: a recursive mutex guards the registry. Registration, removal and the enable
// operations come from application threads, the per-frame passes from the render loop. A pass
// holds the mutex and walks a copy of the registry, skipping services unregistered meanwhile;
// a service unregistered during a pass on the pass's own thread (from a hook or an observer it
// calls) leaves the registry at once and is deleted when the outermost pass ends, never inside
// its own hook. Registration and removal on other threads wait for the pass. Observers are
// called with the registry mutex held.
class ServiceManager : public common_code::ObserverManager<ServiceManagerObserver> {
 public:
  static constexpr const char* kServicesErrorDomain = "com.zentavio.internal.services";
  static constexpr const char* kServiceManagerErrorDomain = "com.zentavio.service_manager";

  // The worker is not owned and outlives the manager.
  explicit ServiceManager(ServiceManagerWorker* worker);
  // Deletes the services still registered.
  ~ServiceManager() override;
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // Creates, stores, sets up and sizes the service; enables it when the manager is started.
  // False when the name is registered, the worker does not know it, or the created service
  // names itself after a service already registered.
  bool registerService(const std::string& name);
  // Removes and deletes the service unless it is still setting up or an observer vetoes it.
  // The service is deleted after the registry mutex is released.
  void unregisterService(const std::string& name);
  // Removes the service as unregisterService does and hands it to the caller, who deletes it
  // outside any lock a tick needs (its destructor may stop the camera and wait for the frame in
  // progress). Null when it stays, or when a walk on this thread still holds it (it is then
  // deleted when the walk ends).
  std::unique_ptr<Service> detachService(const std::string& name);
  // Called by a service when its set-up completed: the observers hear serviceAdded when the
  // service is the one registered under its name.
  void serviceSetupCompleted(Service* service);

  Service* getService(const std::string& name) const;
  // Calls operation on the "computer_vision" service under the registry mutex; false (and no
  // call) when that service is not registered or does not implement the interface.
  bool performOnComputerVisionService(
      const std::function<void(ComputerVisionServiceInterface&)>& operation);
  // Calls operation once on the service registered under `name` when it is a device-motion
  // service, under the registry mutex; false (and no call) otherwise.
  bool performOnDeviceMotionService(const std::string& name,
                                    const std::function<void(DeviceMotionService&)>& operation);
  bool hasService(const std::string& name) const;
  sdk::CallStatus setServiceEnabled(const std::string& name, bool enabled);
  void enableAllServices();
  void disableAllServices();
  bool setServiceFlag(const std::string& name, bool value);
  std::pair<bool, sdk::CallStatus> getServiceFlag(const std::string& name) const;

  // Per-frame passes of the render loop.
  void update();
  void render();
  void surfaceSizeChanged(int width, int height);

  // The observer list's add and remove, taken under the registry mutex so that the replay and
  // the notifications lock in one order (registry, then observer list).
  void addObserver(ServiceManagerObserver* observer);
  void removeObserver(ServiceManagerObserver* observer);

  // Deletes every service without telling the observers, one at a time and outside the registry
  // mutex: each leaves the registry just before it is deleted, so a destructor that calls back
  // into the manager finds the services still alive (and only those).
  void deleteAllServices();

 protected:
  // Replays serviceAdded for every registered service to the observer being added, under its
  // canonical name (the computer-vision service under the empty name).
  void willAddObserver(ServiceManagerObserver* observer) override;

 private:
  using Registry = std::unordered_map<std::string, Service*, common_code::Fnv1aHash>;

  // Calls visit(name, service) for every service registered when the walk began and still
  // registered when its turn comes. Holds the registry mutex; deletions requested meanwhile on
  // this thread wait for the end of the outermost walk.
  template <typename Visit>
  void forEachRegistered(Visit&& visit);
  // Deletes the service now, or after the running walk on this thread. Registry mutex held.
  void retire(Service* service);
  bool isRegistered(const std::string& name, const Service* service) const;

  ServiceManagerWorker* worker_;                // not owned
  mutable std::recursive_mutex registryMutex_;  // guards every field below
  bool started_ = false;
  Registry services_;
  int32_t surfaceWidth_ = 0;
  int32_t surfaceHeight_ = 0;
  int walkDepth_ = 0;              // walks in progress on the thread holding the mutex
  std::vector<Service*> retired_;  // unregistered during a walk, deleted when it ends
  std::vector<std::vector<Service*>> snapshots_;  // walk buffers, one per nesting depth
};

}  // namespace zentavio::universal_sdk
