#pragma once

#include <cstdint>
#include <memory>

#include "engine/tracking/patch_tracker.h"
#include "engine/tracking/patch_tracker_test_support.h"
#include "engine/tracking/tracker_factory.h"

// What the patch tracker's sequence tests share: the frame they render and the tracker the
// engine makes for a recognised target.
namespace velmar::patch_tracker_sequence_test {

using patch_tracker_test::Pose;

inline constexpr int kFrameWidth = 640;
inline constexpr int kFrameHeight = 480;
inline constexpr float kFocal = 520.0f;

// The tracker the engine makes for a recognised target: the factory picks its record from the
// target's type and the power mode.
inline std::shared_ptr<PatchTracker> trackerFromRecognition(int32_t datasetId,
                                                            const Model2d& model) {
  ServiceSettings settings;
  std::shared_ptr<MapManager> noMapManager;
  std::shared_ptr<ReconstructionFeed> noReconstruction;
  TrackerFactory factory(settings, noMapManager, noReconstruction);
  return factory.createPatchTracker({datasetId, nullptr}, model, {}, factory.currentFlags());
}

inline InitResult initFrom(const Model2d& model, const Pose& pose) {
  InitResult init;
  init.model = model;
  init.pose = pose;
  return init;
}

}  // namespace velmar::patch_tracker_sequence_test
