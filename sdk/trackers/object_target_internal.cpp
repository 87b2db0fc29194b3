/*
 * Builds an object target from one frame's record and lets a later frame's target refresh it. The
 * record supplies pose, name, quality and box, while the display context is kept to compute the
 * display matrices on request. Identity ignores pose and context, so the same object can be
 * matched from frame to frame.
 */
#include "sdk/trackers/object_target_internal.h"

#include <cmath>

namespace zentavio::universal_sdk {

ObjectTargetInternal::ObjectTargetInternal(sdk::ObjectTracker* tracker,
                                           const ObjectTargetRecord& record,
                                           const DisplayContext& context)
    : RecognizedTarget(record.model, record.view, record.name, record.trackingValue),
      ExtendableTarget(record.extended, record.extendedTrackingQuality),
      extent_(std::fabs(record.maximumCorner[0] - record.minimumCorner[0]),
              std::fabs(record.maximumCorner[1] - record.minimumCorner[1]),
              std::fabs(record.maximumCorner[2] - record.minimumCorner[2])),
      uniqueId_(record.uniqueId),
      tracker_(tracker),
      displayContext_(context) {}

sdk::Matrix4 ObjectTargetInternal::getMatrix() const {
  return displayMatrix(displayContext_, viewMatrix, modelMatrix);
}

sdk::Matrix4 ObjectTargetInternal::getRotatedMatrix() const {
  return rotatedDisplayMatrix(displayContext_, viewMatrix, modelMatrix);
}

bool ObjectTargetInternal::equals(const RecognizedTarget& other) const {
  // A target of another kind makes the cast null and compares unequal.
  const auto* object = dynamic_cast<const ObjectTargetInternal*>(&other);
  return object != nullptr && equals(*object);
}

bool ObjectTargetInternal::equals(const ObjectTargetInternal& other) const {
  return name == other.name && uniqueId_ == other.uniqueId_ && tracker_ == other.tracker_;
}

// The tracker takes no part in the order, although equals() compares it.
bool ObjectTargetInternal::isLessThan(const ObjectTargetInternal& other) const {
  if (name != other.name) return name < other.name;
  return uniqueId_ < other.uniqueId_;
}

void ObjectTargetInternal::updateFrom(const ObjectTargetInternal& newer) {
  modelMatrix = newer.modelMatrix;
  viewMatrix = newer.viewMatrix;
  displayContext_ = newer.displayContext_;
  // Saved before the overwrite: quality 0 followed by 1 leaves the pair (0, 1), and an unchanged
  // quality leaves two equal values.
  previousExtendedTrackingQuality = extendedTrackingQuality;
  extendedTrackingQuality = newer.extendedTrackingQuality;
}

}  // namespace zentavio::universal_sdk
