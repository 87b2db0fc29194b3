/*
 * Ranks reference points around each shifted query point by a full scan that keeps a short sorted
 * list, and separately hands out candidate records by feature index, creating them on first
 * request.
 */
#include "engine/initialization/point_candidates.h"

namespace velmar {

std::vector<std::vector<int>> nearestCandidateLists(const std::vector<std::array<float, 3>>& query,
                                                    const std::vector<std::array<float, 3>>& reference,
                                                    int k, float radius,
                                                    const std::array<float, 2>& offset) {
  std::vector<std::vector<int>> lists(query.size());
  if (k <= 0) return lists;
  // Squared, to compare with squared distances without taking roots.
  const float limit = radius > 0.0f ? radius * radius : std::numeric_limits<float>::max();
  const auto count = static_cast<std::size_t>(k);
  std::vector<float> distances;
  for (std::size_t q = 0; q < query.size(); ++q) {
    const float cx = query[q][0] + offset[0];
    const float cy = query[q][1] + offset[1];
    std::vector<int>& indexes = lists[q];
    indexes.clear();
    distances.clear();
    for (std::size_t j = 0; j < reference.size(); ++j) {
      const float dx = reference[j][0] - cx;
      const float dy = reference[j][1] - cy;
      const float d = dx * dx + dy * dy;
      // Written as a negation so that a NaN distance is rejected too.
      if (!(d <= limit)) continue;
      if (indexes.size() == count && !(d < distances.back())) continue;
      // Stepping back only past larger distances keeps equal ones in input order: with k = 2,
      // squared distances 9, 1, 25, 1 end as indexes 1, 3.
      std::size_t at = distances.size();
      while (at > 0 && distances[at - 1] > d) --at;
      distances.insert(distances.begin() + static_cast<std::ptrdiff_t>(at), d);
      indexes.insert(indexes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<int>(j));
      if (indexes.size() > count) {
        distances.pop_back();
        indexes.pop_back();
      }
    }
  }
  return lists;
}

PointCandidate& pointCandidateAt(PointCandidateMap& candidates, int featureIndex) {
  auto found = candidates.find(featureIndex);
  if (found != candidates.end()) return found->second;
  // Map insertions leave references to other entries valid, so callers may hold several.
  return candidates.try_emplace(featureIndex).first->second;
}

}  // namespace velmar
