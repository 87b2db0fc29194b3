#include "engine/reconstruction/neighbour_forest.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "engine/foundation/compute/random_engine.h"
#include "engine/foundation/logging/logging.h"

namespace velmar {

namespace {

// A node still to be written: its points order[begin, end) and the array slot that receives
// its offset (a root slot or a parent's child slot).
struct PendingNode {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t slot = 0;
};

// Writes one tree over `order` (a shuffled index list, regrouped in place). Nodes are laid out
// depth first with children in centre order, as a recursive split would; the explicit stack
// keeps deep trees (many coincident points) off the call stack.
void buildTree(std::span<const Eigen::Vector3f> points, std::vector<uint32_t>& order,
               std::size_t rootSlot, std::vector<int32_t>& nodes, std::vector<uint32_t>& scratch,
               std::vector<uint8_t>& childOf, std::vector<PendingNode>& stack) {
  constexpr int kBranching = NeighbourForest::kBranching;
  stack.clear();
  stack.push_back({0, order.size(), rootSlot});
  while (!stack.empty()) {
    const PendingNode node = stack.back();
    stack.pop_back();
    const std::size_t offset = nodes.size();
    nodes[node.slot] = static_cast<int32_t>(offset);
    const std::size_t count = node.end - node.begin;
    if (count <= static_cast<std::size_t>(NeighbourForest::kLeafSize)) {
      const uint32_t head = (static_cast<uint32_t>(count - 1) << NeighbourForest::kLeafCountShift) |
                            NeighbourForest::kLeafFlag | order[node.begin];
      nodes.push_back(static_cast<int32_t>(head));
      for (std::size_t i = node.begin + 1; i < node.end; ++i) {
        nodes.push_back(static_cast<int32_t>(order[i]));
      }
      continue;
    }
    std::array<Eigen::Vector3f, kBranching> centres;
    for (int c = 0; c < kBranching; ++c) {
      nodes.push_back(static_cast<int32_t>(order[node.begin + c]));
      centres[c] = points[order[node.begin + c]];
    }
    nodes.resize(offset + 2 * kBranching, -1);
    // Each remaining point joins its nearest centre (the earlier one on ties); a counting sort
    // regroups them by child and keeps their order within a child.
    const std::size_t first = node.begin + kBranching;
    std::array<std::size_t, kBranching + 1> start{};
    for (std::size_t i = first; i < node.end; ++i) {
      const Eigen::Vector3f& p = points[order[i]];
      int nearest = 0;
      float nearestDistance = (p - centres[0]).squaredNorm();
      for (int c = 1; c < kBranching; ++c) {
        const float d = (p - centres[c]).squaredNorm();
        if (d < nearestDistance) {
          nearestDistance = d;
          nearest = c;
        }
      }
      childOf[i - first] = static_cast<uint8_t>(nearest);
      ++start[nearest + 1];
    }
    for (int c = 0; c < kBranching; ++c) start[c + 1] += start[c];
    std::array<std::size_t, kBranching> fill{};
    for (int c = 0; c < kBranching; ++c) fill[c] = start[c];
    for (std::size_t i = first; i < node.end; ++i) scratch[fill[childOf[i - first]]++] = order[i];
    std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(node.end - first),
              order.begin() + static_cast<std::ptrdiff_t>(first));
    for (int c = kBranching - 1; c >= 0; --c) {
      if (start[c + 1] > start[c]) {
        stack.push_back({first + start[c], first + start[c + 1], offset + kBranching + c});
      }
    }
  }
}

}  // namespace

bool buildForest(std::span<const Eigen::Vector3f> points, int trees, NeighbourForest& forest) {
  forest.trees = 0;
  forest.pointCount = 0;
  forest.nodes.clear();
  if (points.size() > kMaxForestPoints) {
    logMessage(LogLevel::Error, LogCategory::Reconstruction,
               "neighbour forest: %zu points exceed the limit of %zu", points.size(),
               kMaxForestPoints);
    return false;
  }
  forest.pointCount = points.size();
  if (trees <= 0 || points.empty()) return true;
  forest.trees = trees;
  forest.nodes.assign(static_cast<std::size_t>(trees), -1);
  // Every internal node removes four points, so a tree never needs more than 3 words a point.
  forest.nodes.reserve(static_cast<std::size_t>(trees) * (3 * points.size() + 8));
  std::vector<uint32_t> order(points.size());
  std::vector<uint32_t> scratch(points.size());
  std::vector<uint8_t> childOf(points.size());
  std::vector<PendingNode> stack;
  EngineRandomEngine& random = engineRandomEngine();
  for (int t = 0; t < trees; ++t) {
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), random);
    buildTree(points, order, static_cast<std::size_t>(t), forest.nodes, scratch, childOf, stack);
  }
  return true;
}

