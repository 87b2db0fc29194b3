/*
 * Turns debug statistics records into keyed dictionary entries and back, and keeps the shared list
 * of reference information per target. Writers fill one entry per key and pass the same serializer
 * cache down to nested records and lists. Readers go through takeMember, which consumes the keys
 * it finds, so what remains in the dictionary afterwards is what the reader did not ask for.
 * Writer and reader spell their keys separately, so a renamed key has to change on both sides. The
 * record code takes no lock; the lookup and registration methods at the end search and append
 * under one mutex.
 */
#include "engine/frame/internal_stats.h"

#include <string>
#include <utility>

#include "engine/foundation/serialization/vector_converters.h"

namespace velmar::InternalStats {
namespace {

// Each reader takes a key it knows only when present and removes it afterwards.
template <class Read>
void takeMember(VariantMap& dictionary, const char* key, Read read) {
  // One search serves both the read and the removal, because the iterator is kept for the erase.
  // The callback must therefore not change this dictionary, or the iterator could become invalid
  // before it is used.
  auto found = dictionary.find(key);
  if (found == dictionary.end()) return;
  // The value is read before the erase because the callback gets a reference to the value inside
  // the dictionary, which the erase destroys. If the read threw, the key would still be there.
  read(found->second);
  dictionary.erase(found);
}

// The lambda captures by reference so that its assignment reaches the caller's member. It runs
// before takeMember returns, so the captured reference cannot outlive what it refers to.
void takeFloat(VariantMap& dictionary, const char* key, float& value) {
  takeMember(dictionary, key, [&](const Variant& entry) { value = entry.asFloat(); });
}

void takeInt(VariantMap& dictionary, const char* key, int& value) {
  takeMember(dictionary, key, [&](const Variant& entry) { value = entry.asInt(); });
}

void takeDouble(VariantMap& dictionary, const char* key, double& value) {
  takeMember(dictionary, key, [&](const Variant& entry) { value = entry.asDouble(); });
}

void takeBool(VariantMap& dictionary, const char* key, bool& value) {
  takeMember(dictionary, key, [&](const Variant& entry) { value = entry.asBool(); });
}

// asString fills the string passed to it, unlike the number readers above, whose result is
// returned and then assigned.
void takeString(VariantMap& dictionary, const char* key, std::string& value) {
  takeMember(dictionary, key, [&](const Variant& entry) { entry.asString(value); });
}

void takeFloats(VariantMap& dictionary, const char* key, std::vector<float>& values) {
  takeMember(dictionary, key, [&](const Variant& entry) { entry.toFloatVector(values); });
}

// The record is filled in place through its Serializable base, so this one helper serves points,
// statistics and reference sub-records alike. When the key is missing, the whole nested record
// stays as it was.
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

// A template because a vector of a derived record does not convert to a vector of Serializable.
// Record is deduced from the member passed in, so a call with planes works on PlaneStat and one
// with hullPointsUVs on Point_2d.
template <class Record>
void takeRecords(VariantMap& dictionary, const char* key, std::vector<Record>& records,
                 SerializerCache& cache) {
  takeMember(dictionary, key, [&](const Variant& entry) { entry.toObjectVector(records, cache); });
}

}  // namespace

// operator[] creates a missing entry and returns an existing one, so writing twice into the same
// dictionary overwrites these keys and leaves unrelated ones alone.
void Point_2d::serialize(VariantMap& dictionary, SerializerCache&) const {
  dictionary["x"].setFloat(x);
  dictionary["y"].setFloat(y);
  dictionary["level"].setInt(level);
}

// A dictionary holding only x = 1 and y = 2, read into a fresh point, gives (1, 2) with level 0
// and ends up empty. Read into a point that was used before, it would keep that point's old level.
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

// The centre and the axes are set as objects under keys of their own, so their x, y and z do not
// mix with the plane's keys. The point lists are written as they are: nothing here checks that
// hullPoints and hullPointsUVs have the same length.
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

// Asks for the same keys that serialize writes, so a dictionary written by it is used up
// completely. The order of the calls does not matter, since each one looks up its own key.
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

// The four figures are written whatever valid says. A default record gives four zeros with valid
// false, so only the flag tells it apart from a measured result of zero error.
void AlignmentErrorStat::serialize(VariantMap& dictionary, SerializerCache&) const {
  dictionary["meanSE"].setDouble(meanSE);
  dictionary["maxSE"].setDouble(maxSE);
  dictionary["minSE"].setDouble(minSE);
  dictionary["stdDev"].setDouble(stdDev);
  dictionary["valid"].setBool(valid);
}

void AlignmentErrorStat::deserialize(VariantMap& dictionary, SerializerCache&) {
  takeDouble(dictionary, "meanSE", meanSE);
  takeDouble(dictionary, "maxSE", maxSE);
  takeDouble(dictionary, "minSE", minSE);
  takeDouble(dictionary, "stdDev", stdDev);
  takeBool(dictionary, "valid", valid);
}

// The pose goes out with however many numbers it holds; no length is enforced here. The projection
// centre is a Point_2d, so its pyramid level is written along with x and y.
void KeyFrameStat::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  dictionary["index"].setInt(index);
  variantFromDoubleVector(pose, dictionary["pose"], cache);
  dictionary["fov"].setDouble(fov);
  dictionary["nMeasurements"].setInt(nMeasurements);
  dictionary["reprojError"].setDouble(reprojError);
  variantFromIntVector(histogramLevel, dictionary["histogramLevel"], cache);
  dictionary["projectionCenter"].setObject(projectionCenter, cache);
}

