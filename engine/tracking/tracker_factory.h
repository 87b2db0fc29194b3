#pragma once

#include <TooN/se3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/frame/multi_frame.h"
#include "engine/frame/service_settings.h"
#include "engine/map/map.h"
#include "engine/recognition/dataset_base.h"
#include "engine/recognition/map_collection.h"
#include "engine/recognition/map_localizer.h"
#include "engine/recognition/map_manager.h"
#include "engine/recognition/model2d.h"
#include "engine/tracking/external_pose_mapper.h"
#include "engine/tracking/initializer.h"
#include "engine/tracking/patch_tracker.h"
#include "engine/tracking/reconstruction_feed.h"
#include "engine/tracking/slam_tracker_base.h"
#include "engine/tracking/tracker_base.h"

namespace velmar {

// What a SLAM descriptor tracker is built from.
struct SlamTrackerRequest {
  int32_t kind = kSlamDescriptorTracker;  // or kSlamTrackerAfterInitialization
  int32_t datasetId = 0;
  Map* map = nullptr;
  bool synchronous = false;
  bool extended = false;
  bool lowPower = false;
  int32_t mode = 0;  // the dataset's tracking mode
  int32_t number = 0;
  bool highResolution = false;
};

// What a hybrid (model-based) tracker is built from.
struct HybridTrackerRequest {
  int32_t datasetId = 0;
  Map* map = nullptr;
  bool synchronous = false;
  int32_t number = 0;
  bool extended = false;
};

// Builds, names and numbers the engine's trackers: patch trackers for recognised image
// targets, SLAM or hybrid trackers for recognised maps, and the follow-on tracker of a map
// initialisation. Trackers of later subsystems come from hooks that their code installs; a
// request without its hook is logged and makes nothing. A member of the tracker manager;
// the recognition thread and the update thread both create trackers, hence the atomic counter.
class TrackerFactory {
 public:
  using DatasetEntry = std::pair<long, std::shared_ptr<DatasetBase>>;
  // (dataset id, tracker number, target model, current pose): a patch tracker asks for its
  // target to be continued by extended tracking.
  using ExtendedTrackingCallback = PatchTracker::ExtendedTrackingCallback;
  using SlamTrackerHook =
      std::function<std::shared_ptr<SlamTrackerBase>(const SlamTrackerRequest&)>;
  using HybridTrackerHook =
      std::function<std::shared_ptr<TrackerBase>(const HybridTrackerRequest&)>;
  // (map, synchronous, tracker number) -> the external-pose tracker's mapper.
  using ExternalPoseMapperHook =
      std::function<std::unique_ptr<ExternalPoseMapper>(Map*, bool, int32_t)>;

  // Key-frame images at least this large are encoded at a third of their size, those at
  // least kHalfSizeWidth x kHalfSizeHeight at half; smaller ones as they are.
  static constexpr int32_t kThirdSizeWidth = 1281;
  static constexpr int32_t kThirdSizeHeight = 961;
  static constexpr int32_t kHalfSizeWidth = 641;
  static constexpr int32_t kHalfSizeHeight = 481;

  // The settings a tracker is built with. The recognition thread passes a copy taken under
  // the manager's lock, as the service's commands change the settings on the update thread.
  struct Flags {
    bool lowPower = false;
    bool synchronous = false;
    bool highResolution = false;
  };

  TrackerFactory(ServiceSettings& settings, std::shared_ptr<MapManager>& mapManager,
                 std::shared_ptr<ReconstructionFeed>& reconstruction)
      : settings(settings), mapManager(mapManager), reconstruction(reconstruction) {}

  // Recognition thread (update thread when synchronous). Not started; the callback reaches
  // the tracker only when its target is extended.
  std::shared_ptr<PatchTracker> createPatchTracker(const DatasetEntry& entry, const Model2d& model,
                                                   const ExtendedTrackingCallback& callback,
                                                   const Flags& flags);
  // A hybrid tracker when the recognised map has an edge model, else a SLAM descriptor
  // tracker; not started. Null without the hook, or when the dataset is no map collection
  // or has no map at the result's index.
  std::shared_ptr<TrackerBase> createSlamTracker(const DatasetEntry& entry, const Result3D& result,
                                                 int32_t mode, const Flags& flags);
  // The flags of `settings`; update thread.
  Flags currentFlags() const {
    return {settings.lowPowerMode, settings.synchronous, settings.highResolution};
  }
  // The follow-on tracker of a finished initialisation, started; the first key frame's
  // image goes into the initialiser's result as JPEG. Modes 5, 6 and 7 make an
  // external-pose tracker, every other a SLAM descriptor tracker (mode 15 keeps the patch
  // tracker's number). Null when the frame has no key frame or the SLAM hook is missing.
  std::shared_ptr<TrackerBase> createExtPoseTracker(
      const MultiFrame& frame, const std::shared_ptr<Initializer>& initializer,
      const std::shared_ptr<MapCollection>& collection, int32_t mode);

  // JPEG of a key frame's level-0 image, reduced as the constants above say; no bytes for an
  // empty image.
  static bool encodeKeyFrameImage(const Layer<unsigned char>& image,
                                  std::vector<unsigned char>& bytes);

  ServiceSettings& settings;
  std::shared_ptr<MapManager>& mapManager;
  std::shared_ptr<ReconstructionFeed>& reconstruction;
  std::atomic<int32_t> counter{0};  // next tracker number

  SlamTrackerHook slamTrackerHook;
  HybridTrackerHook hybridTrackerHook;
  ExternalPoseMapperHook externalPoseMapperHook;  // without it the tracker maps nothing
};

}  // namespace velmar
