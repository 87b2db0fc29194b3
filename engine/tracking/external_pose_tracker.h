#pragma once

#include <TooN/se3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/map/key_frame.h"
#include "engine/map/map.h"
#include "engine/tracking/external_pose_mapper.h"
#include "engine/tracking/tracker_base.h"

namespace velmar {

// Follows the camera when every frame brings its pose from the platform (a head-mounted
// device's own tracking, say): adopts that pose as its result and lets its mapper grow a map
// from the frames' key frames. Kind kExternalPoseTracker; made and started by the tracker
// factory when an external-pose initialisation finishes; update thread only.
class ExtPoseTracker : public TrackerBase {
 public:
  // Frames whose key frames all hold at most this many interest points are not mapped.
  static constexpr std::size_t kMinMappingInterestPoints = 25;

  // `map` (the collection's current map) outlives the tracker; `mapper` may be null, then
  // the tracker only reports the frames' poses.
  ExtPoseTracker(int32_t datasetId, Map* map, int32_t trackerNumber,
                 std::unique_ptr<ExternalPoseMapper> mapper);
  ~ExtPoseTracker() override;

  // Takes the pose of the second key frame for modes kInitGenericAfterCancel and
  // kInitTwoView, of the first otherwise; the camera argument is not used.
  void start(const CameraModel_<float>& camera, const InitResult& init) override;
  bool processFrame(const MultiFrame& frame) override;
  void reset() override;
  void writeStatistics(InternalStats::StatsCollection& statistics) override;
  TrackingResult* result() override { return &result_; }
  void setInitializationPose(const float*) override {}
  // Nothing: the tracker ends only when the manager drops it.
  void stop() override {}
  bool isTracking() override { return tracking; }
  void setMapInfoCallback(std::function<void(CachedMapInfo&)> callback) override;
  std::array<int32_t, 4> boundingBox() override { return {0, 0, 0, 0}; }
  void pointCloud(std::vector<PointXYZ>& points) override;

  // The mapper's scale values; unchanged without a mapper.
  void copyMapperState(MapScales& state);
  const TooN::SE3<float>& pose() const { return pose_; }
  const std::string& mapName() const { return mapName_; }
  int32_t number() const { return number_; }

 private:
  void refreshResult();

  TrackingResult result_;
  Map* map_;
  std::unique_ptr<ExternalPoseMapper> mapper_;
  TooN::SE3<float> pose_;               // camera pose of the latest frame
  KeyFrame currentKeyFrame_;            // of the latest processed frame
  std::string mapName_;                 // the map's name, "instant" when it has none
  std::vector<KeyFrame> mappingBatch_;  // reused each frame
  int32_t number_;
};

}  // namespace velmar
