#include "sdk/network/network_manager.h"

#include <gtest/gtest.h>

#include "sdk/network/network_manager_test_support.h"

namespace zentavio::common_code {
namespace {

using namespace network_manager_test;

// Sessions created and removed on two threads while a third cancels connections; the manager
// is destroyed with connections still running. Runs under ThreadSanitizer too.
TEST(NetworkManagerConcurrencyTest, SessionsAndConnectionsFromSeveralThreads) {
  TestHttpsServer server;  // plain HTTP: the race lies in the manager, not in TLS
  TestResponse trickle{200, "Content-Type: text/html\r\n", std::string(100, 'x')};
  trickle.trickleInterval = 50ms;
  server.setResponse("/trickle", trickle);
  server.setResponse("/fast", {200, "Content-Type: text/html\r\n", "fast"});
  Outcomes outcomes;
  std::atomic<int> afterDestruction{0};
  std::atomic<bool> destroyed{false};
  {
    NetworkManager manager;
    std::atomic<bool> stop{false};
    std::vector<std::thread> sessionThreads;
    for (int t = 0; t < 2; ++t) {
      sessionThreads.emplace_back([&] {
        while (!stop.load()) {
          const auto session = manager.createSession();
          session->enqueue(getRequest(server.url("/fast")), outcomes.sessionResponse("session"),
                           outcomes.error("session error"));
          std::this_thread::sleep_for(2ms);
          manager.removeSession(session);
        }
      });
    }
    std::thread cancelling([&] {
      for (int i = 0; i < 20; ++i) {
        const auto connection = manager.createConnection(
            getRequest(server.url(i % 2 == 0 ? "/trickle" : "/fast")),
            [&](const HTTPResponse&) {
              if (destroyed.load()) ++afterDestruction;
            },
            [&](const NetworkError&) {
              if (destroyed.load()) ++afterDestruction;
            });
        std::this_thread::sleep_for(5ms);
        if (const auto strong = connection.lock()) strong->cancel();
      }
    });
    cancelling.join();
    stop.store(true);
    for (std::thread& thread : sessionThreads) thread.join();
    manager.createConnection(getRequest(server.url("/trickle")), nullptr, nullptr);
  }
  destroyed.store(true);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(afterDestruction.load(), 0);
}

// An answer whose first header line is folded, after an answer with headers: a transfer must
// not see anything of the one before (a reused libcurl handle read freed memory here). The
// session fails that request alone, goes on, and keeps its connection between good answers.
TEST(NetworkManagerConcurrencyTest, AFoldedFirstHeaderLineAfterAnAnswerFailsThatRequestAlone) {
  TestHttpsServer server;
  server.setResponse("/a", {200, "Content-Type: text/html\r\nX-Before: one\r\n", "first"});
  server.setResponse("/b", {200, "Content-Type: text/html\r\nX-Before: two\r\n", "second"});
  TestResponse folded;
  folded.raw = "HTTP/1.1 200 OK\r\n : 5\r\n\r\nhello";
  server.setResponse("/folded", folded);
  server.setResponse("/c", {200, "Content-Type: text/html\r\n", "after"});
  Outcomes outcomes;
  NetworkManager manager;
  const auto session = manager.createSession();
  for (const char* path : {"/a", "/b", "/folded", "/c"}) {
    session->enqueue(getRequest(server.url(path)), outcomes.sessionResponse(path),
                     outcomes.error(std::string(path) + " failed"));
  }
  ASSERT_TRUE(outcomes.waitFor(4));
  manager.removeSession(session);
  EXPECT_EQ(outcomes.labels(),
            (std::vector<std::string>{"/a", "/b", "/folded failed", "/c"}));
  ASSERT_EQ(outcomes.failures().size(), 1u);
  EXPECT_EQ(outcomes.failures()[0].code, NetworkError::kRequestFailed);
  EXPECT_NE(outcomes.failures()[0].underlyingCode, 0);
  const auto responses = outcomes.responses();
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[2].statusCode, 200);
  // "/a" and "/b" on one connection; the folded answer closed it, "/c" opened another.
  EXPECT_EQ(server.acceptedConnections(), 2);
}

}  // namespace
}  // namespace zentavio::common_code
