/*
 * Turns target images into a trained classification. Both load functions drop the earlier targets
 * and forest, read models from a file or stream and pass them to buildClassification(). For each
 * model that detects two sets of points: described ones for the forests, kept in the target entry,
 * and tracking points, stored in the model's own data. Cylinder targets also get their points bent
 * from the flat image onto the cylinder. Each target trains a forest of its own, and the shared
 * forest is trained once at the end on all targets kept.
 */
#include "engine/recognition/target_classification.h"

#include <algorithm>
#include <cmath>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/feature_extraction.h"
#include "engine/foundation/compute/level.h"
#include "engine/recognition/target_image_reader.h"

namespace velmar {

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kHalfPi = 1.5707964f;

// The tracking detector's level template; its quotas are recomputed per level.
NulvexLevelParameters trackingLevelTemplate() {
  NulvexLevelParameters parameters;
  parameters.validationThreshold = 400.0;
  parameters.responseThreshold = 14.0;
  parameters.radius = 3;
  parameters.minDistance = 3.8;
  parameters.gridSize = 8;
  parameters.cellQuota = 0;
  parameters.cellCapacity = INT32_MAX;
  parameters.maxPoints = INT32_MAX;
  return parameters;
}

// Offsets that centre a width x height target whose longer side spans 1.
struct TargetFrame {
  float scale = 1.0f;  // max(width, height)
  float t = 0.5f;
  float u = 0.5f;
};

// The offsets are half of each side after division by the longer one. A 640 x 480 target gets
// scale 640, t 0.5 and u 0.375, so x runs from -0.5 to 0.5 and y from -0.375 to 0.375. A square
// takes the else branch and keeps 0.5 for both.
TargetFrame targetFrame(int32_t width, int32_t height) {
  TargetFrame frame;
  frame.scale = static_cast<float>(std::max(width, height));
  if (height < width) {
    frame.u = 0.5f * static_cast<float>(height) / static_cast<float>(width);
  } else {
    frame.t = 0.5f * static_cast<float>(width) / static_cast<float>(height);
  }
  return frame;
}

// Takes x as arc length, so a full circumference is one turn and x = 0 lies at a quarter turn, on
// the positive second axis. With circumference 2 and x = 0.5 the angle is pi, which gives about
// (-0.318, 0). The centred y is turned upside down: the bottom edge (y = u) gets height 0 and the
// top edge (y = -u) gets 2u. The circumference must not be 0, as it is a divisor.
std::array<float, 4> cylinderPoint(float x, float y, float circumference, float u) {
  const float radius = circumference / kTwoPi;
  const float angle = kTwoPi / circumference * x + kHalfPi;
  return {radius * std::cos(angle), radius * std::sin(angle), u - y, 0.0f};
}

}  // namespace

ZTMTClassification::ZTMTClassification()
    : forest(std::make_shared<RandomForestZTMT_HE>(kForestWords, kForestTrees)) {}

void ZTMTClassification::collectTargetInfos(DatasetDescription& description) const {
  description.count = size();
  // Infos are appended to whatever the description already lists, whereas the count is
  // overwritten.
  for (const ZTMTTarget& target : targets) description.targets.push_back(target.model->info);
}

std::vector<std::string> ZTMTClassification::targetNames() const {
  std::vector<std::string> names;
  for (const ZTMTTarget& target : targets) names.push_back(target.model->info.name);
  return names;
}

KeypointDetectorSettings ZTMTClassification::trackingDetectorSettings(bool cylinder) const {
  KeypointDetectorSettings settings;
  settings.levelCount = kTrackingLevels;
  // Cylinders get a fixed budget that KPTS_FACTOR does not affect; for flat targets the scaled
  // product is cut to a whole number, not rounded.
  settings.pointBudget =
      cylinder ? kCylinderTrackingPoints
               : static_cast<int32_t>(static_cast<float>(configuration.MAX_TRK_POINTS) *
                                      configuration.KPTS_FACTOR);
  NulvexLevelParameters levelTemplate = trackingLevelTemplate();
  settings.addPyramidLevelScales(levelTemplate);
  return settings;
}

bool ZTMTClassification::loadFromFile(const std::string& path, int allowCylinders) {
  targets.clear();
  // The classification forest trains on the targets it does not hold yet, so it starts anew.
  forest = std::make_shared<RandomForestZTMT_HE>(kForestWords, kForestTrees);
  std::vector<Model2d> models;
  const bool read = isZipArchive(path) ? readZipArchive(path, models) : readImageFile(path, models);
  // A failed read leaves the classification empty, since the old targets are already gone by then.
  return read && buildClassification(models, allowCylinders);
}