// isSelected takes no part in reading: a fresh record comes back with it true, even if the record
// that was written had it cleared.
void KeyFrameStat::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  takeInt(dictionary, "index", index);
  takeDoubles(dictionary, "pose", pose);
  takeDouble(dictionary, "fov", fov);
  takeInt(dictionary, "nMeasurements", nMeasurements);
  takeDouble(dictionary, "reprojError", reprojError);
  takeInts(dictionary, "histogramLevel", histogramLevel);
  takeRecord(dictionary, "projectionCenter", projectionCenter, cache);
}

// Scalars of one type are gathered in a table of key and value and written by a loop. A new scalar
// needs a row here and a row in the matching table of deserialize; with only the first, its key
// would be written but left in the dictionary on reading.
void PlanesStat::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  dictionary["sceneTitle"].setString(sceneTitle);
  dictionary["groundTruth"].setString(groundTruth);
  variantFromPlaneStatVector(planes, dictionary["planes"], cache);
  variantFromPlaneStatVector(planesGroundTruth, dictionary["planesGroundTruth"], cache);
  variantFromFloatVector(gravity, dictionary["gravity"], cache);
  // The table copies the current values, which is enough for writing. The key and the member name
  // in a row are not tied together by the compiler, so a swapped pair would go unnoticed.
  const std::pair<const char*, double> doubles[] = {
      {"knnDistMean", knnDistMean},
      {"inlierRatio", inlierRatio},
      {"distMeanInliers", distMeanInliers},
      {"groundTruthDist", groundTruthDist},
      {"groundTruthCoverage", groundTruthCoverage},
      {"groundTruthDistThresh", groundTruthDistThresh},
      {"groundTruthCoverageThresh", groundTruthCoverageThresh},
      {"groundTruthInlierRatio", groundTruthInlierRatio},
      {"time", time},
      {"timeThresh", timeThresh},
  };
  for (const auto& [key, value] : doubles) dictionary[key].setDouble(value);
  dictionary["testValid"].setBool(testValid);
  const std::pair<const char*, int> ints[] = {
      {"cntPointsValid", cntPointsValid},
      {"cntPointsInitialized", cntPointsInitialized},
      {"cntPointsValidParallax", cntPointsValidParallax},
      {"cntPointsValidMeasurements", cntPointsValidMeasurements},
      {"cntPointsValidInBB", cntPointsValidInBB},
      {"cntPointsTotal", cntPointsTotal},
      {"cntPlaneIds", cntPlaneIds},
      {"frameNbr", frameNbr},
  };
  for (const auto& [key, value] : ints) dictionary[key].setInt(value);
}

