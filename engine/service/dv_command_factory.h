/*
 * Defines what the SDK side can ask of the engine and how it gets an answer. A caller asks a
 * factory for a command, hands it to the service to be queued or run, and receives the result
 * through the callable it gave at creation; a creator returns no result itself. A queued command
 * runs later on the update thread, so it meets the engine's state of that moment. The abstract
 * factory lets callers do this without the service's own class, and the concrete one adds the
 * pointers that the commands act through.
 */
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/frame/plane_result.h"
#include "engine/frame/point_xyz.h"
#include "engine/frame/return_status.h"
#include "engine/recognition/dataset_base.h"
#include "engine/recognition/map_manager.h"
#include "engine/recognition/target_info.h"
#include "engine/service/dv_base_command.h"
#include "sdk/core/types/matrix4.h"
#include "sdk/core/types/point_3d.h"
#include "sdk/core/types/rectangle.h"

namespace velmar {

// Named only, because this header stores just pointers to these classes; code that calls their
// methods has to include their own headers.
class DovrelIr3dService;
class RecognizerService;
class ReconstructionService;

using StatusCallback = std::function<void(ReturnStatus)>;
using DoneCallback = std::function<void()>;
using PointCloudCallback = std::function<void(std::vector<PointXYZ>&)>;
using Point3dCallback = std::function<void(std::optional<zentavio::sdk::Point3D<float>>,
                                           std::optional<zentavio::sdk::Point3D<float>>)>;
using TargetInfoCallback = std::function<void(TargetInfo)>;
using BoundingBoxes = std::map<std::string, zentavio::sdk::Rectangle<int>>;
using BoundingBoxesCallback = std::function<void(BoundingBoxes)>;
using ByteCallback = std::function<void(uint8_t)>;
// The pose is column-major, as TrackingResult::targetPose.
using PredictedPoseCallback = std::function<void(ReturnStatus, std::array<float, 16>)>;
using PlanesCallback = std::function<void(ReturnStatus, std::vector<PlaneResult>)>;

// Builds the commands of the SDK side. Every creator takes its arguments by value, moves them
// into one heap-allocated command and returns it; an empty callable means no answer is wanted
// (the command still applies its effect).
class DvBaseCommandFactory {
 public:
  // Lets a factory be deleted through a pointer to this interface, which would be undefined
  // behaviour with a non-virtual destructor.
  virtual ~DvBaseCommandFactory() = default;

