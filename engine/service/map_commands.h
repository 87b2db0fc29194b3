#pragma once

#include <cstdint>
#include <utility>

#include "engine/service/dv_command_factory.h"

namespace velmar {

// Starts a new map for instant, SLAM or external-pose tracking: the previous map's dataset is
// deactivated and destroyed, a new map collection is registered under the id and the
// initialiser of the kind becomes the tracker manager's pending one. A kind nothing builds is
// refused before anything changes.
class StartMapCommand : public DvBaseCommand {
 public:
  StartMapCommand(int32_t datasetId, int32_t kind, DoneCallback done, DovrelIr3dService* service,
                  MapManager* mapManager)
      : datasetId_(datasetId),
        kind_(kind),
        done_(std::move(done)),
        service_(service),
        mapManager_(mapManager) {}
  void execute() override;

 private:
  int32_t datasetId_;
  int32_t kind_;
  DoneCallback done_;
  DovrelIr3dService* service_;
  MapManager* mapManager_;
};

// Drops every tracker and the pending initialiser, destroys the initialised maps' datasets and
// resets the service's frame state; image datasets stay registered and active.
class ResetCommand : public DvBaseCommand {
 public:
  ResetCommand(DoneCallback done, DovrelIr3dService* service, MapManager* mapManager)
      : done_(std::move(done)), service_(service), mapManager_(mapManager) {}
  void execute() override;

 private:
  DoneCallback done_;
  DovrelIr3dService* service_;
  MapManager* mapManager_;
};

}  // namespace velmar