void queryForest(const NeighbourForest& forest, std::span<const Eigen::Vector3f> points, int k,
                 NeighbourLists& lists) {
  lists.k = 0;
  lists.entries.clear();
  if (k <= 0 || points.size() != forest.pointCount) return;
  lists.k = k;
  const std::size_t width = static_cast<std::size_t>(k);
  lists.entries.assign(points.size() * width, Neighbour{kNoNeighbourDistance, -1});
  if (forest.trees <= 0) return;

  constexpr int kBranching = NeighbourForest::kBranching;
  // The k best distinct entries met so far, ascending by distance, then index. A point met
  // twice comes back with the same distance (the same two coordinates), so an index already
  // held is skipped; one pushed out before can no longer get in.
  std::vector<Neighbour> best(width);
  const auto before = [](const Neighbour& a, const Neighbour& b) {
    return a.squaredDistance < b.squaredDistance ||
           (a.squaredDistance == b.squaredDistance && a.index < b.index);
  };
  std::size_t held = 0;
  const auto offer = [&](float d, int32_t index) {
    const Neighbour entry{d, index};
    if (held == width && !before(entry, best[width - 1])) return;
    for (std::size_t i = 0; i < held; ++i) {
      if (best[i].index == index) return;
    }
    std::size_t slot = held < width ? held++ : width - 1;
    while (slot > 0 && before(entry, best[slot - 1])) {
      best[slot] = best[slot - 1];
      --slot;
    }
    best[slot] = entry;
  };
  const int32_t* nodes = forest.nodes.data();
  // Queries in the order the first tree holds the points: neighbouring queries walk the same
  // paths and meet the same points, which stay in the cache. Each list is the same in any order.
  std::vector<uint32_t> queries;
  queries.reserve(points.size());
  {
    std::vector<uint8_t> queued(points.size(), 0);
    const auto queue = [&](int32_t index) {
      if (index >= 0 && static_cast<std::size_t>(index) < points.size() && queued[index] == 0) {
        queued[index] = 1;
        queries.push_back(static_cast<uint32_t>(index));
      }
    };
    std::vector<int32_t> pending = {nodes[0]};
    while (!pending.empty()) {
      const int32_t offset = pending.back();
      pending.pop_back();
      if (offset < 0) continue;
      const auto word = static_cast<uint32_t>(nodes[offset]);
      if (word & NeighbourForest::kLeafFlag) {
        const int count = static_cast<int>((word >> NeighbourForest::kLeafCountShift) & 7u) + 1;
        queue(static_cast<int32_t>(word & NeighbourForest::kIndexMask));
        for (int i = 1; i < count; ++i) queue(nodes[offset + i]);
        continue;
      }
      for (int c = 0; c < kBranching; ++c) queue(nodes[offset + c]);
      for (int c = kBranching - 1; c >= 0; --c) pending.push_back(nodes[offset + kBranching + c]);
    }
    for (std::size_t q = 0; q < points.size(); ++q) queue(static_cast<int32_t>(q));
  }
  for (const uint32_t q : queries) {
    const Eigen::Vector3f query = points[q];
    const auto self = static_cast<int32_t>(q);
    held = 0;
    for (int t = 0; t < forest.trees; ++t) {
      float nearest = kNoNeighbourDistance;
      int32_t offset = nodes[t];
      while (offset >= 0) {
        const auto word = static_cast<uint32_t>(nodes[offset]);
        if (word & NeighbourForest::kLeafFlag) {
          const int count = static_cast<int>((word >> NeighbourForest::kLeafCountShift) & 7u) + 1;
          for (int i = 0; i < count; ++i) {
            const int32_t index = i == 0 ? static_cast<int32_t>(word & NeighbourForest::kIndexMask)
                                         : nodes[offset + i];
            if (index == self) continue;
            // A distance that is not finite (a non-finite coordinate) names no neighbour.
            const float d = (points[index] - query).squaredNorm();
            if (d <= kNoNeighbourDistance) offer(d, index);
          }
          break;
        }
        // The centre that is the query point decides the descent but is no candidate; else the
        // nearest centre (first on ties) decides it. The nearest other centre is a candidate
        // when it beats the best one met on this path.
        int descent = -1;
        int candidate = -1;
        float candidateDistance = 0.0f;
        for (int c = 0; c < kBranching; ++c) {
          const int32_t index = nodes[offset + c];
          if (index == self) {
            descent = c;
            continue;
          }
          const float d = (points[index] - query).squaredNorm();
          if (candidate < 0 || d < candidateDistance) {
            candidate = c;
            candidateDistance = d;
          }
        }
        if (descent < 0) descent = candidate;
        if (candidate >= 0 && candidateDistance < nearest) {
          nearest = candidateDistance;
          offer(candidateDistance, nodes[offset + candidate]);
        }
        offset = nodes[offset + kBranching + descent];
      }
    }
    std::copy(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(held),
              lists.entries.begin() + static_cast<std::ptrdiff_t>(q) * static_cast<std::ptrdiff_t>(width));
  }
}

NeighbourLists buildNeighbourForest(std::span<const Eigen::Vector3f> points, int k, int trees) {
  NeighbourForest forest;
  NeighbourLists lists;
  if (buildForest(points, trees, forest)) queryForest(forest, points, k, lists);
  return lists;
}

}  // namespace velmar
