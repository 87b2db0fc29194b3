/*
 * Keeps the application's surface description and callbacks and turns them into what the renderer
 * takes; sizes are checked when the surface is made, not at creation.
 */
#include "api/internal_rendering_parameters.h"

namespace zentavio::sdk::api {

std::shared_ptr<InternalRenderingDataSource> InternalRenderingParameters::makeDataSource() const {
  return std::make_shared<InternalRenderingDataSource>(callbacks_);
}

platform::NativeRenderingSurface InternalRenderingParameters::makeSurface() const {
  // No window means off-screen, where both sizes must be positive. With a window zero passes: 0 x
  // 480 is accepted there but refused off-screen, and -1 is refused in both.
  const bool offscreen = surface_.nativeWindow == 0;
  if (surface_.width < 0 || surface_.height < 0 ||
      (offscreen && (surface_.width == 0 || surface_.height == 0))) {
    throw component::InvalidArgumentError();
  }
  platform::NativeRenderingSurface surface;
  surface.nativeDisplay = reinterpret_cast<EGLNativeDisplayType>(surface_.nativeDisplay);
  surface.window = static_cast<EGLNativeWindowType>(surface_.nativeWindow);
  surface.width = surface_.width;
  surface.height = surface_.height;
  return surface;
}

HResult InternalRenderingParametersActivationFactory::CreateInstance(
    RenderingSurfaceDescription surface, IInternalRenderingCallbacks* callbacks,
    IInternalRenderingParametersPublicNonVirtuals** parameters) {
  return get(parameters, [&] {
    // Refused here because makeDataSource() passes the callbacks on unchecked.
    if (callbacks == nullptr) throw component::NullReferenceError();
    return component::Ref<IInternalRenderingParametersPublicNonVirtuals>(
        component::makeObject<InternalRenderingParameters>(
            surface, component::Ref<IInternalRenderingCallbacks>(callbacks)));
  });
}

}  // namespace zentavio::sdk::api
