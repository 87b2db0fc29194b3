/*
 * Answers queries on a target collection by pairing its target, model and image lists by position.
 * Queries give empty or default results until setHeader has run and the reader has then set
 * targetsRead.
 */
#include "engine/recognition/target_collection.h"

namespace velmar {

ZTC::ZTC() : forest(std::make_shared<RandomForestZTMT>(kForestWords, kForestTrees)) {}

int64_t ZTC::size() const { return isLoaded() ? static_cast<int64_t>(targets.size()) : 0; }

void ZTC::collectTargetInfos(DatasetDescription& description) const {
  if (!isLoaded() || targets.empty()) return;
  description.count = static_cast<int64_t>(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    TargetInfo info;
    if (i < models.size()) {
      info.width = models[i].width;
      info.height = models[i].height;
    }
    info.physicalHeight = targets[i].physicalHeight;
    info.name = targets[i].name;
    // The reader checks that models match targets in number but not images, so this list can be
    // shorter.
    if (i < images.size()) info.imageData = images[i];
    description.targets.push_back(std::move(info));
  }
}

std::vector<std::string> ZTC::targetNames() const {
  std::vector<std::string> names;
  const int64_t count = size();
  for (int64_t i = 0; i < count; ++i) names.push_back(targets[static_cast<std::size_t>(i)].name);
  return names;
}

TargetInfo ZTC::getInfo(const std::string& name) const {
  TargetInfo info;
  if (!isLoaded()) return info;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (targets[i].name != name) continue;
    info.physicalHeight = targets[i].physicalHeight;
    if (i < models.size()) {
      info.width = models[i].width;
      info.height = models[i].height;
    }
  }
  return info;
}

void ZTC::setHeader(const ZTCHeader& newHeader) {
  header = newHeader;
  targets.clear();
  models.clear();
  headerRead = true;
  // Makes isLoaded false again until the reader has checked the new content. Images and forest are
  // left untouched here; the reader resets them itself.
  targetsRead = false;
}

}  // namespace velmar
