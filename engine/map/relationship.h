#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/foundation/serialization/serializable.h"
#include "engine/foundation/serialization/variant.h"
#include "engine/map/flat_map.h"

namespace velmar {

// The observation index of a map: which key frames (K) observe which points (P) and how (M),
// in both directions, kept equal: (k, p, m) is in directMap[k][p] exactly when it is in
// inverseMap[p][k]. Entries that become empty stay (an emptied key frame or point still
// counts as held). The direct index and every inner map iterate in the handles' order; the
// inverse index is a hash table on the handle's data address, for look-ups only (its own
// iteration order is arbitrary). Only the direct index is persisted; the inverse one is
// rebuilt from it. No lock of its own: the owning map's reader/writer access covers it.
template <class K, class P, class M>
class Relationship : public Serializable {
 public:
  using PointMap = FlatMap<P, M>;
  using KeyFrameMap = FlatMap<K, M>;
  // Hashes a handle by the address of its shared data (handles are equal when it is).
  struct HandleHash {
    template <class Handle>
    std::size_t operator()(const Handle& handle) const noexcept {
      return std::hash<const void*>{}(handle.get());
    }
  };

  // Records (k, p, m) in both directions; an existing measurement is replaced.
  void add(const K& keyFrame, const P& point, const M& measurement) {
    inverseMap[point][keyFrame] = measurement;
    directMap[keyFrame][point] = measurement;
  }
  bool contains(const K& keyFrame, const P& point) const {
    const auto entry = directMap.find(keyFrame);
    return entry != directMap.end() && entry->second.contains(point);
  }
  // Erases one observation from both directions; the two entries stay, possibly empty.
  void removeObservation(const K& keyFrame, const P& point) {
    const auto direct = directMap.find(keyFrame);
    if (direct != directMap.end()) direct->second.erase(point);
    const auto inverse = inverseMap.find(point);
    if (inverse != inverseMap.end()) inverse->second.erase(keyFrame);
  }
  // Erases the points (each held once in the list) from every key frame that observes them,
  // then their own entries; each observer's entries are walked once.
  void removeMapPoints(const std::vector<P>& points) {
    std::map<K, std::vector<P>> byObserver;
    for (const P& point : points) {
      const auto inverse = inverseMap.find(point);
      if (inverse == inverseMap.end()) continue;
      for (const auto& observer : inverse->second) byObserver[observer.first].push_back(point);
    }
    for (auto& [keyFrame, observed] : byObserver) {
      const auto direct = directMap.find(keyFrame);
      if (direct == directMap.end()) continue;
      std::sort(observed.begin(), observed.end());
      direct->second.eraseSorted(observed);
    }
    for (const P& point : points) inverseMap.erase(point);
  }
  // Erases the point from every key frame that observes it, then its own entry.
  void removeMapPoint(const P& point) {
    const auto inverse = inverseMap.find(point);
    if (inverse == inverseMap.end()) return;
    for (const auto& observer : inverse->second) {
      const auto direct = directMap.find(observer.first);
      if (direct != directMap.end()) direct->second.erase(point);
    }
    inverseMap.erase(inverse);
  }
  // Erases the key frame from every point it observes, then its own entry.
  void removeKeyFrame(const K& keyFrame) {
    const auto direct = directMap.find(keyFrame);
    if (direct == directMap.end()) return;
    for (const auto& observed : direct->second) {
      const auto inverse = inverseMap.find(observed.first);
      if (inverse != inverseMap.end()) inverse->second.erase(keyFrame);
    }
    directMap.erase(direct);
  }
  // Sets inverseMap[p][k] = m for every direct entry (the inverse index is not emptied first).
  void rebuildInverse() {
    for (const auto& [keyFrame, points] : directMap) {
      for (const auto& [point, measurement] : points) inverseMap[point][keyFrame] = measurement;
    }
  }
  void clear() {
    directMap.clear();
    inverseMap.clear();
  }

  // "directMap": one element [key frame, [[point, measurement], ...]] per key frame, in key
  // order, always written in full.
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override {
    std::vector<Variant> entries;
    entries.reserve(directMap.size());
    for (const auto& [keyFrame, points] : directMap) {
      std::vector<Variant> observations;
      observations.reserve(points.size());
      for (const auto& [point, measurement] : points) {
        observations.push_back(pair(object(point, cache), object(measurement, cache)));
      }
      entries.push_back(
          pair(object(keyFrame, cache), observationArray(std::move(observations), cache)));
    }
    Variant& stored = dictionary["directMap"];
    stored.setArray(std::move(entries));
    stored.setElementPrototype(
        pair(prototype<K>(cache), observationArray(std::vector<Variant>{}, cache)));
  }

  // "directMap" is required (std::out_of_range "invalid map<K, T> key"). The direct index is
  // replaced by the stored one (the first of a repeated key frame wins), then the inverse
  // index is rebuilt. An entry that is not a pair of a record and an array of pairs of records
  // throws std::invalid_argument.
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override {
    const Variant& stored = requiredMember(dictionary, "directMap");
    directMap.clear();
    for (const Variant& entry : stored.asArray()) {
      const std::vector<Variant>& parts = pairParts(entry);
      if (!parts[1].isKind(Variant::Kind::Array)) malformed();
      K keyFrame;
      readRecord(parts[0], keyFrame, cache);
      PointMap points;
      for (const Variant& observation : parts[1].asArray()) {
        const std::vector<Variant>& members = pairParts(observation);
        if (!members[1].isKind(Variant::Kind::Compound)) malformed();
        P point;
        readRecord(members[0], point, cache);
        M measurement;
        readRecord(members[1], measurement, cache);
        points.emplace(std::move(point), std::move(measurement));
      }
      directMap.emplace(std::move(keyFrame), std::move(points));
    }
    dictionary.erase("directMap");
    rebuildInverse();
  }

  std::map<K, PointMap> directMap;
  std::unordered_map<P, KeyFrameMap, HandleHash> inverseMap;

 private:
  static Variant object(const Serializable& record, SerializerCache& cache) {
    Variant value;
    value.setObject(record, cache);
    return value;
  }
  // The record of the type's default object (kept for the whole run, as the cache numbers
  // shared objects by address).
  template <class T>
  static Variant prototype(SerializerCache& cache) {
    const std::shared_ptr<Variant> record = serialization_detail::makeObjectPrototype<T>(cache);
    return record ? *record : Variant();
  }
  static Variant pair(Variant first, Variant second) {
    Variant value;
    value.setArray(std::vector<Variant>{std::move(first), std::move(second)});
    return value;
  }
  static Variant observationArray(std::vector<Variant> observations, SerializerCache& cache) {
    Variant value;
    value.setArray(std::move(observations));
    value.setElementPrototype(pair(prototype<P>(cache), prototype<M>(cache)));
    return value;
  }
  [[noreturn]] static void malformed() {
    throw std::invalid_argument("observation index: an entry is not a pair of records");
  }
  static const std::vector<Variant>& pairParts(const Variant& value) {
    if (!value.isKind(Variant::Kind::Array) || value.asArray().size() != 2) malformed();
    return value.asArray();
  }
  static void readRecord(const Variant& value, Serializable& record, SerializerCache& cache) {
    if (!value.isKind(Variant::Kind::Compound)) malformed();
    value.readObject(record, cache);
  }
};

}  // namespace velmar