// Reads the strings, lists and flag one by one and the scalars through tables. The unwritten
// lists, such as positions and owningPlane, are not cleared, so a reused record would keep those
// of its earlier run next to the newly read planes.
void PlanesStat::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  takeString(dictionary, "sceneTitle", sceneTitle);
  takeString(dictionary, "groundTruth", groundTruth);
  takeRecords(dictionary, "planes", planes, cache);
  takeRecords(dictionary, "planesGroundTruth", planesGroundTruth, cache);
  takeFloats(dictionary, "gravity", gravity);
  // Unlike the writer's table, this one holds addresses, so that the loop can store into the
  // members. The const applies to the pair and its pointer, not to the double behind it.
  const std::pair<const char*, double*> doubles[] = {
      {"knnDistMean", &knnDistMean},
      {"inlierRatio", &inlierRatio},
      {"distMeanInliers", &distMeanInliers},
      {"groundTruthDist", &groundTruthDist},
      {"groundTruthCoverage", &groundTruthCoverage},
      {"groundTruthDistThresh", &groundTruthDistThresh},
      {"groundTruthCoverageThresh", &groundTruthCoverageThresh},
      {"groundTruthInlierRatio", &groundTruthInlierRatio},
      {"time", &time},
      {"timeThresh", &timeThresh},
  };
  // A key that is absent leaves its member untouched and the loop goes on with the next row, so a
  // dictionary with only some of the measures is read as far as it goes.
  for (const auto& [key, value] : doubles) takeDouble(dictionary, key, *value);
  takeBool(dictionary, "testValid", testValid);
  const std::pair<const char*, int*> ints[] = {
      {"cntPointsValid", &cntPointsValid},
      {"cntPointsInitialized", &cntPointsInitialized},
      {"cntPointsValidParallax", &cntPointsValidParallax},
      {"cntPointsValidMeasurements", &cntPointsValidMeasurements},
      {"cntPointsValidInBB", &cntPointsValidInBB},
      {"cntPointsTotal", &cntPointsTotal},
      {"cntPlaneIds", &cntPlaneIds},
      {"frameNbr", &frameNbr},
  };
  for (const auto& [key, value] : ints) takeInt(dictionary, key, *value);
}

// A record whose rmse was never set hands its NaN to setDouble unchanged; there is no substitute
// value and the key is not left out. The plane detection and the alignment error are nested
// objects and are written even when they still hold their defaults.
void PointCloudEvolutionEntry::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  dictionary["frameSyncIndex"].setInt(frameSyncIndex);
  variantFromKeyFrameStatVector(keyFrameStats, dictionary["keyFrameStats"], cache);
  variantFromIntVector(histogramMeasurements, dictionary["histogramMeasurements"], cache);
  variantFromIntVector(histogramReprojError, dictionary["histogramReprojError"], cache);
  dictionary["numberOfPoints"].setInt(numberOfPoints);
  dictionary["rmse"].setDouble(rmse);
  dictionary["planesStats"].setObject(planesStats, cache);
  dictionary["alignmentError"].setObject(alignmentError, cache);
  dictionary["runtime"].setDouble(runtime);
}

// The nested records are read into the existing members, so a dictionary without planesStats keeps
// the plane statistics already held. The per-point working lists are neither read nor cleared.
void PointCloudEvolutionEntry::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  takeInt(dictionary, "frameSyncIndex", frameSyncIndex);
  takeRecords(dictionary, "keyFrameStats", keyFrameStats, cache);
  takeInts(dictionary, "histogramMeasurements", histogramMeasurements);
  takeInts(dictionary, "histogramReprojError", histogramReprojError);
  takeInt(dictionary, "numberOfPoints", numberOfPoints);
  takeDouble(dictionary, "rmse", rmse);
  takeRecord(dictionary, "planesStats", planesStats, cache);
  takeRecord(dictionary, "alignmentError", alignmentError, cache);
  takeDouble(dictionary, "runtime", runtime);
}

