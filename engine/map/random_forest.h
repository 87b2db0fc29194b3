#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "engine/foundation/serialization/serializable.h"

namespace velmar {

// One answer of RandomForest::match: the descriptor set that holds the nearest stored
// descriptor of query descriptor `query`, and its Hamming distance.
struct ForestMatch {
  int32_t set = 0;
  int32_t query = 0;
  float distance = 0.0f;
  float spare = std::numeric_limits<float>::max();
};

// Approximate nearest-neighbour index over binary descriptors packed into 32-bit words (first
// byte most significant; W = 8 words for 256-bit, 16 for 512-bit descriptors). Descriptors are
// stored in groups, the descriptor sets (a map point, a map, a target), and indexed by several
// randomised hierarchical-clustering trees: an inner node picks 4 of its descriptors as centres
// and sends every other one to its nearest centre; lists of at most 8 become leaves. Queries
// descend each tree towards the nearest centre and answer either which set holds the nearest
// neighbour (vote) or the best match per query with a ratio test (match).
//
// The trees live in one flat word array (`forest`): entries 0..T-1 are the tree table (entry 0
// is T, the offset of tree 0), an inner node is 4 centre indices followed by 4 child offsets
// (0xFFFFFFFF when empty), a leaf is a header 0x80000000 | (n - 1) << 28 | first index followed
// by the other n - 1 indices. Up to `rebuildLimit` sets, adding sets rebuilds every tree from
// scratch; beyond it the new descriptors are inserted into a node form of the trees
// (`root`), one worker-pool task per tree, which is flattened again afterwards.
//
// No lock: the owner serialises access. Queries may run on several threads at once; training
// needs exclusive access. Random draws come from engineRandomEngine(); an incremental
// insertion seeds one generator per tree from it, in tree order.
class RandomForest : public Serializable {
 public:
  // A node of the node form: a descriptor index (-1 for the tree tops and the root) and its
  // children. Destroyed iteratively, so a degenerate deep tree cannot exhaust the stack.
  struct TreeNode {
    explicit TreeNode(int32_t nodeIndex = -1) : index(nodeIndex) {}
    TreeNode(const TreeNode&) = delete;
    TreeNode& operator=(const TreeNode&) = delete;
    ~TreeNode();

    int32_t index;
    std::vector<std::shared_ptr<TreeNode>> children;
  };

  using DistanceFunction = uint32_t (*)(const uint32_t*, const uint32_t*);

  static constexpr uint32_t centresPerNode = 4;
  static constexpr uint32_t maxLeafSize = 8;
  static constexpr int32_t leafCountBits = 3;
  static constexpr uint32_t emptyMarker = 0xFFFFFFFFu;
  static constexpr uint32_t leafFlag = 0x80000000u;
  static constexpr uint32_t maxDistance = 0xFFFFFFFFu;
  // Leaf headers keep the first index in their low 28 bits.
  static constexpr uint32_t leafIndexMask = 0x0FFFFFFFu;
  // Distance reported with a rejected nearest-neighbour search.
  static constexpr uint32_t rejectedDistance = 512;
  // Ratio of the nearest-neighbour searches behind `vote`.
  static constexpr float voteRatio = 0.7f;

  // An empty forest of `treeCount` trees over descriptors of `descriptorWords` words.
  RandomForest(int32_t descriptorWords, int32_t treeCount, int32_t rebuildLimit);
  ~RandomForest() override;

  // Empties the forest and keeps its tree count (the first word of `forest`); a forest that is
  // not consistent (read from damaged data) gets the tree count last asked for instead.
  void reset(int32_t descriptorWords, int32_t rebuildLimit);
  // Empties the forest and gives it `treeCount` empty trees (none when 0).
  void resetWithTrees(int32_t descriptorWords, int32_t treeCount, int32_t rebuildLimit);

  // Appends one descriptor set (whole descriptors of the word vector; a trailing partial
  // descriptor is ignored) and indexes it on the calling thread.
  void addDescriptorSet(const std::vector<uint32_t>& words);
  // Appends several sets. Beyond the rebuild limit the insertion runs as one task per tree
  // on lane 0 of the engine's worker pool, tagged with `ownerId`; returns when every tree is
  // done, rethrowing the first exception of a tree task once all of them have finished.
  void train(const std::vector<std::vector<uint32_t>>& sets, int32_t ownerId);

