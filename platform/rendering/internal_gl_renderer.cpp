/*
 * Runs rendering on a thread of its own, which keeps the EGL context current until the loop has
 * ended. Each tick applies a waiting size change, updates, then renders; beginFrame and endFrame
 * issue GL calls, so they belong inside a tick. Other threads steer the loop through fields under
 * mutex_ and an atomic module pointer. The lock is dropped before calls into the module, the data
 * source or the handlers, so these can query the renderer without deadlock.
 */
#include "platform/rendering/internal_gl_renderer.h"

#include <GLES3/gl3.h>

#include <chrono>
#include <exception>

#include "engine/foundation/logging/logging.h"

namespace zentavio::platform {

InternalGlRenderer::InternalGlRenderer(const NativeRenderingSurface& surface,
                                       std::shared_ptr<InternalGlRenderingDataSource> dataSource)
    : context_(std::make_unique<EglRenderingContext>(surface)),
      dataSource_(std::move(dataSource)),
      width_(static_cast<float>(surface.width > 0 ? surface.width : 0)),
      height_(static_cast<float>(surface.height > 0 ? surface.height : 0)) {}

InternalGlRenderer::~InternalGlRenderer() {
  stop();
  std::lock_guard lock(mutex_);
  // Destroyed from inside a tick: the loop thread ends on its own.
  if (loop_.joinable()) loop_.detach();
}

void InternalGlRenderer::setRuntimeModule(sdk::PlatformRuntimeModule* runtimeModule) {
  runtimeModule_.store(runtimeModule);
}

// renderLoop copies the runner once when its thread begins, so a runner set later takes effect at
// the next start.
void InternalGlRenderer::setTickRunner(TickRunner runner) {
  std::lock_guard lock(mutex_);
  tickRunner_ = std::move(runner);
}

void InternalGlRenderer::setLoopEndHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  loopEndHandler_ = std::move(handler);
}

sdk::Size<int> InternalGlRenderer::surfaceSize() const {
  std::lock_guard lock(mutex_);
  return sdk::Size<int>(static_cast<int>(width_), static_cast<int>(height_));
}

void InternalGlRenderer::reportSize() {
  sdk::PlatformRuntimeModule* runtimeModule = runtimeModule_.load();
  if (runtimeModule != nullptr) runtimeModule->surfaceSizeChanged(surfaceSize());
}

// Joins a loop that is ending or has ended before starting a new one, since assigning to a
// joinable std::thread terminates the process and the context can be current on one thread only.
// The size is reported even when the loop already runs.
sdk::CallStatus InternalGlRenderer::start() {
  reportSize();
  std::thread previous;
  {
    std::lock_guard lock(mutex_);
    if (running_ && std::this_thread::get_id() == loopThreadId_) {
      // Stopped and started again inside one tick: the loop simply goes on.
      cancelled_ = false;
      return sdk::CallStatus::makeSuccess();
    }
    if (running_ && !cancelled_) return sdk::CallStatus::makeSuccess();
    previous = std::move(loop_);
  }
  // Joined without the lock: the ending loop takes mutex_ to clear running_ and could otherwise
  // never finish.
  if (previous.joinable()) previous.join();
  std::lock_guard lock(mutex_);
  if (running_) return sdk::CallStatus::makeSuccess();  // another start won
  cancelled_ = false;
  running_ = true;
  loop_ = std::thread([this] { renderLoop(); });
  return sdk::CallStatus::makeSuccess();
}

void InternalGlRenderer::stop() {
  std::thread loop;
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that the loop cannot miss it between testing cancelled_ and going to
    // sleep.
    cancelled_ = true;
    wake_.notify_all();
    if (std::this_thread::get_id() == loopThreadId_) return;
    loop = std::move(loop_);
  }
  if (loop.joinable()) loop.join();
}

bool InternalGlRenderer::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_ && !cancelled_;
}

void InternalGlRenderer::onSizeChanged(float width, float height) {
  // The negated tests refuse NaN as well as zero and negative sizes.
  if (!(width > 0.0f) || !(height > 0.0f)) return;
  std::lock_guard lock(mutex_);
  pendingSize_ = std::make_pair(width, height);
}

