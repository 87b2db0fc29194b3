#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/rendering/egl_rendering_context.h"
#include "sdk/core/platform_runtime_module.h"
#include "sdk/core/types/call_status.h"
#include "sdk/core/types/size.h"

namespace zentavio::platform {

// The application's side of internal rendering: a per-tick callback (after the core's update),
// a drawing callback (after the camera image and the plugins, with the rendering device, the
// EGL context, current) and the surface's size changes. Called on the render thread.
class InternalGlRenderingDataSource {
 public:
  virtual ~InternalGlRenderingDataSource() = default;
  virtual std::function<void()> getUpdateCallback() = 0;
  virtual std::function<void(void* device)> getRenderCallback() = 0;
  virtual void surfaceSizeChanged(float width, float height) = 0;
};

// Runs one tick's work; the platform component counts it as a tick of its own.
using TickRunner = std::function<void(const std::function<void()>& tick)>;

// The internal renderer: owns an EGL context and surface (a pbuffer when the application gives
// no window) with its depth buffer, and a render loop on a thread of its own. Every iteration is
// one tick: the runtime module's update, the application's update callback, the runtime module's
// render (during which the rendering system opens the frame with beginFrame, draws and closes it
// with endFrame); then it waits 15 ms. Surface size changes reported with onSizeChanged are
// applied by the loop at the top of its next iteration, so drawing never meets a surface being
// replaced.
//
// Threads: start, stop and onSizeChanged on any thread; the context is current on the loop
// thread only while the loop runs. stop from inside a tick ends the loop after that tick.
class InternalGlRenderer {
 public:
  static constexpr int kTickPauseMilliseconds = 15;

  // Throws RenderingUnavailableError when no context can be had.
  InternalGlRenderer(const NativeRenderingSurface& surface,
                     std::shared_ptr<InternalGlRenderingDataSource> dataSource);
  // Stops the loop and waits for it.
  ~InternalGlRenderer();
  InternalGlRenderer(const InternalGlRenderer&) = delete;
  InternalGlRenderer& operator=(const InternalGlRenderer&) = delete;

  void setRuntimeModule(sdk::PlatformRuntimeModule* runtimeModule);
  void setTickRunner(TickRunner runner);
  // Called on the loop thread, context current, when the loop ends (GL objects go there).
  void setLoopEndHandler(std::function<void()> handler);

  // Reports the surface size to the runtime module and starts the loop; a running loop goes on.
  sdk::CallStatus start();
  // Ends the loop after the iteration in progress and waits for it (except on the loop thread).
  // Nothing happens when it does not run.
  void stop();
  bool isRunning() const;

  // Opens a frame: the default framebuffer bound and cleared to opaque black, depth 1, stencil
  // 0, the viewport over the surface, no culling, scissor or depth test. False without a surface.
  bool beginFrame();
  // Clears depth and stencil again, calls the application's drawing callback, presents.
  void endFrame();

  // The surface's new size (physical pixels); sizes that are not positive are ignored.
  void onSizeChanged(float width, float height);
  sdk::Size<int> surfaceSize() const;
  // The EGL context, as the rendering device handed to plugins and the application.
  void* getDevice() const { return context_->context(); }
  EglRenderingContext& context() { return *context_; }
  int64_t iterations() const { return iterations_.load(); }

 private:
  void renderLoop();
  void iteration();
  void applyPendingSize();
  void reportSize();

  std::unique_ptr<EglRenderingContext> context_;
  std::shared_ptr<InternalGlRenderingDataSource> dataSource_;
  std::atomic<sdk::PlatformRuntimeModule*> runtimeModule_{nullptr};  // not owned
  TickRunner tickRunner_;                                            // set before start
  std::function<void()> loopEndHandler_;

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_;
  float width_ = 0;
  float height_ = 0;
  std::optional<std::pair<float, float>> pendingSize_;
  bool cancelled_ = false;
  bool running_ = false;
  std::thread loop_;
  std::thread::id loopThreadId_;
  std::atomic<int64_t> iterations_{0};
};

}  // namespace zentavio::platform
