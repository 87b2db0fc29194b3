/*
 * Wraps platform cameras and their frame formats as objects of the public interface. The getters
 * read the platform object at each call and keep no copy of its state. Formats travel both ways:
 * they go out wrapped together with their camera, and put_SelectedFormat unwraps them through
 * ICoreCameraAccess and checks where they belong.
 */
#include "api/camera.h"

#include <algorithm>
#include <vector>

#include "api/component/vector.h"
#include "api/value_conversions.h"

namespace zentavio::sdk::api {

using component::makeObject;
using component::Ref;
using component::toRuntimeString;

HResult CameraFormat::get_Size(SizeValue* size) {
  return get(size, [this] {
    const sdk::Size<int> value = format_->getSize();
    // Zero passes, only a negative side is refused: 1920 by 1080 becomes 1920.0f by 1080.0f, while
    // -1 by 1080 throws.
    if (value.width < 0 || value.height < 0) throw component::InvalidArgumentError();
    return SizeValue{static_cast<float>(value.width), static_cast<float>(value.height)};
  });
}

HResult CameraFormat::get_FrameRate(float* frameRate) {
  return get(frameRate, [this] { return format_->getFrameRate(); });
}

HResult Camera::get_Identifier(StringHandle* identifier) {
  return get(identifier, [this] { return toRuntimeString(camera_->getIdentifier()); });
}

HResult Camera::get_Position(CameraPosition* position) {
  return get(position, [this] { return toPublicCameraPosition(camera_->getPosition()); });
}

HResult Camera::get_Name(StringHandle* name) {
  return get(name, [this] { return toRuntimeString(camera_->getName()); });
}

HResult Camera::get_Formats(
    component::IVectorView<Ref<ICameraFormatPublicNonVirtuals>>** formats) {
  return get(formats, [this] {
    std::vector<Ref<ICameraFormatPublicNonVirtuals>> items;
    for (platform::NativeCameraFrameFormat* format : camera_->getFormats()) {
      // The format pointer alone keeps nothing alive, so each item also gets a share of the
      // camera.
      items.push_back(Ref<ICameraFormatPublicNonVirtuals>(makeObject<CameraFormat>(camera_, format)));
    }
    Ref<component::IVectorView<Ref<ICameraFormatPublicNonVirtuals>>> view;
    component::check(component::makeVector(std::move(items))->GetView(view.put()));
    return view;
  });
}

HResult Camera::get_SelectedFormat(ICameraFormatPublicNonVirtuals** format) {
  return get(format, [this] {
    platform::NativeCameraFrameFormat* selected = camera_->getSelectedFormat();
    if (selected == nullptr) return Ref<ICameraFormatPublicNonVirtuals>();
    return Ref<ICameraFormatPublicNonVirtuals>(makeObject<CameraFormat>(camera_, selected));
  });
}

HResult Camera::put_SelectedFormat(ICameraFormatPublicNonVirtuals* format) {
  return invoke([&] {
    if (format == nullptr) {
      camera_->setSelectedFormat(nullptr);
      return;
    }
    // Only a format of this very camera is taken; anything else changes nothing.
    Ref<ICoreCameraAccess> access =
        Ref<ICameraFormatPublicNonVirtuals>(format).tryAs<ICoreCameraAccess>();
    // Cameras are compared by platform camera and not by wrapper, so a format obtained through
    // another Camera object over the same device is accepted. The null test must come first, as a
    // foreign implementation of the interface may not offer ICoreCameraAccess.
    if (!access || access->coreCamera() != camera_) throw component::InvalidArgumentError();
    platform::NativeCameraFrameFormat* core = access->coreFormat();
    const std::vector<platform::NativeCameraFrameFormat*> own = camera_->getFormats();
    // The pointer has to be in the list the camera reports now. Throwing before the setter runs
    // leaves the old selection in place.
    if (core == nullptr || std::find(own.begin(), own.end(), core) == own.end()) {
      throw component::InvalidArgumentError();
    }
    camera_->setSelectedFormat(core);
  });
}

HResult Camera::ToString(StringHandle* text) { return get_Name(text); }

Ref<ICameraPublicNonVirtuals> makeCamera(std::shared_ptr<platform::NativeCamera> camera) {
  // Answering null here lets callers pass on a missing camera without a test of their own.
  if (!camera) return Ref<ICameraPublicNonVirtuals>();
  return Ref<ICameraPublicNonVirtuals>(makeObject<Camera>(std::move(camera)));
}

}  // namespace zentavio::sdk::api
