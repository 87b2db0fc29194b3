/*
 * Draws camera frames from a ring buffer as a textured quad with OpenGL. For each render call the
 * data source fetches the frame, passes new geometry to the renderer through a callback if
 * something changed, and converts the frame to textures; the renderer then builds a program if the
 * frame's shader sources differ from the last ones, and draws. Changes of camera, frame size,
 * surface or angle only set an atomic flag, so the GL work is left to the render call. The GL
 * methods need a current context, and a source has to be detached from the parameters before it
 * goes away.
 */
#include "platform/rendering/camera_frame_renderer.h"

#include <cmath>
#include <string>
#include <vector>

#include "engine/foundation/logging/logging.h"
#include "sdk/core/surface_conversion.h"

namespace zentavio::platform {
namespace {

// Quarter turns of an angle in degrees, 0..3 (the core reports multiples of 90).
int quarterTurnsOf(float angle) {
  // The remainder keeps the sign in C++, hence the correction below: -90 gives -1 and then 3,
  // while 450 gives 5 and then 1.
  const long turns = std::lround(angle / 90.0f) % 4;
  return static_cast<int>(turns < 0 ? turns + 4 : turns);
}

// Binds the textures, samplers, program and vertex array the renderer uses back as they were.
class PipelineStateKeeper {
 public:
  PipelineStateKeeper() {
    glGetIntegerv(GL_CURRENT_PROGRAM, &program_);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertexArray_);
    // Read before the loop, which changes the active unit itself.
    glGetIntegerv(GL_ACTIVE_TEXTURE, &activeTexture_);
    for (int unit = 0; unit < 2; ++unit) {
      glActiveTexture(GL_TEXTURE0 + unit);
      glGetIntegerv(GL_TEXTURE_BINDING_2D, &textures_[unit]);
      glGetIntegerv(GL_SAMPLER_BINDING, &samplers_[unit]);
    }
    blend_ = glIsEnabled(GL_BLEND);
  }
  ~PipelineStateKeeper() {
    for (int unit = 0; unit < 2; ++unit) {
      glActiveTexture(GL_TEXTURE0 + unit);
      glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(textures_[unit]));
      glBindSampler(unit, static_cast<GLuint>(samplers_[unit]));
    }
    // Comes after the loop for the same reason: restoring the textures moves the active unit.
    glActiveTexture(static_cast<GLenum>(activeTexture_));
    glBindVertexArray(static_cast<GLuint>(vertexArray_));
    glUseProgram(static_cast<GLuint>(program_));
    // Enabling is enough, because rendering only ever turns blending off.
    if (blend_) glEnable(GL_BLEND);
  }
  PipelineStateKeeper(const PipelineStateKeeper&) = delete;
  PipelineStateKeeper& operator=(const PipelineStateKeeper&) = delete;

 private:
  GLint program_ = 0;
  GLint vertexArray_ = 0;
  GLint activeTexture_ = GL_TEXTURE0;
  GLint textures_[2] = {0, 0};
  GLint samplers_[2] = {0, 0};
  GLboolean blend_ = GL_FALSE;
};

}  // namespace

ManagedCameraFrameDataSource::ManagedCameraFrameDataSource(ManagedCameraFrameRingBuffer* ring,
                                                           ManagedCameraFrameConverter* converter,
                                                           sdk::RuntimeParameters runtimeParameters,
                                                           sdk::CameraParameters cameraParameters)
    : ring_(ring),
      converter_(converter),
      runtimeParameters_(runtimeParameters),
      cameraParameters_(cameraParameters) {
  // Frames buffered before a change of camera or frame size no longer fit, so the ring is emptied
  // and the geometry is worked out again with the next frame. A surface or angle change leaves the
  // frames usable and only marks the geometry.
  const auto clearRing = [this] {
    if (ring_ != nullptr) ring_->clear();
    geometryDirty_.store(true);
  };
  cameraParameters_.addCameraPositionChangedHandler(
      this, [clearRing](sdk::CameraPosition) { clearRing(); });
  cameraParameters_.addFrameSizeChangedHandler(this, [clearRing](sdk::Size<int>) { clearRing(); });
  runtimeParameters_.addSurfaceSizeChangedHandler(
      this, [this](sdk::Size<int>) { geometryDirty_.store(true); });
  runtimeParameters_.addCameraToSurfaceAngleChangedHandler(
      this, [this](float) { geometryDirty_.store(true); });
}

ManagedCameraFrameDataSource::~ManagedCameraFrameDataSource() { detach(); }

void ManagedCameraFrameDataSource::detach() {
  // Makes repeated calls harmless: the renderer detaches its source, and the source's destructor
  // does so again. The handlers capture this, so they must be gone before the object is.
  if (!attached_) return;
  attached_ = false;
  cameraParameters_.removeCameraPositionChangedHandler(this);
  cameraParameters_.removeFrameSizeChangedHandler(this);
  runtimeParameters_.removeSurfaceSizeChangedHandler(this);
  runtimeParameters_.removeCameraToSurfaceAngleChangedHandler(this);
}

