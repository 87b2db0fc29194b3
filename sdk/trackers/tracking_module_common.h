#pragma once

#include <memory>
#include <string>

#include "engine/tracking/frame_result.h"
#include "sdk/core/types/error.h"
#include "sdk/trackers/result_conversion.h"

namespace zentavio::universal_sdk {

class BaseTracker;

// The identifiers of the engine's tracking modules; a tracker names the module that serves it
// with the same text.
inline constexpr const char* kImageTrackingModuleIdentifier =
    "com.zentavio.dovrelir_image_tracking_module";
inline constexpr const char* kObjectTrackingModuleIdentifier =
    "com.zentavio.dovrelir_object_tracking_module";
inline constexpr const char* kInstantTrackingModuleIdentifier =
    "com.zentavio.dovrelir_instant_tracking_module";

inline constexpr const char* kComputerVisionErrorDomain = "com.zentavio.computer_vision_interface";
// The domain of the cause under a dataset that could not be created: the engine loader's code
// (1001 no collection, 1002 no readable file, 1004 damaged or beyond the limits) and message.
inline constexpr const char* kDatasetLoaderErrorDomain = "com.zentavio.dataset_loader";

// The error a tracking module hands to a tracker's completion or failure callable, in the
// computer-vision domain, with the underlying error (may be null) moved in. It logs itself.
sdk::Error makeComputerVisionError(int code, std::string message,
                                   std::unique_ptr<sdk::Error> underlyingError);

// What the engine plugin hands each engine result to: the engine's three tracking modules
// implement it. Called on the render loop inside the engine update.
class EngineUpdateReceiver {
 public:
  virtual ~EngineUpdateReceiver() = default;
  virtual void onEngineUpdate(const velmar::FrameResult& result) = 0;
};

// The per-tracker results a tracking module keeps of the last engine update, for the
// computer-vision service (render loop). A module of another kind has no results.
template <typename Record>
class TrackerResultsSource {
 public:
  virtual ~TrackerResultsSource() = default;
  virtual ConvertedFrameResult<Record> getTrackerResults(BaseTracker* tracker) = 0;
};

}  // namespace zentavio::universal_sdk