void variantFromKeyFrameStatVector(const std::vector<KeyFrameStat>& records, Variant& target,
                                   SerializerCache& cache) {
  variantFromObjectVector(records, target, cache);
}

void variantFromPoint2dVector(const std::vector<Point_2d>& points, Variant& target,
                              SerializerCache& cache) {
  variantFromObjectVector(points, target, cache);
}

void variantFromPoint3dVector(const std::vector<Point_3d>& points, Variant& target,
                              SerializerCache& cache) {
  variantFromObjectVector(points, target, cache);
}

// The lists nest: each plane written here runs PlaneStat::serialize, which in turn writes its own
// point lists through the two helpers above with the same cache.
void variantFromPlaneStatVector(const std::vector<PlaneStat>& planes, Variant& target,
                                SerializerCache& cache) {
  variantFromObjectVector(planes, target, cache);
}

// Being noexcept lets a growing vector of these records move its elements; with a throwing move
// and a copy constructor at hand, it would copy every series instead. Samples such as matches are
// plain numbers, so they are copied and the source keeps them.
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
  // A moved-from string is only guaranteed to be in some valid state, so clearing makes the source
  // definitely empty. Its pose then has no elements rather than the seven NaNs of a fresh record,
  // so it must be refilled before it is indexed.
  other.pose.clear();
  other.targetName.clear();
}

// Each key carries the series, although a sample member of the same name exists. A sample that was
// set but not appended to its series before this call therefore does not appear in the output.
void RecognitionStats::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  variantFromDoubleVector(recoRunTimeSeries, dictionary["recoRunTime"], cache);
  variantFromIntVector(matchesSeries, dictionary["matches"], cache);
  variantFromDoubleVector(inlierRatioSeries, dictionary["inlierRatio"], cache);
  variantFromDoubleVector(matchesRatioSeries, dictionary["matchesRatio"], cache);
  variantFromIntVector(validSeries, dictionary["valid"], cache);
  variantFromDoubleVectorVector(poseSeries, dictionary["pose"], cache);
  dictionary["targetName"].setString(targetName);
}

// Restores the series only; the samples keep the values they had, so matches stays 0 in a fresh
// record even when matchesSeries has been filled.
void RecognitionStats::deserialize(VariantMap& dictionary, SerializerCache&) {
  takeDoubles(dictionary, "recoRunTime", recoRunTimeSeries);
  takeInts(dictionary, "matches", matchesSeries);
  takeDoubles(dictionary, "inlierRatio", inlierRatioSeries);
  takeDoubles(dictionary, "matchesRatio", matchesRatioSeries);
  takeInts(dictionary, "valid", validSeries);
  takeMember(dictionary, "pose", [&](const Variant& entry) {
    // Elements are appended below, so the old poses have to go first; otherwise a second read
    // would add to the earlier result. An empty array leaves an empty series.
    poseSeries.clear();
    for (const Variant& element : entry.asArray()) {
      // Adds an empty pose and then fills it in place, which avoids a temporary vector. Two stored
      // poses of seven numbers give two inner vectors of seven, in stored order.
      poseSeries.emplace_back();
      element.toDoubleVector(poseSeries.back());
    }
  });
  takeMember(dictionary, "targetName", [&](const Variant& entry) { entry.asString(targetName); });
}

// The parameters hide the members of the same name. In the initialiser list the name outside the
// parentheses is the member and the one inside is the parameter, so this moves the argument into
// the member.
TargetStats::TargetStats(std::string idString, int uniqueID)
    : idString(std::move(idString)), uniqueID(uniqueID) {}

// Writes the part shared by the tracker records, whose own serialize calls this one first. The
// names here bind to the base's members, so even for a TargetStats_3d it is the base's
// trackingQualitySeries that is written.
void TargetStats::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  variantFromIntVector(validSeries, dictionary["valid"], cache);
  variantFromIntVector(trackingQualitySeries, dictionary["trackingQuality"], cache);
  variantFromDoubleVectorVector(poseSeries, dictionary["pose"], cache);
  variantFromDoubleVector(trackerRuntimeSeries, dictionary["trackerRuntime"], cache);
  dictionary["idString"].setString(idString);
  dictionary["uniqueID"].setInt(uniqueID);
  dictionary["physHeight"].setDouble(physHeight);
}

