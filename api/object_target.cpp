/*
 * Copies the values of a core object target into a snapshot and answers the application's reads
 * from that copy. Updates replace the snapshot under a lock, reads copy it out under the same
 * lock, and the pose matrix is computed at each read from the copied parts.
 */
#include "api/object_target.h"

#include "api/image_target.h"
#include "api/matrix.h"

namespace zentavio::sdk::api {

ObjectTargetSnapshot ObjectTargetSnapshot::of(const sdk::ObjectTarget& target) {
  ObjectTargetSnapshot snapshot;
  snapshot.name = target.getName();
  const sdk::Point3D<float> extent = target.getTargetExtent();
  snapshot.scale = {extent.x, extent.y, extent.z};
  snapshot.displayContext = target.getDisplayContext();
  snapshot.modelMatrix = target.getModelMatrix();
  snapshot.viewMatrix = target.getViewMatrix();
  return snapshot;
}

// Once the X rotations cancel, Ry(180) is what acts on a model point first: (1, 2, 3) becomes (-1,
// 2, -3) before model and view apply.
sdk::Matrix4 publicObjectMatrix(const universal_sdk::DisplayContext& context,
                                const sdk::Matrix4& view, const sdk::Matrix4& model) {
  // The image targets' pose, then Rx(90) · Ry(180): the first rotation undoes theirs.
  return publicTargetMatrix(context, view, model)
      .multiply(sdk::Matrix4().rotateX(90.0f))
      .multiply(sdk::Matrix4().rotateY(180.0f));
}

HResult ObjectTarget::get_Name(StringHandle* name) {
  return get(name, [this] { return component::toRuntimeString(snapshot().name); });
}

HResult ObjectTarget::get_TargetScale(ObjectTargetScale* scale) {
  return get(scale, [this] { return snapshot().scale; });
}

HResult ObjectTarget::get_Matrix(IMatrixPublicNonVirtuals** matrix) {
  return get(matrix, [this] {
    // One copy serves all three arguments; separate snapshot() calls could mix the view of one
    // update with the model of the next.
    const ObjectTargetSnapshot values = snapshot();
    return makeMatrix(publicObjectMatrix(values.displayContext, values.viewMatrix,
                                         values.modelMatrix));
  });
}

void ObjectTarget::update(const sdk::ObjectTarget& core) {
  // Read from the core before locking, so readers wait only for the move.
  ObjectTargetSnapshot fresh = ObjectTargetSnapshot::of(core);
  std::lock_guard lock(mutex_);
  snapshot_ = std::move(fresh);
}

ObjectTargetSnapshot ObjectTarget::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

}  // namespace zentavio::sdk::api
