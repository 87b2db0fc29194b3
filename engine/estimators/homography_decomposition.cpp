/*
 * Splits a plane-induced homography into candidate camera motions and ranks them.
 * decomposeHomography takes the singular value decomposition of H, solves for rotation,
 * translation and plane normal in the frame of the singular vectors, and turns each sign choice
 * into a pose. The two ranking functions then work on that same list, one by counting inliers on
 * the expected side of the plane, the other by reprojection error. Both write the score field and
 * sort ascending, so a lower score is better and the preferred candidate ends up at the front.
 */
#include "engine/estimators/homography_decomposition.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "engine/solvers/dense_matrix.h"
#include "engine/estimators/planar_target_geometry.h"

namespace velmar {

namespace {

// |d1 - d3| at or below this means all singular values coincide: H is a scaled rotation.
constexpr double kScaledRotationTolerance = 5.0 * DBL_EPSILON;  // 5 * 2^-52

using Matrix3f = std::array<float, 9>;

// Gram-Schmidt over the rows of R (single precision) into the candidate's pose rotation.
// A reflection (negative determinant) has no rotation; the pose then keeps the identity.
void setPoseRotation(TooN::SE3<float>& pose, const Matrix3f& rotation) {
  // Written as a negation so that a zero or NaN determinant is turned away as well.
  if (!(determinant3x3(rotation) > 0.0f)) return;
  TooN::Matrix<3, 3, float> matrix;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) matrix[r][c] = rotation[r * 3 + c];
  }
  // SO3's assignment orthonormalises the rows exactly in this order: unit row 0, row 1
  // minus its projection on row 0 then unit, row 2 minus its projections then unit.
  pose.get_rotation() = matrix;
}

// R = (s U) R' V^T in double from float factors, stored as float.
Matrix3f composeRotation(float s, const Matrix3f& u, const Matrix3f& rotation, const Matrix3f& v) {
  double su[9];
  // Folding the sign s into U first lets the two products below stay plain matrix multiplications.
  for (int i = 0; i < 9; ++i) su[i] = static_cast<double>(s) * u[i];
  double sur[9];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) sum += su[r * 3 + k] * static_cast<double>(rotation[k * 3 + c]);
      sur[r * 3 + c] = sum;
    }
  }
  Matrix3f result;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double sum = 0.0;  // (S U R') V^T: column c of V^T is row c of V
      for (int k = 0; k < 3; ++k) sum += sur[r * 3 + k] * static_cast<double>(v[c * 3 + k]);
      result[r * 3 + c] = static_cast<float>(sum);
    }
  }
  return result;
}

}  // namespace