// The derived records do not override this reader, so a TargetStats_2d read from its own output
// gets its identity and height back while its series, such as foundFine, stay as they were.
void TargetStats::deserialize(VariantMap& dictionary, SerializerCache&) {
  takeString(dictionary, "idString", idString);
  takeInt(dictionary, "uniqueID", uniqueID);
  takeDouble(dictionary, "physHeight", physHeight);
}

TargetStats_2d::TargetStats_2d(std::string idString, int uniqueID)
    : TargetStats(std::move(idString), uniqueID) {}

// Adds the coarse and fine stage series to the base's keys. No key is shared between the two sets,
// so the base call could not lose anything here, unlike in TargetStats_3d. coarsePose, finePose
// and imageScale are left out.
void TargetStats_2d::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  TargetStats::serialize(dictionary, cache);
  variantFromIntVector(attemptedFineSeries, dictionary["attemptedFine"], cache);
  variantFromIntVector(attemptedCoarseSeries, dictionary["attemptedCoarse"], cache);
  variantFromIntVector(foundFineSeries, dictionary["foundFine"], cache);
  variantFromIntVector(foundCoarseSeries, dictionary["foundCoarse"], cache);
  variantFromIntVector(inlierFineSeries, dictionary["inlierFine"], cache);
  variantFromIntVector(inlierCoarseSeries, dictionary["inlierCoarse"], cache);
  variantFromIntVector(iterationsCoarseESMSeries, dictionary["iterationsCoarseESM"], cache);
  variantFromDoubleVector(rmseCoarseESMSeries, dictionary["rmseCoarseESM"], cache);
  variantFromIntVector(iterationsFineESMSeries, dictionary["iterationsFineESM"], cache);
  variantFromDoubleVector(rmseFineESMSeries, dictionary["rmseFineESM"], cache);
  variantFromBoolVector(coarseTrackingGoodSeries, dictionary["coarseTrackingGood"], cache);
  variantFromBoolVector(fineTrackingGoodSeries, dictionary["fineTrackingGood"], cache);
  // One inner list per entry of the series, each a whole camera matrix, so a series of three
  // matrices with nine values gives three lists of nine.
  variantFromDoubleVectorVector(defaultCameraModelSeries, dictionary["defaultCameraModel"], cache);
}

TargetStats_3d::TargetStats_3d(std::string idString, int uniqueID)
    : TargetStats(std::move(idString), uniqueID) {}

void TargetStats_3d::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  // The base writes its own "trackingQuality" first; this record's series replaces it.
  TargetStats::serialize(dictionary, cache);
  // Inside this class the plain name means the derived member, which hides the base's. With {1, 1}
  // in the base's series and {3} in this one, the key ends up with {3}. Moving the base call below
  // this line would bring the base's values back.
  variantFromIntVector(trackingQualitySeries, dictionary["trackingQuality"], cache);
  variantFromIntVector(numKeyFramesSeries, dictionary["numKeyFrames"], cache);
  variantFromIntVector(numPointsSeries, dictionary["numPoints"], cache);
  variantFromDoubleVector(mappingRuntimeSeries, dictionary["mappingRuntime"], cache);
  // The rows point to the arrays instead of copying them with all their vectors. The pointers
  // refer to members of this record, so they stay valid for the whole loop.
  const std::pair<const char*, const std::array<std::vector<int>, kLevels>*> perLevel[] = {
      {"attemptedLvl", &attemptedLvlSeries},
      {"foundLvl", &foundLvlSeries},
      {"inlierLvl", &inlierLvlSeries},
  };
  for (const auto& [prefix, series] : perLevel) {
    for (int level = 0; level < kLevels; ++level) {
      // The level is appended to the prefix to form the key, so foundLvl at level 2 becomes
      // foundLvl2. Three prefixes and four levels give twelve keys, written even for empty series;
      // changing kLevels changes which keys exist.
      variantFromIntVector((*series)[static_cast<std::size_t>(level)],
                           dictionary[prefix + std::to_string(level)], cache);
    }
  }
}

