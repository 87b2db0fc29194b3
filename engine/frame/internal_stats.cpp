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

}  // namespace velmar::InternalStats
