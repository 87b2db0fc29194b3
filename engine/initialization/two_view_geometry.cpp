/*
 * Pairs binary descriptor rows between two layers and turns a matched pair of image positions into
 * a 3D point. Both matching entry points check their tables, build a lookup that says which train
 * rows a query may use, and hand the search to matchRows, which appends to the caller's vector.
 * Triangulation is a separate path: linearTriangulationRows builds a 4x4 system, a singular value
 * decomposition solves it, and pointFromHomogeneous divides the solution down to a point. Nothing
 * mutable is shared between calls.
 */
#include "engine/initialization/two_view_geometry.h"

#include <Eigen/Core>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/recognition/descriptor_matching.h"

namespace velmar {
namespace {

// The nearest and second nearest train row of each query row by Hamming distance over
// `bytes`; a match {query row, best row, best, fourth} is appended when best < maxDistance and
// best / second < maxRatio (both strict, so two zero distances fail the ratio). Query k is
// row queryRows[k], or row k without a list; candidatesOf(k) is null for every train row.
template <typename CandidatesOf>
void matchRows(const Layer<unsigned char>& query, const Layer<unsigned char>& train, int bytes,
               std::vector<PointMatch>& out, float maxDistance, float maxRatio,
               const std::vector<int>& queryRows, const CandidatesOf& candidatesOf, float fourth) {
  // A lone candidate leaves second at this value, so its ratio is almost 0 and any ordinary
  // positive maxRatio accepts it: 10 / FLT_MAX is below 0.01.
  constexpr float kLargest = std::numeric_limits<float>::max();
  const bool listed = !queryRows.empty();
  const int32_t queryCount =
      listed ? static_cast<int32_t>(queryRows.size()) : static_cast<int32_t>(query.height);
  for (int32_t k = 0; k < queryCount; ++k) {
    // k picks the candidate list and i the descriptor row; they differ as soon as queryRows is
    // given.
    const int32_t i = listed ? queryRows[static_cast<std::size_t>(k)] : k;
    if (i < 0 || i >= query.height) continue;
    const unsigned char* row = query.row(i);
    float best = kLargest;
    float second = kLargest;
    int32_t bestIndex = -1;
    const auto consider = [&](int32_t j) {
      const float d = bytes == 32   ? static_cast<float>(hammingDistance256(row, train.row(j)))
                      : bytes == 64 ? static_cast<float>(hammingDistance512(row, train.row(j)))
                                    : static_cast<float>(hammingDistance(row, train.row(j), bytes));
      // On a tie the earlier row stays and the equal distance becomes second. For distances 30
      // then 21, best ends at 21 and second at 30, a ratio of 0.7. A list naming its nearest row
      // twice gives a ratio of 1.
      if (best > d) {
        second = best;
        best = d;
        bestIndex = j;
      } else {
        second = std::min(second, d);
      }
    };
    const std::vector<int>* candidates = candidatesOf(k);
    if (candidates == nullptr) {
      for (int32_t j = 0; j < train.height; ++j) consider(j);
    } else {
      for (int j : *candidates) {
        if (j >= 0 && j < train.height) consider(j);
      }
    }
    // Without a usable candidate bestIndex is still -1. Two zero distances make 0 / 0, a NaN, and
    // every comparison with NaN is false.
    if (bestIndex >= 0 && maxDistance > best && maxRatio > best / second) {
      PointMatch match;
      match.queryIndex = i;
      match.trainIndex = bestIndex;
      match.distance = best;
      match.ratio = fourth;
      out.push_back(match);
    }
  }
}

bool hasRows(const Layer<unsigned char>& layer) {
  return layer.height > 0 && layer.width > 0 && layer.data != nullptr;
}

}  // namespace

bool matchDescriptorsWithRatioTest(const Layer<unsigned char>& query,
                                   const Layer<unsigned char>& train, std::vector<PointMatch>& out,
                                   float maxDistance, float maxRatio,
                                   const std::vector<std::vector<int>>& candidates) {
  // A height of zero or less must leave before the reserve below, where a negative one would turn
  // into a huge size.
  if (query.width != train.width || query.height <= 0 || query.data == nullptr ||
      (train.height > 0 && train.data == nullptr)) {
    return true;
  }
  if (query.width != 32 && query.width != 64) return true;
  out.reserve(out.size() + static_cast<std::size_t>(query.height));
  // Null means every train row, so a query whose list is missing needs a pointer to an empty list
  // instead. It is static because the pointer outlives the lambda call.
  static const std::vector<int> kNoCandidates;
  const auto candidatesOf = [&](int32_t k) -> const std::vector<int>* {
    if (candidates.empty()) return nullptr;
    return static_cast<std::size_t>(k) < candidates.size() ? &candidates[static_cast<std::size_t>(k)]
                                                           : &kNoCandidates;
  };
  matchRows(query, train, query.width, out, maxDistance, maxRatio, {}, candidatesOf, 0.0f);
  return true;
}

bool matchDescriptorTables(const Layer<unsigned char>& query, const Layer<unsigned char>& train,
                           float maxDistance, float maxRatio, std::vector<PointMatch>& out,
                           const std::vector<std::vector<int>>& candidates,
                           const std::vector<int>& queryRows) {
  // The clamp comes before the table check, so a negative height never reaches the cast to an
  // unsigned size.
  out.reserve(out.size() + static_cast<std::size_t>(std::max<int32_t>(query.height, 0)));
  if (!hasRows(query) || !hasRows(train)) return true;
  // 32 or 64 bytes by the query's width, never past the end of the shorter row.
  const int bytes = std::min({query.width == 32 ? 32 : 64, query.width, train.width});
  static const std::vector<int> kNoCandidates;
  // k counts positions in queryRows here, so list 0 belongs to the first listed query, whatever
  // its row number.
  const auto candidatesOf = [&](int32_t k) -> const std::vector<int>* {
    if (candidates.empty()) return nullptr;
    return static_cast<std::size_t>(k) < candidates.size() ? &candidates[static_cast<std::size_t>(k)]
                                                           : &kNoCandidates;
  };
  matchRows(query, train, bytes, out, maxDistance, maxRatio, queryRows, candidatesOf,
            std::numeric_limits<float>::max());
  return true;
}

// Each observation x = (r0·X + t0) / (r2·X + t2) is multiplied out to (x r2 - r0)·X + (x t2 - t0)
// = 0, which is linear in X. With the first camera at [I | 0] this shrinks to x Z - X = 0, hence
// the constants in the first two rows.
bool linearTriangulationRows(const TooN::SE3<float>& pose, const float x1[2], const float x2[2],
                             Eigen::Matrix4d& rows) {
  if (!std::isfinite(x1[0]) || !std::isfinite(x1[1]) || !std::isfinite(x2[0]) ||
      !std::isfinite(x2[1])) {
    return false;
  }
  const TooN::Matrix<3, 3, float>& r = pose.get_rotation().get_matrix();
  const TooN::Vector<3, float>& t = pose.get_translation();
  rows.row(0) << -1.0, 0.0, x1[0], 0.0;
  rows.row(1) << 0.0, -1.0, x1[1], 0.0;
  for (int c = 0; c < 3; ++c) {
    rows(2, c) = static_cast<double>(x2[0] * r(2, c) - r(0, c));
    rows(3, c) = static_cast<double>(x2[1] * r(2, c) - r(1, c));
  }
  rows(2, 3) = static_cast<double>(x2[0] * t[2] - t[0]);
  rows(3, 3) = static_cast<double>(x2[1] * t[2] - t[1]);
  // Finite observations can still give a non-finite row through the pose or through overflow in
  // the float products.
  return rows.allFinite();
}

// The solution's scale and sign cancel in the division, so x and -x give the same point. Only an
// exact zero W is refused up front; a tiny one shows up as a coordinate too large for float.
bool pointFromHomogeneous(const Eigen::Vector4d& x, TooN::Vector<3, float>& point) {
  if (x[3] == 0.0) return false;
  const TooN::Vector<3, float> result = TooN::makeVector(
      static_cast<float>(x[0] / x[3]), static_cast<float>(x[1] / x[3]),
      static_cast<float>(x[2] / x[3]));
  if (!std::isfinite(result[0]) || !std::isfinite(result[1]) || !std::isfinite(result[2])) {
    return false;
  }
  point = result;
  return true;
}

bool triangulatePointLinear(const TooN::SE3<float>& pose, const float x1[2], const float x2[2],
                            TooN::Vector<3, float>& point) {
  Eigen::Matrix4d a;
  if (!linearTriangulationRows(pose, x1, x2, a)) return false;
  // Singular values come sorted in decreasing order, so the last column of V is the unit vector
  // that makes the four equations' residual smallest.
  const Eigen::JacobiSVD<Eigen::Matrix4d> svd(a, Eigen::ComputeFullV);
  return pointFromHomogeneous(svd.matrixV().col(3), point);
}

}  // namespace velmar
