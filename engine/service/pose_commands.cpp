/*
 * Answers point and pose queries from the state of the active trackers, the initializer, the maps
 * and the reconstruction service, and passes external poses on to the engine service. The hit test
 * reuses the point cloud query when there is no depth frame. Queries that find nothing still
 * answer, with empty values or a failed status, so a caller is not left waiting.
 */
#include "engine/service/pose_commands.h"

#include <array>
#include <cmath>
#include <vector>

#include "engine/map/map_guards.h"
#include "engine/recognition/map_collection.h"
#include "engine/reconstruction/reconstruction_service.h"
#include "engine/service/dovrel_ir3d_service.h"

namespace velmar {

void GetPointCloudCommand::execute() {
  std::vector<PointXYZ> points;
  TrackerManager& trackers = service_->trackerManager();
  // A tracker of the dataset takes precedence over the initializer: the map is read only when no
  // tracker has this id.
  bool trackerOfDataset = false;
  for (const std::shared_ptr<TrackerBase>& tracker : trackers.trackers) {
    trackerOfDataset = trackerOfDataset || tracker->targetId == datasetId_;
  }
  if (trackerOfDataset) {
    for (const std::shared_ptr<TrackerBase>& tracker : trackers.trackers) {
      tracker->pointCloud(points);
    }
  } else if (trackers.initializer != nullptr && trackers.initializer->id == datasetId_ &&
             trackers.initializer->initResult().mode == kInitGenericAfterCancel) {
    // The cast gives null for a dataset that is not a map collection, and the answer is then an
    // empty cloud.
    if (const auto maps =
            std::dynamic_pointer_cast<MapCollection>(mapManager_->dataset(datasetId_));
        maps != nullptr && !maps->isEmpty()) {
      const MapReader reader(maps->currentMap());
      for (const MapPoint& point : reader.mapPoints()) {
        const TooN::Vector<3, float>& position = point.worldPos();
        points.push_back(PointXYZ{position[0], position[1], position[2]});
      }
    }
  }
  answer(done_, points);
}

void GetPoint3dCommand::execute() {
  using zentavio::sdk::Point3D;
  std::optional<Point3D<float>> point;
  std::optional<Point3D<float>> normal;
  std::array<float, 3> hit{};
  // A miss against depth is final; the point cloud is not tried afterwards, and both optionals
  // stay empty.
  if (reconstruction_->hasDepthFrame()) {
    std::optional<std::array<float, 3>> hitNormal;
    if (reconstruction_->hitTestDepth(x_, y_, hit, hitNormal)) {
      point = Point3D<float>(hit[0], hit[1], hit[2]);
      // No normal is answered as none: a zero vector would look like one.
      if (hitNormal) normal = Point3D<float>((*hitNormal)[0], (*hitNormal)[1], (*hitNormal)[2]);
    }
  } else {
    // The query runs in place on the stack. Its callback refers to locals of this method, so it
    // must run before cloud.execute() returns. This path leaves the normal empty.
    GetPointCloudCommand cloud(
        datasetId_,
        [&](std::vector<PointXYZ>& points) {
          if (reconstruction_->hitTest(x_, y_, points, hit)) {
            point = Point3D<float>(hit[0], hit[1], hit[2]);
          }
        },
        service_, mapManager_);
    cloud.execute();
  }
  answer(done_, point, normal);
}

void GetBoundingBoxesCommand::execute() {
  TrackerManager& trackers = service_->trackerManager();
  // Without image levels the scale stays 1 and the boxes are answered as the trackers give them.
  float scale = 1.0f;
  if (!trackers.frame.levels.empty()) scale = trackers.frame.levels.front()->imageScale;
  BoundingBoxes boxes;
  for (const std::shared_ptr<TrackerBase>& tracker : trackers.trackers) {
    const std::array<int32_t, 4> box = tracker->boundingBox();
    // Boxes are keyed by tracker name, so of two trackers with the same name the later one's box
    // remains.
    boxes[tracker->name] = zentavio::sdk::Rectangle<int>(box[0], box[1], box[2], box[3]);
  }
  // Undoes the image scale: at 0.4 the factor is 2.5, and an x of 101 becomes 252, as the cast
  // drops the fraction.
  const float c = 1.0f / scale;
  if (c != 1.0f) {
    for (auto& [name, box] : boxes) {
      box.x = static_cast<int>(static_cast<float>(box.x) * c);
      box.y = static_cast<int>(static_cast<float>(box.y) * c);
      box.width = static_cast<int>(static_cast<float>(box.width) * c);
      box.height = static_cast<int>(static_cast<float>(box.height) * c);
    }
  }
  answer(done_, std::move(boxes));
}

void GetPredictedPoseCommand::execute() {
  for (const std::shared_ptr<TrackerBase>& tracker : service_->trackerManager().trackers) {
    if (tracker->name != trackerName_) continue;
    answer(done_, ReturnStatus{true, ""}, tracker->result()->targetPose);
    return;
  }
  // The callback needs a pose even on failure, so callers must check the status: identity alone
  // does not tell a missing tracker from a real pose.
  const std::array<float, 16> identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  answer(done_, ReturnStatus{false, kNoTracker}, identity);
}

void UpdateAlignmentPoseCommand::execute() {
  std::array<float, 9> rows{};
  for (int r = 0; r < 3; ++r) {
    // Copies the rotation into row-major order, so row 1, column 2 lands in rows[5]. The
    // translation below is elements 12 to 14, the fourth column of the column-major matrix.
    for (int c = 0; c < 3; ++c) rows[static_cast<std::size_t>(3 * r + c)] = pose_.at(r, c);
  }
  service_->setAlignmentPose(
      rigidPoseFromRows(rows, {pose_.elementAt(12), pose_.elementAt(13), pose_.elementAt(14)}));
  answer(done_);
}

void UpdateOrientationCommand::execute() {
  // The matrix is given up by the move, so the command must not count on holding it for a second
  // run.
  service_->updateDeviceOrientation(std::move(orientation_));
  answer(done_);
}

}  // namespace velmar
