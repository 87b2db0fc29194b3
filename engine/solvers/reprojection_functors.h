#pragma once

#include "engine/solvers/angle_axis.h"

namespace velmar {

// Pixel reprojection error of a homogeneous 3D point under a pose correction with the
// intrinsics held fixed. Parameter blocks: translation t (3) and rotation vector r (3);
// residual (u, v) - K (R(r) P + t) / depth, with K = [[f, 0, cx], [0, f, cy], [0, 0, 1]].
// Used through CostFunctionWithAutoDiff<ReprojectionErrorPoseTinyBaal, 2, 3, 3>.
struct ReprojectionErrorPoseTinyBaal {
  ReprojectionErrorPoseTinyBaal(const float* intrinsicsArray, const float observed[2],
                                const float homogeneousPoint[4])
      : intrinsics(intrinsicsArray),
        observation{observed[0], observed[1]},
        point{homogeneousPoint[0], homogeneousPoint[1], homogeneousPoint[2], homogeneousPoint[3]} {}

  template <typename T>
  bool operator()(const T* translation, const T* rotation, T* residuals) const;

  const float* intrinsics;  // f, cx, cy in pixels; not owned, shared by a problem's blocks
  float observation[2];     // observed pixel (u, v)
  float point[4];           // (X, Y, Z, W)
};

// Pixel reprojection error of a point given in the frame of a reference eye (intrinsics
// f0, cx0, cy0) when the eye's intrinsics become (f, cx, cy) at pixel scale s: the display
// stays fixed to the head, so the eye moves by ((cx0 - cx)/s, (cy0 - cy)/s, (f - f0)/s) in
// point units. Parameter blocks f, cx, cy, s (one float each).
// Used through CostFunctionWithAutoDiff<ReprojectionErrorIntrinsicsTinyBaal, 2, 1, 1, 1, 1>.
struct ReprojectionErrorIntrinsicsTinyBaal {
  ReprojectionErrorIntrinsicsTinyBaal(const float* referenceIntrinsicsArray,
                                      const float observed[2], const float homogeneousPoint[4])
      : referenceIntrinsics(referenceIntrinsicsArray),
        observation{observed[0], observed[1]},
        point{homogeneousPoint[0], homogeneousPoint[1], homogeneousPoint[2], homogeneousPoint[3]} {}

  template <typename T>
  bool operator()(const T* focalLength, const T* principalX, const T* principalY, const T* scale,
                  T* residuals) const;

  const float* referenceIntrinsics;  // f0, cx0, cy0 in pixels; not owned
  float observation[2];              // observed pixel (u, v)
  float point[4];                    // (X, Y, Z, W) in the reference eye's frame
};

namespace reprojection_detail {

// Residual (u, v) - K q / q_z with the full 3x3 product of K (zero entries included, so
// floats and jet values round alike).
template <typename T>
VELMAR_JET_INLINE void projectResidual(const T& f, const T& cx, const T& cy, const T q[3],
                                       const float observed[2], T* residuals) {
  const T zero(0.0f);
  const T one(1.0f);
  const T x = f * q[0] + zero * q[1] + cx * q[2];
  const T y = zero * q[0] + f * q[1] + cy * q[2];
  const T z = zero * q[0] + zero * q[1] + one * q[2];
  residuals[0] = T(observed[0]) - x / z;
  residuals[1] = T(observed[1]) - y / z;
}

}  // namespace reprojection_detail

template <typename T>
VELMAR_JET_INLINE bool ReprojectionErrorPoseTinyBaal::operator()(const T* translation,
                                                                 const T* rotation,
                                                                 T* residuals) const {
  const T p[3] = {T(point[0] / point[3]), T(point[1] / point[3]), T(point[2] / point[3])};
  T q[3];
  angleAxisRotatePoint(rotation, p, q);
  q[0] += translation[0];
  q[1] += translation[1];
  q[2] += translation[2];
  reprojection_detail::projectResidual(T(intrinsics[0]), T(intrinsics[1]), T(intrinsics[2]), q,
                                       observation, residuals);
  return true;
}

template <typename T>
VELMAR_JET_INLINE bool ReprojectionErrorIntrinsicsTinyBaal::operator()(const T* focalLength,
                                                                       const T* principalX,
                                                                       const T* principalY,
                                                                       const T* scale,
                                                                       T* residuals) const {
  const T& f = focalLength[0];
  const T& cx = principalX[0];
  const T& cy = principalY[0];
  const T& s = scale[0];
  const T shift[3] = {(T(referenceIntrinsics[1]) - cx) / s, (T(referenceIntrinsics[2]) - cy) / s,
                      (f - T(referenceIntrinsics[0])) / s};
  const T q[3] = {T(point[0] / point[3]) + shift[0], T(point[1] / point[3]) + shift[1],
                  T(point[2] / point[3]) + shift[2]};
  reprojection_detail::projectResidual(f, cx, cy, q, observation, residuals);
  return true;
}

}  // namespace velmar
