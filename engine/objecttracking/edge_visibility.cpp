#include "engine/objecttracking/edge_visibility.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "engine/foundation/logging/logging.h"

namespace velmar {

EdgeVisibility::EdgeVisibility(std::shared_ptr<EdgeModel> edgeModel)
    : model(std::move(edgeModel)) {}

float EdgeVisibility::poseChangeMeasure(const TooN::SE3<float>& last,
                                        const TooN::SE3<float>& pose) {
  const TooN::Vector<6, float> before = last.ln();
  const TooN::Vector<6, float> now = pose.ln();
  const TooN::Vector<3, float> translation = now.slice<0, 3>();
  const float rotationChange =
      std::sqrt(static_cast<float>(TooN::norm_sq(before.slice<3, 3>() - now.slice<3, 3>())));
  const float translationChange =
      std::sqrt(static_cast<float>(TooN::norm_sq(before.slice<0, 3>() - translation)));
  const float translationNorm = std::sqrt(static_cast<float>(TooN::norm_sq(translation)));
  return translationChange / (translationNorm + 1e-6f) + rotationChange;
}

void EdgeVisibility::allocateOccupancy(int width, int height) {
  occupancyWidth = width;
  occupancyHeight = height;
  occupancyImage.clear();
  if (width <= 0 || height <= 0) return;
  const std::size_t border = 2 * static_cast<std::size_t>(std::max(selectionBorder, 0));
  occupancyImage.resize((static_cast<std::size_t>(width) + border) *
                        (static_cast<std::size_t>(height) + border));
}

void EdgeVisibility::setup(int width, int height, const CameraModel_<float>& cameraModel) {
  imageWidth = width;
  imageHeight = height;
  allocateOccupancy(width, height);
  camera = cameraModel;
  // A network or table that cannot answer counts as absent, so the next source decides.
  const bool hasNet = model->edgeVisibilityNet != nullptr && model->edgeVisibilityNet->canPredict();
  const bool hasLut = model->edgeVisibilityLut != nullptr && model->edgeVisibilityLut->canLookup();
  useVisibilityNet = hasNet;
  useVisibilityLut = hasLut && !hasNet;
  if (!rendererInitialized && !useVisibilityNet && !useVisibilityLut) {
    renderer = std::make_shared<EdgeModelRenderer>();
  }
  rendererInitialized = false;
}

void EdgeVisibility::renderVisibility(const TooN::SE3<float>& pose) {
  poseChangedEnough = poseChangeMeasure(lastVisibilityPose, pose) > kPoseChangeThreshold;
  if (camera.cameraWidth <= 0 || camera.cameraHeight <= 0 || model->mesh == nullptr ||
      renderer == nullptr) {
    return;
  }
  if (!poseChangedEnough && rendererInitialized) return;
  if (useVisibilityNet || useVisibilityLut) return;
  if (!rendererInitialized) {
    // The renderer's bits index its own score order; the map's list keeps its stored order.
    renderOrder_ = model->lineModel;
    std::stable_sort(
        renderOrder_.begin(), renderOrder_.end(),
        [](const std::shared_ptr<EdgeTrackingPoint>& a,
           const std::shared_ptr<EdgeTrackingPoint>& b) { return a->score > b->score; });
    masks_.clear();
    for (const auto& [textureId, mask] : model->texIgnoreMap) {
      if (mask != nullptr) masks_.emplace(textureId, *mask);
    }
    EdgeModelRenderer::Thresholds thresholds;
    thresholds.depthTolerance = kRendererDepthTolerance;
    thresholds.gradThreshold = kRendererGradThreshold;
    if (!renderer->initialize(camera, thresholds, model->mesh, &masks_, renderOrder_) &&
        !reportedUnusableRenderer_) {
      reportedUnusableRenderer_ = true;
      logMessage(LogLevel::Warning, LogCategory::Tracking,
                 "edge renderer could not be set up; edge visibility from projection alone");
    }
    rendererInitialized = true;
  }
  if (!renderer->canRender()) return;
  renderer->fieldOfView = camera.angle;
  renderer->render(pose);
  lastVisibilityPose = pose;
}

const std::vector<std::shared_ptr<EdgeTrackingPoint>>& EdgeVisibility::bitOrder() const {
  const bool rendererPath = !useVisibilityNet && !useVisibilityLut;
  return rendererPath && rendererInitialized ? renderOrder_ : model->lineModel;
}

void EdgeVisibility::updateVisibility(const TooN::SE3<float>& pose) {
  if (!poseChangedEnough) return;
  const bool rendererPath = !useVisibilityNet && !useVisibilityLut;
  if (rendererPath) {
    if (model->mesh != nullptr && renderer != nullptr && rendererInitialized &&
        renderer->canRender()) {
      renderer->readVisibility(visibilityBits);
    } else {
      for (const auto& edge : model->lineModel) edge->project(pose, camera);
      return;
    }
  } else if (useVisibilityNet) {
    model->edgeVisibilityNet->fieldOfView = camera.angle;
    model->edgeVisibilityNet->predict(pose, visibilityBits);
    lastVisibilityPose = pose;
  } else {
    model->edgeVisibilityLut->lookup(pose, visibilityBits);
    lastVisibilityPose = pose;
  }
  const std::vector<std::shared_ptr<EdgeTrackingPoint>>& edges = bitOrder();
  for (std::size_t i = 0; i < edges.size(); ++i) {
    EdgeTrackingPoint& edge = *edges[i];
    // The reader refuses bit counts below the edge count; a short read-back hides the rest.
    edge.isVisible = i < visibilityBits.size() && visibilityBits[i];
    if (edge.isVisible) edge.project(pose, camera);
  }
}

void EdgeVisibility::selectTrackingEdges() {
  if (!poseChangedEnough) return;
  selectedEdges.clear();
  selectedEdges.reserve(kMaxSelectedEdges);
  if (camera.cameraWidth != occupancyWidth || camera.cameraHeight != occupancyHeight) {
    allocateOccupancy(camera.cameraWidth, camera.cameraHeight);
  }
  if (occupancyImage.empty()) return;
  std::fill(occupancyImage.begin(), occupancyImage.end(), static_cast<unsigned char>(0));

  // The sort keys, packed so the ordering touches no sample: a heap hands out the best edge
  // first, and typically far fewer edges than are visible are taken before 400 are selected.
  candidates_.clear();
  const std::vector<std::shared_ptr<EdgeTrackingPoint>>& edges = model->lineModel;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const EdgeTrackingPoint& edge = *edges[i];
    if (edge.isVisible) {
      candidates_.push_back({edge.isInlier, edge.score, edge.projPt[2], static_cast<uint32_t>(i)});
    }
  }
  // True when a sorts after b: inliers first, then higher score, then nearer, then the
  // model's order.
  const auto after = [](const SelectionKey& a, const SelectionKey& b) {
    if (a.inlier != b.inlier) return b.inlier;
    if (a.score != b.score) return a.score < b.score;
    if (a.depth != b.depth) return a.depth > b.depth;
    return a.index > b.index;
  };
  std::make_heap(candidates_.begin(), candidates_.end(), after);

