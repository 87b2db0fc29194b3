#pragma once

#include <string>

namespace zentavio::platform {

// The shader texts of one kind of renderable frame (GLSL ES 3.00). One process-wide instance per
// kind; renderable frames hand theirs out and the renderer compares the pointers to know when
// to build new programs.
class FrameShaderSourceObject {
 public:
  virtual ~FrameShaderSourceObject() = default;
  virtual std::string getVertexShaderSource() const = 0;
  virtual std::string getPixelShaderSource() const = 0;
  virtual std::string getVertexShaderEntryPoint() const { return "main"; }
  virtual std::string getPixelShaderEntryPoint() const { return "main"; }
  // Names used in compiler messages.
  virtual std::string getVertexShaderFileName() const = 0;
  virtual std::string getPixelShaderFileName() const = 0;
};

// Both kinds share the vertex stage: clip-space position and texture coordinate, passed on.
class GlFrameShaderSourceObject : public FrameShaderSourceObject {
 public:
  std::string getVertexShaderSource() const override;
};

// RGB and RGBA frames: one texture (unit 0, `_texture`), drawn opaque.
class RGBFrameShaderSourceObject final : public GlFrameShaderSourceObject {
 public:
  static const RGBFrameShaderSourceObject& instance();
  std::string getPixelShaderSource() const override;
  std::string getVertexShaderFileName() const override { return "rgb_vs_shader.glsl"; }
  std::string getPixelShaderFileName() const override { return "rgb_ps_shader.glsl"; }
};

// NV12 frames: luma (unit 0, `luminanceChannel`) and interleaved chroma (unit 1,
// `chrominanceChannel`), converted with ITU-R BT.601 video-range coefficients.
class YuvNv12FrameShaderSourceObject final : public GlFrameShaderSourceObject {
 public:
  static const YuvNv12FrameShaderSourceObject& instance();
  std::string getPixelShaderSource() const override;
  std::string getVertexShaderFileName() const override { return "nv12_vs_shader.glsl"; }
  std::string getPixelShaderFileName() const override { return "nv12_ps_shader.glsl"; }
};

}  // namespace zentavio::platform
