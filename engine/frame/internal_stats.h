#pragma once

#include <limits>
#include <string>
#include <vector>

#include "engine/foundation/serialization/serializable.h"
#include "engine/foundation/serialization/variant.h"

namespace velmar::InternalStats {

// Debug statistics records of plane detection. Each writes its keyed members into a
// dictionary; each reader restores what it knows, removes every key it read and never
// fails (a missing key keeps the member, another kind reads as 0 or empty).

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

// Array writers: one compound per record (none while the cache skips content) and a
// default record as the element prototype.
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

// One collected frame: its time measurements and the records its producers appended (the
// recogniser's recoStats; the trackers' lists join with the trackers).
struct FrameDataEntry : Serializable {
  double timeStamp = 0.0;
  std::vector<double> timeStampSeries;
  double totalProcessingTime = 0.0;
  std::vector<double> totalProcessingTimeSeries;
  std::vector<RecognitionStats> recoStats;

  // Writes "timeStamp", "totalProcessingTime" and "recoStats"; reads back only "recoStats".
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;
};

void variantFromRecognitionStatsVector(const std::vector<RecognitionStats>& records,
                                       Variant& target, SerializerCache& cache);

// The root of the debug statistics: the caller of the engine's statistics entry owns it, and
// trackers, initialisers and the recogniser append their records to it. Not persisted itself;
// the per-frame and reference-information lists join it with their producers.
struct StatsCollection {
  std::vector<FrameDataEntry> frameData;  // one per collected frame, the newest last
};

}  // namespace velmar::InternalStats
