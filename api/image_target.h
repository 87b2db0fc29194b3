#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "api/component/event_source.h"
#include "api/component/ref.h"
#include "api/component/runtime_object.h"
#include "api/image_tracking_interface.h"
#include "sdk/core/types/matrix4.h"
#include "sdk/core/types/scale_2d.h"
#include "sdk/core/types/size.h"
#include "sdk/trackers/display_context.h"
#include "sdk/trackers/image_target.h"

namespace zentavio::sdk::api {

// What the public target keeps of its core target: the core may destroy its target after the
// loss while the application still holds the public one.
struct ImageTargetSnapshot {
  std::string name;
  int32_t uniqueId = 0;
  sdk::Size<int> targetImageSize;
  sdk::Scale2D<float> targetScale;
  int32_t physicalTargetHeight = 0;
  int32_t distanceToCamera = -1;
  universal_sdk::DisplayContext displayContext;
  sdk::Matrix4 modelMatrix;
  sdk::Matrix4 viewMatrix;

  static ImageTargetSnapshot of(const sdk::ImageTarget& target);
};

// The key of a core target in a tracker's table: its name followed by its decimal unique id
// ("poster12", "poster-5").
std::string imageTargetKey(const std::string& name, int32_t uniqueId);
inline std::string imageTargetKey(const sdk::ImageTarget& target) {
  return imageTargetKey(target.getName(), target.getUniqueId());
}

// The application's pose of a target: Rz(-display angle) · F · view · model · Rx(-90), F
// mirroring x for the front camera.
sdk::Matrix4 publicTargetMatrix(const universal_sdk::DisplayContext& context,
                                const sdk::Matrix4& view, const sdk::Matrix4& model);

class ImageTracker;

// One recognised image target as the application sees it, from the recognition that made it
// to its loss and beyond: members read a snapshot that the tracker's recognised and tracked
// notifications refresh, under a lock of its own.
class ImageTarget final
    : public component::RuntimeClass<ImageTarget, IImageTargetPublicNonVirtuals,
                                     IImageTargetProtectedNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kImageTargetClassName;

  // tracker: a weak reference to the tracker that made the target (may be null in tests).
  ImageTarget(component::Ref<component::IWeakReference> tracker, const sdk::ImageTarget& core);

  HResult get_Name(StringHandle* name) override;
  HResult get_UniqueId(int64_t* id) override;
  HResult get_TargetScale(TargetScale* scale) override;
  HResult get_PhysicalTargetHeight(int32_t* millimetres) override;
  HResult get_SecondMillimeterValue(int32_t* millimetres) override;
  HResult DistanceTo(IImageTargetPublicNonVirtuals* other, int32_t* millimetres) override;
  HResult get_Matrix(IMatrixPublicNonVirtuals** matrix) override;
  HResult add_DistanceToTargetChanged(DistanceToTargetChangedHandler* handler,
                                      EventToken* token) override;
  HResult remove_DistanceToTargetChanged(EventToken token) override;

  // Registers the distance callback on the core target; it holds this object strongly.
  void attachTo(sdk::ImageTarget& core);
  // Refreshes the snapshot from the core target.
  void update(const sdk::ImageTarget& core);
  ImageTargetSnapshot snapshot() const;
  // The core's distance callback: looks the two core targets up in the tracker's table and
  // raises DistanceToTargetChanged. Nothing when the tracker is gone.
  void onDistanceChanged(int distance, const sdk::ImageTarget& first,
                         const sdk::ImageTarget& second);

 private:
  component::Ref<ImageTracker> resolveTracker() const;

  component::Ref<component::IWeakReference> tracker_;
  mutable std::mutex mutex_;  // guards snapshot_
  ImageTargetSnapshot snapshot_;
  component::EventSource<DistanceToTargetChangedHandler> distanceChanged_;
};

class ImageTargetActivationFactory final
    : public component::ActivationFactory<ImageTargetActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__ImageTargetActivationFactory";
};

}  // namespace zentavio::sdk::api
