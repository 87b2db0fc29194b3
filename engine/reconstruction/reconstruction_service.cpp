#include "engine/reconstruction/reconstruction_service.h"

#include <cstddef>

#include "engine/configuration/reconstruction_configuration.h"

namespace velmar {
namespace {

// The fields both statistics writers set to the same values.
void resetRunFields(InternalStats::PlanesStat& planes) {
  planes.planes.clear();
  planes.cntPlaneIds = 0;
  planes.groundTruthDist = 0.0;
  planes.groundTruthCoverage = 0.0;
  planes.groundTruthDistThresh = 0.0;
  planes.groundTruthCoverageThresh = 0.0;
  planes.testValid = false;
  planes.inlierRatio = 0.0;
  planes.distMeanInliers = 0.0;
}

void writeCounts(InternalStats::PlanesStat& planes, const std::array<int32_t, 6>& counts) {
  planes.cntPointsValid = counts[0];
  planes.cntPointsInitialized = counts[1];
  planes.cntPointsValidParallax = counts[2];
  planes.cntPointsValidMeasurements = counts[3];
  planes.cntPointsValidInBB = counts[4];
  planes.cntPointsTotal = counts[5];
}

}  // namespace

ReconstructionService::ReconstructionService(bool runSynchronously)
    : runSynchronously(runSynchronously) {}

ReconstructionService::~ReconstructionService() = default;

// Both hit tests need the camera matrices, which nothing supplies yet: they
// answer false and leave their outputs untouched.
bool ReconstructionService::hitTest(float, float, const std::vector<PointXYZ>&,
                                    std::array<float, 3>&) {
  return false;
}

bool ReconstructionService::hitTestDepth(float, float, std::array<float, 3>&,
                                         std::optional<std::array<float, 3>>&) {
  return false;
}

InternalStats::PointCloudEvolutionEntry* ReconstructionService::selectEntry(
    InternalStats::StatsCollection& statistics, int32_t entryIndex) {
  std::vector<InternalStats::PointCloudEvolutionEntry>& entries = statistics.pointCloudEvolution;
  if (entries.empty()) return nullptr;
  if (entryIndex < 0) return &entries.back();
  if (static_cast<std::size_t>(entryIndex) >= entries.size()) return nullptr;
  return &entries[static_cast<std::size_t>(entryIndex)];
}

void ReconstructionService::writeStatistics(InternalStats::StatsCollection& statistics,
                                            int32_t entryIndex) {
  InternalStats::PointCloudEvolutionEntry* entry = selectEntry(statistics, entryIndex);
  if (entry == nullptr) return;
  InternalStats::PlanesStat& planes = entry->planesStats;
  std::lock_guard<std::mutex> lock(mutex);
  planes.time = detectionTime;
  planes.gravity.assign(gravity.begin(), gravity.end());
  // The per-point inputs and outputs of the last run and its planes: none before the first
  // run, so the inlier measures are 0.
  planes.positions.clear();
  planes.owningPlane.clear();
  planes.used.clear();
  planes.observationCounts.clear();
  resetRunFields(planes);
  planes.knnDistMean = knnDistMean;
  writeCounts(planes, intakeCounts);
}

void ReconstructionService::writeEmptyStatistics(InternalStats::StatsCollection& statistics,
                                                 int32_t entryIndex) {
  InternalStats::PointCloudEvolutionEntry* entry = selectEntry(statistics, entryIndex);
  if (entry == nullptr) return;
  InternalStats::PlanesStat& planes = entry->planesStats;
  planes.time = -1.0;
  planes.gravity.assign(3, 0.0f);
  planes.positions.clear();
  planes.owningPlane.clear();
  planes.used.clear();
  planes.observationCounts.clear();
  resetRunFields(planes);
  planes.knnDistMean = 0.0;
  writeCounts(planes, {});
}

void ReconstructionService::getPlanes(FrameResult& result) {
  std::lock_guard<std::mutex> lock(mutex);
  result.planes.clear();  // no visible plane before the first detection run
}

ReturnStatus ReconstructionService::setPlaneDetectionMode(uint8_t newMode) {
  if (newMode == kUnsupportedMode) return {false, kUnsupportedModeMessage};
  mode.store(newMode);
  return {true, ""};
}

void ReconstructionService::setPlaneFilter(uint8_t filter) { planeFilter.store(filter); }

uint8_t ReconstructionService::getPlaneDetectionMode() { return mode.load(); }

uint8_t ReconstructionService::getPlaneFilter() { return planeFilter.load(); }

void ReconstructionService::setDeviceGravity(const std::array<float, 3>& newGravity) {
  std::lock_guard<std::mutex> lock(mutex);
  gravity = newGravity;
}

void ReconstructionService::resetPlanes() {
  std::lock_guard<std::mutex> lock(mutex);
  intakeCounts.fill(0);
}

void ReconstructionService::refreshConfiguration(bool alternative) {
  rebuildProcessReconstructionConfiguration(alternative);
}

void ReconstructionService::setCameraFrame(const zentavio::sdk::ManagedCameraFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex);
  cameraFrame = frame;
}

bool ReconstructionService::hasDepthFrame() {
  std::lock_guard<std::mutex> lock(mutex);
  return cameraFrame.getDepthData() != nullptr && cameraFrame.hasCameraTransform();
}

void ReconstructionService::addTrackingResult(const TrackingResult&) {}

// Dropped: while the mode is 0 as the detection runs will drop it, and for now always.
void ReconstructionService::scheduleDetection(CachedMapInfo&) {}

bool ReconstructionService::wantsTargetResults() { return hasDepthFrame(); }

}  // namespace velmar
