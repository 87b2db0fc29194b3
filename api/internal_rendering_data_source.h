#pragma once

#include <atomic>
#include <functional>

#include "api/component/ref.h"
#include "api/rendering_interface.h"
#include "platform/rendering/internal_gl_renderer.h"

namespace zentavio::sdk::api {

// Turns the application's rendering callbacks into the internal renderer's data source. The
// renderer calls it on its loop thread; a failure result of a callback becomes its exception
// there. The device goes to SetDevice once, before the first Render; a render call without a
// device tries again on the next one.
class InternalRenderingDataSource final : public platform::InternalGlRenderingDataSource {
 public:
  explicit InternalRenderingDataSource(component::Ref<IInternalRenderingCallbacks> callbacks)
      : callbacks_(std::move(callbacks)) {}

  std::function<void()> getUpdateCallback() override;
  std::function<void(void* device)> getRenderCallback() override;
  // Both values truncated toward zero.
  void surfaceSizeChanged(float width, float height) override;

  bool deviceHandedOver() const { return deviceHandedOver_.load(); }

 private:
  void render(void* device);

  const component::Ref<IInternalRenderingCallbacks> callbacks_;
  std::atomic<bool> deviceHandedOver_{false};  // false to true once
};

}  // namespace zentavio::sdk::api
