#include "engine/map/random_forest.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <future>
#include <numeric>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/features/hamming_distance.h"
#include "engine/foundation/compute/random_engine.h"

namespace velmar {
namespace {

// The standard uniform shuffle: for j = 1..n-1, swap element j with a position drawn
// uniformly from [0, j] over the full range of the generator.
template <typename Element, typename Generator>
void shuffleUniform(std::vector<Element>& elements, Generator& generator) {
  for (std::size_t j = 1; j < elements.size(); ++j) {
    std::uniform_int_distribution<std::size_t> position(0, j);
    std::swap(elements[j], elements[position(generator)]);
  }
}

// The engine's one population-count path over the words' bytes; a fixed width lets the word
// loop unroll.
template <int Words>
uint32_t wordDistance(const uint32_t* a, const uint32_t* b) {
  return static_cast<uint32_t>(hammingDistance(reinterpret_cast<const unsigned char*>(a),
                                               reinterpret_cast<const unsigned char*>(b),
                                               Words * static_cast<int>(sizeof(uint32_t))));
}

bool isLeafHeader(uint32_t word) { return (word & RandomForest::leafFlag) != 0; }
uint32_t leafSize(uint32_t header) { return ((header >> 28) & 0x7u) + 1; }

}  // namespace

RandomForest::TreeNode::~TreeNode() {
  std::vector<std::shared_ptr<TreeNode>> pending = std::move(children);
  while (!pending.empty()) {
    std::shared_ptr<TreeNode> node = std::move(pending.back());
    pending.pop_back();
    if (node.use_count() == 1) {
      for (std::shared_ptr<TreeNode>& child : node->children) pending.push_back(std::move(child));
      node->children.clear();
    }
  }
}

RandomForest::RandomForest(int32_t words, int32_t trees, int32_t limit) {
  resetWithTrees(words, trees, limit);
}

RandomForest::~RandomForest() = default;

uint32_t RandomForest::distance256(const uint32_t* a, const uint32_t* b) {
  return wordDistance<8>(a, b);
}

uint32_t RandomForest::distance512(const uint32_t* a, const uint32_t* b) {
  return wordDistance<16>(a, b);
}

RandomForest::DistanceFunction RandomForest::distanceFor(int32_t words) {
  return words == 8 ? &distance256 : &distance512;
}

void RandomForest::reset(int32_t words, int32_t limit) {
  resetWithTrees(words, static_cast<int32_t>(usableTreeCount()), limit);
}

uint32_t RandomForest::usableTreeCount() const {
  return isConsistent() ? treeCount() : requestedTrees;
}

void RandomForest::resetWithTrees(int32_t words, int32_t trees, int32_t limit) {
  if (words <= 0) throw std::invalid_argument("RandomForest: descriptor words must be positive");
  descriptorWords = words;
  rebuildLimit = static_cast<uint32_t>(limit);
  requestedTrees = trees > 0 ? static_cast<uint32_t>(trees) : 0;
  root.reset();
  forest.clear();
  descriptors.clear();
  descriptors_split.clear();
  distance = distanceFor(words);
  if (trees > 0) buildTrees(0, static_cast<uint32_t>(trees));
}

uint32_t RandomForest::descriptorCount() const {
  return static_cast<uint32_t>(descriptors.size() / static_cast<std::size_t>(descriptorWords));
}

int32_t RandomForest::setOfDescriptor(uint32_t index) const {
  const auto found =
      std::upper_bound(descriptors_split.begin(), descriptors_split.end(), int64_t{index},
                       [](int64_t value, int32_t split) { return value < split; });
  if (found == descriptors_split.end()) return -1;
  return static_cast<int32_t>(found - descriptors_split.begin());
}

uint32_t RandomForest::appendSet(const std::vector<uint32_t>& words) {
  const std::size_t wordsPerDescriptor = static_cast<std::size_t>(descriptorWords);
  const uint32_t first = descriptorCount();
  const std::size_t count = words.size() / wordsPerDescriptor;
  descriptors.insert(descriptors.end(), words.begin(),
                     words.begin() + static_cast<std::ptrdiff_t>(count * wordsPerDescriptor));
  const int32_t previous = descriptors_split.empty() ? 0 : descriptors_split.back();
  descriptors_split.push_back(previous + static_cast<int32_t>(count));
  return first;
}

namespace {

// The centres nearest to one descriptor: the first of them, as queries descend, or one of
// those tied for nearest in turn.
// Centres are numbered below kMaxCentres (a node's children: four centres, or a leaf group
// of at most maxLeafSize + 1 before it splits); the tied ones are kept as a bit mask.
class NearestCentres {
 public:
  static constexpr uint32_t kMaxCentres = 16;

