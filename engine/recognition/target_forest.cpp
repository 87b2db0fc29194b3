/*
 * Turns raw descriptor bytes into 32-bit words, stores them in the inherited forest as one set per
 * target, and looks up query descriptors against them. Training appends sets in target order, so a
 * set's number is also its target's position, and the cumulative ends in descriptors_split lead
 * from a stored descriptor back to its target and key point. Voting hands the packed query to the
 * base class, while matching searches tree by tree and keeps a query only when the trees agree.
 * Both query paths read the same descriptors, descriptors_split and trees that training writes.
 */
#include "engine/recognition/target_forest.h"

#include <algorithm>

#include "engine/map/descriptor_words.h"
#include "engine/recognition/target_classification.h"
#include "engine/recognition/target_collection.h"

namespace velmar {

// Rows start `length` bytes apart even when that is no multiple of four: with length 5 the second
// row begins at byte 5, and byte 4 goes into no word. A length below 4 yields an empty result.
std::vector<uint32_t> packDescriptorBytes(const unsigned char* bytes, std::size_t count,
                                          std::size_t length) {
  const std::size_t wordsPerRow = length / 4;
  std::vector<uint32_t> words;
  words.reserve(count * wordsPerRow);
  for (std::size_t row = 0; row < count; ++row) {
    appendDescriptorWords(bytes + row * length, wordsPerRow * 4, words);
  }
  return words;
}

std::vector<uint32_t> packDescriptorRows(const Layer<unsigned char>& descriptors) {
  std::vector<uint32_t> words;
  // Counted in bytes, so a layer with several channels contributes width times channels per row.
  const std::size_t rowBytes = static_cast<std::size_t>(descriptors.width) * descriptors.channels;
  words.reserve(static_cast<std::size_t>(descriptors.height) * (rowBytes / 4));
  for (int32_t row = 0; row < descriptors.height; ++row) {
    appendDescriptorWords(descriptors.row(row), rowBytes, words);
  }
  return words;
}

// Trees refer to descriptors by their position in this store, so the blocks must come in the order
// the trees were built from.
void RandomForestZTMT::rebuildDescriptorTable(const std::vector<ZTCTargetModel>& models) {
  constexpr std::size_t kRowBytes = 64;
  descriptors.clear();
  for (const ZTCTargetModel& model : models) {
    const Layer<unsigned char>& rows = model.descriptors;
    // Packing below reads 64 bytes from each row, so a narrower row would be read past its end.
    if (static_cast<std::size_t>(rows.width) * rows.channels < kRowBytes) continue;
    for (int32_t row = 0; row < rows.height; ++row) {
      const std::vector<uint32_t> packed = packDescriptorBytes(rows.row(row), 1, kRowBytes);
      descriptors.insert(descriptors.end(), packed.begin(), packed.end());
    }
  }
}

bool RandomForestZTMT::trainTarget(const ZTMTTarget& target) {
  addDescriptorSet(packDescriptorRows(target.descriptors));
  return true;
}

bool RandomForestZTMT::trainTargets(const std::vector<ZTMTTarget>& targets) {
  std::vector<std::vector<uint32_t>> sets;
  // Only the number of sets is compared, not their content: with one set held and three targets,
  // targets 1 and 2 are packed. Targets already trained must therefore keep their positions at the
  // front of the list.
  for (std::size_t k = descriptors_split.size(); k < targets.size(); ++k) {
    sets.push_back(packDescriptorRows(targets[k].descriptors));
  }
  if (!sets.empty()) train(sets, -1);
  return true;
}

std::vector<int32_t> RandomForestZTMT::voteTargets(const unsigned char* bytes, std::size_t count,
                                                   std::size_t length) const {
  std::vector<int32_t> votes;
  vote(packDescriptorBytes(bytes, count, length), votes, kVoteTrees);
  return votes;
}

void RandomForestZTMT::findNearestStrict(unsigned tree, const std::vector<uint32_t>& query,
                                         unsigned queryIndex, unsigned& descriptorIndex,
                                         unsigned& distanceOut) const {
  // Set before the first return, so a caller can test for emptyMarker whichever check rejects the
  // query.
  descriptorIndex = emptyMarker;
  distanceOut = rejectedDistance;
  const std::size_t words = static_cast<std::size_t>(descriptorWords);
  // Widened before the addition, so the largest queryIndex cannot wrap to zero and pass the check.
  if ((static_cast<std::size_t>(queryIndex) + 1) * words > query.size()) return;
  uint32_t best;
  uint32_t second;
  uint32_t bestIndex;
  if (!descend(tree, query.data() + queryIndex * words, best, second, bestIndex)) return;
  // Best 20 with second 25 gives 0.8 and is rejected; 20 with 40 gives 0.5 and passes. Two exact
  // matches give 0/0, a NaN that compares false, so they are accepted.
  if (static_cast<float>(best) / static_cast<float>(second) > kStrictRatio ||
      best > kStrictMaxDistance) {
    return;
  }
  descriptorIndex = bestIndex;
  distanceOut = best;
}

// Shared body of both matchTargets overloads; a query point type needs only a coordsPixel member.
// An agreed query adds one vote here, however many trees found it.
template <typename QueryPoint>
std::vector<int32_t> RandomForestZTMT::matchTargetsOf(
    const unsigned char* bytes, std::size_t count, std::size_t length,
    const std::vector<QueryPoint>& queryPoints,
    std::vector<std::vector<InterestPoint>>& targetPoints,
    std::vector<std::vector<InterestPoint>>& queryPointLists,
    std::vector<std::vector<float>>& distances, std::span<const ZTMTTarget> targets,
    bool useTargetForest) const {
  const std::vector<uint32_t> query = packDescriptorBytes(bytes, count, length);
  const unsigned trees = treeCount();
  const std::size_t sets = descriptors_split.size();
  std::vector<int32_t> votes(sets, 0);
  targetPoints.assign(sets, {});
  queryPointLists.assign(sets, {});
  distances.assign(sets, {});
  // Comes after the output lists are sized, so an empty store still returns one zero vote and one
  // empty list per set.
  if (descriptors.empty()) return votes;

  const auto pointAt = [](const std::array<float, 2>& pixel) {
    InterestPoint point;
    point.coordsPixel = pixel;
    return point;
  };
  const unsigned queries = static_cast<unsigned>(query.size() / descriptorWords);
  std::vector<std::pair<uint32_t, uint32_t>> found;  // (descriptor index, distance)
  for (unsigned q = 0; q < queries; ++q) {
    found.clear();
    for (unsigned t = 0; t < trees; ++t) {
      unsigned index;
      unsigned d;
      if (useTargetForest) {
        findNearestStrict(t, query, q, index, d);
      } else {
        findNearest(t, query, q, index, d, kMatchRatio);
      }
      // A tree that rejects the query has no say: results 2, none, 2 still agree on descriptor 2.
      if (index != emptyMarker) found.emplace_back(index, d);
    }
    if (found.empty()) continue;
    const uint32_t index = found[0].first;
    uint32_t smallest = found[0].second;
    bool agreed = true;
    for (const auto& [other, d] : found) {
      agreed = agreed && other == index;
      smallest = std::min(smallest, d);
    }
    if (!agreed) continue;
    const int32_t set = setOfDescriptor(index);
    if (set < 0) continue;
    const std::size_t k = static_cast<std::size_t>(set);
    // Counted before the key point checks below, so a target's votes can exceed the length of its
    // lists.
    ++votes[k];
    // The split values are cumulative ends: with {1, 3}, descriptor 2 lies in set 1 and is its
    // entry 2 - 1 = 1.
    const uint32_t within = index - (k == 0 ? 0u : static_cast<uint32_t>(descriptors_split[k - 1]));
    // Correspondences need both key points; a caller's short list only costs correspondences.
    if (k >= targets.size() || within >= targets[k].keyPoints.size() || q >= queryPoints.size()) {
      continue;
    }
    // The three lists grow together, so equal positions in them describe one correspondence.
    targetPoints[k].push_back(pointAt(targets[k].keyPoints[within].coordsPixel));
    queryPointLists[k].push_back(pointAt(queryPoints[q].coordsPixel));
    distances[k].push_back(static_cast<float>(smallest));
  }
  return votes;
}

std::vector<int32_t> RandomForestZTMT::matchTargets(
    const unsigned char* bytes, std::size_t count, std::size_t length,
    const std::vector<InterestPoint>& queryPoints,
    std::vector<std::vector<InterestPoint>>& targetPoints,
    std::vector<std::vector<InterestPoint>>& queryPointLists,
    std::vector<std::vector<float>>& distances, std::span<const ZTMTTarget> targets,
    bool useTargetForest) const {
  return matchTargetsOf(bytes, count, length, queryPoints, targetPoints, queryPointLists,
                        distances, targets, useTargetForest);
}

std::vector<int32_t> RandomForestZTMT::matchTargets(
    const unsigned char* bytes, std::size_t count, std::size_t length,
    const std::vector<FeaturePoint>& queryPoints,
    std::vector<std::vector<InterestPoint>>& targetPoints,
    std::vector<std::vector<InterestPoint>>& queryPointLists,
    std::vector<std::vector<float>>& distances, std::span<const ZTMTTarget> targets,
    bool useTargetForest) const {
  return matchTargetsOf(bytes, count, length, queryPoints, targetPoints, queryPointLists,
                        distances, targets, useTargetForest);
}

}  // namespace velmar