void ManagedCameraFrameDataSource::setGeometryCallback(GeometryCallback callback) {
  geometryCallback_ = std::move(callback);
  // A new callback has not seen any geometry yet, so the next frame must deliver it even if no
  // size or angle changed.
  geometryDirty_.store(true);
}

std::array<float, 8> ManagedCameraFrameDataSource::textureCoordinatesFor(
    sdk::CameraPosition position) {
  // Four u, v pairs around the texture. The back camera's list has u swapped against the front's,
  // so one is the mirror image of the other.
  if (position == sdk::CameraPosition::Front) return {0, 0, 1, 0, 1, 1, 0, 1};
  return {1, 0, 0, 0, 0, 1, 1, 1};
}

std::shared_ptr<RenderableCameraFrame> ManagedCameraFrameDataSource::getRenderableFrame(
    int frameIndex) {
  if (ring_ == nullptr || converter_ == nullptr) return nullptr;
  std::shared_ptr<sdk::ManagedCameraFrame> frame = ring_->get(frameIndex);
  if (!frame) return nullptr;
  // The callback is tested first, so without one the flag stays set for later. The flag is cleared
  // before the parameters are read: a change that arrives during the calculation sets it again and
  // is picked up with the next frame.
  if (geometryCallback_ && geometryDirty_.exchange(false)) {
    const float angle = runtimeParameters_.getCameraToSurfaceAngle();
    const sdk::Size<int> frameSize = frame->getMetadata().getFrameSize();
    const sdk::Size<int> surfaceSize = runtimeParameters_.getSurfaceSize();
    const sdk::Scale2D<float> scale = sdk::computeAspectFillScale(surfaceSize, frameSize, angle);
    // Either the frame or its metadata naming the front camera is enough.
    const bool front = frame->getCameraPosition() == sdk::CameraPosition::Front ||
                       frame->getMetadata().getCameraPosition() == sdk::CameraPosition::Front;
    geometryCallback_(
        angle, scale,
        textureCoordinatesFor(front ? sdk::CameraPosition::Front : sdk::CameraPosition::Back));
  }
  return converter_->convert(*frame);
}

CameraFrameRenderer::~CameraFrameRenderer() {
  detachDataSource();
  dataSource_.reset();
}

void CameraFrameRenderer::setDataSource(std::unique_ptr<CameraFrameRendererDataSource> dataSource) {
  // The old source gives up its handlers before the assignment destroys it. A null source is
  // allowed, and render then draws nothing.
  detachDataSource();
  dataSource_ = std::move(dataSource);
  if (dataSource_) dataSource_->setGeometryCallback(geometryCallback_);
}

void CameraFrameRenderer::detachDataSource() {
  if (dataSource_) dataSource_->detach();
}

// Returns a shader the caller has to delete, or 0 after logging the compiler's message under the
// file name.
GLuint compileShader(const std::string& source, const std::string& fileName, GLenum stage) {
  const GLuint shader = glCreateShader(stage);
  if (shader == 0) return 0;
  const char* text = source.c_str();
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  if (compiled == GL_TRUE) return shader;
  GLint length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  // At least one character, so that the buffer passed on is never empty even when the driver
  // reports a log length of 0.
  std::string log(static_cast<size_t>(length > 0 ? length : 1), '\0');
  glGetShaderInfoLog(shader, static_cast<GLsizei>(log.size()), nullptr, log.data());
  velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::Runtime, "%s: %s",
                     fileName.c_str(), log.c_str());
  glDeleteShader(shader);
  return 0;
}