  void offer(uint32_t centre, uint32_t distance) {
    if (centre >= kMaxCentres) return;
    if (distance < best_) {
      best_ = distance;
      tied_ = 0;
    }
    if (distance == best_) tied_ |= static_cast<uint16_t>(1u << centre);
  }
  uint32_t first() const { return tied_ == 0 ? 0 : static_cast<uint32_t>(std::countr_zero(tied_)); }
  uint32_t distance() const { return best_; }
  uint16_t tied() const { return tied_; }
  // The `turn`-th (cyclically) of the centres in `tied`.
  static uint32_t inTurn(uint16_t tied, uint32_t turn) {
    const int count = std::popcount(tied);
    if (count <= 1) return tied == 0 ? 0 : static_cast<uint32_t>(std::countr_zero(tied));
    for (uint32_t skip = turn % static_cast<uint32_t>(count); skip > 0; --skip) {
      tied = static_cast<uint16_t>(tied & (tied - 1));
    }
    return static_cast<uint32_t>(std::countr_zero(tied));
  }

 private:
  uint32_t best_ = RandomForest::maxDistance;
  uint16_t tied_ = 0;
};

// Splits `count` descriptors between centres: `offer(i, nearest)` fills in the centres
// nearest to descriptor i, `place(i, centre)` puts it below one. Each goes below the first
// of its nearest centres, as a query would descend, unless that would leave one centre with
// more than three quarters of more than kMinSplitToBalance descriptors: then the split
// separates (nearly) nothing, as with repeated or nearly repeated descriptors, which tie
// between centres; left so, every level would peel off only four of them and building would
// be quadratic in their number. Such a split gives tied descriptors to their nearest
// centres in turn.
constexpr std::size_t kMinSplitToBalance = 4 * RandomForest::maxLeafSize;
template <class Offer, class Place>
void splitBetweenCentres(std::size_t count, uint32_t centres, const Offer& offer,
                         const Place& place) {
  std::vector<uint16_t> tied(count);  // the centres nearest to each descriptor
  std::vector<std::size_t> firsts(centres, 0);
  for (std::size_t i = 0; i < count; ++i) {
    NearestCentres nearest;
    offer(i, nearest);
    tied[i] = nearest.tied();
    ++firsts[nearest.first()];
  }
  const bool separatesNothing =
      count > kMinSplitToBalance && 4 * *std::max_element(firsts.begin(), firsts.end()) > 3 * count;
  uint32_t turn = 0;
  for (std::size_t i = 0; i < count; ++i) {
    place(i, NearestCentres::inTurn(tied[i], separatesNothing ? turn++ : 0));
  }
}

}  // namespace

void RandomForest::buildTrees(uint32_t descriptorTotal, uint32_t trees) {
  forest.clear();
  if (trees == 0) return;
  forest.assign(trees, emptyMarker);
  if (descriptorTotal == 0) {
    forest[0] = trees;
    return;
  }
  // Every tree's shuffle starts from the previous tree's order. Building draws nothing, so
  // each tree is built right after its shuffle.
  std::vector<uint32_t> order(descriptorTotal);
  std::iota(order.begin(), order.end(), 0u);
  EngineRandomEngine& generator = engineRandomEngine();
  for (uint32_t t = 0; t < trees; ++t) {
    shuffleUniform(order, generator);
    forest[t] = static_cast<uint32_t>(forest.size());
    buildNode(order);
  }
}

// Writes the subtree of `list` at the end of `forest`, depth first with the children in centre
// order, exactly as a recursive build would; an explicit stack keeps degenerate (deep) trees
// off the call stack.
void RandomForest::buildNode(std::vector<uint32_t> list) {
  struct Pending {
    std::vector<uint32_t> list;
    std::size_t slot;  // child word to point at this node; emptyMarker for the tree's top
  };
  std::vector<Pending> stack;
  stack.push_back({std::move(list), emptyMarker});
  while (!stack.empty()) {
    Pending node = std::move(stack.back());
    stack.pop_back();
    if (node.list.empty()) continue;
    const std::size_t offset = forest.size();
    if (node.slot != emptyMarker) forest[node.slot] = static_cast<uint32_t>(offset);
    if (node.list.size() <= maxLeafSize) {
      forest.push_back(leafFlag | (static_cast<uint32_t>(node.list.size() - 1) << 28) |
                       node.list[0]);
      forest.insert(forest.end(), node.list.begin() + 1, node.list.end());
      continue;
    }
    const uint32_t* centres = node.list.data();
    forest.insert(forest.end(), node.list.begin(), node.list.begin() + centresPerNode);
    forest.insert(forest.end(), centresPerNode, emptyMarker);
    std::vector<uint32_t> groups[centresPerNode];
    const uint32_t* others = node.list.data() + centresPerNode;
    splitBetweenCentres(
        node.list.size() - centresPerNode, centresPerNode,
        [&](std::size_t i, NearestCentres& nearest) {
          for (uint32_t c = 0; c < centresPerNode; ++c) {
            nearest.offer(c, distance(storedDescriptor(others[i]), storedDescriptor(centres[c])));
          }
        },
        [&](std::size_t i, uint32_t centre) { groups[centre].push_back(others[i]); });
    for (uint32_t c = centresPerNode; c-- > 0;) {
      if (!groups[c].empty()) stack.push_back({std::move(groups[c]), offset + centresPerNode + c});
    }
  }
}

void RandomForest::unflattenTrees() {
  const uint32_t trees = treeCount();
  root = std::make_shared<TreeNode>(-1);
  struct Pending {
    uint32_t offset;
    TreeNode* parent;
  };
  std::vector<Pending> stack;
  for (uint32_t t = 0; t < trees; ++t) {
    root->children.push_back(std::make_shared<TreeNode>(-1));
    if (forest.size() <= trees || forest[t] >= forest.size()) continue;
    stack.push_back({forest[t], root->children.back().get()});
    while (!stack.empty()) {
      const Pending node = stack.back();
      stack.pop_back();
      const uint32_t head = forest[node.offset];
      if (isLeafHeader(head)) {
        const uint32_t n = leafSize(head);
        node.parent->children.push_back(std::make_shared<TreeNode>(head & leafIndexMask));
        for (uint32_t i = 1; i < n; ++i) {
          node.parent->children.push_back(
              std::make_shared<TreeNode>(static_cast<int32_t>(forest[node.offset + i])));
        }
        continue;
      }
      std::size_t firstNew = node.parent->children.size();
      for (uint32_t c = 0; c < centresPerNode; ++c) {
        node.parent->children.push_back(
            std::make_shared<TreeNode>(static_cast<int32_t>(forest[node.offset + c])));
      }
      for (uint32_t c = centresPerNode; c-- > 0;) {
        const uint32_t child = forest[node.offset + centresPerNode + c];
        if (child != emptyMarker) {
          stack.push_back({child, node.parent->children[firstNew + c].get()});
        }
      }
    }
  }
}

void RandomForest::flattenTrees() {
  const uint32_t trees = static_cast<uint32_t>(root->children.size());
  forest.assign(trees, emptyMarker);
  struct Pending {
    const TreeNode* node;  // whose children are written
    std::size_t slot;
  };
  std::vector<Pending> stack;
  for (uint32_t t = 0; t < trees; ++t) {
    const TreeNode& top = *root->children[t];
    if (top.children.empty()) {
      // Entry 0 doubles as the tree count.
      forest[t] = t == 0 ? trees : emptyMarker;
      continue;
    }
    forest[t] = static_cast<uint32_t>(forest.size());
    stack.push_back({&top, emptyMarker});
    while (!stack.empty()) {
      const Pending pending = stack.back();
      stack.pop_back();
      const std::size_t offset = forest.size();
      if (pending.slot != emptyMarker) forest[pending.slot] = static_cast<uint32_t>(offset);
      const auto& children = pending.node->children;
      const bool inner = std::any_of(children.begin(), children.end(),
                                     [](const auto& child) { return !child->children.empty(); });
      if (!inner) {
        forest.push_back(leafFlag | (static_cast<uint32_t>(children.size() - 1) << 28) |
                         static_cast<uint32_t>(children[0]->index));
        for (std::size_t i = 1; i < children.size(); ++i) {
          forest.push_back(static_cast<uint32_t>(children[i]->index));
        }
        continue;
      }
      for (const auto& child : children) forest.push_back(static_cast<uint32_t>(child->index));
      forest.insert(forest.end(), children.size(), emptyMarker);
      for (std::size_t i = children.size(); i-- > 0;) {
        if (!children[i]->children.empty()) {
          stack.push_back({children[i].get(), offset + children.size() + i});
        }
      }
    }
  }
}

void RandomForest::insertDescriptors(uint32_t count, uint32_t first, unsigned tree,
                                     std::mt19937& generator) {
  TreeNode& top = *root->children[tree];
  for (uint32_t d = first; d < first + count; ++d) {
    const uint32_t* words = storedDescriptor(d);
    TreeNode* node = &top;
    uint32_t turn = d;  // a digit of it per level, in the base of the ties met
    while (std::any_of(node->children.begin(), node->children.end(),
                       [](const auto& child) { return !child->children.empty(); })) {
      NearestCentres nearest;
      for (std::size_t c = 0; c < node->children.size(); ++c) {
        const auto index = static_cast<uint32_t>(node->children[c]->index);
        nearest.offer(static_cast<uint32_t>(c), distance(words, storedDescriptor(index)));
      }
      // A copy of several centres takes them in turn by its index, or every copy would go
      // down one branch; a query for it finds a copy at the first of them all the same.
      if (nearest.distance() == 0) {
        node = node->children[NearestCentres::inTurn(nearest.tied(), turn)].get();
        turn /= RandomForest::centresPerNode;
      } else {
        node = node->children[nearest.first()].get();
      }
    }
    node->children.push_back(std::make_shared<TreeNode>(static_cast<int32_t>(d)));
    if (node->children.size() <= maxLeafSize) continue;
    // Split the leaf group: four random children become centres and take the rest.
    // (A group of copies goes below the first centre here; the next copies take the
    // centres in turn on their way down.)
    auto& children = node->children;
    shuffleUniform(children, generator);
    while (children.size() > centresPerNode) {
      std::shared_ptr<TreeNode> moved = std::move(children.back());
      children.pop_back();
      const uint32_t* movedWords = storedDescriptor(static_cast<uint32_t>(moved->index));
      NearestCentres nearest;
      for (uint32_t c = 0; c < centresPerNode; ++c) {
        nearest.offer(c, distance(movedWords,
                                  storedDescriptor(static_cast<uint32_t>(children[c]->index))));
      }
      children[nearest.first()]->children.push_back(std::move(moved));
    }
  }
}

bool RandomForest::appendForInsertion(std::span<const std::vector<uint32_t>* const> sets,
                                      std::vector<uint32_t>& firsts, std::vector<uint32_t>& counts,
                                      std::vector<uint32_t>& seeds) {
  const bool indexed = isConsistent();
  firsts.clear();
  counts.clear();
  firsts.reserve(sets.size());
  counts.reserve(sets.size());
  for (const std::vector<uint32_t>* set : sets) {
    firsts.push_back(appendSet(*set));
    counts.push_back(descriptorCount() - firsts.back());
  }
  // A forest read from damaged data does not say how many trees to build.
  const uint32_t trees = indexed ? treeCount() : requestedTrees;
  if (descriptors_split.size() <= rebuildLimit || !indexed) {
    buildTrees(descriptorCount(), trees);
    return false;
  }
  seeds.resize(trees);
  for (uint32_t& seed : seeds) seed = engineRandomEngine()();
  unflattenTrees();
  return true;
}

void RandomForest::addDescriptorSet(const std::vector<uint32_t>& words) {
  const std::vector<uint32_t>* sets[] = {&words};
  std::vector<uint32_t> firsts, counts, seeds;
  if (!appendForInsertion(sets, firsts, counts, seeds)) return;
  for (uint32_t t = 0; t < seeds.size(); ++t) {
    std::mt19937 generator(seeds[t]);
    insertDescriptors(counts[0], firsts[0], t, generator);
  }
  flattenTrees();
  root.reset();
}

void RandomForest::train(const std::vector<std::vector<uint32_t>>& sets, int32_t ownerId) {
  std::vector<const std::vector<uint32_t>*> setPointers;
  setPointers.reserve(sets.size());
  for (const auto& set : sets) setPointers.push_back(&set);
  std::vector<uint32_t> firsts, counts, seeds;
  if (!appendForInsertion(setPointers, firsts, counts, seeds)) return;
  const auto trees = static_cast<uint32_t>(seeds.size());

  std::exception_ptr firstFailure;
  std::vector<std::future<void>> pending;
  ThreadPool& pool = *cmp::ComputeEngine::instance()->pool;
  for (uint32_t t = 0; t < trees; ++t) {
    auto insertTree = [this, &firsts, &counts, t, seed = seeds[t]] {
      std::mt19937 generator(seed);
      for (std::size_t k = 0; k < firsts.size(); ++k) {
        insertDescriptors(counts[k], firsts[k], t, generator);
      }
    };
    std::future<void> done;
    try {
      done = pool.enqueue(insertTree, 0, ownerId, 0);
    } catch (const std::runtime_error&) {
      // The pool stopped during the call: nothing was queued.
    }
    if (done.valid()) {
      pending.push_back(std::move(done));
      continue;
    }
    // A stopping pool queues nothing; the tree is inserted here so no tree is left behind.
    try {
      insertTree();
    } catch (...) {
      if (!firstFailure) firstFailure = std::current_exception();
    }
  }
  // Every task touches this forest: all of them must finish before anything is rethrown.
  for (std::future<void>& done : pending) {
    try {
      done.get();
    } catch (...) {
      if (!firstFailure) firstFailure = std::current_exception();
    }
  }
  flattenTrees();
  root.reset();
  if (firstFailure) std::rethrow_exception(firstFailure);
}

bool RandomForest::descend(unsigned tree, const uint32_t* queryWords, uint32_t& best,
                           uint32_t& second, uint32_t& bestIndex) const {
  best = maxDistance;
  second = maxDistance;
  bestIndex = 0;
  bool reached = false;
  const std::size_t size = forest.size();
  const uint32_t count = descriptorCount();
  if (tree >= treeCount() || tree >= size) return false;
  // Offsets and indices are checked as the walk goes, so arrays read from damaged data end
  // the descent instead of leading it outside the arrays; children always lie after their
  // node, so the walk ends.
  std::size_t offset = forest[tree];
  while (offset < size) {
    const uint32_t head = forest[offset];
    if (isLeafHeader(head)) {
      const uint32_t n = leafSize(head);
      if (offset + n > size) break;
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t index = i == 0 ? (head & leafIndexMask) : forest[offset + i];
        if (index >= count) continue;
        const uint32_t e = distance(queryWords, storedDescriptor(index));
        reached = true;
        if (e < best) {
          second = best;
          best = e;
          bestIndex = index;
        } else {
          second = std::min(second, e);
        }
      }
      break;
    }
    if (offset + 2 * centresPerNode > size) break;
    uint32_t nearest = maxDistance;
    uint32_t position = 0;
    uint32_t nearestIndex = emptyMarker;
    for (uint32_t c = 0; c < centresPerNode; ++c) {
      const uint32_t index = forest[offset + c];
      if (index >= count) continue;
      const uint32_t e = distance(queryWords, storedDescriptor(index));
      if (e < nearest || nearestIndex == emptyMarker) {
        nearest = e;
        position = c;
        nearestIndex = index;
      }
    }
    if (nearestIndex == emptyMarker) break;
    reached = true;
    if (nearest < best) {
      second = best;
      best = nearest;
      bestIndex = nearestIndex;
    } else {
      second = std::min(second, nearest);
    }
    const uint32_t child = forest[offset + centresPerNode + position];
    if (child == emptyMarker || child <= offset) break;
    offset = child;
  }
  return reached;
}

