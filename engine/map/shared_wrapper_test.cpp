/*
 * Checks that copied handles share one object and that equality, ordering and swapping follow that
 * object, not its fields.
 */
#include "engine/map/shared_wrapper.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace velmar {
namespace {

// Has no creationNumber(), so handles to it order by address alone.
struct Content {
  int value = 0;
};

using Handle = SharedWrapper<Content>;

TEST(SharedWrapperTest, CopiesShareTheContentAndCompareByItsAddress) {
  Handle first(std::make_shared<Content>());
  Handle copy = first;
  copy->value = 5;
  EXPECT_EQ(first->value, 5);
  EXPECT_EQ(first, copy);

  Handle equalFields(std::make_shared<Content>(Content{5}));
  EXPECT_NE(first, equalFields);
  EXPECT_EQ(first < equalFields, first.get() < equalFields.get());

  // first and copy are equivalent keys, so three handles leave two entries.
  std::set<Handle> handles{first, copy, equalFields};
  EXPECT_EQ(handles.size(), 2u);

  swap(copy, equalFields);
  EXPECT_EQ(equalFields, first);
  EXPECT_NE(copy, first);
  copy = first;  // assignment replaces the shared reference
  EXPECT_EQ(copy, first);
}

}  // namespace
}  // namespace velmar
