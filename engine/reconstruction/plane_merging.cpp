#include "engine/reconstruction/plane_merging.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmar {

namespace {

constexpr double kAbsorbedShare = 0.8;
constexpr double kTakeOverShare = 0.9;

int32_t validCandidates(const PlaneDetectionContext& context) {
  int32_t count = 0;
  for (const PlaneCandidate& candidate : context.candidates) {
    if (!candidate.inliers.empty() && candidate.quality > 0.0) ++count;
  }
  return count;
}

// Whether any inlier of `plane` is closer to `position` than `limit`.
bool nearInlier(const PlaneDetectionContext& context, const PlaneCandidate& plane,
                const Eigen::Vector3f& position, double limit) {
  const double limitSquared = limit * limit;
  for (int32_t index : plane.inliers) {
    if (double((context.points[index].position - position).squaredNorm()) < limitSquared) {
      return true;
    }
  }
  return false;
}

}  // namespace

int32_t absorbRedundantPlanes(PlaneDetectionContext& context, int32_t minInliers) {
  const int32_t before = validCandidates(context);
  if (before < 2) return 0;
  std::vector<PlaneCandidate>& candidates = context.candidates;
  std::vector<uint8_t> processed(candidates.size(), 0);
  std::vector<uint8_t> nearSome(context.points.size(), 0);
  while (true) {
    int32_t g = -1;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      if (processed[c] != 0 || !(candidates[c].quality > 0.0)) continue;
      if (g < 0 || candidates[c].quality < candidates[g].quality) g = static_cast<int32_t>(c);
    }
    if (g < 0) break;
    processed[g] = 1;
    const PlaneCandidate& weaker = candidates[g];

    int32_t best = -1;
    int64_t bestCount = 0;
    for (int32_t index : weaker.inliers) nearSome[index] = 0;
    for (std::size_t o = 0; o < candidates.size(); ++o) {
      const PlaneCandidate& other = candidates[o];
      if (static_cast<int32_t>(o) == g || !(other.quality > weaker.quality)) continue;
      const double limit = 2.0 * densityStats(context.points, other.inliers).mean;
      int64_t count = 0;
      for (int32_t index : weaker.inliers) {
        const Eigen::Vector3f& p = context.points[index].position;
        if (std::fabs(double((p - other.center).dot(other.normal))) < other.inlierDistance &&
            nearInlier(context, other, p, limit)) {
          ++count;
          nearSome[index] = 1;
        }
      }
      if (best < 0 || count > bestCount) {
        best = static_cast<int32_t>(o);
        bestCount = count;
      }
    }
    // A and B as sets: an inlier listed twice counts once.
    std::vector<int32_t> all(weaker.inliers.begin(), weaker.inliers.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    int64_t near = 0;
    for (int32_t index : all) near += nearSome[index];
    const auto total = static_cast<int64_t>(all.size());
    if (total == 0 || best < 0) continue;
    if (!(static_cast<double>(near) / static_cast<double>(total) >= kAbsorbedShare ||
          total - near < minInliers)) {
      continue;
    }
    PlaneCandidate& other = candidates[best];
    if (weaker.id < 0 || other.id >= 0) {
      releaseCandidate(context, g);
      continue;
    }
    if (static_cast<double>(bestCount) / static_cast<double>(weaker.inliers.size()) >
        kTakeOverShare) {
      other.id = weaker.id;
      other.center = projectOntoPlane(weaker.center, other.center, other.normal);
      other.axisX = weaker.axisX;
      other.axisY = weaker.axisY;
      other.axisZ = weaker.axisZ;
      realignAxes(other);
      releaseCandidate(context, g);
      candidates[g].copyPlaneFrom(other);
      candidates[g].index = g;
      // The copy carries the plane and its id from now on; leaving the original too would put
      // two candidates with one id into the records.
      releaseCandidate(context, best);
      claimPoints(context, g);
    } else if (other.quality > weaker.quality) {
      releaseCandidate(context, g);
    }
  }
  return validCandidates(context) - before;
}

}  // namespace velmar
