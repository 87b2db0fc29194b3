#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/reconstruction/point_cloud.h"

namespace velmar {

// Cubic cells a little wider than a distance limit, named by a mix of their coordinates: every
// point closer to a point than the limit lies in that point's cell or in one of the 26 around
// it. Cells sharing a key only cost extra distance tests.
class CellKeys {
 public:
  explicit CellKeys(double limit) : cell_(limit * 1.001) {}

  // Integer coordinates of the cell of `p`.
  std::array<int64_t, 3> cellOf(const Eigen::Vector3f& p) const {
    constexpr double kLargest = 4503599627370496.0;  // 2^52: far points share the outer cells
    std::array<int64_t, 3> c{};
    for (int k = 0; k < 3; ++k) {
      c[k] = static_cast<int64_t>(std::clamp(std::floor(double(p[k]) / cell_), -kLargest, kLargest));
    }
    return c;
  }
  // Key of the cell `c`, moved by (dx, dy, dz) cells.
  static uint64_t keyOf(const std::array<int64_t, 3>& c, int dx = 0, int dy = 0, int dz = 0) {
    return (static_cast<uint64_t>(c[0] + dx) * 0x9E3779B97F4A7C15ull) ^
           (static_cast<uint64_t>(c[1] + dy) * 0xC2B2AE3D27D4EB4Full) ^
           (static_cast<uint64_t>(c[2] + dz) * 0x165667B19E3779F9ull);
  }
  uint64_t keyOf(const Eigen::Vector3f& p, int dx = 0, int dy = 0, int dz = 0) const {
    return keyOf(cellOf(p), dx, dy, dz);
  }

 private:
  double cell_;
};

// The listed working points in cells of CellKeys, for repeated "how many lie closer than the
// limit" questions. The distance test is the exact one of a scan over the list (a point listed
// twice counts twice). Unusable for a limit that is not a positive finite number.
class PointCells {
 public:
  PointCells(std::span<const recon::Point3dProps> points, std::span<const int32_t> indices,
             double limit)
      : keys_(limit), limitSquared_(limit * limit), usable_(std::isfinite(limit) && limit > 0.0) {
    if (!usable_) return;
    cells_.reserve(indices.size());
    for (int32_t index : indices) {
      const Eigen::Vector3f& p = points[index].position;
      cells_[keys_.keyOf(p)].push_back(p);
    }
  }

  bool usable() const { return usable_; }

  // Listed points p with double((p - q).squaredNorm()) < limit^2, counted up to `enough`.
  int countNear(const Eigen::Vector3f& q, int enough) const {
    int count = 0;
    uint64_t seen[27];
    int seenCount = 0;
    for (int dx = -1; dx <= 1; ++dx) {
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dz = -1; dz <= 1; ++dz) {
          const uint64_t key = keys_.keyOf(q, dx, dy, dz);
          // Colliding keys name one cell twice: count it once.
          if (std::find(seen, seen + seenCount, key) != seen + seenCount) continue;
          seen[seenCount++] = key;
          const auto found = cells_.find(key);
          if (found == cells_.end()) continue;
          for (const Eigen::Vector3f& p : found->second) {
            if (double((p - q).squaredNorm()) < limitSquared_ && ++count >= enough) return count;
          }
        }
      }
    }
    return count;
  }

 private:
  CellKeys keys_;
  double limitSquared_;
  bool usable_;
  std::unordered_map<uint64_t, std::vector<Eigen::Vector3f>> cells_;
};

}  // namespace velmar
