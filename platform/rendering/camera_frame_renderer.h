#pragma once

#include <GLES3/gl3.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>

#include "platform/rendering/gl_renderable_camera_frame.h"
#include "platform/rendering/managed_camera_frame_ring_buffer.h"
#include "sdk/core/camera_parameters.h"
#include "sdk/core/runtime_parameters.h"
#include "sdk/core/types/scale_2d.h"

namespace zentavio::platform {

// Rewrites the quad for an angle, an aspect-fill scale and the four texture-coordinate pairs
// P0..P3 (u, v interleaved); false when it changed nothing.
using GeometryCallback =
    std::function<bool(float angle, sdk::Scale2D<float> scale, const std::array<float, 8>& uv)>;

// Supplies the renderer with the renderable frame of a frame index and keeps its geometry current.
class CameraFrameRendererDataSource {
 public:
  virtual ~CameraFrameRendererDataSource() = default;
  // Stops observing whatever the source observes.
  virtual void detach() = 0;
  virtual std::shared_ptr<RenderableCameraFrame> getRenderableFrame(int frameIndex) = 0;
  virtual void setGeometryCallback(GeometryCallback callback) = 0;
};

// Frames from the ring, converted per pass; the geometry is rewritten when the surface size, the
// camera-to-surface angle, the camera position or the frame size changed. A change of camera or
// frame size also empties the ring, so that no frame of the old camera is drawn.
//
// Threads: the four parameter handlers run on the threads that change the parameters and only
// clear the ring and raise the atomic dirty flag; the rest runs on the render thread.
class ManagedCameraFrameDataSource final : public CameraFrameRendererDataSource {
 public:
  ManagedCameraFrameDataSource(ManagedCameraFrameRingBuffer* ring,
                               ManagedCameraFrameConverter* converter,
                               sdk::RuntimeParameters runtimeParameters,
                               sdk::CameraParameters cameraParameters);
  ~ManagedCameraFrameDataSource() override;

  void detach() override;
  std::shared_ptr<RenderableCameraFrame> getRenderableFrame(int frameIndex) override;
  void setGeometryCallback(GeometryCallback callback) override;

  // The texture-coordinate pairs P0..P3 for a camera position: the front camera's image is
  // mirrored left to right.
  static std::array<float, 8> textureCoordinatesFor(sdk::CameraPosition position);

 private:
  ManagedCameraFrameRingBuffer* ring_;      // not owned
  ManagedCameraFrameConverter* converter_;  // not owned
  sdk::RuntimeParameters runtimeParameters_;
  sdk::CameraParameters cameraParameters_;
  GeometryCallback geometryCallback_;
  std::atomic<bool> geometryDirty_{true};
  bool attached_ = true;
};

// Draws the camera frame of a frame index as a quad that fills the surface: aspect-fill scaled
// (the overflowing side cropped), turned by the camera-to-surface angle, mirrored for the front
// camera. Draws into whatever framebuffer and viewport the rendering system has bound. Render
// thread only, with the rendering context current; construct and destroy it there too.
class CameraFrameRenderer {
 public:
  virtual ~CameraFrameRenderer();

  // Detaches and destroys the previous source, keeps this one and gives it the geometry callback.
  void setDataSource(std::unique_ptr<CameraFrameRendererDataSource> dataSource);
  void detachDataSource();
  virtual void render(int frameIndex) = 0;

 protected:
  GeometryCallback geometryCallback_;
  std::unique_ptr<CameraFrameRendererDataSource> dataSource_;
};

class GlCameraFrameRenderer final : public CameraFrameRenderer {
 public:
  // Index order of the two triangles of the quad.
  static constexpr std::array<GLushort, 6> kIndices = {0, 2, 1, 3, 2, 0};

  GlCameraFrameRenderer();
  ~GlCameraFrameRenderer() override;
  GlCameraFrameRenderer(const GlCameraFrameRenderer&) = delete;
  GlCameraFrameRenderer& operator=(const GlCameraFrameRenderer&) = delete;

  // Nothing is drawn without a frame; the program changes only with the frame kind.
  void render(int frameIndex) override;
  // Writes the four corners (+sx, -sy), (+sx, +sy), (-sx, +sy), (-sx, -sy) with the texture
  // coordinate P[(k + 3 + angle / 90) mod 4] each; false for an infinite scale.
  bool updateGeometry(float angle, sdk::Scale2D<float> scale, const std::array<float, 8>& uv);

  // The four vertices as written last: x, y, u, v each.
  const std::array<float, 16>& vertices() const { return vertices_; }
  // Programs built so far (for tests: one a change of frame kind).
  int programBuilds() const { return programBuilds_; }

 private:
  void buildProgram(const FrameShaderSourceObject& sources);

  GLuint vertexArray_ = 0;
  GLuint vertexBuffer_ = 0;
  GLuint indexBuffer_ = 0;
  GLuint program_ = 0;
  GLuint sampler_ = 0;
  const FrameShaderSourceObject* currentSources_ = nullptr;  // not owned
  std::array<float, 16> vertices_{};
  int programBuilds_ = 0;
};

// Compiles one stage; 0 when it fails (the compiler's log goes to the error log, named by
// `fileName`).
GLuint compileShader(const std::string& source, const std::string& fileName, GLenum stage);

}  // namespace zentavio::platform