TargetStats_Hybrid::TargetStats_Hybrid(std::string idString, int uniqueID)
    : TargetStats(std::move(idString), uniqueID) {}

// The plain, feature and edge counts are written as independent series. Nothing here checks that
// the feature and edge counts add up to the plain ones or that the series have equal lengths.
void TargetStats_Hybrid::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  TargetStats::serialize(dictionary, cache);
  variantFromIntVector(iterationsSeries, dictionary["iterations"], cache);
  variantFromFloatVector(sigmaBeginSeries, dictionary["sigmaBegin"], cache);
  variantFromFloatVector(sigmaEndSeries, dictionary["sigmaEnd"], cache);
  variantFromFloatVector(costBeginSeries, dictionary["costBegin"], cache);
  variantFromFloatVector(costEndSeries, dictionary["costEnd"], cache);
  variantFromFloatVector(avgInlierCostSeries, dictionary["avgInlierCost"], cache);
  variantFromIntVector(attemptedSeries, dictionary["attempted"], cache);
  variantFromIntVector(foundSeries, dictionary["found"], cache);
  variantFromIntVector(inlierSeries, dictionary["inlier"], cache);
  variantFromIntVector(attemptedFeatureSeries, dictionary["attemptedFeature"], cache);
  variantFromIntVector(foundFeatureSeries, dictionary["foundFeature"], cache);
  variantFromIntVector(inlierFeatureSeries, dictionary["inlierFeature"], cache);
  variantFromIntVector(attemptedEdgeSeries, dictionary["attemptedEdge"], cache);
  variantFromIntVector(foundEdgeSeries, dictionary["foundEdge"], cache);
  variantFromIntVector(inlierEdgeSeries, dictionary["inlierEdge"], cache);
}

void variantFromTargetStats2dVector(const std::vector<TargetStats_2d>& records, Variant& target,
                                    SerializerCache& cache) {
  variantFromObjectVector(records, target, cache);
}

void variantFromTargetStats3dVector(const std::vector<TargetStats_3d>& records, Variant& target,
                                    SerializerCache& cache) {
  variantFromObjectVector(records, target, cache);
}

void variantFromTargetStatsHybridVector(const std::vector<TargetStats_Hybrid>& records,
                                        Variant& target, SerializerCache& cache) {
  variantFromObjectVector(records, target, cache);
}

// The two time keys hold the series, not the samples timeStamp and totalProcessingTime, so a time
// that was only set as a sample is not written. The record lists then write their elements through
// each record type's own serialize.
void FrameDataEntry::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  variantFromDoubleVector(timeStampSeries, dictionary["timeStamp"], cache);
  variantFromDoubleVector(totalProcessingTimeSeries, dictionary["totalProcessingTime"], cache);
  variantFromTargetStats3dVector(targets3d, dictionary["targets3d"], cache);
  variantFromTargetStats2dVector(targets2d, dictionary["targets2d"], cache);
  variantFromTargetStatsHybridVector(targetsHybrid, dictionary["targetsHybrid"], cache);
  variantFromRecognitionStatsVector(recoStats, dictionary["recoStats"], cache);
}

// How much comes back depends on the record type: recognition records regain their series, while
// target records regain only identity and height through TargetStats::deserialize.
void FrameDataEntry::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  takeRecords(dictionary, "targets3d", targets3d, cache);
  takeRecords(dictionary, "targets2d", targets2d, cache);
  takeRecords(dictionary, "targetsHybrid", targetsHybrid, cache);
  takeRecords(dictionary, "recoStats", recoStats, cache);
}

void variantFromRecognitionStatsVector(const std::vector<RecognitionStats>& records,
                                       Variant& target, SerializerCache& cache) {
  variantFromObjectVector(records, target, cache);
}

// The points are written as Point_3d objects although the target is planar, so each one keeps its
// z.
void RefInfoEntry_2d::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  dictionary["targetWidth"].setInt(targetWidth);
  dictionary["targetHeight"].setInt(targetHeight);
  dictionary["entryType"].setInt(entryType);
  variantFromPoint3dVector(points, dictionary["points"], cache);
}

