/*
 * Exercises the runtime vector object through its ABI methods: conversion to and from standard
 * containers, bounds errors, iteration and interface identity. Vectors are built by
 * toRuntimeStringVector or makeVector, and results come back through out parameters. readAll turns
 * a string vector into standard strings, so a test can compare whole contents in one step.
 */
#include "api/component/vector.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace zentavio::component {
namespace {

std::vector<std::string> readAll(IVector<String>* vector) {
  std::vector<std::string> items;
  uint32_t size = 0;
  check(vector->get_Size(&size));
  for (uint32_t i = 0; i < size; ++i) {
    // Declared inside the loop so that each GetAt writes into a fresh, empty string.
    String item;
    check(vector->GetAt(i, item.put()));
    items.push_back(toStdString(item));
  }
  return items;
}

TEST(VectorTest, StringViewArrivesAsASortedSet) {
  // The repeated "b" collapses in the set, so three items become two.
  Ref<IVector<String>> vector = toRuntimeStringVector({"b", "a", "b"});
  Ref<IVectorView<String>> view;
  ASSERT_EQ(vector->GetView(view.put()), S_OK);
  EXPECT_EQ(toStringSet(view.get()), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(toStringSet(nullptr).empty());
}

TEST(VectorTest, HandedOutVectorIsACopy) {
  // The bytes C3 A9 are UTF-8 for one accented letter, so the comparison also covers the
  // conversion to UTF-16 and back.
  const std::vector<std::string> core{"x", "Caf\xC3\xA9"};
  Ref<IVector<String>> first = toRuntimeStringVector(core);
  ASSERT_EQ(first->Append(String(u"added").get()), S_OK);
  ASSERT_EQ(first->SetAt(0, String(u"changed").get()), S_OK);
  Ref<IVector<String>> second = toRuntimeStringVector(core);
  EXPECT_EQ(core, (std::vector<std::string>{"x", "Caf\xC3\xA9"}));
  EXPECT_EQ(readAll(second.get()), core);
  EXPECT_EQ(readAll(first.get()), (std::vector<std::string>{"changed", "Caf\xC3\xA9", "added"}));
}

TEST(VectorTest, IndexErrorsAndOutParameters) {
  Ref<IVector<float>> vector = makeVector<float>({1.5f, 2.5f});
  float item = 9.0f;
  // With two items, index 2 is the first one out of range. The failed read still overwrites the
  // preset 9.0 with zero.
  EXPECT_EQ(vector->GetAt(2, &item), E_BOUNDS);
  EXPECT_EQ(item, 0.0f);
  EXPECT_EQ(vector->SetAt(2, 1.0f), E_BOUNDS);
  EXPECT_EQ(vector->InsertAt(3, 1.0f), E_BOUNDS);
  // Insertion accepts an index equal to the size, so 2 appends here while 3 was refused above.
  EXPECT_EQ(vector->InsertAt(2, 3.5f), S_OK);
  uint32_t index = 7;
  bool found = false;
  ASSERT_EQ(vector->IndexOf(2.5f, &index, &found), S_OK);
  EXPECT_TRUE(found);
  EXPECT_EQ(index, 1u);
  ASSERT_EQ(vector->IndexOf(8.0f, &index, &found), S_OK);
  EXPECT_FALSE(found);
  // From 1.5, 2.5, 3.5 this leaves 2.5, 3.5; RemoveAtEnd then leaves 2.5, and Clear leaves nothing
  // for the last call to remove.
  ASSERT_EQ(vector->RemoveAt(0), S_OK);
  ASSERT_EQ(vector->RemoveAtEnd(), S_OK);
  ASSERT_EQ(vector->Clear(), S_OK);
  EXPECT_EQ(vector->RemoveAtEnd(), E_BOUNDS);
}

TEST(VectorTest, IteratorWalksAndNoticesChanges) {
  Ref<IVector<int32_t>> vector = makeVector<int32_t>({4, 5, 6});
  Ref<IIterator<int32_t>> iterator;
  ASSERT_EQ(vector->First(iterator.put()), S_OK);
  std::vector<int32_t> seen;
  bool has = false;
  ASSERT_EQ(iterator->get_HasCurrent(&has), S_OK);
  while (has) {
    int32_t current = 0;
    ASSERT_EQ(iterator->get_Current(&current), S_OK);
    seen.push_back(current);
    ASSERT_EQ(iterator->MoveNext(&has), S_OK);
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{4, 5, 6}));
  int32_t current = 1;
  EXPECT_EQ(iterator->get_Current(&current), E_BOUNDS);

  Ref<IIterator<int32_t>> stale;
  ASSERT_EQ(vector->First(stale.put()), S_OK);
  // The iterator was taken before this append, so its next step must report the change instead of
  // walking on.
  ASSERT_EQ(vector->Append(7), S_OK);
  EXPECT_EQ(stale->MoveNext(&has), E_CHANGED_STATE);
}

TEST(VectorTest, OneObjectAnswersBothInterfaces) {
  Ref<IVector<String>> vector = toRuntimeStringVector({"a"});
  Ref<IVectorView<String>> view = vector.as<IVectorView<String>>();
  ASSERT_EQ(vector->Append(String(u"b").get()), S_OK);
  uint32_t size = 0;
  ASSERT_EQ(view->get_Size(&size), S_OK);
  EXPECT_EQ(size, 2u);
  String name;
  ASSERT_EQ(vector->GetRuntimeClassName(name.put()), S_OK);
  EXPECT_EQ(name.view(), u"IVector<String>");
}

}  // namespace
}  // namespace zentavio::component
