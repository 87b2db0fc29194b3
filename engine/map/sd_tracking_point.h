#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/foundation/image/layer.h"
#include "engine/map/map_point.h"
#include "engine/map/tracking_point.h"

namespace velmar {

// One observation of a map point by a key frame, as the SLAM and hybrid trackers match it:
// the measurement's descriptor, level and key-point orientation (degrees), with the observing
// key frame's camera centre and the rotation vector of its camera-to-world rotation.
struct PointObservation {
  std::vector<unsigned char> descriptor;
  TooN::Vector<3, float> viewCentre = TooN::Zeros;
  TooN::Vector<3, float> viewRotation = TooN::Zeros;
  int32_t level = 0;
  float orientation = 0.0f;
};

// The tracking point of the SLAM and hybrid trackers: a TrackingPoint tied weakly to one map
// point, with the point's key-frame observations and the view it was last matched against.
// Created from a MapPoint, always shared. The owning tracker writes the TrackingPoint fields
// on its thread; `mutex` guards `observations`, the values a window rebuild stages for the
// tracker (applyStaged) and the copy that mapper tasks read (publish / published).
class SDTrackingPoint : public TrackingPoint {
 public:
  // What a mapper task may read of a point the tracker owns: copied by publish() on the
  // tracker's thread at the end of a frame.
  struct Published {
    int32_t sceneLevel = 0;
    PointObservation referenceObservation;
    bool confirmedInlier = false;
    bool isInlier = false;
  };

  struct LevelScale {
    std::array<float, 2> factors{1.0f, 1.0f};
    int32_t level = 0;
  };

  explicit SDTrackingPoint(const MapPoint& point);
  ~SDTrackingPoint() override;

  // levelScaleFactors and levelScaleLevel together.
  virtual LevelScale levelScale() const;
  // A handle (with a fresh index) on the map point's data; an empty handle once the data is
  // gone.
  MapPoint mapPoint() const;
  // True when the point holds no map-point data or the data has been destroyed.
  bool isMapPointExpired() const;

  // Tracker thread: copies sceneLevel, referenceObservation, confirmedInlier and isInlier
  // under `mutex` for the mapper's tasks.
  void publish();
  // Any thread: the last published copy.
  Published published() const;

  // A window rebuild on another thread: values to take over once the tracker next takes the
  // window's list: the world position with the map point's initialised flag, and
  // scoreStrength.
  void stage(const TooN::Vector<3, float>& position, bool initialized);
  void stageStrength(double strength);
  // Tracker thread: applies the staged values, if any.
  void applyStaged();

  std::vector<PointObservation> observations;  // guarded by `mutex`
  PointObservation referenceObservation;       // view of the last descriptor match
  Layer<unsigned char> patch;                  // template around pixFound at sceneLevel
  TooN::SE3<float> referencePose;              // pose at which `patch` was taken
  std::weak_ptr<MapPointData> mapPointData;
  mutable std::mutex mutex;
  bool confirmedInlier = false;  // inlier after the last pose estimate
  bool kltFound = false;         // found by the optical-flow step this frame
  std::array<float, 2> levelScaleFactors{1.0f, 1.0f};
  int32_t levelScaleLevel = 0;
  bool mapPointInitialized = true;  // copy of the map point's isInitialized
  TooN::Vector<3, float> normal = TooN::Zeros;
  int32_t referenceLevel = 0;
  TooN::Vector<3, float> matchedViewCentre = TooN::Zeros;  // centre of the matched view
  int32_t matchedViewLevel = 0;

 private:
  // Guarded by `mutex`.
  Published published_;
  bool hasStagedPosition_ = false;
  bool hasStagedStrength_ = false;
  TooN::Vector<3, float> stagedPosition_ = TooN::Zeros;
  bool stagedInitialized_ = true;
  double stagedStrength_ = 0.0;
};

}  // namespace velmar
