#pragma once

#include <mutex>
#include <string>

#include "api/component/runtime_object.h"
#include "api/object_tracking_interface.h"
#include "sdk/core/types/matrix4.h"
#include "sdk/trackers/display_context.h"
#include "sdk/trackers/object_target.h"

namespace zentavio::sdk::api {

// What the public target keeps of its core target: the core drops its target at the loss
// while the application may still hold the public one.
struct ObjectTargetSnapshot {
  std::string name;
  ObjectTargetScale scale;
  universal_sdk::DisplayContext displayContext;
  sdk::Matrix4 modelMatrix;
  sdk::Matrix4 viewMatrix;

  static ObjectTargetSnapshot of(const sdk::ObjectTarget& target);
};

// The application's pose of an object: Rz(-display angle) · F · view · model · Ry(180), F
// mirroring x for the front camera.
sdk::Matrix4 publicObjectMatrix(const universal_sdk::DisplayContext& context,
                                const sdk::Matrix4& view, const sdk::Matrix4& model);

// One recognised object as the application sees it: members read a snapshot that the
// tracker's recognised and tracked notifications refresh, under a lock of its own.
class ObjectTarget final
    : public component::RuntimeClass<ObjectTarget, IObjectTargetPublicNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kObjectTargetClassName;

  explicit ObjectTarget(const sdk::ObjectTarget& core) : snapshot_(ObjectTargetSnapshot::of(core)) {}

  HResult get_Name(StringHandle* name) override;
  HResult get_TargetScale(ObjectTargetScale* scale) override;
  HResult get_Matrix(IMatrixPublicNonVirtuals** matrix) override;

  void update(const sdk::ObjectTarget& core);
  ObjectTargetSnapshot snapshot() const;

 private:
  mutable std::mutex mutex_;  // guards snapshot_
  ObjectTargetSnapshot snapshot_;
};

class ObjectTargetActivationFactory final
    : public component::ActivationFactory<ObjectTargetActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__ObjectTargetActivationFactory";
};

}  // namespace zentavio::sdk::api
