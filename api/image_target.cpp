/*
 * Answers the application's questions about a target from a copy of the core target's values. The
 * constructor and update fill the copy through ImageTargetSnapshot::of; readers take the whole
 * copy under the mutex and work on it unlocked. Distance notifications take another path: attachTo
 * registers a callback on the core target, and onDistanceChanged exchanges the two core targets
 * for the public ones in the tracker's table before it raises the event.
 */
#include "api/image_target.h"

#include <utility>

#include "api/event_bridge.h"
#include "api/image_tracker.h"
#include "api/matrix.h"
#include "sdk/trackers/image_target_internal.h"

namespace zentavio::sdk::api {

using component::Ref;
using component::toRuntimeString;

namespace {

constexpr int kFrontCamera = 2;

}  // namespace

ImageTargetSnapshot ImageTargetSnapshot::of(const sdk::ImageTarget& target) {
  ImageTargetSnapshot snapshot;
  snapshot.name = target.getName();
  snapshot.uniqueId = target.getUniqueId();
  snapshot.targetImageSize = target.getTargetImageSize();
  snapshot.targetScale = target.getTargetScale();
  snapshot.physicalTargetHeight = target.getPhysicalTargetHeight();
  snapshot.distanceToCamera = target.getDistanceToCamera();
  snapshot.displayContext = target.getDisplayContext();
  snapshot.modelMatrix = target.getModelMatrix();
  snapshot.viewMatrix = target.getViewMatrix();
  return snapshot;
}

std::string imageTargetKey(const std::string& name, int32_t uniqueId) {
  return name + std::to_string(uniqueId);
}

sdk::Matrix4 publicTargetMatrix(const universal_sdk::DisplayContext& context,
                                const sdk::Matrix4& view, const sdk::Matrix4& model) {
  sdk::Matrix4 rotation;
  rotation.rotateZ(-context.displayAngle);
  sdk::Matrix4 mirror;
  if (context.cameraPosition == kFrontCamera) mirror.at(0, 0) = -1.0f;
  // Matrix products do not commute, so the factors must stay in this order. With a display angle
  // of 90 and cameraPosition 2 the result is Rz(-90) · F · view · model · Rx(-90); for another
  // cameraPosition the mirror keeps its default value.
  return rotation.multiply(mirror).multiply(view).multiply(model).multiply(
      sdk::Matrix4().rotateX(-90.0f));
}

ImageTarget::ImageTarget(Ref<component::IWeakReference> tracker, const sdk::ImageTarget& core)
    : tracker_(std::move(tracker)), snapshot_(ImageTargetSnapshot::of(core)) {}

HResult ImageTarget::get_Name(StringHandle* name) {
  return get(name, [this] { return toRuntimeString(snapshot().name); });
}

HResult ImageTarget::get_UniqueId(int64_t* id) {
  return get(id, [this] { return static_cast<int64_t>(snapshot().uniqueId); });
}

HResult ImageTarget::get_TargetScale(TargetScale* scale) {
  return get(scale, [this] {
    // One copy serves both axes, so x and y come from the same refresh even if update runs in
    // between.
    const sdk::Scale2D<float> value = snapshot().targetScale;
    return TargetScale{value.x, value.y};
  });
}

HResult ImageTarget::get_PhysicalTargetHeight(int32_t* millimetres) {
  return get(millimetres, [this] { return snapshot().physicalTargetHeight; });
}

HResult ImageTarget::get_SecondMillimeterValue(int32_t* millimetres) {
  return get(millimetres, [this] { return snapshot().distanceToCamera; });
}

HResult ImageTarget::DistanceTo(IImageTargetPublicNonVirtuals* other, int32_t* millimetres) {
  return get(millimetres, [&] {
    if (other == nullptr) throw component::NullReferenceError();
    // A target compared with itself yields -1 and skips the matrix work.
    if (other == static_cast<IImageTargetPublicNonVirtuals*>(this)) return -1;
    // Only this class implements the interface inside the component.
    const ImageTargetSnapshot a = snapshot();
    // Each snapshot call takes and releases one target's mutex, so the two are not held together
    // and opposite calls, a to b and b to a, cannot deadlock.
    const ImageTargetSnapshot b = static_cast<ImageTarget*>(other)->snapshot();
    return universal_sdk::imageTargetDistance(
        universal_sdk::displayMatrix(a.displayContext, a.viewMatrix, a.modelMatrix),
        a.physicalTargetHeight,
        universal_sdk::displayMatrix(b.displayContext, b.viewMatrix, b.modelMatrix),
        b.physicalTargetHeight);
  });
}

HResult ImageTarget::get_Matrix(IMatrixPublicNonVirtuals** matrix) {
  return get(matrix, [this] {
    // A single copy keeps the display context, view and model from one refresh; separate reads
    // could mix two frames.
    const ImageTargetSnapshot values = snapshot();
    return makeMatrix(
        publicTargetMatrix(values.displayContext, values.viewMatrix, values.modelMatrix));
  });
}

HResult ImageTarget::add_DistanceToTargetChanged(DistanceToTargetChangedHandler* handler,
                                                 EventToken* token) {
  return get(token, [&] { return distanceChanged_.add(handler); });
}

HResult ImageTarget::remove_DistanceToTargetChanged(EventToken token) {
  return invoke([&] { distanceChanged_.remove(token); });
}

void ImageTarget::attachTo(sdk::ImageTarget& core) {
  core.setDistanceChangedCallback(
      [self = Ref<ImageTarget>(this)](int distance, sdk::ImageTarget& first,
                                      sdk::ImageTarget& second) {
        self->onDistanceChanged(distance, first, second);
      });
}

void ImageTarget::update(const sdk::ImageTarget& core) {
  // Built before locking, so readers wait only for the move and not for the core's getters.
  ImageTargetSnapshot fresh = ImageTargetSnapshot::of(core);
  std::lock_guard lock(mutex_);
  snapshot_ = std::move(fresh);
}

ImageTargetSnapshot ImageTarget::snapshot() const {
  // The lock ends with the return, which is why callers get a copy and not a reference to
  // snapshot_.
  std::lock_guard lock(mutex_);
  return snapshot_;
}

void ImageTarget::onDistanceChanged(int distance, const sdk::ImageTarget& first,
                                    const sdk::ImageTarget& second) {
  // The strong reference keeps the tracker alive until the event has been raised.
  Ref<ImageTracker> tracker = resolveImageTracker(tracker_.get());
  if (!tracker) return;
  // findTarget takes the tracker's mutex and gives null for a key that is not in the table, so
  // handlers can receive null for either target.
  Ref<ImageTarget> a = tracker->findTarget(imageTargetKey(first));
  Ref<ImageTarget> b = tracker->findTarget(imageTargetKey(second));
  raiseFromCore(distanceChanged_, "DistanceToTargetChanged", static_cast<int32_t>(distance),
                static_cast<IImageTargetPublicNonVirtuals*>(a.get()),
                static_cast<IImageTargetPublicNonVirtuals*>(b.get()));
}

}  // namespace zentavio::sdk::api
