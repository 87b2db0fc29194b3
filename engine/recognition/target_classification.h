#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "engine/configuration/image_recognition_configuration.h"
#include "engine/features/nulvex_keypoint_detector.h"
#include "engine/foundation/image/interest_point.h"
#include "engine/foundation/image/layer.h"
#include "engine/recognition/dataset_base.h"
#include "engine/recognition/model2d.h"
#include "engine/recognition/target_forest.h"

namespace velmar {

// One entry of a target classification: its classification key points with one descriptor
// row each, the cylinder points (empty for a planar target), a forest over this target alone
// and the target's 2D model.
struct ZTMTTarget {
  std::vector<InterestPoint> keyPoints;
  Layer<unsigned char> descriptors;
  std::vector<std::array<float, 4>> cylinderPoints;
  std::shared_ptr<RandomForestZTMT_HE> forest;
  Model2d model;
};

// Encoded target image handed over by the engine plugin: the stream is read from its
// position to its end; a non-empty name and a physical height other than -1 replace the
// model's.
struct TargetImageSource {
  std::istream* stream = nullptr;
  std::string name;
  int32_t physicalHeight = -1;
};

// A target classification built from target images: the entries and one forest over all of
// them. Keeps the image-recognition configuration current at its construction for building.
// Loaded on the loader's thread, then only read.
class ZTMTClassification : public DatasetBase {
 public:
  static constexpr int32_t kVersion = 60;
  static constexpr int32_t kForestWords = 8;
  static constexpr int32_t kForestTrees = 4;
  static constexpr int32_t kCylinderTrackingPoints = 512;
  static constexpr int32_t kTrackingLevels = 4;
  static constexpr int32_t kTargetSuppressionRadius = 4;

  ZTMTClassification();

  // Replaces the targets with those of a zip archive of target images (when the path opens
  // as one) or of a single JPEG/PNG file, then builds them. False when nothing was read or
  // built.
  bool loadFromFile(const std::string& path, int allowCylinders);
  // Replaces the targets with the one target of the source, cylinders allowed.
  bool loadFromImageSource(const TargetImageSource& source);
  // Appends one entry per model, in order, up to the first cylinder when cylinders are not
  // allowed: classification key points and descriptors, the model's own tracking key points
  // (normalised so that the longer side spans 1, centred), cylinder points and a forest per
  // entry; then trains the classification's forest on the new entries. True when the
  // classification holds a target.
  bool buildClassification(const std::vector<Model2d>& models, int allowCylinders);

  // Detector settings of a model's tracking key points: 4 levels sharing 512 points for a
  // cylinder, else MAX_TRK_POINTS x KPTS_FACTOR, from the level template {400, 14, 3, 3.8,
  // cells 8}.
  KeypointDetectorSettings trackingDetectorSettings(bool cylinder) const;

  bool isLoaded() const override { return !targets.empty(); }
  int32_t version() const override { return kVersion; }
  int64_t size() const override { return static_cast<int64_t>(targets.size()); }
  void collectTargetInfos(DatasetDescription& description) const override;
  std::vector<std::string> targetNames() const override;
  int32_t kind() const override { return kImageTargetKind; }

  std::vector<ZTMTTarget> targets;
  std::shared_ptr<RandomForestZTMT_HE> forest;
  ImageRecognitionConfiguration configuration;
};

}  // namespace velmar