bool ZTMTClassification::loadFromImageSource(const TargetImageSource& source) {
  targets.clear();
  forest = std::make_shared<RandomForestZTMT_HE>(kForestWords, kForestTrees);
  std::vector<Model2d> models;
  if (source.stream == nullptr || !readImageStream(*source.stream, models)) return false;
  // front() relies on the reader delivering at least one model whenever it returns true. An empty
  // name or a height of -1 keeps what the reader has set.
  if (!source.name.empty()) models.front()->info.name = source.name;
  if (source.physicalHeight != -1) models.front()->info.physicalHeight = source.physicalHeight;
  return buildClassification(models, 1);
}

bool ZTMTClassification::buildClassification(const std::vector<Model2d>& models,
                                             int allowCylinders) {
  // At least one level is kept even when the configuration says 0, so levels and radii are never
  // empty.
  const std::size_t levelCount = static_cast<std::size_t>(std::max(configuration.NUM_LEVELS, 1));
  for (const Model2d& model : models) {
    Model2dData& data = *model;
    const bool cylinder = data.info.isCylinder == 1;
    // This ends the loop instead of skipping one model: targets before the first cylinder stay and
    // are trained, and the models after it are not looked at.
    if (cylinder && allowCylinders == 0) break;

    ZTMTTarget entry;
    entry.model = model;
    const int budget = static_cast<int>(
        static_cast<float>(cylinder ? configuration.MAX_KPS_CYLINDER : configuration.MAX_KPS) *
        configuration.KPTS_FACTOR);
    std::vector<Level> levels(levelCount);
    for (std::size_t level = 1; level < levelCount; ++level) levels[level].subSampling = 3;
    std::vector<int> radii(levelCount, kTargetSuppressionRadius);
    Layer<unsigned char> image = data.image;
    cmp::detectTargetInterestPoints(cylinder, image, levels, entry.keyPoints, entry.descriptors,
                                    radii, budget, nullptr, nullptr, cmp::ComputeEngine::kRunAll);

    // The detector is built with default settings; those that matter depend on the target and are
    // passed to detect() below.
    NulvexKeypointDetector detector{KeypointDetectorSettings{}};
    const KeypointDetectorSettings settings = trackingDetectorSettings(cylinder);
    Image<unsigned char> detectionImage;
    detectionImage.assign(data.image.width, data.image.height, data.image.data,
                          data.image.stride * data.image.channels, BufferType::Grey);
    std::vector<InterestPoint> detected;
    detector.detect(detectionImage, detected, &settings, true);

    const TargetFrame frame = targetFrame(data.info.width, data.info.height);
    // Both lists are refilled in step, so the same index means the same point in each.
    data.keyPoints.clear();
    data.points.clear();
    for (const InterestPoint& point : detected) {
      InterestPoint keyPoint;
      // In a 640 x 480 image, pixel (320, 240) becomes (0, 0) and pixel (0, 0) becomes (-0.5,
      // -0.375).
      keyPoint.coordsNormed = {point.coordsPixel[0] / frame.scale - frame.t,
                               point.coordsPixel[1] / frame.scale - frame.u};
      keyPoint.coordsPixel = point.coordsPixel;
      keyPoint.level = point.level;
      keyPoint.size = point.size;
      keyPoint.angle = point.angle;
      keyPoint.response = point.response;
      keyPoint.responses = {};
      keyPoint.class_id = -1;
      data.keyPoints.push_back(keyPoint);
      data.points.push_back({keyPoint.coordsNormed[0], keyPoint.coordsNormed[1], 1.0f, 0.0f});
    }

    if (cylinder) {
      const auto base = static_cast<float>(data.info.baseCircumference);
      // The entry's key points are still read in pixels and must be normalised here, while
      // data.points already holds normalised values and is converted in place. data.keyPoints
      // keeps its flat coordinates.
      for (const InterestPoint& point : entry.keyPoints) {
        entry.cylinderPoints.push_back(
            cylinderPoint(point.coordsPixel[0] / frame.scale - frame.t,
                          point.coordsPixel[1] / frame.scale - frame.u, base, frame.u));
      }
      for (std::array<float, 4>& point : data.points) {
        point = cylinderPoint(point[0], point[1], base, frame.u);
      }
    }

    entry.forest = std::make_shared<RandomForestZTMT_HE>(kForestWords, kForestTrees);
    // Training takes the whole entry, so it comes after the points are filled in and before the
    // entry is moved away.
    entry.forest->trainTarget(entry);
    targets.push_back(std::move(entry));
  }
  // The shared forest needs the complete list, hence one call after the loop. With no target kept,
  // training is skipped and the load reports false.
  if (!targets.empty()) forest->trainTargets(targets);
  return !targets.empty();
}

}  // namespace velmar
