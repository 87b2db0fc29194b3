/*
 * Models a camera that maps between pixels and normalised image coordinates, with a pinhole or one
 * of three lens distortion models chosen by distortionMode. Each setter stores size, focal length
 * and centre, passes the parameter vector to the chosen model and then derives the matrices, which
 * need that model to unproject the image corners. Projection applies the lens before focal length
 * and centre, and unprojection reverses this. Saved state holds the matrices and the coefficients,
 * from which loading rebuilds the parameter vector. The switches on the mode must stay in step
 * with one another.
 */
#include "engine/foundation/image/camera_model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <numbers>

#include "engine/foundation/serialization/variant_adapters.h"
#include "engine/foundation/serialization/vector_converters.h"
#include "sdk/core/types/camera_frame_metadata.h"

namespace velmar {
namespace {

// Depth terms of the rendering projection (near plane 0.05): exact single-precision values.
const float kProjectionDepthScale = std::bit_cast<float>(0x3f8000a7u);   // 1.0000199
const float kProjectionDepthOffset = std::bit_cast<float>(0xbdcccd52u);  // -0.10000099
// The depth terms above and the 0.1 in updateMatrices, which is twice this distance, depend on
// this value; change them together.
constexpr float kNearPlane = 0.05f;

// Missing entries read as zero, so a short parameter vector does not cause an access past its end.
template <typename T>
T parameterAt(const std::vector<T>& parameters, std::size_t index) {
  return index < parameters.size() ? parameters[index] : T(0);
}

// Multiplies fx, fy, cx, cy (the first four parameters) by ratio.
template <typename T>
void scaleIntrinsics(std::vector<T>& parameters, T ratio) {
  // Distortion coefficients start at index 4 and do not depend on resolution, so they must stay
  // unscaled.
  const std::size_t count = std::min<std::size_t>(4, parameters.size());
  for (std::size_t i = 0; i < count; ++i) parameters[i] *= ratio;
}

}  // namespace

template <typename T>
CameraModel_<T>::CameraModel_() = default;

// Takes fx, fy, cx, cy and then the coefficients of the chosen mode in newParameters.
template <typename T>
void CameraModel_<T>::setIntrinsics(int width, int height, const std::vector<T>& newParameters,
                                    int mode) {
  distortionMode = mode;
  cameraWidth = width;
  cameraHeight = height;
  parameters = newParameters;
  const T fx = parameterAt(parameters, 0);
  const T fy = parameterAt(parameters, 1);
  const T cx = parameterAt(parameters, 2);
  const T cy = parameterAt(parameters, 3);
  // Horizontal field of view in degrees, with cx standing for half the image width; cx equal to fx
  // gives 2 * 45 = 90.
  angle = T(2) * std::atan(cx / fx) * T(180) / std::numbers::pi_v<T>;
  projCenter << cx, cy;
  focalLength << fx, fy;
  // The order matters: updateMatrices unprojects the corners through the model that is set up
  // here, so swapping the calls would build the matrices from stale coefficients.
  updateDistortionModel();
  updateMatrices();
}

// Builds an undistorted camera with square pixels and a centred principal point; the angle is in
// degrees and spans the width.
template <typename T>
void CameraModel_<T>::setFromFieldOfView(int width, int height, T fieldOfView) {
  angle = fieldOfView;
  distortionMode = 0;
  cameraWidth = width;
  cameraHeight = height;
  const T cx = static_cast<T>(width) * T(0.5);
  const T cy = static_cast<T>(height) * T(0.5);
  const T halfAngle =
      static_cast<T>(static_cast<double>(fieldOfView) * std::numbers::pi / 180.0) * T(0.5);
  // Half the width over the tangent of half the angle: a width of 640 at 90 degrees gives 320 / 1
  // = 320.
  const T focal = cx / std::tan(halfAngle);
  parameters = {focal, focal, cx, cy};
  projCenter << cx, cy;
  focalLength << focal, focal;
  // Mode 0 uses just this model, so the others are left with whatever parameters they had.
  pinholeModel.setParameters(parameters);
  updateMatrices();
}

// One ratio, taken from the widths, scales both axes, so the new size should keep the reference's
// aspect ratio. With a reference width of 0 the parameters are used unscaled.
template <typename T>
void CameraModel_<T>::setScaled(int width, int height, const CameraModel_& reference) {
  // Working on a copy leaves the reference untouched and also lets a camera be rescaled from
  // itself.
  std::vector<T> scaled = reference.parameters;
  if (reference.cameraWidth > 0) {
    scaleIntrinsics(scaled, static_cast<T>(width) / static_cast<T>(reference.cameraWidth));
  }
  setIntrinsics(width, height, scaled, reference.distortionMode);
}

template <typename T>
void CameraModel_<T>::setFromFrameMetadata(int width, int height,
                                           const zentavio::sdk::CameraFrameMetadata& metadata) {
  if (metadata.isFieldOfViewOnly()) {
    setFromFieldOfView(width, height, static_cast<T>(metadata.getFieldOfView()));
    return;
  }
  const auto& intrinsics = metadata.getIntrinsics();
  std::vector<T> frameParameters = {static_cast<T>(intrinsics.getFocalLength()[0]),
                                    static_cast<T>(intrinsics.getFocalLength()[1]),
                                    static_cast<T>(intrinsics.getPrincipalPoint()[0]),
                                    static_cast<T>(intrinsics.getPrincipalPoint()[1])};
  // Appended after the four intrinsics, which is the layout that setIntrinsics and scaleIntrinsics
  // expect.
  for (double coefficient : intrinsics.getDistortionCoefficients()) {
    frameParameters.push_back(static_cast<T>(coefficient));
  }
  const int model = intrinsics.getDistortionModel();
  // Any model number outside 1 to 3 falls back to the pinhole, and the lens coefficients then have
  // no effect on the mapping.
  const int mode = (model >= 1 && model <= 3) ? model : 0;
  const auto frameSize = metadata.getFrameSize();
  // Intrinsics are given for the frame size; a frame without a width is taken at face value.
  if ((frameSize.width != width || frameSize.height != height) && frameSize.width > 0) {
    // Going from a 1920-wide frame to 960 halves all four intrinsics. When only the heights differ
    // the ratio is 1 and nothing changes.
    scaleIntrinsics(frameParameters, static_cast<T>(width) / static_cast<T>(frameSize.width));
  }
  setIntrinsics(width, height, frameParameters, mode);
}

// Only the selected model is refreshed, so this has to run after each change of the mode or the
// parameters.
template <typename T>
void CameraModel_<T>::updateDistortionModel() {
  switch (distortionMode) {
    case 1:
      equidistantModel.setParameters(parameters);
      break;
    case 2:
      radialTangentialModel.setParameters(parameters);
      break;
    case 3:
      atanModel.setParameters(parameters);
      break;
    default:
      pinholeModel.setParameters(parameters);
      break;
  }
}

// Derives the matrices from the size, focal length, centre and active model, so all of these must
// be up to date before the call.
template <typename T>
void CameraModel_<T>::updateMatrices() {
  const T fx = focalLength[0];
  const T fy = focalLength[1];
  const T cx = projCenter[0];
  const T cy = projCenter[1];
  // Both focal lengths are divided by the same side, which keeps the ratio between them.
  const T largerSide = static_cast<T>(cameraHeight < cameraWidth ? cameraWidth : cameraHeight);
  cameraMatrix.setIdentity();
  cameraMatrix(0, 0) = fx / largerSide;
  cameraMatrix(1, 1) = fy / largerSide;
  // The usual intrinsic matrix in pixels, filled row by row: it takes a normalised point (x, y, 1)
  // to its pixel when there is no distortion.
  spaceConversionMatrix << fx, 0, cx, 0, fy, cy, 0, 0, 1;

  const T width = static_cast<T>(cameraWidth);
  const T height = static_cast<T>(cameraHeight);
  const std::array<Vector2, 4> corners = {Vector2(0, 0), Vector2(width, 0), Vector2(width, height),
                                          Vector2(0, height)};
  T minX = 0, maxX = 0, minY = 0, maxY = 0;
  for (std::size_t i = 0; i < corners.size(); ++i) {
    Vector2 normalised;
    unproject(corners[i], normalised);
    // The first corner seeds the limits; starting from zero would wrongly pull the origin into the
    // bounds when the principal point lies outside the image.
    if (i == 0) {
      minX = maxX = normalised[0];
      minY = maxY = normalised[1];
    } else {
      minX = std::min(minX, normalised[0]);
      maxX = std::max(maxX, normalised[0]);
      minY = std::min(minY, normalised[1]);
      maxY = std::max(maxY, normalised[1]);
    }
  }
  // The image rectangle on the near plane; image y grows downwards, so (1, 1) is negative.
  // The camera looks along +z (w = z), so the principal-point terms carry the opposite sign of
  // a frustum looking along -z: a point then lands on the pixel the camera projects it to.
  const T left = kNearPlane * minX;
  const T right = kNearPlane * maxX;
  const T top = kNearPlane * minY;
  const T bottom = kNearPlane * maxY;
  projectionMatrix.setZero();
  // The numerator is twice the near distance. With normalised x from -0.5 to 1.5, left is -0.025
  // and right 0.075, so this is 1 and the offset below is -0.5; the edges then land on -1 and 1.
  projectionMatrix(0, 0) = T(0.1) / (right - left);
  projectionMatrix(0, 2) = (right + left) / (left - right);
  projectionMatrix(1, 1) = T(0.1) / (top - bottom);
  projectionMatrix(1, 2) = (bottom + top) / (bottom - top);
  projectionMatrix(2, 2) = kProjectionDepthScale;
  projectionMatrix(2, 3) = kProjectionDepthOffset;
  // Copies z into w, so the perspective division is by the distance along the viewing axis.
  projectionMatrix(3, 2) = 1;
  for (int column = 0; column < 4; ++column) {
    for (int row = 0; row < 4; ++row) {
      // Stored column by column, as OpenGL expects: row 2, column 3 goes to index 4 * 3 + 2 = 14.
      oglProjectionMatrix[static_cast<std::size_t>(4 * column + row)] =
          projectionMatrix(row, column);
    }
  }
}

// Removes centre and focal length first, then undoes the lens. The result is false when the
// undistortion of mode 1 or 2 reports failure; modes without such a report return true.
template <typename T>
bool CameraModel_<T>::unproject(T u, T v, T& x, T& y) const {
  x = static_cast<T>(static_cast<double>(u - projCenter[0]) *
                     (1.0 / static_cast<double>(focalLength[0])));
  y = static_cast<T>(static_cast<double>(v - projCenter[1]) *
                     (1.0 / static_cast<double>(focalLength[1])));
  switch (distortionMode) {
    case 1:
      return equidistantModel.undistort(x, y, x, y);
    case 2:
      return radialTangentialModel.undistort(x, y, x, y);
    case 3: {
      const T r = std::sqrt(x * x + y * y);
      // Near the centre the point is left as it is, which also avoids dividing by a radius of
      // zero.
      if (r > T(0.01)) {
        const T scale = atanModel.undistortRadius(r) / r;
        x *= scale;
        y *= scale;
      }
      return true;
    }
    default:
      return true;
  }
}

// The output is written even when the result is false, so callers that need a valid point must
// look at the return value.
template <typename T>
bool CameraModel_<T>::unproject(const Vector2& pixel, Vector2& normalised) const {
  T x = 0, y = 0;
  const bool converged = unproject(pixel[0], pixel[1], x, y);
  normalised << x, y;
  return converged;
}

// Exact counterpart of unproject: lens first, then focal length and centre. It returns true for
// every input and does not check that the pixel lies inside the image.
template <typename T>
bool CameraModel_<T>::project(T x, T y, T& u, T& v) const {
  // These starting values are what the pinhole mode uses, since it applies no distortion.
  T distortedX = x;
  T distortedY = y;
  switch (distortionMode) {
    case 1:
      equidistantModel.distort(x, y, distortedX, distortedY);
      break;
    case 2:
      radialTangentialModel.distort(x, y, distortedX, distortedY);
      break;
    case 3:
      atanModel.distort(x, y, distortedX, distortedY);
      break;
    default:
      break;
  }
  u = distortedX * focalLength[0] + projCenter[0];
  v = distortedY * focalLength[1] + projCenter[1];
  return true;
}

template <typename T>
bool CameraModel_<T>::project(const Vector2& normalised, Vector2& pixel) const {
  T u = 0, v = 0;
  const bool result = project(normalised[0], normalised[1], u, v);
  pixel << u, v;
  return result;
}

// The z coordinate must not be zero. Its sign is not examined, so a point behind the camera also
// yields a pixel.
template <typename T>
bool CameraModel_<T>::projectPoint(const Vector3& point, Vector2& pixel) const {
  return project(Vector2(point[0] / point[2], point[1] / point[2]), pixel);
}

// Derivative of the distorted coordinates with respect to the undistorted ones, taken from the
// active model; the pinhole keeps the identity.
template <typename T>
typename CameraModel_<T>::Matrix2 CameraModel_<T>::distortionJacobian(T x, T y) const {
  DistortionJacobian jacobian = DistortionJacobian::Identity();
  T distortedX = 0, distortedY = 0;
  switch (distortionMode) {
    case 1:
      equidistantModel.distortWithJacobian(x, y, distortedX, distortedY, jacobian);
      break;
    case 2:
      radialTangentialModel.distortWithJacobian(x, y, distortedX, distortedY, jacobian);
      break;
    case 3:
      jacobian = atanModel.jacobian(x, y);
      break;
    default:
      break;
  }
  return jacobian.template cast<T>();
}

// The double overload evaluates the derivatives here in double and narrows them to T at the very
// end. The argument type alone decides which overload a call gets.
template <typename T>
typename CameraModel_<T>::Matrix2 CameraModel_<T>::distortionJacobian(double x,
                                                                       double y) const {
  double j00 = 1.0, j01 = 0.0, j10 = 0.0, j11 = 1.0;
  const double r2 = x * x + y * y;
  switch (distortionMode) {
    case 1: {
      const double r = std::sqrt(r2);
      // At the centre the distortion tends to the identity, while the terms below divide by r and
      // r2.
      if (r <= 1e-8) break;
      const std::vector<T>& k = equidistantModel.coefficients;
      // Reads four entries, so the equidistant model must hold at least that many coefficients.
      const double k1 = k[0], k2 = k[1], k3 = k[2], k4 = k[3];
      const double t = std::atan(r);
      const double t2 = t * t;
      const double m = 1.0 + t2 * (k1 + t2 * (k2 + t2 * (k3 + t2 * k4)));
      // Derivative of m with respect to the angle t; l below is the derivative of t = atan(r) with
      // respect to r.
      const double dm = t * (2.0 * k1 + t2 * (4.0 * k2 + t2 * (6.0 * k3 + t2 * 8.0 * k4)));
      const double l = 1.0 / (1.0 + r2);
      const double g = t * m / r;
      // The distortion scales the point by g, and b is the derivative of g by r, divided by r. The
      // Jacobian is therefore g times the identity plus b times the outer product of (x, y) with
      // itself, which makes it symmetric.
      const double b = l * m / r2 + t * l * dm / r2 - t * m / (r2 * r);
      j00 = g + x * x * b;
      j01 = x * y * b;
      j10 = j01;
      j11 = g + y * y * b;
      break;
    }
    case 2: {
      const double k1 = radialTangentialModel.k1, k2 = radialTangentialModel.k2;
      const double p1 = radialTangentialModel.p1, p2 = radialTangentialModel.p2;
      const double radial = 1.0 + k1 * r2 + k2 * r2 * r2;
      // The radial part differentiates x * (1 + k1 r2 + k2 r2^2); the tangential terms come from 2
      // p1 x y + p2 (r2 + 2 x^2).
      j00 = radial + 2.0 * k1 * x * x + 4.0 * k2 * r2 * x * x + 2.0 * p1 * y + 6.0 * p2 * x;
      j01 = 2.0 * k1 * x * y + 4.0 * k2 * r2 * x * y + 2.0 * p1 * x + 2.0 * p2 * y;
      j10 = j01;
      j11 = radial + 2.0 * k1 * y * y + 4.0 * k2 * r2 * y * y + 6.0 * p1 * y + 2.0 * p2 * x;
      break;
    }
    case 3: {
      const double w = atanModel.w;
      // A zero w is sent to the small-radius branch, because the formulas after it divide by w.
      const double r = w == 0.0 ? 0.0 : std::sqrt(r2);
      const double f = atanModel.radialFactor(r);
      if (r < 0.01) {
        j00 = f;
        j11 = f;
        break;
      }
      const double tw = 2.0 * std::tan(w / 2.0);
      const double d = (1.0 + tw * tw * r2) * r2;
      // gx and gy are the partial derivatives of the factor f; the product rule on x * f and y * f
      // then gives the four entries.
      const double gx = tw * x / (w * d) - f * x / r2;
      const double gy = tw * y / (w * d) - f * y / r2;
      j00 = f + x * gx;
      j01 = x * gy;
      j10 = y * gx;
      j11 = f + y * gy;
      break;
    }
    default:
      break;
  }
  Matrix2 jacobian;
  jacobian << static_cast<T>(j00), static_cast<T>(j01), static_cast<T>(j10), static_cast<T>(j11);
  return jacobian;
}

template <typename T>
T CameraModel_<T>::maxNormalizedRadiusSquared() const {
  switch (distortionMode) {
    case 1: {
      const double u = static_cast<double>(equidistantModel.cx) / equidistantModel.fx;
      const double v = static_cast<double>(equidistantModel.cy) / equidistantModel.fy;
      // One and a half times the squared normalised distance from the principal point to the pixel
      // origin: ratios of 1 and 0.75 give 1.5 * 1.5625 = 2.34375.
      return static_cast<T>(1.5 * (u * u + v * v));
    }
    case 2: {
      const T u = radialTangentialModel.cx / radialTangentialModel.fx;
      const T v = radialTangentialModel.cy / radialTangentialModel.fy;
      return T(1.5) * (u * u + v * v);
    }
    case 3:
      return atanModel.cornerRadius;
    default:
      return pinholeModel.maxRadiusSquared;
  }
}

// Returns a reference to a member, so it must not outlive the camera, and a later change of mode
// does not redirect it.
template <typename T>
const DistortionModel& CameraModel_<T>::activeDistortionModel() const {
  switch (distortionMode) {
    case 1:
      return equidistantModel;
    case 2:
      return radialTangentialModel;
    case 3:
      return atanModel;
    default:
      return pinholeModel;
  }
}

// The parameter vector is not stored under a key of its own; focal length, centre and coefficients
// carry what deserialize needs to rebuild it.
template <typename T>
void CameraModel_<T>::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  dictionary["cameraWidth"] = Variant(static_cast<int>(cameraWidth));
  dictionary["cameraHeight"] = Variant(static_cast<int>(cameraHeight));
  dictionary["angle"] = Variant(static_cast<float>(angle));
  TooN::Matrix<4, 4, float> projection;
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column)
      projection(row, column) = projectionMatrix(row, column);
  }
  dictionary["projectionMatrix"] = fromMatrix4x4(projection);
  setVector2(dictionary["projCenter"], std::array<float, 2>{projCenter[0], projCenter[1]});
  setVector2(dictionary["focalLength"], std::array<float, 2>{focalLength[0], focalLength[1]});
  TooN::Matrix<3, 3, float> matrix;
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) matrix(row, column) = cameraMatrix(row, column);
  }
  setMatrix3x3(dictionary["cameraMatrix"], matrix);
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      matrix(row, column) = spaceConversionMatrix(row, column);
    }
  }
  setMatrix3x3(dictionary["spaceConversionMatrix"], matrix);
  dictionary["oglProjectionMatrix"].setMatrix4(oglProjectionMatrix.data());
  dictionary["distortionMode"] = Variant(static_cast<int>(distortionMode));
  // Without the coefficients a reloaded camera would lose its lens model.
  variantFromFloatVector(distortionCoefficients(), dictionary["distortionCoefficients"], cache);
}

