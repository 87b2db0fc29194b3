/*
 * Computes a camera pose from at least four pairs of world and image points with the EPnP method,
 * for a pinhole camera without distortion. Every world point is written as a weighted sum of four
 * control points, so the unknowns shrink to the 12 camera coordinates of those control points,
 * however many points there are. They are a combination of four null-space vectors, whose factors,
 * the betas, follow from the distances between control points. Three starting guesses are refined
 * and the pose with the smallest mean reprojection error wins. Callers set the intrinsics, reserve
 * room and add the points before solve.
 */
#include "engine/estimators/epnp_solver.h"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace velmar {
namespace {

constexpr int kGaussNewtonIterations = 5;
// Far below the float rounding step of about 1.2e-7, so small singular values are kept even when
// they are mostly rounding; in practice just the ones that are virtually zero are dropped.
constexpr float kBetaSolveThreshold = 1e-14f;
// Control-point pairs of the distance constraints, in row order of the distance matrix.
constexpr int kPairs[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};

using Vector6 = Eigen::Matrix<float, 6, 1>;

// A 6 x k sub-system of the distance matrix, k = 3, 4 or 5. The column count is a run-time
// size so that one SVD serves all three systems: a fixed-size SVD per k tripled this file's
// compile time. The row count stays fixed, which keeps every reduction the same as with
// fixed k (column norms, U, and the products inside the QR pre-conditioner).
using Subsystem = Eigen::Matrix<float, 6, Eigen::Dynamic, Eigen::ColMajor, 6, 5>;
using SubsystemSolution = Eigen::Matrix<float, Eigen::Dynamic, 1, Eigen::ColMajor, 5, 1>;

// Least-squares solution of the sub-system by SVD, with singular values below
// max(smallest normal float, 1e-14 x largest) treated as zero.
SubsystemSolution solveSubsystem(const Subsystem& system, const Vector6& rho) {
  // The bases must be full, not thin, because the column count of the matrix type is dynamic while
  // its row count is fixed.
  Eigen::JacobiSVD<Subsystem> svd(system, Eigen::ComputeFullU | Eigen::ComputeFullV);
  svd.setThreshold(kBetaSolveThreshold);
  if (svd.info() != Eigen::Success) return SubsystemSolution::Zero(system.cols());
  return svd.solve(rho);
}

// Solves the 6 x 4 system A x = b by Householder QR (column by column, each column scaled by
// its largest entry). False when a column has only zeros in its remaining rows. The column
// step is a template so that its row loops have fixed bounds and unroll.
template <int K>
bool reduceColumn(Eigen::Matrix<float, 6, 4>& a, std::array<float, 4>& reflectorNorm,
                  std::array<float, 4>& diagonal) {
  // Dividing by the largest entry keeps the squares from overflowing or vanishing. For a column
  // (3, 4, 0, ...): eta = 4, the scaled entries are 0.75 and 1, sum = 1.5625 and sigma = 1.25. The
  // pivot becomes 2, reflectorNorm 1.25 x 2 = 2.5, and diagonal -4 x 1.25 = -5, which is minus the
  // length of the column.
  float eta = 0.0f;
  for (int i = K; i < 6; ++i) eta = std::max(eta, std::fabs(a(i, K)));
  if (eta == 0.0f) return false;
  float sum = 0.0f;
  for (int i = K; i < 6; ++i) {
    a(i, K) /= eta;
    sum += a(i, K) * a(i, K);
  }
  float sigma = std::sqrt(sum);
  // Sigma takes the sign of the pivot, so the addition below cannot cancel digits.
  if (a(K, K) < 0.0f) sigma = -sigma;
  a(K, K) += sigma;
  // This is half the squared length of the reflector now stored in column K from row K down, which
  // is the divisor that the reflection needs. The diagonal entry of R is kept separately because
  // the reflector occupies its place in a.
  reflectorNorm[K] = sigma * a(K, K);
  diagonal[K] = -eta * sigma;
  // Applies the same reflection to the columns still to be reduced. They must be updated before
  // their own step, since that step reads them from row K + 1 down.
  for (int j = K + 1; j < 4; ++j) {
    float dot = 0.0f;
    for (int i = K; i < 6; ++i) dot += a(i, K) * a(i, j);
    const float tau = dot / reflectorNorm[K];
    for (int i = K; i < 6; ++i) a(i, j) -= tau * a(i, K);
  }
  return true;
}

// Applies the reflection stored in column J to b. The calls must run from 0 to 3, the order in
// which the columns were reduced, so that b undergoes the same transformation as the matrix.
template <int J>
void reflectRightHandSide(const Eigen::Matrix<float, 6, 4>& a,
                          const std::array<float, 4>& reflectorNorm, Vector6& b) {
  float dot = 0.0f;
  for (int i = J; i < 6; ++i) dot += a(i, J) * b(i);
  const float tau = dot / reflectorNorm[J];
  for (int i = J; i < 6; ++i) b(i) -= tau * a(i, J);
}

// Overwrites both a and b, and writes x only on success. The six equations for four unknowns are
// solved in the least-squares sense: after the reflections the last two entries of b hold the part
// that cannot be fitted and are ignored.
bool solveByHouseholderQr(Eigen::Matrix<float, 6, 4>& a, Vector6& b, Eigen::Vector4f& x) {
  std::array<float, 4> reflectorNorm{};
  std::array<float, 4> diagonal{};
  if (!reduceColumn<0>(a, reflectorNorm, diagonal) ||
      !reduceColumn<1>(a, reflectorNorm, diagonal) ||
      !reduceColumn<2>(a, reflectorNorm, diagonal) ||
      !reduceColumn<3>(a, reflectorNorm, diagonal)) {
    return false;
  }
  reflectRightHandSide<0>(a, reflectorNorm, b);
  reflectRightHandSide<1>(a, reflectorNorm, b);
  reflectRightHandSide<2>(a, reflectorNorm, b);
  reflectRightHandSide<3>(a, reflectorNorm, b);
  // Back substitution from the last unknown up. Each divisor is -eta * sigma with eta above zero
  // and, for finite input, sigma at least 1 in size, because the largest scaled entry is 1.
  x(3) = b(3) / diagonal[3];
  for (int i = 2; i >= 0; --i) {
    float sum = 0.0f;
    for (int j = i + 1; j < 4; ++j) sum += a(i, j) * x(j);
    x(i) = (b(i) - sum) / diagonal[static_cast<std::size_t>(i)];
  }
  return true;
}

bool allFinite(const EpnpSolver::Rotation& rotation, const EpnpSolver::Translation& translation) {
  return std::all_of(rotation.begin(), rotation.end(), [](float v) { return std::isfinite(v); }) &&
         std::all_of(translation.begin(), translation.end(),
                     [](float v) { return std::isfinite(v); });
}

}  // namespace