void RandomForest::findNearest(unsigned tree, const std::vector<uint32_t>& query,
                               unsigned queryIndex, unsigned& descriptorIndex,
                               unsigned& distanceOut, float ratio) const {
  descriptorIndex = emptyMarker;
  distanceOut = rejectedDistance;
  const std::size_t words = static_cast<std::size_t>(descriptorWords);
  if ((static_cast<std::size_t>(queryIndex) + 1) * words > query.size()) return;
  uint32_t best;
  uint32_t second;
  uint32_t bestIndex;
  if (!descend(tree, query.data() + queryIndex * words, best, second, bestIndex)) return;
  if (static_cast<float>(best) / static_cast<float>(second) > ratio) return;
  descriptorIndex = bestIndex;
  distanceOut = best;
}

void RandomForest::vote(const std::vector<uint32_t>& query, std::vector<int32_t>& votes,
                        unsigned trees) const {
  if (descriptors.empty()) return;
  votes.resize(descriptors_split.size(), 0);
  const unsigned total = treeCount();
  if (trees == 0 || trees > total) trees = total;
  const unsigned queries = static_cast<unsigned>(query.size() / descriptorWords);
  for (unsigned t = 0; t < trees; ++t) {
    for (unsigned q = 0; q < queries; ++q) {
      unsigned index;
      unsigned d;
      findNearest(t, query, q, index, d, voteRatio);
      if (index == emptyMarker) continue;
      const int32_t set = setOfDescriptor(index);
      if (set >= 0) ++votes[static_cast<std::size_t>(set)];
    }
  }
}

