#include "sdk/network/test_https_server_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace zentavio::common_code::testing {

namespace {

using Clock = std::chrono::steady_clock;
// Bounds each single wait on a socket, and so roughly how long a thread takes to notice that it
// has to stop.
constexpr std::chrono::milliseconds kPollInterval{20};
constexpr std::size_t kMaxRequestHead = 1 << 20;

// Prints OpenSSL's queued errors first, since the exception carries just the text given here. It
// does not return, so callers go on without checking again.
void fail(const std::string& what) {
  ERR_print_errors_fp(stderr);
  throw std::runtime_error("test server: " + what);
}

EVP_PKEY* makeKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) fail("cannot make a key");
  return key;
}

// The value uses OpenSSL's configuration syntax, and "hash" or "keyid" are worked out from the
// certificates in the context. X509_add_ext stores a copy, so the extension made here is freed
// afterwards.
void addExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
  if (extension == nullptr || !X509_add_ext(certificate, extension, -1)) {
    fail("cannot add a certificate extension");
  }
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `commonName`, signed by the issuer (itself when null). An
// authority gets the CA constraint, a server certificate its alternative names.
X509* makeCertificate(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                      const char* alternativeNames) {
  static long serial = 1;
  X509* certificate = X509_new();
  if (certificate == nullptr) fail("cannot make a certificate");
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
  // Valid from an hour ago, which tolerates small clock differences, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  // Must come before the extensions: the subject key identifier "hash" is computed from this
  // public key.
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("network layer tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(certificate, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : certificate, certificate, nullptr, nullptr,
                 0);
  addExtension(certificate, &context, NID_subject_key_identifier, "hash");
  // Null alternative names are what marks an authority here; the issuer plays no part in this
  // choice.
  if (alternativeNames == nullptr) {
    addExtension(certificate, &context, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, &context, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copies the issuer's subject key identifier, so the issuer must already have one; authorities
    // get theirs a few lines above. With "always", a missing identifier is an error instead of
    // being left out.
    addExtension(certificate, &context, NID_authority_key_identifier, "keyid:always");
    addExtension(certificate, &context, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, &context, NID_key_usage, "critical,digitalSignature");
    addExtension(certificate, &context, NID_ext_key_usage, "serverAuth");
    addExtension(certificate, &context, NID_subject_alt_name, alternativeNames);
  }
  // Signing comes last because the signature covers all the fields and extensions set before it.
  if (X509_sign(certificate, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
    fail("cannot sign a certificate");
  }
  return certificate;
}

// Makes blocking reads and writes return with EAGAIN after one poll interval. The 20 ms become
// 20000 in tv_usec; an interval of a second or more would have to fill tv_sec as well.
void setTimeouts(int socket) {
  timeval interval{};
  interval.tv_usec = static_cast<suseconds_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(kPollInterval).count());
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &interval, sizeof interval);
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &interval, sizeof interval);
}

// A socket listening on 127.0.0.1 at an ephemeral port.
int listenOnLoopback(int& port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) fail("cannot make a socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    fail("cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return listener;
}

// Waits up to one poll interval for a connection; -1 when none came.
int acceptWithin(int listener) {
  pollfd entry{listener, POLLIN, 0};
  // A timeout gives 0 and an error gives -1; both are reported as no connection, and the callers'
  // loops check their stop flag and try again.
  if (poll(&entry, 1, static_cast<int>(kPollInterval.count())) <= 0) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Works on ASCII letters alone, so the comparison of header names does not depend on the current
// locale.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of header `name` (any case) among raw lines, or empty.
std::string findHeader(const std::vector<std::string>& lines, const std::string& name) {
  for (const std::string& line : lines) {
    const std::size_t colon = line.find(':');
    // Compares the length of the name first, which also drops lines without a colon, as npos
    // equals no real length. For "Content-Length: 12" the colon is at 14, the length of the name,
    // and the value starts at 16 after the space. The first matching line wins.
    if (colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < colon && same; ++i)
      same = lowerAscii(line[i]) == lowerAscii(name[i]);
    if (!same) continue;
    std::size_t begin = colon + 1;
    while (begin < line.size() && line[begin] == ' ') ++begin;
    return line.substr(begin);
  }
  return {};
}

// A final CRLF adds no empty line: "a\r\nb\r\n" gives "a" and "b", because begin then equals the
// size. When the last line has no CRLF, begin moves past the end and the loop stops too.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find("\r\n", begin);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 2;
  }
  return lines;
}

}  // namespace

