#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/estimators/bundle_baal.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/match_filtering.h"
#include "engine/frame/internal_stats.h"
#include "engine/frame/point_xyz.h"
#include "engine/map/key_frame.h"
#include "engine/map/map.h"
#include "engine/map/map_point.h"
#include "engine/map/map_scales.h"
#include "engine/slam/sliding_window.h"
#include "engine/tracking/cached_map_info.h"
#include "engine/tracking/tracker_base.h"

namespace velmar {

// A point that left the external-pose map initialised: where it was, and a fixed parallax and
// a capped observation count for the map summary.
struct ExportedPoint {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  float parallax = 15.0f;
  int observationCount = 0;  // key frames in the map at export time, at most 10
};

// --- Rules the external-pose mapper shares between re-finding, creation and extension ---

// Heading of a camera in degrees in [0, 360): the angle of the first row of its
// camera-from-world rotation in the x-y plane (0 when that row is nearly vertical).
float keyFrameHeading(const TooN::SE3<float>& camFromWorld);

// The orientation differences (first angle - second angle, wrapped into [0, 360)) allowed
// between an interest point of a key frame and one of another: within 30 degrees of the
// difference of their headings, the window wrapping at 360.
struct OrientationWindow {
  float lo = 0.0f;
  float hi = 0.0f;
  bool contains(float difference) const;
};
OrientationWindow orientationWindow(float firstHeading, float secondHeading);
// first - second in degrees, 360 added when negative.
float orientationDifference(double first, double second);

// Which orientation the candidate filter subtracts from which.
enum class OrientationOrder {
  kPointMinusFeature,  // the point's measured orientation - the interest point's angle
  kFeatureMinusPoint,  // the interest point's angle - the point's measured orientation
};

// Interest points of `keyFrame`, in order, at level 0 whose orientation difference to
// `pointOrientation` (in `order`) lies in the window. With `epipolarLine` (a, b, c) also
// within 5 px of that line; a line with a zero normal admits nothing.
// Level-0 interest points of one key frame bucketed in square cells of the image, so that the
// candidates near an epipolar line are found without visiting every interest point. Made for
// one scan of a key frame whose interest points do not change meanwhile.
struct FeatureGrid {
  static constexpr float kCellSize = 16.0f;
  explicit FeatureGrid(const KeyFrame& keyFrame);

