#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "engine/foundation/image/camera_model.h"
#include "engine/foundation/image/layer.h"
#include "engine/map/edge_tracking_point.h"
#include "engine/map/mesh.h"
#include "engine/objecttracking/edge_render_passes.h"

namespace velmar {

// Decides which edges of an object model are visible at a pose by rendering on the processor:
// pass 1 draws the textured mesh into a frame of linear depth, texture grey and ignore mask;
// pass 2 turns it into an image of texture edges, silhouettes and creases; pass 3 tests every
// edge point against both and writes one verdict texel per edge. The images are those the
// graphics-processor form of this renderer would produce. Runs on the caller's thread (the
// engine's update thread); no locks.
class EdgeModelRenderer {
 public:
  struct Thresholds {
    float depthTolerance = 0.01f;
    float gradThreshold = 0.05f;
  };

  EdgeModelRenderer() = default;
  ~EdgeModelRenderer() { release(); }
  EdgeModelRenderer(const EdgeModelRenderer&) = delete;
  EdgeModelRenderer& operator=(const EdgeModelRenderer&) = delete;

  // Takes the camera's size and field of view, the thresholds, the mesh, the ignore masks by
  // texture id and the edges in the caller's order (bit i belongs to edge i), and encodes the
  // edge textures. False, leaving the renderer unable to render, when the camera size is not
  // positive, there is no mesh, or the mesh has no usable bounding sphere.
  bool initialize(const CameraModel_<float>& camera, const Thresholds& thresholds,
                  std::shared_ptr<Mesh> meshToRender, const std::map<int, Layer<bool>>* masks,
                  const std::vector<std::shared_ptr<EdgeTrackingPoint>>& edges);
  // Runs the three passes for the pose (model to camera) and keeps the verdicts; a mesh pass
  // stopped at its fragment budget leaves every edge invisible.
  void render(const TooN::SE3<float>& pose);
  // The last render's verdicts, one bit per edge; no bits when the renderer cannot render.
  void readVisibility(std::vector<bool>& bits) const;
  // Frees the images, textures and buffers.
  void release();

  bool canRender() const { return initialised_; }
  // The pass images of the last render, for inspection.
  const edge_render::FrameImages& frameImages() const { return frame_; }
  // The whole pass-2 image of the last render (render computes it only where pass 3 reads).
  void gradientImage(std::vector<unsigned char>& gradient) const;
  const std::vector<unsigned char>& verdictImage() const { return verdicts_; }

  int32_t width = 0;
  int32_t height = 0;
  float fieldOfView = 0.0f;  // degrees; the caller may set it before each render
  float depthTolerance = 0.01f;
  float gradThreshold = 0.05f;
  std::shared_ptr<Mesh> mesh;
  int64_t edgeCount = 0;
  std::vector<unsigned char> positionTexels;
  std::vector<unsigned char> orientationTexels;
  float maxPointCoord = 1.0f;
  int32_t textureRowWidth = edge_render::kTextureRowWidth;
  int32_t textureRows = 1;
  std::vector<unsigned char> readbackBuffer;  // 4 bytes per edge slot, 340 slots per row
  std::map<int, edge_render::TextureImage> colourTextures;  // by texture id
  std::map<int, edge_render::TextureImage> maskTextures;    // by texture id
  std::map<int, std::vector<float>> positionsBySubMesh;     // by sub-mesh index
  std::map<int, std::vector<float>> texCoordsBySubMesh;     // by sub-mesh index
  // The full-screen quad of the image passes: six (x, y, 0) corners.
  std::array<float, 18> quadVertices = {-1, -1, 0, -1, 1, 0, 1, 1, 0, -1, -1, 0, 1, 1, 0, 1, -1, 0};

 private:
  bool initialised_ = false;
  edge_render::FrameImages frame_;
  edge_render::GradientParameters gradientParameters_;
  std::vector<unsigned char> verdicts_;
};

}  // namespace velmar
