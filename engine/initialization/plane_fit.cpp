/*
 * Fits a plane to a point cloud by scoring random three-point samples, then refines the best one
 * by least squares over the points close to it. The refinement sums the inliers' scatter matrix
 * about their mean, and the closed-form eigen solver supplies the normal as the vector of the
 * smallest eigenvalue, so the fit depends on the solver's ascending order. Samples come from the
 * shared engine generator, whose state at the call decides which triples are tried.
 */
#include "engine/initialization/plane_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "engine/foundation/compute/random_engine.h"

namespace velmar {
namespace {

using Vec3d = std::array<double, 3>;

Vec3d cross(const Vec3d& a, const Vec3d& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double absSum(const Vec3d& v) { return std::fabs(v[0]) + std::fabs(v[1]) + std::fabs(v[2]); }

Vec3d normalized(const Vec3d& v) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / n, v[1] / n, v[2] / n};
}

// Serves twice, as the most one point can add to a sample's cost and as the inlier distance, so
// changing it moves both.
constexpr double kSampleCap = 0.05;
constexpr int kSamples = 300;

}  // namespace

SymmetricEigen3x3 symmetricEigen3x3(const std::array<double, 9>& a) {
  SymmetricEigen3x3 result;
  const Vec3d axes[3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
  double s = 0.0;
  for (int c = 0; c < 3; ++c) {
    s = std::max(s, std::fabs(a[c]) + std::fabs(a[3 + c]) + std::fabs(a[6 + c]));
  }
  if (s == 0.0) {
    for (int i = 0; i < 3; ++i) result.vectors[i] = axes[i];
    return result;
  }
  const double epsilon = 1e-7 * s;
  const double a00 = a[0], a01 = a[1], a02 = a[2], a11 = a[4], a12 = a[5], a22 = a[8];
  // Coefficients of the characteristic cubic; substituting l = t - c2 / 3 removes its square term
  // and leaves t^3 + p t + q = 0.
  const double c2 = -(a00 + a11 + a22);
  const double c1 = a00 * a22 + a00 * a11 + a11 * a22 - a01 * a01 - a02 * a02 - a12 * a12;
  const double q = a02 * a02 * a11 + a12 * a12 * a00 + a01 * a01 * a22 - 2.0 * a02 * a01 * a12 -
                   a00 * a11 * a22 + (2.0 * c2 * c2 * c2 - 9.0 * c2 * c1) / 27.0;
  const double p = c1 - c2 * c2 / 3.0;
  // A symmetric matrix has three real roots, so a positive discriminant is rounding; without the
  // clamp the square root of -delta would be NaN.
  const double delta = std::min(0.0, p * p * p / 27.0 + q * q / 4.0);
  const double m = std::pow(q * q / 4.0 - delta, 1.0 / 6.0);
  const double phi = std::atan2(std::sqrt(-delta), -q / 2.0);
  const double base = -c2 / 3.0;
  // For diag(5, -2, 3), c2 = -6, p = -13 and q = 12 give base 2, cosine 1.5 and sine 2.5, hence
  // the roots 5, 3 and -2.
  const double cosine = m * std::cos(phi / 3.0);
  const double sine = std::sqrt(3.0) * m * std::sin(phi / 3.0);
  double values[3] = {base + 2.0 * cosine, base - cosine + sine, base - cosine - sine};
  if (values[0] > values[1]) std::swap(values[0], values[1]);
  if (values[1] > values[2]) std::swap(values[1], values[2]);
  if (values[0] > values[1]) std::swap(values[0], values[1]);

  Vec3d v[3];
  for (int i = 0; i < 3; ++i) {
    const double l = values[i];
    // The cross product of rows 0 and 1 is perpendicular to both, so it spans the null space
    // unless those rows are parallel.
    v[i] = {a01 * a12 - (a11 - l) * a02, a02 * a01 - (a00 - l) * a12,
            (a00 - l) * (a11 - l) - a01 * a01};
  }
  for (int i = 0; i < 3; ++i) {
    // Where that product vanished, rows 2 and 0 are tried, then rows 1 and 2. For diag(5, -2, 3),
    // l = -2 succeeds here with (0, 35, 0), and l = 5 in the next pass with (14, 0, 0).
    if (absSum(v[i]) < epsilon) {
      const double l = values[i];
      v[i][0] += a12 * a02 - (a22 - l) * a01;
      v[i][1] += (a22 - l) * (a00 - l) - a02 * a02;
      v[i][2] += a02 * a01 - (a00 - l) * a12;
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (absSum(v[i]) < epsilon) {
      const double l = values[i];
      v[i][0] += (a11 - l) * (a22 - l) - a12 * a12;
      v[i][1] += a12 * a02 - (a22 - l) * a01;
      v[i][2] += a01 * a12 - (a11 - l) * a02;
    }
  }
  for (int i = 0; i < 3; ++i) result.values[i] = values[i];
  if (absSum(v[0]) >= epsilon && absSum(v[1]) >= epsilon && absSum(v[2]) >= epsilon) {
    for (int i = 0; i < 3; ++i) result.vectors[i] = normalized(v[i]);
    return result;
  }
  // Rank the vectors by their size; rebuild the small ones from the large ones.
  int order[3] = {0, 1, 2};
  std::sort(order, order + 3, [&](int x, int y) { return absSum(v[x]) < absSum(v[y]); });
  const int smallest = order[0], middle = order[1], largest = order[2];
  if (absSum(v[middle]) >= epsilon) {
    v[largest] = normalized(v[largest]);
    v[middle] = normalized(v[middle]);
    v[smallest] = cross(v[middle], v[largest]);
  } else if (absSum(v[largest]) >= epsilon) {
    const Vec3d u = normalized(v[largest]);
    const float ux = static_cast<float>(u[0]), uy = static_cast<float>(u[1]),
                uz = static_cast<float>(u[2]);
    float wx = uy, wy = uz, wz = ux;
    const float along = wx * ux + wy * uy + wz * uz;
    wx -= along * ux;
    wy -= along * uy;
    wz -= along * uz;
    const float wn = std::sqrt(wx * wx + wy * wy + wz * wz);
    wx /= wn;
    wy /= wn;
    wz /= wn;
    v[largest] = u;
    v[smallest] = {wx, wy, wz};
    v[middle] = {wy * uz - wz * uy, wz * ux - wx * uz, wx * uy - wy * ux};
  } else {
    // A multiple of the identity ends here, and any orthonormal basis fits it.
    for (int i = 0; i < 3; ++i) v[i] = axes[i];
  }
  for (int i = 0; i < 3; ++i) result.vectors[i] = v[i];
  return result;
}

TooN::SE3<float> fitDominantPlane(const std::vector<TooN::Vector<3, float>>& input) {
  std::vector<TooN::Vector<3, float>> points;
  points.reserve(input.size());
  for (const auto& p : input) {
    if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) points.push_back(p);
  }
  const std::size_t n = points.size();
  // Also keeps the redraw loops below finite, since they need three different indexes.
  if (n < 3) return TooN::SE3<float>();
  // Three distinct points exist only among points that are not all one point.
  const bool allEqual = std::all_of(points.begin(), points.end(), [&](const auto& p) {
    return p[0] == points[0][0] && p[1] == points[0][1] && p[2] == points[0][2];
  });
  if (allEqual) return TooN::SE3<float>();

  EngineRandomEngine& random = engineRandomEngine();
  std::uniform_int_distribution<std::size_t> index(0, n - 1);
  double bestCost = std::numeric_limits<double>::max();
  bool found = false;
  TooN::Vector<3, float> bestCentre = TooN::Zeros;
  TooN::Vector<3, float> bestNormal = TooN::Zeros;
  for (int sample = 0; sample < kSamples; ++sample) {
    const std::size_t i0 = index(random);
    std::size_t i1;
    do {
      i1 = index(random);
    } while (i1 == i0);
    std::size_t i2;
    do {
      i2 = index(random);
    } while (i2 == i0 || i2 == i1);
    const TooN::Vector<3, float>& a = points[i0];
    const TooN::Vector<3, float>& b = points[i1];
    const TooN::Vector<3, float>& c = points[i2];
    TooN::Vector<3, float> normal = (c - a) ^ (b - a);
    const float squared = normal * normal;
    // Different indexes can still hold equal or collinear points, whose cross product is zero and
    // has no direction.
    if (squared == 0.0f) continue;
    normal /= std::sqrt(squared);
    TooN::Vector<3, float> centre;
    for (int k = 0; k < 3; ++k) centre[k] = (a[k] + b[k] + c[k]) * 0.33333333f;
    double cost = 0.0;
    for (const auto& p : points) {
      if (p == centre) continue;
      // The cap stops far points from dominating: distances 0.01, 0.03 and 2.0 cost 0.01 + 0.03 +
      // 0.05 = 0.09.
      cost += std::min(static_cast<float>(kSampleCap), std::fabs((p - centre) * normal));
    }
    if (cost < bestCost) {
      bestCost = cost;
      bestCentre = centre;
      bestNormal = normal;
      found = true;
    }
  }
  if (!found) return TooN::SE3<float>();

  std::vector<Vec3d> inliers;
  for (const auto& p : points) {
    if (p == bestCentre) continue;
    // Strict, so a point that paid the full cap is not an inlier.
    if (std::fabs((p - bestCentre) * bestNormal) < static_cast<float>(kSampleCap)) {
      inliers.push_back({p[0], p[1], p[2]});
    }
  }
  if (inliers.empty()) return TooN::SE3<float>();
  Vec3d mean{0.0, 0.0, 0.0};
  for (const Vec3d& p : inliers) {
    for (int k = 0; k < 3; ++k) mean[k] += p[k];
  }
  for (int k = 0; k < 3; ++k) mean[k] /= static_cast<double>(inliers.size());
  std::array<double, 9> scatter{};
  // Left undivided by the inlier count, because scaling a matrix does not turn its eigenvectors.
  for (const Vec3d& p : inliers) {
    const Vec3d d{p[0] - mean[0], p[1] - mean[1], p[2] - mean[2]};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) scatter[3 * r + c] += d[r] * d[c];
    }
  }
  Vec3d normal = symmetricEigen3x3(scatter).vectors[0];
  // An eigenvector's sign is arbitrary; this fixes it.
  if (normal[2] > 0.0) normal = {-normal[0], -normal[1], -normal[2]};
  // The world x axis minus its part along the normal; a normal of (0, 0, -1) leaves x = (1, 0, 0)
  // and y = (0, -1, 0).
  Vec3d x{1.0 - normal[0] * normal[0], -normal[0] * normal[1], -normal[0] * normal[2]};
  double length = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
  if (length < 1e-6) {
    x = {-normal[1] * normal[0], 1.0 - normal[1] * normal[1], -normal[1] * normal[2]};
    length = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
  }
  x = {x[0] / length, x[1] / length, x[2] / length};
  const Vec3d y = cross(normal, x);
  TooN::Matrix<3, 3, float> rotation;
  // The plane axes form the rows, so multiplying by a world vector yields its plane coordinates.
  for (int k = 0; k < 3; ++k) {
    rotation(0, k) = static_cast<float>(x[k]);
    rotation(1, k) = static_cast<float>(y[k]);
    rotation(2, k) = static_cast<float>(normal[k]);
  }
  const TooN::SO3<float> so3(rotation);  // re-orthonormalises the rows
  const TooN::Vector<3, float> m =
      TooN::makeVector(static_cast<float>(mean[0]), static_cast<float>(mean[1]),
                       static_cast<float>(mean[2]));
  // Rotating the mean and adding this translation cancels to zero, which puts the origin there.
  return TooN::SE3<float>(so3, -(so3 * m));
}

}  // namespace velmar
