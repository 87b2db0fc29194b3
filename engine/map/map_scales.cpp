/*
 * Saves and reads the extent statistics of a map and derives a version of them with outliers cut
 * off. Writing and reading both walk the same list of keys and fields, so the two cannot drift
 * apart.
 */
#include "engine/map/map_scales.h"

#include "engine/foundation/serialization/variant.h"
#include "engine/map/take_member.h"

namespace velmar {

namespace {

// The 13 values in record order.
template <class Scales, class Visit>
void forEachValue(Scales& scales, Visit visit) {
  // Scales is deduced as const when writing and mutable when reading, so one list serves both. A
  // new field has to be added here to be stored.
  visit("xMin", scales.xMin);
  visit("xMax", scales.xMax);
  visit("yMin", scales.yMin);
  visit("yMax", scales.yMax);
  visit("zMin", scales.zMin);
  visit("zMax", scales.zMax);
  visit("xAvg", scales.xAvg);
  visit("xSigma", scales.xSigma);
  visit("yAvg", scales.yAvg);
  visit("ySigma", scales.ySigma);
  visit("zAvg", scales.zAvg);
  visit("zSigma", scales.zSigma);
  visit("medianDepth", scales.medianDepth);
}

// Only ever narrows the range: with average 0 and sigma 1, a range of -10 to 2 becomes -3 to 2.
void clampAxis(double& minimum, double& maximum, double average, double sigma) {
  const double low = average - 3.0 * sigma;
  const double high = average + 3.0 * sigma;
  if (minimum < low) minimum = low;
  if (maximum > high) maximum = high;
}

}  // namespace

// Averages, sigmas and the median depth are copied unchanged; only the limits are clamped.
MapScales MapScales::robust() const {
  MapScales clamped = *this;
  clampAxis(clamped.xMin, clamped.xMax, xAvg, xSigma);
  clampAxis(clamped.yMin, clamped.yMax, yAvg, ySigma);
  clampAxis(clamped.zMin, clamped.zMax, zAvg, zSigma);
  return clamped;
}

void MapScales::serialize(VariantMap& dictionary, SerializerCache&) const {
  forEachValue(*this, [&dictionary](const char* key, const double& value) {
    dictionary[key].setDouble(value);
  });
}

void MapScales::deserialize(VariantMap& dictionary, SerializerCache&) {
  forEachValue(*this, [&dictionary](const char* key, double& value) {
    takeMember(dictionary, key, [&value](const Variant& stored) { value = stored.asDouble(); });
  });
}

}  // namespace velmar
