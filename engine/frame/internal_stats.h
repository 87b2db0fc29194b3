#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "engine/foundation/serialization/serializable.h"
#include "engine/foundation/serialization/variant.h"

namespace velmar {
class Mesh;
}  // namespace velmar

namespace velmar::InternalStats {

// Debug statistics records of recognition, tracking, the point cloud and plane detection. Each
// writes its keyed members into a dictionary; each reader restores what it knows, removes every
// key it read and never fails (a missing key keeps the member, another kind reads as 0 or
// empty).

// A 2D point with its pyramid level ("x", "y" F; "level" I).
struct Point_2d : Serializable {
  float x = 0.0f;
  float y = 0.0f;
  int level = 0;

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;
};

// A 3D point ("x", "y", "z" F).
struct Point_3d : Serializable {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;
};

// One detected plane: its frame (centre and axes), extents, point sets and fit quality.
struct PlaneStat : Serializable {
  Point_3d center;
  Point_3d axisX;
  Point_3d axisY;
  Point_3d axisZ;
  std::vector<float> extensionX;
  std::vector<float> extensionY;
  std::vector<Point_3d> points;
  std::vector<Point_3d> hullPoints;
  std::vector<Point_2d> hullPointsUVs;
  int id = 0;
  int type = 0;
  double confidence = 0.0;
  double distMaxVert = 0.0;
  double distMaxHoriz = 0.0;
  double distMeanInliers = 0.0;

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;
};

// Error summary of an alignment of the point cloud against a reference.
struct AlignmentErrorStat : Serializable {
  double meanSE = 0.0;
  double maxSE = 0.0;
  double minSE = 0.0;
  double stdDev = 0.0;
  bool valid = false;

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;
};

// One key frame of the point cloud: its pose, field of view, measurement count, reprojection
// error and per-level histogram, and where its projection centre lies.
struct KeyFrameStat : Serializable {
  int index = 0;
  std::vector<double> pose;
  double fov = 0.0;
  int nMeasurements = 0;
  double reprojError = 0.0;
  std::vector<int> histogramLevel;
  Point_2d projectionCenter;
  // Not written. The producer clears it when its non-empty list of chosen key-frame indices
  // does not hold this key frame's index.
  bool isSelected = true;

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;
};

// Plane detection of one frame: the detected planes, gravity, the run's quality measures and
// point counts, and (not written) the per-point inputs and outputs of the run.
struct PlanesStat : Serializable {
  std::string sceneTitle;
  std::string groundTruth;
  std::vector<PlaneStat> planes;
  std::vector<PlaneStat> planesGroundTruth;
  std::vector<float> gravity;  // x, y, z of the gravity direction
  double knnDistMean = 0.0;
  double inlierRatio = 0.0;
  double distMeanInliers = 0.0;
  double groundTruthDist = 0.0;
  double groundTruthCoverage = 0.0;
  double groundTruthDistThresh = 0.0;
  double groundTruthCoverageThresh = 0.0;
  double groundTruthInlierRatio = 0.0;
  double time = 0.0;
  double timeThresh = 0.0;
  bool testValid = false;
  int cntPointsValid = 0;
  int cntPointsInitialized = 0;
  int cntPointsValidParallax = 0;
  int cntPointsValidMeasurements = 0;
  int cntPointsValidInBB = 0;
  int cntPointsTotal = 0;
  int cntPlaneIds = 0;
  int frameNbr = 0;
  // Not written: the cloud the planes were detected in (x, y, z per point) and, one value per
  // point, the owning plane's position (-1 none), whether it entered detection (1 or 0) and
  // its observation count; and a free note.
  std::vector<float> positions;
  std::vector<int32_t> owningPlane;
  std::vector<float> used;
  std::vector<int32_t> observationCounts;
  std::string note;

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;
};

// The state of the point cloud at one frame, with the plane detection of that frame.
struct PointCloudEvolutionEntry : Serializable {
  int frameSyncIndex = 0;
  std::vector<KeyFrameStat> keyFrameStats;
  std::vector<int> histogramMeasurements;
  std::vector<int> histogramReprojError;
  int numberOfPoints = 0;
  double rmse = std::numeric_limits<double>::quiet_NaN();
  PlanesStat planesStats;
  AlignmentErrorStat alignmentError;
  double runtime = 0.0;
  // Not written: per-point working lists of the point-cloud statistics.
  std::vector<std::vector<float>> pointColors;
  std::vector<float> pointSizes;
  std::vector<short> pointObservationCounts;
  std::vector<float> pointMaxParallax;
  std::vector<bool> pointInitialized;

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;
};

// Array writers: one compound per record (none while the cache skips content) and a
// default record as the element prototype.
void variantFromKeyFrameStatVector(const std::vector<KeyFrameStat>& records, Variant& target,
                                   SerializerCache& cache);
void variantFromPoint2dVector(const std::vector<Point_2d>& points, Variant& target,
                              SerializerCache& cache);
void variantFromPoint3dVector(const std::vector<Point_3d>& points, Variant& target,
                              SerializerCache& cache);
void variantFromPlaneStatVector(const std::vector<PlaneStat>& planes, Variant& target,
                                SerializerCache& cache);

// One recognition result of a frame. Each measurement is a sample (the frame's value, set by
// the recogniser) followed by its series; only the series is written, under the key. "pose"
// holds seven numbers: translation x, y, z and the rotation quaternion w, x, y, z.
struct RecognitionStats : Serializable {
  RecognitionStats() = default;
  RecognitionStats(const RecognitionStats&) = default;
  RecognitionStats(RecognitionStats&& other) noexcept;
  RecognitionStats& operator=(const RecognitionStats&) = default;
  RecognitionStats& operator=(RecognitionStats&&) noexcept = default;

