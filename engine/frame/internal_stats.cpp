#include "engine/frame/internal_stats.h"

#include "engine/foundation/serialization/vector_converters.h"

namespace velmar::InternalStats {
namespace {

// Each reader takes a key it knows only when present and removes it afterwards.
template <class Read>
void takeMember(VariantMap& dictionary, const char* key, Read read) {
  auto found = dictionary.find(key);
  if (found == dictionary.end()) return;
  read(found->second);
  dictionary.erase(found);
}

void takeFloat(VariantMap& dictionary, const char* key, float& value) {
  takeMember(dictionary, key, [&](const Variant& entry) { value = entry.asFloat(); });
}

void takeInt(VariantMap& dictionary, const char* key, int& value) {
  takeMember(dictionary, key, [&](const Variant& entry) { value = entry.asInt(); });
}

void takeDouble(VariantMap& dictionary, const char* key, double& value) {
  takeMember(dictionary, key, [&](const Variant& entry) { value = entry.asDouble(); });
}

void takeFloats(VariantMap& dictionary, const char* key, std::vector<float>& values) {
  takeMember(dictionary, key, [&](const Variant& entry) { entry.toFloatVector(values); });
}

void takeRecord(VariantMap& dictionary, const char* key, Serializable& record,
                SerializerCache& cache) {
  takeMember(dictionary, key, [&](const Variant& entry) { entry.readObject(record, cache); });
}

void takeInts(VariantMap& dictionary, const char* key, std::vector<int>& values) {
  takeMember(dictionary, key, [&](const Variant& entry) { entry.toIntVector(values); });
}

void takeDoubles(VariantMap& dictionary, const char* key, std::vector<double>& values) {
  takeMember(dictionary, key, [&](const Variant& entry) { entry.toDoubleVector(values); });
}

template <class Record>
void takeRecords(VariantMap& dictionary, const char* key, std::vector<Record>& records,
                 SerializerCache& cache) {
  takeMember(dictionary, key, [&](const Variant& entry) { entry.toObjectVector(records, cache); });
}

}  // namespace

void Point_2d::serialize(VariantMap& dictionary, SerializerCache&) const {
  dictionary["x"].setFloat(x);
  dictionary["y"].setFloat(y);
  dictionary["level"].setInt(level);
}

void Point_2d::deserialize(VariantMap& dictionary, SerializerCache&) {
  takeFloat(dictionary, "x", x);
  takeFloat(dictionary, "y", y);
  takeInt(dictionary, "level", level);
}

void Point_3d::serialize(VariantMap& dictionary, SerializerCache&) const {
  dictionary["x"].setFloat(x);
  dictionary["y"].setFloat(y);
  dictionary["z"].setFloat(z);
}

void Point_3d::deserialize(VariantMap& dictionary, SerializerCache&) {
  takeFloat(dictionary, "x", x);
  takeFloat(dictionary, "y", y);
  takeFloat(dictionary, "z", z);
}

void PlaneStat::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  dictionary["center"].setObject(center, cache);
  dictionary["axisX"].setObject(axisX, cache);
  dictionary["axisY"].setObject(axisY, cache);
  dictionary["axisZ"].setObject(axisZ, cache);
  variantFromFloatVector(extensionX, dictionary["extensionX"], cache);
  variantFromFloatVector(extensionY, dictionary["extensionY"], cache);
  variantFromPoint3dVector(points, dictionary["points"], cache);
  variantFromPoint3dVector(hullPoints, dictionary["hullPoints"], cache);
  variantFromPoint2dVector(hullPointsUVs, dictionary["hullPointsUVs"], cache);
  dictionary["id"].setInt(id);
  dictionary["type"].setInt(type);
  dictionary["confidence"].setDouble(confidence);
  dictionary["distMaxVert"].setDouble(distMaxVert);
  dictionary["distMaxHoriz"].setDouble(distMaxHoriz);
  dictionary["distMeanInliers"].setDouble(distMeanInliers);
}

