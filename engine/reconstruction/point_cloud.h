#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <cstdint>
#include <vector>

namespace velmar {

struct PlaneCandidate;
struct PlaneDetectionContext;

namespace recon {

// A point of some cloud seen through its coordinates and its id; an id below 0 marks a point
// that is no longer part of the cloud.
template <typename T, typename I>
class PointWrapper {
 public:
  virtual const T* positionData() const = 0;
  virtual I* idData() = 0;
  virtual bool isValid() const = 0;
  virtual ~PointWrapper() = default;
};

// One working point of plane detection, built from one map point (more after clustering).
// `owner` is the position of the owning candidate in the run's candidate list (-1: none); it is
// the only record of ownership, a candidate's inlier list may hold points it does not own.
class Point3dProps final : public PointWrapper<float, int> {
 public:
  Point3dProps(float x, float y, float z, int32_t id, int32_t sourceIndex, int32_t keyFrameCount,
               float parallax);
  Point3dProps(const Point3dProps&) = default;
  Point3dProps(Point3dProps&&) noexcept = default;
  Point3dProps& operator=(const Point3dProps&) = default;
  Point3dProps& operator=(Point3dProps&&) noexcept = default;

  const float* positionData() const override { return position.data(); }
  int* idData() override { return &id; }
  bool isValid() const override { return id >= 0; }

  Eigen::Vector3f position;      // map coordinates
  int32_t owner = -1;            // candidate position, -1 when unowned
  int32_t id = -1;               // position in the working list; -1 once clustered away
  std::vector<int32_t> sources;  // indices of the input points this point stands for
  float densityDistance = 0.0f;
  float scaledDensity = 0.0f;
  int32_t keyFrameCount = 0;
  float parallax = 0.0f;
};

}  // namespace recon

// The run's voxel grid over the extent box: `resolution` cells per axis, cell strides
// (1, resolution, resolution^2), one working-point index list per cell (empty when the cell is
// empty), the mean density distance of each cell's points and a byte of coverage per cell
// (0 empty, 1 holds a working point, 2 holds an inlier of a plane).
struct VoxelGrid {
  static constexpr int32_t kResolution = 30;

  int32_t resolution = kResolution;
  Eigen::Vector3f origin = Eigen::Vector3f::Zero();  // minimum corner of the box
  float cellsPerUnit = 0.0f;
  float cellSize = 0.0f;
  std::vector<std::vector<int32_t>> cells;
  std::vector<float> cellMeanDensity;
  std::vector<uint8_t> occupancy;

  // Empties the grid and sizes it for `resolution` cells per axis.
  void reset(int32_t cellsPerAxis, const Eigen::Vector3f& minimumCorner, float unitsToCells);
  std::size_t cellCount() const {
    return static_cast<std::size_t>(resolution) * resolution * resolution;
  }
  int32_t linearIndex(const Eigen::Vector3i& cell) const {
    return cell.x() + cell.y() * resolution + cell.z() * resolution * resolution;
  }
};

// A sampling region of the hypothesis search: the working points it holds and their count
// (filled by the search when it refreshes the regions).
struct SamplingRegion {
  std::vector<int32_t> points;
  int32_t count = 0;
};

// Cell of a position: per axis trunc((coordinate - origin) x cellsPerUnit) clamped to
// [0, resolution - 1]; a non-finite value gives 0 on its axis; resolution 0 gives (0, 0, 0).
Eigen::Vector3i cellOf(const VoxelGrid& grid, const Eigen::Vector3f& position);

// Number of points in the cells at Chebyshev distance d from `cell` (d = 0: the cell itself),
// each cell counted once, cells outside the grid skipped.
int64_t countShell(const VoxelGrid& grid, const Eigen::Vector3i& cell, int d);

// Number of cells whose byte is at least `value`.
int32_t countCellsAtLeast(const std::vector<uint8_t>& occupancy, uint8_t value);

// clamp((x - x0) / (x1 - x0), 0, 1) x (y1 - y0) + y0; with x1 = x0 a step at x0.
double ramp(double x, double x0, double x1, double y0, double y1);

// Merges working points closer than `threshold` along their first four neighbour entries (the
// one with the larger parallax keeps both source lists), then compacts the list in cell order:
// ids become list positions, cell lists are rewritten, points in no cell are dropped. The
// neighbour lists keep the old numbering.
void clusterPoints(PlaneDetectionContext& context, double threshold);

// Ownership by candidate position. claimPoints: the candidate's points become unowned, then its
// unowned inliers become its own; returns how many it claimed.
int32_t claimPoints(PlaneDetectionContext& context, int32_t position);
// Every candidate with a positive quality, in list order, claims its points.
void rebuildOwnership(PlaneDetectionContext& context);
// Quality 0, owned inliers unowned, inliers and first outliers emptied.
void releaseCandidate(PlaneDetectionContext& context, int32_t position);
// Erases candidates of quality 0 and renumbers the others' owned points and indices; owners at
// or beyond the new count become -1. Returns the number erased.
int32_t removeDeadCandidates(PlaneDetectionContext& context);
// Appends to the inliers every unowned point whose foot point lies inside the candidate's hull
// (shrink 0.01 toward hullCenter) and whose plane distance is strictly below inlierDistance;
// owners are not changed. True when a point was appended.
bool absorbHullPoints(PlaneCandidate& candidate, PlaneDetectionContext& context);

// Tiles the box with cubes of `regionSize`, enlarges each by (largest cell mean density in
// it) x threshold scale x `enlargement` and keeps those holding at least 21 unowned points.
// Returns the number of regions; a size that is not positive and finite gives none.
int32_t buildSamplingRegions(PlaneDetectionContext& context, float regionSize, double enlargement);

// Turns the candidate's axes with its changed normal (the normal flipped to keep axisZ's side).
// Returns |axisZ x normal| when below 2^-22 (nothing changed), else axisZ's length before
// normalisation.
float realignAxes(PlaneCandidate& candidate);

// The rotation about u x v that turns direction u into v; the identity for parallel and for
// opposite directions.
Eigen::Matrix3d rotationBetween(const Eigen::Vector3f& u, const Eigen::Vector3f& v);

}  // namespace velmar
