#pragma once

#include <GLES3/gl3.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "platform/rendering/camera_frame_renderer.h"
#include "platform/rendering/internal_gl_renderer.h"
#include "platform/rendering/managed_camera_frame_ring_buffer.h"
#include "sdk/core/camera_parameters.h"
#include "sdk/core/platform_runtime_module.h"
#include "sdk/core/plugin_module.h"
#include "sdk/core/types/call_status.h"

namespace zentavio::universal_sdk {
class PlatformTrackingInterface;
}

namespace zentavio::platform {

// What both rendering systems share: a render pass draws the camera frame whose tracking results
// are current (the processed-frame index) and lets the attached plugin rendering modules draw
// through a frame bucket. The GL objects are made at the first pass after setup, on the render
// thread with the rendering context current, and released with releaseGlResources there.
//
// Threads: setup, start, stop and the plugin-module set change on the application's or the
// SDK's threads; render passes run on the render thread. The plugin-module set has a lock of its
// own, held during the plugin passes (a module may leave the set from its own pass).
class RenderingSystemInternal {
 public:
  virtual ~RenderingSystemInternal();
  RenderingSystemInternal(const RenderingSystemInternal&) = delete;
  RenderingSystemInternal& operator=(const RenderingSystemInternal&) = delete;

  // The rendering device handed to plugins: the EGL context drawn with.
  virtual void* getDevice() const = 0;
  // Stores what a pass needs; the next pass makes new GL objects.
  virtual void setup(sdk::CameraParameters cameraParameters,
                     sdk::PlatformRuntimeModule* runtimeModule,
                     universal_sdk::PlatformTrackingInterface* trackingInterface,
                     ManagedCameraFrameRingBuffer* ring);
  // Forgets what setup stored (the module that set it up goes); stops first.
  virtual void detach();
  virtual sdk::CallStatus start() { return sdk::CallStatus::makeSuccess(); }
  // One render pass (the rendering module's render handler). Named apart from the external
  // system's render, which makes a whole tick.
  virtual void renderPass();
  virtual void stop() {}
  // Ticks that the application or a render loop makes run through `runner`.
  virtual void setTickRunner(TickRunner runner);

  void addRenderingPluginModule(sdk::RenderingPluginModule* module);
  void removeRenderingPluginModule(sdk::RenderingPluginModule* module);
  void enableCameraFrameRendering() { cameraFrameRendering_.store(true); }
  void disableCameraFrameRendering() { cameraFrameRendering_.store(false); }
  bool isCameraFrameRenderingEnabled() const { return cameraFrameRendering_.load(); }

  // The camera-frame renderer of the current GL objects (null before the first pass).
  GlCameraFrameRenderer* cameraFrameRenderer() const { return renderer_.get(); }
  // Deletes the GL objects; call with the rendering context current.
  void releaseGlResources();

 protected:
  RenderingSystemInternal() = default;

  void runTick(const std::function<void()>& tick);
  sdk::PlatformRuntimeModule* runtimeModule() const;

 private:
  void renderPluginModules();

  mutable std::mutex setupMutex_;  // guards the setup fields and the tick runner
  sdk::CameraParameters cameraParameters_;
  sdk::PlatformRuntimeModule* runtimeModule_ = nullptr;                    // not owned
  universal_sdk::PlatformTrackingInterface* trackingInterface_ = nullptr;  // not owned
  ManagedCameraFrameRingBuffer* ring_ = nullptr;                           // not owned
  bool resourcesStale_ = true;
  TickRunner tickRunner_;

  // Render thread only.
  std::unique_ptr<GlManagedCameraFrameConverter> converter_;
  std::unique_ptr<GlCameraFrameRenderer> renderer_;

  std::recursive_mutex pluginModulesMutex_;
  std::set<sdk::RenderingPluginModule*> pluginModules_;  // not owned
  std::atomic<bool> cameraFrameRendering_{true};
};

// The external system's face to the application, which owns the context and the render loop.
class ExternalGlRenderingSystem {
 public:
  virtual ~ExternalGlRenderingSystem() = default;
  // One tick: update, then render, on the application's thread with its context current.
  virtual void update() = 0;
  virtual void render() = 0;
  // A texture to draw into (0: the framebuffer the application has bound), of this size.
  virtual void setRenderTarget(GLuint texture, int width, int height) = 0;
};

// Draws into the application's current context. With a render-target texture it binds a
// framebuffer over it, clears it to opaque black and sets the viewport to it; otherwise it draws
// into whatever framebuffer and viewport the application has bound. The application's bindings
// are put back after the pass. The surface is the target, or the application's viewport without
// one: render reports its size to the core whenever it changes.
class ExternalGlRenderingSystemInternal final : public ExternalGlRenderingSystem,
                                                public RenderingSystemInternal {
 public:
  // The device is the context current on the constructing thread.
  ExternalGlRenderingSystemInternal();
  ~ExternalGlRenderingSystemInternal() override;

  void update() override;
  void render() override;
  void setRenderTarget(GLuint texture, int width, int height) override;

  void* getDevice() const override { return device_; }
  void renderPass() override;

 private:
  void* device_;
  std::mutex targetMutex_;  // guards the three target fields
  GLuint targetTexture_ = 0;
  int targetWidth_ = 0;
  int targetHeight_ = 0;
  GLuint framebuffer_ = 0;          // render thread only
  GLuint framebufferTexture_ = 0;   // the texture framebuffer_ was made for
  sdk::Size<int> reportedSurface_;  // render thread only
};

// The internal system's face to the application (nothing to call yet).
class InternalGlRenderingSystem {
 public:
  virtual ~InternalGlRenderingSystem() = default;
};

// Owns the internal renderer and its loop: start starts the loop, stop ends it; a render pass
// opens a frame, draws the camera image and the plugin passes, and closes the frame.
class InternalGlRenderingSystemInternal final : public InternalGlRenderingSystem,
                                                public RenderingSystemInternal {
 public:
  // Throws RenderingUnavailableError when no EGL context can be had.
  InternalGlRenderingSystemInternal(const NativeRenderingSurface& surface,
                                    std::shared_ptr<InternalGlRenderingDataSource> dataSource);
  ~InternalGlRenderingSystemInternal() override;

  void* getDevice() const override { return renderer_->getDevice(); }
  void setup(sdk::CameraParameters cameraParameters, sdk::PlatformRuntimeModule* runtimeModule,
             universal_sdk::PlatformTrackingInterface* trackingInterface,
             ManagedCameraFrameRingBuffer* ring) override;
  void detach() override;
  sdk::CallStatus start() override { return renderer_->start(); }
  void renderPass() override;
  void stop() override { renderer_->stop(); }
  void setTickRunner(TickRunner runner) override;

  InternalGlRenderer& renderer() { return *renderer_; }

 private:
  std::shared_ptr<InternalGlRenderingDataSource> dataSource_;
  std::unique_ptr<InternalGlRenderer> renderer_;
};

}  // namespace zentavio::platform
