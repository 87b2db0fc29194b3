#pragma once

#include <TooN/se3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/match_filtering.h"
#include "engine/map/key_frame.h"
#include "engine/map/map_point.h"
#include "engine/tracking/initializer.h"

namespace velmar {

class BundleBaal;
class Map;
class MapCollection;

// Builds the first SLAM map of a dataset directly in its collection's current map, from one
// moving camera. The first frame with more than 500 features becomes the first key frame (fixed)
// and its features are placed on an assumed world plane (z = 0 for a camera looking down or
// level, y = 0 otherwise); every later frame is matched against those points, its pose
// estimated, new points triangulated against the first key frame, and a local adjustment run
// with the frame briefly in the map, which marks the points whose depth became well
// determined. Once more than 150 such points exist and the camera moved far enough, in two
// frames, the first key frame and the current frame are left in the map as a two-key-frame map
// (initResult's mode kInitGenericAfterCancel: the tracker adopts the map as it is).
//
// processFrame uses no outside pose; ExtPoseInitializerGeneric hands the platform's pose to
// processFirstFrame / processNextFrame with useGivenPose set. Frame thread only. Every map step
// takes the map's guard for the whole step (one write guard where it changes anything), so other
// threads see no half-made step; between steps they may change the map, which is read as it is.
class GenericInitializer : public Initializer {
 public:
  static constexpr std::size_t kMaxRefusedFeatures = 500;  // a first frame needs more
  static constexpr std::size_t kMinPlacedPoints = 350;
  static constexpr std::size_t kMinMapPoints = 250;  // below: start over
  static constexpr int32_t kMinTrackedPoints = 30;
  static constexpr int32_t kMinPoseInliers = 30;  // an accepted pose needs more
  static constexpr double kMinPoseInlierRatio = 0.4;
  static constexpr int32_t kMaxFailedPoses = 20;  // more: back to the first-frame pose
  static constexpr std::size_t kBranchTrackedLimit = 40;
  static constexpr std::size_t kBranchNewPointLimit = 20;
  static constexpr int32_t kAcceptedPoints = 150;  // a final map needs more initialised points
  static constexpr std::size_t kMinFinalPoints = 100;

  // Throws std::invalid_argument for a null collection (createInitializer refuses one). An empty
  // name becomes "instant".
  GenericInitializer(int32_t datasetId, std::string name,
                     std::shared_ptr<MapCollection> collection);
  ~GenericInitializer() override;

  void cancel() override;
  int32_t processFrame(const KeyFrame& frame) override;
  // Back to idle; the map is kept until the next first frame clears it.
  void restart() override;
  // Stores the 16 floats (row-major, element [r][c] at 4r + c); ignored for null or when done.
  void setInitializationPose(const float* pose) override;
  void writeStatistics(InternalStats::StatsCollection& statistics) override;
  TrackingResult* trackingResult() override { return &trackingResult_; }
  const std::string& name() const override { return name_; }

  // The first key frame: the map is cleared, the frame placed and added (state 1), or refused
  // (state 0). With useGivenPose the frame takes givenPose.
  virtual void processFirstFrame(const KeyFrame& frame, TooN::SE3<float>& givenPose,
                                 bool useGivenPose);
  // One later frame; true in the call that built the final map.
  virtual bool processNextFrame(const KeyFrame& frame, TooN::SE3<float>& givenPose,
                                bool useGivenPose);

  // The first-frame pose without a given pose: the default start pose when the matrix holds no
  // usable rotation, else its rotation with the translation, whose z is held to [2, 4]
  // (x and y zeroed when it is moved).
  static TooN::SE3<float> firstFramePoseFromMatrix(const std::array<float, 16>& matrix);
  // Whether the angle atan2(R21, R22) of a first-frame rotation puts the scene on the floor
  // plane z = 0 (the bands are closed and compared in double, the upside-down ones reaching
  // +-float(pi), which atan2f returns for a camera turned over); otherwise the wall y = 0.
  static bool floorPlaneAngle(float angle);
  // The conflict pass over descriptor matches: among matches of the same frame feature, the
  // smaller distance survives, and of two equal ones the later; a discarded match keeps
  // comparing as infinitely far. Survivors in list order.
  static std::vector<PointMatch> resolveConflicts(const std::vector<PointMatch>& matches);
  // One descriptor row per measurement, each cut or zero-padded to `width` bytes.
  static Layer<unsigned char> descriptorRows(
      const std::vector<const std::vector<unsigned char>*>& descriptors, int32_t width);
  // What a tracked frame does once its observations are checked and its new points made:
  // 'A' a trial adjustment (more than 40 observations, at most 20 new points, no given pose),
  // 'C' a progress adjustment (more than 40 observations and more than 20 new points), else 'B'
  // nothing.
  static char branchFor(std::size_t trackedObservations, std::size_t newPoints, bool useGivenPose);
  // min(100, floor(n / 151 * 100)).
  static int32_t progressPercent(int32_t initialisedPoints);

