#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/image/interest_point.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/sub_image.h"
#include "engine/recognition/dataset_base.h"
#include "engine/recognition/target_forest.h"

namespace velmar {

// Recognition settings stored with a target collection. Fields the file sets are read by the
// collection reader; the others travel with the collection at their defaults.
struct ZTCHeader {
  std::string sourcePath;  // working directory of the load, set by the loader
  std::string collectionName = "test";
  int32_t headerInt1 = 320;
  float headerFloat1 = 20.0f;
  int32_t featureKind = 4;  // 4: BRISK with `octaves` octaves; 6: the second extraction path
  int32_t maxCandidates = 5;  // candidate targets verified per frame (negative counts as 0)
  std::array<uint8_t, 2> flags1{0, 0};
  int32_t octaves = 4;
  int32_t headerInt2 = 3;
  std::array<uint8_t, 2> flags2{0, 1};
  int32_t headerInt3 = 256;
  uint8_t flag3 = 0;
  int32_t headerInt4 = 10;
  int32_t headerInt5 = 6;
  std::array<uint8_t, 2> flags4{1, 1};
  float headerFloat2 = 0.2f;
  float headerFloat3 = 0.00234f;
  std::array<uint8_t, 4> flags5{0, 0, 0, 0};
  uint8_t flag6 = 0;
  float headerFloat4 = 50.0f;
  int32_t headerInt6 = 64;
};

// One row of a collection's target table.
struct ZTCTargetRecord {
  int32_t id = -1;
  std::string name;
  std::string secondName;  // stays empty
  int32_t physicalHeight = -1;  // millimetres
  int32_t value1 = -1;
  int32_t value2 = -1;
};

// One target's key-point block: the recognition key points with one descriptor row each (in
// pixels of a width x height target image) and the tracking points. The trailing per-target
// state stays at its defaults after reading.
struct ZTCTargetModel {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<InterestPoint> keyPoints;
  std::vector<InterestPoint> trackingPoints;
  std::vector<ScaledSubImage<unsigned char>> views;
  Layer<unsigned char> descriptors;  // row i: descriptor of key point i
  uint8_t stateFlag = 0;
  std::array<std::array<uint8_t, 16>, 5> stateSlots{};
  std::array<int32_t, 2> statePair{-1, -1};
};

// An image-target collection read from a target-collection file: recognition settings, the
// target table, one key-point block and one encoded image per target (matched by position)
// and the descriptor forest whose sets are the targets. Filled by readTargetCollection on the
// loading thread; afterwards read by the recogniser and the trackers.
class ZTC : public DatasetBase {
 public:
  static constexpr int32_t kForestWords = 16;
  static constexpr int32_t kForestTrees = 16;

  ZTC();

  bool isLoaded() const override { return headerRead && targetsRead; }
  int32_t version() const override { return majorVersion * 10 + minorVersion; }
  int64_t size() const override;
  // Nothing unless loaded with at least one target; a target without a block or an image
  // gets the record's defaults for what is missing.
  void collectTargetInfos(DatasetDescription& description) const override;
  std::vector<std::string> targetNames() const override;
  int32_t kind() const override { return kImageTargetKind; }

  // The record of the target named `name`: physical height from its row, width and height
  // from its key-point block (the last row of that name wins); the name stays empty.
  TargetInfo getInfo(const std::string& name) const;

  // Stores a header: clears the target table and the key-point blocks, marks the header
  // read and the targets not read.
  void setHeader(const ZTCHeader& newHeader);

  ZTCHeader header;
  bool headerRead = false;
  bool targetsRead = false;
  std::shared_ptr<RandomForestZTMT> forest;
  std::vector<ZTCTargetRecord> targets;
  std::vector<ZTCTargetModel> models;
  std::vector<std::vector<unsigned char>> images;
  std::string extraName;  // no operation sets it
  int32_t majorVersion = 0;
  int32_t minorVersion = 0;
};

}  // namespace velmar
