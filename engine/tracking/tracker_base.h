#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/image/camera_model.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/point2d.h"
#include "engine/frame/internal_stats.h"
#include "engine/frame/multi_frame.h"
#include "engine/frame/point_xyz.h"
#include "engine/map/key_frame.h"
#include "engine/recognition/model2d.h"
#include "engine/recognition/target_info.h"
#include "engine/tracking/cached_map_info.h"

namespace velmar {

// Kinds of tracker (TrackerBase::kind).
enum TrackerKind : int32_t {
  kPatchTracker = 0,
  kSlamDescriptorTracker = 1,
  kHybridTracker = 2,
  kSlamTrackerAfterInitialization = 3,
  kExternalPoseTracker = 4,
};

// Kinds of initialisation (InitResult::mode); -1 until an initialiser or a recognition sets it.
enum InitMode : int32_t {
  kInitNone = -1,
  kInitTwoView = 0,
  kInitInstant = 1,
  kInitExtendedImageTarget = 2,
  kInitRecognition3d = 3,
  kInitRecognition3dAlternative = 4,
  kInitGenericAfterCancel = 5,
};

// What one tracker reports for one frame. Poses are column-major 4x4 matrices: rotation
// element (r, c) at 4c + r, translation at 12..14, index 15 = 1. A plain value; copies are
// deep.
struct TrackingResult {
  TrackingResult();

  std::array<float, 16> targetPose;        // target in camera coordinates
  std::array<float, 16> cameraPose;        // camera in the tracker's world; identity if none
  std::array<float, 16> projectionMatrix;  // OpenGL-style, of the frame's camera model
  bool valid = false;                      // a tracked target in this frame
  bool confirmed = false;                  // second validity flag (tracked long enough)
  int32_t trackerNumber = 0;               // the number in the producing tracker's name
  float pointRatio = 1.0f;
  TargetInfo target;
  int32_t trackingState = -1;  // -1 no valid tracking; otherwise the tracker's own code
};

// One point correspondence of a two-view initialisation: a reference interest point and its
// latest match. Entries are kept in reference-point order (entry i is reference point i).
struct InitPoint {
  Point2d_<int> refPixel;          // reference pixel, truncated toward zero
  Point2d_<int> curPixel;          // pixel of the latest match; 0, 0 until matched
  Point2d_<float> refNormalized;   // undistorted normalised coordinates of refPixel
  Point2d_<float> curNormalized;   // of curPixel in the latest frame's camera; 0, 0 until matched
  TooN::Vector<3, float> point = TooN::Zeros;  // triangulated, in the start's world
  std::vector<unsigned char> descriptor;  // reference descriptor, then the latest match's
  int32_t matchLevel = 0;                 // pyramid level of the latest match (weights)
  int32_t refLevel = 0;                   // pyramid level of the reference point
  int32_t refIndex = 0;                   // index of the reference point in its key frame
  int32_t curLevel = -1;                  // pyramid level of the latest match
  int32_t curIndex = -1;                  // index of the latest match in its key frame
  int32_t matchDistance = -1;             // Hamming distance of the latest match
  float curAngle = 0.0f;                  // orientation of the latest match, degrees
  double curResponse = 0.0;               // detector response of the latest match
  bool matched = false;                   // matched in the latest frame
  bool inlier = false;                    // accepted by the latest pose check
  Image<unsigned char> patch;
};

// What starts a tracker: the result of a recognition or of a map initialiser.
struct InitResult {
  KeyFrame firstKeyFrame;   // first view of an initialisation
  KeyFrame secondKeyFrame;  // second view; its external pose starts an external-pose tracker
  std::vector<InitPoint> points;
  TooN::SE3<float> pose;  // of the target or map relative to the camera; identity
  int32_t value0 = 0;
  int32_t inlierCount = 0;
  float score = 0.0f;
  float parallax = 0.0f;
  int32_t mode = kInitNone;  // an InitMode
  int32_t extendedTargetWidth = 0;   // mode 2: the extended image target's width
  int32_t extendedTargetHeight = 0;  // mode 2: its height
  int32_t extendedTrackerNumber = 0;  // mode 2: number of the patch tracker that asked
  std::vector<unsigned char> keyFrameImage;  // JPEG of the initial key frame's image
  bool flagA = true;
  Model2d model;          // the recognised image target's model
  bool buildMap = true;   // modes 3 and 4: the tracker may extend the map
};

// The interface of every engine tracker, driven by the tracker manager on the update thread:
// `start` once, then per frame `setAlignmentPose` and `processFrame` while `isTracking`, then
// `result` and `postProcess`; the rest on demand. Held by std::shared_ptr<TrackerBase>.
class TrackerBase {
 public:
  TrackerBase(int32_t trackerKind, int32_t datasetId) : kind(trackerKind), targetId(datasetId) {}
  TrackerBase(const TrackerBase&) = delete;
  TrackerBase& operator=(const TrackerBase&) = delete;
  virtual ~TrackerBase() = default;

  virtual void start(const CameraModel_<float>& camera, const InitResult& init) = 0;
  // True keeps the engine's tracking path running for the next frame. Sets runtimeMs.
  virtual bool processFrame(const MultiFrame& frame) = 0;
  virtual void reset() = 0;
  virtual void writeStatistics(InternalStats::StatsCollection& statistics) = 0;
  // The tracker's own record; lives as long as the tracker.
  virtual TrackingResult* result() = 0;
  virtual void setInitializationPose(const float pose[16]) = 0;
  virtual void stop() = 0;
  virtual bool isTracking() = 0;
  virtual void setAlignmentPose(const TooN::SE3<float>&) {}
  virtual void setMapInfoCallback(std::function<void(CachedMapInfo&)>) {}
  // x, y, width, height of the target region in the image.
  virtual std::array<int32_t, 4> boundingBox() = 0;
  virtual void postProcess(const Layer<unsigned char>&) {}
  virtual void enableModelRendering() {}
  virtual void disableModelRendering() {}
  virtual void pointCloud(std::vector<PointXYZ>&) {}

  bool extendedTracking = false;  // may go on beyond its target
  bool lowPower = false;
  bool tracking = false;
  bool started = false;
  double runtimeMs = 0.0;  // wall-clock duration of the last processFrame
  int32_t kind;            // a TrackerKind
  int32_t targetId;        // id of the followed dataset
  std::string name;        // target or map name, "_" and the tracker number
  int32_t frameIndex = -1;  // last frame on which the manager ran the tracker
  // The dataset that owns the followed map, set by the factory: a destroyed dataset's map stays
  // alive until the tracker is gone. A base member, so it goes after the derived destructors
  // have waited for the tracker's pool tasks.
  std::shared_ptr<const void> mapOwner;
};

}  // namespace velmar
