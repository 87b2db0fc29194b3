#include "engine/objecttracking/edge_render_passes.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmar::edge_render {

int32_t textureRows(int64_t edgeCount) {
  return static_cast<int32_t>(std::max<int64_t>(edgeCount, 0) / kEdgesPerRow + 1);
}

void encodeTexel(float value, float scale, unsigned char texel[4]) {
  const float magnitude = std::min(std::fabs(value), scale);
  float f = magnitude / scale * 255.0f;
  if (!(f >= 0.0f)) f = 0.0f;  // a NaN value or scale
  const float r = std::floor(f);
  f = (f - r) * 255.0f;
  const float g = std::floor(f);
  f = (f - g) * 255.0f;
  const float b = std::floor(f);
  texel[0] = static_cast<unsigned char>(r);
  texel[1] = static_cast<unsigned char>(g);
  texel[2] = static_cast<unsigned char>(b);
  texel[3] = std::signbit(value) ? 255 : 0;
}

float decodeTexel(const unsigned char texel[4], float scale) {
  const float r = static_cast<float>(texel[0]) / 255.0f;
  const float g = static_cast<float>(texel[1]) / 255.0f;
  const float b = static_cast<float>(texel[2]) / 255.0f;
  const float a = static_cast<float>(texel[3]) / 255.0f;
  return (r + g / 255.0f + b / 65025.0f) * scale * (1.0f - 2.0f * a);
}

float positionScale(const Mesh* mesh,
                    const std::vector<std::shared_ptr<EdgeTrackingPoint>>& edges) {
  float scale = 0.0f;
  if (mesh != nullptr && std::isfinite(mesh->meshScale.maxCoordValue)) {
    scale = std::max(scale, mesh->meshScale.maxCoordValue);
  }
  for (const auto& edge : edges) {
    for (int i = 0; i < 3; ++i) {
      const float coordinate = std::fabs(edge->worldPos[i]);
      if (std::isfinite(coordinate)) scale = std::max(scale, coordinate);
    }
  }
  return scale > 0.0f ? scale : 1.0f;
}

void encodeEdgeTexels(const std::vector<std::shared_ptr<EdgeTrackingPoint>>& edges, float scale,
                      std::vector<unsigned char>& positionTexels,
                      std::vector<unsigned char>& orientationTexels) {
  const std::size_t bytes = static_cast<std::size_t>(textureRows(static_cast<int64_t>(edges.size()))) *
                            kTextureRowWidth * 4;
  positionTexels.assign(bytes, 0);
  orientationTexels.assign(bytes, 0);
  for (std::size_t k = 0; k < edges.size(); ++k) {
    for (int axis = 0; axis < 3; ++axis) {
      const std::size_t offset = (3 * k + static_cast<std::size_t>(axis)) * 4;
      encodeTexel(edges[k]->worldPos[axis], scale, &positionTexels[offset]);
      encodeTexel(edges[k]->worldLineDirection[axis], 1.0f, &orientationTexels[offset]);
    }
  }
}

bool boundingSphere(const Mesh& mesh, TooN::Vector<3, float>& centre, float& radius) {
  centre = mesh.meshScale.bSphereCenter;
  radius = mesh.meshScale.bSphereRadius;
  if (radius > 0.0f && std::isfinite(radius)) return true;
  Mesh measured;
  measured.vertices = mesh.vertices;
  measured.updateScale();
  centre = measured.meshScale.bSphereCenter;
  radius = measured.meshScale.bSphereRadius;
  return radius > 0.0f && std::isfinite(radius);
}

bool clipRange(const TooN::SE3<float>& pose, const TooN::Vector<3, float>& centre, float radius,
               float& nearPlane, float& farPlane) {
  const float depth = (pose * centre)[2];
  nearPlane = depth - 1.05f * radius;
  farPlane = depth + 1.05f * radius;
  const float minimum = 0.001f * radius;
  if (minimum > nearPlane) {
    farPlane += minimum - nearPlane;
    nearPlane = minimum;
  }
  return std::isfinite(nearPlane) && std::isfinite(farPlane) && farPlane > nearPlane &&
         nearPlane > 0.0f;
}

TooN::Matrix<4, 4, float> projection(int32_t width, int32_t height, float fieldOfView,
                                     float nearPlane, float farPlane) {
  const int32_t hw = width / 2;
  const int32_t hh = height / 2;
  const float g = std::tan(fieldOfView * std::numbers::pi_v<float> / 360.0f) / static_cast<float>(hw);
  const float xmin = -static_cast<float>(hw) * g;
  const float xmax = static_cast<float>(width - hw) * g;
  const float ymin = -static_cast<float>(hh) * g;
  const float ymax = static_cast<float>(height - hh) * g;
  TooN::Matrix<4, 4, float> p = TooN::Zeros;
  p(0, 0) = 2.0f / (xmax - xmin);
  p(0, 2) = -(xmax + xmin) / (xmax - xmin);
  p(1, 1) = -2.0f / (ymax - ymin);
  p(1, 2) = -(ymax + ymin) / (ymax - ymin);
  p(2, 2) = farPlane / (farPlane - nearPlane);
  p(2, 3) = -nearPlane * farPlane / (farPlane - nearPlane);
  p(3, 2) = 1.0f;
  return p;
}

RenderTransforms renderTransforms(const TooN::SE3<float>& pose,
                                  const TooN::Matrix<4, 4, float>& projectionMatrix,
                                  float nearPlane, float farPlane) {
  TooN::Matrix<4, 4, float> modelView = TooN::Identity;
  modelView.slice<0, 0, 3, 3>() = pose.get_rotation().get_matrix();
  modelView.slice<0, 3, 3, 1>() = pose.get_translation().as_col();
  RenderTransforms transforms;
  transforms.nearPlane = nearPlane;
  transforms.farPlane = farPlane;
  transforms.modelViewProjection = projectionMatrix * modelView;
  transforms.linearDepthRow = (modelView[2] - nearPlane * modelView[3]) / (farPlane - nearPlane);
  transforms.visibilityProjection = transforms.modelViewProjection;
  transforms.visibilityProjection[2] = transforms.linearDepthRow;
  return transforms;
}

void readVerdicts(const std::vector<unsigned char>& verdictImage, int64_t edgeCount,
                  std::vector<bool>& bits) {
  bits.assign(static_cast<std::size_t>(std::max<int64_t>(edgeCount, 0)), false);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    const std::size_t row = i / kEdgesPerRow;
    const std::size_t column = i % kEdgesPerRow;
    const std::size_t byte = (row * kTextureRowWidth + column) * 4;
    bits[i] = byte < verdictImage.size() && verdictImage[byte] != 0;
  }
}

}  // namespace velmar::edge_render
