#pragma once

// The scheduling service's test fixture.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sdk/core/scheduling_service.h"

namespace zentavio::universal_sdk::scheduling_service_test {

inline constexpr int64_t kMs = 1000000;

// A scheduling service on a clock the test steps, set up (and so enabled) at time 0.
class SchedulingServiceTest : public ::testing::Test {
 protected:
  SchedulingServiceTest() : service_(nullptr, [this] { return nowNs_.load(); }) {
    service_.setup();
  }

  void advanceAndUpdate(int64_t ms) {
    nowNs_ += ms * kMs;
    service_.update();
  }

  std::atomic<int64_t> nowNs_{0};
  SchedulingService service_;
  const int ownerA_ = 0;
  const int ownerB_ = 0;
};

}  // namespace zentavio::universal_sdk::scheduling_service_test