  int columns = 0;
  int rows = 0;
  std::vector<int> cellStart;     // columns * rows + 1 entries into cellFeatures
  std::vector<int> cellFeatures;  // per cell, ascending
  std::vector<int> outside;       // level-0 interest points outside the image
};

// With `grid` (made from the same key frame) and a line, only the cells near the line are
// visited; the result is the same.
std::vector<int> candidateFeatures(const KeyFrame& keyFrame, const OrientationWindow& window,
                                   float pointOrientation, OrientationOrder order,
                                   const std::array<float, 3>* epipolarLine = nullptr,
                                   const FeatureGrid* grid = nullptr);

// The one interest point of `keyFrame` that the point's descriptor rows (one per measurement)
// match among `candidates` (distance 60, ratio 0.8): -1 when no row matches or two rows match
// different interest points. Rows without a match do not count.
int matchSingleFeature(const Layer<unsigned char>& pointRows, const KeyFrame& keyFrame,
                       const std::vector<int>& candidates);

// True when the viewing ray of interest point `feature` of `keyFrame` makes at most 25
// degrees with the ray of every observation of the point (a cosine at or above 1 counts as
// 1e-4 degrees).
bool rayAnglesWithin(const KeyFrame& keyFrame, int feature,
                     const Map::PointObservations& observations);

// Where the line a x + b y + c = 0 crosses the border of a width x height image: the two
// crossings, left, right, top, bottom edge in that order, or nothing unless exactly two edges
// are crossed strictly inside. A zero a or b gives no crossing on the edges it divides by.
void clipLineToImage(const std::array<float, 3>& line, float width, float height,
                     std::vector<TooN::Vector<2, float>>& out);

// The variance of the key frame's level-0 Laplacian; 0 without a level-0 image.
float keyFrameSharpness(const KeyFrame& keyFrame);
// A feature's measurement, its descriptor cut or zero-padded to descriptorLength bytes.
Measurement measurementOf(const KeyFrame& keyFrame, int feature, int descriptorLength);

// One row of `width` bytes per observation, in observation-map order: longer descriptors cut,
// shorter ones zero-padded.
Layer<unsigned char> stackMeasurementDescriptors(const Map::PointObservations& observations,
                                                 int width);

// Level-0 interest points of the key frame lying 15 px or more from every pixel of
// `projections` (where known points project): those that may start a new point.
std::vector<int> pointCreationCandidates(const KeyFrame& keyFrame,
                                         const std::vector<TooN::Vector<2, float>>& projections);
// Of the matches naming one train row only the nearest stays (the later one on equal
// distances); the others are dropped, the order kept.
void removeDuplicateMatches(std::vector<PointMatch>& matches);

// Running coverage of an overlap test: each clipped epipolar segment adds its length times the
// fraction of valid samples among all samples counted so far (over the whole test).
struct OverlapCoverage {
  double coverage = 0.0;
  int valid = 0;
  int counted = 0;
  void addSegment(double length, int validSamples, int samples);
};

// The mapper of the external-pose tracker: its key frames come with poses from the platform,
// so it never estimates a pose. It re-finds and triangulates points in batches of key frames
// (one camera frame's views) in the "ADD KEYFRAME" task on lane 1 of the engine's pool (or
// inline when synchronous), refines points with every pose fixed and exports the initialised
// ones into an ever-growing point cloud, which the map summary reports. The tracker's thread
// calls the public operations; the task body runs on the lane-1 worker.
//
// Lifetime: start, reset and the destructor cancel this mapper's pool work, which also waits
// for its running task, so pendingKeyFrames and exportedPoints are only ever touched by one
// thread at a time and no task outlives the mapper.
class EPTrevalon {
 public:
  static constexpr unsigned kLane = 1;
  static constexpr int kAddKeyFramePriority = 2;
  static constexpr const char* kAddKeyFrameName = "ADD KEYFRAME";
  static constexpr int kMapVersion = 80;
  static constexpr float kExportedParallax = 15.0f;
  static constexpr std::size_t kMaxPendingKeyFrames = 50;

  EPTrevalon(Map* map, SlidingWindow* window, bool synchronous, int ownerId);
  ~EPTrevalon();
  EPTrevalon(const EPTrevalon&) = delete;
  EPTrevalon& operator=(const EPTrevalon&) = delete;

  // Lets the task bodies work; false again makes them only release their key frames.
  void setReady(bool value = true) { ready = value; }
  // False while a priority-2 task of any owner is queued on lane 1 or running unfinished.
  static bool isReadyForKeyFrames();
  // Queues "ADD KEYFRAME" with a copy of the batch when ready; otherwise the batch is lost.
  void addKeyFrames(const std::vector<KeyFrame>& keyFrames);
  // Empty map with the initialisation key frames pending, or a loaded map (mode 5) taken over.
  void start(const InitResult& init);
  void addInitialKeyFrames(const InitResult& init);
  void adoptLoadedMap(const InitResult& init);
  // Empties the map and drops queued tasks; exported points and pending key frames stay.
  void reset();

  // The summary: scene depths, robust scales, the exported cloud; the callback when the
  // exported count moved by 2 or more since the last call.
  void updateMapInfo();
  void copyMapInfo(CachedMapInfo& destination);
  void copyScales(MapScales& scales) const;
  void pointCloud(std::vector<PointXYZ>& points) const;
  void writeStatistics(InternalStats::StatsCollection& statistics);
  // Replaces the callback; a call in progress finishes with the callable it copied.
  void setMapInfoCallback(std::function<void(CachedMapInfo&)> callback);

