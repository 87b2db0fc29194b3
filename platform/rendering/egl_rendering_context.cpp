/*
 * Sets up OpenGL ES 3 rendering through EGL, on a native window when there is one and otherwise on
 * an offscreen pbuffer. The constructor goes from display to configuration, context and surface,
 * each step using the results of earlier ones, and throws RenderingUnavailableError when one
 * fails. The owner then makes the context current on the drawing thread, draws and swaps.
 */
#include "platform/rendering/egl_rendering_context.h"

#include <EGL/eglext.h>

#include <cstdio>
#include <cstring>

namespace zentavio::platform {
namespace {

// Looks for a whole word in a space-separated list. A bare strstr would also accept a longer name
// that merely begins with the wanted one. A null list counts as empty.
bool hasExtension(const char* extensions, const char* name) {
  if (extensions == nullptr) return false;
  const size_t length = std::strlen(name);
  for (const char* at = std::strstr(extensions, name); at != nullptr;
       at = std::strstr(at + length, name)) {
    const bool startsWord = at == extensions || at[-1] == ' ';
    const bool endsWord = at[length] == '\0' || at[length] == ' ';
    if (startsWord && endsWord) return true;
  }
  return false;
}

EGLDisplay defaultDisplay(const NativeRenderingSurface& surface) {
  if (surface.window == 0) {
    // Client extensions can be asked for before any display exists; the result is null where EGL
    // does not support such a query.
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (hasExtension(client, "EGL_MESA_platform_surfaceless")) {
      auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
          eglGetProcAddress("eglGetPlatformDisplayEXT"));
      if (getPlatformDisplay != nullptr) {
        EGLDisplay display =
            getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display != EGL_NO_DISPLAY) return display;
      }
    }
  }
  return eglGetDisplay(surface.nativeDisplay);
}

[[noreturn]] void fail(const char* what) {
  const EGLint error = eglGetError();
  char code[16];
  // At most "0x", eight digits and the terminator, 11 characters, so the buffer cannot overflow.
  std::snprintf(code, sizeof(code), "0x%04x", static_cast<unsigned>(error));
  throw RenderingUnavailableError(std::string(what) + " (EGL error " + code + ")", error);
}

}  // namespace

// No destructor runs when a constructor throws, so the context is destroyed by hand if the surface
// cannot be made.
EglRenderingContext::EglRenderingContext(const NativeRenderingSurface& surface)
    : window_(surface.window) {
  display_ = surface.displayProvider ? surface.displayProvider() : defaultDisplay(surface);
  if (display_ == EGL_NO_DISPLAY) fail(kNoDisplayMessage);
  EGLint major = 0;
  EGLint minor = 0;
  if (eglInitialize(display_, &major, &minor) != EGL_TRUE) {
    display_ = EGL_NO_DISPLAY;
    fail(kNoDisplayMessage);
  }
  const EGLint surfaceType = window_ != 0 ? EGL_WINDOW_BIT : EGL_PBUFFER_BIT;
  // The sizes are minimums, and the surface type has to match the surface made below.
  const EGLint attributes[] = {
      EGL_SURFACE_TYPE, surfaceType, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT,
      EGL_RED_SIZE,     8,           EGL_GREEN_SIZE,      8,
      EGL_BLUE_SIZE,    8,           EGL_ALPHA_SIZE,      8,
      EGL_DEPTH_SIZE,   24,          EGL_STENCIL_SIZE,    8,
      EGL_NONE};
  EGLint count = 0;
  // Finding no match is not an EGL error: the call succeeds with count 0, hence the second test.
  if (eglChooseConfig(display_, attributes, &config_, 1, &count) != EGL_TRUE || count < 1) {
    fail("No EGL configuration for OpenGL ES 3 rendering.");
  }
  // eglCreateContext makes a context for the API bound on this thread, so this comes first.
  if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE) fail("OpenGL ES is not available.");
  const EGLint contextAttributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
  context_ = eglCreateContext(display_, config_, EGL_NO_CONTEXT, contextAttributes);
  if (context_ == EGL_NO_CONTEXT) fail("No OpenGL ES 3 context can be made.");
  if (window_ != 0) {
    surface_ = eglCreateWindowSurface(display_, config_, window_, nullptr);
  } else {
    surface_ = makePbuffer(surface.width, surface.height);
  }
  if (surface_ == EGL_NO_SURFACE) {
    eglDestroyContext(display_, context_);
    context_ = EGL_NO_CONTEXT;
    fail("No EGL surface can be made for rendering.");
  }
}

EglRenderingContext::~EglRenderingContext() {
  if (display_ == EGL_NO_DISPLAY) return;
  // EGL puts off destroying a context that is still current, so it is released first.
  if (eglGetCurrentContext() == context_) {
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  if (surface_ != EGL_NO_SURFACE) eglDestroySurface(display_, surface_);
  if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
}

// Sizes below 1 become 1, so a surface of 0 x 0 still gets a valid pbuffer.
EGLSurface EglRenderingContext::makePbuffer(int width, int height) const {
  const EGLint attributes[] = {EGL_WIDTH, width > 0 ? width : 1, EGL_HEIGHT,
                               height > 0 ? height : 1, EGL_NONE};
  return eglCreatePbufferSurface(display_, config_, attributes);
}

bool EglRenderingContext::makeCurrent() {
  return eglMakeCurrent(display_, surface_, surface_, context_) == EGL_TRUE;
}

void EglRenderingContext::releaseCurrent() {
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

void EglRenderingContext::swapBuffers() {
  if (surface_ != EGL_NO_SURFACE) eglSwapBuffers(display_, surface_);
}

// A window surface belongs to the native window, so there is nothing to do. A pbuffer has a fixed
// size and is replaced; when that fails, the old one stays in use. Neither the old contents nor a
// matching viewport carry over.
bool EglRenderingContext::resize(int width, int height) {
  if (window_ != 0) return true;
  const EGLSurface replacement = makePbuffer(width, height);
  if (replacement == EGL_NO_SURFACE) return false;
  const bool wasCurrent = eglGetCurrentContext() == context_;
  // Rebinds before the old pbuffer is destroyed, so a current context stays current across the
  // change.
  if (wasCurrent) eglMakeCurrent(display_, replacement, replacement, context_);
  eglDestroySurface(display_, surface_);
  surface_ = replacement;
  return true;
}

}  // namespace zentavio::platform
