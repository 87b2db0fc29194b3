/*
 * Draws the current camera frame and then lets plugin modules draw, either in the application's GL
 * context or on a loop of its own. Setup only stores pointers and marks the GL objects stale; the
 * next render pass builds them, and detach clears the pointers again. The external system sends
 * its ticks through runTick to the runtime module, while the internal one hands module and runner
 * to its renderer. setupMutex_ is not held while a tick or a plugin module runs.
 */
#include "platform/rendering/rendering_system_internal.h"

#include <EGL/egl.h>

#include <vector>

#include "platform/rendering/renderable_camera_frame_bucket_internal.h"
#include "sdk/core/platform_tracking_interface.h"

namespace zentavio::platform {

RenderingSystemInternal::~RenderingSystemInternal() {
  {
    std::lock_guard lock(pluginModulesMutex_);
    pluginModules_.clear();
  }
  // Without the rendering context current these deletions do nothing; the context's own
  // destruction takes its objects with it.
  renderer_.reset();
  converter_.reset();
}

// Makes no GL calls, so the calling thread needs no context. The three pointers are not owned and
// must stay valid until detach or another setup replaces them.
void RenderingSystemInternal::setup(sdk::CameraParameters cameraParameters,
                                    sdk::PlatformRuntimeModule* runtimeModule,
                                    universal_sdk::PlatformTrackingInterface* trackingInterface,
                                    ManagedCameraFrameRingBuffer* ring) {
  std::lock_guard lock(setupMutex_);
  cameraParameters_ = cameraParameters;
  runtimeModule_ = runtimeModule;
  trackingInterface_ = trackingInterface;
  ring_ = ring;
  resourcesStale_ = true;
}

void RenderingSystemInternal::detach() {
  // Comes before the lock: the internal system's loop-end handler calls releaseGlResources, which
  // takes setupMutex_ too, and that mutex is not recursive.
  stop();
  // The parameters observed may go with the module: stop observing them now.
  if (renderer_) renderer_->detachDataSource();
  std::lock_guard lock(setupMutex_);
  cameraParameters_ = sdk::CameraParameters();
  runtimeModule_ = nullptr;
  trackingInterface_ = nullptr;
  ring_ = nullptr;
  resourcesStale_ = true;
  tickRunner_ = nullptr;
}

void RenderingSystemInternal::setTickRunner(TickRunner runner) {
  std::lock_guard lock(setupMutex_);
  tickRunner_ = std::move(runner);
}

// Copies the runner and drops the lock before calling it, because the ticks call runtimeModule(),
// which locks the same non-recursive mutex. Without a runner the tick runs directly.
void RenderingSystemInternal::runTick(const std::function<void()>& tick) {
  TickRunner runner;
  {
    std::lock_guard lock(setupMutex_);
    runner = tickRunner_;
  }
  if (runner) {
    runner(tick);
  } else {
    tick();
  }
}

sdk::PlatformRuntimeModule* RenderingSystemInternal::runtimeModule() const {
  std::lock_guard lock(setupMutex_);
  return runtimeModule_;
}

void RenderingSystemInternal::releaseGlResources() {
  // The data source goes with the renderer (it stops observing the parameters first).
  renderer_.reset();
  converter_.reset();
  std::lock_guard lock(setupMutex_);
  // Lets a later pass rebuild the objects from the stored fields, so a loop that ended can start
  // again without another setup.
  resourcesStale_ = true;
}

void RenderingSystemInternal::renderPass() {
  universal_sdk::PlatformTrackingInterface* trackingInterface = nullptr;
  bool attached = false;
  {
    std::lock_guard lock(setupMutex_);
    attached = ring_ != nullptr;
    if (resourcesStale_ && ring_ != nullptr) {
      resourcesStale_ = false;
      // The old renderer goes before converter_ is replaced below, since its data source was given
      // a raw pointer to the old converter.
      renderer_.reset();
      renderer_ = std::make_unique<GlCameraFrameRenderer>();
      converter_ = std::make_unique<GlManagedCameraFrameConverter>();
      sdk::RuntimeParameters runtimeParameters;
      if (runtimeModule_ != nullptr) runtimeParameters = *runtimeModule_->getRuntimeParameters();
      renderer_->setDataSource(std::make_unique<ManagedCameraFrameDataSource>(
          ring_, converter_.get(), runtimeParameters, cameraParameters_));
    }
    trackingInterface = trackingInterface_;
  }
  // After detach the old renderer can still exist, so the ring seen under the lock decides whether
  // a frame is drawn. Plugin modules get their pass below either way.
  if (attached && cameraFrameRendering_.load() && renderer_) {
    renderer_->render(trackingInterface != nullptr ? trackingInterface->getProcessedFrameIndex()
                                                   : -1);
  }
  renderPluginModules();
}

void RenderingSystemInternal::renderPluginModules() {
  ManagedCameraFrameRingBuffer* ring = nullptr;
  {
    std::lock_guard lock(setupMutex_);
    ring = ring_;
  }
  // Held through both loops, so a removal from another thread waits until the pass is over, while
  // a module removing itself on this thread gets through because the mutex is recursive.
  std::lock_guard lock(pluginModulesMutex_);
  if (pluginModules_.empty()) return;
  RenderableCameraFrameBucketInternal bucket(ring);
  void* device = getDevice();
  // A copy: a module may leave the set from its own pass.
  const std::vector<sdk::RenderingPluginModule*> modules(pluginModules_.begin(),
                                                         pluginModules_.end());
  for (sdk::RenderingPluginModule* module : modules) {
    // Checked again before each call: if A removes B during its beginRender, B gets no endRender,
    // and no beginRender either if its turn had not come. A module added meanwhile is not in the
    // copy and waits for the next pass.
    if (pluginModules_.count(module) != 0) module->beginRender(device, bucket);
  }
  for (sdk::RenderingPluginModule* module : modules) {
    if (pluginModules_.count(module) != 0) module->endRender(device, bucket);
  }
}

void RenderingSystemInternal::addRenderingPluginModule(sdk::RenderingPluginModule* module) {
  if (module == nullptr) return;
  std::lock_guard lock(pluginModulesMutex_);
  pluginModules_.insert(module);
}

void RenderingSystemInternal::removeRenderingPluginModule(sdk::RenderingPluginModule* module) {
  std::lock_guard lock(pluginModulesMutex_);
  pluginModules_.erase(module);
}

// eglGetCurrentContext gives EGL_NO_CONTEXT when nothing is current, so construct this with the
// context already current.
ExternalGlRenderingSystemInternal::ExternalGlRenderingSystemInternal()
    : device_(eglGetCurrentContext()) {}

ExternalGlRenderingSystemInternal::~ExternalGlRenderingSystemInternal() {
  if (framebuffer_ != 0) glDeleteFramebuffers(1, &framebuffer_);
}

void ExternalGlRenderingSystemInternal::update() {
  runTick([this] {
    if (sdk::PlatformRuntimeModule* module = runtimeModule()) module->update();
  });
}

void ExternalGlRenderingSystemInternal::render() {
  runTick([this] {
    sdk::PlatformRuntimeModule* module = runtimeModule();
    if (module == nullptr) return;
    // The surface is the render target, or the application's viewport without one.
    sdk::Size<int> surface;
    {
      std::lock_guard lock(targetMutex_);
      surface = sdk::Size<int>(targetWidth_, targetHeight_);
      if (targetTexture_ == 0) {
        GLint viewport[4] = {0, 0, 0, 0};
        glGetIntegerv(GL_VIEWPORT, viewport);
        surface = sdk::Size<int>(viewport[2], viewport[3]);
      }
    }
    // Reported before module->render(), so the module knows the size when it renders. Going from
    // 1280x720 to 720x1280 reports once, and repeating 720x1280 reports nothing. A size with a
    // zero side is skipped and leaves the last report standing.
    if (surface.width > 0 && surface.height > 0 &&
        (surface.width != reportedSurface_.width || surface.height != reportedSurface_.height)) {
      reportedSurface_ = surface;
      module->surfaceSizeChanged(surface);
    }
    module->render();
  });
}

void ExternalGlRenderingSystemInternal::setRenderTarget(GLuint texture, int width, int height) {
  std::lock_guard lock(targetMutex_);
  targetTexture_ = texture;
  targetWidth_ = width;
  targetHeight_ = height;
}

void ExternalGlRenderingSystemInternal::renderPass() {
  GLint savedFramebuffer = 0;
  GLint savedViewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &savedFramebuffer);
  glGetIntegerv(GL_VIEWPORT, savedViewport);
  GLuint texture = 0;
  int width = 0;
  int height = 0;
  {
    std::lock_guard lock(targetMutex_);
    texture = targetTexture_;
    width = targetWidth_;
    height = targetHeight_;
  }
  if (texture != 0 && framebufferTexture_ != texture) {
    // A new target gets a framebuffer of its own.
    if (framebuffer_ != 0) glDeleteFramebuffers(1, &framebuffer_);
    framebuffer_ = 0;
    glGenFramebuffers(1, &framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
      glDeleteFramebuffers(1, &framebuffer_);
      framebuffer_ = 0;
    } else {
      framebufferTexture_ = texture;
    }
  }
  if (texture != 0 && framebuffer_ != 0 && framebufferTexture_ == texture) {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glViewport(0, 0, width, height);
    // The application may have left these on: a scissor box would confine the clear below to part
    // of the target.
    glDisable(GL_CULL_FACE);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_DEPTH_TEST);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
  } else {
    // Reached without a target or when its framebuffer was incomplete. Deleting a bound
    // framebuffer leaves 0 bound, so the application's own is bound again.
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(savedFramebuffer));
  }
  RenderingSystemInternal::renderPass();
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(savedFramebuffer));
  glViewport(savedViewport[0], savedViewport[1], savedViewport[2], savedViewport[3]);
}

