#include "examples/track_sequence/rendered_frames.h"

#include <GLES3/gl3.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "api/component/module.h"
#include "api/component/runtime_string.h"

namespace track_sequence {

namespace api = zentavio::sdk::api;
namespace component = zentavio::component;

RenderedFrames::HResult RenderedFrames::Render() {
  std::vector<uint8_t> rgba(static_cast<size_t>(width_) * height_ * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  Picture picture{width_, height_, std::vector<uint8_t>(static_cast<size_t>(width_) * height_ * 3)};
  // GL's rows go up from the bottom.
  for (int y = 0; y < height_; ++y) {
    const uint8_t* from = rgba.data() + static_cast<size_t>(height_ - 1 - y) * width_ * 4;
    uint8_t* to = picture.rgb.data() + static_cast<size_t>(y) * width_ * 3;
    for (int x = 0; x < width_; ++x) std::memcpy(to + 3 * x, from + 4 * x, 3);
  }
  std::lock_guard lock(mutex_);
  latest_ = std::move(picture);
  ++renders_;
  drawn_.notify_all();
  return component::S_OK;
}

std::optional<Picture> RenderedFrames::nextWholeTick(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  // The tick in progress may have updated before the call; the next one tracks the frame and
  // publishes it as processed, and the one after it draws it.
  const int64_t wanted = renders_ + 3;
  if (!drawn_.wait_for(lock, patience, [&] { return renders_ >= wanted; })) return std::nullopt;
  // Before the camera's first frame is ready to draw, a tick draws the cleared surface only:
  // a busy machine may take a few more ticks for it.
  drawn_.wait_for(lock, kFirstFramePatience, [&] { return !isCleared(latest_); });
  return latest_;
}

bool RenderedFrames::isCleared(const Picture& picture) {
  return std::all_of(picture.rgb.begin(), picture.rgb.end(), [](uint8_t v) { return v == 0; });
}

component::Ref<api::IZentavioNativeSDKPublicNonVirtuals> makeRenderingSdk(
    const component::Ref<RenderedFrames>& frames, int width, int height) {
  const auto factoryOf = [](std::u16string_view name) {
    component::Ref<component::IActivationFactory> factory;
    component::check(DllGetActivationFactory(component::String(name).get(), factory.put()));
    return factory;
  };
  component::Ref<api::IInternalRenderingParametersPublicNonVirtuals> parameters;
  component::check(factoryOf(api::kInternalRenderingParametersClassName)
                       .as<api::IInternalRenderingParametersFactory>()
                       ->CreateInstance({0, 0, width, height}, frames.get(), parameters.put()));
  component::Ref<api::IZentavioNativeSDKPublicNonVirtuals> sdk;
  component::check(factoryOf(api::kZentavioNativeSDKClassName)
                       .as<api::IZentavioNativeSDKFactory>()
                       ->CreateWithInternalRenderingParameters(parameters.get(), sdk.put()));
  return sdk;
}

}  // namespace track_sequence
