#include "engine/map/covisibility_graph.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/foundation/serialization/variant.h"

namespace velmar {
namespace {

using Indexes = std::vector<int32_t>;

// Observations of one point arriving in order: each key frame is added after the earlier ones
// already observe the point.
void observe(CovisibilityGraph& graph, const Indexes& keyFrames) {
  Indexes observers;
  for (int32_t keyFrame : keyFrames) {
    observers.push_back(keyFrame);
    graph.addObservation(keyFrame, observers);
  }
}

TEST(CovisibilityGraphTest, PointObservedByThreeKeyFramesAndRemoved) {
  CovisibilityGraph graph;
  observe(graph, {3, 7, 9});
  const std::map<CovisibilityGraph::Edge, int32_t> afterAdding{
      {{3, 7}, 1}, {{3, 9}, 1}, {{7, 9}, 1}};
  EXPECT_EQ(graph.edges(), afterAdding);

  graph.removeMapPoint(Indexes{3, 7, 9});
  const std::map<CovisibilityGraph::Edge, int32_t> afterRemoving{
      {{3, 7}, 0}, {{3, 9}, 0}, {{7, 9}, 0}};
  EXPECT_EQ(graph.edges(), afterRemoving);
}

TEST(CovisibilityGraphTest, RepeatedObservationCountsAgain) {
  CovisibilityGraph graph;
  observe(graph, {1, 2});
  graph.addObservation(2, Indexes{1, 2});
  EXPECT_EQ(graph.weight(1, 2), 2);
  EXPECT_EQ(graph.weight(2, 1), 2);
}

TEST(CovisibilityGraphTest, WeightsNeverGoBelowZero) {
  CovisibilityGraph graph;
  observe(graph, {1, 2});
  // Key frame 3 never observed the point: its removal touches no count and makes no edge.
  graph.removeObservation(3, Indexes{1, 2});
  EXPECT_EQ(graph.weight(1, 3), 0);
  EXPECT_FALSE(graph.edges().contains({1, 3}));
  EXPECT_EQ(graph.weight(1, 2), 1);

  graph.removeObservation(2, Indexes{1, 2});
  graph.removeObservation(2, Indexes{1, 2});
  graph.removeMapPoint(Indexes{1, 2});
  EXPECT_EQ(graph.weight(1, 2), 0);
  EXPECT_TRUE(graph.edges().contains({1, 2}));
}

TEST(CovisibilityGraphTest, RemovingAKeyFrameErasesItsEdgesOnBothSides) {
  CovisibilityGraph graph;
  observe(graph, {2, 5, 8});
  graph.removeKeyFrame(5);
  const std::map<CovisibilityGraph::Edge, int32_t> remaining{{{2, 8}, 1}};
  EXPECT_EQ(graph.edges(), remaining);
  graph.clear();
  EXPECT_TRUE(graph.isEmpty());
}

TEST(CovisibilityGraphTest, NeighboursByWeight) {
  CovisibilityGraph graph;
  // Key frame 10 shares 5 points with 4, 9 with 12 and 1 with 20; 30 shares none any more.
  for (int i = 0; i < 5; ++i) observe(graph, {4, 10});
  for (int i = 0; i < 9; ++i) observe(graph, {10, 12});
  observe(graph, {10, 20});
  observe(graph, {10, 30});
  graph.removeMapPoint(Indexes{10, 30});

  struct Case {
    int32_t keyFrame;
    std::size_t count;
    Indexes expected;
  };
  const Case cases[] = {
      {10, 2, {12, 4}}, {10, 10, {12, 4, 20, 30}},  // the weight-0 edge comes last
      {10, 0, {}},      {4, 3, {10}},
      {99, 5, {}},  // no edges
  };
  for (const Case& c : cases) {
    EXPECT_EQ(graph.neighbours(c.keyFrame, c.count), c.expected)
        << "key frame " << c.keyFrame << ", count " << c.count;
  }

  // Equal weights keep ascending index order.
  CovisibilityGraph ties;
  observe(ties, {7, 3});
  observe(ties, {7, 11});
  observe(ties, {1, 7});
  EXPECT_EQ(ties.neighbours(7, 3), (Indexes{1, 3, 11}));
}

Variant storedEdge(int first, int second, const Variant& weight) {
  Variant pair;
  pair.setArray(std::vector<Variant>{Variant(first), Variant(second)});
  Variant element;
  element.setArray(std::vector<Variant>{pair, weight});
  return element;
}

TEST(CovisibilityGraphTest, RecordRoundTripAndStoredOddities) {
  CovisibilityGraph graph;
  observe(graph, {3, 7, 9});
  observe(graph, {3, 7});
  SerializerCache cache;
  VariantMap record;
  graph.serialize(record, cache);
  ASSERT_EQ(record.at("graph").asArray().size(), 3u);
  ASSERT_NE(record.at("graph").elementPrototype(), nullptr);

  CovisibilityGraph read;
  read.deserialize(record, cache);
  EXPECT_EQ(read.edges(), graph.edges());
  EXPECT_FALSE(record.contains("graph"));

  // A repeated key keeps its first weight; a negative weight reads as 0; a weight of another
  // kind reads as 0.
  VariantMap stored;
  stored["graph"].setArray(
      std::vector<Variant>{storedEdge(1, 2, Variant(4)), storedEdge(1, 2, Variant(9)),
                           storedEdge(2, 5, Variant(-3)), storedEdge(5, 6, Variant(2.5))});
  read.deserialize(stored, cache);
  const std::map<CovisibilityGraph::Edge, int32_t> expected{{{1, 2}, 4}, {{2, 5}, 0}, {{5, 6}, 0}};
  EXPECT_EQ(read.edges(), expected);

  // Without "graph" the edges stay.
  VariantMap empty;
  read.deserialize(empty, cache);
  EXPECT_EQ(read.edges(), expected);
}

}  // namespace
}  // namespace velmar
