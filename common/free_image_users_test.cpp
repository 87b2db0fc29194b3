/*
 * Checks that nested acquires count up and down, and that a surplus release leaves the count at
 * zero.
 */
#include "common/free_image_users.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zentavio::common_code {
namespace {

TEST(FreeImageUsers, LastReleaseEndsTheLibraryUse) {
  const int before = freeImageUserCount();
  acquireFreeImage();
  acquireFreeImage();
  releaseFreeImage();
  EXPECT_EQ(freeImageUserCount(), before + 1);
  releaseFreeImage();
  EXPECT_EQ(freeImageUserCount(), before);
}

TEST(FreeImageUsers, UnbalancedReleaseIsIgnored) {
  const int before = freeImageUserCount();
  // Run only at zero: with another user alive, this release would take away that user's reference.
  if (before == 0) {
    releaseFreeImage();
    EXPECT_EQ(freeImageUserCount(), 0);
  }
}

}  // namespace
}  // namespace zentavio::common_code
