#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/frame/internal_stats.h"
#include "engine/frame/point_xyz.h"
#include "engine/frame/return_status.h"
#include "engine/reconstruction/plane_detection.h"
#include "engine/reconstruction/plane_hit_test.h"
#include "engine/tracking/cached_map_info.h"
#include "engine/tracking/frame_result.h"
#include "sdk/core/types/camera_frame.h"

namespace velmar {

// What the engine service, its commands and the mappers ask of plane detection: camera
// matrices, hit tests, map updates, the published planes and statistics, the detection mode
// and type filter, gravity and the latest camera frame. Implemented by ReconstructionService.
class ReconstructionInterface {
 public:
  virtual ~ReconstructionInterface() = default;

  // A valid set of matrices makes the view (second x first transform), the view-projection
  // and their inverses; both hit tests answer false until the first one.
  virtual void updateCamera(const CameraMatrices& matrices) = 0;
  // (x, y) in normalised screen coordinates (0 to 1, y downwards). True with the hit point
  // in map coordinates: the detected planes first, then the nearest cloud point to the ray.
  virtual bool hitTest(float x, float y, const std::vector<PointXYZ>& pointCloud,
                       std::array<float, 3>& point) = 0;
  // The point (and, when it can be estimated, the surface normal) of the kept frame's depth
  // image at (x, y); false without depth, camera matrices or a valid sample.
  virtual bool hitTestDepth(float x, float y, std::array<float, 3>& point,
                            std::optional<std::array<float, 3>>& normal) = 0;
  // Fills the plane statistics of one point-cloud entry (-1 or any negative index: the last);
  // an index beyond the entries changes nothing.
  virtual void writeStatistics(InternalStats::StatsCollection& statistics, int32_t entryIndex) = 0;
  // A mapper's summary after a mapping step: schedules a detection run on its copy.
  virtual void onMapUpdated(CachedMapInfo& mapInfo) = 0;
  // Sizes the result's plane list to the visible planes and fills it (mode 0: no planes).
  virtual void getPlanes(FrameResult& result) = 0;
  // 0 switches detection off; 5 is refused.
  virtual ReturnStatus setPlaneDetectionMode(uint8_t mode) = 0;
  // Bit mask of the plane types (1, 2, 4, 8) that map-update runs keep.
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
  // The kept frame carries depth data of its described size and a camera transform.
  virtual bool hasDepthFrame() = 0;
  // A detection run over the given points on the caller's thread (nothing runs in mode 0).
  // Returns the number of plane records.
  virtual std::size_t detectPlanesFromPoints(const std::vector<std::array<float, 3>>& points,
                                             const std::vector<int32_t>& observationCounts,
                                             uint16_t keyFrameCount,
                                             const std::vector<float>& parallax,
                                             const std::vector<bool>& validity,
                                             float medianSceneDepth, uint8_t typeFilter,
                                             const std::array<float, 3>* gravity) = 0;
  // The same statistics record while plane detection is off: "time" -1, no gravity, points or
  // planes.
  virtual void writeEmptyStatistics(InternalStats::StatsCollection& statistics,
                                    int32_t entryIndex) = 0;
};

// The debug view of plane detection, reached by dynamic cast from the interface. Each answer
// is a copy taken under the service's lock.
class ReconstructionDebugInterface : public ReconstructionInterface {
 public:
  // Stores both and hands them to the plane state at once.
  virtual void setCameraPositionAndAxis(const std::array<float, 3>& position,
                                        const std::array<float, 3>& axis) = 0;
  virtual PlaneDetectionState planeState() = 0;
  // The second and third debug integers of detection (process-wide).
  virtual void setDebugIntegers(int32_t second, int32_t third) = 0;
  // The first debug integer: the stage selector of the search loop (-1: every stage).
  virtual void setDebugStage(int32_t value) = 0;
  // The process-wide debug point list, emptied at the start of every run.
  virtual std::vector<DebugPoint> debugPoints() = 0;
  virtual std::array<float, 3> cameraAxis() = 0;
  virtual std::array<float, 3> cameraPosition() = 0;
  virtual std::array<float, 3> lastPickedPoint() = 0;
  virtual HitRay lastHitRay() = 0;
  // Writes the point input of the last run as one object into a zip archive of binary entries;
  // false (the reason logged) when it could not be written.
  virtual bool saveMapInfo(const std::string& path) = 0;
};

}  // namespace velmar
