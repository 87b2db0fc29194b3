/*
 * Sorts map points into a cubic voxel grid, merges near-duplicates, and keeps point ownership and
 * candidate positions consistent while planes are detected. Grid cells hold indices into the
 * context's point list, and a point's owner is a position in its candidate list, or -1 when free.
 * Whatever reorders either list must therefore rewrite those numbers, as clusterPoints does for
 * points and removeDeadCandidates does for candidates. Free points are what buildSamplingRegions
 * gathers into overlapping boxes and what absorbHullPoints adds to a candidate. The two rotation
 * helpers at the end turn a candidate's axes to follow its normal.
 */
#include "engine/reconstruction/point_cloud.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/reconstruction/plane_detection_records.h"

namespace velmar {

namespace recon {

// The source list starts with one index and grows when clusterPoints merges other points into this
// one, so it records which input points the survivor stands for.
Point3dProps::Point3dProps(float x, float y, float z, int32_t id, int32_t sourceIndex,
                           int32_t keyFrameCount, float parallax)
    : position(x, y, z),
      id(id),
      sources{sourceIndex},
      keyFrameCount(keyFrameCount),
      parallax(parallax) {}

}  // namespace recon

// Drops all former contents: the cells come back empty and have to be filled again by the caller.
// A negative cell count becomes 0, and a scale that is not positive gives cell size 0 instead of a
// division by zero.
void VoxelGrid::reset(int32_t cellsPerAxis, const Eigen::Vector3f& minimumCorner,
                      float unitsToCells) {
  resolution = std::max(cellsPerAxis, 0);
  origin = minimumCorner;
  cellsPerUnit = unitsToCells;
  cellSize = unitsToCells > 0.0f ? 1.0f / unitsToCells : 0.0f;
  cells.assign(cellCount(), {});
  cellMeanDensity.assign(cellCount(), 0.0f);
  occupancy.assign(cellCount(), 0);
}

namespace {

// Positions outside the grid land in its border cells. With resolution 30 and 14.5 cells per unit,
// an offset of 0.5 scales to 7.25 and gives cell 7, while an offset of 3 scales to 43.5 and gives
// cell 29.
int cellOnAxis(float coordinate, float origin, float cellsPerUnit, int resolution) {
  const float scaled = (coordinate - origin) * cellsPerUnit;
  // Non-finite values never reach the conversion to int.
  if (!std::isfinite(scaled) || scaled < 1.0f) return 0;
  // Compared as float before the cast, because converting a float too large for int is undefined.
  if (scaled >= static_cast<float>(resolution - 1)) return std::max(resolution - 1, 0);
  return static_cast<int>(scaled);
}

}  // namespace

Eigen::Vector3i cellOf(const VoxelGrid& grid, const Eigen::Vector3f& position) {
  if (grid.resolution <= 0) return Eigen::Vector3i::Zero();
  return {cellOnAxis(position.x(), grid.origin.x(), grid.cellsPerUnit, grid.resolution),
          cellOnAxis(position.y(), grid.origin.y(), grid.cellsPerUnit, grid.resolution),
          cellOnAxis(position.z(), grid.origin.z(), grid.cellsPerUnit, grid.resolution)};
}

// Counts the points, not the cells, at Chebyshev distance exactly d from the cell, clipped to the
// grid. The faces are split so that no edge or corner cell counts twice: for d = 1 away from the
// border, the x faces give 18 cells, the y faces 6 and the z faces 2, together the 26 neighbours.
int64_t countShell(const VoxelGrid& grid, const Eigen::Vector3i& cell, int d) {
  const int n = grid.resolution;
  if (n <= 0 || grid.cells.size() != grid.cellCount()) return 0;
  const auto inside = [n](int v) { return v >= 0 && v < n; };
  const auto cellSize = [&grid](int x, int y, int z) {
    return static_cast<int64_t>(grid.cells[grid.linearIndex({x, y, z})].size());
  };
  const int x = cell.x();
  const int y = cell.y();
  const int z = cell.z();
  if (d <= 0) return inside(x) && inside(y) && inside(z) ? cellSize(x, y, z) : 0;
  const auto low = [](int v, int r) { return std::max(v - r, 0); };
  const auto high = [n](int v, int r) { return std::min(v + r, n - 1); };
  int64_t count = 0;
  // The two x faces, whole.
  for (int fx : {x - d, x + d}) {
    if (!inside(fx)) continue;
    for (int cy = low(y, d); cy <= high(y, d); ++cy) {
      for (int cz = low(z, d); cz <= high(z, d); ++cz) count += cellSize(fx, cy, cz);
    }
  }
  // The two y faces without the x faces' cells.
  for (int fy : {y - d, y + d}) {
    if (!inside(fy)) continue;
    for (int cz = low(z, d); cz <= high(z, d); ++cz) {
      for (int cx = low(x, d - 1); cx <= high(x, d - 1); ++cx) count += cellSize(cx, fy, cz);
    }
  }
  // The two z faces without the x and y faces' cells.
  for (int fz : {z - d, z + d}) {
    if (!inside(fz)) continue;
    for (int cx = low(x, d - 1); cx <= high(x, d - 1); ++cx) {
      for (int cy = low(y, d - 1); cy <= high(y, d - 1); ++cy) count += cellSize(cx, cy, fz);
    }
  }
  return count;
}

int32_t countCellsAtLeast(const std::vector<uint8_t>& occupancy, uint8_t value) {
  return static_cast<int32_t>(
      std::count_if(occupancy.begin(), occupancy.end(), [value](uint8_t v) { return v >= value; }));
}

// Values outside the range clamp to the end values, and y1 may be below y0. For example, x = 3
// between 2 and 4 with outputs 1 and 2 gives t = 0.5 and returns 1.5. When x0 equals x1 the ramp
// becomes a step, with x0 itself on the y1 side.
double ramp(double x, double x0, double x1, double y0, double y1) {
  double t;
  if (x1 == x0) {
    t = x < x0 ? 0.0 : 1.0;
  } else {
    t = std::clamp((x - x0) / (x1 - x0), 0.0, 1.0);
  }
  return t * (y1 - y0) + y0;
}

// Merges greedily in cell order, so the result depends on that order. Points are renumbered at the
// end, so neighbour lists and inlier indices made before the call no longer match the points.
void clusterPoints(PlaneDetectionContext& context, double threshold) {
  std::vector<recon::Point3dProps>& points = context.points;
  const NeighbourLists& neighbours = context.neighbours;
  const double limit = threshold * threshold;
  // Without one neighbour list per point nothing is merged, but the compaction below still runs.
  if (neighbours.size() == points.size()) {
    const std::size_t entries = std::min<std::size_t>(4, static_cast<std::size_t>(neighbours.k));
    for (const std::vector<int32_t>& cell : context.grid.cells) {
      for (int32_t p : cell) {
        if (points[p].id < 0) continue;
        const std::span<const Neighbour> list = neighbours.of(static_cast<std::size_t>(p));
        for (std::size_t e = 0; e < entries; ++e) {
          const Neighbour& entry = list[e];
          if (!(limit > entry.squaredDistance) || entry.index < 0 || points[entry.index].id < 0) {
            continue;
          }
          recon::Point3dProps& self = points[p];
          recon::Point3dProps& other = points[entry.index];
          // The larger parallax survives and keeps its own position, taking over the other's
          // sources; on a tie the current point wins. With parallax 3 here and 5 at the neighbour,
          // this point dies, so its remaining entries must not be visited.
          if (other.parallax > self.parallax) {
            other.sources.insert(other.sources.end(), self.sources.begin(), self.sources.end());
            self.id = -1;
            break;
          }
          self.sources.insert(self.sources.end(), other.sources.begin(), other.sources.end());
          other.id = -1;
        }
      }
    }
  }
  // Compaction in cell order: only points listed in a cell survive.
  std::vector<recon::Point3dProps> kept;
  kept.reserve(points.size());
  for (std::vector<int32_t>& cell : context.grid.cells) {
    std::size_t write = 0;
    for (int32_t p : cell) {
      if (points[p].id < 0) continue;
      const auto id = static_cast<int32_t>(kept.size());
      // The new id is set before the move so that it travels with the point; afterwards each
      // point's id equals its position in the list.
      points[p].id = id;
      kept.push_back(std::move(points[p]));
      cell[write++] = id;
    }
    cell.resize(write);
  }
  points = std::move(kept);
}

// Frees what the candidate held before, then takes its unowned inliers. Points owned by other
// candidates are left alone, so the result can be smaller than the inlier count.
int32_t claimPoints(PlaneDetectionContext& context, int32_t position) {
  std::vector<recon::Point3dProps>& points = context.points;
  for (recon::Point3dProps& point : points) {
    if (point.owner == position) point.owner = -1;
  }
  int32_t claimed = 0;
  for (int32_t index : context.candidates[position].inliers) {
    if (points[index].owner == -1) {
      points[index].owner = position;
      ++claimed;
    }
  }
  return claimed;
}

// Earlier candidates choose first among free points. Owners are not cleared beforehand, so a point
// held by a later candidate stays out of reach of an earlier one during this pass.
void rebuildOwnership(PlaneDetectionContext& context) {
  for (std::size_t c = 0; c < context.candidates.size(); ++c) {
    if (context.candidates[c].quality > 0.0) claimPoints(context, static_cast<int32_t>(c));
  }
}

// The candidate stays in the list with quality 0, which keeps the positions of the others valid
// until removeDeadCandidates erases it. The inliers are needed to find the owned points, so they
// are cleared last.
void releaseCandidate(PlaneDetectionContext& context, int32_t position) {
  PlaneCandidate& candidate = context.candidates[position];
  candidate.quality = 0.0;
  for (int32_t index : candidate.inliers) {
    if (context.points[index].owner == position) context.points[index].owner = -1;
  }
  candidate.inliers.clear();
  candidate.outliers.clear();
}

// Qualities 0.8, 0 and 0.5 leave two candidates: the third moves to position 1, its points' owner
// changes from 2 to 1, and 1 is returned. Owners are renumbered through the inlier lists, so an
// owned point has to be listed by its owner.
int32_t removeDeadCandidates(PlaneDetectionContext& context) {
  std::vector<PlaneCandidate>& candidates = context.candidates;
  std::vector<recon::Point3dProps>& points = context.points;
  int32_t next = 0;
  int32_t erased = 0;
  for (std::size_t old = 0; old < candidates.size(); ++old) {
    PlaneCandidate& candidate = candidates[old];
    const auto oldPosition = static_cast<int32_t>(old);
    if (candidate.quality == 0.0) {
      for (int32_t index : candidate.inliers) {
        if (points[index].owner == oldPosition) points[index].owner = -1;
      }
      ++erased;
      continue;
    }
    for (int32_t index : candidate.inliers) {
      // The new position is never above the old one, so a rewritten owner cannot be mistaken for a
      // candidate still to be visited.
      if (points[index].owner == oldPosition) points[index].owner = next;
    }
    candidate.index = next;
    if (static_cast<std::size_t>(next) != old) candidates[next] = std::move(candidate);
    ++next;
  }
  candidates.erase(candidates.begin() + next, candidates.end());
  for (recon::Point3dProps& point : points) {
    if (point.owner >= next) point.owner = -1;
  }
  return erased;
}

// Appends free points that lie near the plane and whose foot on it falls inside the hull. The
// normal must have unit length for g to be a distance. Ownership is not changed here; the new
// inliers stay unowned until claimPoints runs.
bool absorbHullPoints(PlaneCandidate& candidate, PlaneDetectionContext& context) {
  const std::vector<recon::Point3dProps>& points = context.points;
  std::vector<uint8_t> listed(points.size(), 0);
  for (int32_t index : candidate.inliers) listed[index] = 1;
  const Eigen::Vector3f center = candidate.center;
  const Eigen::Vector3f normal = candidate.normal;
  const double limit = candidate.inlierDistance;
  bool appended = false;
  for (std::size_t p = 0; p < points.size(); ++p) {
    if (points[p].owner != -1 || listed[p]) continue;
    const float g = (points[p].position - center).dot(normal);
    const Eigen::Vector3f foot = points[p].position - g * normal;
    if (limit > std::fabs(g) &&
        insideHull(candidate.hullPoints, foot, 0.01f, &candidate.hullCenter)) {
      candidate.inliers.push_back(static_cast<int32_t>(p));
      listed[p] = 1;
      appended = true;
    }
  }
  return appended;
}

int32_t buildSamplingRegions(PlaneDetectionContext& context, float regionSize, double enlargement) {
  context.regions.clear();
  const VoxelGrid& grid = context.grid;
  const float a = regionSize;
  // Written as a negation so that NaN is refused too; a size that is not positive would keep the
  // loops from advancing.
  if (!(a > 0.0f) || !std::isfinite(a) || grid.cells.size() != grid.cellCount() ||
      grid.cellMeanDensity.size() != grid.cellCount()) {
    return 0;
  }
  const Eigen::Vector3f& lowCorner = context.boxMin;
  const Eigen::Vector3f& highCorner = context.boxMax;
  const std::vector<recon::Point3dProps>& points = context.points;
  std::vector<int32_t> members;
  for (float z = lowCorner.z(); z < highCorner.z(); z += a) {
    for (float y = lowCorner.y(); y < highCorner.y(); y += a) {
      for (float x = lowCorner.x(); x < highCorner.x(); x += a) {
        const Eigen::Vector3f cubeLow(x, y, z);
        const Eigen::Vector3f cubeHigh(x + a, y + a, z + a);
        const Eigen::Vector3i first = cellOf(grid, cubeLow);
        const Eigen::Vector3i last = cellOf(grid, cubeHigh);
        float largest = 0.0f;
        for (int cz = first.z(); cz <= last.z(); ++cz) {
          for (int cy = first.y(); cy <= last.y(); ++cy) {
            for (int cx = first.x(); cx <= last.x(); ++cx) {
              largest = std::max(largest, grid.cellMeanDensity[grid.linearIndex({cx, cy, cz})]);
            }
          }
        }
        // The margin follows the largest mean density distance among the cells the cube touches.
        // With 0.02, a threshold scale of 1 and an enlargement of 2, w is 0.04, so a cube from 0
        // to 0.5 collects points from -0.04 to 0.54. Neighbouring regions can therefore share
        // points.
        const auto w =
            static_cast<float>(largest * static_cast<double>(context.thresholdScale) * enlargement);
        const Eigen::Vector3f low = cubeLow - Eigen::Vector3f::Constant(w);
        const Eigen::Vector3f high = cubeHigh + Eigen::Vector3f::Constant(w);
        const Eigen::Vector3i lowCell = cellOf(grid, low);
        const Eigen::Vector3i highCell = cellOf(grid, high);
        members.clear();
        for (int cz = lowCell.z(); cz <= highCell.z(); ++cz) {
          for (int cy = lowCell.y(); cy <= highCell.y(); ++cy) {
            for (int cx = lowCell.x(); cx <= highCell.x(); ++cx) {
              for (int32_t index : grid.cells[grid.linearIndex({cx, cy, cz})]) {
                const recon::Point3dProps& point = points[index];
                if (point.owner != -1) continue;
                const Eigen::Vector3f& p = point.position;
                // The cells only narrow the search, since they can reach beyond the box.
                if ((p.array() >= low.array()).all() && (p.array() <= high.array()).all()) {
                  members.push_back(index);
                }
              }
            }
          }
        }
        if (members.size() >= 21) context.regions.push_back({members, 0});
        if (!(x + a > x)) break;  // a step lost in the coordinate's rounding
      }
      if (!(y + a > y)) break;
    }
    if (!(z + a > z)) break;
  }
  return static_cast<int32_t>(context.regions.size());
}

// Builds two orthonormal frames that share the rotation axis and maps one onto the other; the
// inputs need not have unit length. For u = x and v = y the axis is z and the result is a quarter
// turn about it. Parallel, opposite or zero vectors have no usable axis and give the identity, so
// opposite vectors are not turned onto each other.
Eigen::Matrix3d rotationBetween(const Eigen::Vector3f& u, const Eigen::Vector3f& v) {
  const Eigen::Vector3d ud = u.cast<double>();
  const Eigen::Vector3d vd = v.cast<double>();
  Eigen::Vector3d axis = ud.cross(vd);
  if (axis.squaredNorm() == 0.0) return Eigen::Matrix3d::Identity();
  axis.normalize();
  const Eigen::Vector3d uHat = ud / ud.norm();
  const Eigen::Vector3d vHat = vd / vd.norm();
  Eigen::Matrix3d from;
  Eigen::Matrix3d to;
  from << uHat, axis, uHat.cross(axis);
  to << vHat, axis, vHat.cross(axis);
  return to * from.transpose();
}

// Returns the sine of the angle, for unit vectors, when it is too small to act on, leaving the
// candidate untouched; otherwise returns the length of the rotated z axis before it is normalised.
float realignAxes(PlaneCandidate& candidate) {
  const float s = candidate.axisZ.cross(candidate.normal).norm();
  if (s < 2.384185791015625e-07f) return s;
  // Flipping the normal to the z axis's side keeps the turn at 90 degrees or less.
  if (candidate.axisZ.dot(candidate.normal) < 0.0f) candidate.normal = -candidate.normal;
  const Eigen::Matrix3d rotation = rotationBetween(candidate.axisZ, candidate.normal);
  candidate.axisX = (rotation * candidate.axisX.cast<double>()).cast<float>();
  candidate.axisY = (rotation * candidate.axisY.cast<double>()).cast<float>();
  candidate.axisZ = (rotation * candidate.axisZ.cast<double>()).cast<float>();
  const float lengthZ = candidate.axisZ.norm();
  candidate.axisX.normalize();
  candidate.axisY.normalize();
  candidate.axisZ.normalize();
  return lengthZ;
}

}  // namespace velmar