  double recoRunTime = 0.0;
  std::vector<double> recoRunTimeSeries;
  int matches = 0;
  std::vector<int> matchesSeries;
  double inlierRatio = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> inlierRatioSeries;
  double matchesRatio = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> matchesRatioSeries;
  int valid = 0;
  std::vector<int> validSeries;
  std::vector<double> pose = std::vector<double>(7, std::numeric_limits<double>::quiet_NaN());
  std::vector<std::vector<double>> poseSeries;
  std::string targetName;

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;
};

// One tracked target in one frame, the base of the tracker-specific records. Measurements are
// samples followed by their series, as in RecognitionStats; only series are written. One reader
// serves the whole family and restores only "idString", "uniqueID" and "physHeight": the
// series keys stay in the dictionary.
struct TargetStats : Serializable {
  TargetStats() = default;
  TargetStats(std::string idString, int uniqueID);

  int valid = 0;  // tracking state of the frame
  std::vector<int> validSeries;
  int trackingQuality = 0;
  std::vector<int> trackingQualitySeries;
  std::vector<double> pose = std::vector<double>(7, std::numeric_limits<double>::quiet_NaN());
  std::vector<std::vector<double>> poseSeries;
  double trackerRuntime = std::numeric_limits<double>::quiet_NaN();  // milliseconds
  std::vector<double> trackerRuntimeSeries;
  std::string idString;
  int uniqueID = -1;
  double physHeight = -1.0;

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;
};

// Patch tracking of one planar or cylinder target.
struct TargetStats_2d : TargetStats {
  TargetStats_2d() = default;
  TargetStats_2d(std::string idString, int uniqueID);

  int attemptedFine = 0;
  std::vector<int> attemptedFineSeries;
  int attemptedCoarse = 0;
  std::vector<int> attemptedCoarseSeries;
  int foundFine = 0;
  std::vector<int> foundFineSeries;
  int foundCoarse = 0;
  std::vector<int> foundCoarseSeries;
  int inlierFine = 0;
  std::vector<int> inlierFineSeries;
  int inlierCoarse = 0;
  std::vector<int> inlierCoarseSeries;
  int iterationsCoarseESM = 0;
  std::vector<int> iterationsCoarseESMSeries;
  double rmseCoarseESM = 0.0;
  std::vector<double> rmseCoarseESMSeries;
  int iterationsFineESM = 0;
  std::vector<int> iterationsFineESMSeries;
  double rmseFineESM = 0.0;
  std::vector<double> rmseFineESMSeries;
  bool coarseTrackingGood = false;
  std::vector<bool> coarseTrackingGoodSeries;
  bool fineTrackingGood = false;
  std::vector<bool> fineTrackingGoodSeries;
  // Row-major 3x3 camera matrix; the producer fills it while its first value is 0.
  std::vector<double> defaultCameraModel = std::vector<double>(9, 0.0);
  std::vector<std::vector<double>> defaultCameraModelSeries;
  // Not written: the coarse and fine stage poses (seven values each) and the working image's
  // scale relative to the camera frame.
  std::vector<double> coarsePose;
  std::vector<double> finePose;
  float imageScale = 1.0f;

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
};

// SLAM and external-pose tracking. Its own "trackingQuality" measurement hides the base's on
// purpose: producers set this one, and it is the series written under "trackingQuality" (the
// base's is reachable as TargetStats::trackingQuality and is overwritten in the dictionary).
struct TargetStats_3d : TargetStats {
  static constexpr int kLevels = 4;

  TargetStats_3d() = default;
  TargetStats_3d(std::string idString, int uniqueID);

  int trackingQuality = 0;
  std::vector<int> trackingQualitySeries;
  int numKeyFrames = 0;
  std::vector<int> numKeyFramesSeries;
  int numPoints = 0;
  std::vector<int> numPointsSeries;
  double mappingRuntime = std::numeric_limits<double>::quiet_NaN();  // milliseconds
  std::vector<double> mappingRuntimeSeries;
  // Per pyramid level 0-3, written as "attemptedLvl0" ... "inlierLvl3".
  std::array<int, kLevels> attemptedLvl{};
  std::array<std::vector<int>, kLevels> attemptedLvlSeries;
  std::array<int, kLevels> foundLvl{};
  std::array<std::vector<int>, kLevels> foundLvlSeries;
  std::array<int, kLevels> inlierLvl{};
  std::array<std::vector<int>, kLevels> inlierLvlSeries;
  float imageScale = 1.0f;  // not written

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
};

// Model-based hybrid tracking (feature and edge points).
struct TargetStats_Hybrid : TargetStats {
  TargetStats_Hybrid() = default;
  TargetStats_Hybrid(std::string idString, int uniqueID);