std::vector<ForestMatch> RandomForest::match(const std::vector<uint32_t>& query, unsigned trees,
                                             float ratio, int32_t maxDistanceAccepted) const {
  std::vector<ForestMatch> result;
  if (descriptors.empty()) return result;
  const unsigned total = treeCount();
  if (trees == 0 || trees > total) trees = total;
  const unsigned queries = static_cast<unsigned>(query.size() / descriptorWords);
  std::vector<std::vector<ForestMatch>> candidates(queries);
  for (unsigned t = 0; t < trees; ++t) {
    for (unsigned q = 0; q < queries; ++q) {
      unsigned index;
      unsigned d;
      findNearest(t, query, q, index, d, ratio);
      if (index == emptyMarker) continue;
      const int32_t set = setOfDescriptor(index);
      if (set < 0) continue;
      candidates[q].push_back(
          {set, static_cast<int32_t>(q), static_cast<float>(d), std::numeric_limits<float>::max()});
    }
  }
  const float limit = static_cast<float>(maxDistanceAccepted);
  for (auto& list : candidates) {
    if (list.empty()) continue;
    std::sort(list.begin(), list.end(), [](const ForestMatch& a, const ForestMatch& b) {
      return a.distance < b.distance || (a.distance == b.distance && a.set < b.set);
    });
    list.erase(
        std::unique(list.begin(), list.end(),
                    [](const ForestMatch& a, const ForestMatch& b) { return a.set == b.set; }),
        list.end());
    const ForestMatch& best = list[0];
    if (best.distance > limit) continue;
    if (list.size() >= 2 && list[1].distance != 0.0f && best.distance / list[1].distance > ratio) {
      continue;
    }
    result.push_back(best);
  }
  return result;
}