// Owns one reference to each member. Both free functions accept null, so a pair that is only half
// filled when makeCertificate throws is still released.
struct TestCertificates::Pair {
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  ~Pair() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
};

TestCertificates::TestCertificates(const std::string& caFilePath) : caFilePath_(caFilePath) {
  constexpr const char* kServerNames = "DNS:cloud.zentavio.test,DNS:res.zentavio.test,IP:127.0.0.1";
  Pair authority;
  authority.key = makeKey();
  authority.certificate =
      makeCertificate("network test authority", authority.key, nullptr, nullptr, nullptr);
  Pair untrustedAuthority;
  untrustedAuthority.key = makeKey();
  untrustedAuthority.certificate = makeCertificate(
      "untrusted test authority", untrustedAuthority.key, nullptr, nullptr, nullptr);
  trusted_ = std::make_unique<Pair>();
  trusted_->key = makeKey();
  trusted_->certificate = makeCertificate("cloud.zentavio.test", trusted_->key,
                                          authority.certificate, authority.key, kServerNames);
  untrustedIssuer_ = std::make_unique<Pair>();
  untrustedIssuer_->key = makeKey();
  untrustedIssuer_->certificate =
      makeCertificate("cloud.zentavio.test", untrustedIssuer_->key, untrustedAuthority.certificate,
                      untrustedAuthority.key, kServerNames);
  otherName_ = std::make_unique<Pair>();
  otherName_->key = makeKey();
  otherName_->certificate =
      makeCertificate("other.zentavio.test", otherName_->key, authority.certificate, authority.key,
                      "DNS:other.zentavio.test");

  std::FILE* file = std::fopen(caFilePath.c_str(), "wb");
  if (file == nullptr) fail("cannot write " + caFilePath);
  const bool written = PEM_write_X509(file, authority.certificate) == 1;
  std::fclose(file);
  if (!written) fail("cannot write " + caFilePath);
}

// Defined here because destroying the unique_ptr members needs the complete Pair type.
TestCertificates::~TestCertificates() = default;

// One accepted socket, plain or TLS. read answers > 0 for bytes, 0 when the peer is gone or
// failed, -1 when nothing came within the poll interval.
struct TestHttpsServer::Connection {
  int socket = -1;
  SSL* ssl = nullptr;

  ~Connection() {
    // SSL_set_fd does not hand over ownership of the socket, so SSL_free leaves it open and it is
    // closed separately, after the TLS state that refers to it.
    if (ssl != nullptr) SSL_free(ssl);
    if (socket >= 0) ::close(socket);
  }

  int read(char* buffer, int size) {
    if (ssl == nullptr) {
      const ssize_t received = recv(socket, buffer, static_cast<std::size_t>(size), 0);
      if (received > 0) return static_cast<int>(received);
      if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -1;
      return 0;
    }
    // SSL_get_error also looks at this thread's error queue, so an old entry could turn a mere
    // timeout into a failure. The queue is emptied before each TLS call for that reason.
    ERR_clear_error();
    const int received = SSL_read(ssl, buffer, size);
    if (received > 0) return received;
    const int error = SSL_get_error(ssl, received);
    // With the socket timeouts set, a quiet peer shows up as one of the two WANT codes, which
    // means try again. Everything else, including an orderly TLS close, counts as gone.
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? -1 : 0;
  }

