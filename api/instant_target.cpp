/*
 * Answers a matrix request with a public object made from the copied pose.
 */
#include "api/instant_target.h"

#include "api/matrix.h"

namespace zentavio::sdk::api {

HResult InstantTarget::get_Matrix(IMatrixPublicNonVirtuals** matrix) {
  return get(matrix, [this] { return makeMatrix(matrix_); });
}

}  // namespace zentavio::sdk::api
