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

// A download answered with a folded first header line, after downloads with headers, must not
// see anything of those (a reused libcurl handle read freed memory here): it fails alone, the
// next download is served, and downloads between good answers keep their connection.
TEST_F(ResourceManagerConcurrencyTest, AFoldedFirstHeaderLineAfterADownloadFailsThatDownloadAlone) {
  TestHttpsServer server;
  server.setResponse("/a", octets("first"));
  server.setResponse("/b", octets("second"));
  TestResponse folded;
  folded.raw = "HTTP/1.1 200 OK\r\n : 5\r\n\r\nhello";
  server.setResponse("/folded", folded);
  server.setResponse("/c", octets("after"));
  RecordingRequester requester;
  std::size_t expected = 0;
  for (const char* path : {"/a", "/b", "/folded", "/c"}) {
    manager().request(server.url(path), ++expected, &requester, 2);
    ASSERT_TRUE(requester.waitFor(expected)) << path;
  }
  const auto events = requester.events();
  EXPECT_EQ(events[0].text(), "first");
  EXPECT_EQ(events[1].text(), "second");
  EXPECT_EQ(events[2].kind, Kind::Failure);
  EXPECT_EQ(events[2].code, 3002);
  EXPECT_NE(events[2].underlyingCode, 0);
  EXPECT_EQ(events[3].kind, Kind::Data);
  EXPECT_EQ(events[3].text(), "after");
  // "/a" and "/b" on one connection; the folded answer closed it, "/c" opened another.
  EXPECT_EQ(server.acceptedConnections(), 2);
}

}  // namespace
}  // namespace zentavio::universal_sdk
