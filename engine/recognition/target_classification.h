#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/configuration/image_recognition_configuration.h"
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

// A target classification built from target images: the entries and one forest over all of
// them. Keeps the image-recognition configuration current at its construction for building.
class ZTMTClassification : public DatasetBase {
 public:
  static constexpr int32_t kVersion = 60;
  static constexpr int32_t kForestWords = 8;
  static constexpr int32_t kForestTrees = 4;

  ZTMTClassification();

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
