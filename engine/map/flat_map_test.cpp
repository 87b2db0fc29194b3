#include "engine/map/flat_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmar {
namespace {

using Flat = FlatMap<int, std::string>;
using Plain = std::map<int, std::string>;

std::vector<std::pair<int, std::string>> entriesOf(const Flat& flat) {
  return {flat.begin(), flat.end()};
}
std::vector<std::pair<int, std::string>> entriesOf(const Plain& plain) {
  return {plain.begin(), plain.end()};
}

// Random edits, single and batched, applied to a FlatMap and a std::map: after each one both
// hold the same entries in the same order.
TEST(FlatMapTest, EditsMatchAnOrderedMap) {
  std::mt19937 random(17);
  std::uniform_int_distribution<int> keyOf(0, 60);
  std::uniform_int_distribution<int> editOf(0, 6);
  std::uniform_int_distribution<int> batchSize(0, 12);
  Flat flat;
  Plain plain;
  for (int step = 0; step < 3000; ++step) {
    const int key = keyOf(random);
    const std::string value = "value " + std::to_string(step) + std::string(20, 'x');
    const int edit = editOf(random);
    SCOPED_TRACE(testing::Message() << "step " << step << " edit " << edit);
    switch (edit) {
      case 0:
        flat[key] = value;
        plain[key] = value;
        break;
      case 1:
        EXPECT_EQ(flat.emplace(key, value).second, plain.emplace(key, value).second);
        break;
      case 2:
        EXPECT_EQ(flat.insert_or_assign(key, value).second,
                  plain.insert_or_assign(key, value).second);
        break;
      case 3:
        EXPECT_EQ(flat.erase(key), plain.erase(key));
        break;
      case 4: {  // a batch to set: sorted, without repeats, held and new keys mixed
        std::map<int, std::string> batch;
        for (int i = batchSize(random); i > 0; --i) batch[keyOf(random)] = value + std::to_string(i);
        for (const auto& [k, v] : batch) plain[k] = v;
        flat.assignSorted({batch.begin(), batch.end()});
        break;
      }
      case 5: {  // a batch to erase: sorted, repeats and absent keys allowed
        std::vector<int> keys;
        for (int i = batchSize(random); i > 0; --i) keys.push_back(keyOf(random));
        std::sort(keys.begin(), keys.end());
        std::size_t erased = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
          if (i == 0 || keys[i] != keys[i - 1]) erased += plain.erase(keys[i]);
        }
        EXPECT_EQ(flat.eraseSorted(keys), erased);
        break;
      }
      default: {  // look-ups
        EXPECT_EQ(flat.contains(key), plain.contains(key));
        const auto found = flat.find(key);
        if (plain.contains(key)) {
          ASSERT_NE(found, flat.end());
          EXPECT_EQ(found->second, plain.at(key));
          EXPECT_EQ(flat.at(key), plain.at(key));
        } else {
          EXPECT_EQ(found, flat.end());
          EXPECT_THROW(flat.at(key), std::out_of_range);
        }
        break;
      }
    }
    ASSERT_EQ(entriesOf(flat), entriesOf(plain));
  }
}

TEST(FlatMapTest, BatchesAtTheEdges) {
  Flat flat;
  flat.assignSorted({});
  EXPECT_TRUE(flat.empty());
  flat.assignSorted({{5, "e"}, {7, "g"}});  // into an empty map
  flat.assignSorted({{1, "a"}, {3, "c"}});  // wholly before the held keys
  flat.assignSorted({{9, "i"}});            // wholly after
  flat.assignSorted({{3, "C"}, {4, "d"}, {9, "I"}});
  EXPECT_EQ(entriesOf(flat), (entriesOf(Plain{
                                 {1, "a"}, {3, "C"}, {4, "d"}, {5, "e"}, {7, "g"}, {9, "I"}})));

  EXPECT_EQ(flat.eraseSorted({}), 0u);
  EXPECT_EQ(flat.eraseSorted({0, 2, 10}), 0u);  // none held
  EXPECT_EQ(flat.eraseSorted({1, 1, 9}), 2u);   // the first and the last
  EXPECT_EQ(entriesOf(flat), (entriesOf(Plain{{3, "C"}, {4, "d"}, {5, "e"}, {7, "g"}})));
  EXPECT_EQ(flat.eraseSorted({4}), 1u);  // the rest moves down intact
  EXPECT_EQ(entriesOf(flat), (entriesOf(Plain{{3, "C"}, {5, "e"}, {7, "g"}})));
  EXPECT_EQ(flat.eraseSorted({3, 5, 7}), 3u);
  EXPECT_TRUE(flat.empty());
}

}  // namespace
}  // namespace velmar
