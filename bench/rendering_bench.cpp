// Rendering on Mesa's software rasteriser through EGL without a display: one 1280 x 720 NV12
// camera frame per pass, uploaded alone, and uploaded and drawn to a 1280 x 720 surface by the
// camera-frame renderer the way a render pass does (ring, conversion, upload, draw).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "platform/rendering/camera_frame_renderer.h"
#include "platform/rendering/egl_rendering_context.h"
#include "platform/rendering/gl_renderable_camera_frame.h"
#include "platform/rendering/managed_camera_frame_ring_buffer.h"
#include "sdk/core/camera_parameters.h"
#include "sdk/core/runtime_parameters.h"

namespace {

using namespace zentavio;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

std::unique_ptr<platform::EglRenderingContext> currentContext(benchmark::State& state) {
  platform::NativeRenderingSurface surface;
  surface.width = kWidth;
  surface.height = kHeight;
  try {
    auto context = std::make_unique<platform::EglRenderingContext>(surface);
    if (context->makeCurrent()) return context;
  } catch (const platform::RenderingUnavailableError&) {
  }
  state.SkipWithError("no EGL display");
  return nullptr;
}

std::vector<unsigned char> nv12Frame() {
  std::vector<unsigned char> bytes(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 % 251);
  return bytes;
}

sdk::ManagedCameraFrame managedFrame(int id, const std::vector<unsigned char>& bytes) {
  std::vector<sdk::CameraFramePlane> planes = {
      sdk::CameraFramePlane(bytes.data(), static_cast<int32_t>(bytes.size()), 1, kWidth)};
  sdk::CameraFrameMetadata metadata(60.0f, sdk::Size<int>(kWidth, kHeight),
                                    sdk::CameraPosition::Back, 3, 0);
  return sdk::ManagedCameraFrame(sdk::CameraFrame(id, 0, metadata, planes));
}

// The upload alone: a frame's textures filled from the plane (the renderer makes one renderable
// frame a pass), finished.
void BM_Nv12Upload(benchmark::State& state) {
  auto context = currentContext(state);
  if (!context) return;
  const std::vector<unsigned char> bytes = nv12Frame();
  const std::vector<sdk::CameraFramePlane> planes = {
      sdk::CameraFramePlane(bytes.data(), static_cast<int32_t>(bytes.size()), 1, kWidth)};
  for (auto _ : state) {
    platform::GlYuvNv12RenderableCameraFrame frame(kWidth, kHeight);
    frame.update(planes);
    glFinish();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
  context->releaseCurrent();
}
BENCHMARK(BM_Nv12Upload)->Unit(benchmark::kMillisecond);

// One render pass of the kept frame: taken from the ring, converted, uploaded and drawn filling
// the surface, finished.
void BM_Nv12UploadAndDraw(benchmark::State& state) {
  auto context = currentContext(state);
  if (!context) return;
  glViewport(0, 0, kWidth, kHeight);
  const std::vector<unsigned char> bytes = nv12Frame();
  platform::ManagedCameraFrameRingBuffer ring(5);
  {
    sdk::ManagedCameraFrame frame = managedFrame(0, bytes);
    ring.push(frame);
    frame.lock();
    frame.copyRetainedData();  // as the camera service does after the delivery
    frame.unlock();
  }
  sdk::RuntimeParametersInternal runtime;
  runtime.setSurfaceSize(sdk::Size<int>(kWidth, kHeight));
  sdk::CameraParametersInternal camera;
  platform::GlManagedCameraFrameConverter converter;
  {
    platform::GlCameraFrameRenderer renderer;
    renderer.setDataSource(std::make_unique<platform::ManagedCameraFrameDataSource>(
        &ring, &converter, sdk::RuntimeParameters(&runtime), sdk::CameraParameters(&camera)));
    for (auto _ : state) {
      renderer.render(0);
      glFinish();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
  context->releaseCurrent();
}
BENCHMARK(BM_Nv12UploadAndDraw)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
