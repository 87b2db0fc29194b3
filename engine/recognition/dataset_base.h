#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/recognition/target_info.h"

namespace velmar {

// Output of DatasetBase::collectTargetInfos: one record per target; `version` only for map
// collections.
struct DatasetDescription {
  int64_t count = 0;
  std::vector<TargetInfo> targets;
  int32_t version = 0;
};

// A loaded set of targets that a command can activate: an image-target collection read from
// a file, a classification built from target images, or a collection of maps. Held by
// std::shared_ptr<DatasetBase>; users find the concrete kind by dynamic down-cast.
class DatasetBase {
 public:
  static constexpr int32_t kImageTargetKind = 15;
  static constexpr int32_t kMapCollectionKind = 11;

  virtual ~DatasetBase() = default;

  virtual bool isLoaded() const = 0;
  virtual int32_t version() const = 0;
  virtual int64_t size() const = 0;
  // Appends one TargetInfo per target and sets the count.
  virtual void collectTargetInfos(DatasetDescription& description) const = 0;
  virtual std::vector<std::string> targetNames() const = 0;
  virtual int32_t kind() const = 0;

  // Most targets tracked at the same time; set by the max-number-of-targets command and read
  // by the recogniser from the update and recognition threads.
  int32_t targetLimit = 1;
};

}  // namespace velmar
