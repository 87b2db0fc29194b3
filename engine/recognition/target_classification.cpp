#include "engine/recognition/target_classification.h"

namespace velmar {

ZTMTClassification::ZTMTClassification()
    : forest(std::make_shared<RandomForestZTMT_HE>(kForestWords, kForestTrees)) {}

void ZTMTClassification::collectTargetInfos(DatasetDescription& description) const {
  description.count = size();
  for (const ZTMTTarget& target : targets) description.targets.push_back(target.model->info);
}

std::vector<std::string> ZTMTClassification::targetNames() const {
  std::vector<std::string> names;
  for (const ZTMTTarget& target : targets) names.push_back(target.model->info.name);
  return names;
}

}  // namespace velmar
