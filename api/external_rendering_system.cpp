/*
 * Relays an application's rendering calls to the core. Each forwarding call copies the stored
 * reference under the mutex, lets the mutex go and works on the copy, so a setter running
 * meanwhile can replace the reference without destroying the object in use. A call that finds no
 * reference does nothing.
 */
#include "api/external_rendering_system.h"

#include <EGL/egl.h>

namespace zentavio::sdk::api {

bool ExternalRenderingSystem::deviceIsCurrent() const {
  // EGL reports a null context when none is current, so without the null test a null device would
  // match a thread that has no context.
  return device_ != nullptr && device_ == static_cast<void*>(eglGetCurrentContext());
}

void ExternalRenderingSystem::setCoreSystem(
    std::shared_ptr<platform::ExternalGlRenderingSystem> system) {
  std::lock_guard lock(mutex_);
  core_ = std::move(system);
}

void ExternalRenderingSystem::setComponent(
    const std::shared_ptr<platform::NativeComponentInternal>& component) {
  std::lock_guard lock(mutex_);
  component_ = component;
}

std::shared_ptr<platform::ExternalGlRenderingSystem> ExternalRenderingSystem::coreSystem() {
  std::lock_guard lock(mutex_);
  return core_;
}

HResult ExternalRenderingSystem::Update() {
  return invoke([&] {
    if (auto core = coreSystem()) core->update();
  });
}

HResult ExternalRenderingSystem::Render() {
  return invoke([&] {
    if (auto core = coreSystem()) core->render();
  });
}

HResult ExternalRenderingSystem::SetSurfaceSize(int32_t width, int32_t height) {
  return invoke([&] {
    std::shared_ptr<platform::NativeComponentInternal> component;
    {
      std::lock_guard lock(mutex_);
      component = component_.lock();
    }
    // The locked copy keeps the component alive until this call returns.
    if (component) component->getRuntimeModule()->surfaceSizeChanged(sdk::Size<int>{width, height});
  });
}

HResult ExternalRenderingSystem::SetRenderTarget(uint32_t texture, int32_t width, int32_t height) {
  return invoke([&] {
    // Checked before the core lookup, so a negative size fails even with no core stored; zero
    // passes.
    if (width < 0 || height < 0) throw component::InvalidArgumentError();
    if (auto core = coreSystem()) core->setRenderTarget(texture, width, height);
  });
}

HResult ExternalRenderingSystemActivationFactory::CreateInstance(
    void* device, IExternalRenderingSystemPublicNonVirtuals** system) {
  return get(system, [&] {
    return component::Ref<IExternalRenderingSystemPublicNonVirtuals>(
        component::makeObject<ExternalRenderingSystem>(device));
  });
}

}  // namespace zentavio::sdk::api