  // The dataset comes as a shared_ptr, so the caller may drop its own pointer before a queued
  // command has run.
  virtual std::unique_ptr<DvBaseCommand> createSetDatasetCommand(
      int32_t datasetId, std::shared_ptr<DatasetBase> dataset, StatusCallback done) = 0;
  // Names the dataset by id alone, so the command that sets a dataset under that id has to run
  // first.
  virtual std::unique_ptr<DvBaseCommand> createActivateDatasetCommand(int32_t datasetId,
                                                                      StatusCallback done) = 0;
  virtual std::unique_ptr<DvBaseCommand> createDeactivateDatasetCommand(int32_t datasetId,
                                                                        StatusCallback done) = 0;
  virtual std::unique_ptr<DvBaseCommand> createDestroyDatasetCommand(int32_t datasetId,
                                                                     StatusCallback done) = 0;
  // The path is a string of its own, so the caller's text may be gone by the time the command
  // runs.
  virtual std::unique_ptr<DvBaseCommand> createSaveDatasetCommand(int32_t datasetId,
                                                                  std::string path,
                                                                  StatusCallback done) = 0;
  virtual std::unique_ptr<DvBaseCommand> createStopExtendedTrackingCommand(int32_t datasetId,
                                                                           StatusCallback done) = 0;
  // A DoneCallback carries no status: it tells that the command has run, and nothing about its
  // outcome.
  virtual std::unique_ptr<DvBaseCommand> createSetLowPowerModeCommand(bool enabled,
                                                                      DoneCallback done) = 0;
  // The target is named inside the properties (targetName), so no separate name is passed.
  virtual std::unique_ptr<DvBaseCommand> createChangeDatasetPropertiesForTargetCommand(
      int32_t datasetId, TargetTrackingProperties properties, StatusCallback done) = 0;
  virtual std::unique_ptr<DvBaseCommand> createStartMapCommand(int32_t datasetId, int32_t kind,
                                                               DoneCallback done) = 0;
  virtual std::unique_ptr<DvBaseCommand> createResetCommand(DoneCallback done) = 0;
  virtual std::unique_ptr<DvBaseCommand> createSetRecognitionOnlyCommand(bool enabled,
                                                                         DoneCallback done) = 0;
  // The callable gets the points by non-const reference, so it may move or swap them out. It must
  // copy or take what it wants to keep, because it cannot count on the reference after the call.
  virtual std::unique_ptr<DvBaseCommand> createGetPointCloudCommand(int32_t datasetId,
                                                                    PointCloudCallback done) = 0;
  // x, y: position in the camera image as fractions of its width and height.
  virtual std::unique_ptr<DvBaseCommand> createGetPoint3dCommand(int32_t datasetId, float x,
                                                                 float y, Point3dCallback done) = 0;
  virtual std::unique_ptr<DvBaseCommand> createSetInstantTrackingPlaneOrientationCommand(
      double degrees, DoneCallback done) = 0;
  // Comes in a unique_ptr and not by value like the pose below, so the caller gives the matrix up
  // and could also pass null.
  virtual std::unique_ptr<DvBaseCommand> createUpdateOrientationCommand(
      std::unique_ptr<zentavio::sdk::Matrix4> orientation, DoneCallback done) = 0;
  virtual std::unique_ptr<DvBaseCommand> createUpdateAlignmentPoseCommand(
      zentavio::sdk::Matrix4 pose, DoneCallback done) = 0;
  virtual std::unique_ptr<DvBaseCommand> createSetHDTrackingCommand(bool enabled,
                                                                    DoneCallback done) = 0;
  virtual std::unique_ptr<DvBaseCommand> createSetHDRecognitionCommand(bool enabled,
                                                                       DoneCallback done) = 0;
  // The maximum is signed, so the type itself admits zero and negative numbers.
  virtual std::unique_ptr<DvBaseCommand> createSetMaxNumberOfTargetsCommand(
      int32_t datasetId, int32_t maximum, StatusCallback done) = 0;
  virtual std::unique_ptr<DvBaseCommand> createGetPropertiesForTargetCommand(
      int32_t datasetId, std::string targetName, TargetInfoCallback done) = 0;
  // The answer is a map from name to box, so a name occurs once at most: two boxes under the same
  // name cannot both be reported.
  virtual std::unique_ptr<DvBaseCommand> createGetBoundingBoxesCommand(
      BoundingBoxesCallback done) = 0;
  virtual std::unique_ptr<DvBaseCommand> createResetPlaneDetectionCommand(DoneCallback done) = 0;
  // The mode goes in as int32_t but its getter answers with uint8_t, so only 0 to 255 can be
  // reported back. The same holds for the plane filter below.
  virtual std::unique_ptr<DvBaseCommand> createSetPlaneDetectionModeCommand(
      int32_t mode, StatusCallback done) = 0;
  virtual std::unique_ptr<DvBaseCommand> createGetPlaneDetectionModeCommand(ByteCallback done) = 0;
  virtual std::unique_ptr<DvBaseCommand> createSetPlaneFilterCommand(int32_t filter,
                                                                     DoneCallback done) = 0;
  virtual std::unique_ptr<DvBaseCommand> createGetPlaneFilterCommand(ByteCallback done) = 0;
  // The budget is a float, so parts of a millisecond such as 2.5 can be asked for.
  virtual std::unique_ptr<DvBaseCommand> createSetTimeBudgetCommand(float milliseconds,
                                                                    StatusCallback done) = 0;
  // `value` is kept and not used.
  virtual std::unique_ptr<DvBaseCommand> createGetPredictedPoseCommand(
      int64_t value, std::string trackerName, PredictedPoseCallback done) = 0;
  // The planes are passed by value, unlike the point cloud, so the callable owns its vector and
  // may keep it after the call.
  virtual std::unique_ptr<DvBaseCommand> createGetPlanesCommand(PlanesCallback done) = 0;
};

// The engine service's factory: its commands act on the service and the parts it owns, which
// outlive every command.
class DvCommandFactory : public DvBaseCommandFactory {
 public:
  // Copies the four pointers without a null check and takes no ownership. The creators pass them
  // on to the commands, so a command does not need the factory to stay alive, but it does need the
  // service and its parts.
  DvCommandFactory(DovrelIr3dService* service, MapManager* mapManager,
                   ReconstructionService* reconstruction, RecognizerService* recognizer)
      : service_(service),
        mapManager_(mapManager),
        reconstruction_(reconstruction),
        recognizer_(recognizer) {}

