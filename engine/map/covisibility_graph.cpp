/*
 * Keeps the edge weights in one ordered map and answers queries from it. Lookups by pair go
 * through key(), which puts the lower index first, so (7, 3) and (3, 7) reach the same entry. The
 * neighbour query scans the whole map, since a key frame can be either half of a key, and the
 * record code walks the map in key order and rebuilds it from stored elements.
 */
#include "engine/map/covisibility_graph.h"

#include <algorithm>

#include "engine/foundation/serialization/variant.h"

namespace velmar {

// Uses find because operator[] would create a missing edge. An edge that falls to 0 stays in the
// map with that weight.
void CovisibilityGraph::subtractFromEdge(int32_t a, int32_t b) {
  const auto edge = edges_.find(key(a, b));
  if (edge != edges_.end() && edge->second > 0) --edge->second;
}

void CovisibilityGraph::removeKeyFrame(int32_t keyFrame) {
  std::erase_if(edges_, [keyFrame](const auto& edge) {
    return edge.first.first == keyFrame || edge.first.second == keyFrame;
  });
}

std::vector<int32_t> CovisibilityGraph::neighbours(int32_t keyFrame, std::size_t count) const {
  // Collected in ascending index order: edges (other, keyFrame) sort before (keyFrame, other).
  std::vector<std::pair<int32_t, int32_t>> related;  // (index, weight)
  for (const auto& [edge, weight] : edges_) {
    if (edge.first == keyFrame) {
      related.emplace_back(edge.second, weight);
    } else if (edge.second == keyFrame) {
      related.emplace_back(edge.first, weight);
    }
  }
  // The sort has to be stable to keep ties in index order, and the cut has to follow it. With
  // weights 5 for 4, 9 for 12 and 1 for 20, a count of 2 gives 12, 4.
  std::stable_sort(related.begin(), related.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (related.size() > count) related.resize(count);
  std::vector<int32_t> indexes;
  indexes.reserve(related.size());
  for (const auto& entry : related) indexes.push_back(entry.first);
  return indexes;
}

int32_t CovisibilityGraph::weight(int32_t first, int32_t second) const {
  const auto edge = edges_.find(key(first, second));
  return edge == edges_.end() ? 0 : edge->second;
}

void CovisibilityGraph::serialize(VariantMap& dictionary, SerializerCache&) const {
  const auto element = [](int32_t first, int32_t second, int32_t weight) {
    Variant pair;
    pair.setArray(
        std::vector<Variant>{Variant(static_cast<int>(first)), Variant(static_cast<int>(second))});
    Variant entry;
    entry.setArray(std::vector<Variant>{pair, Variant(static_cast<int>(weight))});
    return entry;
  };
  std::vector<Variant> elements;
  elements.reserve(edges_.size());
  for (const auto& [edge, weight] : edges_) {
    elements.push_back(element(edge.first, edge.second, weight));
  }
  Variant& graph = dictionary["graph"];
  graph.setArray(std::move(elements));
  // The all-zero element gives the shape [[int, int], int] even when there are no edges.
  graph.setElementPrototype(element(0, 0, 0));
}

void CovisibilityGraph::deserialize(VariantMap& dictionary, SerializerCache&) {
  const auto graph = dictionary.find("graph");
  if (graph == dictionary.end()) return;
  // Elements that are not arrays, or too short, read as zeros.
  const auto at = [](const Variant& array, std::size_t i) -> const Variant& {
    static const Variant zero;
    const std::vector<Variant>& elements = array.asArray();
    return i < elements.size() ? elements[i] : zero;
  };
  edges_.clear();
  for (const Variant& element : graph->second.asArray()) {
    const Variant& pair = at(element, 0);
    const Edge edge{at(pair, 0).asInt(), at(pair, 1).asInt()};
    edges_.emplace(edge, std::max(at(element, 1).asInt(), 0));
  }
  // Erased last, because the loop above reads through references into this entry.
  dictionary.erase(graph);
}

}  // namespace velmar
