#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "engine/map/map.h"
#include "engine/slam/ep_trevalon.h"
#include "engine/slam/sliding_window.h"
#include "engine/tracking/external_pose_mapper.h"
#include "engine/tracking/tracker_factory.h"

namespace velmar {

// The external-pose tracker's mapper as the tracker sees it: one EPTrevalon with the key-frame
// window it is given, behind the tracker's mapper interface. Made by the tracker factory's
// hook; called from the tracker's thread.
class ExternalPoseMapping : public ExternalPoseMapper {
 public:
  // `map` outlives the mapping; `ownerId` (the tracker's number) tags its pool tasks.
  ExternalPoseMapping(Map* map, bool synchronous, int ownerId);
  ~ExternalPoseMapping() override;

  void setEnabled(bool enabled) override { mapper_->setReady(enabled); }
  void start(const InitResult& init) override { mapper_->start(init); }
  void reset() override { mapper_->reset(); }
  bool readyForKeyFrame() override { return EPTrevalon::isReadyForKeyFrames(); }
  void addKeyFrames(const std::vector<KeyFrame>& keyFrames) override {
    mapper_->addKeyFrames(keyFrames);
  }
  void writeStatus(InternalStats::StatsCollection& statistics) override {
    mapper_->writeStatistics(statistics);
  }
  void copyState(MapScales& state) override { mapper_->copyScales(state); }
  void copyMapInfo(CachedMapInfo& destination) { mapper_->copyMapInfo(destination); }
  void pointCloud(std::vector<PointXYZ>& points) override { mapper_->pointCloud(points); }
  void setMapInfoCallback(std::function<void(CachedMapInfo&)> callback) override {
    mapper_->setMapInfoCallback(std::move(callback));
  }

  EPTrevalon& mapper() { return *mapper_; }

 private:
  std::unique_ptr<SlidingWindow> window_;
  std::unique_ptr<EPTrevalon> mapper_;  // declared last: goes first, its tasks before the window
};

// Makes the factory build an ExternalPoseMapping (map, synchronous, tracker number as owner id)
// for every external-pose tracker it creates.
void installExternalPoseMapperHook(TrackerFactory& factory);

}  // namespace velmar