  int iterations = 0;
  std::vector<int> iterationsSeries;
  float sigmaBegin = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> sigmaBeginSeries;
  float sigmaEnd = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> sigmaEndSeries;
  float costBegin = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> costBeginSeries;
  float costEnd = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> costEndSeries;
  float avgInlierCost = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> avgInlierCostSeries;
  int attempted = 0;
  std::vector<int> attemptedSeries;
  int found = 0;
  std::vector<int> foundSeries;
  int inlier = 0;
  std::vector<int> inlierSeries;
  int attemptedFeature = 0;
  std::vector<int> attemptedFeatureSeries;
  int foundFeature = 0;
  std::vector<int> foundFeatureSeries;
  int inlierFeature = 0;
  std::vector<int> inlierFeatureSeries;
  int attemptedEdge = 0;
  std::vector<int> attemptedEdgeSeries;
  int foundEdge = 0;
  std::vector<int> foundEdgeSeries;
  int inlierEdge = 0;
  std::vector<int> inlierEdgeSeries;
  float imageScale = 1.0f;  // not written

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
};

void variantFromTargetStats2dVector(const std::vector<TargetStats_2d>& records, Variant& target,
                                    SerializerCache& cache);
void variantFromTargetStats3dVector(const std::vector<TargetStats_3d>& records, Variant& target,
                                    SerializerCache& cache);
void variantFromTargetStatsHybridVector(const std::vector<TargetStats_Hybrid>& records,
                                        Variant& target, SerializerCache& cache);

// One collected frame: its time measurements and the records its producers appended (one
// target record per running tracker, the recogniser's recoStats).
struct FrameDataEntry : Serializable {
  double timeStamp = 0.0;
  std::vector<double> timeStampSeries;
  double totalProcessingTime = 0.0;
  std::vector<double> totalProcessingTimeSeries;
  std::vector<TargetStats_3d> targets3d;
  std::vector<TargetStats_2d> targets2d;
  std::vector<TargetStats_Hybrid> targetsHybrid;
  std::vector<RecognitionStats> recoStats;

  // Writes every key; reads back only the record lists ("timeStamp" and "totalProcessingTime"
  // stay in the dictionary).
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;
};

void variantFromRecognitionStatsVector(const std::vector<RecognitionStats>& records,
                                       Variant& target, SerializerCache& cache);

// Reference information of a planar target: its image size, its kind (the patch tracker stores
// its model's cylinder flag) and its model points.
struct RefInfoEntry_2d : Serializable {
  int targetWidth = 0;
  int targetHeight = 0;
  int entryType = 0;
  std::vector<Point_3d> points;

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;
};

// Reference information of a map: its key-frame and point counts.
struct RefInfoEntry_3d : Serializable {
  int nbOfKeyFrames = 0;
  int nbOfPoints = 0;

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;
};

// Reference information of one target, registered once per idString by its tracker.
struct RefInfoEntry : Serializable {
  // Not written. The registering object model's mesh (not owned, never dereferenced here) and
  // its edges as segments of six floats (one end, then the other).
  const Mesh* modelMesh = nullptr;
  std::vector<std::vector<float>> modelLines;
  std::string idString;
  RefInfoEntry_2d refInfo2d;  // "refInfo_2d"
  RefInfoEntry_3d refInfo3d;  // "refInfo_3d"

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;
};

// The root of the debug statistics: the caller of the engine's statistics entry owns it, and
// trackers, initialisers, the recogniser and plane detection append their records to it on
// the thread that collects statistics. Not persisted itself. Only the reference-information
// list is shared across threads; it is searched and extended under refInfoEntriesMutex.
struct StatsCollection {
  // Guards refInfoEntries.
  mutable std::mutex refInfoEntriesMutex;
  // Guarded by refInfoEntriesMutex. A reference into it stays valid until the list grows.
  std::vector<RefInfoEntry> refInfoEntries;
  std::vector<PointCloudEvolutionEntry> pointCloudEvolution;  // in order of creation
  std::vector<FrameDataEntry> frameData;  // one per collected frame, the newest last

  // Linear search for an entry whose idString equals the given one exactly.
  bool findRefInfoEntry(const std::string& idString, int& index) const;
  // The entry of that idString, appended with defaults when missing.
  RefInfoEntry& findOrAddRefInfoEntry(const std::string& idString);
  // Appends the entry of that idString and fills it, all under the list's lock, unless one is
  // there already; true when it was added. Another thread may grow the list at any time, so a
  // registration never holds a reference into it across the lock.
  bool addRefInfoEntry(const std::string& idString, const std::function<void(RefInfoEntry&)>& fill);

 private:
  int indexOfRefInfoEntry(const std::string& idString) const;  // -1 when missing; caller locks
};

}  // namespace velmar::InternalStats
