#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/foundation/image/interest_point.h"
#include "engine/foundation/image/layer.h"
#include "engine/map/random_forest.h"

namespace velmar {

struct ZTCTargetModel;
struct ZTMTTarget;

// Descriptor bytes as forest words: four consecutive bytes per word, the first one most
// significant. Each of the `count` rows of `length` bytes gives length / 4 words (bytes
// beyond the last multiple of four are dropped).
std::vector<uint32_t> packDescriptorBytes(const unsigned char* bytes, std::size_t count,
                                          std::size_t length);
// Every row of a descriptor layer, in order, packed as above.
std::vector<uint32_t> packDescriptorRows(const Layer<unsigned char>& descriptors);

// The forest of an image-target dataset: its descriptor sets are the targets. Adds the
// filling from dataset content and the two queries of recognition (per-target votes, and
// correspondences accepted only where every tree agrees). Queries are const and may run on
// several threads; filling needs exclusive access (the dataset's owner serialises it).
class RandomForestZTMT : public RandomForest {
 public:
  static constexpr int32_t kRebuildLimit = 1000;
  // voteTargets never uses more trees than this.
  static constexpr unsigned kVoteTrees = 16;
  // findNearestStrict rejects a best distance above this, or best / second above the ratio.
  static constexpr uint32_t kStrictMaxDistance = 45;
  static constexpr float kStrictRatio = 0.7f;
  // Ratio of the plain search in matchTargets.
  static constexpr float kMatchRatio = 0.7f;

  RandomForestZTMT(int32_t descriptorWords, int32_t treeCount)
      : RandomForest(descriptorWords, treeCount, kRebuildLimit) {}

  // Replaces the store with the first 64 bytes of every descriptor row of every block, in
  // block and row order (16 words each). Blocks whose rows are shorter than 64 bytes add
  // nothing; the forest arrays are not touched.
  void rebuildDescriptorTable(const std::vector<ZTCTargetModel>& models);
  // Adds the target's descriptors as one set. Always true.
  bool trainTarget(const ZTMTTarget& target);
  // Adds one set for every target at or beyond the number of sets held. Always true.
  bool trainTargets(const std::vector<ZTMTTarget>& targets);

  // Votes per target for `count` query descriptors of `length` bytes, over at most 16 trees;
  // empty while the store is empty.
  std::vector<int32_t> voteTargets(const unsigned char* bytes, std::size_t count,
                                   std::size_t length) const;

  // Per-target votes and correspondences. A query descriptor counts only when every tree
  // that finds a stored descriptor finds the same one; it then adds a vote to the target
  // holding it and one entry to that target's lists: the target key point's and the query
  // key point's pixel positions (other fields at their defaults) and the smallest distance.
  // With useTargetForest each tree search is findNearestStrict, else findNearest with ratio
  // 0.7. `targets` are the dataset entries whose descriptors form the sets, in set order.
  std::vector<int32_t> matchTargets(const unsigned char* bytes, std::size_t count,
                                    std::size_t length,
                                    const std::vector<InterestPoint>& queryPoints,
                                    std::vector<std::vector<InterestPoint>>& targetPoints,
                                    std::vector<std::vector<InterestPoint>>& queryPointLists,
                                    std::vector<std::vector<float>>& distances,
                                    std::span<const ZTMTTarget> targets,
                                    bool useTargetForest) const;
  std::vector<int32_t> matchTargets(const unsigned char* bytes, std::size_t count,
                                    std::size_t length,
                                    const std::vector<FeaturePoint>& queryPoints,
                                    std::vector<std::vector<InterestPoint>>& targetPoints,
                                    std::vector<std::vector<InterestPoint>>& queryPointLists,
                                    std::vector<std::vector<float>>& distances,
                                    std::span<const ZTMTTarget> targets,
                                    bool useTargetForest) const;

  // One descent of `tree` with a ratio (0.7) and a distance limit (45): the nearest stored
  // descriptor, or emptyMarker with distance 512.
  void findNearestStrict(unsigned tree, const std::vector<uint32_t>& query, unsigned queryIndex,
                         unsigned& descriptorIndex, unsigned& distanceOut) const;

 private:
  template <typename QueryPoint>
  std::vector<int32_t> matchTargetsOf(const unsigned char* bytes, std::size_t count,
                                      std::size_t length,
                                      const std::vector<QueryPoint>& queryPoints,
                                      std::vector<std::vector<InterestPoint>>& targetPoints,
                                      std::vector<std::vector<InterestPoint>>& queryPointLists,
                                      std::vector<std::vector<float>>& distances,
                                      std::span<const ZTMTTarget> targets,
                                      bool useTargetForest) const;
};

// The forest of a target classification and of each of its entries; told apart from the
// collection forest only by its type.
class RandomForestZTMT_HE : public RandomForestZTMT {
 public:
  using RandomForestZTMT::RandomForestZTMT;
};

}  // namespace velmar
