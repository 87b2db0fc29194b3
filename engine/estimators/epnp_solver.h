#pragma once

#include <Eigen/Core>
#include <array>
#include <vector>

namespace velmar {

// Camera pose from n >= 4 correspondences between world points and pixels (EPnP): world points
// become barycentric combinations of four control points, whose camera-frame coordinates lie in
// the null space of a 2n x 12 projection system; three approximations of the null-space weights
// are refined by Gauss-Newton on the control-point distances, and the candidate that reprojects
// best wins. Single precision throughout. The owner loads correspondences and calls `solve`; the
// working arrays are reused across calls and grow only on `reserve`. One thread per solver.
class EpnpSolver {
 public:
  using Rotation = std::array<float, 9>;  // row-major: element 3r + c is R(r, c)
  using Translation = std::array<float, 3>;

  // Principal point (uc, vc) and focal lengths (fu, fv) in pixels.
  void setIntrinsics(float uc, float vc, float fu, float fv);

  // Sizes the arrays for `count` correspondences; never shrinks them (smaller counts keep them).
  void reserve(int count);
  // Forgets the loaded correspondences (the arrays stay).
  void clearCorrespondences() { count_ = 0; }
  // Appends a correspondence; false (nothing written) when the reserved capacity is full.
  bool addCorrespondence(const Eigen::Vector3f& worldPoint, const Eigen::Vector2f& imagePoint);

  // Pose of the loaded correspondences: a world point X has camera coordinates R X + t. False,
  // with R and t untouched, for fewer than four correspondences or a non-finite result.
  bool solve(Rotation& rotation, Translation& translation);

  int count() const { return count_; }
  int capacity() const { return capacity_; }
  // Mean reprojection error (pixels) of the last winning candidate.
  float winningError() const { return winningError_; }
  // Control points of the last solve: world (rows c0..c3) and camera frame (last candidate).
  const Eigen::Matrix<float, 4, 3, Eigen::RowMajor>& worldControlPoints() const {
    return worldControlPoints_;
  }
  const std::vector<float>& alphas() const { return alphas_; }
  const std::vector<float>& cameraPoints() const { return cameraPoints_; }

 private:
  using Betas = std::array<float, 4>;
  using DistanceMatrix = Eigen::Matrix<float, 6, 10, Eigen::RowMajor>;
  using NullSpace = std::array<Eigen::Matrix<float, 12, 1>, 4>;

  void chooseControlPoints();
  void computeBarycentricCoordinates();
  void refineBetas(const DistanceMatrix& distances, const Eigen::Matrix<float, 6, 1>& rho,
                   Betas& betas) const;
  // Pose of the candidate given by betas; returns its mean reprojection error (+inf if not finite).
  float computePose(const NullSpace& nullSpace, const Betas& betas, Rotation& rotation,
                    Translation& translation);
  float reprojectionError(const Rotation& rotation, const Translation& translation) const;

  float uc_ = 0.0f;
  float vc_ = 0.0f;
  float fu_ = 0.0f;
  float fv_ = 0.0f;
  std::vector<float> worldPoints_;   // 3 per correspondence
  std::vector<float> imagePoints_;   // 2 per correspondence, pixels
  std::vector<float> alphas_;        // 4 per correspondence
  std::vector<float> cameraPoints_;  // 3 per correspondence, current candidate
  int count_ = 0;
  int capacity_ = 0;
  Eigen::Matrix<float, 4, 3, Eigen::RowMajor> worldControlPoints_ =
      Eigen::Matrix<float, 4, 3, Eigen::RowMajor>::Zero();
  Eigen::Matrix<float, 4, 3, Eigen::RowMajor> cameraControlPoints_ =
      Eigen::Matrix<float, 4, 3, Eigen::RowMajor>::Zero();
  float winningError_ = 0.0f;
};

}  // namespace velmar