void decomposeHomography(const Matrix3f& homography, std::vector<HomographySolution>& solutions) {
  // Cleared before any check, so each early return leaves an empty list rather than old
  // candidates.
  solutions.clear();
  DenseMatrix h(3, 3);
  for (int i = 0; i < 9; ++i) h.data[i] = homography[i];
  for (double value : h.data) {
    if (!std::isfinite(value)) return;
  }
  const DenseSvd svd(h);
  if (!svd.succeeded()) return;

  // The routine factorised H^T: `matrix` read row-major is U, `vectors` read row-major is V^T.
  Matrix3f u;
  Matrix3f v;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      u[r * 3 + c] = static_cast<float>(svd.matrix.data[r * 3 + c]);
      // The indices are swapped to undo the transpose: v holds V itself, with the right singular
      // vectors as columns. For example v[1] comes from vectors.data[3].
      v[r * 3 + c] = static_cast<float>(svd.vectors.data[c * 3 + r]);
    }
  }
  // Rounded to float and widened again, so the formulas below run in double on values of single
  // precision.
  const double d1 = std::fabs(static_cast<float>(svd.singularValues[0]));
  const double d2 = std::fabs(static_cast<float>(svd.singularValues[1]));
  const double d3 = std::fabs(static_cast<float>(svd.singularValues[2]));
  if (std::isnan(d1) || std::isnan(d2) || std::isnan(d3)) return;

  // Both factors are orthogonal, so s is +1 or -1 up to rounding. It cancels a reflection in U or
  // V, which gives s U R' V^T a positive determinant whenever R' is a rotation.
  const float s = determinant3x3(u) * determinant3x3(v);

  // Must come before the general case, whose denominator d1^2 - d3^2 would be zero here. No plane
  // can be recovered from such an H, so a single candidate is stored and only its rotation and
  // pose rotation are set.
  if (std::fabs(d1 - d3) <= kScaledRotationTolerance) {
    HomographySolution solution;
    const Matrix3f identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    solution.rotation = composeRotation(s, u, identity, v);
    if (solution.rotation[8] < 0.0f) {
      for (float& entry : solution.rotation) entry = -entry;
    }
    setPoseRotation(solution.pose, solution.rotation);
    solutions.push_back(solution);
    return;
  }

  // x1 and x3 are the sizes of the normal's components in the singular frame, with x1^2 + x3^2 =
  // 1. Singular values 3, 2, 1 give x1^2 = 5/8 and x3^2 = 3/8. d2 must lie between d1 and d3,
  // otherwise one radicand is negative and the NaN check below drops the candidates.
  const double denominator = d1 * d1 - d3 * d3;
  const double x1 = std::sqrt((d1 * d1 - d2 * d2) / denominator);
  const double x3 = std::sqrt((d2 * d2 - d3 * d3) / denominator);
  const double signs[4][2] = {{1, 1}, {-1, 1}, {1, -1}, {-1, -1}};

  // Two families times four sign pairs give up to eight candidates. When x1 or x3 is zero,
  // flipping its sign changes nothing, so equal candidates can appear; they are not merged.
  for (int family = 0; family < 2; ++family) {
    for (const auto& sign : signs) {
      const double e1 = sign[0];
      const double e3 = sign[1];
      HomographySolution solution;
      double sine;
      double cosine;
      if (family == 0) {
        solution.distance = s * d2;
        // For singular values 3, 2, 1 the sine is about 0.484 in size and the cosine 0.875, whose
        // squares add up to 1.
        sine = e1 * e3 * (d1 - d3) * x1 * x3 / d2;
        cosine = (d3 * x1 * x1 + d1 * x3 * x3) / d2;
        solution.rotation = {
            static_cast<float>(cosine), 0.0f, static_cast<float>(-sine), 0.0f, 1.0f, 0.0f,
            static_cast<float>(sine),   0.0f, static_cast<float>(cosine)};
        solution.translation = {static_cast<float>((d1 - d3) * e1 * x1), 0.0f,
                                static_cast<float>((d1 - d3) * -e3 * x3)};
      } else {
        // The second family has the opposite sign of distance. Its sine is about 0.968 in size and
        // its cosine -0.25 for the same singular values, and its matrix also has determinant +1.
        solution.distance = -s * d2;
        sine = e1 * e3 * (d1 + d3) * x1 * x3 / d2;
        cosine = (d3 * x1 * x1 - d1 * x3 * x3) / d2;
        solution.rotation = {
            static_cast<float>(cosine), 0.0f, static_cast<float>(sine),   0.0f, -1.0f, 0.0f,
            static_cast<float>(sine),   0.0f, static_cast<float>(-cosine)};
        solution.translation = {static_cast<float>((d1 + d3) * e1 * x1), 0.0f,
                                static_cast<float>((d1 + d3) * e3 * x3)};
      }
      // Reached for instance when d2 and d3 are both 0, which makes the sine 0/0.
      if (std::isnan(sine) || std::isnan(cosine)) continue;
      const double n0 = e1 * x1;
      const double n2 = e3 * x3;
      for (int r = 0; r < 3; ++r) {
        // The normal in the singular frame is (e1 x1, 0, e3 x3), so the middle column of V drops
        // out.
        solution.normal[r] = static_cast<float>(v[r * 3 + 0] * n0 + v[r * 3 + 2] * n2);
      }

      // solution.rotation and solution.translation stay in the singular frame in this branch; only
      // the pose receives the composed motion.
      setPoseRotation(solution.pose, composeRotation(s, u, solution.rotation, v));
      TooN::Vector<3, float>& t = solution.pose.get_translation();
      for (int r = 0; r < 3; ++r) {
        const float ut = u[r * 3 + 0] * solution.translation[0] +
                         u[r * 3 + 1] * solution.translation[1] +
                         u[r * 3 + 2] * solution.translation[2];
        // Dividing by the signed distance expresses t in units of the plane distance, which fits
        // the reprojection below, where target points are taken as (x, y, 1).
        t[r] = static_cast<float>(static_cast<double>(ut) / solution.distance);
      }
      solutions.push_back(solution);
    }
  }
}

