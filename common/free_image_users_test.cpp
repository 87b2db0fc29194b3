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
  if (before == 0) {
    releaseFreeImage();
    EXPECT_EQ(freeImageUserCount(), 0);
  }
}

TEST(FreeImageUsers, ConcurrentUsersBalance) {
  const int before = freeImageUserCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) FreeImageUser user;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(freeImageUserCount(), before);
}

}  // namespace
}  // namespace zentavio::common_code
