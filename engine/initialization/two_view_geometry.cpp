#include "engine/initialization/two_view_geometry.h"

#include <Eigen/Core>
#include <Eigen/SVD>

#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/recognition/descriptor_matching.h"

namespace velmar {
namespace {

template <uint32_t (*Distance)(const unsigned char*, const unsigned char*)>
void matchRows(const Layer<unsigned char>& query, const Layer<unsigned char>& train,
               std::vector<PointMatch>& out, float maxDistance, float maxRatio,
               const std::vector<std::vector<int>>& candidates) {
  constexpr float kLargest = std::numeric_limits<float>::max();
  for (int32_t i = 0; i < query.height; ++i) {
    const unsigned char* row = query.row(i);
    float best = kLargest;
    float second = kLargest;
    int32_t bestIndex = -1;
    const auto consider = [&](int32_t j) {
      const auto d = static_cast<float>(Distance(row, train.row(j)));
      if (best > d) {
        second = best;
        best = d;
        bestIndex = j;
      } else {
        second = std::min(second, d);
      }
    };
    if (candidates.empty()) {
      for (int32_t j = 0; j < train.height; ++j) consider(j);
    } else if (static_cast<std::size_t>(i) < candidates.size()) {
      for (int j : candidates[static_cast<std::size_t>(i)]) {
        if (j >= 0 && j < train.height) consider(j);
      }
    }
    if (bestIndex >= 0 && maxDistance > best && maxRatio > best / second) {
      PointMatch match;
      match.queryIndex = i;
      match.trainIndex = bestIndex;
      match.distance = best;
      out.push_back(match);
    }
  }
}

}  // namespace

bool matchDescriptorsWithRatioTest(const Layer<unsigned char>& query,
                                   const Layer<unsigned char>& train, std::vector<PointMatch>& out,
                                   float maxDistance, float maxRatio,
                                   const std::vector<std::vector<int>>& candidates) {
  if (query.width != train.width || query.height <= 0 || query.data == nullptr ||
      (train.height > 0 && train.data == nullptr)) {
    return true;
  }
  out.reserve(out.size() + static_cast<std::size_t>(query.height));
  if (query.width == 32) {
    matchRows<hammingDistance256>(query, train, out, maxDistance, maxRatio, candidates);
  } else if (query.width == 64) {
    matchRows<hammingDistance512>(query, train, out, maxDistance, maxRatio, candidates);
  }
  return true;
}

bool triangulatePointLinear(const TooN::SE3<float>& pose, const float x1[2], const float x2[2],
                            TooN::Vector<3, float>& point) {
  if (!std::isfinite(x1[0]) || !std::isfinite(x1[1]) || !std::isfinite(x2[0]) ||
      !std::isfinite(x2[1])) {
    return false;
  }
  const TooN::Matrix<3, 3, float>& r = pose.get_rotation().get_matrix();
  const TooN::Vector<3, float>& t = pose.get_translation();
  Eigen::Matrix4d a;
  a.row(0) << -1.0, 0.0, x1[0], 0.0;
  a.row(1) << 0.0, -1.0, x1[1], 0.0;
  // The second camera's rows are formed in single precision, then widened.
  for (int c = 0; c < 3; ++c) {
    a(2, c) = static_cast<double>(x2[0] * r(2, c) - r(0, c));
    a(3, c) = static_cast<double>(x2[1] * r(2, c) - r(1, c));
  }
  a(2, 3) = static_cast<double>(x2[0] * t[2] - t[0]);
  a(3, 3) = static_cast<double>(x2[1] * t[2] - t[1]);
  if (!a.allFinite()) return false;
  const Eigen::JacobiSVD<Eigen::Matrix4d> svd(a, Eigen::ComputeFullV);
  const Eigen::Vector4d x = svd.matrixV().col(3);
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

}  // namespace velmar