InternalGlRenderingSystemInternal::InternalGlRenderingSystemInternal(
    const NativeRenderingSurface& surface,
    std::shared_ptr<InternalGlRenderingDataSource> dataSource)
    : dataSource_(dataSource),
      renderer_(std::make_unique<InternalGlRenderer>(surface, std::move(dataSource))) {
  renderer_->setLoopEndHandler([this] { releaseGlResources(); });
}

InternalGlRenderingSystemInternal::~InternalGlRenderingSystemInternal() {
  // The loop ends (and releases the GL objects on its thread) before the renderer goes.
  renderer_->stop();
  renderer_.reset();
}

void InternalGlRenderingSystemInternal::setup(
    sdk::CameraParameters cameraParameters, sdk::PlatformRuntimeModule* runtimeModule,
    universal_sdk::PlatformTrackingInterface* trackingInterface,
    ManagedCameraFrameRingBuffer* ring) {
  RenderingSystemInternal::setup(cameraParameters, runtimeModule, trackingInterface, ring);
  renderer_->setRuntimeModule(runtimeModule);
}

// The base call stops the loop first, so the module and runner are taken from the renderer only
// afterwards.
void InternalGlRenderingSystemInternal::detach() {
  RenderingSystemInternal::detach();
  renderer_->setRuntimeModule(nullptr);
  renderer_->setTickRunner(nullptr);
}

void InternalGlRenderingSystemInternal::setTickRunner(TickRunner runner) {
  RenderingSystemInternal::setTickRunner(runner);
  renderer_->setTickRunner(std::move(runner));
}

// When no frame opens, endFrame is not called either, and a pending rebuild of the GL objects
// waits for a frame that does open.
void InternalGlRenderingSystemInternal::renderPass() {
  if (!renderer_->beginFrame()) return;
  RenderingSystemInternal::renderPass();
  renderer_->endFrame();
}

}  // namespace zentavio::platform
