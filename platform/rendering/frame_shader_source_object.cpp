/*
 * Supplies the GLSL ES 3.00 texts for RGB and NV12 frames. Both kinds take the same vertex text,
 * whose vertexUv output each pixel text reads as its input, so renaming or retyping it breaks
 * linking unless all three change together.
 */
#include "platform/rendering/frame_shader_source_object.h"

namespace zentavio::platform {

std::string GlFrameShaderSourceObject::getVertexShaderSource() const {
  // GLSL ES 3.00 requires #version on the very first line, hence no newline after the opening
  // parenthesis.
  return R"(#version 300 es
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
out vec2 vertexUv;
void main() {
  gl_Position = vec4(position, 0.0, 1.0);
  vertexUv = uv;
}
)";
}

const RGBFrameShaderSourceObject& RGBFrameShaderSourceObject::instance() {
  static const RGBFrameShaderSourceObject object;
  return object;
}

std::string RGBFrameShaderSourceObject::getPixelShaderSource() const {
  return R"(#version 300 es
precision mediump float;
uniform sampler2D _texture;
in vec2 vertexUv;
out vec4 fragmentColor;
void main() {
  fragmentColor = vec4(texture(_texture, vertexUv).rgb, 1.0);
}
)";
}

const YuvNv12FrameShaderSourceObject& YuvNv12FrameShaderSourceObject::instance() {
  static const YuvNv12FrameShaderSourceObject object;
  return object;
}

std::string YuvNv12FrameShaderSourceObject::getPixelShaderSource() const {
  // The matrix is filled column by column: its first three numbers all weigh luma. The subtracted
  // offsets are 16/255 and 128/255, so luma byte 16 with both chroma bytes at 128 gives black.
  return R"(#version 300 es
precision highp float;
uniform sampler2D luminanceChannel;
uniform sampler2D chrominanceChannel;
in vec2 vertexUv;
out vec4 fragmentColor;
const mat3 YUVtoRGBCoeffMatrix = mat3(1.164383, 1.164383, 1.164383,
                                      0.0, -0.391762, 2.017232,
                                      1.596027, -0.812968, 0.0);
vec3 ConvertYUVtoRGB(vec3 yuv) {
  yuv -= vec3(0.062745, 0.501960, 0.501960);
  return clamp(YUVtoRGBCoeffMatrix * yuv, 0.0, 1.0);
}
void main() {
  float y = texture(luminanceChannel, vertexUv).r;
  vec2 uv = texture(chrominanceChannel, vertexUv).rg;
  fragmentColor = vec4(ConvertYUVtoRGB(vec3(y, uv)), 1.0);
}
)";
}

}  // namespace zentavio::platform
