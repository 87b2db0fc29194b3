/*
 * Checks that the image library's user count is unchanged after concurrent acquires and releases.
 */
#include "common/free_image_users.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zentavio::common_code {
namespace {

TEST(FreeImageUsers, ConcurrentUsersBalance) {
  const int before = freeImageUserCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      // Each user dies at the end of its iteration, so the threads make 800 acquires and 800
      // matching releases.
      for (int i = 0; i < 200; ++i) FreeImageUser user;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(freeImageUserCount(), before);
}

}  // namespace
}  // namespace zentavio::common_code
