#pragma once

#include <Eigen/Core>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/compute/pool_task_data.h"
#include "engine/reconstruction/reconstruction_interface.h"
#include "engine/reconstruction/serialized_map_info.h"
#include "engine/tracking/reconstruction_feed.h"

namespace velmar {

// The inlier measures of plane statistics from its positions, owning planes, used marks and
// planes: "distMeanInliers", the mean distance of the points that entered detection from the
// plane (of the list) owning them, and "inlierRatio", the share of those points with an owner;
// 0 when a list is empty or the owners do not match the points. Every point counts when the
// used list does not match.
void writeInlierMeasures(InternalStats::PlanesStat& planes);

// The single entry point of plane detection, owned by the engine service. Mappers' summaries
// schedule detection runs on lane 2 of the engine's worker pool (the newest summary replaces a
// run still waiting; none is queued while a run executes), or run at once when the service is
// synchronous; the detected planes, their statistics, mode and filter are served; camera
// matrices arrive from the tracker manager's results; hit tests turn a screen point into a
// scene point.
//
// Locking: `mutex` guards the camera values, gravity, the frame, the plane state and the run
// outputs. Runs are serialised by `runMutex`: a run copies its inputs and the plane state under
// `mutex`, detects on its copies without it and publishes under it, unless the planes were
// reset meanwhile (`resetGeneration`). `busy`, `mode` and `planeFilter` are atomics. Every run
// queued on the pool holds a ticket; the destructor removes its waiting runs and waits for the
// rest of the tickets.
class ReconstructionService : public ReconstructionDebugInterface, public ReconstructionFeed {
 public:
  static constexpr uint8_t kUnsupportedMode = 5;
  static constexpr const char* kUnsupportedModeMessage =
      "unsupported plane detection mode set. currently no triangulation is supported by plane "
      "detection";
  static constexpr int kRunPriority = 5;
  static constexpr unsigned kRunLane = 2;

  explicit ReconstructionService(bool runSynchronously);
  ReconstructionService(const ReconstructionService&) = delete;
  ReconstructionService& operator=(const ReconstructionService&) = delete;
  ~ReconstructionService() override;

  // --- ReconstructionInterface ---
  void updateCamera(const CameraMatrices& matrices) override;
  bool hitTest(float x, float y, const std::vector<PointXYZ>& pointCloud,
               std::array<float, 3>& point) override;
  bool hitTestDepth(float x, float y, std::array<float, 3>& point,
                    std::optional<std::array<float, 3>>& normal) override;
  void writeStatistics(InternalStats::StatsCollection& statistics, int32_t entryIndex) override;
  void onMapUpdated(CachedMapInfo& mapInfo) override;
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
  std::size_t detectPlanesFromPoints(const std::vector<std::array<float, 3>>& points,
                                     const std::vector<int32_t>& observationCounts,
                                     uint16_t keyFrameCount, const std::vector<float>& parallax,
                                     const std::vector<bool>& validity, float medianSceneDepth,
                                     uint8_t typeFilter,
                                     const std::array<float, 3>* newGravity) override;
  void writeEmptyStatistics(InternalStats::StatsCollection& statistics,
                            int32_t entryIndex) override;

  // --- ReconstructionDebugInterface ---
  void setCameraPositionAndAxis(const std::array<float, 3>& position,
                                const std::array<float, 3>& axis) override;
  PlaneDetectionState planeState() override;
  void setDebugIntegers(int32_t second, int32_t third) override;
  void setDebugStage(int32_t value) override;
  std::vector<DebugPoint> debugPoints() override;
  std::array<float, 3> cameraAxis() override;
  std::array<float, 3> cameraPosition() override;
  std::array<float, 3> lastPickedPoint() override;
  HitRay lastHitRay() override;
  bool saveMapInfo(const std::string& path) override;

  // --- ReconstructionFeed (the tracker manager and the trackers' mappers) ---
  // The result's target pose, camera pose and projection as camera matrices.
  void addTrackingResult(const TrackingResult& result) override;
  void scheduleDetection(CachedMapInfo& mapInfo) override { onMapUpdated(mapInfo); }
  // Results of named targets are wanted while the kept frame has depth and a camera pose.
  bool wantsTargetResults() override;

  // True exactly while a map-update run executes.
  bool runExecuting() const { return busy.load(); }

 private:
  // The part of a mapper's summary a run reads, copied when the run is scheduled.
  struct MapSummary {
    std::vector<std::array<float, 3>> points;
    std::vector<bool> validity;
    std::vector<float> parallax;
    std::vector<int32_t> observations;
    int32_t keyFrames = 0;
    float medianSceneDepth = 0.0f;
  };
  class RunTicket;

  // The entry the index selects (negative: the last), null when there is none.
  static InternalStats::PointCloudEvolutionEntry* selectEntry(
      InternalStats::StatsCollection& statistics, int32_t entryIndex);
  void runMapUpdate(const MapSummary& summary);
  // Detects on copies of the plane state and the input and publishes the records and outputs
  // unless the planes were reset meanwhile. `runMutex` is held by the caller.
  void detectAndPublish(SerializedMapInfo info, PlaneDetectionState state, int32_t typeFilter,
                        int32_t runMode, uint64_t generation);
  void releaseTicket(const PoolTaskData* task);

  std::mutex mutex;
  bool cameraValid = false;
  std::array<float, 3> lastPicked;
  float pointHitTolerance = 0.05f;
  std::vector<int32_t> owningPlane;
  std::vector<float> pointUsed;
  SerializedMapInfo mapInfo;
  std::array<int32_t, 6> intakeCounts{};
  Eigen::Matrix4f inverseViewProjection = Eigen::Matrix4f::Zero();
  Eigen::Matrix4f viewProjection = Eigen::Matrix4f::Zero();
  Eigen::Matrix4f view = Eigen::Matrix4f::Zero();
  Eigen::Matrix4f inverseView = Eigen::Matrix4f::Zero();
  Eigen::Matrix4f projection = Eigen::Matrix4f::Zero();
  std::array<float, 3> axis{};
  std::array<float, 3> position{};
  float knnDistMean = 0.0f;
  std::array<float, 3> gravity{0.0f, 0.0f, -1.0f};
  double detectionTime = 0.0;
  HitRay hitRay;
  std::atomic<uint8_t> mode{0};              // 0: detection off
  std::atomic<uint8_t> planeFilter{15};      // all four plane types
  PlaneDetectionState state;                 // the records; guarded by mutex
  bool runSynchronously = false;
  std::atomic<bool> busy{false};             // a map-update run executes
  zentavio::sdk::ManagedCameraFrame cameraFrame;  // the latest frame; guarded by mutex
  uint64_t resetGeneration = 0;                   // guarded by mutex

  std::mutex runMutex;  // one run at a time, map-update or synchronous

  // Runs queued on the pool and not yet ended, removed or dropped.
  std::mutex ticketMutex;
  std::condition_variable ticketsReleased;
  std::set<const PoolTaskData*> queuedRuns;  // guarded by ticketMutex
};

}  // namespace velmar
