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

}  // namespace
}  // namespace zentavio::common_code
