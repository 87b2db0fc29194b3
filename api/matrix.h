#pragma once

#include "api/component/runtime_object.h"
#include "api/matrix_interface.h"
#include "sdk/core/types/matrix4.h"

namespace zentavio::sdk::api {

// The public 4x4 matrix over one core Matrix4: every pose the API hands out, and the
// application's own transforms. Agile and unlocked: Scale changes the matrix in place, so every
// holder of the object sees it.
class Matrix final : public component::RuntimeClass<Matrix, IMatrixPublicNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kMatrixClassName;

  Matrix() = default;  // the identity
  explicit Matrix(const sdk::Matrix4& matrix) : matrix_(matrix) {}

  HResult get_Values(MatrixValues* values) override;
  HResult Scale(float x, float y, float z, IMatrixPublicNonVirtuals** result) override;
  HResult Multiply(IMatrixPublicNonVirtuals* other, IMatrixPublicNonVirtuals** result) override;

  const sdk::Matrix4& matrix() const { return matrix_; }

 private:
  sdk::Matrix4 matrix_;
};

// A new public matrix over a copy of the core matrix.
component::Ref<IMatrixPublicNonVirtuals> makeMatrix(const sdk::Matrix4& matrix);

class MatrixActivationFactory final
    : public component::ActivationFactory<MatrixActivationFactory, IMatrixFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__MatrixActivationFactory";

  component::Ref<IInspectable> activate();
  HResult CreateFromElements(float m0, float m1, float m2, float m3, float m4, float m5, float m6,
                             float m7, float m8, float m9, float m10, float m11, float m12,
                             float m13, float m14, float m15,
                             IMatrixPublicNonVirtuals** matrix) override;
  HResult CreateFromValues(MatrixValues values, IMatrixPublicNonVirtuals** matrix) override;
};

}  // namespace zentavio::sdk::api
