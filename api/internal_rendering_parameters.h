#pragma once

#include <memory>

#include "api/component/ref.h"
#include "api/component/runtime_object.h"
#include "api/internal_rendering_data_source.h"
#include "api/rendering_interface.h"
#include "platform/rendering/egl_rendering_context.h"

namespace zentavio::sdk::api {

// The application's choice of internal rendering: where to draw and whom to call back. The SDK
// object takes a surface and a data source from it when it is made; the data source keeps the
// callbacks alive as long as the renderer keeps it.
class InternalRenderingParameters final
    : public component::RuntimeClass<InternalRenderingParameters,
                                     IInternalRenderingParametersPublicNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kInternalRenderingParametersClassName;

  InternalRenderingParameters(RenderingSurfaceDescription surface,
                              component::Ref<IInternalRenderingCallbacks> callbacks)
      : surface_(surface), callbacks_(std::move(callbacks)) {}

  std::shared_ptr<InternalRenderingDataSource> makeDataSource() const;
  // Throws InvalidArgumentError for an off-screen surface without a positive size or a window
  // with a negative size.
  platform::NativeRenderingSurface makeSurface() const;

 private:
  const RenderingSurfaceDescription surface_;
  const component::Ref<IInternalRenderingCallbacks> callbacks_;
};

class InternalRenderingParametersActivationFactory final
    : public component::ActivationFactory<InternalRenderingParametersActivationFactory,
                                          IInternalRenderingParametersFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__InternalRenderingParametersActivationFactory";

  // E_POINTER without callbacks.
  HResult CreateInstance(RenderingSurfaceDescription surface,
                         IInternalRenderingCallbacks* callbacks,
                         IInternalRenderingParametersPublicNonVirtuals** parameters) override;
};

}  // namespace zentavio::sdk::api