  // Adds one vote per tree and query descriptor to the set that holds the nearest stored
  // descriptor (ratio voteRatio). `votes` is resized to the number of sets. A tree count of
  // 0 or above T means all trees. Nothing happens while the store is empty.
  void vote(const std::vector<uint32_t>& query, std::vector<int32_t>& votes,
            unsigned treeCount) const;
  // At most one match per query descriptor, in query order: the best candidate over the
  // trees, kept when its distance is at most maxDistance and, with a second candidate of
  // another set, when best / second does not exceed the ratio.
  std::vector<ForestMatch> match(const std::vector<uint32_t>& query, unsigned treeCount,
                                 float ratio, int32_t maxDistanceAccepted) const;
  // Nearest stored descriptor of query descriptor `queryIndex` in tree `tree`: the best of the
  // nearest centre of every inner node on the way down and of the leaf reached. Rejected
  // (emptyMarker, distance 512) when best / second exceeds the ratio or nothing was reached.
  void findNearest(unsigned tree, const std::vector<uint32_t>& query, unsigned queryIndex,
                   unsigned& descriptorIndex, unsigned& distanceOut, float ratio) const;

  // Writes "forest", "descriptors" and "descriptors_split" as arrays of unsigned values.
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // Replaces each of the three arrays whose key is present, and erases the key.
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  // T: the first word of `forest`, 0 for an empty array.
  uint32_t treeCount() const { return forest.empty() ? 0 : forest[0]; }
  // Number of whole descriptors in the store.
  uint32_t descriptorCount() const;
  // The set holding descriptor `index` (the first whose cumulative split exceeds it), or -1.
  int32_t setOfDescriptor(uint32_t index) const;
  // True when the arrays describe a forest that queries and insertions can walk: whole
  // descriptors, non-decreasing splits ending at the descriptor count, a tree table, every
  // node inside the array with its children after it, every index below the descriptor
  // count, and the trees covering the array exactly once.
  bool isConsistent() const;

  int32_t descriptorWords = 0;  // W
  uint32_t rebuildLimit = 0;
  DistanceFunction distance = nullptr;
  std::vector<uint32_t> forest;
  std::vector<uint32_t> descriptors;
  std::vector<int32_t> descriptors_split;
  std::shared_ptr<TreeNode> root;  // node form while inserting; empty otherwise
  // Trees of the last construction or resetWithTrees: the count used when the stored one
  // cannot be trusted.
  uint32_t requestedTrees = 0;

  static uint32_t distance256(const uint32_t* a, const uint32_t* b);
  static uint32_t distance512(const uint32_t* a, const uint32_t* b);

 protected:
  // One descent of tree `tree` for the query descriptor at `queryWords`: the best and second
  // best distance and the best index. False when the walk reached no stored descriptor.
  bool descend(unsigned tree, const uint32_t* queryWords, uint32_t& best, uint32_t& second,
               uint32_t& bestIndex) const;

 private:
  const uint32_t* storedDescriptor(uint32_t index) const {
    return descriptors.data() + static_cast<std::size_t>(index) * descriptorWords;
  }
  static DistanceFunction distanceFor(int32_t words);
  // treeCount() when the forest is consistent, else requestedTrees: a stored count never
  // sizes an allocation unchecked.
  uint32_t usableTreeCount() const;
  // Appends the whole descriptors of `words` as a new set; returns the index of its first one.
  uint32_t appendSet(const std::vector<uint32_t>& words);
  // Appends `sets` (their first indices and counts go to `firsts`/`counts`). While the forest is
  // small, or does not describe its store (arrays read from damaged data), every tree is rebuilt
  // and false is returned; otherwise the trees are opened for insertion and `seeds` holds one
  // generator seed per tree, drawn in tree order.
  bool appendForInsertion(std::span<const std::vector<uint32_t>* const> sets,
                          std::vector<uint32_t>& firsts, std::vector<uint32_t>& counts,
                          std::vector<uint32_t>& seeds);
  void buildTrees(uint32_t descriptorTotal, uint32_t trees);
  void buildNode(std::vector<uint32_t> list);
  void unflattenTrees();
  void flattenTrees();
  void insertDescriptors(uint32_t count, uint32_t first, unsigned tree, std::mt19937& generator);
};

}  // namespace velmar
