#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmar {

// One entry of a neighbour list: the squared distance to a neighbour and its index.
struct Neighbour {
  float squaredDistance = 0.0f;
  int32_t index = -1;
};

// Distance of a missing neighbour entry (the largest finite float); its index is -1.
inline constexpr float kNoNeighbourDistance = 3.4028235e+38f;

// Leaf words keep a point index in their low 28 bits, so a forest holds at most this many.
inline constexpr std::size_t kMaxForestPoints = std::size_t{1} << 28;

// k neighbours of every point in one flat list: point i's entries are [i k, (i + 1) k),
// ascending by squared distance, then index, padded with (kNoNeighbourDistance, -1).
struct NeighbourLists {
  int32_t k = 0;
  std::vector<Neighbour> entries;

  std::size_t size() const { return k > 0 ? entries.size() / static_cast<std::size_t>(k) : 0; }
  std::span<const Neighbour> of(std::size_t point) const {
    return {entries.data() + point * static_cast<std::size_t>(k), static_cast<std::size_t>(k)};
  }
};

// A forest of randomised four-way clustering trees over a point list, all trees in one flat
// int32 array. The array starts with one root offset per tree (so nodes[0] = the tree count
// for a non-empty forest); an internal node is 4 centre indices and 4 child offsets (-1: no
// child); a leaf of n points (1 to 8) is ((n - 1) << 28) | kLeafFlag | first index, followed by
// the other n - 1 indices. Each tree comes from its own uniform shuffle of the indices drawn
// from engineRandomEngine(). Built and read by one thread.
struct NeighbourForest {
  static constexpr int32_t kBranching = 4;
  static constexpr int32_t kLeafSize = 8;
  static constexpr uint32_t kLeafFlag = 0x80000000u;
  static constexpr int32_t kLeafCountShift = 28;
  static constexpr uint32_t kIndexMask = (1u << 28) - 1u;

  int32_t trees = 0;
  std::size_t pointCount = 0;
  std::vector<int32_t> nodes;
};

// Builds `trees` trees over `points`. Refuses (false, empty forest, an error logged) more than
// kMaxForestPoints points; trees <= 0 or no points give an empty forest and true.
bool buildForest(std::span<const Eigen::Vector3f> points, int trees, NeighbourForest& forest);

// The approximate k nearest neighbours of every point of the list the forest was built over:
// one root-to-leaf descent per tree, without backtracking. A point never lists itself; a tree
// that yields nothing adds nothing. k <= 0 gives empty lists; a forest without trees gives k
// padding entries per point; a forest built over another list gives no lists.
void queryForest(const NeighbourForest& forest, std::span<const Eigen::Vector3f> points, int k,
                 NeighbourLists& lists);

// Builds the forest and answers the k-nearest query for every point (no lists when refused).
NeighbourLists buildNeighbourForest(std::span<const Eigen::Vector3f> points, int k, int trees);

}  // namespace velmar
