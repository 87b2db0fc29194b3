#pragma once

#include <functional>
#include <mutex>
#include <unordered_map>

#include "sdk/core/recognized_targets_bucket.h"

namespace zentavio::universal_sdk {

// The core interface the SDK object attaches to the platform tracking module (it is also the
// module's and the plugins' tracking-parameters handle): the recognised-targets bucket, and the
// processed-frame index, the identifier of the camera frame whose results the last update
// produced. The computer-vision service publishes the index at the end of its update; the SDK's
// next update delivers it to the handlers once.
//
// Threads: indexMutex_ guards the index and the handler table. Handlers run while it is held, so
// a handler must not call back into this interface.
class PlatformTrackingInterface {
 public:
  using IndexHandler = std::function<void(const int&)>;

  PlatformTrackingInterface();

  void publishProcessedFrameIndex(int index);
  int getProcessedFrameIndex() const;
  // Calls every handler with the index when one was published since the last delivery.
  void deliverProcessedFrameIndex();

  // Handlers keyed by their observer; adding under a key replaces its handler.
  void addProcessedFrameIndexHandler(const void* key, IndexHandler handler);
  void removeProcessedFrameIndexHandler(const void* key);

  RecognizedTargetsBucketInternal& getBucket() { return bucket_; }

 private:
  mutable std::mutex indexMutex_;  // guards the four fields below
  bool pending_ = false;
  bool hasValue_ = true;
  int processedFrameIndex_ = -1;
  std::unordered_map<const void*, IndexHandler> handlers_;
  RecognizedTargetsBucketInternal bucket_;
};

}  // namespace zentavio::universal_sdk
