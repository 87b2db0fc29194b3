/*
 * Builds a first map from one moving camera by guessing where the first frame's features lie and
 * tracking those guesses through later frames. processFrame drives it by state_: when idle, the
 * frame goes to processFirstFrame, which fills the map with points and a key frame; when running,
 * to processNextFrame, which matches, settles the pose and hands over to buildFromTrackedFrame.
 * trackedObservations_ carries the matches between these steps, and currentPose_ the pose from
 * which the next estimate starts. Both frame steps are virtual, so a subclass can supply poses.
 * Map contents are reached through MapReader and MapWriter guards.
 */
#include "engine/initialization/generic_initializer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "engine/estimators/bundle_baal.h"
#include "engine/estimators/pose_layout.h"
#include "engine/frame/status_text.h"
#include "engine/initialization/initialization_pose.h"
#include "engine/initialization/instant_initializer.h"
#include "engine/initialization/two_view_geometry.h"
#include "engine/initialization/two_view_points.h"
#include "engine/map/map_guards.h"
#include "engine/map/tracking_point.h"
#include "engine/recognition/map_collection.h"

namespace velmar {
namespace {

constexpr float kMatchMaxDistance = 60.0f;
constexpr float kMatchMaxRatio = 0.8f;
// Radians, compared with an atan2 result: about 56.5 degrees here and 123.5 below. Angles between
// the two limits, on either side of zero, mean a wall.
constexpr double kFloorBandLimit = 0.9853981633974482;
constexpr double kUpsideDownBandLimit = 2.1561944901923447;
constexpr float kMinTranslationZ = 2.0f;
constexpr float kMaxTranslationZ = 4.0f;
constexpr float kMinRayDenominator = 1e-4f;
constexpr float kMinDepth = 1e-4f;
constexpr float kMaxDepth = 15.0f;
constexpr double kWallOutlierThreshold = 9801.0;  // 99 pixels, squared
constexpr double kPoseOutlierThreshold = 144.0;   // 12 pixels, squared
constexpr float kMinMotion = 0.1f;

}  // namespace

GenericInitializer::GenericInitializer(int32_t datasetId, std::string name,
                                       std::shared_ptr<MapCollection> collection)
    : Initializer(datasetId),
      mapCollection_(std::move(collection)),
      name_(name.empty() ? std::string("instant") : std::move(name)),
      poseEstimator_(std::make_unique<BundleBaal>()),
      adjuster_(std::make_unique<BundleBaal>()) {
  if (mapCollection_ == nullptr) {
    throw std::invalid_argument("GenericInitializer needs a map collection");
  }
}

GenericInitializer::~GenericInitializer() = default;

// The pointer is borrowed from the collection and null when the current index is out of range, so
// callers test it before opening a guard.
Map* GenericInitializer::map() const {
  const int32_t index = mapCollection_->currentMapIndex();
  if (index < 0 || index >= mapCollection_->size()) return nullptr;
  return &mapCollection_->currentMap();
}

void GenericInitializer::cancel() {
  state_ = kIdle;
  initResult_.mode = kInitGenericAfterCancel;
  poseAccepted_ = false;
}

// Key frames and poses are left in place; processFirstFrame overwrites them once a frame passes
// its feature check.
void GenericInitializer::restart() {
  initResult_.value0 = 0;
  initResult_.inlierCount = 0;
  initResult_.points.clear();
  state_ = kIdle;
  poseAccepted_ = false;
  mapFinished_ = false;
  secondStage_ = false;
  failedPoseCount_ = 0;
}

// The matrix is read only in processFirstFrame, so a call while running has no effect until the
// next start.
void GenericInitializer::setInitializationPose(const float* pose) {
  if (pose == nullptr || state_ == kInitialized) return;
  std::copy(pose, pose + 16, initializationPose_.begin());
}

int32_t GenericInitializer::processFrame(const KeyFrame& frame) {
  try {
    TooN::SE3<float> identity;
    if (state_ == kIdle) {
      processFirstFrame(frame, identity, false);
    } else if (state_ == kRunning) {
      // The frame after the one that finished the map is not tracked; it only moves the state to
      // initialised.
      if (mapFinished_) {
        state_ = kInitialized;
      } else {
        processNextFrame(frame, identity, false);
      }
    }
  } catch (const std::exception&) {
    // A map another thread emptied under us, or no memory: start over with the next frame.
    restart();
  }
  const KeyFrame& second = initResult_.secondKeyFrame;
  refreshInitializerResult(trackingResult_, name_, 1,
                           second.get() != nullptr ? second.camFromWorld() : TooN::SE3<float>());
  return state_;
}

// The x and y offsets survive only when z is already in range: a translation of (0.5, 0.2, 5)
// becomes (0, 0, 4), while (0.5, 0.2, 3) stays as it is.
TooN::SE3<float> GenericInitializer::firstFramePoseFromMatrix(const std::array<float, 16>& m) {
  if (!hasUsableRotation(m.data())) return defaultStartPose();
  TooN::SE3<float> pose = startPoseFromMatrix(m.data());
  const float z = pose.get_translation()[2];
  if (z > kMaxTranslationZ) {
    pose.get_translation() = TooN::makeVector(0.0f, 0.0f, kMaxTranslationZ);
  } else if (z < kMinTranslationZ) {
    pose.get_translation() = TooN::makeVector(0.0f, 0.0f, kMinTranslationZ);
  }
  return pose;
}

bool GenericInitializer::floorPlaneAngle(float angle) {
  const double a = angle;
  // atan2f returns +-float(pi), which lies just beyond pi: the outer ends of the upside-down
  // bands are float(pi), so a camera turned exactly upside down stays on the floor.
  const double pi = std::numbers::pi_v<float>;
  // Angles of 0.5 and 3.0 fall into the bands and mean floor, 1.5 lies between them and means
  // wall. A NaN fails each comparison and so also means wall.
  return (a >= kUpsideDownBandLimit && a <= pi) || (a >= -pi && a <= -kUpsideDownBandLimit) ||
         (a >= -kFloorBandLimit && a <= kFloorBandLimit);
}

void GenericInitializer::processFirstFrame(const KeyFrame& frame, TooN::SE3<float>& givenPose,
                                           bool useGivenPose) {
  Map* current = map();
  if (current == nullptr) {
    state_ = kIdle;
    return;
  }
  // The inner scope ends the read guard before clearMap changes the map. Clearing comes before the
  // frame is checked, so a refused frame still leaves an emptied map.
  bool holdsKeyFrames = false;
  {
    MapReader reader(*current);
    holdsKeyFrames = !reader.keyFrames().empty();
  }
  if (holdsKeyFrames) clearMap();
  if (frame.get() == nullptr || frame->features.size() <= kMaxRefusedFeatures) {
    state_ = kIdle;
    return;
  }
  frame.setFixed(true);

  firstFramePose_ = useGivenPose ? givenPose : firstFramePoseFromMatrix(initializationPose_);
  const TooN::Matrix<3, 3, float> rotation = firstFramePose_.get_rotation().get_matrix();
  wallMode_ = false;
  TooN::Vector<3, float> normal = TooN::makeVector(0.0f, 0.0f, 1.0f);
  // With an identity rotation the angle is atan2(0, 1) = 0 and the plane is z = 0. A quarter turn
  // about x gives atan2(1, 0), about 1.57, and the plane becomes y = 0.
  if (!floorPlaneAngle(std::atan2(rotation(2, 1), rotation(2, 2)))) {
    normal = TooN::makeVector(0.0f, 1.0f, 0.0f);
    // With a given pose wallMode_ stays off, so the points are still found by meeting the rays
    // with the plane y = 0; the curved placement below is for assumed poses only.
    if (!useGivenPose) {
      wallMode_ = true;
      if (firstFramePose_.get_translation()[2] > kMaxTranslationZ) {
        firstFramePose_.get_translation()[2] = kMaxTranslationZ;
      }
    }
  }
  frame.setCamFromWorld(firstFramePose_);
  initResult_.pose = firstFramePose_;
  initResult_.firstKeyFrame = frame;
  // Both key frames are the same frame until a later one replaces the second, so processFrame
  // reports the first frame's pose meanwhile.
  initResult_.secondKeyFrame = frame;
  currentPose_ = firstFramePose_;

  trackedObservations_.clear();
  std::vector<MapPoint> points;
  const TooN::SE3<float> worldFromCamera = firstFramePose_.inverse();
  const TooN::Vector<3, float> translation = firstFramePose_.get_translation();
  // World points map to camera points by this rotation plus the translation, so the world origin,
  // which lies on the plane, sits at `translation` in camera coordinates, and the plane test below
  // can be done there.
  const TooN::Vector<3, float> cameraNormal = rotation * normal;
  const CameraModel_<float>& camera = frame->cameraModel;
  for (const std::shared_ptr<FeaturePoint>& feature : frame->featurePoints) {
    if (feature == nullptr) continue;
    float x = 0.0f;
    float y = 0.0f;
    camera.unproject(feature->coordsPixel[0], feature->coordsPixel[1], x, y);
    const TooN::Vector<3, float> ray = TooN::makeVector(x, y, 1.0f);
    TooN::Vector<3, float> inCamera;
    // Places the points on a curved surface instead of a plane, by the feature's direction in the
    // image and its distance from the centre. With d = 3, a centre feature (0, 0) lands at (0, 0,
    // 4), and one at (0.7, 0), where a3 is 45 degrees, at about (2.12, 0, 2.24).
    if (wallMode_) {
      const double d = translation[2];
      const double a2 = std::atan2(y, x);
      const double a3 = std::atan2(0.7, std::sqrt(static_cast<double>(x) * x +
                                                  static_cast<double>(y) * y));
      inCamera = TooN::makeVector(static_cast<float>(std::cos(a2) * std::cos(a3) * d),
                                  static_cast<float>(std::sin(a2) * std::cos(a3) * d),
                                  static_cast<float>(std::sin(a3) * 2.0 * d - 2.0));
    } else {
      const float denominator = cameraNormal * ray;
      // A ray almost parallel to the plane would meet it at an extreme distance or not at all, so
      // its feature gets no point.
      if (!(std::fabs(denominator) > kMinRayDenominator)) continue;
      // Solves for the step s beyond the ray's point at depth 1, hence depth = s + 1. For an
      // unrotated camera with translation (0, 0, 3) and ray (0.1, 0, 1), s is 2, the depth 3 and
      // the camera point (0.3, 0, 3), which is (0.3, 0, 0) in the world, on the plane.
      float s = (cameraNormal * (translation - ray)) / denominator;
      if (useGivenPose) {
        s = std::fabs(s);
      } else if (!(s > kMinDepth)) {
        continue;
      }
      const float depth = s + 1.0f;
      // Written as a negated range so that a NaN depth is refused along with those beyond 15.
      if (!(depth >= kMinDepth && depth <= kMaxDepth)) continue;
      inCamera = depth * ray;
    }
    const TooN::Vector<3, float> world = worldFromCamera * inCamera;
    if (!std::isfinite(world[0]) || !std::isfinite(world[1]) || !std::isfinite(world[2])) continue;
    MapPoint point;
    point.setSourceLevelAndResponse(feature->level, static_cast<float>(feature->response));
    point.setWorldPos(world);
    point.setDescriptor(feature->descriptor.data(), static_cast<float>(feature->angle),
                        static_cast<int>(feature->descriptor.size()));
    // The depth is only an assumption so far; the point counts as initialised once an adjustment
    // has found enough parallax for it.
    point->isInitialized = false;
    Measurement measurement;
    measurement.level = feature->level;
    measurement.rootPos = TooN::makeVector(feature->coordsPixel[0], feature->coordsPixel[1]);
    measurement.desc = feature->descriptor;
    measurement.orientation = static_cast<float>(feature->angle);
    points.push_back(point);
    trackedObservations_.emplace_back(frame, point, std::move(measurement));
  }
  // Nothing has been written to the map yet, so a refusal only drops the observations and lets the
  // next frame try as a first frame. 349 placed points are refused, 350 are enough.
  if (points.size() < kMinPlacedPoints) {
    trackedObservations_.clear();
    state_ = kIdle;
    return;
  }
  {
    // One write guard covers the whole insertion, so no reader sees points without their key
    // frame. The observations refer to both and therefore go in after them.
    MapWriter writer(*current);
    writer.addMapPoints(points);
    writer.addKeyFrame(frame);
    writer.addObservations(trackedObservations_);
    writer.updateScales();
    writer.setEnabled(true);
  }
  state_ = kRunning;
  currentPose_ = firstFramePose_;
}

bool GenericInitializer::processNextFrame(const KeyFrame& frame, TooN::SE3<float>& givenPose,
                                          bool useGivenPose) {
  Map* current = map();
  if (current == nullptr || frame.get() == nullptr) return false;
  std::size_t pointCount = 0;
  {
    MapReader reader(*current);
    pointCount = reader.mapPoints().size();
  }
  // With too few points left to track, the whole start is given up: restart resets the state and
  // clearMap empties the map, so the next frame begins again as a first frame.
  if (pointCount < kMinMapPoints) {
    restart();
    clearMap();
    return false;
  }
  if (useGivenPose) {
    // The pose must be on the frame before hasEnoughMotion, which reads it from there. The second
    // key frame is set before that test too, so the reported pose follows the camera even while it
    // has hardly moved.
    frame.setCamFromWorld(givenPose);
    initResult_.secondKeyFrame = frame;
    if (!hasEnoughMotion(frame)) return false;
  } else {
    frame.setCamFromWorld(currentPose_);
  }

  {
    // The read guard spans matching and pose estimation, so both work on the same point positions.
    // Its scope ends before buildFromTrackedFrame, which has to change the map.
    MapReader reader(*current);
    trackedObservations_.clear();
    if (trackMapPoints(frame) < kMinTrackedPoints) return false;

    if (useGivenPose) {
      currentPose_ = givenPose;
      poseAccepted_ = true;
    } else {
      // `owned` keeps the tracking points alive while the estimator works on raw pointers. Entry i
      // belongs to trackedObservations_[i], which the filter after the estimate relies on, so no
      // entry may be skipped here.
      std::vector<std::shared_ptr<TrackingPoint>> owned;
      std::vector<TrackingPoint*> points;
      owned.reserve(trackedObservations_.size());
      points.reserve(trackedObservations_.size());
      for (const Observation& observation : trackedObservations_) {
        auto point = std::make_shared<TrackingPoint>();
        point->worldPos = std::get<1>(observation).worldPos();
        const Measurement& measurement = std::get<2>(observation);
        point->pixFound = measurement.rootPos;
        point->sceneLevel = measurement.level;
        point->found = true;
        points.push_back(point.get());
        owned.push_back(std::move(point));
      }
      poseEstimator_->robustLossKind = 2;
      poseEstimator_->robustLossScale = 1.0;
      poseEstimator_->squaredOutlierThreshold =
          wallMode_ ? kWallOutlierThreshold : kPoseOutlierThreshold;
      TooN::SE3<float> estimate = currentPose_;
      EstimationResult result;
      poseEstimator_->estimatePose(frame, points, estimate, result);
      // Both conditions must hold: 31 inliers at a ratio of 0.5 pass, 30 fail at any ratio.
      poseAccepted_ =
          result.inlierCount > kMinPoseInliers && result.inlierRatio > kMinPoseInlierRatio;
      if (!poseAccepted_) {
        ++failedPoseCount_;
        // Failures are counted in a row, since an accepted pose sets the count back to 0. The 21st
        // one drops the last accepted pose as a starting point and returns to the first frame's; a
        // frame that ends earlier for lack of matches is not counted.
        if (failedPoseCount_ > kMaxFailedPoses) currentPose_ = firstFramePose_;
        return false;
      }
      currentPose_ = estimate;
      frame.setCamFromWorld(currentPose_);
      std::vector<Observation> kept;
      kept.reserve(trackedObservations_.size());
      for (std::size_t i = 0; i < trackedObservations_.size(); ++i) {
        // Keeps the observations whose point is still marked found after the estimate; moving them
        // out is fine because the old list is replaced right after the loop.
        if (owned[i]->found) kept.push_back(std::move(trackedObservations_[i]));
      }
      trackedObservations_ = std::move(kept);
      failedPoseCount_ = 0;
    }
  }
  return buildFromTrackedFrame(frame, useGivenPose);
}

// Works on a copy of the distances, so the survivors keep their original values. For one feature
// with distances 10, 12 and 10 from three different points, the second loses to the first, the
// first loses the tie to the third, and only the third is returned.
std::vector<PointMatch> GenericInitializer::resolveConflicts(
    const std::vector<PointMatch>& matches) {
  const float infinite = std::numeric_limits<float>::infinity();
  std::vector<float> distance(matches.size());
  for (std::size_t i = 0; i < matches.size(); ++i) distance[i] = matches[i].distance;
  // Only matches of one frame feature compete; within a feature, pairs in list order.
  std::map<int32_t, std::vector<std::size_t>> byFeature;
  for (std::size_t i = 0; i < matches.size(); ++i) byFeature[matches[i].trainIndex].push_back(i);
  for (const auto& [feature, members] : byFeature) {
    for (std::size_t a = 0; a < members.size(); ++a) {
      for (std::size_t b = a + 1; b < members.size(); ++b) {
        const std::size_t i = members[a];
        const std::size_t j = members[b];
        // The same point matched twice to one feature is no conflict, so neither entry is dropped
        // on account of the other.
        if (matches[i].queryIndex == matches[j].queryIndex) continue;
        if (distance[j] < distance[i] || distance[i] == distance[j]) {
          distance[i] = infinite;
        } else {
          distance[j] = infinite;
        }
      }
    }
  }
  std::vector<PointMatch> survivors;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (distance[i] != infinite) survivors.push_back(matches[i]);
  }
  return survivors;
}

