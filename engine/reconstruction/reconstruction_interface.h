#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/frame/internal_stats.h"
#include "engine/frame/point_xyz.h"
#include "engine/frame/return_status.h"
#include "engine/tracking/frame_result.h"
#include "sdk/core/types/camera_frame.h"

namespace velmar {

// What the engine service and its commands ask of plane detection: the detection mode and
// type filter, gravity, the latest camera frame, plane queries, hit tests and statistics.
// Implemented by ReconstructionService.
class ReconstructionInterface {
 public:
  virtual ~ReconstructionInterface() = default;

  // (x, y) in normalised screen coordinates (0 to 1, y downwards). True with the hit point
  // in map coordinates; false leaves the outputs untouched.
  virtual bool hitTest(float x, float y, const std::vector<PointXYZ>& pointCloud,
                       std::array<float, 3>& point) = 0;
  virtual bool hitTestDepth(float x, float y, std::array<float, 3>& point,
                            std::optional<std::array<float, 3>>& normal) = 0;
  // Fills the plane statistics of one point-cloud entry (-1 or any negative index: the last);
  // an index beyond the entries changes nothing.
  virtual void writeStatistics(InternalStats::StatsCollection& statistics, int32_t entryIndex) = 0;
  // The same record while plane detection is off: "time" -1, no gravity, points or planes.
  virtual void writeEmptyStatistics(InternalStats::StatsCollection& statistics,
                                    int32_t entryIndex) = 0;
  // Sizes the result's plane list to the visible planes and fills it.
  virtual void getPlanes(FrameResult& result) = 0;
  // 0 switches detection off; 5 is refused.
  virtual ReturnStatus setPlaneDetectionMode(uint8_t mode) = 0;
  // Bit mask of the plane types (1, 2, 4, 8) that detection keeps.
  virtual void setPlaneFilter(uint8_t filter) = 0;
  virtual uint8_t getPlaneDetectionMode() = 0;
  virtual uint8_t getPlaneFilter() = 0;
  virtual void setDeviceGravity(const std::array<float, 3>& gravity) = 0;
  virtual void resetPlanes() = 0;
  // Rebuilds the process-wide plane-detection configuration, with its alternative values when
  // the input carries an external pose.
  virtual void refreshConfiguration(bool alternative) = 0;
  // Keeps a copy of the latest camera frame (sharing its buffers).
  virtual void setCameraFrame(const zentavio::sdk::ManagedCameraFrame& frame) = 0;
  // The kept frame carries depth data and a camera transform.
  virtual bool hasDepthFrame() = 0;
};

// The debug view of plane detection, reached by dynamic cast from the interface.
class ReconstructionDebugInterface : public ReconstructionInterface {};

}  // namespace velmar
