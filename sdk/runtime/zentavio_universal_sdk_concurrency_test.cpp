/*
 * Checks the SDK lock across two threads: who may release it, who has to wait, and that locking
 * twice on one thread throws.
 */
#include "sdk/runtime/zentavio_universal_sdk.h"

#include <gtest/gtest.h>

#include "sdk/runtime/zentavio_universal_sdk_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace zentavio_universal_sdk_test;

using SdkLockConcurrency = SdkFixture;

TEST_F(SdkLockConcurrency, LockWaitsOnOtherThreadsAndRefusesARecursiveLock) {
  EXPECT_FALSE(sdk->unlock());
  sdk->lock();
  try {
    sdk->lock();
    ADD_FAILURE() << "a second lock on the same thread returned";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    EXPECT_FALSE(sdk->unlock());  // not its lock
    sdk->lock();
    acquired = true;
    EXPECT_TRUE(sdk->unlock());
  });
  // Gives the other thread time to reach its lock() call, so that the flag still being false shows
  // it waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(acquired.load());
  EXPECT_TRUE(sdk->unlock());
  // After the join the other thread has released its hold, so the last unlock finds no holder.
  other.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_FALSE(sdk->unlock());
}

}  // namespace
}  // namespace zentavio::universal_sdk