// Row k holds descriptor k, which lets a match's queryIndex serve as an index into the caller's
// point list. With a width of 4, a 3-byte descriptor gets one zero at the end and a 5-byte one
// loses its last byte. The pointers must not be null.
Layer<unsigned char> GenericInitializer::descriptorRows(
    const std::vector<const std::vector<unsigned char>*>& descriptors, int32_t width) {
  if (width <= 0 || descriptors.empty()) return Layer<unsigned char>();
  Layer<unsigned char> rows(width, static_cast<int32_t>(descriptors.size()));
  const auto bytes = static_cast<std::size_t>(width);
  for (std::size_t k = 0; k < descriptors.size(); ++k) {
    unsigned char* row = rows.row(static_cast<int32_t>(k));
    const std::vector<unsigned char>& source = *descriptors[k];
    const std::size_t copied = std::min(bytes, source.size());
    std::copy_n(source.begin(), copied, row);
    std::fill(row + copied, row + bytes, static_cast<unsigned char>(0));
  }
  return rows;
}

int32_t GenericInitializer::trackMapPoints(const KeyFrame& frame) {
  trackedObservations_.clear();
  Map* current = map();
  const KeyFrame& first = initResult_.firstKeyFrame;
  if (current == nullptr || frame.get() == nullptr || first.get() == nullptr) return 0;
  std::vector<MapPoint> points;
  Layer<unsigned char> rows;
  {
    MapReader reader(*current);
    if (!reader.hasKeyFrame(first) || reader.mapPoints().empty()) return 0;
    const auto width = static_cast<int32_t>(reader.mapPoints().front()->descriptor.size());
    std::vector<const std::vector<unsigned char>*> descriptors;
    // The two lists grow together, so a row number is also an index into `points`. `descriptors`
    // holds only pointers, so descriptorRows copies the bytes before the guard ends.
    for (const auto& [point, measurement] : reader.observationsInKeyFrame(first)) {
      points.push_back(point);
      descriptors.push_back(&measurement.desc);
    }
    rows = descriptorRows(descriptors, width);
  }
  // An empty layer means that the first key frame has no observations or that the descriptor width
  // is zero.
  if (rows.data == nullptr) return 0;
  std::vector<PointMatch> matches;
  matchDescriptorsWithRatioTest(rows, frame->descriptors, matches, kMatchMaxDistance,
                                kMatchMaxRatio, {});
  const std::vector<PointMatch> survivors = resolveConflicts(matches);
  const auto featureCount = static_cast<int32_t>(frame->features.size());
  for (const PointMatch& match : survivors) {
    // Both indices are checked before use: queryIndex selects from `points`, and trainIndex must
    // name a feature of this frame.
    if (match.trainIndex < 0 || match.trainIndex >= featureCount || match.queryIndex < 0 ||
        static_cast<std::size_t>(match.queryIndex) >= points.size()) {
      continue;
    }
    trackedObservations_.emplace_back(frame, points[static_cast<std::size_t>(match.queryIndex)],
                                      featureMeasurement(frame, match.trainIndex));
  }
  return static_cast<int32_t>(trackedObservations_.size());
}

