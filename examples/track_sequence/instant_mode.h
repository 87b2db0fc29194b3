#pragma once

// The example's instant mode: an instant tracker on the input, switched to tracking after a
// number of frames, one JSON line per frame (the camera pose, the instant target's matrix and
// the planes) and a summary with, given a ground truth, the camera path's error after a
// best-fit similarity.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/component/ref.h"
#include "api/instant_tracking_interface.h"
#include "examples/track_sequence/sequence_files.h"
#include "platform/capture/camera_registry.h"

namespace track_sequence {

struct InstantModeOptions {
  int64_t switchAfter = 10;  // frames handled before SetState(Tracking)
  // Instead: switch once the tracker can start and the initialization pose has moved less
  // than kStableMetres and kStableDegrees from frame to frame for kStableFrames frames.
  bool whenStable = false;
  static constexpr int kStableFrames = 5;
  static constexpr double kStableMetres = 0.01;
  static constexpr double kStableDegrees = 1.0;
};

// The camera centres of a path, estimated and true, aligned by the similarity that fits them
// best (least squares); the residuals' root mean square and maximum, in the truth's units.
struct TrajectoryError {
  int64_t frames = 0;
  double rmse = 0.0;
  double max = 0.0;
  double scale = 0.0;  // truth units per estimated unit
};
std::optional<TrajectoryError> alignedTrajectoryError(
    const std::vector<std::array<double, 3>>& estimated,
    const std::vector<std::array<double, 3>>& truth);

// The camera centre of a rigid camera-from-world pose (column-major): -Rᵀ t.
std::array<double, 3> cameraCentre(const std::array<double, 16>& cameraFromWorld);

// Collects the tracker's events between frames and writes each frame's line once the frame is
// handled (the producer's thread); switches the tracker to tracking after `switchAfter` frames.
class InstantRun {
 public:
  using Emit = std::function<void(const std::string&)>;

  InstantRun(InstantModeOptions options, std::optional<GroundTruth> truth,
             std::vector<std::string> files, bool sequence, Emit emit);

  // Registers the handlers; the tracker is kept for the switch.
  void attach(
      zentavio::component::Ref<zentavio::sdk::api::IInstantTrackerPublicNonVirtuals> tracker);
  void detach();
  void frameDone(const zentavio::platform::host::CameraFrameReport& report);
  bool readable() const { return readable_; }
  std::string summary() const;

 private:
  struct PlaneEntry {
    std::string event;  // "recognised", "tracked" or "lost"
    int64_t id = 0;
    int32_t type = 0;
    std::array<float, 16> matrix{};
    std::array<float, 2> extentX{};
    std::array<float, 2> extentY{};
  };
  struct Pending {
    std::optional<std::string> state;
    std::optional<std::array<float, 16>> initializationPose;
    std::optional<std::array<float, 16>> target;
    bool started = false;
    bool stopped = false;
    std::vector<PlaneEntry> planes;
    std::vector<std::string> errors;
  };

  void addPlane(const char* event, zentavio::sdk::api::IPlanePublicNonVirtuals* plane);

  const InstantModeOptions options_;
  const std::optional<GroundTruth> truth_;
  const std::vector<std::string> files_;
  const bool sequence_;
  const Emit emit_;
  zentavio::component::Ref<zentavio::sdk::api::IInstantTrackerPublicNonVirtuals> tracker_;
  std::vector<zentavio::component::EventToken> tokens_;

  std::mutex mutex_;  // guards pending_
  Pending pending_;

  // The producer thread's until the run ends.
  int64_t handled_ = 0;
  std::optional<int64_t> switchFrame_;
  int64_t afterSwitch_ = 0;
  int64_t trackedAfterSwitch_ = 0;
  int64_t initializationPoses_ = 0;
  std::optional<std::array<float, 16>> lastPose_;
  int stableFrames_ = 0;
  std::set<int64_t> planeIds_;
  std::set<int64_t> floorIds_;  // planes reported as horizontal, facing up
  std::vector<std::array<double, 3>> estimatedCentres_;
  std::vector<std::array<double, 3>> trueCentres_;
  bool readable_ = false;
};

}  // namespace track_sequence
