#pragma once

#include <GLES3/gl3.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/rendering/frame_shader_source_object.h"
#include "sdk/core/types/camera_frame.h"

namespace zentavio::platform {

// A camera frame that can be drawn: its textures and the shader texts of its kind. Made, filled,
// bound and released on the render thread with the rendering context current.
class RenderableCameraFrame {
 public:
  virtual ~RenderableCameraFrame() = default;
  virtual const FrameShaderSourceObject* getShaderSourceObject() const = 0;
  // Uploads the pixels of the planes.
  virtual void update(const std::vector<sdk::CameraFramePlane>& planes) = 0;
  // Binds the frame's textures to the texture units its pixel shader samples.
  virtual void bind() = 0;

  void setFlag(bool flag) { flag_ = flag; }
  bool getFlag() const { return flag_; }

 private:
  bool flag_ = false;
};

class GlRenderableCameraFrame : public RenderableCameraFrame {};

// RGB (3 bytes a pixel) and RGBA frames through one RGBA8 texture, uploaded straight from the
// plane. A frame without planes, or whose plane is shorter than its rows, makes no texture
// (binds none).
class GlRGBARenderableCameraFrame final : public GlRenderableCameraFrame {
 public:
  GlRGBARenderableCameraFrame(int32_t width, int32_t height, bool hasAlpha);
  ~GlRGBARenderableCameraFrame() override;
  GlRGBARenderableCameraFrame(const GlRGBARenderableCameraFrame&) = delete;
  GlRGBARenderableCameraFrame& operator=(const GlRGBARenderableCameraFrame&) = delete;

  const FrameShaderSourceObject* getShaderSourceObject() const override {
    return &RGBFrameShaderSourceObject::instance();
  }
  void update(const std::vector<sdk::CameraFramePlane>& planes) override;
  void bind() override;

  GLuint texture() const { return texture_; }

 private:
  int32_t width_;
  int32_t height_;
  bool hasAlpha_;
  GLuint texture_ = 0;
};

// NV12 frames: the luma rows followed by the interleaved chroma rows in the first plane (or the
// chroma rows as a second plane), uploaded straight from the planes into a luma (R8) and a chroma
// (RG8, half size) texture made at construction. A frame without planes, or whose planes are too
// short, shows a uniform red placeholder.
class GlYuvNv12RenderableCameraFrame final : public GlRenderableCameraFrame {
 public:
  // The placeholder's luma and chroma bytes.
  static constexpr unsigned char kPlaceholderLuma = 82;
  static constexpr unsigned char kPlaceholderU = 90;
  static constexpr unsigned char kPlaceholderV = 240;

  GlYuvNv12RenderableCameraFrame(int32_t width, int32_t height);
  ~GlYuvNv12RenderableCameraFrame() override;
  GlYuvNv12RenderableCameraFrame(const GlYuvNv12RenderableCameraFrame&) = delete;
  GlYuvNv12RenderableCameraFrame& operator=(const GlYuvNv12RenderableCameraFrame&) = delete;

  const FrameShaderSourceObject* getShaderSourceObject() const override {
    return &YuvNv12FrameShaderSourceObject::instance();
  }
  void update(const std::vector<sdk::CameraFramePlane>& planes) override;
  void bind() override;

 private:
  int32_t width_;
  int32_t height_;
  GLuint luma_ = 0;
  GLuint chroma_ = 0;
};

// Turns kept camera frames into renderable ones.
class ManagedCameraFrameConverter {
 public:
  virtual ~ManagedCameraFrameConverter() = default;
  // Empty for colour spaces that cannot be drawn and for frames without a positive size.
  virtual std::shared_ptr<RenderableCameraFrame> convert(sdk::ManagedCameraFrame& frame) = 0;
};

// Colour space 3 (NV12), 5 (RGB) and 6 (RGBA) become GL frames of the frame size, filled with
// the frame's planes; one new frame a call.
class GlManagedCameraFrameConverter final : public ManagedCameraFrameConverter {
 public:
  static constexpr int32_t kNv12 = 3;
  static constexpr int32_t kRgb = 5;
  static constexpr int32_t kRgba = 6;

  std::shared_ptr<RenderableCameraFrame> convert(sdk::ManagedCameraFrame& frame) override;
};

}  // namespace zentavio::platform
