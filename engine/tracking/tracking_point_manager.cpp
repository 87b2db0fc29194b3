/*
 * Turns the key points of a 2D target model into scored tracking points and hands out the best
 * visible ones for each frame. Setting a model only marks the lists dirty; the next update or
 * selection rebuilds them with the scores that depend on the model alone. An update then projects
 * the points and stores the pose, homography and visibility share that the selections read, so it
 * has to run before them for every frame. A selection rescores and sorts its own list in place,
 * then lends out pointers to its points. List order therefore changes between frames, and
 * modelPointIndex is what ties a point to its model entry.
 */
#include "engine/tracking/tracking_point_manager.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "engine/estimators/planar_target_geometry.h"

namespace velmar {

namespace {

constexpr int32_t kMaxKeyPointLevel = 2;
constexpr int32_t kCoarseLevel = 2;
constexpr int32_t kCoarseFarLevel = 3;
// Only the starting level of a fine point: selection replaces it with 1 or 2.
constexpr int32_t kFineLevel = 0;
constexpr double kCoarseNearShare = 0.6;
// Sigma is 0.25 in normalised coordinates, so a neighbour at distance 0.25 contributes 1 -
// exp(-0.5), about 0.39.
constexpr double kDistributionSigmaSquared = 0.0625;
constexpr int kGridSide = 3;
constexpr int kGridCells = kGridSide * kGridSide;
constexpr double kInvisibleShare = 0.05;
constexpr double kFineLevelDistance = 1.99;
const double kCylinderVisibleCosine = std::cos(80.0 * M_PI / 180.0);

using PointList = std::vector<std::unique_ptr<TrackingPoint>>;

// Mean over the other key points of 1 - exp(-d^2 / (2 sigma^2)), d their distance in
// normalised coordinates: near 1 for a key point far from all others. 0 for a lone key point.
double distributionScore(const std::vector<InterestPoint>& keyPoints, std::size_t index) {
  // Also keeps the division by size - 1 below away from zero.
  if (keyPoints.size() < 2) return 0.0;
  const InterestPoint& k = keyPoints[index];
  double sum = 0.0;
  for (std::size_t q = 0; q < keyPoints.size(); ++q) {
    if (q == index) continue;
    const double dx = static_cast<double>(k.coordsNormed[0]) - keyPoints[q].coordsNormed[0];
    const double dy = static_cast<double>(k.coordsNormed[1]) - keyPoints[q].coordsNormed[1];
    sum += 1.0 - std::exp(-(dx * dx + dy * dy) / (2.0 * kDistributionSigmaSquared));
  }
  return sum / static_cast<double>(keyPoints.size() - 1);
}

// Third of the extent that holds the position; a border belongs to the lower third. With extent
// 300, 100 gives 0, 101 gives 1 and 201 gives 2. Positions outside the target fall into the outer
// thirds, so the cell index stays within 0 to 8.
int gridIndex(double position, double extent) {
  if (position > extent * 2.0 / 3.0) return 2;
  if (position > extent / 3.0) return 1;
  return 0;
}

// Ranks the points of each grid cell by distribution score and replaces the score of rank r by
// (s / s0) exp(-(r / m)^(m / 2)), s0 the cell's best and m = 20 / 9: the best of every cell is
// 1, the others fall off with their rank.
void spread(PointList& points, double width, double height) {
  std::array<std::vector<TrackingPoint*>, kGridCells> cells;
  for (const std::unique_ptr<TrackingPoint>& point : points) {
    const int column = gridIndex(point->interestPoint.coordsPixel[0], width);
    const int row = gridIndex(point->interestPoint.coordsPixel[1], height);
    cells[static_cast<std::size_t>(column + kGridSide * row)].push_back(point.get());
  }
  // About 2.22, which makes the decay factors 1, 0.66 and 0.41 for ranks 0, 1 and 2.
  const double m = 20.0 / kGridCells;
  for (std::vector<TrackingPoint*>& cell : cells) {
    if (cell.empty()) continue;
    // Only the borrowed pointers are sorted, so the list keeps model order; equal scores rank in
    // that order too.
    std::stable_sort(cell.begin(), cell.end(), [](const TrackingPoint* a, const TrackingPoint* b) {
      return a->scoreDistribution > b->scoreDistribution;
    });
    // Read before the loop, which overwrites the score of the front point first.
    const double best = cell.front()->scoreDistribution;
    for (std::size_t rank = 0; rank < cell.size(); ++rank) {
      // A cell whose best score is 0 (every key point on one spot) keeps 0.
      const double relative = best != 0.0 ? cell[rank]->scoreDistribution / best : 0.0;
      cell[rank]->scoreDistribution =
          relative * std::exp(-std::pow(static_cast<double>(rank) / m, m / 2.0));
    }
  }
}

// The level weight of the frame's level, 0 for a level the frame does not hold.
double levelWeight(const KeyFrame& frame, int32_t level, double factor) {
  if (level < 0 || static_cast<std::size_t>(level) >= frame->levels.size()) return 0.0;
  const std::array<float, 2>& scale = frame.level(static_cast<std::size_t>(level)).scaleFactors;
  // Divides by the mean of the x and y scales: with factor 1, a level of scale 4 weighs 0.25 and
  // one of scale 8 weighs 0.125.
  return factor / ((static_cast<double>(scale[0]) + scale[1]) / 2.0);
}

TooN::Vector<2, double> applyHomography(const std::array<float, 9>& h, double x, double y) {
  TooN::Vector<2, double> mapped;
  transformPointByHomography(h, x, y, mapped[0], mapped[1]);
  return mapped;
}

}  // namespace

TrackingPointManager::TrackingPointManager(const ImageTrackerConfiguration& settings)
    : levelStep_(std::sqrt(0.5)), settings_(settings) {}

TrackingPointManager::~TrackingPointManager() = default;

void TrackingPointManager::setModel(const Model2d& model) {
  model_ = model;
  pointsDirty_ = true;
}

// Destroys the old points, so pointers from earlier selections dangle after a rebuild and tracking
// counts gathered in the old points are gone.
void TrackingPointManager::buildPointsIfDirty() {
  if (!pointsDirty_) return;
  pointsDirty_ = false;
  coarsePoints_.clear();
  finePoints_.clear();

  const Model2dData& data = *model_;
  const double width = data.info.width;
  const double height = data.info.height;
  // Scales the boundary score: a 400 x 300 target gives 250, so a key point at the centre scores 0
  // and one in a corner 1.
  const double halfDiagonal = std::sqrt(width * width / 4.0 + height * height / 4.0);
  // The smallest positive normal double keeps the divisor above zero when no key point has a
  // positive response. The maximum includes key points that are skipped below.
  double maxResponse = DBL_MIN;
  for (const InterestPoint& keyPoint : data.keyPoints) {
    maxResponse = std::max(maxResponse, keyPoint.response);
  }

  for (std::size_t i = 0; i < data.keyPoints.size(); ++i) {
    const InterestPoint& keyPoint = data.keyPoints[i];
    // A key point without its target point (a damaged model) cannot be placed.
    if (keyPoint.level > kMaxKeyPointLevel || i >= data.points.size()) continue;
    const double distribution = distributionScore(data.keyPoints, i);
    const std::array<float, 4>& target = data.points[i];
    const double dx = keyPoint.coordsPixel[0] - width / 2.0;
    const double dy = keyPoint.coordsPixel[1] - height / 2.0;
    // Each list gets its own copy, because the level, tracking count and per-frame marks of coarse
    // and fine points change independently.
    for (PointList* list : {&coarsePoints_, &finePoints_}) {
      auto point = std::make_unique<TrackingPoint>();
      point->sceneLevel = list == &coarsePoints_ ? kCoarseLevel : kFineLevel;
      point->interestPoint = keyPoint;
      point->found = false;
      point->modelPointIndex = static_cast<int32_t>(i);
      point->worldPos = TooN::makeVector(target[0], target[1], target[2]);
      point->scoreCloseToBoundary = std::sqrt(dx * dx + dy * dy) / halfDiagonal;
      point->scoreStrength = keyPoint.response / maxResponse;
      point->scoreDistribution = distribution;
      list->push_back(std::move(point));
    }
  }
  spread(coarsePoints_, width, height);
  spread(finePoints_, width, height);
}

void TrackingPointManager::update(const TooN::SE3<float>& pose, const Homography& homography,
                                  const KeyFrame& frame) {
  buildPointsIfDirty();
  // Stored before the loop because isVisibleOnCylinder reads pose_.
  pose_ = pose;
  homography_ = homography;
  const CameraModel_<float>& camera = frame->cameraModel;
  const bool cylinder = isCylinder();
  std::size_t invisible = 0;
  for (PointList* list : {&coarsePoints_, &finePoints_}) {
    for (const std::unique_ptr<TrackingPoint>& point : *list) {
      point->project(pose, camera);
      point->isSelectedForTracking = false;
      point->foundLevel = -1;
      point->prevPos = point->pixFound;
      // The cylinder test can only take visibility away from a projected point.
      if (point->isVisible && cylinder) point->isVisible = isVisibleOnCylinder(point->worldPos);
      if (!point->isVisible) ++invisible;
    }
  }
  // Each usable key point counts twice, once per list: 1 hidden of 20 is 2 of 40 and stays at the
  // limit, 1 of 19 is 2 of 38 and exceeds it. Empty lists never count as many invisible.
  const std::size_t all = coarsePoints_.size() + finePoints_.size();
  // Compared in double: 1 of 20 is exactly 0.05 there and not more.
  manyInvisible_ =
      all > 0 && static_cast<double>(invisible) / static_cast<double>(all) > kInvisibleShare;
}

// Scores every point, visible or not, with the sceneLevel left by the previous selection. A coarse
// point moved to level 3 thus gets a smaller level weight next time than one at level 2.
void TrackingPointManager::scoreAndRank(PointList& points, const KeyFrame& frame) const {
  const bool cylinder = isCylinder();
  for (const std::unique_ptr<TrackingPoint>& point : points) {
    double score = point->scoreStrength * settings_.RESPONSE_FACTOR +
                   point->scoreTrackingCount * settings_.TRACKING_COUNT_FACTOR +
                   levelWeight(frame, point->sceneLevel, settings_.LEVEL_FACTOR);
    if (!manyInvisible_ && !cylinder) {
      score += point->scoreCloseToBoundary * settings_.CLOSE_TO_BOUNDARY_FACTOR;
    }
    if (!cylinder) score += point->scoreDistribution * settings_.DISTRIBUTION_FACTOR;
    point->scoreTracking = score;
  }
  // Ties keep the order of the previous ranking, since the list itself is reordered.
  std::stable_sort(
      points.begin(), points.end(),
      [](const std::unique_ptr<TrackingPoint>& a, const std::unique_ptr<TrackingPoint>& b) {
        return a->scoreTracking > b->scoreTracking;
      });
}

std::vector<TrackingPoint*> TrackingPointManager::selectCoarsePoints(const KeyFrame& frame,
                                                                     int count) {
  std::vector<TrackingPoint*> selected;
  selectCoarsePoints(frame, count, selected);
  return selected;
}

void TrackingPointManager::selectCoarsePoints(const KeyFrame& frame, int count,
                                              std::vector<TrackingPoint*>& selected) {
  selected.clear();
  buildPointsIfDirty();
  scoreAndRank(coarsePoints_, frame);
  // Comes after the ranking, so scores are refreshed even when nothing is requested, and before
  // the cast, which would turn a negative count into a huge reservation.
  if (count <= 0) return;
  selected.reserve(static_cast<std::size_t>(count));
  // Truncated and taken from the requested count, not from the points found: 10 requested with 8
  // visible gives 6 near and 2 far, and a request for 1 gives no near point.
  const int nearCount = static_cast<int>(count * kCoarseNearShare);
  const bool cylinder = isCylinder();
  for (const std::unique_ptr<TrackingPoint>& point : coarsePoints_) {
    if (static_cast<int>(selected.size()) >= count) break;
    if (!point->isVisible) continue;
    const bool near = cylinder || static_cast<int>(selected.size()) < nearCount;
    point->sceneLevel = near ? kCoarseLevel : kCoarseFarLevel;
    selected.push_back(point.get());
  }
}

std::vector<TrackingPoint*> TrackingPointManager::selectFinePoints(const KeyFrame& frame,
                                                                   int count) {
  std::vector<TrackingPoint*> selected;
  selectFinePoints(frame, count, selected);
  return selected;
}

void TrackingPointManager::selectFinePoints(const KeyFrame& frame, int count,
                                            std::vector<TrackingPoint*>& selected) {
  selected.clear();
  buildPointsIfDirty();
  if (count > 0) selected.reserve(static_cast<std::size_t>(count));
  scoreAndRank(finePoints_, frame);
  for (const std::unique_ptr<TrackingPoint>& point : finePoints_) {
    // A count of zero or less stops here at the first point.
    if (static_cast<int>(selected.size()) >= count) break;
    if (!point->isVisible) continue;
    // Set after the ranking, so the new level affects the score only at the next selection.
    point->sceneLevel = fineLevel(*point);
    selected.push_back(point.get());
  }
}

// Maps the key point and a second point one pixel of its level away along the diagonal, and
// measures their distance in the image. At key point level 1 the offset is 1.41 in x and y, a
// length of 2; an image scale of 1 gives a span of 2 and level 2, a scale of 0.98 gives 1.96 and
// level 1.
int32_t TrackingPointManager::fineLevel(const TrackingPoint& point) const {
  const double x = point.interestPoint.coordsPixel[0];
  const double y = point.interestPoint.coordsPixel[1];
  const double step = levelStep_ * std::pow(2.0, point.interestPoint.level);
  const TooN::Vector<2, double> from = applyHomography(homography_, x, y);
  const TooN::Vector<2, double> to = applyHomography(homography_, x + step, y + step);
  return TooN::norm(to - from) < kFineLevelDistance ? 1 : 2;
}

bool TrackingPointManager::isVisibleOnCylinder(const TooN::Vector<3, float>& point) const {
  // Camera centre in target coordinates, from inverting the camera-from-target pose.
  const TooN::Vector<3, float> centre = -(pose_.get_rotation().inverse() * pose_.get_translation());
  // The normal of a cylinder around the z axis has no z part, so the height of the point does not
  // matter.
  const TooN::Vector<3, float> outward = TooN::makeVector(point[0], point[1], 0.0f);
  // A camera on the axis or a point on it has no direction: not visible (NaN compares false).
  const double cosine = static_cast<double>(centre * outward) /
                        (static_cast<double>(TooN::norm(centre)) * TooN::norm(outward));
  // The limit is about 0.174: with the camera on +x at height 0, a point 79 degrees round gives
  // 0.191 and passes, one at 81 degrees gives 0.156 and fails.
  return cosine > kCylinderVisibleCosine;
}

}  // namespace velmar