  // -1: try again; 0: failed; otherwise bytes written.
  int writeSome(const char* data, int size) {
    if (ssl == nullptr) {
      // MSG_NOSIGNAL makes a vanished peer an EPIPE error, answered with 0, instead of a SIGPIPE.
      const ssize_t sent = send(socket, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
      if (sent > 0) return static_cast<int>(sent);
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -1;
      return 0;
    }
    ERR_clear_error();
    // After -1 the caller must offer the same bytes again, as OpenSSL may already have taken them
    // into a record; the callers do so by advancing their offset only on a positive result.
    const int sent = SSL_write(ssl, data, size);
    if (sent > 0) return sent;
    const int error = SSL_get_error(ssl, sent);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? -1 : 0;
  }
};

TestHttpsServer::TestHttpsServer() { start(); }

TestHttpsServer::TestHttpsServer(const TestCertificates::Pair& certificate) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) fail("cannot make a TLS context");
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // Allows a repeated SSL_write to pass the same data at another address.
  SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate(context, certificate.certificate) != 1 ||
      SSL_CTX_use_PrivateKey(context, certificate.key) != 1) {
    // A destructor does not run for an object whose constructor throws, so the context is freed by
    // hand before fail.
    SSL_CTX_free(context);
    fail("cannot load the server certificate");
  }
  sslContext_ = context;
  start();
}

TestHttpsServer::~TestHttpsServer() {
  stop();
  if (sslContext_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(sslContext_));
}

