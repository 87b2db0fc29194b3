#pragma once

// --render: the SDK draws each camera frame with its own renderer on an off-screen surface of
// the frame's size; the application's callbacks read the drawn frame back. The example then
// draws the reported targets' outlines on it and writes it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "api/component/ref.h"
#include "api/component/runtime_object.h"
#include "api/native_sdk_interface.h"
#include "api/rendering_interface.h"
#include "examples/track_sequence/sequence_files.h"

namespace track_sequence {

// The application's rendering callbacks: Render (on the SDK's render loop, its context
// current) keeps the frame just drawn; the camera's thread waits for whole ticks and takes it.
class RenderedFrames final
    : public zentavio::component::RuntimeClass<RenderedFrames,
                                               zentavio::sdk::api::IInternalRenderingCallbacks> {
 public:
  using HResult = zentavio::component::HResult;
  static constexpr std::u16string_view kRuntimeClassName = u"track_sequence.RenderedFrames";

  RenderedFrames(int width, int height) : width_(width), height_(height) {}

  HResult Render() override;
  HResult ReservedFirst() override { return zentavio::component::S_OK; }
  HResult ReservedSecond() override { return zentavio::component::S_OK; }
  HResult SetDevice(void* /*device*/) override { return zentavio::component::S_OK; }
  HResult SurfaceSizeChanged(int32_t /*width*/, int32_t /*height*/) override {
    return zentavio::component::S_OK;
  }
  HResult ReservedThird() override { return zentavio::component::S_OK; }
  HResult Update() override { return zentavio::component::S_OK; }

  // Waits until the frame delivered before the call was tracked in a whole tick and drawn in
  // the next, and returns that drawing, rows from the top; null after the patience.
  std::optional<Picture> nextWholeTick(std::chrono::milliseconds patience);

 private:
  static constexpr std::chrono::milliseconds kFirstFramePatience{5000};
  // Opaque black throughout: nothing but the cleared surface.
  static bool isCleared(const Picture& picture);

  const int width_;
  const int height_;
  std::mutex mutex_;  // guards the two below
  std::condition_variable drawn_;
  int64_t renders_ = 0;
  Picture latest_;
};

// An SDK object that draws on an off-screen surface of width x height through `frames`.
zentavio::component::Ref<zentavio::sdk::api::IZentavioNativeSDKPublicNonVirtuals> makeRenderingSdk(
    const zentavio::component::Ref<RenderedFrames>& frames, int width, int height);

}  // namespace track_sequence