// The projection used throughout is u = uc + fu * X / Z and v = vc + fv * Y / Z. There is no lens
// term, so image points must already be free of distortion.
void EpnpSolver::setIntrinsics(float uc, float vc, float fu, float fv) {
  uc_ = uc;
  vc_ = vc;
  fu_ = fu;
  fv_ = fv;
}

// Only ever grows. Growing fills the buffers with zeros but leaves count_ as it is, so room has to
// be reserved before the first point is added.
void EpnpSolver::reserve(int count) {
  if (capacity_ >= count) return;
  capacity_ = count;
  const auto n = static_cast<std::size_t>(count);
  worldPoints_.assign(3 * n, 0.0f);
  imagePoints_.assign(2 * n, 0.0f);
  alphas_.assign(4 * n, 0.0f);
  cameraPoints_.assign(3 * n, 0.0f);
}

bool EpnpSolver::addCorrespondence(const Eigen::Vector3f& worldPoint,
                                   const Eigen::Vector2f& imagePoint) {
  // A full solver drops the point and says so; the buffers do not grow here.
  if (count_ >= capacity_) return false;
  const auto i = static_cast<std::size_t>(count_);
  worldPoints_[3 * i] = worldPoint.x();
  worldPoints_[3 * i + 1] = worldPoint.y();
  worldPoints_[3 * i + 2] = worldPoint.z();
  imagePoints_[2 * i] = imagePoint.x();
  imagePoints_[2 * i + 1] = imagePoint.y();
  ++count_;
  return true;
}