void PlaneStat::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  takeRecord(dictionary, "center", center, cache);
  takeRecord(dictionary, "axisX", axisX, cache);
  takeRecord(dictionary, "axisY", axisY, cache);
  takeRecord(dictionary, "axisZ", axisZ, cache);
  takeFloats(dictionary, "extensionX", extensionX);
  takeFloats(dictionary, "extensionY", extensionY);
  takeRecords(dictionary, "points", points, cache);
  takeRecords(dictionary, "hullPoints", hullPoints, cache);
  takeRecords(dictionary, "hullPointsUVs", hullPointsUVs, cache);
  takeInt(dictionary, "id", id);
  takeInt(dictionary, "type", type);
  takeDouble(dictionary, "confidence", confidence);
  takeDouble(dictionary, "distMaxVert", distMaxVert);
  takeDouble(dictionary, "distMaxHoriz", distMaxHoriz);
  takeDouble(dictionary, "distMeanInliers", distMeanInliers);
}

void variantFromPoint2dVector(const std::vector<Point_2d>& points, Variant& target,
                              SerializerCache& cache) {
  variantFromObjectVector(points, target, cache);
}

void variantFromPoint3dVector(const std::vector<Point_3d>& points, Variant& target,
                              SerializerCache& cache) {
  variantFromObjectVector(points, target, cache);
}

void variantFromPlaneStatVector(const std::vector<PlaneStat>& planes, Variant& target,
                                SerializerCache& cache) {
  variantFromObjectVector(planes, target, cache);
}

RecognitionStats::RecognitionStats(RecognitionStats&& other) noexcept
    : Serializable(other),
      recoRunTime(other.recoRunTime),
      recoRunTimeSeries(std::move(other.recoRunTimeSeries)),
      matches(other.matches),
      matchesSeries(std::move(other.matchesSeries)),
      inlierRatio(other.inlierRatio),
      inlierRatioSeries(std::move(other.inlierRatioSeries)),
      matchesRatio(other.matchesRatio),
      matchesRatioSeries(std::move(other.matchesRatioSeries)),
      valid(other.valid),
      validSeries(std::move(other.validSeries)),
      pose(std::move(other.pose)),
      poseSeries(std::move(other.poseSeries)),
      targetName(std::move(other.targetName)) {
  other.pose.clear();
  other.targetName.clear();
}

void RecognitionStats::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  variantFromDoubleVector(recoRunTimeSeries, dictionary["recoRunTime"], cache);
  variantFromIntVector(matchesSeries, dictionary["matches"], cache);
  variantFromDoubleVector(inlierRatioSeries, dictionary["inlierRatio"], cache);
  variantFromDoubleVector(matchesRatioSeries, dictionary["matchesRatio"], cache);
  variantFromIntVector(validSeries, dictionary["valid"], cache);
  variantFromDoubleVectorVector(poseSeries, dictionary["pose"], cache);
  dictionary["targetName"].setString(targetName);
}

void RecognitionStats::deserialize(VariantMap& dictionary, SerializerCache&) {
  takeDoubles(dictionary, "recoRunTime", recoRunTimeSeries);
  takeInts(dictionary, "matches", matchesSeries);
  takeDoubles(dictionary, "inlierRatio", inlierRatioSeries);
  takeDoubles(dictionary, "matchesRatio", matchesRatioSeries);
  takeInts(dictionary, "valid", validSeries);
  takeMember(dictionary, "pose", [&](const Variant& entry) {
    poseSeries.clear();
    for (const Variant& element : entry.asArray()) {
      poseSeries.emplace_back();
      element.toDoubleVector(poseSeries.back());
    }
  });
  takeMember(dictionary, "targetName", [&](const Variant& entry) { entry.asString(targetName); });
}

void FrameDataEntry::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  variantFromDoubleVector(timeStampSeries, dictionary["timeStamp"], cache);
  variantFromDoubleVector(totalProcessingTimeSeries, dictionary["totalProcessingTime"], cache);
  variantFromRecognitionStatsVector(recoStats, dictionary["recoStats"], cache);
}

void FrameDataEntry::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  takeRecords(dictionary, "recoStats", recoStats, cache);
}

void variantFromRecognitionStatsVector(const std::vector<RecognitionStats>& records,
                                       Variant& target, SerializerCache& cache) {
  variantFromObjectVector(records, target, cache);
}

}  // namespace velmar::InternalStats
