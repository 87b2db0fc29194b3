#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/image/camera_model.h"
#include "engine/foundation/image/layer.h"
#include "engine/frame/internal_stats.h"
#include "engine/map/edge_model.h"
#include "engine/map/edge_tracking_point.h"
#include "engine/objecttracking/edge_model_renderer.h"

namespace velmar {

// One tracker's view of a map's edge model: which edges the coming frame can see and a
// well-spread selection of at most kMaxSelectedEdges of them. Visibility comes from the
// model's network, else its viewpoint table, else the offscreen renderer drawing its mesh,
// else projection alone; a source is asked again only when the pose moved more than 0.1 in
// poseChangeMeasure since it was last asked. The selection sorts the visible edges (inliers,
// then score, then nearer) and drops an edge whose pixel an earlier one's ellipse (half-axes
// selectionBorder along the edge, selectionNormalRadius across it) covers.
// Owned by one tracker and used on its thread only; the samples themselves are the map's,
// shared, and their per-frame fields are written here.
class EdgeVisibility {
 public:
  static constexpr std::size_t kMaxSelectedEdges = 400;
  static constexpr float kPoseChangeThreshold = 0.1f;
  static constexpr float kRendererDepthTolerance = 0.03f;
  static constexpr float kRendererGradThreshold = 0.05f;

  explicit EdgeVisibility(std::shared_ptr<EdgeModel> model);

  // |v_last - v| / (|v| + 1e-6) + |w_last - w| over the two poses' logarithms (v translation
  // part, w rotation vector), in single precision.
  static float poseChangeMeasure(const TooN::SE3<float>& last, const TooN::SE3<float>& pose);

  // Takes the camera and image size, (re-)allocates the occupancy image and picks the source:
  // a network that can predict, else a table that can look up, else the renderer (created
  // unless one was already initialised; the next renderVisibility initialises it again).
  void setup(int imageWidth, int imageHeight, const CameraModel_<float>& camera);
  // Runs the pose-change test, then, on the renderer path only, renders at the pose (after
  // initialising the renderer when needed) and records the pose.
  void renderVisibility(const TooN::SE3<float>& pose);
  // While the gate is open: fills visibilityBits from the source and sets every edge's
  // isVisible to its bit and, when set, to its projection at the pose; without a source (or
  // with a renderer that could not be initialised) isVisible is the projection alone.
  void updateVisibility(const TooN::SE3<float>& pose);
  // While the gate is open: selects visible edges into selectedEdges. The occupancy image
  // follows `camera` (re-allocated when its size changed); marks outside it are skipped.
  void selectTrackingEdges();
  void invalidateRenderer() { rendererInitialized = false; }
  // Registers the model's edges once for the target: one segment p -/+ 0.01 radius x
  // direction per sample, and the mesh as an identity.
  void registerStatistics(InternalStats::StatsCollection& stats, const std::string& targetId) const;

  // The edges bit i of visibilityBits belongs to: the renderer's score order on the
  // renderer path, else the model's own order.
  const std::vector<std::shared_ptr<EdgeTrackingPoint>>& bitOrder() const;

  std::shared_ptr<EdgeModel> model;
  CameraModel_<float> camera;  // the tracker replaces it every frame
  int imageWidth = 0;
  int imageHeight = 0;
  std::vector<std::shared_ptr<EdgeTrackingPoint>> selectedEdges;
  int selectionBorder = 5;
  int selectionNormalRadius = 2;
  // (occupancyWidth + 2 selectionBorder) x (occupancyHeight + 2 selectionBorder) bytes.
  std::vector<unsigned char> occupancyImage;
  int occupancyWidth = 0;
  int occupancyHeight = 0;
  std::shared_ptr<EdgeModelRenderer> renderer;
  bool rendererInitialized = false;
  bool useVisibilityNet = false;
  bool useVisibilityLut = false;
  std::vector<bool> visibilityBits;
  TooN::SE3<float> lastVisibilityPose;
  bool poseChangedEnough = false;

 private:
  void allocateOccupancy(int width, int height);

  std::vector<std::shared_ptr<EdgeTrackingPoint>> renderOrder_;  // by score, highest first
  std::map<int, Layer<bool>> masks_;                             // the renderer's ignore masks
  // The selection's sort key of one visible edge (inlier, score, depth and its position in
  // the model's list, packed so that the smaller key goes first) and its pixel.
  struct SelectionKey {
    unsigned __int128 order;
    float x;
    float y;
    uint32_t index() const { return static_cast<uint32_t>(order); }
  };
  static SelectionKey selectionKey(bool inlier, float score, float depth, uint32_t index,
                                   float x, float y);
  std::vector<SelectionKey> candidates_;  // reused across frames
  bool reportedUnusableRenderer_ = false;
};

}  // namespace velmar