void RefInfoEntry_2d::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  takeInt(dictionary, "targetWidth", targetWidth);
  takeInt(dictionary, "targetHeight", targetHeight);
  takeInt(dictionary, "entryType", entryType);
  takeRecords(dictionary, "points", points, cache);
}

void RefInfoEntry_3d::serialize(VariantMap& dictionary, SerializerCache&) const {
  dictionary["nbOfKeyFrames"].setInt(nbOfKeyFrames);
  dictionary["nbOfPoints"].setInt(nbOfPoints);
}

void RefInfoEntry_3d::deserialize(VariantMap& dictionary, SerializerCache&) {
  takeInt(dictionary, "nbOfKeyFrames", nbOfKeyFrames);
  takeInt(dictionary, "nbOfPoints", nbOfPoints);
}

// Both sub-records are written whichever of them was filled, so an entry for a planar target also
// carries a refInfo_3d with counts of 0. The mesh pointer and the model lines are not written.
void RefInfoEntry::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  dictionary["idString"].setString(idString);
  dictionary["refInfo_2d"].setObject(refInfo2d, cache);
  dictionary["refInfo_3d"].setObject(refInfo3d, cache);
}

// A fresh entry read back has a null modelMesh and no modelLines, since neither has a key. An
// absent sub-record key leaves that sub-record at its defaults.
void RefInfoEntry::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  takeString(dictionary, "idString", idString);
  takeRecord(dictionary, "refInfo_2d", refInfo2d, cache);
  takeRecord(dictionary, "refInfo_3d", refInfo3d, cache);
}

// Does not lock, because its callers already hold refInfoEntriesMutex and a std::mutex must not be
// locked again by the thread that owns it. With duplicate names the first entry would win.
int StatsCollection::indexOfRefInfoEntry(const std::string& idString) const {
  for (std::size_t i = 0; i < refInfoEntries.size(); ++i) {
    if (refInfoEntries[i].idString == idString) return static_cast<int>(i);
  }
  return -1;
}

// index is written only on success, so a caller's value survives a failed search. The lock ends on
// return: using the index on the list afterwards needs refInfoEntriesMutex again when other
// threads may be adding entries.
bool StatsCollection::findRefInfoEntry(const std::string& idString, int& index) const {
  std::lock_guard<std::mutex> lock(refInfoEntriesMutex);
  const int found = indexOfRefInfoEntry(idString);
  if (found < 0) return false;
  index = found;
  return true;
}

// Search and append share one lock, so two threads asking for the same new idString cannot both
// add it: the second one finds the entry of the first.
RefInfoEntry& StatsCollection::findOrAddRefInfoEntry(const std::string& idString) {
  std::lock_guard<std::mutex> lock(refInfoEntriesMutex);
  const int found = indexOfRefInfoEntry(idString);
  if (found >= 0) return refInfoEntries[static_cast<std::size_t>(found)];
  // Growing the list may move all entries to new storage, which invalidates references handed out
  // earlier. The index of an entry does not change, since new entries go to the end.
  RefInfoEntry& added = refInfoEntries.emplace_back();
  added.idString = idString;
  return added;
}

// fill runs while the lock is held, so it must not call this collection's find or add methods,
// which would lock the same mutex again. When the idString is already present, fill is not called
// and the existing entry stays unchanged.
bool StatsCollection::addRefInfoEntry(const std::string& idString,
                                      const std::function<void(RefInfoEntry&)>& fill) {
  std::lock_guard<std::mutex> lock(refInfoEntriesMutex);
  if (indexOfRefInfoEntry(idString) >= 0) return false;
  RefInfoEntry& added = refInfoEntries.emplace_back();
  // The name is set before fill runs, so fill can read it from the entry. If fill throws, the
  // guard releases the mutex but the entry stays in the list under this name, and later calls for
  // it return false.
  added.idString = idString;
  fill(added);
  return true;
}

}  // namespace velmar::InternalStats
