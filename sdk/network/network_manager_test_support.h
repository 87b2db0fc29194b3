#pragma once

// The network manager's test harness: a test HTTPS server, a record of what callables
// received, and requests built against it.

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
#include "sdk/network/network_manager.h"
#include "sdk/network/test_https_server_test_support.h"
#include "sdk/network/tls_trust.h"

namespace zentavio::common_code::network_manager_test {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::SilentListener;
using testing::TestCertificates;
using testing::TestHttpsServer;
using testing::TestResponse;

inline constexpr auto kWait = 25s;  // for answers that should come soon, even on a loaded machine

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
inline std::shared_ptr<NetworkRequest> request(
    const std::string& url, int32_t method = 0, std::shared_ptr<HeaderMap> headers = nullptr,
    std::shared_ptr<std::vector<BodyPart>> parts = nullptr) {
  auto made = std::make_shared<NetworkRequest>(
      url, method, headers ? std::move(headers) : std::make_shared<HeaderMap>(), std::move(parts));
  made->setConnectTimeout(20);
  return made;
}

inline std::shared_ptr<NetworkRequest> getRequest(const std::string& url) { return request(url); }

}  // namespace zentavio::common_code::network_manager_test
