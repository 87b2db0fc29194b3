#pragma once

#include "sdk/core/types/call_status.h"

namespace zentavio::universal_sdk {

class BaseTracker;

// What the tracker manager asks of the "computer_vision" service: register a tracker with the
// tracking module its identifier names, and take it off again. Reached through
// ServiceManager::performOnComputerVisionService.
class ComputerVisionServiceInterface {
 public:
  virtual ~ComputerVisionServiceInterface() = default;
  virtual sdk::CallStatus addImageTracker(BaseTracker* tracker) = 0;
  virtual sdk::CallStatus addObjectTracker(BaseTracker* tracker) = 0;
  virtual sdk::CallStatus addInstantTracker(BaseTracker* tracker) = 0;
  // Removing a tracker that is not registered does nothing.
  virtual void removeImageTracker(BaseTracker* tracker) = 0;
  virtual void removeObjectTracker(BaseTracker* tracker) = 0;
  virtual void removeInstantTracker(BaseTracker* tracker) = 0;
};

}  // namespace zentavio::universal_sdk
