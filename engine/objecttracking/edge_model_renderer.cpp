/*
 * Turns a textured mesh and a list of edge points into one visibility bit per edge for a given
 * pose. initialize encodes edges, textures and vertex arrays once, render runs the mesh and
 * visibility passes over them, and readVisibility unpacks the bytes render left in readbackBuffer.
 * initialised_ gates render and readVisibility, so a successful initialize has to come first. A
 * render that cannot draw the mesh zeroes readbackBuffer, which reads as every edge hidden.
 */
#include "engine/objecttracking/edge_model_renderer.h"

#include <algorithm>

namespace velmar {

// The members are overwritten before the checks, so a refused call still replaces the size,
// thresholds and mesh; initialised_ stays false because only the last step sets it.
bool EdgeModelRenderer::initialize(const CameraModel_<float>& camera, const Thresholds& thresholds,
                                   std::shared_ptr<Mesh> meshToRender,
                                   const std::map<int, Layer<bool>>* masks,
                                   const std::vector<std::shared_ptr<EdgeTrackingPoint>>& edges) {
  release();
  width = camera.cameraWidth;
  height = camera.cameraHeight;
  fieldOfView = camera.angle;
  depthTolerance = thresholds.depthTolerance;
  gradThreshold = thresholds.gradThreshold;
  mesh = std::move(meshToRender);
  edgeCount = static_cast<int64_t>(edges.size());
  textureRows = edge_render::textureRows(edgeCount);
  if (width <= 0 || height <= 0 || mesh == nullptr) return false;
  TooN::Vector<3, float> centre;
  float radius = 0.0f;
  if (!edge_render::boundingSphere(*mesh, centre, radius)) return false;

  maxPointCoord = edge_render::positionScale(mesh.get(), edges);
  edge_render::encodeEdgeTexels(edges, maxPointCoord, positionTexels, orientationTexels);
  readbackBuffer.assign(static_cast<std::size_t>(edge_render::kEdgesPerRow) * 4 * textureRows, 0);
  for (const SubMeshData& subMesh : mesh->subMeshes) {
    // A skipped sub-mesh gets no entry in positionsBySubMesh, and render takes that absence as the
    // sign to leave it out.
    if (subMesh.renderPositions.empty()) continue;
    const int id = subMesh.textureId;
    // Sub-meshes may share a texture id, so the colour image and mask are built only at the first
    // sight of an id.
    if (colourTextures.count(id) == 0) {
      colourTextures.emplace(id, edge_render::colourTexture(mesh->textureById(id)));
      const Layer<bool>* layer = nullptr;
      if (masks != nullptr) {
        const auto found = masks->find(id);
        if (found != masks->end()) layer = &found->second;
      }
      maskTextures.emplace(id, edge_render::maskTexture(layer));
    }
    positionsBySubMesh[subMesh.index()] = subMesh.renderPositions;
    texCoordsBySubMesh[subMesh.index()] = subMesh.renderTexCoords;
  }
  initialised_ = true;
  return true;
}

void EdgeModelRenderer::render(const TooN::SE3<float>& pose) {
  if (!initialised_) return;
  TooN::Vector<3, float> centre;
  float radius = 0.0f;
  float nearPlane = 0.0f;
  float farPlane = 0.0f;
  if (!edge_render::boundingSphere(*mesh, centre, radius) ||
      !edge_render::clipRange(pose, centre, radius, nearPlane, farPlane)) {
    std::fill(readbackBuffer.begin(), readbackBuffer.end(), 0);
    return;
  }
  const TooN::Matrix<4, 4, float> projection =
      edge_render::projection(width, height, fieldOfView, nearPlane, farPlane);
  const edge_render::RenderTransforms transforms =
      edge_render::renderTransforms(pose, projection, nearPlane, farPlane);

  // The draws point into the member maps, which must stay unchanged until meshPass returns. The at
  // lookups rely on initialize having filled the other maps for each sub-mesh whose positions it
  // stored.
  std::vector<edge_render::MeshDraw> draws;
  for (const SubMeshData& subMesh : mesh->subMeshes) {
    const auto positions = positionsBySubMesh.find(subMesh.index());
    if (positions == positionsBySubMesh.end()) continue;
    draws.push_back({&positions->second, &texCoordsBySubMesh.at(subMesh.index()),
                     &colourTextures.at(subMesh.textureId), &maskTextures.at(subMesh.textureId)});
  }
  edge_render::meshPass(transforms, width, height, draws, frame_);
  // A mesh too costly to draw leaves no edge visible rather than a half-drawn verdict.
  if (frame_.overBudget) {
    std::fill(readbackBuffer.begin(), readbackBuffer.end(), 0);
    return;
  }

  edge_render::GradientParameters parameters;
  parameters.nearPlane = nearPlane;
  parameters.farPlane = farPlane;
  parameters.xProjection = 1.0f / projection(0, 0);
  parameters.yProjection = 1.0f / projection(1, 1);
  parameters.gradThreshold = gradThreshold;
  gradientParameters_ = parameters;

  const edge_render::EdgeTextures textures{&positionTexels, &orientationTexels, textureRows,
                                           maxPointCoord};
  edge_render::visibilityPass(frame_, parameters, transforms, textures, depthTolerance, verdicts_);
  // Only the first kEdgesPerRow texels of a verdict row belong to edges. Copying just those closes
  // the gaps between rows, so edge i sits at byte 4 * i: with 340 slots per row, edge 340 starts
  // at byte 1360, the start of row 1.
  const std::size_t rowBytes = static_cast<std::size_t>(edge_render::kEdgesPerRow) * 4;
  for (int32_t row = 0; row < textureRows; ++row) {
    std::copy_n(verdicts_.begin() + static_cast<std::ptrdiff_t>(row) * textureRowWidth * 4, rowBytes,
                readbackBuffer.begin() + static_cast<std::ptrdiff_t>(row * rowBytes));
  }
}

// Between initialize and the first render the buffer is all zero, so the result has full length
// with every bit false.
void EdgeModelRenderer::readVisibility(std::vector<bool>& bits) const {
  if (!initialised_) {
    bits.clear();
    return;
  }
  bits.assign(static_cast<std::size_t>(edgeCount), false);
  for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = readbackBuffer[4 * i] != 0;
}

void EdgeModelRenderer::gradientImage(std::vector<unsigned char>& gradient) const {
  edge_render::gradientPass(frame_, gradientParameters_, gradient);
}

// The mesh, sizes, thresholds and edgeCount keep their values; clearing initialised_ is what stops
// render from using the emptied maps.
void EdgeModelRenderer::release() {
  initialised_ = false;
  positionTexels.clear();
  orientationTexels.clear();
  readbackBuffer.clear();
  colourTextures.clear();
  maskTextures.clear();
  positionsBySubMesh.clear();
  texCoordsBySubMesh.clear();
  frame_ = {};
  verdicts_.clear();
}

}  // namespace velmar