void scoreSolutionsByPlaneSide(const std::vector<Point2d_<float>>& targetPoints,
                               std::vector<HomographySolution>& solutions,
                               const std::vector<int>& inliers, const Matrix3f& homography,
                               bool useHomography) {
  for (HomographySolution& solution : solutions) {
    // With useHomography the third row of H serves every candidate, so they differ only through
    // their distance.
    const float a = useHomography ? homography[6] : solution.normal[0];
    const float b = useHomography ? homography[7] : solution.normal[1];
    const float c = useHomography ? homography[8] : solution.normal[2];
    int count = 0;
    for (int index : inliers) {
      const Point2d_<float>& point = targetPoints[static_cast<std::size_t>(index)];
      const float numerator = a * point.x + b * point.y + c;
      // A quotient that truncates to a positive integer is one of at least 1.
      if (static_cast<double>(numerator) / solution.distance >= 1.0) ++count;
    }
    // Negated so that the ascending sort puts the largest count first: 12 passing inliers score
    // -12 and precede 5 with -5.
    solution.score = -count;
  }
  // The stable sort keeps candidates with equal counts in the order of decomposition.
  std::stable_sort(solutions.begin(), solutions.end(),
                   [](const HomographySolution& left, const HomographySolution& right) {
                     return left.score < right.score;
                   });
}

void selectSolutionByReprojection(const std::vector<Point2d_<float>>& targetPoints,
                                  const std::vector<Point2d_<float>>& cameraPoints,
                                  std::vector<HomographySolution>& solutions,
                                  const std::vector<int>& inliers) {
  double bestSum = DBL_MAX;
  HomographySolution* best = nullptr;
  for (HomographySolution& solution : solutions) {
    const TooN::Matrix<3, 3, float>& r = solution.pose.get_rotation().get_matrix();
    const TooN::Vector<3, float>& t = solution.pose.get_translation();
    double sum = 0.0;
    for (int index : inliers) {
      const Point2d_<float>& target = targetPoints[static_cast<std::size_t>(index)];
      const Point2d_<float>& camera = cameraPoints[static_cast<std::size_t>(index)];
      float x[3];
      for (int row = 0; row < 3; ++row) {
        // The target point is lifted to (x, y, 1) before the motion is applied. The projection
        // below uses no intrinsics, so cameraPoints must be in normalised image coordinates.
        x[row] = r[row][0] * target.x + r[row][1] * target.y + r[row][2] + t[row];
      }
      if (x[2] > 0.001f) {
        const double du = camera.x - x[0] / x[2];
        const double dv = camera.y - x[1] / x[2];
        sum += du * du + dv * dv;
      } else {
        // A point behind or almost on the camera plane has no usable projection. It costs a fixed
        // 1e4, as much as an error of 100 units, instead of being skipped, which would favour such
        // a pose.
        sum += 1e4;
      }
    }
    solution.score = 1;
    // The strict comparison keeps the earlier candidate on a tie, so with no inliers the first one
    // wins. A NaN sum never compares smaller and cannot win.
    if (sum < bestSum) {
      bestSum = sum;
      best = &solution;
    }
  }
  // The pointer must be used before the sort, which moves the elements. With one candidate at -1
  // and the others at 1, the stable sort brings the winner to the front and keeps the previous
  // order behind it.
  if (best != nullptr) best->score = -1;
  std::stable_sort(solutions.begin(), solutions.end(),
                   [](const HomographySolution& left, const HomographySolution& right) {
                     return left.score < right.score;
                   });
}

}  // namespace velmar