// Control point 0 is the centroid. The other three lie along the principal directions at a
// distance equal to the root mean square spread: with two points at -1 and two at +1 along a line,
// the singular value is 4 and the spread is sqrt(4 / 4) = 1. Points in one plane have no spread
// along the third direction, so control point 3 then falls on or very near the centroid.
void EpnpSolver::chooseControlPoints() {
  const auto n = static_cast<std::size_t>(count_);
  Eigen::Vector3f centroid = Eigen::Vector3f::Zero();
  for (std::size_t i = 0; i < n; ++i) {
    centroid +=
        Eigen::Vector3f(worldPoints_[3 * i], worldPoints_[3 * i + 1], worldPoints_[3 * i + 2]);
  }
  centroid /= static_cast<float>(count_);
  Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector3f centred =
        Eigen::Vector3f(worldPoints_[3 * i], worldPoints_[3 * i + 1], worldPoints_[3 * i + 2]) -
        centroid;
    scatter += centred * centred.transpose();
  }
  // Principal directions of the points, scaled by their spread.
  Eigen::JacobiSVD<Eigen::Matrix3f> svd(scatter, Eigen::ComputeFullU);
  worldControlPoints_.row(0) = centroid.transpose();
  for (int j = 1; j < 4; ++j) {
    const float spread = std::sqrt(svd.singularValues()(j - 1) / static_cast<float>(count_));
    worldControlPoints_.row(j) = (centroid + spread * svd.matrixU().col(j - 1)).transpose();
  }
}

