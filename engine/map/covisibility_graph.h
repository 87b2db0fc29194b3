#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "engine/foundation/serialization/serializable.h"

namespace velmar {

// How many map points each pair of a map's key frames both observe, keyed by key-frame index
// (lower index first). The map updates it with every observation, point and key frame it adds
// or removes and asks it for the key frames that share most points with a given one. A
// weight never drops below 0: removing an observation the counts never saw leaves them as
// they are. No lock of its own: it is changed under the map's write access and read under its
// read access.
class CovisibilityGraph : public Serializable {
 public:
  using Edge = std::pair<int32_t, int32_t>;

  // +1 on the edge between the key frame and every observer of the point (indexes of the key
  // frames that observe it, the key frame itself included or not) other than itself.
  template <class ObserverIndexes>
  void addObservation(int32_t keyFrame, const ObserverIndexes& observers) {
    for (const int32_t observer : observers) {
      if (observer != keyFrame) addToEdge(keyFrame, observer);
    }
  }
  // -1 on the same edges, whether or not the key frame observed the point.
  template <class ObserverIndexes>
  void removeObservation(int32_t keyFrame, const ObserverIndexes& observers) {
    for (const int32_t observer : observers) {
      if (observer != keyFrame) subtractFromEdge(keyFrame, observer);
    }
  }
  // -1 on the edge of every pair of the point's observers (in the order given).
  template <class ObserverIndexes>
  void removeMapPoint(const ObserverIndexes& observers) {
    for (auto first = observers.begin(); first != observers.end(); ++first) {
      auto second = first;
      for (++second; second != observers.end(); ++second) subtractFromEdge(*first, *second);
    }
  }
  // Erases every edge of the key frame.
  void removeKeyFrame(int32_t keyFrame);

  // The key frames related to this one by an edge, largest weight first (ties in ascending
  // index order), at most `count` of them; edges of weight 0 are included and come last.
  std::vector<int32_t> neighbours(int32_t keyFrame, std::size_t count) const;

  void clear() { edges_.clear(); }
  bool isEmpty() const { return edges_.empty(); }
  // 0 for a pair without an edge.
  int32_t weight(int32_t first, int32_t second) const;
  const std::map<Edge, int32_t>& edges() const { return edges_; }

  // "graph": one element [[first, second], weight] per edge in key order.
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // Without "graph" the edges stay; otherwise they are replaced by the stored ones (the first
  // of a repeated key wins; keys as stored; a negative weight reads as 0).
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

 private:
  static Edge key(int32_t a, int32_t b) { return a < b ? Edge{a, b} : Edge{b, a}; }
  void addToEdge(int32_t a, int32_t b) { ++edges_[key(a, b)]; }
  void subtractFromEdge(int32_t a, int32_t b);

  std::map<Edge, int32_t> edges_;  // weight per key-frame pair
};

}  // namespace velmar
