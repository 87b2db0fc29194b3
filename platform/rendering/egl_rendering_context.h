#pragma once

#include <EGL/egl.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace zentavio::platform {

// Where the internal renderer draws: a native window of the application's native display, or,
// without a window, an off-screen pbuffer of the given size (Mesa's surfaceless platform when
// available, so no display server is needed). A display provider, when set, supplies the EGL
// display instead (EGL_NO_DISPLAY: none available).
struct NativeRenderingSurface {
  EGLNativeDisplayType nativeDisplay = EGL_DEFAULT_DISPLAY;
  EGLNativeWindowType window = 0;
  int width = 0;
  int height = 0;
  std::function<EGLDisplay()> displayProvider;
};

// Raised when no EGL display, configuration, context or surface can be had.
class RenderingUnavailableError : public std::runtime_error {
 public:
  RenderingUnavailableError(const std::string& message, EGLint eglError)
      : std::runtime_error(message), eglError_(eglError) {}
  EGLint eglError() const { return eglError_; }

 private:
  EGLint eglError_;
};

// An OpenGL ES 3 context with its surface (colour RGBA8, depth 24, stencil 8). Current on one
// thread at a time: makeCurrent and releaseCurrent on the thread that draws. The display is
// initialised and never terminated: EGL shares one display per native display in the process.
class EglRenderingContext {
 public:
  static constexpr const char* kNoDisplayMessage = "No EGL display is available for rendering.";

  // Throws RenderingUnavailableError.
  explicit EglRenderingContext(const NativeRenderingSurface& surface);
  ~EglRenderingContext();
  EglRenderingContext(const EglRenderingContext&) = delete;
  EglRenderingContext& operator=(const EglRenderingContext&) = delete;

  bool makeCurrent();
  void releaseCurrent();
  void swapBuffers();
  // A pbuffer is made anew at the size (on the thread it is current on); a window keeps its
  // surface, which follows the window. False when the new pbuffer cannot be made (the old stays).
  bool resize(int width, int height);
  bool hasWindow() const { return window_ != 0; }
  bool hasSurface() const { return surface_ != EGL_NO_SURFACE; }

  EGLDisplay display() const { return display_; }
  EGLContext context() const { return context_; }

 private:
  EGLSurface makePbuffer(int width, int height) const;

  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLConfig config_ = nullptr;
  EGLContext context_ = EGL_NO_CONTEXT;
  EGLSurface surface_ = EGL_NO_SURFACE;
  EGLNativeWindowType window_ = 0;
};

}  // namespace zentavio::platform
