/*
 * Finds the key point matches that agree with each other. One path lets the matches vote on a
 * common rotation and keeps those inside the strongest angular window. The other groups matches by
 * merging the closest pairs first and, once both groups are large enough, demands that their
 * length ratios agree. clusterMatches drops matches with invalid indices, wraps the point lists in
 * distance and length callbacks, and lets clusterCorrespondences work on plain indices. Float
 * results pass through saturating conversions, so extreme coordinates end up as limits instead of
 * undefined casts.
 */
#include "engine/foundation/image/match_filtering.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace velmar {

namespace {

// Equals the value saturatingTrunc gives for NaN and overflow, so a pair with such a distance is
// never merged.
constexpr int32_t kUsedUp = std::numeric_limits<int32_t>::max();
constexpr int kCrossSample = 20;   // members of each cluster the cross test reads
constexpr int kFullRatioSize = 5;  // a cluster this large computes all its pair ratios

// Guards the subscripts into both point lists; callers must run it before they look up a match's
// points.
bool validMatch(const PointMatch& match, std::size_t firstCount, std::size_t secondCount) {
  return match.queryIndex >= 0 && static_cast<std::size_t>(match.queryIndex) < firstCount &&
         match.trainIndex >= 0 && static_cast<std::size_t>(match.trainIndex) < secondCount;
}

// trunc into int32, saturating (NaN and overflow become the largest value).
int32_t saturatingTrunc(double value) {
  // Written as a negated comparison so that NaN, which fails every comparison, takes this branch
  // too.
  if (!(value < 2147483647.0)) return kUsedUp;
  if (value < -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// Angle in degrees as a float in [0, 360) for angles within one turn; NaN for an angle that
// is not a finite float.
float wrappedDegrees(double angle, bool inDegrees) {
  // Multiplies by 180 and by 1 / pi, so pi / 2 becomes 90.
  if (!inDegrees) angle = angle * 180.0 * 0.3183098861837907;
  if (!(std::fabs(angle) <= std::numeric_limits<float>::max())) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  float value = static_cast<float>(angle);
  // Adds a single turn: -90 becomes 270, but -400 becomes -40 and is left to the caller's modulo.
  if (value < 0.0f) value += 360.0f;
  return value;
}

// A group being built. ratios holds sampled pair ratios and, when not empty, has its median at
// index size / 2, the rest being only partitioned around it. alive turns false when another
// cluster absorbs this one.
struct MatchCluster {
  std::vector<int32_t> members;
  std::vector<int32_t> ratios;
  bool alive = true;
};

// The element at n / 2 once it is in its sorted place.
int32_t placeMedian(std::vector<int32_t>& values) {
  // An even count gives the upper middle value: {4, 1, 3, 2} yields 3. The vector is reordered and
  // must not be empty.
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// An open band of 15 percent: against 100, 86 and 114 pass while 84 and 116 fail. A reference of 0
// accepts nothing, as no value is both above and below 0.
bool within(double value, double reference, bool doublePrecision) {
  if (doublePrecision) return value > 0.85 * reference && value < 1.15 * reference;
  const float v = static_cast<float>(value);
  const float r = static_cast<float>(reference);
  return v > 0.85f * r && v < 1.15f * r;
}

}  // namespace

namespace match_filtering_detail {
// Does no checking itself: the caller decides that the sizes disagree, and control never returns
// to it.
void throwTargetSizeMismatch() {
  throw std::invalid_argument(
      "clusterMatchesByScale: target points must be empty or as many as the camera points");
}
}  // namespace match_filtering_detail

// Votes in a first pass and selects in a second. Survivors are appended in input order and output
// is not cleared, so it must be a different vector from matches. Nothing is appended when the
// divisor is below 1 or no match could vote.
void filterMatchesByOrientation(const std::vector<InterestPoint>& first,
                                const std::vector<InterestPoint>& second,
                                const std::vector<PointMatch>& matches,
                                std::vector<PointMatch>& output, bool anglesInDegrees,
                                int windowDivisor) {
  if (windowDivisor < 1) return;
  const int width = 360 / windowDivisor;
  std::array<int, 360> histogram{};
  // -1 marks a match without a vote; the second pass skips it.
  std::vector<int> degrees(matches.size(), -1);
  bool any = false;
  for (std::size_t m = 0; m < matches.size(); ++m) {
    const PointMatch& match = matches[m];
    if (!validMatch(match, first.size(), second.size())) continue;
    const float a = wrappedDegrees(first[match.queryIndex].angle, anglesInDegrees);
    const float b = wrappedDegrees(second[match.trainIndex].angle, anglesInDegrees);
    float difference = a - b;
    // Rotation is circular: 10 - 350 = -340 becomes 20.
    if (difference < 0.0f) difference += 360.0f;
    // A difference that is not a number or has no whole degree in int range has no rotation
    // to vote with: the match is dropped.
    const float rounded = difference + 0.5f;
    if (!(std::fabs(rounded) < 2147483648.0f)) continue;
    // Adding 0.5 and truncating rounds to the nearest degree; 359.6 gives 360, which the modulo
    // below turns into 0.
    int whole = static_cast<int>(rounded);
    // Angles outside one turn still land in a bin.
    whole = ((whole % 360) + 360) % 360;
    histogram[whole]++;
    degrees[m] = whole;
    any = true;
  }
  if (!any) return;

  int bestStart = 0;
  int bestSum = -1;
  for (int start = 0; start < 360; ++start) {
    int sum = 0;
    // Indices wrap, so a window starting at 350 also counts the bins from 0 on.
    for (int k = 0; k < width; ++k) sum += histogram[(start + k) % 360];
    // On a tie the later start wins. With one vote at 100 and a width of 30, starts 71 to 100 all
    // sum to 1, and 100 is taken.
    if (sum >= bestSum) {
      bestSum = sum;
      bestStart = start;
    }
  }
  // The end is exclusive and wraps: start 350 with width 30 ends at 20, so the test becomes c >=
  // 350 or c < 20. With divisor 1 start equals end and the whole circle is accepted.
  const int end = bestStart < 360 - width ? bestStart + width : bestStart + width - 360;
  for (std::size_t m = 0; m < matches.size(); ++m) {
    const int c = degrees[m];
    if (c < 0) continue;
    const bool inside =
        bestStart >= end ? (c >= bestStart || c < end) : (c >= bestStart && c < end);
    if (inside) output.push_back(matches[m]);
  }
}

// Greedy merging over pairs sorted by distance. A cluster is known by its seed index, and a pair
// counts while both its seeds still head a cluster; distances are not recomputed after a merge.
// Each index lands in exactly one returned list, single members included, ordered by surviving
// seed.
std::vector<std::vector<int32_t>> clusterCorrespondences(int count, const ClusterMetric& metric,
                                                         const ClusteringSettings& settings) {
  std::vector<std::vector<int32_t>> result;
  if (count <= 0) return result;
  // The floor of 5 ensures that clusters reaching the median test already have ratios to compare.
  const int testSize = std::max(settings.testSize, kFullRatioSize);

  struct Pair {
    int32_t distance;
    int32_t i;
    int32_t j;
  };
  std::vector<Pair> pairs;
  // The cast comes first so the product is formed in size_t: 100000 matches make 4999950000 pairs,
  // beyond int32.
  pairs.reserve(static_cast<std::size_t>(count) * (count - 1) / 2);
  std::vector<MatchCluster> clusters(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    clusters[i].members.push_back(i);
    // j stays below i, so each pair appears once and the higher index survives a merge.
    for (int j = 0; j < i; ++j) pairs.push_back({metric.squaredDistance(i, j), i, j});
  }
  // Equal distances in index order, so results are reproducible.
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    if (a.i != b.i) return a.i < b.i;
    return a.j < b.j;
  });

  // Target length as a whole percentage of camera length: 50 against 40 gives 125. A zero length
  // on either side gives 0, which also avoids the division. Without a target metric the camera
  // length itself is used.
  const auto ratio = [&](int a, int b, bool allPairs) -> int32_t {
    const int32_t cameraLength = metric.cameraLength(a, b, allPairs);
    if (!metric.targetLength) return cameraLength;
    const int32_t targetLength = metric.targetLength(a, b, allPairs);
    if (cameraLength == 0 || targetLength == 0) return 0;
    return saturatingTrunc(
        static_cast<double>(static_cast<int64_t>(targetLength) * 100 / cameraLength));
  };

  std::vector<int32_t> cross;
  for (const Pair& pair : pairs) {
    // A used-up entry: one of the two is no longer a cluster of its own.
    if (pair.distance == kUsedUp || !clusters[pair.i].alive || !clusters[pair.j].alive) {
      continue;
    }
    MatchCluster& into = clusters[pair.i];  // Y: cluster i
    MatchCluster& from = clusters[pair.j];  // X: cluster j, merged into i
    cross.clear();
    const int intoSize = static_cast<int>(into.members.size());
    const int fromSize = static_cast<int>(from.members.size());
    // If either cluster is smaller than testSize, the pair merges without a test and cross stays
    // empty.
    if (intoSize >= testSize && fromSize >= testSize) {
      // Both lists hold ratios: a cluster of 5 or more members always has them.
      const double intoMedian = into.ratios[into.ratios.size() / 2];
      const double fromMedian = from.ratios[from.ratios.size() / 2];
      // Compares the stored medians first, which saves computing up to 20 x 20 = 400 cross ratios.
      // Medians of 100 and 120 already fail.
      const bool preCheckFails =
          settings.doublePrecision
              ? (fromMedian > 1.15 * intoMedian || fromMedian < 0.85 * intoMedian)
              : (static_cast<float>(fromMedian) > 1.15f * static_cast<float>(intoMedian) ||
                 static_cast<float>(fromMedian) < 0.85f * static_cast<float>(intoMedian));
      // A refused pair is not tried again, but both clusters stay alive and may merge through
      // other pairs.
      if (preCheckFails) continue;
      const int fromSample = std::min(kCrossSample, fromSize);
      const int intoSample = std::min(kCrossSample, intoSize);
      for (int u = 0; u < fromSample; ++u) {
        for (int v = 0; v < intoSample; ++v) {
          cross.push_back(ratio(from.members[u], into.members[v], false));
        }
      }
      // placeMedian reorders its argument, so it gets a copy and cross keeps its sampling order.
      std::vector<int32_t> sorted = cross;
      const double crossMedian = placeMedian(sorted);
      if (!within(crossMedian, intoMedian, settings.doublePrecision) ||
          !within(crossMedian, fromMedian, settings.doublePrecision)) {
        continue;
      }
    }

    into.members.insert(into.members.end(), from.members.begin(), from.members.end());
    into.ratios.insert(into.ratios.end(), from.ratios.begin(), from.ratios.end());
    // Ratios are computed in full just once, when a cluster without any reaches 5 members: 3 + 2
    // members give 10 ratios. Later merges append what the other cluster and the cross test
    // supply, so adding a single match adds none.
    if (static_cast<int>(into.members.size()) < kFullRatioSize || !into.ratios.empty()) {
      into.ratios.insert(into.ratios.end(), cross.begin(), cross.end());
    } else {
      const std::size_t size = into.members.size();
      for (std::size_t n = 1; n < size; ++n) {
        for (std::size_t k = 0; k < n; ++k) {
          into.ratios.push_back(ratio(into.members[k], into.members[n], true));
        }
      }
    }
    // Restores the median position that the next test of this cluster reads directly.
    if (!into.ratios.empty()) placeMedian(into.ratios);
    from.alive = false;
    from.members.clear();
    from.ratios.clear();
  }

  for (MatchCluster& cluster : clusters) {
    if (cluster.alive) result.push_back(std::move(cluster.members));
  }
  return result;
}

// Replaces the contents of groups with copies of the valid matches. minimumSize sets when the
// ratio test starts, with a floor of 5; smaller groups are still returned.
void clusterMatches(const std::vector<InterestPoint>& first,
                    const std::vector<InterestPoint>& second,
                    const std::vector<PointMatch>& matches,
                    std::vector<std::vector<PointMatch>>& groups, int minimumSize) {
  // The callbacks receive positions in this filtered list, not in matches, and the members are
  // mapped back through it at the end.
  std::vector<PointMatch> valid;
  valid.reserve(matches.size());
  for (const PointMatch& match : matches) {
    if (validMatch(match, first.size(), second.size())) valid.push_back(match);
  }
  // P: positions in the second list (distances); Q: in the first list (ratios).
  const auto P = [&](int m) { return second[valid[m].trainIndex].coordsPixel; };
  const auto Q = [&](int m) { return first[valid[m].queryIndex].coordsPixel; };
  // trunc(sqrt(float(trunc(dy^2)) + dx^2)); with allPairs the dy^2 term is not truncated.
  const auto length = [](const std::array<float, 2>& a, const std::array<float, 2>& b,
                         bool allPairs) {
    const float dx = a[0] - b[0];
    const float dy = a[1] - b[1];
    // The truncation can change the result: with dy = 1.9 and dx = 0.7 the root is taken of 3.49,
    // giving 1, or with allPairs of 4.10, giving 2.
    const float dy2 = allPairs ? dy * dy : static_cast<float>(saturatingTrunc(dy * dy));
    return saturatingTrunc(std::sqrt(dy2 + dx * dx));
  };
  ClusterMetric metric;
  // The callbacks capture locals by reference, so the metric must not outlive this call.
  metric.squaredDistance = [&](int i, int j) {
    const std::array<float, 2> a = P(i);
    const std::array<float, 2> b = P(j);
    const float dx = a[0] - b[0];
    const float dy = a[1] - b[1];
    return saturatingTrunc(static_cast<float>(saturatingTrunc(dy * dy)) + dx * dx);
  };
  metric.cameraLength = [&](int a, int b, bool allPairs) { return length(P(a), P(b), allPairs); };
  metric.targetLength = [&](int a, int b, bool allPairs) { return length(Q(a), Q(b), allPairs); };
  ClusteringSettings settings;
  settings.testSize = minimumSize;
  settings.doublePrecision = true;

  const std::vector<std::vector<int32_t>> clusters =
      clusterCorrespondences(static_cast<int>(valid.size()), metric, settings);
  groups.clear();
  groups.reserve(clusters.size());
  for (const std::vector<int32_t>& members : clusters) {
    std::vector<PointMatch>& group = groups.emplace_back();
    group.reserve(members.size());
    for (int32_t m : members) group.push_back(valid[m]);
  }
}

int32_t truncatedSquaredDistance(float ax, float ay, float bx, float by) {
  const float dx = ax - bx;
  const float dy = ay - by;
  return saturatingTrunc(dx * dx + dy * dy);
}

// Orders kinds by rank: 1, 2, 0, 3, with any other value ahead of them at rank 0. Equal ranks are
// not less than each other, so this works as a strict weak ordering for sorting.
bool frameKindLess(int a, int b) {
  // Built once; a function-local static is initialised safely under concurrent first calls.
  static const std::array<int, 4> rank = {3, 1, 2, 4};
  const auto rankOf = [](int kind) { return kind >= 0 && kind <= 3 ? rank[kind] : 0; };
  return rankOf(a) < rankOf(b);
}

}  // namespace velmar
