/*
 * Builds the public matrix object on request from the pose's stored copy.
 */
#include "api/initialization_pose.h"

#include "api/matrix.h"

namespace zentavio::sdk::api {

HResult InitializationPose::get_Matrix(IMatrixPublicNonVirtuals** matrix) {
  return get(matrix, [this] { return makeMatrix(matrix_); });
}

}  // namespace zentavio::sdk::api
