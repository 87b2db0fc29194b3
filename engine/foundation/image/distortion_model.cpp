/*
 * Maps normalised image points from their undistorted to their distorted position for several lens
 * models, and gives the 2x2 derivatives of that mapping. `setParameters` has to run before the
 * other calls, since it stores the intrinsics and lens coefficients they read. The equidistant and
 * radial-tangential models have no closed inverse here and share one iterative solver, which calls
 * back into their `distortWithJacobian`. The arctangent model inverts its radius directly instead.
 */
#include "engine/foundation/image/distortion_model.h"

#include <cmath>
#include <cstddef>

namespace velmar {
namespace {

constexpr int kUndistortIterations = 5;
// An undistorted estimate counts as converged when it reprojects within 0.1 px.
constexpr float kConvergedPixelResidualSquared = 0.01f;

// Lets short lists through: with two values, fx and fy are set and cx and cy become 0.
float parameterAt(const std::vector<float>& parameters, std::size_t index) {
  return index < parameters.size() ? parameters[index] : 0.0f;
}

// Gauss-Newton inverse of a distortion d = f(q), started at q = d. `distort` gives f(q) and its
// Jacobian. Convergence is judged on the returned estimate, in pixels of focal lengths fx, fy.
template <typename DistortFunction>
bool gaussNewtonUndistort(float x, float y, float fx, float fy, const DistortFunction& distort,
                          float& undistortedX, float& undistortedY) {
  float qx = x;
  float qy = y;
  DistortionJacobian jacobian;
  float distortedX = 0.0f;
  float distortedY = 0.0f;
  for (int iteration = 0; iteration < kUndistortIterations; ++iteration) {
    distort(qx, qy, distortedX, distortedY, jacobian);
    const float ex = x - distortedX;
    const float ey = y - distortedY;
    const float err = ex * ex + ey * ey;
    // Normal equations (J^T J) step = J^T e, the 2x2 inverse in double precision.
    const float a = jacobian(0, 0) * jacobian(0, 0) + jacobian(1, 0) * jacobian(1, 0);
    const float b = jacobian(0, 0) * jacobian(0, 1) + jacobian(1, 0) * jacobian(1, 1);
    const float d = jacobian(0, 1) * jacobian(0, 1) + jacobian(1, 1) * jacobian(1, 1);
    const double determinant = static_cast<double>(a) * d - static_cast<double>(b) * b;
    // The determinant equals det(J) squared, so zero means that J is singular and no step exists.
    // The estimate stays where it is and the final reprojection decides the result.
    if (determinant == 0.0 || !std::isfinite(determinant)) break;
    const float inverse00 = static_cast<float>(d / determinant);
    const float inverse01 = static_cast<float>(-b / determinant);
    const float inverse11 = static_cast<float>(a / determinant);
    const float gradientX = jacobian(0, 0) * ex + jacobian(1, 0) * ey;
    const float gradientY = jacobian(0, 1) * ex + jacobian(1, 1) * ey;
    qx += inverse00 * gradientX + inverse01 * gradientY;
    qy += inverse01 * gradientX + inverse11 * gradientY;
    // `err` was measured before this step, so the step just taken is kept when the loop ends here.
    // The bound is on a squared normalised distance, about 3e-8 in length.
    if (err < 1e-15f) break;
  }
  undistortedX = qx;
  undistortedY = qy;
  // The loop's last residual belongs to the point before the final step, so the returned point is
  // distorted once more. With fx = 500, an error of 0.0001 along x is 0.05 px, squared 0.0025, and
  // passes; 0.0003 is 0.15 px, squared 0.0225, and fails.
  distort(qx, qy, distortedX, distortedY, jacobian);
  const float pixelX = (x - distortedX) * fx;
  const float pixelY = (y - distortedY) * fy;
  const float residualSquared = pixelX * pixelX + pixelY * pixelY;
  // The outputs are already written at this point, so on false they hold the last estimate. A NaN
  // residual also compares false.
  return std::isfinite(qx) && std::isfinite(qy) && residualSquared < kConvergedPixelResidualSquared;
}

}  // namespace

void DistortionModel::setPinhole(const std::vector<float>& parameters) {
  fx = parameterAt(parameters, 0);
  fy = parameterAt(parameters, 1);
  cx = parameterAt(parameters, 2);
  cy = parameterAt(parameters, 3);
  // Eigen fills the matrix row by row. Assigning fx or fy directly later does not update it.
  focalMatrix_ << fx, 0.0f, 0.0f, fy;
}

template <typename T>
void DistortionModel2D<T>::setParameters(const std::vector<T>& parameters) {
  setPinhole(parameters);
  const T u = cx / fx;
  const T v = cy / fy;
  // Squared normalised distance from the principal point to pixel (0, 0), enlarged by half. With
  // fx = fy = 500, cx = 320, cy = 240: 0.64^2 + 0.48^2 = 0.64, times 1.5 gives 0.96. Both focal
  // lengths must be non-zero.
  maxRadiusSquared = (u * u + v * v) * 1.5f;
}

template <typename T>
void DistortionModelEquidistant<T>::setParameters(const std::vector<T>& parameters) {
  setPinhole(parameters);
  // With four values or fewer both iterators are the end, giving an empty range; begin() + 4 would
  // be invalid on a shorter list.
  coefficients.assign(parameters.size() > 4 ? parameters.begin() + 4 : parameters.end(),
                      parameters.end());
  // The distortion methods read indices 0 to 3 without a check, so four entries must exist.
  if (coefficients.size() < 4) coefficients.resize(4, 0.0f);
}

template <typename T>
void DistortionModelEquidistant<T>::distort(T x, T y, T& distortedX, T& distortedY) const {
  const T r = std::sqrt(x * x + y * y);
  T factor = 1.0f;
  // On the axis theta / r would be 0 / 0; its limit is 1, so the point passes through unchanged.
  if (r > 1e-8f) {
    const T theta = std::atan(r);
    const T theta2 = theta * theta;
    const T theta4 = theta2 * theta2;
    const T theta6 = theta4 * theta2;
    const T theta8 = theta4 * theta4;
    factor = theta *
             (1.0f + coefficients[0] * theta2 + coefficients[1] * theta4 +
              coefficients[2] * theta6 + coefficients[3] * theta8) /
             r;
  }
  distortedX = factor * x;
  distortedY = factor * y;
}

template <typename T>
void DistortionModelEquidistant<T>::distortWithJacobian(T x, T y, T& distortedX, T& distortedY,
                                                        DistortionJacobian& jacobian) const {
  const T r = std::sqrt(x * x + y * y);
  if (r <= 1e-8f) {
    distortedX = x;
    distortedY = y;
    jacobian.setIdentity();
    return;
  }
  const T theta = std::atan(r);
  const T theta2 = theta * theta;
  const T theta4 = theta2 * theta2;
  const T theta6 = theta4 * theta2;
  const T theta8 = theta4 * theta4;
  const T k1 = coefficients[0];
  const T k2 = coefficients[1];
  const T k3 = coefficients[2];
  const T k4 = coefficients[3];
  const T factor = theta * (1.0f + k1 * theta2 + k2 * theta4 + k3 * theta6 + k4 * theta8) / r;
  // d(theta_d)/d(theta) and d(theta)/dr give the derivative of the factor along the radius.
  const T thetaDerivative =
      1.0f + 3.0f * k1 * theta2 + 5.0f * k2 * theta4 + 7.0f * k3 * theta6 + 9.0f * k4 * theta8;
  // Quotient rule on factor = theta_d / r, with d(atan r)/dr = 1 / (1 + r^2). With zero
  // coefficients at (1, 0), factor is 0.785 and this is 0.5 - 0.785 = -0.285, so the first entry
  // becomes 0.5, the slope of atan at 1.
  const T factorDerivative = (thetaDerivative / (1.0f + r * r) - factor) / r;
  // The second division by r comes from dr/dx = x / r and dr/dy = y / r.
  const T radial = factorDerivative / r;
  distortedX = factor * x;
  distortedY = factor * y;
  jacobian(0, 0) = factor + radial * x * x;
  jacobian(0, 1) = radial * x * y;
  jacobian(1, 0) = jacobian(0, 1);
  jacobian(1, 1) = factor + radial * y * y;
}

template <typename T>
bool DistortionModelEquidistant<T>::undistort(T x, T y, T& undistortedX, T& undistortedY) const {
  return gaussNewtonUndistort(
      x, y, fx, fy,
      [this](T qx, T qy, T& dx, T& dy, DistortionJacobian& jacobian) {
        distortWithJacobian(qx, qy, dx, dy, jacobian);
      },
      undistortedX, undistortedY);
}

template <typename T>
void DistortionModelRadialTangential<T>::setParameters(const std::vector<T>& parameters) {
  setPinhole(parameters);
  // Coefficients are taken all together or not at all: seven values still reset all four to zero.
  if (parameters.size() >= 8) {
    k1 = parameters[4];
    k2 = parameters[5];
    p1 = parameters[6];
    p2 = parameters[7];
  } else {
    k1 = k2 = p1 = p2 = 0.0f;
  }
}

template <typename T>
void DistortionModelRadialTangential<T>::distort(T x, T y, T& distortedX, T& distortedY) const {
  const T r2 = x * x + y * y;
  // With k1 = 0.1 and the rest 0, the point (0.5, 0) has r2 = 0.25 and radial = 0.025, so it moves
  // to (0.5125, 0).
  const T radial = k1 * r2 + k2 * r2 * r2;
  distortedX = x * (1.0f + radial) + 2.0f * p1 * x * y + p2 * (r2 + 2.0f * x * x);
  distortedY = y * (1.0f + radial) + p1 * (r2 + 2.0f * y * y) + 2.0f * p2 * x * y;
}

template <typename T>
void DistortionModelRadialTangential<T>::distortWithJacobian(T x, T y, T& distortedX, T& distortedY,
                                                             DistortionJacobian& jacobian) const {
  distort(x, y, distortedX, distortedY);
  const T r2 = x * x + y * y;
  const T radial = k1 * r2 + k2 * r2 * r2;
  const T radialByR2 = k1 + 2.0f * k2 * r2;  // d(radial)/d(r2)
  // Chain rule through r2, whose derivative by x is 2x.
  const T radialDx = 2.0f * x * radialByR2;
  const T radialDy = 2.0f * y * radialByR2;
  // The factor 6 comes from p2 (r2 + 2 x^2) = p2 (3 x^2 + y^2), differentiated by x.
  jacobian(0, 0) = 1.0f + radial + x * radialDx + 2.0f * p1 * y + 6.0f * p2 * x;
  jacobian(0, 1) = x * radialDy + 2.0f * p1 * x + 2.0f * p2 * y;
  jacobian(1, 0) = y * radialDx + 2.0f * p1 * x + 2.0f * p2 * y;
  jacobian(1, 1) = 1.0f + radial + y * radialDy + 6.0f * p1 * y + 2.0f * p2 * x;
}

template <typename T>
bool DistortionModelRadialTangential<T>::undistort(T x, T y, T& undistortedX,
                                                   T& undistortedY) const {
  return gaussNewtonUndistort(
      x, y, fx, fy,
      [this](T qx, T qy, T& dx, T& dy, DistortionJacobian& jacobian) {
        distortWithJacobian(qx, qy, dx, dy, jacobian);
      },
      undistortedX, undistortedY);
}

template <typename T>
T DistortionModelATAN<T>::undistortRadius(T r) const {
  if (w == 0.0f) return r;
  // Inverts `radialFactor(r) * r` while r * w stays below pi / 2, the range of atan. With w = 1, r
  // = 0.5 maps to itself.
  return std::tan(r * w) / (2.0f * std::tan(w / 2.0f));
}

template <typename T>
void DistortionModelATAN<T>::setParameters(const std::vector<T>& parameters) {
  setPinhole(parameters);
  w = parameters.size() >= 5 ? parameters[4] : 0.0f;
  const T u = cx / fx;
  const T v = cy / fy;
  cornerRadius = std::sqrt(u * u + v * v);
  // The corner's radius is measured in the distorted image, so it is undistorted here; w must
  // already be set.
  if (w != 0.0f) cornerRadius = undistortRadius(cornerRadius);
}

template <typename T>
T DistortionModelATAN<T>::radialFactor(T r) const {
  if (r < 0.001f || w == 0.0f) return 1.0f;
  return std::atan(2.0f * r * std::tan(w / 2.0f)) / (w * r);
}

template <typename T>
double DistortionModelATAN<T>::radialFactor(double r) const {
  // w is widened first so that the tangent and arctangent are also evaluated in double.
  const double omega = static_cast<double>(w);
  if (r < 0.001 || omega == 0.0) return 1.0;
  return std::atan(2.0 * r * std::tan(omega / 2.0)) / (omega * r);
}

template <typename T>
void DistortionModelATAN<T>::distort(T x, T y, T& distortedX, T& distortedY) const {
  const T factor = radialFactor(std::sqrt(x * x + y * y));
  distortedX = factor * x;
  distortedY = factor * y;
}

template <typename T>
DistortionJacobian DistortionModelATAN<T>::jacobian(T x, T y) const {
  DistortionJacobian result;
  const T r = std::sqrt(x * x + y * y);
  // Same threshold as `radialFactor`: there `distort` returns its input, whose derivative is the
  // identity.
  if (r < 0.001f || w == 0.0f) {
    result.setIdentity();
    return result;
  }
  const T scale = 2.0f * std::tan(w / 2.0f);
  const T factor = std::atan(scale * r) / (w * r);
  const T scaledRadius = scale * r;
  // With w = 1 at (0.5, 0), factor is 1 and this is (0.841 - 1) / 0.5 = -0.317, so the first entry
  // is 1 - 0.159 = 0.841.
  const T factorDerivative = (scale / ((1.0f + scaledRadius * scaledRadius) * w) - factor) / r;
  const T radial = factorDerivative / r;
  result(0, 0) = factor + radial * x * x;
  result(0, 1) = radial * x * y;
  result(1, 0) = result(0, 1);
  result(1, 1) = factor + radial * y * y;
  return result;
}

// The member templates are defined in this source file, so other files can link only against the
// types instantiated here.
template class DistortionModel2D<float>;
template class DistortionModelEquidistant<float>;
template class DistortionModelRadialTangential<float>;
template class DistortionModelATAN<float>;

}  // namespace velmar
