#pragma once

#include <string_view>

#include "api/component/interface_id.h"
#include "api/component/result.h"
#include "api/component/unknown.h"

namespace zentavio::sdk::api {

using component::HResult;
using component::IInspectable;
using component::interfaceId;

inline constexpr std::u16string_view kMatrixClassName = u"zentavio.sdk.uwp.Matrix";

// The 16 floats of a 4x4 matrix in column-major order (element = row + 4 * column, the
// translation in elements 12 to 14).
struct MatrixValues {
  float elements[16];
};

// The default interface of Matrix: a 4x4 pose or transform for column vectors.
class IMatrixPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IMatrixPublicNonVirtuals");
  // The 16 floats in storage order.
  virtual HResult get_Values(MatrixValues* values) = 0;
  // Multiplies rows 0 to 2 by x, y and z in place and returns this same matrix.
  virtual HResult Scale(float x, float y, float z, IMatrixPublicNonVirtuals** result) = 0;
  // A new matrix holding this matrix times the other (this on the left); neither changes.
  virtual HResult Multiply(IMatrixPublicNonVirtuals* other, IMatrixPublicNonVirtuals** result) = 0;

 protected:
  ~IMatrixPublicNonVirtuals() = default;
};

// The parameterised constructors of Matrix.
class IMatrixFactory : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid = interfaceId("zentavio.sdk.uwp.__IMatrixFactory");
  // From 16 floats in argument order (column-major).
  virtual HResult CreateFromElements(float m0, float m1, float m2, float m3, float m4, float m5,
                                     float m6, float m7, float m8, float m9, float m10, float m11,
                                     float m12, float m13, float m14, float m15,
                                     IMatrixPublicNonVirtuals** matrix) = 0;
  // From a 4x4 value, in its element order.
  virtual HResult CreateFromValues(MatrixValues values, IMatrixPublicNonVirtuals** matrix) = 0;

 protected:
  ~IMatrixFactory() = default;
};

}  // namespace zentavio::sdk::api