// The listener and the deadline are set before the thread starts, because acceptLoop reads both
// straight away.
void TestHttpsServer::start() {
  signal(SIGPIPE, SIG_IGN);  // a peer that went away must not end the test process
  listener_ = listenOnLoopback(port_);
  deadline_ = Clock::now() + kHardLimit;
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

std::string TestHttpsServer::url(const std::string& path) const {
  return std::string(sslContext_ != nullptr ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_) + path;
}

void TestHttpsServer::setResponse(const std::string& path, TestResponse response) {
  std::lock_guard lock(mutex_);
  responses_[path] = std::move(response);
}

// Responders are tried in the order they were added and the first matching prefix wins: with "/a"
// added before "/a/b", a request for "/a/b/c" goes to "/a".
void TestHttpsServer::setResponder(const std::string& prefix, Responder responder) {
  std::lock_guard lock(mutex_);
  responders_.emplace_back(prefix, std::move(responder));
}

// Nothing in this code clears released_ again, so held responses asked for later go out at once.
void TestHttpsServer::releaseHeld() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

std::vector<RecordedRequest> TestHttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool TestHttpsServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

int TestHttpsServer::acceptedConnections() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

// Takes mutex_ itself, so it must be called without holding it.
bool TestHttpsServer::shouldStop() const {
  std::lock_guard lock(mutex_);
  return stopping_ || Clock::now() >= deadline_;
}

// The accept thread is joined first: after that nothing adds to connectionThreads_, so it can be
// walked without the lock, and nobody polls the listener, so it can be closed. A repeated call
// finds nothing left to join or close.
void TestHttpsServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (acceptThread_.joinable()) acceptThread_.join();
  for (std::thread& thread : connectionThreads_) {
    if (thread.joinable()) thread.join();
  }
  connectionThreads_.clear();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

void TestHttpsServer::acceptLoop() {
  while (!shouldStop()) {
    const int socket = acceptWithin(listener_);
    if (socket < 0) continue;
    setTimeouts(socket);
    std::lock_guard lock(mutex_);
    ++accepted_;
    // The lock is still held here, so the new thread waits at its first shouldStop until this turn
    // of the loop ends. Threads that have finished stay in the list until stop joins them.
    connectionThreads_.emplace_back([this, socket] { serve(socket); });
  }
}

void TestHttpsServer::serve(int socket) {
  Connection connection;
  connection.socket = socket;
  if (sslContext_ != nullptr) {
    connection.ssl = SSL_new(static_cast<SSL_CTX*>(sslContext_));
    if (connection.ssl == nullptr) return;
    SSL_set_fd(connection.ssl, socket);
    // SSL_accept gives up after a quiet poll interval and is simply called again, so a client that
    // stalls in the handshake cannot hold up stop.
    for (;;) {
      if (shouldStop()) return;
      ERR_clear_error();
      const int result = SSL_accept(connection.ssl);
      if (result == 1) break;
      const int error = SSL_get_error(connection.ssl, result);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return;
    }
  }

  std::string buffer;
  char chunk[16384];
  // Reads until `buffer` holds at least `size` bytes; false when the peer went or the server
  // stops.
  const auto fill = [&](const auto& complete) {
    // The condition is tested before reading, so bytes left over from the previous request are
    // used first. A read result of -1 adds nothing and leads to another turn, with another look at
    // the stop flag.
    while (!complete()) {
      if (shouldStop()) return false;
      const int received = connection.read(chunk, sizeof chunk);
      if (received == 0) return false;
      if (received > 0) buffer.append(chunk, static_cast<std::size_t>(received));
    }
    return true;
  };
  while (!shouldStop()) {
    std::size_t headEnd = std::string::npos;
    // The search also ends once the buffer exceeds kMaxRequestHead; headEnd is then still npos and
    // the connection is dropped.
    if (!fill([&] {
          headEnd = buffer.find("\r\n\r\n");
          return headEnd != std::string::npos || buffer.size() > kMaxRequestHead;
        }) ||
        headEnd == std::string::npos) {
      return;
    }
    std::vector<std::string> lines = splitLines(buffer.substr(0, headEnd));
    if (lines.empty()) return;
    RecordedRequest request;
    const std::string requestLine = lines.front();
    lines.erase(lines.begin());
    const std::size_t firstSpace = requestLine.find(' ');
    const std::size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, which gives the method "GET" and the
    // six characters "/a?x=1" as target. A line with fewer than two spaces ends the connection.
    if (firstSpace == std::string::npos || secondSpace == std::string::npos) return;
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    request.headerLines = lines;
    // A missing header gives an empty string, which strtoull turns into 0, so the request is taken
    // to have no body.
    const std::size_t bodyLength = static_cast<std::size_t>(
        std::strtoull(findHeader(lines, "Content-Length").c_str(), nullptr, 10));
    // A client that sends this header may hold its body back until the interim reply arrives, so
    // the reply has to go out before the body is awaited.
    if (findHeader(lines, "Expect") == "100-continue") {
      const std::string proceed = "HTTP/1.1 100 Continue\r\n\r\n";
      int written = 0;
      while (written < static_cast<int>(proceed.size())) {
        if (shouldStop()) return;
        const int sent = connection.writeSome(proceed.data() + written,
                                              static_cast<int>(proceed.size()) - written);
        if (sent == 0) return;
        if (sent > 0) written += sent;
      }
    }
    // Skips the four characters of the blank line that ends the head.
    const std::size_t bodyBegin = headEnd + 4;
    if (!fill([&] { return buffer.size() >= bodyBegin + bodyLength; })) return;
    request.body = buffer.substr(bodyBegin, bodyLength);
    // Removes just this request; anything the client has already sent after it stays for the next
    // turn.
    buffer.erase(0, bodyBegin + bodyLength);
    {
      std::lock_guard lock(mutex_);
      // Recorded before answering, so waitForRequests can see a request whose response is still
      // held.
      requests_.push_back(request);
    }
    changed_.notify_all();
    if (!answer(connection, request)) return;
    if (findHeader(request.headerLines, "Connection") == "close") return;
  }
}

// Returns whether the connection may carry another request. A response stored for the exact path
// comes before any responder, and with neither the answer is an empty 404. The query is left out
// of the match: "/a?x=1" looks up "/a".
bool TestHttpsServer::answer(Connection& connection, const RecordedRequest& request) {
  TestResponse response;
  response.status = 404;
  Responder responder;
  const std::string path = request.target.substr(0, request.target.find('?'));
  {
    std::lock_guard lock(mutex_);
    if (responses_.find(path) == responses_.end()) {
      for (const auto& [prefix, candidate] : responders_) {
        if (path.compare(0, prefix.size(), prefix) == 0) {
          responder = candidate;
          break;
        }
      }
    }
  }
  // Called on a copy and without the lock, so a responder may itself use the server, for example
  // setResponse or releaseHeld, and a slow one does not block other connections.
  if (responder) response = responder(request);
  {
    std::unique_lock lock(mutex_);
    // Looked up again because the lock was released in between; a response stored for this path by
    // now, perhaps by the responder, replaces the responder's result.
    const auto found = responses_.find(path);
    if (found != responses_.end()) response = found->second;
    if (response.held) {
      changed_.wait_until(lock, deadline_, [this] { return released_ || stopping_; });
      // Ends the connection without an answer when the server stops or the deadline passes before
      // the release.
      if (stopping_ || !released_) return false;
    }
  }
  const auto write = [&](const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
      if (shouldStop()) return false;
      const int sent = connection.writeSome(data + written, static_cast<int>(size - written));
      if (sent == 0) return false;
      if (sent > 0) written += static_cast<std::size_t>(sent);
    }
    return true;
  };
  // Sleeps, waking early when the server stops; false then.
  const auto pause = [&](std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    const auto until = std::min(Clock::now() + duration, deadline_);
    // wait_until returns the value of the predicate, so true means the server is stopping. Its end
    // time is capped at the deadline, which is why the clock is checked too.
    return !changed_.wait_until(lock, until, [this] { return stopping_; }) &&
           Clock::now() < deadline_;
  };

  // Sent byte for byte without a status line or headers of its own, then the connection closes,
  // which lets a test send malformed or cut-off replies.
  if (!response.raw.empty()) {
    write(response.raw.data(), response.raw.size());
    return false;
  }
  // The extra headers are inserted as they are, so each of them must bring its own CRLF.
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     reasonPhrase(response.status) + "\r\n" + response.headers;
  // Repeats the body, or a block of filler when it is empty, until a write fails because the
  // client left or the server is stopping. No Content-Length is added here.
  if (response.endless) {
    head += "Connection: close\r\n\r\n";
    if (!write(head.data(), head.size())) return false;
    const std::string piece = response.body.empty() ? std::string(16384, 'x') : response.body;
    while (write(piece.data(), piece.size())) {
    }
    return false;
  }
  // A length given by the test is kept even if it differs from the body's size; otherwise the real
  // size is added, so the client knows where the body ends on a kept connection.
  if (findHeader(splitLines(response.headers), "Content-Length").empty()) {
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  head += "\r\n";
  if (!write(head.data(), head.size())) return false;
  if (response.delayBeforeBody.count() > 0 && !pause(response.delayBeforeBody)) return false;
  if (response.trickleInterval.count() > 0) {
    for (std::size_t i = 0; i < response.body.size(); ++i) {
      if (!write(response.body.data() + i, 1)) return false;
      // Pauses between bytes but not after the last: a body of 5 bytes at 100 ms takes 4 pauses,
      // about 400 ms.
      if (i + 1 < response.body.size() && !pause(response.trickleInterval)) return false;
    }
    return true;
  }
  return write(response.body.data(), response.body.size());
}

SilentListener::SilentListener() {
  listener_ = listenOnLoopback(port_);
  deadline_ = Clock::now() + TestHttpsServer::kHardLimit;
  // Accepted sockets are kept open but not read or written, so a client connects and then waits
  // for a reply. They are closed when the thread ends, on destruction or at the deadline.
  acceptThread_ = std::thread([this] {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_ || Clock::now() >= deadline_) break;
      }
      const int socket = acceptWithin(listener_);
      if (socket < 0) continue;
      std::lock_guard lock(mutex_);
      ++accepted_;
      sockets_.push_back(socket);
    }
    std::lock_guard lock(mutex_);
    for (const int socket : sockets_) ::close(socket);
    sockets_.clear();
  });
}

SilentListener::~SilentListener() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The thread sees the flag after at most about one poll interval; the listener is closed only
  // after the join, since the thread still polls it until then.
  acceptThread_.join();
  ::close(listener_);
}

int SilentListener::acceptedConnections() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

// Gets a free port from the kernel and gives it up at once, so connecting to it is refused as long
// as nothing else takes the port.
int closedPort() {
  int port = 0;
  const int listener = listenOnLoopback(port);
  ::close(listener);
  return port;
}

}  // namespace zentavio::common_code::testing