GlCameraFrameRenderer::GlCameraFrameRenderer() {
  // Set up here so that it exists before setDataSource hands it to a source. It captures this, so
  // a source must not call it after the renderer is gone.
  geometryCallback_ = [this](float angle, sdk::Scale2D<float> scale,
                             const std::array<float, 8>& uv) {
    return updateGeometry(angle, scale, uv);
  };
  GLint previousVertexArray = 0;
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previousVertexArray);
  glGenVertexArrays(1, &vertexArray_);
  glGenBuffers(1, &vertexBuffer_);
  glGenBuffers(1, &indexBuffer_);
  // The vertex array records the attribute layout and the index buffer binding, so render only has
  // to bind this one object.
  glBindVertexArray(vertexArray_);
  glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer_);
  glBufferData(GL_ARRAY_BUFFER, sizeof(vertices_), vertices_.data(), GL_DYNAMIC_DRAW);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indexBuffer_);
  glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(kIndices), kIndices.data(), GL_STATIC_DRAW);
  glEnableVertexAttribArray(0);
  // Each vertex is four floats, 16 bytes: x and y at offset 0 for attribute 0, u and v at offset 8
  // for attribute 1.
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(float), nullptr);
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(float),
                        reinterpret_cast<const void*>(2 * sizeof(float)));
  // The vertex array is switched back first. Unbinding the index buffer while ours was still bound
  // would have removed it from the recorded state.
  glBindVertexArray(static_cast<GLuint>(previousVertexArray));
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glGenSamplers(1, &sampler_);
  glSamplerParameteri(sampler_, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glSamplerParameteri(sampler_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glSamplerParameteri(sampler_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(sampler_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(sampler_, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
}

GlCameraFrameRenderer::~GlCameraFrameRenderer() {
  detachDataSource();
  // The source goes before the GL objects its callback writes to. The pointer is null afterwards,
  // so the base destructor finds nothing left to detach.
  dataSource_.reset();
  if (program_ != 0) glDeleteProgram(program_);
  if (sampler_ != 0) glDeleteSamplers(1, &sampler_);
  const GLuint buffers[2] = {vertexBuffer_, indexBuffer_};
  glDeleteBuffers(2, buffers);
  if (vertexArray_ != 0) glDeleteVertexArrays(1, &vertexArray_);
}

bool GlCameraFrameRenderer::updateGeometry(float angle, sdk::Scale2D<float> scale,
                                           const std::array<float, 8>& uv) {
  // A scale that is infinite or not a number is refused, and the vertices of the last good
  // geometry stay in use.
  if (!std::isfinite(scale.x) || !std::isfinite(scale.y)) return false;
  const float corners[4][2] = {
      {scale.x, -scale.y}, {scale.x, scale.y}, {-scale.x, scale.y}, {-scale.x, -scale.y}};
  const int turns = quarterTurnsOf(angle);
  for (int k = 0; k < 4; ++k) {
    // Rotates the image by shifting which texture corner each quad corner gets. At 0 degrees,
    // corner 0 (right, bottom) takes pair 3, which is (1, 1) for the back camera; at 90 degrees p
    // is (0 + 3 + 1) % 4 = 0, so it takes pair 0, (1, 0).
    const int p = (k + 3 + turns) % 4;
    vertices_[4 * k + 0] = corners[k][0];
    vertices_[4 * k + 1] = corners[k][1];
    vertices_[4 * k + 2] = uv[2 * p];
    vertices_[4 * k + 3] = uv[2 * p + 1];
  }
  glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer_);
  glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof(vertices_), vertices_.data());
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  return true;
}

void GlCameraFrameRenderer::buildProgram(const FrameShaderSourceObject& sources) {
  const GLuint vertex = compileShader(sources.getVertexShaderSource(),
                                      sources.getVertexShaderFileName(), GL_VERTEX_SHADER);
  const GLuint pixel = compileShader(sources.getPixelShaderSource(),
                                     sources.getPixelShaderFileName(), GL_FRAGMENT_SHADER);
  if (vertex == 0 || pixel == 0) {
    // The earlier program stays.
    if (vertex != 0) glDeleteShader(vertex);
    if (pixel != 0) glDeleteShader(pixel);
    return;
  }
  const GLuint program = glCreateProgram();
  glAttachShader(program, vertex);
  glAttachShader(program, pixel);
  glLinkProgram(program);
  // A shader still attached is only marked for deletion and goes away together with the program,
  // so this is right whether or not the link succeeded.
  glDeleteShader(vertex);
  glDeleteShader(pixel);
  GLint linked = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (linked != GL_TRUE) {
    velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::Runtime,
                       "%s: the camera-frame program does not link",
                       sources.getPixelShaderFileName().c_str());
    glDeleteProgram(program);
    return;
  }
  // Replaced only once the new program has linked, so a failed build never leaves the renderer
  // without the one it had.
  if (program_ != 0) glDeleteProgram(program_);
  program_ = program;
  ++programBuilds_;
  // Texture units as the frames bind them.
  glUseProgram(program_);
  for (const auto& [name, unit] : {std::pair<const char*, GLint>{"_texture", 0},
                                   {"luminanceChannel", 0},
                                   {"chrominanceChannel", 1}}) {
    const GLint location = glGetUniformLocation(program_, name);
    // A name the shader does not use has location -1 and is skipped, so one list serves
    // single-texture and two-channel shaders alike.
    if (location >= 0) glUniform1i(location, unit);
  }
}

void GlCameraFrameRenderer::render(int frameIndex) {
  if (!dataSource_) return;
  // Created before the frame is fetched, so bindings changed from here on are undone on every
  // return below.
  PipelineStateKeeper keeper;
  std::shared_ptr<RenderableCameraFrame> frame = dataSource_->getRenderableFrame(frameIndex);
  if (!frame) return;
  const FrameShaderSourceObject* sources = frame->getShaderSourceObject();
  if (sources != currentSources_) {
    // Remembered before building, so sources that fail to compile are tried and logged once, not
    // again with each frame that shares them.
    currentSources_ = sources;
    buildProgram(*sources);
  }
  // Still 0 until a first build has succeeded.
  if (program_ == 0) return;
  glUseProgram(program_);
  glBindVertexArray(vertexArray_);
  glDisable(GL_BLEND);
  frame->bind();
  // A bound sampler overrides the texture's own filter and wrap settings, so both units sample
  // linearly and clamp at the edge however the frame's textures were set up.
  glBindSampler(0, sampler_);
  glBindSampler(1, sampler_);
  glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(kIndices.size()), GL_UNSIGNED_SHORT, nullptr);
}

}  // namespace zentavio::platform
