#include "sdk/network/resource_manager.h"

#include <gtest/gtest.h>

#include "sdk/network/resource_manager_fixture_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace resource_manager_test;

// A cancel on another thread waits for a delivery to its tag that is already running, and
// nothing reaches the requester once it has returned.
class ResourceManagerConcurrencyTest : public ResourceManagerTest {};

TEST_F(ResourceManagerConcurrencyTest, NoCallbackStartsOrRunsOnceCancelReturned) {
  TestHttpsServer server(certificates_->trusted());
  server.setResponse("/d", octets("delivered"));
  std::promise<void> entered;
  std::promise<void> leave;
  std::shared_future<void> leaveFuture = leave.get_future().share();
  std::atomic<bool> inside{false};
  std::atomic<bool> cancelReturned{false};
  std::atomic<int> lateCalls{0};
  RecordingRequester first;
  RecordingRequester second;
  first.onEvent = [&](const ResourceEvent&) {
    inside = true;
    entered.set_value();
    leaveFuture.wait();
    inside = false;
  };
  second.onEvent = [&](const ResourceEvent&) {
    if (cancelReturned) ++lateCalls;
  };
  manager().request(server.url("/d"), 1, &first, 2);
  manager().request(server.url("/d"), 2, &second, 2);
  entered.get_future().wait();
  std::thread canceller([&] {
    manager().cancelRequest(server.url("/d"), 1);
    EXPECT_FALSE(inside.load());  // returned only after the running delivery ended
    manager().cancelRequest(server.url("/d"), 2);
    cancelReturned = true;
  });
  std::this_thread::sleep_for(50ms);
  leave.set_value();
  canceller.join();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lateCalls.load(), 0);
  // Loads keep working afterwards.
  RecordingRequester third;
  manager().request(server.url("/d"), 3, &third, 2);
  ASSERT_TRUE(third.waitFor(1));
}

}  // namespace
}  // namespace zentavio::universal_sdk