  // The override ties each signature to the interface: a parameter changed in only one of the two
  // classes fails to compile instead of adding a second, unrelated method.
  std::unique_ptr<DvBaseCommand> createSetDatasetCommand(int32_t datasetId,
                                                         std::shared_ptr<DatasetBase> dataset,
                                                         StatusCallback done) override;
  std::unique_ptr<DvBaseCommand> createActivateDatasetCommand(int32_t datasetId,
                                                              StatusCallback done) override;
  std::unique_ptr<DvBaseCommand> createDeactivateDatasetCommand(int32_t datasetId,
                                                                StatusCallback done) override;
  std::unique_ptr<DvBaseCommand> createDestroyDatasetCommand(int32_t datasetId,
                                                             StatusCallback done) override;
  std::unique_ptr<DvBaseCommand> createSaveDatasetCommand(int32_t datasetId, std::string path,
                                                          StatusCallback done) override;
  std::unique_ptr<DvBaseCommand> createStopExtendedTrackingCommand(int32_t datasetId,
                                                                   StatusCallback done) override;
  std::unique_ptr<DvBaseCommand> createSetLowPowerModeCommand(bool enabled,
                                                              DoneCallback done) override;
  std::unique_ptr<DvBaseCommand> createChangeDatasetPropertiesForTargetCommand(
      int32_t datasetId, TargetTrackingProperties properties, StatusCallback done) override;
  std::unique_ptr<DvBaseCommand> createStartMapCommand(int32_t datasetId, int32_t kind,
                                                       DoneCallback done) override;
  std::unique_ptr<DvBaseCommand> createResetCommand(DoneCallback done) override;
  std::unique_ptr<DvBaseCommand> createSetRecognitionOnlyCommand(bool enabled,
                                                                 DoneCallback done) override;
  std::unique_ptr<DvBaseCommand> createGetPointCloudCommand(int32_t datasetId,
                                                            PointCloudCallback done) override;
  std::unique_ptr<DvBaseCommand> createGetPoint3dCommand(int32_t datasetId, float x, float y,
                                                         Point3dCallback done) override;
  std::unique_ptr<DvBaseCommand> createSetInstantTrackingPlaneOrientationCommand(
      double degrees, DoneCallback done) override;
  std::unique_ptr<DvBaseCommand> createUpdateOrientationCommand(
      std::unique_ptr<zentavio::sdk::Matrix4> orientation, DoneCallback done) override;
  std::unique_ptr<DvBaseCommand> createUpdateAlignmentPoseCommand(zentavio::sdk::Matrix4 pose,
                                                                  DoneCallback done) override;
  std::unique_ptr<DvBaseCommand> createSetHDTrackingCommand(bool enabled,
                                                            DoneCallback done) override;
  std::unique_ptr<DvBaseCommand> createSetHDRecognitionCommand(bool enabled,
                                                               DoneCallback done) override;
  std::unique_ptr<DvBaseCommand> createSetMaxNumberOfTargetsCommand(int32_t datasetId,
                                                                    int32_t maximum,
                                                                    StatusCallback done) override;
  std::unique_ptr<DvBaseCommand> createGetPropertiesForTargetCommand(
      int32_t datasetId, std::string targetName, TargetInfoCallback done) override;
  std::unique_ptr<DvBaseCommand> createGetBoundingBoxesCommand(BoundingBoxesCallback done) override;
  std::unique_ptr<DvBaseCommand> createResetPlaneDetectionCommand(DoneCallback done) override;
  std::unique_ptr<DvBaseCommand> createSetPlaneDetectionModeCommand(int32_t mode,
                                                                    StatusCallback done) override;
  std::unique_ptr<DvBaseCommand> createGetPlaneDetectionModeCommand(ByteCallback done) override;
  std::unique_ptr<DvBaseCommand> createSetPlaneFilterCommand(int32_t filter,
                                                             DoneCallback done) override;
  std::unique_ptr<DvBaseCommand> createGetPlaneFilterCommand(ByteCallback done) override;
  std::unique_ptr<DvBaseCommand> createSetTimeBudgetCommand(float milliseconds,
                                                            StatusCallback done) override;
  std::unique_ptr<DvBaseCommand> createGetPredictedPoseCommand(int64_t value,
                                                               std::string trackerName,
                                                               PredictedPoseCallback done) override;
  std::unique_ptr<DvBaseCommand> createGetPlanesCommand(PlanesCallback done) override;

 private:
  // Not owned, like the three below. Waiting commands hold the same addresses, so none of these
  // objects may be replaced while such commands exist.
  DovrelIr3dService* service_;
  // The only part given to the commands that save a dataset or read a target's properties.
  MapManager* mapManager_;
  // Goes to the plane commands and to the 3D point query.
  ReconstructionService* reconstruction_;
  // Goes to the commands that stop extended tracking, change target properties and switch HD
  // recognition.
  RecognizerService* recognizer_;
};

// Calls an answer callable unless it is empty (no answer wanted).
template <typename Callable, typename... Args>
void answer(const Callable& callable, Args&&... args) {
  // An empty std::function throws std::bad_function_call when called, so this test is what lets a
  // command run with no answer wanted. Forwarding keeps each argument's kind: a vector given with
  // std::move is moved into the by-value parameter of PlanesCallback, while PointCloudCallback
  // takes a non-const reference and needs a named vector, since a temporary would not compile.
  // With an empty callable nothing is moved from, though the caller has already evaluated the
  // arguments.
  if (callable) callable(std::forward<Args>(args)...);
}

}  // namespace velmar