  const int border = std::max(selectionBorder, 0);
  const float normalRadius = static_cast<float>(selectionNormalRadius);
  const float alongRadius = static_cast<float>(border);
  const float acrossScale = 1.0f / (normalRadius * normalRadius);
  const float alongScale = 1.0f / (alongRadius * alongRadius);
  const int64_t stride = static_cast<int64_t>(occupancyWidth) + 2 * border;
  const int64_t rows = static_cast<int64_t>(occupancyHeight) + 2 * border;
  // Buffer coordinates of pixel (x, y) are (x + border, y + border).
  const auto inside = [&](int64_t column, int64_t row) {
    return column >= 0 && column < stride && row >= 0 && row < rows;
  };
  auto heapEnd = candidates_.end();
  while (heapEnd != candidates_.begin()) {
    std::pop_heap(candidates_.begin(), heapEnd, after);
    --heapEnd;
    const std::shared_ptr<EdgeTrackingPoint>& candidate = edges[heapEnd->index];
    const EdgeTrackingPoint* edge = candidate.get();
    const float px = edge->pixProjected[0];
    const float py = edge->pixProjected[1];
    // Far outside the buffer (or not a number): nothing to test or mark.
    if (!(px > -static_cast<float>(border) && px < static_cast<float>(stride) &&
          py > -static_cast<float>(border) && py < static_cast<float>(rows))) {
      continue;
    }
    const int64_t x = static_cast<int64_t>(px);
    const int64_t y = static_cast<int64_t>(py);
    if (!inside(x + border, y + border)) continue;
    if (occupancyImage[static_cast<std::size_t>((y + border) * stride + x + border)] != 0) continue;
    if (selectedEdges.size() >= kMaxSelectedEdges) break;
    const float nx = edge->imageNormal[0];
    const float ny = edge->imageNormal[1];
    for (int64_t k = y - border; k <= y + border; ++k) {
      const float dy = static_cast<float>(k) - py;
      for (int64_t j = x - border; j <= x + border; ++j) {
        if (!inside(j + border, k + border)) continue;
        const float dx = static_cast<float>(j) - px;
        const float across = dx * nx + dy * ny;
        const float along = dx * ny - dy * nx;
        if (across * across * acrossScale + along * along * alongScale <= 1.0f) {
          occupancyImage[static_cast<std::size_t>((k + border) * stride + j + border)] = 1;
        }
      }
    }
    selectedEdges.push_back(candidate);
  }
}

void EdgeVisibility::registerStatistics(InternalStats::StatsCollection& stats,
                                        const std::string& targetId) const {
  const float offset =
      static_cast<float>(static_cast<double>(model->scale().boundingSphereRadius) * 0.01);
  stats.addRefInfoEntry(targetId, [&](InternalStats::RefInfoEntry& entry) {
    entry.modelLines.reserve(model->lineModel.size());
    for (const auto& edge : model->lineModel) {
      const TooN::Vector<3, float> start = edge->worldPos - offset * edge->worldLineDirection;
      const TooN::Vector<3, float> end = edge->worldPos + offset * edge->worldLineDirection;
      entry.modelLines.push_back({start[0], start[1], start[2], end[0], end[1], end[2]});
    }
    if (model->mesh != nullptr) entry.modelMesh = model->mesh.get();
  });
}

}  // namespace velmar
