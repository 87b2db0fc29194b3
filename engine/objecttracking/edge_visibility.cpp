#include "engine/objecttracking/edge_visibility.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

#include "engine/foundation/logging/logging.h"

namespace velmar {

namespace {

// A float's bits as an unsigned integer that orders as the float does (-0 taken as +0).
uint32_t orderedBits(float value) {
  uint32_t bits = std::bit_cast<uint32_t>(value + 0.0f);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

// Marks the pixels j in [first, last] of one occupancy row (pointer at pixel 0) that the
// footprint's ellipse covers: across = (j - px) nx + dy ny, along = (j - px) ny - dy nx
// within the half-axes. Marks are 0 or 1, so or-ing the test in keeps earlier marks.
void markRow(unsigned char* __restrict row, int32_t first, int32_t last, float px,
             float dyNy, float dyNx, float nx, float ny, float acrossScale, float alongScale) {
  for (int32_t j = first; j <= last; ++j) {
    const float dx = static_cast<float>(j) - px;
    const float across = dx * nx + dyNy;
    const float along = dx * ny - dyNx;
    row[j] |= static_cast<unsigned char>(across * across * acrossScale +
                                          along * along * alongScale <= 1.0f);
  }
}

}  // namespace

EdgeVisibility::SelectionKey EdgeVisibility::selectionKey(bool inlier, float score, float depth,
                                                          uint32_t index, float x, float y) {
  // Ascending: inliers, then the higher score (bits inverted), then the nearer, then index.
  using Key = unsigned __int128;
  const Key order = (static_cast<Key>(inlier ? 0u : 1u) << 96) |
                    (static_cast<Key>(~orderedBits(score)) << 64) |
                    (static_cast<Key>(orderedBits(depth)) << 32) | index;
  return {order, x, y};
}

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
  // The samples are separate objects whose fields lie on several cache lines; the next ones
  // are fetched ahead while the current key is packed.
  candidates_.clear();
  const std::vector<std::shared_ptr<EdgeTrackingPoint>>& edges = model->lineModel;
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (i + kAhead < edges.size()) {
      const EdgeTrackingPoint* next = edges[i + kAhead].get();
      __builtin_prefetch(&next->isVisible);
      __builtin_prefetch(&next->score);
      __builtin_prefetch(&next->projPt);
    }
    const EdgeTrackingPoint& edge = *edges[i];
    if (edge.isVisible) {
      candidates_.push_back(selectionKey(edge.isInlier, edge.score, edge.projPt[2],
                                         static_cast<uint32_t>(i), edge.pixProjected[0],
                                         edge.pixProjected[1]));
    }
  }
  // The heap's top is the smallest key: inliers first, then higher score, then nearer, then
  // the model's order.
  const auto after = [](const SelectionKey& a, const SelectionKey& b) { return a.order > b.order; };
  std::make_heap(candidates_.begin(), candidates_.end(), after);

  const int border = std::max(selectionBorder, 0);
  const float normalRadius = static_cast<float>(selectionNormalRadius);
  const float alongRadius = static_cast<float>(border);
  const float acrossScale = 1.0f / (normalRadius * normalRadius);
  const float alongScale = 1.0f / (alongRadius * alongRadius);
  const int64_t stride = static_cast<int64_t>(occupancyWidth) + 2 * border;
  const int64_t rows = static_cast<int64_t>(occupancyHeight) + 2 * border;
  unsigned char* const occupancy = occupancyImage.data();
  auto heapEnd = candidates_.end();
  while (heapEnd != candidates_.begin()) {
    std::pop_heap(candidates_.begin(), heapEnd, after);
    --heapEnd;
    const float px = heapEnd->x;
    const float py = heapEnd->y;
    // Far outside the buffer (or not a number): nothing to test or mark.
    if (!(px > -static_cast<float>(border) && px < static_cast<float>(stride) &&
          py > -static_cast<float>(border) && py < static_cast<float>(rows))) {
      continue;
    }
    // Buffer coordinates of pixel (x, y) are (x + border, y + border).
    const int64_t x = static_cast<int64_t>(px);
    const int64_t y = static_cast<int64_t>(py);
    if (x + border < 0 || x + border >= stride || y + border < 0 || y + border >= rows) continue;
    if (occupancy[(y + border) * stride + x + border] != 0) continue;
    if (selectedEdges.size() >= kMaxSelectedEdges) break;
    const std::shared_ptr<EdgeTrackingPoint>& candidate = edges[heapEnd->index()];
    const float nx = candidate->imageNormal[0];
    const float ny = candidate->imageNormal[1];
    // The footprint's square, clipped to the buffer.
    const int64_t firstRow = std::max(y - border, -static_cast<int64_t>(border));
    const int64_t lastRow = std::min(y + border, rows - 1 - border);
    const int64_t firstColumn = std::max(x - border, -static_cast<int64_t>(border));
    const int64_t lastColumn = std::min(x + border, stride - 1 - border);
    for (int64_t k = firstRow; k <= lastRow; ++k) {
      const float dy = static_cast<float>(k) - py;
      markRow(occupancy + (k + border) * stride + border, static_cast<int32_t>(firstColumn),
              static_cast<int32_t>(lastColumn), px, dy * ny, dy * nx, nx, ny, acrossScale,
              alongScale);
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