bool RandomForest::isConsistent() const {
  if (descriptorWords <= 0 || descriptors.size() % static_cast<std::size_t>(descriptorWords) != 0) {
    return false;
  }
  const std::size_t count = descriptors.size() / static_cast<std::size_t>(descriptorWords);
  if (count > leafIndexMask) return false;
  int64_t previous = 0;
  for (const int32_t split : descriptors_split) {
    if (split < previous) return false;
    previous = split;
  }
  if (static_cast<std::size_t>(previous) != count) return false;
  if (forest.empty()) return true;

  const std::size_t size = forest.size();
  const uint32_t trees = forest[0];
  if (trees == 0 || trees > size || size >= leafFlag) return false;
  if (size == trees) return count == 0;
  if (count == 0) return false;
  // Every word after the table belongs to exactly one node of one tree; claiming words as
  // nodes are visited also bounds the walk on arrays whose trees share nodes.
  std::vector<bool> claimed(size, false);
  std::size_t covered = 0;
  const auto claim = [&](uint32_t offset, uint32_t words) {
    for (uint32_t i = 0; i < words; ++i) {
      if (claimed[offset + i]) return false;
      claimed[offset + i] = true;
    }
    covered += words;
    return true;
  };
  std::vector<uint32_t> stack;
  for (uint32_t t = 0; t < trees; ++t) {
    if (forest[t] < trees || forest[t] >= size) return false;
    stack.push_back(forest[t]);
    while (!stack.empty()) {
      const uint32_t offset = stack.back();
      stack.pop_back();
      const uint32_t head = forest[offset];
      if (isLeafHeader(head)) {
        const uint32_t n = leafSize(head);
        if (offset + n > size || (head & leafIndexMask) >= count) return false;
        for (uint32_t i = 1; i < n; ++i) {
          if (forest[offset + i] >= count) return false;
        }
        if (!claim(offset, n)) return false;
        continue;
      }
      if (offset + 2 * centresPerNode > size || !claim(offset, 2 * centresPerNode)) return false;
      for (uint32_t c = 0; c < centresPerNode; ++c) {
        if (forest[offset + c] >= count) return false;
        const uint32_t child = forest[offset + centresPerNode + c];
        if (child == emptyMarker) continue;
        if (child <= offset || child >= size) return false;
        stack.push_back(child);
      }
    }
  }
  return covered == size - trees;
}

