/*
 * Exposes a core 4x4 matrix through the public interface and makes such objects from elements or
 * values. Matrices go in and out as 16 floats in storage order, without transposing. Scaling
 * changes the object itself, whereas multiplying builds a new one. The methods do their work in a
 * lambda given to get, which fills the out parameter and turns a thrown error into the result
 * code.
 */
#include "api/matrix.h"

#include <algorithm>

namespace zentavio::sdk::api {

using component::makeObject;
using component::Ref;

namespace {

sdk::Matrix4 fromValues(const MatrixValues& values) {
  sdk::Matrix4 matrix;
  for (int i = 0; i < 16; ++i) matrix.elementAt(i) = values.elements[i];
  return matrix;
}

}  // namespace

HResult Matrix::get_Values(MatrixValues* values) {
  return get(values, [this] {
    MatrixValues out;
    std::copy(matrix_.data(), matrix_.data() + 16, out.elements);
    return out;
  });
}

HResult Matrix::Scale(float x, float y, float z, IMatrixPublicNonVirtuals** result) {
  return get(result, [&] {
    matrix_.scale(x, y, z);
    // Hands back this object, so chained calls keep changing one matrix: Scale(2, 1, 1) called
    // twice multiplies row 0 by 4.
    return Ref<IMatrixPublicNonVirtuals>(this);
  });
}

HResult Matrix::Multiply(IMatrixPublicNonVirtuals* other, IMatrixPublicNonVirtuals** result) {
  return get(result, [&] {
    if (other == nullptr) throw component::NullReferenceError();
    // Read through the interface: the other matrix may be any implementation of it.
    MatrixValues values;
    component::check(other->get_Values(&values));
    // The other matrix has been copied into values by now, so a matrix may be multiplied by
    // itself; the product goes into a new object.
    return makeMatrix(matrix_.multiply(fromValues(values)));
  });
}

Ref<IMatrixPublicNonVirtuals> makeMatrix(const sdk::Matrix4& matrix) {
  return Ref<IMatrixPublicNonVirtuals>(makeObject<Matrix>(matrix));
}

Ref<IInspectable> MatrixActivationFactory::activate() {
  return Ref<IInspectable>(makeObject<Matrix>());
}

HResult MatrixActivationFactory::CreateFromElements(float m0, float m1, float m2, float m3,
                                                    float m4, float m5, float m6, float m7,
                                                    float m8, float m9, float m10, float m11,
                                                    float m12, float m13, float m14, float m15,
                                                    IMatrixPublicNonVirtuals** matrix) {
  return get(matrix, [&] {
    return makeMatrix(
        sdk::Matrix4(m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15));
  });
}

HResult MatrixActivationFactory::CreateFromValues(MatrixValues values,
                                                  IMatrixPublicNonVirtuals** matrix) {
  return get(matrix, [&] { return makeMatrix(fromValues(values)); });
}

}  // namespace zentavio::sdk::api
