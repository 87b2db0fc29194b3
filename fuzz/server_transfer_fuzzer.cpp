// What a server does to a transfer: a local server answers each request with the input's bytes
// (in pieces, the connection then closed, with or without a half-close first), through a network
// session or the resource manager, with small transfer limits. Every request must end, once; a
// success needs the end of a header section, holds no more than the body bound, and a multipart
// body keeps its part limit.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "sdk/network/http_response.h"
#include "sdk/network/network_manager.h"
#include "sdk/network/resource_manager.h"
#include "sdk/network/resource_manager_worker.h"

using namespace zentavio;

namespace {

constexpr int64_t kMaxBodyBytes = 64 * 1024;
constexpr auto kAnswerWithin = std::chrono::seconds(20);

common_code::TransferLimits limits() {
  common_code::TransferLimits limits;
  limits.maxBodyBytes = kMaxBodyBytes;
  limits.lowSpeedBytesPerSecond = 1;
  limits.lowSpeedSeconds = 2;
  limits.smallResourceBytes = kMaxBodyBytes;
  limits.smallResourceSeconds = 3;
  return limits;
}

// A loopback listener that answers one connection at a time with the bytes it was given.
class ScriptedServer {
 public:
  ScriptedServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    port_ = ntohs(address.sin_port);
  }

  int port() const { return port_; }

  // Serves every connection of one request with `answer`: reads the request head, sends the
  // pieces, then closes the connection (or only its sending side).
  void serve(const std::vector<std::string>& pieces, bool halfClose,
             const std::atomic<bool>& done) {
    while (!done) {
      timeval wait{0, 10000};
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(listener_, &readable);
      if (::select(listener_ + 1, &readable, nullptr, nullptr, &wait) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      timeval receiveWait{2, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &receiveWait, sizeof receiveWait);
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t received = ::recv(connection, buffer, sizeof buffer, 0);
        if (received <= 0) break;
        head.append(buffer, static_cast<std::size_t>(received));
      }
      for (const std::string& piece : pieces) {
        if (::send(connection, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
      }
      // A half-close ends the answer before the connection goes.
      if (halfClose) ::shutdown(connection, SHUT_WR);
      ::close(connection);
    }
  }

 private:
  int listener_ = -1;
  int port_ = 0;
};

class Worker : public sdk::ResourceManagerWorker {
 public:
  std::string cacheDirectory() override { return {}; }  // bytes only: no cache files
  void willShutDown() override {}
};

struct Outcome {
  bool failed = false;
  int status = 0;
  std::size_t bodyBytes = 0;
  std::size_t parts = 0;
};

class OneOutcome : public universal_sdk::ResourceManagerCallbackInterface {
 public:
  void set(Outcome outcome) {
    std::lock_guard lock(mutex_);
    ++answers_;
    outcome_ = outcome;
    changed_.notify_all();
  }
  std::optional<Outcome> wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kAnswerWithin, [&] { return answers_ > 0; })) return std::nullopt;
    return outcome_;
  }
  int answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

  void didLoadData(uint64_t, std::shared_ptr<std::vector<char>> bytes, int64_t) override {
    set({false, 200, bytes ? bytes->size() : 0, 0});
  }
  void didLoadFile(uint64_t, const std::string&, int64_t) override { set({false, 200, 0, 0}); }
  void didFailLoading(uint64_t, const sdk::Error&) override { set({true, 0, 0, 0}); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int answers_ = 0;
  Outcome outcome_;
};

bool holdsHeaderEnd(const std::string& answer) {
  return answer.find("\n\n") != std::string::npos || answer.find("\n\r\n") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Made once and never destroyed: their threads run until the process ends.
  static auto* network = new common_code::NetworkManager;
  static auto* server = new ScriptedServer;
  static auto* resources = new universal_sdk::ResourceManager(
      new Worker, {}, universal_sdk::ResourceManagerLimits{limits(), 16 * 1024, 32 * 1024});
  static auto* session = new std::shared_ptr<common_code::NetworkSession>(network->createSession());
  static uint64_t nextTag = 0;

  velmar::fuzz::FuzzInput input(data, size);
  const uint8_t control = input.takeByte();
  const bool throughResources = (control & 1) != 0;
  const bool halfClose = (control & 2) != 0;
  const std::size_t pieceSize = 1 + input.takeByte() * 16u;
  const std::string answer(reinterpret_cast<const char*>(input.rest()), input.restSize());
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < answer.size(); at += pieceSize) {
    pieces.push_back(answer.substr(at, pieceSize));
  }

  std::atomic<bool> done{false};
  std::thread serving([&] { server->serve(pieces, halfClose, done); });
  // A fresh path each time: the resource manager blocks a failed address for 5 seconds.
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server->port()) + "/r" + std::to_string(++nextTag);
  OneOutcome outcome;
  if (throughResources) {
    resources->request(url, nextTag, &outcome, 2);
  } else {
    auto request = std::make_shared<common_code::NetworkRequest>(url, 0, nullptr, nullptr);
    request->setLimits(limits());
    (*session)->enqueue(
        request,
        [&outcome](common_code::NetworkSession*, const common_code::HTTPResponse& response) {
          Outcome seen;
          seen.status = response.statusCode;
          if (const auto* multipart = dynamic_cast<const common_code::MultipartFormResponseBody*>(
                  response.body.get())) {
            seen.parts = multipart->parts.size();
          }
          outcome.set(seen);
        },
        [&outcome](const common_code::NetworkError&) {
          outcome.set({true, 0, 0, 0});
        });
  }
  const std::optional<Outcome> seen = outcome.wait();
  done = true;
  serving.join();
  if (!seen) __builtin_trap();  // the transfer never ended
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (outcome.answers() != 1) __builtin_trap();
  if (!seen->failed) {
    if (!holdsHeaderEnd(answer)) __builtin_trap();  // a head cut short passed as an answer
    if (seen->bodyBytes > static_cast<std::size_t>(kMaxBodyBytes)) __builtin_trap();
    if (seen->parts > common_code::MultipartFormResponseBody::kMaxParts) __builtin_trap();
  }
  return 0;
}