void InternalGlRenderer::applyPendingSize() {
  std::optional<std::pair<float, float>> size;
  {
    std::lock_guard lock(mutex_);
    // The size is taken out here, so one whose resize fails is dropped, and width_ and height_
    // keep describing the old surface.
    size.swap(pendingSize_);
  }
  if (!size) return;
  if (!context_->resize(static_cast<int>(size->first), static_cast<int>(size->second))) return;
  {
    std::lock_guard lock(mutex_);
    width_ = size->first;
    height_ = size->second;
  }
  reportSize();
  if (dataSource_) dataSource_->surfaceSizeChanged(size->first, size->second);
}

void InternalGlRenderer::iteration() {
  // Loaded once so that update and render go to the same module even if setRuntimeModule is called
  // in between.
  sdk::PlatformRuntimeModule* runtimeModule = runtimeModule_.load();
  if (runtimeModule != nullptr) runtimeModule->update();
  if (dataSource_) {
    if (std::function<void()> update = dataSource_->getUpdateCallback()) update();
  }
  if (runtimeModule != nullptr) runtimeModule->render();
}

void InternalGlRenderer::renderLoop() {
  TickRunner runner;
  std::function<void()> loopEnd;
  {
    std::lock_guard lock(mutex_);
    loopThreadId_ = std::this_thread::get_id();
    runner = tickRunner_;
    loopEnd = loopEndHandler_;
  }
  if (context_->makeCurrent()) {
    try {
      while (true) {
        {
          std::lock_guard lock(mutex_);
          if (cancelled_) break;
        }
        applyPendingSize();
        if (runner) {
          runner([this] { iteration(); });
        } else {
          iteration();
        }
        iterations_.fetch_add(1);
        // The pause comes on top of the work, so 10 ms of work gives a tick about every 25 ms. The
        // wait releases mutex_ and ends early when stop wakes it.
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, std::chrono::milliseconds(kTickPauseMilliseconds),
                           [this] { return cancelled_; })) {
          break;
        }
      }
    } catch (const std::exception& failure) {
      // Nothing observes the loop: rendering simply ends.
      velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::Runtime,
                         "The render loop ended: %s", failure.what());
    }
    // Runs after a cancelled loop and after one ended by an exception alike, with the context
    // still current, so that GL objects can be deleted before releaseCurrent.
    try {
      if (loopEnd) loopEnd();
    } catch (const std::exception& failure) {
      velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::Runtime,
                         "Releasing the render loop's resources failed: %s", failure.what());
    }
    context_->releaseCurrent();
  } else {
    velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::Runtime,
                       "The rendering context cannot be made current (EGL error 0x%04x)",
                       static_cast<unsigned>(eglGetError()));
  }
  std::lock_guard lock(mutex_);
  running_ = false;
  loopThreadId_ = std::thread::id();
}

bool InternalGlRenderer::beginFrame() {
  if (!context_->hasSurface()) return false;
  const sdk::Size<int> size = surfaceSize();
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, size.width, size.height);
  glDisable(GL_CULL_FACE);
  // glClear obeys the scissor test and the write masks, so state left over from earlier drawing
  // would keep parts of the buffers uncleared.
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_DEPTH_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glDepthMask(GL_TRUE);
  glStencilMask(0xff);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClearDepthf(1.0f);
  glClearStencil(0);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  return true;
}

void InternalGlRenderer::endFrame() {
  glDepthMask(GL_TRUE);
  glStencilMask(0xff);
  glClearDepthf(1.0f);
  glClearStencil(0);
  // Removes the depth and stencil left by earlier drawing, so they cannot hide what the
  // application draws next; the colour stays.
  glClear(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  if (dataSource_) {
    if (std::function<void(void*)> render = dataSource_->getRenderCallback()) render(getDevice());
  }
  context_->swapBuffers();
}

}  // namespace zentavio::platform