  // The "ADD KEYFRAME" body (ep_trevalon_insertion.cpp): re-finding, point creation,
  // refinement with every pose fixed, export of initialised points, culling, summary.
  void insertKeyFrames(std::vector<KeyFrame> keyFrames);
  // Re-finds the map's points in the batch along epipolar lines, under one write hold; the
  // kept measurements go to `found`. Points re-found in no batch key frame turn bad. Returns
  // every measurement made, the ones the median filter drops included.
  int refindMapPoints(const std::vector<KeyFrame>& keyFrames, std::vector<Observation>& found);
  // Refines refreshedPoints with every key frame fixed, drops observations that reproject
  // badly and decides which points are initialised.
  void refinePoints();
  void removeBadPoints();
  // Drops points with fewer than 2 observations or searched more than 100 times without being
  // initialised, then empty key frames beyond the newest 30 per batch key frame.
  void cullPointsAndKeyFrames(int batchSize);
  // K joins pendingKeyFrames unless a pending key frame is a near duplicate; at most 50.
  void updatePendingList(const KeyFrame& keyFrame);
  // Adds the points and observations under one write hold; key frames the observations name
  // that the map lacks join it first and leave the pending list.
  void addToMap(const std::vector<MapPoint>& points, const std::vector<Observation>& observations);

  // --- Point creation (ep_trevalon_points.cpp) ---
  void createMapPoints(const std::vector<KeyFrame>& batch, const std::vector<Observation>& refound);
  void triangulateWithinBatch(const std::vector<KeyFrame>& batch, std::vector<MapPoint>& points,
                              std::vector<Observation>& observations);
  int triangulateWithNeighbours(const std::vector<KeyFrame>& batch, std::vector<MapPoint>& points,
                                std::vector<Observation>& observations);

  // --- Geometry (ep_trevalon_geometry.cpp) ---
  // F with x_A^T F x_B = 0 for pixels x_A of A and x_B of B.
  static TooN::Matrix<3, 3, float> fundamentalMatrix(const KeyFrame& a, const KeyFrame& b);
  // Linear triangulation of normalised x1 (first camera at the origin) and x2 (second camera
  // at `pose`); true when the point lies at depth 0.001 or more in both cameras.
  static bool triangulatesInFront(const TooN::SE3<float>& pose, const TooN::Vector<2, float>& x1,
                                  const TooN::Vector<2, float>& x2, TooN::Vector<3, float>& out);
  // Whether B sees what A sees: triangulations along the epipolar lines of four sample points
  // of A that fall before maxDepth with a parallax above angleDeg (below it when
  // smallParallax) cover more than coverageFactor times A's image diagonal.
  static bool viewsOverlap(const KeyFrame& a, const KeyFrame& b, float maxDepth, float angleDeg,
                           float coverageFactor, bool smallParallax);
  // Map key frames (of `cameraIndex`'s frameId unless -1) overlapping K with more than 3
  // degrees of parallax, not in `exclusion`: the `count` sharpest, ties in map order.
  std::vector<KeyFrame> sharpestNeighbours(const KeyFrame& keyFrame, int count, int cameraIndex,
                                           const std::vector<KeyFrame>& exclusion) const;
  // Measures the new points in up to 20 neighbours of each batch key frame; adds the
  // measurements (and the pending key frames they land in) to the map, marks bad the points
  // tried and never extended. Returns the number of measurements added.
  int extendNewPoints(const std::vector<KeyFrame>& batch, const std::vector<MapPoint>& newPoints);

  const bool synchronous;
  Map* const map;               // not owned
  SlidingWindow* const window;  // the owner's window; not owned, not used here
  CachedMapInfo info;           // guarded by its own infoMutex and cloudMutex
  BundleBaal bundleAdjuster;
  // Touched by the task body and by start/reset, which first wait for a running task.
  std::vector<KeyFrame> pendingKeyFrames;  // not in the map, oldest first
  std::vector<MapPoint> refreshedPoints;   // of the running task
  std::vector<ExportedPoint> exportedPoints;
  std::atomic<bool> ready{false};
  const int ownerId;
  std::atomic<int> lastNotifiedPointCount{0};

 private:
  // Steps 2 to 7 of a start: an empty enabled map, queued and running tasks done with.
  void emptyMap();

  std::mutex callbackMutex_;  // guards mapInfoCallback_
  std::function<void(CachedMapInfo&)> mapInfoCallback_;
};

}  // namespace velmar