bool GenericInitializer::hasEnoughMotion(const KeyFrame& frame) {
  Map* current = map();
  const KeyFrame& first = initResult_.firstKeyFrame;
  if (current == nullptr || first.get() == nullptr || frame.get() == nullptr) return false;
  MapReader reader(*current);
  // The translation is the frame's camera centre seen from the first camera, so its length is the
  // distance between the cameras. Turning on the spot gives zero; a shift of (0.3, 0.4, 0) gives
  // 0.5 and is enough.
  const TooN::SE3<float> relative = first.camFromWorld() * frame.camFromWorld().inverse();
  const TooN::Vector<3, float> t = relative.get_translation();
  // Written so that a pose that is not a number is no motion.
  return std::sqrt(t * t) >= kMinMotion;
}

// Appends one record to the newest frame's entry, so an entry must exist by then, otherwise
// nothing is written. Without a current map the point and key frame counts keep the values the
// record was created with.
void GenericInitializer::writeStatistics(InternalStats::StatsCollection& statistics) {
  if (statistics.frameData.empty()) return;
  InternalStats::TargetStats_3d& record =
      statistics.frameData.back().targets3d.emplace_back("instant", -1);
  if (Map* current = map(); current != nullptr) {
    MapReader reader(*current);
    record.numKeyFrames = static_cast<int>(reader.keyFrames().size());
    record.numPoints = static_cast<int>(reader.mapPoints().size());
  }
  // From here on `map` names this stream and hides the method, so the current map has to be
  // fetched above.
  std::ostringstream map;
  map << "pts: " << record.numPoints << " kfs: " << record.numKeyFrames;
  setMapStatusText(map.str());
  record.trackingQuality = 2;
  record.valid = 1;
  const KeyFrame& second = initResult_.secondKeyFrame;
  record.pose = sevenValuePose(second.get() != nullptr ? second.camFromWorld()
                                                       : TooN::SE3<float>());
  std::ostringstream tracking;
  tracking << "initialization progress: " << initResult_.value0
           << "%; good pts found: " << initResult_.inlierCount;
  setTrackingStatusText(tracking.str());
}

}  // namespace velmar
