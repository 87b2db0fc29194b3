#include "sdk/network/network_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/file_system.h"
#include "sdk/network/test_https_server_test_support.h"
#include "sdk/network/tls_trust.h"

namespace zentavio::common_code {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::SilentListener;
using testing::TestCertificates;
using testing::TestHttpsServer;
using testing::TestResponse;

constexpr auto kWait = 25s;  // for answers that should come soon, even on a loaded machine

// What the callables of one test received, in order; callables may run on any thread.
class Outcomes {
 public:
  struct Failure {
    int code = 0;
    std::string domain;
    std::string message;
    int underlyingCode = 0;
    std::string underlyingDomain;
    std::string underlyingMessage;
  };

  NetworkSession::ResponseCallable sessionResponse(std::string label) {
    return [this, label](NetworkSession*, const HTTPResponse& response) {
      record(label, &response, nullptr);
    };
  }
  NetworkConnection::ResponseCallable connectionResponse(std::string label) {
    return [this, label](const HTTPResponse& response) { record(label, &response, nullptr); };
  }
  std::function<void(const NetworkError&)> error(std::string label) {
    return [this, label](const NetworkError& error) { record(label, nullptr, &error); };
  }

  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return labels_.size() >= count; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return labels_.size();
  }
  std::vector<std::string> labels() {
    std::lock_guard lock(mutex_);
    return labels_;
  }
  std::vector<HTTPResponse> responses() {
    std::lock_guard lock(mutex_);
    return responses_;
  }
  std::vector<Failure> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  void record(const std::string& label, const HTTPResponse* response, const NetworkError* error) {
    std::lock_guard lock(mutex_);
    labels_.push_back(label);
    if (response != nullptr) responses_.push_back(*response);
    if (error != nullptr) {
      Failure failure;
      failure.code = error->getCode();
      failure.domain = error->getDomain();
      failure.message = error->getMessage();
      if (const sdk::Error* underlying = error->getUnderlyingError()) {
        failure.underlyingCode = underlying->getCode();
        failure.underlyingDomain = underlying->getDomain();
        failure.underlyingMessage = underlying->getMessage();
      }
      failures_.push_back(failure);
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> labels_;
  std::vector<HTTPResponse> responses_;
  std::vector<Failure> failures_;
};

// A request whose connection and TLS handshake may take their time on a loaded machine; the
// time-out test uses the default of 2 s.
std::shared_ptr<NetworkRequest> request(const std::string& url, int32_t method = 0,
                                        std::shared_ptr<HeaderMap> headers = nullptr,
                                        std::shared_ptr<std::vector<BodyPart>> parts = nullptr) {
  auto made = std::make_shared<NetworkRequest>(
      url, method, headers ? std::move(headers) : std::make_shared<HeaderMap>(), std::move(parts));
  made->setConnectTimeout(20);
  return made;
}

std::shared_ptr<NetworkRequest> getRequest(const std::string& url) { return request(url); }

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
