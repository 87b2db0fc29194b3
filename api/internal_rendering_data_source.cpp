/*
 * Forwards the renderer's update, render and resize calls to the application's callbacks, through
 * callables that capture this and so must not be called after the object ends.
 */
#include "api/internal_rendering_data_source.h"

#include <cstdint>

namespace zentavio::sdk::api {

std::function<void()> InternalRenderingDataSource::getUpdateCallback() {
  return [this] { component::check(callbacks_->Update()); };
}

std::function<void(void* device)> InternalRenderingDataSource::getRenderCallback() {
  return [this](void* device) { render(device); };
}

void InternalRenderingDataSource::render(void* device) {
  if (!deviceHandedOver_.load() && device != nullptr) {
    // A failure throws before the flag is set, so the device is offered again on the next render.
    component::check(callbacks_->SetDevice(device));
    deviceHandedOver_.store(true);
  }
  component::check(callbacks_->Render());
}

void InternalRenderingDataSource::surfaceSizeChanged(float width, float height) {
  component::check(
      callbacks_->SurfaceSizeChanged(static_cast<int32_t>(width), static_cast<int32_t>(height)));
}

}  // namespace zentavio::sdk::api
