#pragma once

// An HTTP/1.1 server for tests of the network layer and its users, inside the test process:
// it listens on 127.0.0.1 only, on an ephemeral port, plain or with TLS, and answers from a
// table the test fills. Its certificates are made in memory with OpenSSL when the test
// creates them: a test certificate authority (written to a file for the network layer's trust
// setting), a server certificate for "cloud.zentavio.test", "res.zentavio.test" and 127.0.0.1,
// one from a second, untrusted authority, and one that names only "other.zentavio.test". Every
// server stops at its destruction and after kHardLimit, so a broken test cannot hang.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zentavio::common_code::testing {

// One answer of the table.
struct TestResponse {
  int status = 200;
  // Raw header lines, each ending in "\r\n" (e.g. "Content-Type: text/html\r\n"). A
  // "Content-Length" for the body is added unless these lines give one.
  std::string headers;
  std::string body;
  // Wait before the body is sent (the status line and headers go first).
  std::chrono::milliseconds delayBeforeBody{0};
  // When above 0, the body is sent one byte per interval.
  std::chrono::milliseconds trickleInterval{0};
  // Held (before anything is sent) until the test calls releaseHeld.
  bool held = false;
  // After the head (without "Content-Length", with "Connection: close"), `body` (or, when
  // empty, 16 KiB of 'x') is sent again and again until the peer or the server stops.
  bool endless = false;
  // When not empty, these bytes are the whole answer, sent as they are; then the connection
  // closes (a head cut short, a garbled status line).
  std::string raw = {};
};

// What the server received.
struct RecordedRequest {
  std::string method;
  std::string target;                    // path and query
  std::vector<std::string> headerLines;  // without their CR LF
  std::string body;
};

// The test's certificates, made once per object (elliptic-curve keys, valid from an hour ago
// for a day).
class TestCertificates {
 public:
  // Writes the trusted authority's certificate (PEM) to caFilePath.
  explicit TestCertificates(const std::string& caFilePath);
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& caFilePath() const { return caFilePath_; }

  struct Pair;  // a certificate and its key, in OpenSSL's types
  const Pair& trusted() const { return *trusted_; }
  const Pair& untrustedIssuer() const { return *untrustedIssuer_; }
  const Pair& otherName() const { return *otherName_; }

 private:
  std::string caFilePath_;
  std::unique_ptr<Pair> trusted_;
  std::unique_ptr<Pair> untrustedIssuer_;
  std::unique_ptr<Pair> otherName_;
};

class TestHttpsServer {
 public:
  static constexpr std::chrono::seconds kHardLimit{30};

  // A plain HTTP server.
  TestHttpsServer();
  // A TLS server presenting `certificate` (one of TestCertificates').
  explicit TestHttpsServer(const TestCertificates::Pair& certificate);
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path) const;

  // The answer for a path (the target up to "?"); an unknown path gets a 404 without body.
  void setResponse(const std::string& path, TestResponse response);
  // Answers computed per request for the paths that begin with `prefix` and have no fixed
  // answer; called on the connection's thread, outside the server's lock.
  using Responder = std::function<TestResponse(const RecordedRequest&)>;
  void setResponder(const std::string& prefix, Responder responder);
  // Lets every held answer go, now and later.
  void releaseHeld();

  std::vector<RecordedRequest> requests() const;
  // Waits until `count` requests were received or the timeout passed; true when they were.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  int acceptedConnections() const;

  // Stops accepting, ends every connection and joins every thread.
  void stop();

 private:
  struct Connection;
  void start();
  void acceptLoop();
  void serve(int socket);
  bool answer(Connection& connection, const RecordedRequest& request);
  bool shouldStop() const;

  void* sslContext_ = nullptr;  // SSL_CTX*, null for plain HTTP
  int listener_ = -1;
  int port_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool released_ = false;
  std::map<std::string, TestResponse> responses_;
  std::vector<std::pair<std::string, Responder>> responders_;
  std::vector<RecordedRequest> requests_;
  int accepted_ = 0;
  std::vector<std::thread> connectionThreads_;
  std::thread acceptThread_;
};

// Accepts TCP connections on 127.0.0.1 and never says a word (a TLS handshake that never
// completes); stops like the server.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  int acceptedConnections() const;

 private:
  int listener_ = -1;
  int port_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  int accepted_ = 0;
  std::vector<int> sockets_;  // held open until the listener stops
  std::thread acceptThread_;
};

// A port on 127.0.0.1 that was bound and released: connecting to it is refused.
int closedPort();

}  // namespace zentavio::common_code::testing
