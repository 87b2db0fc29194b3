/*
 * Declares the public camera and camera format objects, each a thin shell around a shared platform
 * camera. Both also implement ICoreCameraAccess, through which the component gets from a public
 * interface pointer back to the platform objects inside. Neither holds state of its own beyond
 * those pointers, so several shells over one camera show the same device.
 */
#pragma once

#include <memory>

#include "api/camera_interface.h"
#include "api/component/ref.h"
#include "api/component/runtime_object.h"
#include "platform/camera/native_camera.h"

namespace zentavio::sdk::api {

// One frame format of a camera. Keeps the camera that owns the format alive.
class CameraFormat final : public component::RuntimeClass<CameraFormat, ICameraFormatPublicNonVirtuals,
                                                          ICoreCameraAccess> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kCameraFormatClassName;

  // `format` is one of `camera`'s formats.
  CameraFormat(std::shared_ptr<platform::NativeCamera> camera,
               platform::NativeCameraFrameFormat* format)
      : camera_(std::move(camera)), format_(format) {}

  HResult get_Size(SizeValue* size) override;
  HResult get_FrameRate(float* frameRate) override;

  // Returns a further share of the camera, so the caller can go on using it after this format
  // object is released.
  std::shared_ptr<platform::NativeCamera> coreCamera() override { return camera_; }
  platform::NativeCameraFrameFormat* coreFormat() override { return format_; }

 private:
  const std::shared_ptr<platform::NativeCamera> camera_;
  // Not owned: it is used only together with camera_ above, which must be the camera it came from.
  // The pointer itself is const, so a format object never changes to another format.
  platform::NativeCameraFrameFormat* const format_;
};

// One camera device; keeps the platform camera alive, so it can be opened later.
class Camera final
    : public component::RuntimeClass<Camera, ICameraPublicNonVirtuals, ICoreCameraAccess> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kCameraClassName;

  // Null is not checked here, and the getters use the camera without a test; makeCamera filters
  // null out beforehand.
  explicit Camera(std::shared_ptr<platform::NativeCamera> camera) : camera_(std::move(camera)) {}

  HResult get_Identifier(StringHandle* identifier) override;
  HResult get_Position(CameraPosition* position) override;
  HResult get_Name(StringHandle* name) override;
  HResult get_Formats(
      component::IVectorView<component::Ref<ICameraFormatPublicNonVirtuals>>** formats) override;
  HResult get_SelectedFormat(ICameraFormatPublicNonVirtuals** format) override;
  HResult put_SelectedFormat(ICameraFormatPublicNonVirtuals* format) override;
  HResult ToString(StringHandle* text) override;

  std::shared_ptr<platform::NativeCamera> coreCamera() override { return camera_; }
  // A camera object stands for no particular format, so null tells it apart from a CameraFormat,
  // which answers with its own.
  platform::NativeCameraFrameFormat* coreFormat() override { return nullptr; }

 private:
  // Const, so the object stays tied to the same device for life.
  const std::shared_ptr<platform::NativeCamera> camera_;
};

// A new Camera over the platform camera; null for null.
component::Ref<ICameraPublicNonVirtuals> makeCamera(std::shared_ptr<platform::NativeCamera> camera);

class CameraActivationFactory final : public component::ActivationFactory<CameraActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__CameraActivationFactory";
};

class CameraFormatActivationFactory final
    : public component::ActivationFactory<CameraFormatActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__CameraFormatActivationFactory";
};

}  // namespace zentavio::sdk::api
