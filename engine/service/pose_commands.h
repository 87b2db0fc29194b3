#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "engine/service/dv_command_factory.h"

namespace velmar {

// Commands of points and poses: point clouds and hit tests, tracker boxes and predicted
// poses, the alignment pose and the device orientation.

// The clouds of the dataset's active trackers, or while its map initialises (initialisation
// status 5) the points of its current map.
class GetPointCloudCommand : public DvBaseCommand {
 public:
  GetPointCloudCommand(int32_t datasetId, PointCloudCallback done, DovrelIr3dService* service,
                       MapManager* mapManager)
      : datasetId_(datasetId), done_(std::move(done)), service_(service), mapManager_(mapManager) {}
  void execute() override;

 private:
  int32_t datasetId_;
  PointCloudCallback done_;
  DovrelIr3dService* service_;
  MapManager* mapManager_;
};

// Hit test at (x, y), fractions of the camera image: against the planes when the frame has
// depth (the normal then is always engaged), else against the dataset's point cloud.
class GetPoint3dCommand : public DvBaseCommand {
 public:
  GetPoint3dCommand(int32_t datasetId, float x, float y, Point3dCallback done,
                    DovrelIr3dService* service, MapManager* mapManager,
                    ReconstructionService* reconstruction)
      : datasetId_(datasetId),
        x_(x),
        y_(y),
        done_(std::move(done)),
        service_(service),
        mapManager_(mapManager),
        reconstruction_(reconstruction) {}
  void execute() override;

 private:
  int32_t datasetId_;
  float x_;
  float y_;
  Point3dCallback done_;
  DovrelIr3dService* service_;
  MapManager* mapManager_;
  ReconstructionService* reconstruction_;
};

// Every active tracker's box, in camera-frame pixels.
class GetBoundingBoxesCommand : public DvBaseCommand {
 public:
  GetBoundingBoxesCommand(BoundingBoxesCallback done, DovrelIr3dService* service)
      : done_(std::move(done)), service_(service) {}
  void execute() override;

 private:
  BoundingBoxesCallback done_;
  DovrelIr3dService* service_;
};

class GetPredictedPoseCommand : public DvBaseCommand {
 public:
  static constexpr const char* kNoTracker = "Could not find tracker for given targetName";

  GetPredictedPoseCommand(int64_t value, std::string trackerName, PredictedPoseCallback done,
                          DovrelIr3dService* service)
      : value_(value),
        trackerName_(std::move(trackerName)),
        done_(std::move(done)),
        service_(service) {}
  void execute() override;
  int64_t value() const { return value_; }

 private:
  int64_t value_;
  std::string trackerName_;
  PredictedPoseCallback done_;
  DovrelIr3dService* service_;
};

// The pose of an external alignment, column-major; its rotation is re-orthonormalised.
class UpdateAlignmentPoseCommand : public DvBaseCommand {
 public:
  UpdateAlignmentPoseCommand(const zentavio::sdk::Matrix4& pose, DoneCallback done,
                             DovrelIr3dService* service)
      : pose_(pose), done_(std::move(done)), service_(service) {}
  void execute() override;

 private:
  zentavio::sdk::Matrix4 pose_;
  DoneCallback done_;
  DovrelIr3dService* service_;
};

class UpdateOrientationCommand : public DvBaseCommand {
 public:
  UpdateOrientationCommand(std::unique_ptr<zentavio::sdk::Matrix4> orientation, DoneCallback done,
                           DovrelIr3dService* service)
      : orientation_(std::move(orientation)), done_(std::move(done)), service_(service) {}
  void execute() override;

 private:
  std::unique_ptr<zentavio::sdk::Matrix4> orientation_;
  DoneCallback done_;
  DovrelIr3dService* service_;
};

}  // namespace velmar
