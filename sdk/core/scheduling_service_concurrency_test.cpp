/*
 * Lets one thread schedule and remove tasks for 64 owners while this thread updates the service,
 * then checks that each owner ends up with one working task.
 */
#include "sdk/core/scheduling_service.h"

#include <gtest/gtest.h>

#include "sdk/core/scheduling_service_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace scheduling_service_test;

TEST(SchedulingServiceConcurrency, ApplicationThreadsScheduleWhileTheRenderLoopUpdates) {
  std::atomic<int64_t> now{0};
  SchedulingService service(nullptr, [&] { return now.load(); });
  service.setup();
  std::atomic<int> runs{0};
  std::vector<int> owners(64);
  std::atomic<bool> done{false};
  std::thread scheduler([&] {
    for (int round = 0; round < 200; ++round) {
      for (int& owner : owners) {
        if (round % 2 == 0) {
          service.scheduleTask(&owner, [&] { ++runs; }, 0);
        } else {
          service.removeTask(&owner);
        }
      }
    }
    done = true;
  });
  while (!done.load()) {
    now += 16 * kMs;
    service.update();
  }
  scheduler.join();
  // The last round, 199, only removed. Whether a removal is still pending or already applied,
  // scheduling now leaves each owner one task with interval 0, due at the next update.
  for (int& owner : owners) service.scheduleTask(&owner, [&] { ++runs; }, 0);
  const int before = runs.load();
  now += 16 * kMs;
  service.update();
  EXPECT_EQ(runs.load() - before, static_cast<int>(owners.size()));
}

}  // namespace
}  // namespace zentavio::universal_sdk
