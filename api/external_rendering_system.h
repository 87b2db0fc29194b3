#pragma once

#include <memory>
#include <mutex>

#include "api/component/runtime_object.h"
#include "api/rendering_interface.h"
#include "platform/native_component_internal.h"
#include "platform/rendering/rendering_system_internal.h"

namespace zentavio::sdk::api {

// The application's external rendering: forwards Update, Render and SetRenderTarget to the
// core rendering system and the surface size to the platform's runtime module, once the SDK
// object made with it has stored them; before that (or when the SDK object could not use the
// device) they succeed without effect. The platform component is held weakly: an SDK object
// closed while the application keeps this system takes its platform along.
//
// Threads: the members run on the application's render thread; the stored references are
// guarded by one mutex that is not held while the core draws.
class ExternalRenderingSystem final
    : public component::RuntimeClass<ExternalRenderingSystem,
                                     IExternalRenderingSystemPublicNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kExternalRenderingSystemClassName;

  explicit ExternalRenderingSystem(void* device) : device_(device) {}

  HResult Update() override;
  HResult Render() override;
  HResult SetSurfaceSize(int32_t width, int32_t height) override;
  HResult SetRenderTarget(uint32_t texture, int32_t width, int32_t height) override;

  void* device() const { return device_; }
  // True when the device is the context current on the calling thread.
  bool deviceIsCurrent() const;
  void setCoreSystem(std::shared_ptr<platform::ExternalGlRenderingSystem> system);
  void setComponent(const std::shared_ptr<platform::NativeComponentInternal>& component);

 private:
  std::shared_ptr<platform::ExternalGlRenderingSystem> coreSystem();

  void* const device_;
  std::mutex mutex_;  // guards the two references
  std::shared_ptr<platform::ExternalGlRenderingSystem> core_;
  std::weak_ptr<platform::NativeComponentInternal> component_;
};

class ExternalRenderingSystemActivationFactory final
    : public component::ActivationFactory<ExternalRenderingSystemActivationFactory,
                                          IExternalRenderingSystemFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__ExternalRenderingSystemActivationFactory";

  HResult CreateInstance(void* device, IExternalRenderingSystemPublicNonVirtuals** system) override;
};

}  // namespace zentavio::sdk::api
