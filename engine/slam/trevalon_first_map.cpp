/*
 * Builds the first map from an initialization result, in one of three ways: by adopting a map that
 * is already loaded, by casting one key frame's features onto a plane, or by taking over the
 * points of two matched views. The last two empty the map first. Each way fixes the first key
 * frame, stores thumbnail and version, updates the scales and the map summary, and trains the
 * descriptor forest as its last step, when the set of points is final. Changes to the map are made
 * under a MapWriter, mostly in short scopes, so that the calls between them run without it.
 */
#include <TooN/se3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/initialization/initialization_pose.h"
#include "engine/initialization/plane_fit.h"
#include "engine/initialization/two_view_points.h"
#include "engine/map/map_guards.h"
#include "engine/slam/trevalon.h"
#include "engine/tracking/tracker_base.h"

namespace velmar {

namespace {

constexpr int kMapVersion = 80;
constexpr int kForestTrees = 4;
// The forest is shared by every owner, so its training is not tied to this mapper's tasks.
constexpr int kForestOwner = -1;

// Drops the pyramid images of a key frame; the features and descriptors stay.
void releaseLevelImages(const KeyFrame& keyFrame) {
  if (keyFrame.get() == nullptr) return;
  // At most the first four levels are touched, fewer when the pyramid is smaller.
  const std::size_t count = std::min<std::size_t>(4, keyFrame->levels.size());
  for (std::size_t i = 0; i < count; ++i) {
    Layer<unsigned char>& image = keyFrame.level(i).im;
    // An image that is already empty and grey is left as it is.
    if (image.width != 0 || image.height != 0 || image.bufferType != BufferType::Grey) {
      image = Layer<unsigned char>(0, 0, nullptr, BufferType::Grey);
    }
  }
}

void writeThumbnail(const MapWriter& writer, const InitResult& init) {
  // The writer gets a copy, so the result keeps its own image.
  writer.setThumbnail(std::vector<unsigned char>(init.keyFrameImage));
  writer.setMapVersion(kMapVersion);
  writer.setUseUnifiedCoordSystem(true);
}

// Row `row` of a key frame's descriptor table, `length` bytes; empty when the row is absent.
std::vector<unsigned char> descriptorRow(const KeyFrame& keyFrame, int row, int length) {
  const Layer<unsigned char>& table = keyFrame->descriptors;
  // A length above the table's width is refused too, since the copy would run past the row.
  if (row < 0 || row >= table.height || length <= 0 || length > table.width) return {};
  const unsigned char* bytes = table.row(row);
  return std::vector<unsigned char>(bytes, bytes + length);
}

bool finite(const TooN::Vector<3, float>& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

}  // namespace

// Fits the plane to the positions of the whole map, bad points included, and returns a reference
// to the caller's own argument.
TooN::SE3<float>& Trevalon::dominantPlaneTransform(TooN::SE3<float>& transform,
                                                   const MapReader& reader) const {
  std::vector<TooN::Vector<3, float>> positions;
  positions.reserve(reader.mapPoints().size());
  for (const MapPoint& point : reader.mapPoints()) positions.push_back(point.worldPos());
  transform = fitDominantPlane(positions);
  return transform;
}

void Trevalon::initializeMap(InitResult& init) {
  // Has to be decided before the reset, which would empty the very map that is to be adopted.
  if (init.mode == kInitGenericAfterCancel) {
    adoptLoadedMap(init);
    return;
  }
  reset();
  if (init.mode == kInitTwoView) {
    initializeFromTwoViews(init);
  } else {
    // Any other mode ends up here, including values without a name.
    initializeFromPlane(init);
  }
}

// Keeps the loaded points and key frames and takes the first and latest key frame from the result.
// The map is marked initialized at once, so local adjustment does not choose its fixed key frames
// anew.
void Trevalon::adoptLoadedMap(InitResult& init) {
  {
    MapWriter writer(*map);
    for (const KeyFrame& keyFrame : writer.keyFrames()) releaseLevelImages(keyFrame);
  }
  {
    MapWriter writer(*map);
    init.firstKeyFrame.setFixed(true);
  }
  firstKeyFrame = init.firstKeyFrame;
  {
    MapWriter writer(*map);
    writeThumbnail(writer, init);
  }
  latestKeyFrame = init.secondKeyFrame;
  {
    MapWriter writer(*map);
    writer.setEnabled(true);
    writer.updateScales();
  }
  initialized = true;
  updateMapInfo();
  MapWriter writer(*map);
  writer.buildForest(writer.mapPoints(), kForestTrees, kForestOwner);
}

// Gives each feature a position where its viewing ray meets a plane of constant world z. The
// mapper is not marked initialized here: these depths rest on an assumed plane, and later
// adjustments have to confirm them.
void Trevalon::initializeFromPlane(InitResult& init) {
  const KeyFrame& keyFrame = init.firstKeyFrame;
  std::vector<MapPoint> newPoints;
  std::vector<Observation> observations;
  {
    MapReader reader(*map);
    {
      MapWriter writer(*map);
      keyFrame.setFixed(true);
    }
    firstKeyFrame = keyFrame;
    const TooN::SO3<float>& rotation = init.pose.get_rotation();
    const TooN::Vector<3, float>& translation = init.pose.get_translation();
    // The pose maps world to camera, so this is the world's z axis, the plane's normal, in camera
    // coordinates.
    const TooN::Vector<3, float> normal = rotation * TooN::makeVector(0.0f, 0.0f, 1.0f);
    const float planeZ = init.mode == kInitExtendedImageTarget ? 1.0f : 0.0f;
    // A point of the plane in camera coordinates. With no rotation, a translation of (0, 0, 3) and
    // planeZ 1 it is (0, 0, 4).
    const TooN::Vector<3, float> onPlane =
        rotation * TooN::makeVector(0.0f, 0.0f, planeZ) + translation;
    const TooN::SE3<float> worldFromCamera = init.pose.inverse();
    const CameraModel_<float>& camera = keyFrame->cameraModel;
    const std::size_t count = keyFrame->features.size();
    for (std::size_t i = 0; i < count; ++i) {
      const InterestPoint& feature = keyFrame->features[i];
      float x = 0.0f;
      float y = 0.0f;
      camera.unproject(feature.coordsPixel[0], feature.coordsPixel[1], x, y);
      TooN::Vector<3, float> inCamera;
      // Rays without a usable intersection give no point; the key frame is still added.
      if (!planeStartPoint(normal, onPlane, x, y, inCamera)) continue;
      const TooN::Vector<3, float> world = worldFromCamera * inCamera;
      if (!finite(world)) continue;
      const Measurement measurement = featureMeasurement(keyFrame, static_cast<int>(i));
      MapPoint point;
      point.setSourceLevelAndResponse(feature.level, static_cast<float>(feature.response));
      point.setWorldPos(world);
      point.setDescriptor(measurement.desc.data(), static_cast<float>(feature.angle),
                          static_cast<int>(measurement.desc.size()));
      // Puts the point into the second pass of the local adjustment, where key frames stay fixed.
      point->isInitialized = false;
      recentPoints.insert(point);
      newPoints.push_back(point);
      observations.emplace_back(keyFrame, point, measurement);
    }
    MapWriter writer(*map);
    writeThumbnail(writer, init);
    // Points and key frame enter the map before the observations that link them.
    writer.addMapPoints(newPoints);
    writer.addKeyFrame(keyFrame);
    writer.addObservations(observations);
    writer.updateScales();
  }
  updateMapInfo();
  MapWriter writer(*map);
  writer.buildForest(writer.mapPoints(), kForestTrees, kForestOwner);
}

// Turns each accepted correspondence into one point with two observations, then scales, adjusts
// and aligns the map in that order. Scaling and alignment happen only with flagA; without it the
// frame of the input poses is kept.
void Trevalon::initializeFromTwoViews(InitResult& init) {
  const KeyFrame& first = init.firstKeyFrame;
  const KeyFrame& second = init.secondKeyFrame;
  {
    MapWriter writer(*map);
    releaseLevelImages(first);
    releaseLevelImages(second);
    first.setFixed(true);
  }
  firstKeyFrame = first;
  // The first key frame's descriptor width serves for both tables; if the second table is
  // narrower, its rows come back empty and the records are skipped.
  const int length = first->descriptors.width;

  std::vector<MapPoint> newPoints;
  std::vector<Observation> observations;
  for (const InitPoint& record : init.points) {
    if (!record.matched || !record.inlier) continue;
    std::vector<unsigned char> firstDescriptor = descriptorRow(first, record.refIndex, length);
    std::vector<unsigned char> secondDescriptor = descriptorRow(second, record.curIndex, length);
    // A correspondence naming rows its key frames lack cannot be observed; leave it out.
    if (firstDescriptor.empty() || secondDescriptor.empty() || !finite(record.point)) continue;
    MapPoint point;
    // The point carries the level of the match, while each measurement below carries the level of
    // its own view.
    point.setSourceLevelAndResponse(record.matchLevel, static_cast<float>(record.curResponse));
    point.setWorldPos(record.point);
    point.setDescriptor(record.descriptor.data(), record.curAngle,
                        static_cast<int>(record.descriptor.size()));

    Measurement reference;
    reference.level = record.refLevel;
    reference.rootPos = TooN::makeVector(static_cast<float>(record.refPixel.x),
                                         static_cast<float>(record.refPixel.y));
    reference.desc = std::move(firstDescriptor);
    // The reference view keeps the orientation of its own feature.
    const std::size_t refIndex = static_cast<std::size_t>(record.refIndex);
    // The index was checked against the descriptor table, not the feature list, so a shorter list
    // falls back to the match's angle.
    reference.orientation = refIndex < first->features.size()
                                ? static_cast<float>(first->features[refIndex].angle)
                                : record.curAngle;
    Measurement current;
    current.level = record.curLevel;
    current.rootPos = TooN::makeVector(static_cast<float>(record.curPixel.x),
                                       static_cast<float>(record.curPixel.y));
    current.desc = std::move(secondDescriptor);
    current.orientation = record.curAngle;

    newPoints.push_back(point);
    observations.emplace_back(first, point, reference);
    observations.emplace_back(second, point, current);
    recentPoints.insert(point);
  }
  // Needed before the writer scope below, which reads the second key frame's median depth.
  first.computeSceneDepth(observations);
  second.computeSceneDepth(observations);
  {
    MapWriter writer(*map);
    writeThumbnail(writer, init);
    writer.addMapPoints(newPoints);
    writer.addKeyFrame(first);
    writer.addKeyFrame(second);
    writer.addObservations(observations);
    const float median = second->sceneDepthMedian;
    // Brings the median depth of the second view to 1: a median of 4 scales the map by 0.25. A
    // median that is zero, negative or not finite leaves the scale alone.
    if (init.flagA && std::isfinite(median) && median > 0.0f) writer.scale(1.0 / median);
  }
  for (const MapPoint& point : newPoints) {
    std::vector<std::vector<unsigned char>> descriptors;
    MapReader reader(*map);
    for (const auto& [keyFrame, measurement] : reader.observationsOfPoint(point)) {
      descriptors.push_back(measurement.desc);
    }
    MapWriter writer(*map);
    // The descriptor set from the match is replaced by one chosen from those of the point's
    // observations.
    point.setMedoidDescriptor(descriptors);
  }
  latestKeyFrame = second;

  // The whole-map adjustment with its follow-up run here, on this thread.
  bool changed = false;
  {
    MapReader reader(*map);
    changed = bundleAdjuster.bundleAdjustGlobal(*map);
    // Without this mark handleBadPoints would return before removing points or refreshing the
    // summary.
    if (changed) reader.setPointsChanged();
  }
  if (changed) {
    handleBadPoints();
  } else {
    updateMapInfo();
  }

  // Computed after the adjustment and the removal of bad points, so the plane is fitted to the
  // refined positions.
  TooN::SE3<float> alignment;
  if (init.flagA) {
    MapReader reader(*map);
    dominantPlaneTransform(alignment, reader);
  }
  {
    MapWriter writer(*map);
    if (init.flagA) writer.transform(alignment);
    writer.setEnabled(true);
    writer.updateScales();
  }
  initialized = true;
  updateMapInfo();
  MapWriter writer(*map);
  // Trained again even if handleBadPoints already did so, because that happens only when bad
  // points were found.
  writer.buildForest(writer.mapPoints(), kForestTrees, kForestOwner);
}

}  // namespace velmar