// Expresses each world point through the control points. These weights also hold in camera
// coordinates, because a rigid motion preserves weighted sums whose weights add up to 1.
void EpnpSolver::computeBarycentricCoordinates() {
  Eigen::Matrix3f basis;
  for (int j = 0; j < 3; ++j) {
    basis.col(j) = (worldControlPoints_.row(j + 1) - worldControlPoints_.row(0)).transpose();
  }
  // Pseudo-inverse: a coincident control point (planar points) gets a zero coordinate.
  Eigen::JacobiSVD<Eigen::Matrix3f> svd(basis, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Vector3f& singular = svd.singularValues();
  // The limit is relative, about 3.6e-7 times the largest singular value. The smallest normal
  // float takes over when all points coincide and every singular value is zero; each point then
  // gets the weights (1, 0, 0, 0).
  const float threshold = std::max(std::numeric_limits<float>::min(),
                                   3.0f * std::numeric_limits<float>::epsilon() * singular(0));
  Eigen::Vector3f inverseSingular;
  for (int j = 0; j < 3; ++j) {
    inverseSingular(j) = singular(j) > threshold ? 1.0f / singular(j) : 0.0f;
  }
  const Eigen::Matrix3f pseudoInverse =
      svd.matrixV() * inverseSingular.asDiagonal() * svd.matrixU().transpose();
  const Eigen::Vector3f origin = worldControlPoints_.row(0).transpose();
  for (std::size_t i = 0; i < static_cast<std::size_t>(count_); ++i) {
    const Eigen::Vector3f point(worldPoints_[3 * i], worldPoints_[3 * i + 1],
                                worldPoints_[3 * i + 2]);
    const Eigen::Vector3f coordinates = pseudoInverse * (point - origin);
    alphas_[4 * i + 1] = coordinates(0);
    alphas_[4 * i + 2] = coordinates(1);
    alphas_[4 * i + 3] = coordinates(2);
    // Taken as the remainder, so the four weights sum to 1 up to rounding even where the
    // pseudo-inverse dropped a direction.
    alphas_[4 * i] = 1.0f - coordinates(0) - coordinates(1) - coordinates(2);
  }
}

// Gauss-Newton on the six conditions that the control points lie as far apart in the camera frame
// as in the world. Each row of l holds the factors of the products b0b0, b0b1, b1b1, b0b2, b1b2,
// b2b2, b0b3, b1b3, b2b3, b3b3, in this order; the column numbers here and in solve depend on it.
void EpnpSolver::refineBetas(const DistanceMatrix& l, const Vector6& rho, Betas& betas) const {
  for (int iteration = 0; iteration < kGaussNewtonIterations; ++iteration) {
    const float b0 = betas[0], b1 = betas[1], b2 = betas[2], b3 = betas[3];
    Eigen::Matrix<float, 6, 4> a;
    Vector6 residual;
    for (int p = 0; p < 6; ++p) {
      // Derivatives of that quadratic form by each beta. A square such as l(p, 0) * b0 * b0
      // contributes 2 * l(p, 0) * b0, a mixed product contributes the other beta once.
      a(p, 0) = 2.0f * l(p, 0) * b0 + l(p, 1) * b1 + l(p, 3) * b2 + l(p, 6) * b3;
      a(p, 1) = l(p, 1) * b0 + 2.0f * l(p, 2) * b1 + l(p, 4) * b2 + l(p, 7) * b3;
      a(p, 2) = l(p, 3) * b0 + l(p, 4) * b1 + 2.0f * l(p, 5) * b2 + l(p, 8) * b3;
      a(p, 3) = l(p, 6) * b0 + l(p, 7) * b1 + l(p, 8) * b2 + 2.0f * l(p, 9) * b3;
      // Target minus current value, so the solved step is added to the betas and not subtracted.
      residual(p) =
          rho(p) - (l(p, 0) * b0 * b0 + l(p, 1) * b0 * b1 + l(p, 2) * b1 * b1 + l(p, 3) * b0 * b2 +
                    l(p, 4) * b1 * b2 + l(p, 5) * b2 * b2 + l(p, 6) * b0 * b3 + l(p, 7) * b1 * b3 +
                    l(p, 8) * b2 * b3 + l(p, 9) * b3 * b3);
    }
    Eigen::Vector4f step;
    // A zero pivot leaves this iteration without a step.
    if (!solveByHouseholderQr(a, residual, step)) continue;
    for (std::size_t k = 0; k < 4; ++k) betas[k] += step(static_cast<int>(k));
  }
}

// Mean distance in the image between measured and projected points, in the units of the image
// points. A depth of zero makes the sum infinite or not a number; computePose turns both into
// infinity.
float EpnpSolver::reprojectionError(const Rotation& r, const Translation& t) const {
  float sum = 0.0f;
  for (std::size_t i = 0; i < static_cast<std::size_t>(count_); ++i) {
    const float x = worldPoints_[3 * i], y = worldPoints_[3 * i + 1], z = worldPoints_[3 * i + 2];
    const float cameraX = r[0] * x + r[1] * y + r[2] * z + t[0];
    const float cameraY = r[3] * x + r[4] * y + r[5] * z + t[1];
    const float cameraZ = r[6] * x + r[7] * y + r[8] * z + t[2];
    const float inverseZ = static_cast<float>(1.0 / static_cast<double>(cameraZ));
    const float du = imagePoints_[2 * i] - (uc_ + fu_ * cameraX * inverseZ);
    const float dv = imagePoints_[2 * i + 1] - (vc_ + fv_ * cameraY * inverseZ);
    sum += std::sqrt(du * du + dv * dv);
  }
  return sum / static_cast<float>(count_);
}

// Turns one set of betas into a pose: camera control points, then all points in camera
// coordinates, then the rigid motion that best maps the world points onto them. It overwrites the
// control and camera point buffers, so these belong to the candidate tried last, not to the
// winner.
float EpnpSolver::computePose(const NullSpace& nullSpace, const Betas& betas, Rotation& rotation,
                              Translation& translation) {
  for (int j = 0; j < 4; ++j) {
    Eigen::Vector3f point = Eigen::Vector3f::Zero();
    for (std::size_t k = 0; k < 4; ++k) point += betas[k] * nullSpace[k].segment<3>(3 * j);
    cameraControlPoints_.row(j) = point.transpose();
  }
  const auto n = static_cast<std::size_t>(count_);
  for (std::size_t i = 0; i < n; ++i) {
    Eigen::Vector3f point = Eigen::Vector3f::Zero();
    for (int j = 0; j < 4; ++j) {
      point +=
          alphas_[4 * i + static_cast<std::size_t>(j)] * cameraControlPoints_.row(j).transpose();
    }
    cameraPoints_[3 * i] = point.x();
    cameraPoints_[3 * i + 1] = point.y();
    cameraPoints_[3 * i + 2] = point.z();
  }
  // The null space fixes the solution only up to sign: put the first point in front.
  if (cameraPoints_[2] < 0.0f) {
    // Control points and points change sign together, so the weights in alphas_ still link them.
    cameraControlPoints_ = -cameraControlPoints_;
    for (std::size_t i = 0; i < 3 * n; ++i) cameraPoints_[i] = -cameraPoints_[i];
  }
  Eigen::Vector3f cameraCentroid = Eigen::Vector3f::Zero();
  Eigen::Vector3f worldCentroid = Eigen::Vector3f::Zero();
  for (std::size_t i = 0; i < n; ++i) {
    cameraCentroid +=
        Eigen::Vector3f(cameraPoints_[3 * i], cameraPoints_[3 * i + 1], cameraPoints_[3 * i + 2]);
    worldCentroid +=
        Eigen::Vector3f(worldPoints_[3 * i], worldPoints_[3 * i + 1], worldPoints_[3 * i + 2]);
  }
  cameraCentroid /= static_cast<float>(count_);
  worldCentroid /= static_cast<float>(count_);
  // Both clouds are centred first, which separates the rotation from the translation. Camera times
  // transposed world gives a rotation that maps world to camera; swapping the factors would give
  // its inverse.
  Eigen::Matrix3f h = Eigen::Matrix3f::Zero();
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector3f camera =
        Eigen::Vector3f(cameraPoints_[3 * i], cameraPoints_[3 * i + 1], cameraPoints_[3 * i + 2]) -
        cameraCentroid;
    const Eigen::Vector3f world =
        Eigen::Vector3f(worldPoints_[3 * i], worldPoints_[3 * i + 1], worldPoints_[3 * i + 2]) -
        worldCentroid;
    h += camera * world.transpose();
  }
  Eigen::JacobiSVD<Eigen::Matrix3f> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3f r = svd.matrixU() * svd.matrixV().transpose();
  // The product can come out as a reflection with determinant -1. Negating one row brings the
  // determinant to +1, so the result is a proper rotation.
  if (r.determinant() < 0.0f) r.row(2) = -r.row(2);
  // Depends on the final rotation, so it must follow the sign correction. It maps the world
  // centroid exactly onto the camera centroid.
  const Eigen::Vector3f t = cameraCentroid - r * worldCentroid;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      rotation[static_cast<std::size_t>(3 * row + column)] = r(row, column);
    }
    translation[static_cast<std::size_t>(row)] = t(row);
  }
  const float error = reprojectionError(rotation, translation);
  // Not-a-number compares false with everything, so infinity is returned instead: such a candidate
  // then loses to any with a finite error.
  return std::isfinite(error) ? error : std::numeric_limits<float>::infinity();
}

