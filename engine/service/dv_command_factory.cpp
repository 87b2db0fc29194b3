/*
 * Turns a request into one heap-allocated command, bound to the engine parts that this kind of
 * command needs. A creator calls none of those parts itself: it passes the request's arguments
 * first, then the completion callable, then the raw pointers held by the factory, and the caller
 * becomes the command's only owner. The effect waits for execute(), so commands take effect in the
 * order in which they run, not in which they were created. Arguments are passed on without checks.
 */
#include "engine/service/dv_command_factory.h"

#include <utility>

#include "engine/service/dataset_commands.h"
#include "engine/service/map_commands.h"
#include "engine/service/mode_commands.h"
#include "engine/service/plane_commands.h"
#include "engine/service/pose_commands.h"

namespace velmar {

// The dataset's shared_ptr is moved on, so the factory keeps no reference of its own; a caller
// that holds another copy shares the dataset with the command.
std::unique_ptr<DvBaseCommand> DvCommandFactory::createSetDatasetCommand(
    int32_t datasetId, std::shared_ptr<DatasetBase> dataset, StatusCallback done) {
  return std::make_unique<SetDatasetCommand>(datasetId, std::move(dataset), std::move(done),
                                             service_, mapManager_);
}

// Whether the id is known is not looked up here; the outcome goes to done as a ReturnStatus.
std::unique_ptr<DvBaseCommand> DvCommandFactory::createActivateDatasetCommand(int32_t datasetId,
                                                                              StatusCallback done) {
  return std::make_unique<ActivateDatasetCommand>(datasetId, std::move(done), service_,
                                                  mapManager_);
}

std::unique_ptr<DvBaseCommand> DvCommandFactory::createDeactivateDatasetCommand(
    int32_t datasetId, StatusCallback done) {
  return std::make_unique<DeactivateDatasetCommand>(datasetId, std::move(done), service_,
                                                    mapManager_);
}

std::unique_ptr<DvBaseCommand> DvCommandFactory::createDestroyDatasetCommand(int32_t datasetId,
                                                                             StatusCallback done) {
  return std::make_unique<DestroyDatasetCommand>(datasetId, std::move(done), service_, mapManager_);
}

// Gets the map manager but not the service, unlike the dataset commands above.
std::unique_ptr<DvBaseCommand> DvCommandFactory::createSaveDatasetCommand(int32_t datasetId,
                                                                          std::string path,
                                                                          StatusCallback done) {
  return std::make_unique<SaveDatasetCommand>(datasetId, std::move(path), std::move(done),
                                              mapManager_);
}

// Needs three parts, the recognizer among them, as does the command that changes a target's
// properties below.
std::unique_ptr<DvBaseCommand> DvCommandFactory::createStopExtendedTrackingCommand(
    int32_t datasetId, StatusCallback done) {
  return std::make_unique<StopExtendedTrackingCommand>(datasetId, std::move(done), service_,
                                                       mapManager_, recognizer_);
}

std::unique_ptr<DvBaseCommand> DvCommandFactory::createSetLowPowerModeCommand(bool enabled,
                                                                              DoneCallback done) {
  return std::make_unique<SetLowPowerModeCommand>(enabled, std::move(done), service_);
}

// The properties hold the target's name as well as the flags, so they are moved to spare the
// string a copy.
std::unique_ptr<DvBaseCommand> DvCommandFactory::createChangeDatasetPropertiesForTargetCommand(
    int32_t datasetId, TargetTrackingProperties properties, StatusCallback done) {
  return std::make_unique<ChangeDatasetPropertiesForTargetCommand>(
      datasetId, std::move(properties), std::move(done), service_, mapManager_, recognizer_);
}

std::unique_ptr<DvBaseCommand> DvCommandFactory::createStartMapCommand(int32_t datasetId,
                                                                       int32_t kind,
                                                                       DoneCallback done) {
  return std::make_unique<StartMapCommand>(datasetId, kind, std::move(done), service_, mapManager_);
}

// No dataset id is taken, so the command has only the service and the map manager to work from.
std::unique_ptr<DvBaseCommand> DvCommandFactory::createResetCommand(DoneCallback done) {
  return std::make_unique<ResetCommand>(std::move(done), service_, mapManager_);
}

std::unique_ptr<DvBaseCommand> DvCommandFactory::createSetRecognitionOnlyCommand(
    bool enabled, DoneCallback done) {
  return std::make_unique<SetRecognitionOnlyCommand>(enabled, std::move(done), service_);
}

std::unique_ptr<DvBaseCommand> DvCommandFactory::createGetPointCloudCommand(
    int32_t datasetId, PointCloudCallback done) {
  return std::make_unique<GetPointCloudCommand>(datasetId, std::move(done), service_, mapManager_);
}

std::unique_ptr<DvBaseCommand> DvCommandFactory::createGetPoint3dCommand(int32_t datasetId, float x,
                                                                         float y,
                                                                         Point3dCallback done) {
  return std::make_unique<GetPoint3dCommand>(datasetId, x, y, std::move(done), service_,
                                             mapManager_, reconstruction_);
}

std::unique_ptr<DvBaseCommand> DvCommandFactory::createSetInstantTrackingPlaneOrientationCommand(
    double degrees, DoneCallback done) {
  return std::make_unique<SetInstantTrackingPlaneOrientationCommand>(degrees, std::move(done),
                                                                     service_);
}

// A unique_ptr cannot be copied, so the move is needed to compile; it hands the matrix to the
// command, and a null pointer passes through unchanged.
std::unique_ptr<DvBaseCommand> DvCommandFactory::createUpdateOrientationCommand(
    std::unique_ptr<zentavio::sdk::Matrix4> orientation, DoneCallback done) {
  return std::make_unique<UpdateOrientationCommand>(std::move(orientation), std::move(done),
                                                    service_);
}

std::unique_ptr<DvBaseCommand> DvCommandFactory::createUpdateAlignmentPoseCommand(
    zentavio::sdk::Matrix4 pose, DoneCallback done) {
  return std::make_unique<UpdateAlignmentPoseCommand>(pose, std::move(done), service_);
}

// This switch is bound to the service, the one for HD recognition below to the recognizer, so
// setting both takes two commands.
std::unique_ptr<DvBaseCommand> DvCommandFactory::createSetHDTrackingCommand(bool enabled,
                                                                            DoneCallback done) {
  return std::make_unique<SetHDTrackingCommand>(enabled, std::move(done), service_);
}

std::unique_ptr<DvBaseCommand> DvCommandFactory::createSetHDRecognitionCommand(bool enabled,
                                                                               DoneCallback done) {
  return std::make_unique<SetHDRecognitionCommand>(enabled, std::move(done), recognizer_);
}

std::unique_ptr<DvBaseCommand> DvCommandFactory::createSetMaxNumberOfTargetsCommand(
    int32_t datasetId, int32_t maximum, StatusCallback done) {
  return std::make_unique<SetMaxNumberOfTargetsCommand>(datasetId, maximum, std::move(done),
                                                        service_, mapManager_);
}

// Bound to the map manager alone, so no pointer to the service goes along.
std::unique_ptr<DvBaseCommand> DvCommandFactory::createGetPropertiesForTargetCommand(
    int32_t datasetId, std::string targetName, TargetInfoCallback done) {
  return std::make_unique<GetPropertiesForTargetCommand>(datasetId, std::move(targetName),
                                                         std::move(done), mapManager_);
}

std::unique_ptr<DvBaseCommand> DvCommandFactory::createGetBoundingBoxesCommand(
    BoundingBoxesCallback done) {
  return std::make_unique<GetBoundingBoxesCommand>(std::move(done), service_);
}

// The plane commands, from this one to createGetPlanesCommand, get only the reconstruction service
// and so hold no pointer to the datasets.
std::unique_ptr<DvBaseCommand> DvCommandFactory::createResetPlaneDetectionCommand(
    DoneCallback done) {
  return std::make_unique<ResetPlaneDetectionCommand>(std::move(done), reconstruction_);
}

std::unique_ptr<DvBaseCommand> DvCommandFactory::createSetPlaneDetectionModeCommand(
    int32_t mode, StatusCallback done) {
  return std::make_unique<SetPlaneDetectionModeCommand>(mode, std::move(done), reconstruction_);
}

std::unique_ptr<DvBaseCommand> DvCommandFactory::createGetPlaneDetectionModeCommand(
    ByteCallback done) {
  return std::make_unique<GetPlaneDetectionModeCommand>(std::move(done), reconstruction_);
}

std::unique_ptr<DvBaseCommand> DvCommandFactory::createSetPlaneFilterCommand(int32_t filter,
                                                                             DoneCallback done) {
  return std::make_unique<SetPlaneFilterCommand>(filter, std::move(done), reconstruction_);
}

std::unique_ptr<DvBaseCommand> DvCommandFactory::createGetPlaneFilterCommand(ByteCallback done) {
  return std::make_unique<GetPlaneFilterCommand>(std::move(done), reconstruction_);
}

std::unique_ptr<DvBaseCommand> DvCommandFactory::createSetTimeBudgetCommand(float milliseconds,
                                                                            StatusCallback done) {
  return std::make_unique<SetTimeBudgetCommand>(milliseconds, std::move(done), service_);
}

// The pose in the answer is column-major: row r, column c is at index 4 * c + r, so rows 0 to 2 of
// column 3 are at 12, 13 and 14.
std::unique_ptr<DvBaseCommand> DvCommandFactory::createGetPredictedPoseCommand(
    int64_t value, std::string trackerName, PredictedPoseCallback done) {
  return std::make_unique<GetPredictedPoseCommand>(value, std::move(trackerName), std::move(done),
                                                   service_);
}

// The answer gives a status together with the planes, so a callable can tell a failure from a
// success that found no planes.
std::unique_ptr<DvBaseCommand> DvCommandFactory::createGetPlanesCommand(PlanesCallback done) {
  return std::make_unique<GetPlanesCommand>(std::move(done), reconstruction_);
}

}  // namespace velmar