  // Matches the first key frame's points against the frame's features and fills
  // trackedObservations; the number of them.
  int32_t trackMapPoints(const KeyFrame& frame);
  // With a given pose: whether the camera lies at least 0.1 from the first key frame's.
  bool hasEnoughMotion(const KeyFrame& frame);
  // Empties the map and its forest.
  void clearMap();

  // The collection's current map; null when the collection holds none at that index.
  Map* map() const;
  const TooN::SE3<float>& currentPose() const { return currentPose_; }
  const TooN::SE3<float>& firstFramePose() const { return firstFramePose_; }
  bool poseAccepted() const { return poseAccepted_; }
  bool wallMode() const { return wallMode_; }
  bool mapFinished() const { return mapFinished_; }
  int32_t failedPoseCount() const { return failedPoseCount_; }
  bool secondStage() const { return secondStage_; }
  const std::vector<Observation>& trackedObservations() const { return trackedObservations_; }
  const std::array<float, 16>& initializationPose() const { return initializationPose_; }

 protected:
  // The rest of processNextFrame once the frame has a pose: the observation check, new points
  // and the branches. The steps below are its parts.
  bool buildFromTrackedFrame(const KeyFrame& frame, bool useGivenPose);
  // Drops tracked observations whose rays are out of the cameras' valid area or that cannot be
  // triangulated (unless the point is already initialised).
  void checkObservations(const KeyFrame& frame);
  void createNewPoints(const KeyFrame& frame, std::vector<MapPoint>& newPoints,
                       std::vector<Observation>& newObservations, bool useGivenPose);
  // The frame joins the map for one adjustment; points gaining more than 5 degrees get their
  // maxParallax; every position is restored and the frame and new points leave.
  void trialAdjustment(const KeyFrame& frame, const std::vector<MapPoint>& newPoints,
                       const std::vector<Observation>& newObservations);
  // The frame joins the map for one adjustment; points above 3 degrees with two observations
  // become initialised, the others get their position back; the new points leave the map. The
  // count of initialised points afterwards (also the progress in initResult).
  int32_t progressAdjustment(const KeyFrame& frame, const std::vector<MapPoint>& newPoints,
                             const std::vector<Observation>& newObservations, bool useGivenPose);
  // The two-key-frame map; false when it fails the final checks (the map is then emptied).
  bool buildFinalMap(const KeyFrame& frame, const std::vector<MapPoint>& newPoints,
                     const std::vector<Observation>& newObservations, bool useGivenPose);
  // Adjusts every key frame and the points with exactly two observations (poses constant when
  // `posesFixed`); the caller holds the write guard. With the poses free, the adjustment holds
  // only the first key frame, which leaves the scale free: the scale the start gave is kept.
  void adjustTwoViewPoints(Map& map, bool posesFixed);
  // Undoes the adjustment's change of scale: the median ratio of the points' depths in the first
  // key frame after and before (`depthsBefore`, in the order of `points`); points and the free
  // key frames are scaled back about the first key frame's camera centre.
  void holdStartScale(const std::set<KeyFrame>& window, const std::set<MapPoint>& points,
                      const std::vector<float>& depthsBefore);
  // |translation of first * frame^-1| / first key frame's median scene depth.
  float baselineRatio(const KeyFrame& frame) const;

  std::shared_ptr<MapCollection> mapCollection_;
  TooN::SE3<float> currentPose_;
  TooN::SE3<float> firstFramePose_;
  bool poseAccepted_ = false;
  bool wallMode_ = false;
  bool mapFinished_ = false;
  int32_t failedPoseCount_ = 0;
  bool secondStage_ = false;
  std::vector<Observation> trackedObservations_;
  std::string name_;
  TrackingResult trackingResult_;
  std::array<float, 16> initializationPose_{};
  std::unique_ptr<BundleBaal> poseEstimator_;
  std::unique_ptr<BundleBaal> adjuster_;
};

}  // namespace velmar
