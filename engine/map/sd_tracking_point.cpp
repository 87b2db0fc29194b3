/*
 * Passes values between the tracker's thread and others by copying them under `mutex`: publish()
 * copies tracker fields out for published() to return, while stage() and stageStrength() park
 * values that applyStaged() later moves into the live fields.
 */
#include "engine/map/sd_tracking_point.h"

namespace velmar {

SDTrackingPoint::SDTrackingPoint(const MapPoint& point)
    : patch(0, 0, nullptr, BufferType::Grey), mapPointData(point.data) {}

SDTrackingPoint::~SDTrackingPoint() = default;

SDTrackingPoint::LevelScale SDTrackingPoint::levelScale() const {
  return LevelScale{levelScaleFactors, levelScaleLevel};
}

MapPoint SDTrackingPoint::mapPoint() const { return MapPoint(mapPointData.lock()); }

bool SDTrackingPoint::isMapPointExpired() const { return mapPointData.expired(); }

void SDTrackingPoint::publish() {
  std::lock_guard<std::mutex> lock(mutex);
  published_.sceneLevel = sceneLevel;
  published_.referenceObservation = referenceObservation;
  published_.confirmedInlier = confirmedInlier;
  published_.isInlier = isInlier;
}

SDTrackingPoint::Published SDTrackingPoint::published() const {
  std::lock_guard<std::mutex> lock(mutex);
  return published_;
}

// Staging again before applyStaged() runs replaces the earlier position and flag, so only the
// latest pair counts.
void SDTrackingPoint::stage(const TooN::Vector<3, float>& position, bool initialized) {
  std::lock_guard<std::mutex> lock(mutex);
  hasStagedPosition_ = true;
  stagedPosition_ = position;
  stagedInitialized_ = initialized;
}

void SDTrackingPoint::stageStrength(double strength) {
  std::lock_guard<std::mutex> lock(mutex);
  hasStagedStrength_ = true;
  stagedStrength_ = strength;
}

// Position and strength have separate flags, so either may be staged alone; clearing them keeps a
// later call from overwriting newer tracker values with old ones.
void SDTrackingPoint::applyStaged() {
  std::lock_guard<std::mutex> lock(mutex);
  if (hasStagedPosition_) {
    worldPos = stagedPosition_;
    mapPointInitialized = stagedInitialized_;
    hasStagedPosition_ = false;
  }
  if (hasStagedStrength_) {
    scoreStrength = stagedStrength_;
    hasStagedStrength_ = false;
  }
}

}  // namespace velmar
