#pragma once

#include <cstdint>
#include <string_view>

#include "api/component/interface_id.h"
#include "api/component/result.h"
#include "api/component/unknown.h"

namespace zentavio::sdk::api {

using component::HResult;
using component::IInspectable;
using component::interfaceId;

inline constexpr std::u16string_view kExternalRenderingSystemClassName =
    u"zentavio.sdk.uwp.ExternalRenderingSystem";
inline constexpr std::u16string_view kInternalRenderingParametersClassName =
    u"zentavio.sdk.uwp.InternalRenderingParameters";

// External rendering: the application keeps its own OpenGL ES 3 context (EGL) and render loop
// and, once per frame with that context current, calls Update and then Render, which draws the
// camera image. Before the SDK object was made with it, every member succeeds and does nothing.
class IExternalRenderingSystemPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IExternalRenderingSystemPublicNonVirtuals");
  // One tick of the SDK: its update, then the application's frame work may follow.
  virtual HResult Update() = 0;
  // Draws the camera image into the bound framebuffer (or the render target).
  virtual HResult Render() = 0;
  // The size of the surface drawn on, in pixels.
  virtual HResult SetSurfaceSize(int32_t width, int32_t height) = 0;
  // A texture of the application's context to draw into instead of the bound framebuffer
  // (0: the bound framebuffer again); Render clears it and reports its size.
  virtual HResult SetRenderTarget(uint32_t texture, int32_t width, int32_t height) = 0;

 protected:
  ~IExternalRenderingSystemPublicNonVirtuals() = default;
};

class IExternalRenderingSystemFactory : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IExternalRenderingSystemFactory");
  // device: the application's EGLContext. It must be current on the thread that makes the SDK
  // object with this system; otherwise that SDK object stays without platform and core.
  virtual HResult CreateInstance(void* device,
                                 IExternalRenderingSystemPublicNonVirtuals** system) = 0;

 protected:
  ~IExternalRenderingSystemFactory() = default;
};

// What the application implements for internal rendering. The SDK's renderer calls it on its
// render-loop thread with its OpenGL ES context current: SetDevice once before the first
// Render (with that EGLContext), then per tick Update and, after the camera image and the
// plugins were drawn, Render; SurfaceSizeChanged when the surface's size changes. The members
// marked reserved are never called. A failure result ends the render loop's tick with an error
// in the log.
class IInternalRenderingCallbacks : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.InternalRenderingCallbacks");
  virtual HResult Render() = 0;
  virtual HResult ReservedFirst() = 0;
  virtual HResult ReservedSecond() = 0;
  virtual HResult SetDevice(void* device) = 0;
  virtual HResult SurfaceSizeChanged(int32_t width, int32_t height) = 0;
  virtual HResult ReservedThird() = 0;
  virtual HResult Update() = 0;

 protected:
  ~IInternalRenderingCallbacks() = default;
};

// Where the internal renderer draws: a native window of a native display (EGL's native types
// of the platform, passed as integers), or, with window 0, an off-screen surface of width x
// height pixels that needs no display server.
struct RenderingSurfaceDescription {
  uintptr_t nativeDisplay = 0;  // 0: the default display
  uintptr_t nativeWindow = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Internal rendering: the surface and the application's callbacks. No members of its own.
class IInternalRenderingParametersPublicNonVirtuals : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IInternalRenderingParametersPublicNonVirtuals");

 protected:
  ~IInternalRenderingParametersPublicNonVirtuals() = default;
};

class IInternalRenderingParametersFactory : public IInspectable {
 public:
  using Base = IInspectable;
  static constexpr component::InterfaceId kIid =
      interfaceId("zentavio.sdk.uwp.__IInternalRenderingParametersFactory");
  // Holds the callbacks. The surface is checked when the SDK object is made from the
  // parameters: an off-screen surface without a positive size fails there with E_INVALIDARG.
  virtual HResult CreateInstance(RenderingSurfaceDescription surface,
                                 IInternalRenderingCallbacks* callbacks,
                                 IInternalRenderingParametersPublicNonVirtuals** parameters) = 0;

 protected:
  ~IInternalRenderingParametersFactory() = default;
};

}  // namespace zentavio::sdk::api