void RandomForest::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  const auto writeArray = [&](const char* key, const auto& values) {
    std::vector<Variant> elements;
    if (!cache.skipsContent()) {
      elements.reserve(values.size());
      for (const auto value : values) elements.emplace_back(static_cast<unsigned int>(value));
    }
    Variant& stored = dictionary[key];
    stored.setArray(std::move(elements));
    stored.setElementPrototype(Variant(0u));
  };
  // The prototype lets a reader that reads over a template decode the elements.
  writeArray("forest", forest);
  writeArray("descriptors", descriptors);
  writeArray("descriptors_split", descriptors_split);
}

void RandomForest::deserialize(VariantMap& dictionary, SerializerCache& /*cache*/) {
  const auto readArray = [&](const char* key, auto& values) {
    const auto found = dictionary.find(key);
    if (found == dictionary.end()) return;
    const std::vector<Variant>& elements = found->second.asArray();
    values.clear();
    values.reserve(elements.size());
    using Value = typename std::remove_reference_t<decltype(values)>::value_type;
    for (const Variant& element : elements)
      values.push_back(static_cast<Value>(element.asUnsigned()));
    dictionary.erase(found);
  };
  readArray("forest", forest);
  readArray("descriptors", descriptors);
  readArray("descriptors_split", descriptors_split);
}

}  // namespace velmar
