#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/observer_manager.h"

namespace zentavio::universal_sdk {

class ServiceManager;

// What observes a service. Each service kind derives its own observer from it.
class ServiceObserver {
 public:
  virtual ~ServiceObserver() = default;
};

// A named long-lived function of the SDK core (camera, computer vision, device motion,
// scheduling), created by name through the service manager's worker and driven by the manager:
// set up, enabled, disabled, updated and rendered. The non-virtual operations keep the state;
// a derived service fills the hooks.
//
// State: 0 created, 1 setting up, 3 enabled, 4 disabled, 6 destroyed. The SDK calls and the
// per-frame passes change it; a derived service may read it from its platform threads, so it
// is atomic. A derived service that is driven from platform threads guards its own inner state.
class Service : public common_code::ObserverManager<ServiceObserver> {
 public:
  static constexpr int32_t kStateCreated = 0;
  static constexpr int32_t kStateSettingUp = 1;
  static constexpr int32_t kStateEnabled = 3;
  static constexpr int32_t kStateDisabled = 4;
  static constexpr int32_t kStateDestroyed = 6;

  // The owner (not owned, may be null) hears of the completed set-up.
  Service(ServiceManager* owner, std::string name, bool startDisabled, bool flag = false);
  ~Service() override;

  // State 1, then doSetup; the service calls setupCompleted when its set-up is done.
  void setup();
  // State 4 when the service starts disabled, else 3; then onSetupCompleted; then the owner's
  // serviceSetupCompleted.
  void setupCompleted();
  // doEnable; state 3 when it returns true. The result is returned. No check of the state: a
  // service decides in doEnable what a repeated call means.
  bool enable();
  // doDisable; state 4 when it returns true.
  bool disable();

  int32_t getState() const { return state_.load(); }
  const std::string& getName() const { return name_; }

  // The flag the service manager sets and reads by name (setServiceFlag, getServiceFlag).
  bool getFlag() const { return flag_.load(); }
  void setFlag(bool value) { flag_.store(value); }

  virtual void surfaceSizeChanged(int /*width*/, int /*height*/) {}
  virtual void update() {}
  virtual void beginRender() {}
  virtual void endRender() {}
  virtual bool isCameraAvailable() { return false; }

 protected:
  virtual void doSetup() = 0;
  virtual void onSetupCompleted() = 0;
  virtual bool doEnable() = 0;
  virtual bool doDisable() = 0;

  ServiceManager* owner() const { return owner_; }

 private:
  std::atomic<int32_t> state_{kStateCreated};
  const std::string name_;
  const bool startDisabled_;
  std::atomic<bool> flag_;
  ServiceManager* const owner_;  // not owned
};

}  // namespace zentavio::universal_sdk