// Members whose key is absent keep their current values, and keys that are read disappear from the
// dictionary.
template <typename T>
void CameraModel_<T>::deserialize(VariantMap& dictionary, SerializerCache&) {
  // Calls read(value) with the member's value and erases it, when the dictionary holds it.
  auto take = [&dictionary](const char* key, auto&& read) {
    const auto found = dictionary.find(key);
    if (found == dictionary.end()) return;
    // The value is read before the erase, which would invalidate the reference passed to the
    // callback.
    read(found->second);
    dictionary.erase(found);
  };
  take("cameraWidth", [this](const Variant& value) { cameraWidth = value.asInt(); });
  take("cameraHeight", [this](const Variant& value) { cameraHeight = value.asInt(); });
  take("angle", [this](const Variant& value) { angle = value.asFloat(); });
  take("projectionMatrix", [this](const Variant& value) {
    TooN::Matrix<4, 4, float> projection;
    toMatrix4x4(value, projection);
    for (int row = 0; row < 4; ++row) {
      for (int column = 0; column < 4; ++column)
        projectionMatrix(row, column) = projection(row, column);
    }
  });
  take("projCenter", [this](const Variant& value) {
    const TooN::Vector<2, float> centre = deserializeVector2(value);
    projCenter << centre[0], centre[1];
  });
  take("focalLength", [this](const Variant& value) {
    const TooN::Vector<2, float> focal = deserializeVector2(value);
    focalLength << focal[0], focal[1];
  });
  auto readMatrix3 = [](const Variant& value, Matrix3& target) {
    const TooN::Matrix<3, 3, float> matrix = toMatrix3x3(value);
    for (int row = 0; row < 3; ++row) {
      for (int column = 0; column < 3; ++column) target(row, column) = matrix(row, column);
    }
  };
  take("cameraMatrix", [&](const Variant& value) { readMatrix3(value, cameraMatrix); });
  take("spaceConversionMatrix",
       [&](const Variant& value) { readMatrix3(value, spaceConversionMatrix); });
  take("oglProjectionMatrix", [this](const Variant& value) {
    const std::vector<Variant>& elements = value.asArray();
    // Limits the copy to the shorter side: extra elements are ignored, and a short array leaves
    // the remaining entries as they were.
    const std::size_t count = std::min<std::size_t>(elements.size(), oglProjectionMatrix.size());
    for (std::size_t i = 0; i < count; ++i) oglProjectionMatrix[i] = elements[i].asFloat();
  });
  take("distortionMode", [this](const Variant& value) { distortionMode = value.asInt(); });
  std::vector<float> coefficients;
  take("distortionCoefficients",
       [&coefficients](const Variant& value) { value.toFloatVector(coefficients); });

  // Needs focal length, centre and coefficients to have been read already, and restores the order
  // that setIntrinsics uses.
  parameters = {focalLength[0], focalLength[1], projCenter[0], projCenter[1]};
  parameters.insert(parameters.end(), coefficients.begin(), coefficients.end());
  // Only the lens model is rebuilt; the matrices keep the values taken from the dictionary and are
  // not recomputed.
  updateDistortionModel();
}

// The order must match what the models read from index 4 of the parameters onwards, or a saved
// camera would come back with its coefficients swapped.
template <typename T>
std::vector<T> CameraModel_<T>::distortionCoefficients() const {
  switch (distortionMode) {
    case 1:
      return equidistantModel.coefficients;
    case 2:
      return {radialTangentialModel.k1, radialTangentialModel.k2, radialTangentialModel.p1,
              radialTangentialModel.p2};
    case 3:
      return {atanModel.w};
    default:
      return {};
  }
}

// The member definitions live in this source file, so another scalar type would need its own
// instantiation here.
template class CameraModel_<float>;

}  // namespace velmar
