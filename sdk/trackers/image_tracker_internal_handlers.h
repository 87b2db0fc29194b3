#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sdk/core/types/call_status.h"

namespace zentavio::sdk {
class TargetInformations;
}  // namespace zentavio::sdk

namespace zentavio::universal_sdk {

class CloudRecognitionData;
class CloudRecognitionServiceInterface;
class ImageTrackerInternal;

// The image-tracking module's operations as the image tracker calls them: six callables the
// module binds at registration, each moved in from the constructor argument at its position
// (an empty argument leaves the member empty).
struct ImageTrackerInternalHandlers {
  // Two conflicting target descriptions and the callable that takes the chosen one; made by
  // the module for one cloud response, owned by the tracker while it handles the response.
  struct CloudRecognitionTargetConflict {
    std::shared_ptr<sdk::TargetInformations> first;
    std::shared_ptr<sdk::TargetInformations> second;
    std::function<void(std::shared_ptr<sdk::TargetInformations>)> resolve;
  };

  using LoadTargetCollection = std::function<void(
      ImageTrackerInternal&, const std::string& localPath, std::function<void(sdk::CallStatus)>)>;
  using RemoveDataset = std::function<void(ImageTrackerInternal&)>;
  using TrackerEnabledChanged = std::function<void(ImageTrackerInternal&, bool)>;
  using EmptyOperation = std::function<void()>;
  using CloudRecognitionTargetConflictHandler =
      std::function<std::unique_ptr<CloudRecognitionTargetConflict>(
          const CloudRecognitionServiceInterface&, const CloudRecognitionData&)>;
  using StopExtendedTracking = std::function<void()>;

  ImageTrackerInternalHandlers() = default;
  ImageTrackerInternalHandlers(LoadTargetCollection load, RemoveDataset remove,
                               TrackerEnabledChanged enabledChanged, EmptyOperation empty,
                               CloudRecognitionTargetConflictHandler conflict,
                               StopExtendedTracking stopExtended)
      : loadTargetCollection(std::move(load)),
        removeDataset(std::move(remove)),
        trackerEnabledChanged(std::move(enabledChanged)),
        emptyOperation(std::move(empty)),
        cloudRecognitionTargetConflict(std::move(conflict)),
        stopExtendedTracking(std::move(stopExtended)) {}

  LoadTargetCollection loadTargetCollection;                             // 1
  RemoveDataset removeDataset;                                           // 2
  TrackerEnabledChanged trackerEnabledChanged;                           // 3
  EmptyOperation emptyOperation;                                         // 4
  CloudRecognitionTargetConflictHandler cloudRecognitionTargetConflict;  // 5
  StopExtendedTracking stopExtendedTracking;                             // 6
};

}  // namespace zentavio::universal_sdk
