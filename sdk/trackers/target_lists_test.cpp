// The standard library's checked mode for this file: list operations whose preconditions do
// not hold (a merge of lists that are not sorted) stop the test.
#define _GLIBCXX_DEBUG
#include "sdk/trackers/target_lists.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

namespace zentavio::universal_sdk {
namespace {

// A target of a name and an id; `value` is what an update changes.
struct Item {
  std::string name;
  int id = 0;
  int value = 0;
  int updates = 0;

  bool equals(const Item& other) const { return name == other.name && id == other.id; }
  bool isLessThan(const Item& other) const {
    return name != other.name ? name < other.name : id < other.id;
  }
  void updateFrom(const Item& newer) {
    value = newer.value;
    ++updates;
  }
};

std::vector<std::string> names(const std::list<Item>& items) {
  std::vector<std::string> result;
  for (const Item& item : items) result.push_back(item.name + std::to_string(item.id));
  return result;
}

using Names = std::vector<std::string>;

TEST(TargetListsTest, ATargetIsRecognizedThenTrackedThenLostThenForgotten) {
  TargetLists<Item> lists;
  lists.update({{"a", 1, 10}});
  EXPECT_EQ(names(lists.recognizedTargets), Names{"a1"});
  EXPECT_TRUE(lists.trackedTargets.empty());

  lists.update({{"a", 1, 11}});
  EXPECT_TRUE(lists.recognizedTargets.empty());
  ASSERT_EQ(names(lists.trackedTargets), Names{"a1"});
  const Item* tracked = &lists.trackedTargets.front();
  EXPECT_EQ(tracked->value, 11);

  lists.update({{"a", 1, 12}});
  EXPECT_EQ(&lists.trackedTargets.front(), tracked);  // updated in place
  EXPECT_EQ(tracked->value, 12);
  EXPECT_EQ(tracked->updates, 2);

  lists.update({});
  EXPECT_TRUE(lists.recognizedTargets.empty());
  EXPECT_TRUE(lists.trackedTargets.empty());
  ASSERT_EQ(names(lists.lostTargets), Names{"a1"});
  EXPECT_EQ(&lists.lostTargets.front(), tracked);  // spliced, not copied

  lists.update({});
  EXPECT_TRUE(lists.lostTargets.empty());
}

TEST(TargetListsTest, RecognizedTargetsMergeIntoTrackedOnesByOrder) {
  TargetLists<Item> lists;
  lists.update({{"b", 1}});
  lists.update({{"b", 1}, {"c", 1}, {"a", 1}, {"b", 2}});
  EXPECT_EQ(names(lists.trackedTargets), Names{"b1"});
  EXPECT_EQ(names(lists.recognizedTargets), (Names{"c1", "a1", "b2"}));
  // The recognized ones keep the frame order; the merge puts each before the first greater
  // tracked target.
  lists.update({{"a", 1}, {"b", 1}, {"b", 2}, {"c", 1}});
  EXPECT_EQ(names(lists.trackedTargets), (Names{"b1", "c1", "a1", "b2"}));
  EXPECT_TRUE(lists.recognizedTargets.empty());
}

TEST(TargetListsTest, SortedRecognitionsLandBeforeTheFirstGreaterTrackedTarget) {
  TargetLists<Item> lists;
  lists.update({{"b", 1}});
  lists.update({{"b", 1}, {"a", 1}, {"c", 1}});
  lists.update({{"a", 1}, {"b", 1}, {"c", 1}});
  EXPECT_EQ(names(lists.trackedTargets), (Names{"a1", "b1", "c1"}));
}

TEST(TargetListsTest, TwoEqualTargetsOfOneFrameAreBothRecognized) {
  TargetLists<Item> lists;
  lists.update({{"a", 1}, {"a", 1}});
  EXPECT_EQ(names(lists.recognizedTargets), (Names{"a1", "a1"}));
  // Same name, another id: another target.
  lists.update({{"a", 1}, {"a", 2}});
  EXPECT_EQ(names(lists.trackedTargets), (Names{"a1", "a1"}));
  EXPECT_EQ(names(lists.recognizedTargets), Names{"a2"});
}

}  // namespace
}  // namespace zentavio::universal_sdk
