#pragma once

#include <memory>
#include <vector>

#include "engine/service/dv_base_command.h"
#include "engine/service/update_callback.h"
#include "sdk/core/types/camera_frame.h"

namespace velmar {

class DvCommandFactory;

// The engine as the engine plugin drives it: camera deliveries in, one update per frame, the
// per-frame result out through the UpdateCallback, commands in. Implemented by
// DovrelIr3dService; DovrelIr3dDebugInterface continues the same table of operations.
class DovrelIr3dInterface {
 public:
  virtual ~DovrelIr3dInterface() = default;

  // Camera thread: one delivery (frames of several kinds and cameras).
  virtual void processCameraFrame(const std::vector<zentavio::sdk::ManagedCameraFrame>& frames) = 0;
  // Null removes the callback.
  virtual void setUpdateCallback(UpdateCallback* callback) = 0;
  // Update thread: queued commands, then the trackers, then the result.
  virtual void update() = 0;
  virtual void postProcessTrackers() = 0;
  virtual void postProcessTrackersDeferred() = 0;
  virtual void enableModelRendering() = 0;
  virtual void disableModelRendering() = 0;
  // Builds the commands for enqueueCommand and executeCommand; owned by the engine.
  virtual DvCommandFactory* commandFactory() = 0;
  // Any thread: queued for the next update, or run at once.
  virtual void enqueueCommand(std::unique_ptr<DvBaseCommand> command) = 0;
  virtual void executeCommand(std::unique_ptr<DvBaseCommand> command) = 0;
};

}  // namespace velmar
