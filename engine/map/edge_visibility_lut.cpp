/*
 * Answers a camera pose with the edge bits of the sampled viewpoint that resembles it most, by
 * scoring every viewpoint in turn. The public entries are the editable form, while lookup and
 * serialize read only the private table_, so a change to entries has no effect until rebuild runs.
 * Scaling, transforming and reading change entries first and then call rebuild, which derives the
 * per-viewpoint values, sorts them and writes the sorted result back to entries.
 */
#include "engine/map/edge_visibility_lut.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "engine/foundation/serialization/variant.h"
#include "engine/foundation/serialization/variant_adapters.h"
#include "engine/foundation/serialization/vector_converters.h"
#include "engine/map/take_member.h"

namespace velmar {

namespace {

Variant entryPair(const TooN::SE3<float>& pose, const std::vector<int>& bits,
                  SerializerCache& cache) {
  Variant bitArray;
  variantFromIntVector(bits, bitArray, cache);
  Variant pair;
  pair.setArray(std::vector<Variant>{serializeSE3(pose), bitArray});
  return pair;
}

}  // namespace

float EdgeVisibilityLut::poseLogNorm(const TooN::SE3<float>& pose) {
  const TooN::Vector<6, float> logarithm = pose.ln();
  return std::sqrt(logarithm * logarithm);
}

void EdgeVisibilityLut::lookup(const TooN::SE3<float>& pose, std::vector<bool>& bits) const {
  const Viewpoint* best = nullptr;
  // Starts at the lowest float so that a negative score, from a viewpoint facing the other way,
  // can still win when nothing better exists.
  float bestScore = std::numeric_limits<float>::lowest();
  const TooN::Matrix<3, 3, float>& rotation = pose.get_rotation().get_matrix();
  const TooN::Vector<3, float>& translation = pose.get_translation();
  const TooN::Vector<3, float> viewingRow = rotation[2];
  for (const Viewpoint& viewpoint : table_) {
    // R_rel[2][2] is the dot product of the two third rows; R_rel t_E = R_Q (R_E^T t_E).
    const float cosine = viewingRow * viewpoint.viewingRow;
    const TooN::Vector<3, float> offset = translation - rotation * viewpoint.centreInPose;
    // With equal viewing directions, camera centres 1 apart and a viewpoint 2 from the origin this
    // is 1 / exp(1 / 2), about 0.61; coincident centres leave the plain cosine.
    const float score =
        cosine / std::exp(std::sqrt(offset * offset) / viewpoint.translationNorm);
    if (score > bestScore) {
      bestScore = score;
      best = &viewpoint;
    }
  }
  if (best == nullptr) {
    bits.clear();
    return;
  }
  bits = best->bits;
}

void EdgeVisibilityLut::scale(double factor) {
  const float f = static_cast<float>(factor);
  // Query translations scaled by the same factor keep their scores, since offset and
  // translationNorm grow alike; the logarithm norms do change, so the order has to be set anew.
  for (LutEntry& entry : entries) entry.pose.get_translation() *= f;
  rebuild();
}

void EdgeVisibilityLut::transform(const TooN::SE3<float>& pose) {
  const TooN::SE3<float> inverse = pose.inverse();
  // A query moved to Q T^-1 keeps its rotation relative to each viewpoint, because the two T^-1
  // factors cancel.
  for (LutEntry& entry : entries) entry.pose = entry.pose * inverse;
  rebuild();
}

void EdgeVisibilityLut::rebuild() {
  table_.clear();
  table_.reserve(entries.size());
  for (const LutEntry& entry : entries) {
    Viewpoint viewpoint;
    viewpoint.pose = entry.pose;
    viewpoint.poseLogNorm = poseLogNorm(entry.pose);
    viewpoint.bits.resize(entry.bits.size());
    // Any non-zero int becomes a set bit, and the refill below writes it back as 1.
    for (std::size_t i = 0; i < entry.bits.size(); ++i) viewpoint.bits[i] = entry.bits[i] != 0;
    const TooN::Matrix<3, 3, float>& rotation = entry.pose.get_rotation().get_matrix();
    const TooN::Vector<3, float>& translation = entry.pose.get_translation();
    viewpoint.viewingRow = rotation[2];
    viewpoint.centreInPose = rotation.T() * translation;
    viewpoint.translationNorm = std::sqrt(translation * translation);
    table_.push_back(std::move(viewpoint));
  }
  std::stable_sort(table_.begin(), table_.end(), [](const Viewpoint& a, const Viewpoint& b) {
    return a.poseLogNorm < b.poseLogNorm;
  });
  entries.resize(table_.size());
  for (std::size_t i = 0; i < table_.size(); ++i) {
    entries[i].pose = table_[i].pose;
    entries[i].bits.assign(table_[i].bits.begin(), table_[i].bits.end());
  }
}

void EdgeVisibilityLut::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  std::vector<Variant> elements;
  if (!cache.skipsContent()) {
    elements.reserve(table_.size());
    std::vector<int> bits;
    for (const Viewpoint& viewpoint : table_) {
      bits.assign(viewpoint.bits.begin(), viewpoint.bits.end());
      elements.push_back(entryPair(viewpoint.pose, bits, cache));
    }
  }
  Variant& serial = dictionary["lutSerial"];
  serial.setArray(std::move(elements));
  // An empty array shows nothing of its element type, so a sample pair is attached as prototype
  // whether or not content was written.
  serial.setElementPrototype(entryPair(TooN::SE3<float>(), {}, cache));
}

void EdgeVisibilityLut::deserialize(VariantMap& dictionary, SerializerCache& /*cache*/) {
  takeMember(dictionary, "lutSerial", [this](const Variant& value) {
    // Entries are collected in a local list, so an exception on a damaged element leaves the
    // member as it was.
    std::vector<LutEntry> read;
    read.reserve(value.asArray().size());
    for (const Variant& element : value.asArray()) {
      const std::vector<Variant>& pair = element.asArray();
      if (!element.isKind(Variant::Kind::Array) || pair.size() < 2) {
        throw std::invalid_argument(
            "edge visibility table: an entry is not a pair of pose and bits");
      }
      LutEntry entry;
      entry.pose = deserializeSE3(pair[0]);
      pair[1].toIntVector(entry.bits);
      read.push_back(std::move(entry));
    }
    entries = std::move(read);
  });
  rebuild();
}

}  // namespace velmar
