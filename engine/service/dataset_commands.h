/*
 * Carries one dataset operation each as an object, so that it can be built on one thread and run
 * later by the service. A constructor only stores its arguments; the work waits for execute, which
 * the service calls under its command mutex before deleting the command. The dataset is named by
 * its id, and the outcome is meant for the callback given at construction. The service, registry
 * and recogniser pointers are not owned and must outlive the command. No class here has a
 * destructor of its own, so a command deleted while still queued never reports to its callback.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "engine/service/dv_command_factory.h"

namespace velmar {

// Commands that register, activate, deactivate, destroy and save datasets and change the
// tracking properties of their targets.

class SetDatasetCommand : public DvBaseCommand {
 public:
  // Runs nothing yet: the dataset and the callback are taken by value and moved in, so the
  // caller's own copies may go before execute runs.
  SetDatasetCommand(int32_t datasetId, std::shared_ptr<DatasetBase> dataset, StatusCallback done,
                    DovrelIr3dService* service, MapManager* mapManager)
      : datasetId_(datasetId),
        dataset_(std::move(dataset)),
        done_(std::move(done)),
        service_(service),
        mapManager_(mapManager) {}
  void execute() override;

 private:
  int32_t datasetId_;
  // Shared ownership keeps the dataset alive while the command waits in the queue, even if the
  // caller drops its handle at once.
  std::shared_ptr<DatasetBase> dataset_;
  StatusCallback done_;
  DovrelIr3dService* service_;
  MapManager* mapManager_;
};

class ActivateDatasetCommand : public DvBaseCommand {
 public:
  // The text ends before the number, so the id itself is not part of this constant.
  static constexpr const char* kAlreadyActive = "Already active dataset for id";

  ActivateDatasetCommand(int32_t datasetId, StatusCallback done, DovrelIr3dService* service,
                         MapManager* mapManager)
      : datasetId_(datasetId), done_(std::move(done)), service_(service), mapManager_(mapManager) {}
  void execute() override;

 private:
  int32_t datasetId_;
  StatusCallback done_;
  // Not owned. The service deletes its queued commands in its own destructor, so a queued command
  // never outlives this pointer.
  DovrelIr3dService* service_;
  MapManager* mapManager_;
};

class DeactivateDatasetCommand : public DvBaseCommand {
 public:
  DeactivateDatasetCommand(int32_t datasetId, StatusCallback done, DovrelIr3dService* service,
                           MapManager* mapManager)
      : datasetId_(datasetId), done_(std::move(done)), service_(service), mapManager_(mapManager) {}
  void execute() override;

 private:
  int32_t datasetId_;
  StatusCallback done_;
  DovrelIr3dService* service_;
  MapManager* mapManager_;
};

class DestroyDatasetCommand : public DvBaseCommand {
 public:
  DestroyDatasetCommand(int32_t datasetId, StatusCallback done, DovrelIr3dService* service,
                        MapManager* mapManager)
      : datasetId_(datasetId), done_(std::move(done)), service_(service), mapManager_(mapManager) {}
  void execute() override;

 private:
  int32_t datasetId_;
  StatusCallback done_;
  DovrelIr3dService* service_;
  MapManager* mapManager_;
};

class SaveDatasetCommand : public DvBaseCommand {
 public:
  // Takes no service pointer, unlike the commands above: what execute needs has to come from the
  // registry, the id and the path.
  SaveDatasetCommand(int32_t datasetId, std::string path, StatusCallback done,
                     MapManager* mapManager)
      : datasetId_(datasetId),
        path_(std::move(path)),
        done_(std::move(done)),
        mapManager_(mapManager) {}
  void execute() override;

 private:
  int32_t datasetId_;
  // An owned copy, since the caller's string may be gone when the queue reaches this command.
  std::string path_;
  StatusCallback done_;
  MapManager* mapManager_;
};

// Resets the dataset's extension collection and removes its extended trackers. Recognition is
// suspended around it: the reset rewrites map lists a recognition pass reads.
class StopExtendedTrackingCommand : public DvBaseCommand {
 public:
  StopExtendedTrackingCommand(int32_t datasetId, StatusCallback done, DovrelIr3dService* service,
                              MapManager* mapManager, RecognizerService* recognizer)
      : datasetId_(datasetId),
        done_(std::move(done)),
        service_(service),
        mapManager_(mapManager),
        recognizer_(recognizer) {}
  void execute() override;

 private:
  int32_t datasetId_;
  StatusCallback done_;
  DovrelIr3dService* service_;
  MapManager* mapManager_;
  // Needed besides the service because the suspension acts on the recogniser, whose passes can run
  // on the worker pool beside the update.
  RecognizerService* recognizer_;
};

class ChangeDatasetPropertiesForTargetCommand : public DvBaseCommand {
 public:
  ChangeDatasetPropertiesForTargetCommand(int32_t datasetId, TargetTrackingProperties properties,
                                          StatusCallback done, DovrelIr3dService* service,
                                          MapManager* mapManager, RecognizerService* recognizer)
      : datasetId_(datasetId),
        properties_(std::move(properties)),
        done_(std::move(done)),
        service_(service),
        mapManager_(mapManager),
        recognizer_(recognizer) {}
  void execute() override;

 private:
  int32_t datasetId_;
  // Held by value, so changes the caller makes to its own properties after building the command do
  // not reach execute.
  TargetTrackingProperties properties_;
  StatusCallback done_;
  DovrelIr3dService* service_;
  MapManager* mapManager_;
  RecognizerService* recognizer_;
};

class SetMaxNumberOfTargetsCommand : public DvBaseCommand {
 public:
  SetMaxNumberOfTargetsCommand(int32_t datasetId, int32_t maximum, StatusCallback done,
                               DovrelIr3dService* service, MapManager* mapManager)
      : datasetId_(datasetId),
        maximum_(maximum),
        done_(std::move(done)),
        service_(service),
        mapManager_(mapManager) {}
  void execute() override;

 private:
  int32_t datasetId_;
  int32_t maximum_;
  StatusCallback done_;
  DovrelIr3dService* service_;
  MapManager* mapManager_;
};

class GetPropertiesForTargetCommand : public DvBaseCommand {
 public:
  // The callback type differs from the other commands here: it is a TargetInfoCallback, not a
  // StatusCallback, as this command answers a question.
  GetPropertiesForTargetCommand(int32_t datasetId, std::string targetName, TargetInfoCallback done,
                                MapManager* mapManager)
      : datasetId_(datasetId),
        targetName_(std::move(targetName)),
        done_(std::move(done)),
        mapManager_(mapManager) {}
  void execute() override;

 private:
  int32_t datasetId_;
  std::string targetName_;
  TargetInfoCallback done_;
  MapManager* mapManager_;
};

}  // namespace velmar
