#pragma once

#include <TooN/se3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/foundation/image/camera_model.h"
#include "engine/foundation/image/layer.h"
#include "engine/map/sd_tracking_point.h"
#include "sdk/core/types/rectangle.h"

namespace velmar {

class SlidingWindow;

// Bits of the flags argument of DescriptorMatcher::selectCandidates.
enum CandidateSelectionFlags : int {
  UseAllKeyFrames = 1,     // the window becomes every key frame of the map first
  TakeWindowPoints = 2,    // all window points plus the previous inliers, no budget
  LevelQuotas = 4,         // previous inliers plus window points under the coarse quota
  SkipViewAngleTest = 8,   // no view-angle test
  UpdateWindowPose = 32,   // the pose becomes the window's reference pose; the window updates
  SuppressCrowded = 64,    // crowded candidates removed; only together with LevelQuotas
};

// Chooses the map points a SLAM tracker looks for in the next frame and where: updates the
// points' tracking statistics, picks at most kCandidateBudget of them under per-level budgets,
// a coarse image grid and a view-angle test, paints a search mask around them and bounds them
// by a search rectangle. It compares no descriptors. Owned by one tracker and used on that
// tracker's thread only; the tracking points are shared with the window and the tracker.
class DescriptorMatcher {
 public:
  static constexpr int kCandidateBudget = 500;
  static constexpr int kGridCellsLongSide = 16;
  static constexpr int kLevels = 4;

  // `window` is not owned and must outlive the matcher. Without a private mask the matcher
  // also paints the process-wide shared tracking image.
  DescriptorMatcher(SlidingWindow* window, bool privateMask);
  DescriptorMatcher(const DescriptorMatcher&) = delete;
  DescriptorMatcher& operator=(const DescriptorMatcher&) = delete;

  // Copies the camera, rebuilds the grids when its size changed (a size of 0 leaves them)
  // and stores the image scale that sizes the mask radii.
  void setCameraModel(const CameraModel_<float>& camera, float imageScale);
  // The whole selection for camFromWorld; `flags` of CandidateSelectionFlags; `reset` starts
  // a new list and resets the window's points without a statistics step.
  void selectCandidates(const TooN::SE3<float>& camFromWorld, int flags, bool reset);

  // Appends the points of sceneLevel above 1 to `coarse`, the others to `fine`, in order.
  static void splitByPyramidLevel(const std::vector<std::shared_ptr<SDTrackingPoint>>& points,
                                  std::vector<std::shared_ptr<SDTrackingPoint>>& fine,
                                  std::vector<std::shared_ptr<SDTrackingPoint>>& coarse);

  const std::vector<std::shared_ptr<SDTrackingPoint>>& candidates() const { return candidates_; }
  const Image<unsigned char>& searchMask() const { return searchMask_; }
  const zentavio::sdk::Rectangle<int>& searchRect() const { return searchRect_; }
  float extentX() const { return extentX_; }
  float extentY() const { return extentY_; }
  float imageScale() const { return imageScale_; }
  int cellsX() const { return cellCounts_[0].width; }
  int cellsY() const { return cellCounts_[0].height; }
  float cellWidth() const { return cellWidth_; }
  float cellHeight() const { return cellHeight_; }
  uint16_t passStamp() const { return passStamp_; }
  // Stamp grid of the crowding pass (camera size).
  const Layer<uint16_t>& indexGrid() const { return indexGrid_; }
  // Counts how often the grids were rebuilt (tests watch for needless rebuilds).
  int gridRebuildCount() const { return gridRebuildCount_; }
  // Per-cell limit of the grid selection: ceil(budget / cell count).
  int cellLimit() const;
  // Level quotas of the grid selection (305, 76, 95, 24 for the budget of 500).
  static std::array<int, kLevels> levelQuotas();

  // Whether the point is seen from a direction close to one it was observed or last
  // referenced from (or, with a normal, from its front). A failure clears isInlier, found
  // and isVisible.
  static bool passesViewAngleTest(SDTrackingPoint& point, const TooN::Vector<3, float>& centre);
  // The map point still exists and the point projects into the camera (writes pixProjected).
  bool isUsable(SDTrackingPoint& point, const TooN::SE3<float>& camFromWorld) const;

  // Paints the mask and the rectangle for the current list (part of selectCandidates).
  void buildSearchMask();
  // Drops candidates whose pixel another kept candidate claimed in this pass (part of
  // selectCandidates with LevelQuotas | SuppressCrowded).
  void suppressCrowded();
  // Sets the stamp of the next crowding pass (tests reach the 16-bit wrap with it).
  void setPassStamp(uint16_t stamp) { passStamp_ = stamp; }
  // Replaces the list (tests drive buildSearchMask and suppressCrowded with it).
  void setCandidates(std::vector<std::shared_ptr<SDTrackingPoint>> points) {
    candidates_ = std::move(points);
  }

 private:
  void updateStatistics();
  void selectByQuota(const TooN::SE3<float>& camFromWorld, const TooN::Vector<3, float>& centre,
                     int flags, int keptCount, int coarseInliers);
  void selectByGrid(const TooN::SE3<float>& camFromWorld, const TooN::Vector<3, float>& centre,
                    int flags);

  CameraModel_<float> cameraModel_;
  float imageScale_ = 1.0f;
  bool privateMask_;
  SlidingWindow* window_;  // not owned
  std::vector<std::shared_ptr<SDTrackingPoint>> candidates_;
  uint16_t passStamp_ = 0;  // wraps without clearing indexGrid_
  Layer<uint16_t> indexGrid_;
  std::array<Layer<int>, kLevels> cellCounts_;
  float cellWidth_ = 0.0f;
  float cellHeight_ = 0.0f;
  Image<unsigned char> searchMask_;
  zentavio::sdk::Rectangle<int> searchRect_;
  float extentX_ = 0.0f;
  float extentY_ = 0.0f;
  int gridRebuildCount_ = 0;
  // Scratch reused across frames.
  std::vector<std::shared_ptr<SDTrackingPoint>> kept_;
  std::vector<std::shared_ptr<SDTrackingPoint>> others_;
  std::vector<std::shared_ptr<SDTrackingPoint>> fine_;
  std::vector<std::shared_ptr<SDTrackingPoint>> coarse_;
  std::vector<std::shared_ptr<SDTrackingPoint>> selected_;
  std::vector<const SDTrackingPoint*> windowIndex_;
  struct OrderKey {
    float key;        // candidate order: inlier + tracking score + 0.1 x initialised
    double strength;  // tie-break
    std::size_t index;  // into others_
  };
  std::vector<OrderKey> orderKeys_;
  std::vector<double> xs_;
  std::vector<double> ys_;
};

}  // namespace velmar
