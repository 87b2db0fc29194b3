/*
 * Chooses the kind of a new tracker, gathers its constructor arguments or hook request and returns
 * it as a shared pointer. The two recognition paths take their settings from the passed flags and
 * leave starting to the caller, while the path after an initialisation reads the live settings,
 * starts the tracker and connects its map callback. Numbers come from one atomic counter, except
 * that mode 15 reuses an earlier one. Both map paths attach the owning collection, because the
 * trackers work on a raw map pointer.
 */
#include "engine/tracking/tracker_factory.h"

#include <string>

#include "engine/foundation/image/resampling.h"
#include "engine/foundation/logging/logging.h"
#include "engine/recognition/jpeg_encoder.h"
#include "engine/tracking/external_pose_tracker.h"

namespace velmar {

std::shared_ptr<PatchTracker> TrackerFactory::createPatchTracker(
    const DatasetEntry& entry, const Model2d& model, const ExtendedTrackingCallback& callback,
    const Flags& flags) {
  // The atomic increment gives two threads different numbers. Number 3 for target "poster" yields
  // the name "poster_3".
  const int32_t number = counter.fetch_add(1);
  const std::string& targetName = model->info.name;
  const auto datasetId = static_cast<int32_t>(entry.first);
  // Without a map manager the target counts as not extended.
  const bool extended = mapManager && mapManager->isTargetExtended(datasetId, targetName);
  // Cylinder targets take the cylinder record (other pose estimator, no template refinement);
  // planar targets keep the configured one.
  const bool cylinder = model->info.isCylinder == 1;
  return std::make_shared<PatchTracker>(
      kPatchTracker, datasetId, targetName + "_" + std::to_string(number), number, datasetId,
      ImageTrackerConfiguration(flags.lowPower, cylinder),
      extended ? callback : ExtendedTrackingCallback());
}

std::shared_ptr<TrackerBase> TrackerFactory::createSlamTracker(const DatasetEntry& entry,
                                                               const Result3D& result, int32_t mode,
                                                               const Flags& flags) {
  const auto collection = std::dynamic_pointer_cast<MapCollection>(entry.second);
  // The negative check has to come before the cast to size_t below, where -1 would turn into a
  // huge index.
  if (collection == nullptr || result.mapIndex < 0 || result.mapIndex >= collection->size()) {
    logMessage(LogLevel::Error, LogCategory::Tracking, "recognised map %d is not in dataset %ld",
               result.mapIndex, entry.first);
    return nullptr;
  }
  Map& map = collection->mapAt(static_cast<std::size_t>(result.mapIndex));
  const int32_t datasetId = static_cast<int32_t>(entry.first);
  const bool extended = mapManager && mapManager->isTargetExtended(datasetId, map.name());
  // The number is used up even if a hook turns out to be missing, so tracker numbers can have
  // gaps.
  const int32_t number = counter.fetch_add(1);
  std::shared_ptr<TrackerBase> tracker;
  if (map.edgeModel() != nullptr) {
    if (!hybridTrackerHook) {
      logMessage(LogLevel::Error, LogCategory::Tracking, "no hybrid tracker available for %s",
                 map.name().c_str());
      return nullptr;
    }
    tracker = hybridTrackerHook({datasetId, &map, flags.synchronous, number, extended});
  } else {
    if (!slamTrackerHook) {
      logMessage(LogLevel::Error, LogCategory::Tracking, "no SLAM tracker available for %s",
                 map.name().c_str());
      return nullptr;
    }
    tracker = slamTrackerHook({kSlamDescriptorTracker, datasetId, &map, flags.synchronous, extended,
                               flags.lowPower, mode, number, flags.highResolution});
  }
  // The hook may return null. Otherwise the shared collection keeps `map` alive for as long as the
  // tracker exists.
  if (tracker != nullptr) tracker->mapOwner = collection;
  return tracker;
}

std::shared_ptr<TrackerBase> TrackerFactory::createExtPoseTracker(
    const MultiFrame& frame, const std::shared_ptr<Initializer>& initializer,
    const std::shared_ptr<MapCollection>& collection, int32_t mode) {
  if (frame.levels.empty() || initializer == nullptr || collection == nullptr ||
      collection->size() == 0) {
    return nullptr;
  }
  const KeyFrame& first = frame.levels.front();
  // A reference, so the JPEG bytes land in the initialiser's own result. The copy below is taken
  // after encoding and therefore carries them too.
  InitResult& initResult = initializer->initResult();
  // Stands in for level 0 when the key frame has no pyramid; encoding it succeeds with no bytes.
  const Layer<unsigned char> empty;
  if (!encodeKeyFrameImage(first->levels.empty() ? empty : first.level(0).im,
                           initResult.keyFrameImage)) {
    logMessage(LogLevel::Warning, LogCategory::Tracking, "key frame image could not be encoded");
  }
  InitResult init = initResult;
  Map* map = &collection->currentMap();
  const int32_t datasetId = initializer->id;

  std::shared_ptr<TrackerBase> tracker;
  if (mode == 5 || mode == 6 || mode == 7) {
    const int32_t number = counter.fetch_add(1);
    std::unique_ptr<ExternalPoseMapper> mapper;
    if (externalPoseMapperHook) {
      mapper = externalPoseMapperHook(map, settings.synchronous, number);
    } else {
      logMessage(LogLevel::Warning, LogCategory::Tracking,
                 "no external-pose mapper available; tracker %d follows poses only", number);
    }
    // Takes the first key frame that is a different object from the first view. The change is made
    // to the local copy, so the initialiser keeps its own second key frame.
    if (mode == 7 && frame.levels.size() >= 2) {
      for (const KeyFrame& keyFrame : frame.levels) {
        if (keyFrame.get() == init.firstKeyFrame.get()) continue;
        init.secondKeyFrame = keyFrame;
        break;
      }
    }
    tracker = std::make_shared<ExtPoseTracker>(datasetId, map, number, std::move(mapper));
  } else {
    // After an extended initialisation the tracker keeps the patch tracker's number.
    const int32_t number = mode == 15 ? init.extendedTrackerNumber : counter.fetch_add(1);
    if (!slamTrackerHook) {
      logMessage(LogLevel::Error, LogCategory::Tracking, "no SLAM tracker available for mode %d",
                 mode);
      return nullptr;
    }
    tracker =
        slamTrackerHook({kSlamTrackerAfterInitialization, datasetId, map, settings.synchronous,
                         true, settings.lowPowerMode, mode, number, settings.highResolution});
    if (tracker == nullptr) return nullptr;
  }
  // Set before `start`, so the map's owner is already held when the tracker begins its work.
  tracker->mapOwner = collection;
  tracker->start(first->cameraModel, init);
  // A copy of the holder: mapping tasks may still call back while the engine shuts down.
  tracker->setMapInfoCallback([feed = reconstruction](CachedMapInfo& info) {
    if (feed) feed->scheduleDetection(info);
  });
  return tracker;
}

bool TrackerFactory::encodeKeyFrameImage(const Layer<unsigned char>& image,
                                         std::vector<unsigned char>& bytes) {
  if (image.width <= 0 || image.height <= 0) {
    bytes.clear();
    return true;
  }
  int divisor = 1;
  // Both dimensions must reach the limit: 1281x960 misses the third size by one row and is halved.
  if (image.width >= kThirdSizeWidth && image.height >= kThirdSizeHeight) {
    divisor = 3;
  } else if (image.width >= kHalfSizeWidth && image.height >= kHalfSizeHeight) {
    divisor = 2;
  }
  if (divisor == 1) return encodeJpeg(image, bytes);
  Layer<unsigned char> reduced;
  // Integer division drops the remainder, so 1283x963 becomes 427x321.
  resize(image, reduced, image.width / divisor, image.height / divisor);
  return encodeJpeg(reduced, bytes);
}

}  // namespace velmar
