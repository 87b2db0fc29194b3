/*
 * Computes display matrices on request from a location's stored view matrix, model matrix and
 * display context, and copies a newer frame's data into an existing object. No result is cached,
 * so a getter called after an update works from the new values.
 */
#include "sdk/trackers/instant_target_internal.h"

namespace zentavio::universal_sdk {

sdk::Matrix4 InstantTargetInternal::getMatrix() const {
  return displayMatrix(displayContext_, viewMatrix, modelMatrix);
}

sdk::Matrix4 InstantTargetInternal::getRotatedMatrix() const {
  return rotatedDisplayMatrix(displayContext_, viewMatrix, modelMatrix);
}

// The matrices and the context move together because getMatrix combines all three; mixing frames
// would give a matrix that fits neither.
void InstantTargetInternal::updateFrom(const InstantTargetInternal& newer) {
  modelMatrix = newer.modelMatrix;
  viewMatrix = newer.viewMatrix;
  displayContext_ = newer.displayContext_;
}

sdk::Matrix4 InitializationPoseInternal::getMatrix() const {
  return displayMatrix(displayContext_, viewMatrix, modelMatrix);
}

sdk::Matrix4 InitializationPoseInternal::getRotatedMatrix() const {
  return rotatedDisplayMatrix(displayContext_, viewMatrix, modelMatrix);
}

// The valid flag is fixed to true: a plane record carries none, and the conversion makes planes
// only beside a valid location.
PlaneInternal::PlaneInternal(const PlaneRecord& record, const DisplayContext& context)
    : RecognizedLocation(record.model, record.view, true),
      planeId_(record.planeId),
      planeType_(record.planeType),
      confidence_(record.confidence),
      extensionX_(record.extensionX),
      extensionY_(record.extensionY),
      convexHull_(record.convexHull),
      displayContext_(context) {}

sdk::Matrix4 PlaneInternal::getMatrix() const {
  return displayMatrix(displayContext_, viewMatrix, modelMatrix);
}

sdk::Matrix4 PlaneInternal::getRotatedMatrix() const {
  return rotatedDisplayMatrix(displayContext_, viewMatrix, modelMatrix);
}

// planeId_ stays because equals and isLessThan depend on it, so an update cannot change where a
// plane sorts in a list.
void PlaneInternal::updateFrom(const PlaneInternal& newer) {
  modelMatrix = newer.modelMatrix;
  viewMatrix = newer.viewMatrix;
  displayContext_ = newer.displayContext_;
  planeType_ = newer.planeType_;
  confidence_ = newer.confidence_;
  extensionX_ = newer.extensionX_;
  extensionY_ = newer.extensionY_;
  convexHull_ = newer.convexHull_;
}

}  // namespace zentavio::universal_sdk