// The output arguments are written only on success; every false return leaves the caller's pose as
// it was.
bool EpnpSolver::solve(Rotation& rotation, Translation& translation) {
  if (count_ < 4) return false;
  // Non-finite input would reach the decompositions, which give no defined result for it.
  const auto n = static_cast<std::size_t>(count_);
  const auto finite = [](float value) { return std::isfinite(value); };
  // Checks just the filled part of the buffers, which can be longer than the current count.
  if (!std::all_of(worldPoints_.begin(), worldPoints_.begin() + 3 * n, finite) ||
      !std::all_of(imagePoints_.begin(), imagePoints_.begin() + 2 * n, finite)) {
    return false;
  }
  chooseControlPoints();
  computeBarycentricCoordinates();

  // Normal matrix of the 2n x 12 projection system, accumulated row by row.
  Eigen::Matrix<float, 12, 12> normal = Eigen::Matrix<float, 12, 12>::Zero();
  Eigen::Matrix<float, 12, 1> rowU;
  Eigen::Matrix<float, 12, 1> rowV;
  for (std::size_t i = 0; i < static_cast<std::size_t>(count_); ++i) {
    const float u = imagePoints_[2 * i];
    const float v = imagePoints_[2 * i + 1];
    for (int j = 0; j < 4; ++j) {
      const float alpha = alphas_[4 * i + static_cast<std::size_t>(j)];
      // The projection rewritten without a division: fu * X + (uc - u) * Z = 0, where X and Z are
      // weighted sums over the control points. The v row does the same with Y. A point with u = uc
      // gets a zero last entry, which says that its X must be 0.
      rowU.segment<3>(3 * j) << alpha * fu_, 0.0f, alpha * (uc_ - u);
      rowV.segment<3>(3 * j) << 0.0f, alpha * fv_, alpha * (vc_ - v);
    }
    // Summing the products keeps the matrix at 12 x 12 for any number of points.
    normal.noalias() += rowU * rowU.transpose();
    normal.noalias() += rowV * rowV.transpose();
  }
  // Finite input can still overflow in these products, so the sum is checked again before the
  // decomposition.
  if (!normal.allFinite()) return false;
  // M^T M is symmetric positive semi-definite: its eigenvectors are its singular vectors, and
  // the eigenvalues (ascending) its singular values. The four smallest span the null space.
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix<float, 12, 12>> eigen(normal);
  if (eigen.info() != Eigen::Success) return false;
  NullSpace nullSpace;
  // Column 0 belongs to the smallest eigenvalue. With four points there are 8 equations for 12
  // unknowns, so the null space has at least four dimensions; further points can shrink it, which
  // is why guesses with fewer betas are tried too.
  for (int k = 0; k < 4; ++k) nullSpace[static_cast<std::size_t>(k)] = eigen.eigenvectors().col(k);

  DistanceMatrix l;
  Vector6 rho;
  for (int p = 0; p < 6; ++p) {
    const int first = kPairs[p][0];
    const int second = kPairs[p][1];
    std::array<Eigen::Vector3f, 4> d;
    for (std::size_t k = 0; k < 4; ++k) {
      // The vector between two camera control points is the sum of beta k times d[k]. Expanding
      // its squared length gives the ten entries below, and each mixed product occurs twice, hence
      // the factor 2.
      d[k] = nullSpace[k].segment<3>(3 * first) - nullSpace[k].segment<3>(3 * second);
    }
    l(p, 0) = d[0].dot(d[0]);
    l(p, 1) = 2.0f * d[0].dot(d[1]);
    l(p, 2) = d[1].dot(d[1]);
    l(p, 3) = 2.0f * d[0].dot(d[2]);
    l(p, 4) = 2.0f * d[1].dot(d[2]);
    l(p, 5) = d[2].dot(d[2]);
    l(p, 6) = 2.0f * d[0].dot(d[3]);
    l(p, 7) = 2.0f * d[1].dot(d[3]);
    l(p, 8) = 2.0f * d[2].dot(d[3]);
    l(p, 9) = d[3].dot(d[3]);
    // A rigid motion keeps distances, so the squared world distance is the value that the camera
    // side has to reach.
    rho(p) = (worldControlPoints_.row(first) - worldControlPoints_.row(second)).squaredNorm();
  }

  if (!l.allFinite() || !rho.allFinite()) return false;

  // Four betas from columns 0, 1, 3, 6.
  Betas fourBetas{};
  {
    // These columns belong to b0b0, b0b1, b0b2 and b0b3. Treating the products as four independent
    // unknowns makes the system linear, at the price of ignoring the other six.
    Subsystem system(6, 4);
    system << l.col(0), l.col(1), l.col(3), l.col(6);
    const SubsystemSolution b = solveSubsystem(system, rho);
    // The betas are defined only up to a common sign, so a negative square is handled by negating
    // all four values. Both (4, 6, 2, -2) and (-4, -6, -2, 2) give the betas 2, 3, 1 and -1.
    const float sign = b(0) < 0.0f ? -1.0f : 1.0f;
    fourBetas[0] = std::sqrt(sign * b(0));
    fourBetas[1] = sign * b(1) / fourBetas[0];
    fourBetas[2] = sign * b(2) / fourBetas[0];
    fourBetas[3] = sign * b(3) / fourBetas[0];
  }
  // Two betas from columns 0, 1, 2; three betas from columns 0 to 4.
  auto firstTwoBetas = [](float b0, float b1, float b2, Betas& betas) {
    if (b0 < 0.0f) {
      betas[0] = std::sqrt(-b0);
      betas[1] = b2 < 0.0f ? std::sqrt(-b2) : 0.0f;
    } else {
      betas[0] = std::sqrt(b0);
      betas[1] = b2 > 0.0f ? std::sqrt(b2) : 0.0f;
    }
    // The product b0b1 decides the relative sign. For (4, -6, 9) the roots are 2 and 3, and
    // negating the first gives -2 x 3 = -6 as required.
    if (b1 < 0.0f) betas[0] = -betas[0];
  };
  Betas twoBetas{};
  {
    // Solves for b0b0, b0b1 and b1b1; betas 2 and 3 start at zero, and refineBetas may still move
    // them.
    const SubsystemSolution b = solveSubsystem(l.leftCols<3>(), rho);
    firstTwoBetas(b(0), b(1), b(2), twoBetas);
  }
  Betas threeBetas{};
  {
    const SubsystemSolution b = solveSubsystem(l.leftCols<5>(), rho);
    firstTwoBetas(b(0), b(1), b(2), threeBetas);
    // Column 3 belongs to b0b2, so dividing by beta 0 gives beta 2. It has to use the signed beta
    // 0 and therefore comes after firstTwoBetas. The fifth value, for b1b2, is not needed.
    threeBetas[2] = b(3) / threeBetas[0];
  }

  Rotation bestRotation{};
  Translation bestTranslation{};
  float bestError = std::numeric_limits<float>::infinity();
  bool haveBest = false;
  for (Betas* betas : {&fourBetas, &twoBetas, &threeBetas}) {
    refineBetas(l, rho, *betas);
    Rotation candidateRotation;
    Translation candidateTranslation;
    const float error = computePose(nullSpace, *betas, candidateRotation, candidateTranslation);
    // Equal errors keep the earlier candidate; a finite pose beats a non-finite one.
    const bool replacesNonFinite = haveBest && !allFinite(bestRotation, bestTranslation) &&
                                   allFinite(candidateRotation, candidateTranslation);
    // The first candidate is accepted whatever its error, so the best pose is filled after one
    // round, possibly with non-finite values; the check after the loop deals with that.
    if (!haveBest || error < bestError || replacesNonFinite) {
      haveBest = true;
      bestError = error;
      bestRotation = candidateRotation;
      bestTranslation = candidateTranslation;
    }
  }
  // Stored before the last check, so it is also updated when solve then returns false, and it is
  // infinite if no candidate had a finite error.
  winningError_ = bestError;
  if (!allFinite(bestRotation, bestTranslation)) return false;
  rotation = bestRotation;
  translation = bestTranslation;
  return true;
}

}  // namespace velmar
