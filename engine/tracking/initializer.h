#pragma once

#include <TooN/se3.h>

#include <cstdint>
#include <string>

#include "engine/frame/internal_stats.h"
#include "engine/map/key_frame.h"
#include "engine/tracking/tracker_base.h"

namespace velmar {

// The interest-point quality of a key frame: 0 below 25 interest points, 1 below 500, else 2.
int32_t interestPointQuality(const KeyFrame& frame);

// Turns the first frames of a tracking run into the start state of a tracker. The tracker
// manager holds at most one (std::shared_ptr<Initializer>) and feeds it one key frame per
// update until processFrame answers kInitialized (the factory then starts the follow-on
// tracker from initResult) or kFailed. Update thread only; no locks.
class Initializer {
 public:
  static constexpr int32_t kIdle = 0;
  static constexpr int32_t kRunning = 1;
  static constexpr int32_t kInitialized = 2;
  static constexpr int32_t kFailed = 3;

  explicit Initializer(int32_t datasetId) : id(datasetId) {}
  Initializer(const Initializer&) = delete;
  Initializer& operator=(const Initializer&) = delete;
  virtual ~Initializer() = default;

  virtual void cancel() = 0;
  // The state after the call: kInitialized, kFailed, or still running (any other value).
  virtual int32_t processFrame(const KeyFrame& frame) = 0;
  virtual InitResult& initResult() { return initResult_; }
  virtual void restart() = 0;
  virtual void setInitializationPose(const float* /*pose*/) {}
  virtual int32_t state() const { return state_; }
  virtual void writeStatistics(InternalStats::StatsCollection& statistics) = 0;
  virtual TrackingResult* trackingResult() = 0;
  virtual const std::string& name() const = 0;

  int32_t id;  // dataset id

 protected:
  InitResult initResult_;
  int32_t state_ = kIdle;
};

// Continues a tracked image target as map-based tracking: re-applies the target's last pose
// to each new frame and is done as soon as a frame has enough interest points to map from.
// Made by the tracker manager when a patch tracker asks for extended tracking.
class ExtendedInitializer : public Initializer {
 public:
  static constexpr std::size_t kMinInterestPoints = 25;
  // From here on a frame's interest points count as good for the statistics.
  static constexpr std::size_t kGoodInterestPoints = 500;

  // Starts running; initResult's mode is kInitExtendedImageTarget and it carries the
  // number of the patch tracker that asked.
  ExtendedInitializer(int32_t datasetId, std::string targetName, const TooN::SE3<float>& pose,
                      int32_t trackerNumber);

  void cancel() override {}
  int32_t processFrame(const KeyFrame& frame) override;
  void restart() override { state_ = kRunning; }
  void writeStatistics(InternalStats::StatsCollection& statistics) override;
  // Never refreshed: stays default.
  TrackingResult* trackingResult() override { return &trackingResult_; }
  const std::string& name() const override { return name_; }

 private:
  TooN::SE3<float> startPose_;
  std::string name_;
  TrackingResult trackingResult_;
};

}  // namespace velmar
