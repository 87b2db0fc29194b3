#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/reconstruction/reconstruction_interface.h"
#include "engine/tracking/reconstruction_feed.h"

namespace velmar {

// The single entry point of plane detection, owned by the engine service: it keeps what
// detection needs between calls (detection mode and type filter, gravity, the latest camera
// frame), answers plane queries and hit tests, writes plane statistics and serves the tracker
// manager as its ReconstructionFeed. This form keeps the inputs and answers from an empty
// plane list: map updates are dropped and both hit tests answer false (nothing supplies camera
// matrices yet). The camera frame arrives on the camera thread, the engine's update calls the
// rest; `mutex` guards the camera values, gravity, the frame and the run outputs, and the mode
// and filter are atomics read across threads.
class ReconstructionService : public ReconstructionDebugInterface, public ReconstructionFeed {
 public:
  static constexpr uint8_t kUnsupportedMode = 5;
  static constexpr const char* kUnsupportedModeMessage =
      "unsupported plane detection mode set. currently no triangulation is supported by plane "
      "detection";

  explicit ReconstructionService(bool runSynchronously);
  ReconstructionService(const ReconstructionService&) = delete;
  ReconstructionService& operator=(const ReconstructionService&) = delete;
  ~ReconstructionService() override;

  // --- ReconstructionInterface ---
  bool hitTest(float x, float y, const std::vector<PointXYZ>& pointCloud,
               std::array<float, 3>& point) override;
  bool hitTestDepth(float x, float y, std::array<float, 3>& point,
                    std::optional<std::array<float, 3>>& normal) override;
  void writeStatistics(InternalStats::StatsCollection& statistics, int32_t entryIndex) override;
  void writeEmptyStatistics(InternalStats::StatsCollection& statistics,
                            int32_t entryIndex) override;
  void getPlanes(FrameResult& result) override;
  ReturnStatus setPlaneDetectionMode(uint8_t newMode) override;
  void setPlaneFilter(uint8_t filter) override;
  uint8_t getPlaneDetectionMode() override;
  uint8_t getPlaneFilter() override;
  void setDeviceGravity(const std::array<float, 3>& newGravity) override;
  void resetPlanes() override;
  void refreshConfiguration(bool alternative) override;
  void setCameraFrame(const zentavio::sdk::ManagedCameraFrame& frame) override;
  bool hasDepthFrame() override;

  // --- ReconstructionFeed (the tracker manager and the trackers' mappers) ---
  void addTrackingResult(const TrackingResult& result) override;
  // A mapper's map update: dropped while the mode is 0 (and, until detection runs exist,
  // always).
  void scheduleDetection(CachedMapInfo& mapInfo) override;
  // Results of named targets are wanted while the kept frame has depth and a camera pose.
  bool wantsTargetResults() override;

 private:
  // The entry the index selects (negative: the last), null when there is none.
  static InternalStats::PointCloudEvolutionEntry* selectEntry(
      InternalStats::StatsCollection& statistics, int32_t entryIndex);

  std::mutex mutex;
  std::array<int32_t, 6> intakeCounts{};            // of the last run; guarded by mutex
  float knnDistMean = 0.0f;                         // of the last run; guarded by mutex
  std::array<float, 3> gravity{0.0f, 0.0f, -1.0f};  // guarded by mutex
  double detectionTime = 0.0;                       // guarded by mutex
  std::atomic<uint8_t> mode{0};                     // 0: detection off
  std::atomic<uint8_t> planeFilter{15};             // all four plane types
  // Detection runs on the caller's thread instead of a worker (read once detection runs exist).
  [[maybe_unused]] bool runSynchronously = false;
  zentavio::sdk::ManagedCameraFrame cameraFrame;  // the latest frame; guarded by mutex
};

}  // namespace velmar
