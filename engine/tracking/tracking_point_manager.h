#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/configuration/image_tracker_configuration.h"
#include "engine/map/key_frame.h"
#include "engine/map/tracking_point.h"
#include "engine/recognition/model2d.h"

namespace velmar {

// The tracking points of a 2D target model for the patch tracker: one coarse point (searched at
// pyramid levels 2 and 3) and one fine point (levels 1 and 2) per key point of level 2 or less.
// Points are spread over the target by a 3 x 3 grid (each cell ranks its points by how far they
// lie from the other key points, with a decay over the rank), scored by the configured weights
// each selection, and handed out best first. The lists are built lazily after construction or
// `setModel`; the manager owns the points, selections borrow them until the next rebuild.
// Used by one patch tracker on its thread.
class TrackingPointManager {
 public:
  using Homography = std::array<float, 9>;  // image from target, row-major

  explicit TrackingPointManager(const ImageTrackerConfiguration& settings);
  virtual ~TrackingPointManager();
  TrackingPointManager(const TrackingPointManager&) = delete;
  TrackingPointManager& operator=(const TrackingPointManager&) = delete;

  // Shares the model; the lists are rebuilt at their next use.
  void setModel(const Model2d& model);
  // Per-frame refresh with the camera-from-target pose and the image-from-target homography:
  // projects every point with the frame's camera (a cylinder's points also need to face the
  // camera), clears the per-frame marks, keeps the last found pixel as the previous one and
  // counts the invisible points.
  void update(const TooN::SE3<float>& pose, const Homography& homography, const KeyFrame& frame);
  // Up to count visible coarse points, best first: the first 60% at level 2, the others at
  // level 3 (a cylinder's all at 2). The frame's levels weigh the points by their level.
  std::vector<TrackingPoint*> selectCoarsePoints(const KeyFrame& frame, int count);
  // Up to count visible fine points, best first, each at level 1 when one target pixel of its
  // key point's level spans less than 1.99 image pixels under the homography, else 2.
  std::vector<TrackingPoint*> selectFinePoints(const KeyFrame& frame, int count);
  // The same selections into `selected` (emptied first), for callers that keep their list
  // across frames and must not allocate per frame.
  void selectCoarsePoints(const KeyFrame& frame, int count, std::vector<TrackingPoint*>& selected);
  void selectFinePoints(const KeyFrame& frame, int count, std::vector<TrackingPoint*>& selected);
  // Whether the camera of the last `update` sees the cylinder surface (axis: the target's z
  // axis) at point within 80 degrees of its outward normal.
  bool isVisibleOnCylinder(const TooN::Vector<3, float>& point) const;

  const std::vector<std::unique_ptr<TrackingPoint>>& coarsePoints() const { return coarsePoints_; }
  const std::vector<std::unique_ptr<TrackingPoint>>& finePoints() const { return finePoints_; }
  const Model2d& model() const { return model_; }
  const TooN::SE3<float>& pose() const { return pose_; }
  const Homography& homography() const { return homography_; }
  double levelStep() const { return levelStep_; }
  // More than 5% of all points were invisible at the last `update`.
  bool manyInvisible() const { return manyInvisible_; }
  const ImageTrackerConfiguration& settings() const { return settings_; }

 private:
  void buildPointsIfDirty();
  void scoreAndRank(std::vector<std::unique_ptr<TrackingPoint>>& points,
                    const KeyFrame& frame) const;
  int32_t fineLevel(const TrackingPoint& point) const;
  bool isCylinder() const { return model_->info.isCylinder != 0; }

  bool pointsDirty_ = true;
  Model2d model_;
  std::vector<std::unique_ptr<TrackingPoint>> coarsePoints_;
  std::vector<std::unique_ptr<TrackingPoint>> finePoints_;
  TooN::SE3<float> pose_;
  Homography homography_{};
  double levelStep_;  // half-diagonal of a one-pixel square
  bool manyInvisible_ = false;
  ImageTrackerConfiguration settings_;
};

}  // namespace velmar
