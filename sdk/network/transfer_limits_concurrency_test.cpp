// What a server can do to a transfer, driven through each user of the transfer layer (a
// connection, a session and the resource manager) against the in-process test server, plain
// and TLS: stalls, drips, endless and oversized bodies, a head cut short, a multipart body of
// nothing but delimiters; and the failure causes an application must be able to tell apart.

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/file_system.h"
#include "common/heap_allocation_test_support.h"
#include "sdk/network/network_manager.h"
#include "sdk/network/resource_manager.h"
#include "sdk/network/resource_manager_test_support.h"
#include "sdk/network/test_https_server_test_support.h"
#include "sdk/network/tls_trust.h"

namespace zentavio::universal_sdk {
namespace {

using namespace std::chrono_literals;
using common_code::HTTPResponse;
using common_code::NetworkConnection;
using common_code::NetworkError;
using common_code::NetworkRequest;
using common_code::NetworkSession;
using common_code::TransferLimits;
using common_code::testing::closedPort;
using common_code::testing::TestCertificates;
using common_code::testing::TestHttpsServer;
using common_code::testing::TestResponse;
using testing::RecordingRequester;
using testing::ResourceEvent;
using testing::TestResourceWorker;
using Clock = std::chrono::steady_clock;

// Expected from the resource manager for the network failures tested here, HTTP error statuses
// included; a failed local file gets the same text without the part after the dash.
constexpr const char* kOffline =
    "Failed to load requested resource - Your Internet connection appears to be offline.";
constexpr const char* kTransferDomain = "com.zentavio.network_implementation";
constexpr const char* kNetworkDomain = "com.zentavio.network";
// libcurl's results.
constexpr int kCouldNotConnect = 7;
constexpr int kWeirdServerReply = 8;
constexpr int kPartialFile = 18;
constexpr int kHttpReturnedError = 22;
constexpr int kTimedOut = 28;
constexpr int kCertificateProblem = 60;
constexpr int kFileSizeExceeded = 63;

// Small limits, so each case ends in about a second; the server would hold out for 30.
TransferLimits smallLimits() {
  TransferLimits limits;
  limits.maxBodyBytes = 256 * 1024;
  // Over the one-second window, a drip of one byte a second falls below 64, while one byte every 4
  // ms, about 250 a second, stays above it.
  limits.lowSpeedBytesPerSecond = 64;
  limits.lowSpeedSeconds = 1;
  limits.smallResourceBytes = 8 * 1024;
  limits.smallResourceSeconds = 2;
  return limits;
}
// How long a limited transfer may take to end here, sanitisers and a loaded machine included;
// an unlimited one runs into the server's own 30-second limit.
constexpr auto kEndsWithin = 12s;

enum class Layer { Connection, Session, ResourceManager };

const char* layerName(Layer layer) {
  switch (layer) {
    case Layer::Connection:
      return "Connection";
    case Layer::Session:
      return "Session";
    case Layer::ResourceManager:
      return "ResourceManager";
  }
  return "";
}

// What the layer's user was told about one transfer.
struct Outcome {
  bool failed = false;
  int status = 0;  // of a response
  int code = 0;
  std::string domain;
  std::string message;
  int underlyingCode = 0;
  std::string underlyingDomain;
  std::string underlyingMessage;
  Clock::duration took{};
};

Outcome noAnswer() {
  Outcome outcome;
  outcome.failed = true;
  // Marks that nothing arrived within the bound. The parameterised tests check for it before
  // anything else, because failed is set here too and a timeout of the test would otherwise look
  // like a reported error.
  outcome.code = -1;
  return outcome;
}

// Waits for exactly one answer of a callable.
class OneOutcome {
 public:
  void set(Outcome outcome) {
    std::lock_guard lock(mutex_);
    // The first answer stands; a later call changes nothing and wakes nobody.
    if (outcome_) return;
    outcome_ = std::move(outcome);
    changed_.notify_all();
  }
  std::optional<Outcome> wait(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate lets an answer that was set before the wait count at once and ignores spurious
    // wakeups. After a timeout the returned optional is empty.
    changed_.wait_for(lock, timeout, [&] { return outcome_.has_value(); });
    return outcome_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Outcome> outcome_;
};

Outcome fromNetworkError(const NetworkError& error) {
  Outcome outcome;
  outcome.failed = true;
  outcome.code = error.getCode();
  outcome.domain = error.getDomain();
  outcome.message = error.getMessage();
  // Without an underlying error these fields stay 0 and empty, which the tests' checks of the
  // underlying code and domain then show.
  if (const sdk::Error* underlying = error.getUnderlyingError()) {
    outcome.underlyingCode = underlying->getCode();
    outcome.underlyingDomain = underlying->getDomain();
    outcome.underlyingMessage = underlying->getMessage();
  }
  return outcome;
}

class TransferTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once per suite. The static pointers belong to TransferTest, so the
  // suites derived from it use the same two in turn, each filling them here and deleting the
  // objects at its end.
  static void SetUpTestSuite() {
    std::string pattern = ::testing::TempDir() + "transfer_limits_XXXXXX";
    // mkdtemp overwrites the six X's with the name it chose, so it needs the string's own writable
    // buffer, and pattern holds the real path afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    suiteDirectory_ = new std::string(pattern);
    certificates_ = new TestCertificates(*suiteDirectory_ + "/authority.pem");
  }
  static void TearDownTestSuite() {
    // The path is read from certificates_, so this has to precede the delete; the file goes before
    // its directory so that the directory is empty when it is removed.
    common_code::removePath(certificates_->caFilePath());
    common_code::removePath(*suiteDirectory_);
    delete certificates_;
    delete suiteDirectory_;
  }
  void SetUp() override {
    common_code::setTrustedCertificateAuthoritiesFile(certificates_->caFilePath());
    std::string pattern = ::testing::TempDir() + "transfer_files_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    worker_ = std::make_unique<TestResourceWorker>(directory_);
  }
  void TearDown() override {
    // The manager goes before the files and the directory that its loads may still be using. The
    // worker, whose raw pointer it was given, lives on until the fixture is destroyed.
    resources_.reset();
    for (const std::string& path : created_) common_code::removePath(path);
    common_code::removePath(directory_);
    // The setting is process-wide, so without this reset the test authority would stay in force
    // for whatever test runs next in the same process.
    common_code::setTrustedCertificateAuthoritiesFile("");
  }

  ResourceManager& resources(const ResourceManagerLimits& limits) {
    // The limits count only when the manager is created. Later calls return the existing one
    // whatever they pass, until resources_ is reset; fetch resets it before returning, so its next
    // call builds a manager with new limits.
    if (!resources_) resources_ = std::make_unique<ResourceManager>(worker_.get(), nullptr, limits);
    return *resources_;
  }

  // One GET of `url` through `layer`, as a user of that layer sees it.
  Outcome fetch(Layer layer, const std::string& url, const TransferLimits& limits) {
    const Clock::time_point start = Clock::now();
    if (layer == Layer::ResourceManager) {
      ResourceManagerLimits resourceLimits;
      resourceLimits.transfer = limits;
      RecordingRequester requester;
      resources(resourceLimits).request(url, 1, &requester, 4);
      if (!requester.waitFor(1, kEndsWithin)) {
        resources_.reset();  // before the requester goes
        return noAnswer();
      }
      const ResourceEvent event = requester.events()[0];
      Outcome outcome;
      outcome.failed = event.kind == ResourceEvent::Kind::Failure;
      outcome.code = event.code;
      outcome.domain = event.domain;
      outcome.message = event.message;
      outcome.underlyingCode = event.underlyingCode;
      outcome.underlyingDomain = event.underlyingDomain;
      outcome.underlyingMessage = event.underlyingMessage;
      outcome.took = Clock::now() - start;
      resources_.reset();  // before the requester goes
      return outcome;
    }
    auto request = std::make_shared<NetworkRequest>(url, 0, nullptr, nullptr);
    request->setConnectTimeout(20);
    request->setLimits(limits);
    // Shared with the callables: one that comes after the bound finds it still there.
    auto one = std::make_shared<OneOutcome>();
    const auto onError = [one](const NetworkError& error) { one->set(fromNetworkError(error)); };
    const auto onResponse = [one](const HTTPResponse& response) {
      Outcome outcome;
      // The outcome keeps failed at false whatever the HTTP status is, so a 404 through a
      // connection or a session counts as an answer and not as an error.
      outcome.status = response.statusCode;
      one->set(outcome);
    };
    std::optional<Outcome> outcome;
    const auto bound = std::chrono::duration_cast<std::chrono::seconds>(kEndsWithin);
    if (layer == Layer::Connection) {
      network_.createConnection(request, onResponse, onError);
      outcome = one->wait(bound);
    } else {
      std::shared_ptr<NetworkSession> session = network_.createSession();
      session->enqueue(
          request,
          [onResponse](NetworkSession*, const HTTPResponse& response) { onResponse(response); },
          onError);
      outcome = one->wait(bound);
      // Without an answer the transfer may still be running, so it is cancelled before the session
      // is removed.
      if (!outcome) session->cancel();
      network_.removeSession(session);
    }
    if (!outcome) return noAnswer();
    // For a session this time includes its removal above, whereas the resource manager branch
    // takes the time before its manager is reset.
    outcome->took = Clock::now() - start;
    return *outcome;
  }

  static inline std::string* suiteDirectory_ = nullptr;
  static inline TestCertificates* certificates_ = nullptr;
  common_code::NetworkManager network_;
  std::string directory_;
  std::vector<std::string> created_;
  std::unique_ptr<TestResourceWorker> worker_;
  // Outlives the manager, which TearDown destroys, whatever a test's assertions did.
  RecordingRequester requester_;
  // Declared last and therefore destroyed first, so even without the reset in TearDown it goes
  // before the requester and the worker it points to.
  std::unique_ptr<ResourceManager> resources_;
};

class TransferConcurrencyTest : public TransferTest {};

// ---------------------------------------------------------------------------------------------
// Hostile servers.

struct HostileCase {
  const char* name;
  // A function instead of a ready response, so the multipart bodies of 4 MiB are built only in the
  // tests that send them, not when the table is set up.
  TestResponse (*answer)();
  int underlyingCode;
  bool resourceLayer;  // a resource load reads no multipart body
};

TestResponse stallAfterHeaders() {
  TestResponse response;
  response.headers = "Content-Type: application/octet-stream\r\n";
  response.body = "never sent";
  // An hour outlasts the server's own 30 seconds, so the ten announced bytes do not come. The
  // low-speed rule is due after about one second, the small-resource rule after two, and both end
  // in the timeout code.
  response.delayBeforeBody = 1h;
  return response;
}
TestResponse dripOneBytePerSecond() {
  TestResponse response;
  response.headers = "Content-Type: application/octet-stream\r\n";
  // At one byte a second the whole body would take 64 seconds, but the rate is below the 64 bytes
  // a second of smallLimits, so the low-speed window ends it much earlier.
  response.body = std::string(64, 'd');
  response.trickleInterval = 1s;
  return response;
}
// Fast enough for the low-speed limit, too slow for a small resource's total bound.
TestResponse dripAboveTheLowSpeed() {
  TestResponse response;
  response.headers = "Content-Type: application/octet-stream\r\n";
  // 6000 bytes at 4 ms each need at least 24 seconds, twice what the test allows. The announced
  // 6000 is within the 8192 of a small resource, so the total bound of 2 seconds applies although
  // the speed is sufficient.
  response.body = std::string(6000, 'd');
  response.trickleInterval = 4ms;
  return response;
}
TestResponse endlessBody() {
  TestResponse response;
  response.headers = "Content-Type: application/octet-stream\r\n";
  // No length is announced, so the refusal can only come from counting the bytes as they arrive,
  // once they would pass maxBodyBytes.
  response.endless = true;
  return response;
}
TestResponse announcedTooLarge() {
  TestResponse response;
  // The server adds no length of its own because these lines give one. The figure is above both
  // the 256 KiB used here and the default 50 MiB, so the transfer is refused on the announcement;
  // otherwise it would wait for bytes that do not follow the five of the body.
  response.headers = "Content-Type: application/octet-stream\r\nContent-Length: 400000000\r\n";
  response.body = "short";
  return response;
}
TestResponse headCutAfterAHeaderLine() {
  TestResponse response;
  // Both lines are complete, but the blank line that ends a header section is missing. The guard's
  // section therefore stays open, and finish turns libcurl's success into the partial-file code.
  response.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
  return response;
}
TestResponse headCutInsideAHeaderLine() {
  TestResponse response;
  // Here the cut falls within a header's value. The status line has already opened the section,
  // and no blank line closes it, whatever becomes of the unfinished line.
  response.raw = "HTTP/1.1 200 OK\r\nContent-Type: applica";
  return response;
}
TestResponse onlyMultipartDelimiters() {
  TestResponse response;
  response.headers = "Content-Type: multipart/mixed; boundary=B\r\n";
  // The shift binds tighter than the comparison, so the loop runs up to 4 MiB. Each delimiter line
  // has 5 bytes, which makes 838,861 of them and 4,194,305 bytes, with no part content and no
  // closing delimiter.
  std::string body;
  while (body.size() < 4u << 20) body += "--B\r\n";
  response.body = std::move(body);
  return response;
}
TestResponse multipartOfLineFeeds() {
  TestResponse response;
  response.headers = "Content-Type: multipart/mixed; boundary=B\r\n";
  // One delimiter ended by a bare line feed, then 4 MiB of empty lines: a reader looking for the
  // next delimiter has to go through all of them and finds none.
  response.body = "--B\n" + std::string(4u << 20, '\n');
  return response;
}

const HostileCase kHostileCases[] = {
    {"StallAfterHeaders", stallAfterHeaders, kTimedOut, true},
    {"DripOneBytePerSecond", dripOneBytePerSecond, kTimedOut, true},
    {"DripAboveTheLowSpeed", dripAboveTheLowSpeed, kTimedOut, true},
    {"EndlessBody", endlessBody, kFileSizeExceeded, true},
    {"AnnouncedTooLarge", announcedTooLarge, kFileSizeExceeded, true},
    {"HeadCutAfterAHeaderLine", headCutAfterAHeaderLine, kPartialFile, true},
    {"HeadCutInsideAHeaderLine", headCutInsideAHeaderLine, kPartialFile, true},
    {"OnlyMultipartDelimiters", onlyMultipartDelimiters, kWeirdServerReply, false},
    {"MultipartOfLineFeeds", multipartOfLineFeeds, kWeirdServerReply, false},
};

struct HostileParam {
  HostileCase hostile;
  Layer layer;
  bool tls;
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of its parameter type; without it a failure would print the raw bytes of the struct.
void PrintTo(const HostileParam& p, std::ostream* os) {
  *os << p.hostile.name << "/" << layerName(p.layer) << (p.tls ? "/Tls" : "/Plain");
}

std::vector<HostileParam> hostileParams() {
  std::vector<HostileParam> params;
  for (const HostileCase& hostile : kHostileCases) {
    for (Layer layer : {Layer::Connection, Layer::Session, Layer::ResourceManager}) {
      // Seven of the nine cases run on three layers and the two multipart ones on two, which makes
      // 25 pairs, or 50 tests with plain and TLS.
      if (layer == Layer::ResourceManager && !hostile.resourceLayer) continue;
      for (bool tls : {false, true}) params.push_back({hostile, layer, tls});
    }
  }
  return params;
}

class TransferLimitsConcurrencyTest : public TransferTest,
                                      public ::testing::WithParamInterface<HostileParam> {};

TEST_P(TransferLimitsConcurrencyTest, EndsWithAnErrorWithinTheBound) {
  const HostileParam& p = GetParam();
  // The server can be neither copied nor moved, so the choice between its two constructors goes
  // through a pointer.
  std::unique_ptr<TestHttpsServer> server =
      p.tls ? std::make_unique<TestHttpsServer>(certificates_->trusted())
            : std::make_unique<TestHttpsServer>();
  server->setResponse("/r", p.hostile.answer());
  TransferLimits limits = smallLimits();
  // The multipart bodies are 4 MB: they must arrive whole to be read.
  if (!p.hostile.resourceLayer) limits.maxBodyBytes = 8 << 20;
  // A case about what the answer holds must not end on a pause of a loaded machine (seen under
  // ThreadSanitizer: a TLS multipart answer stalled past the one-second low-speed window).
  if (p.hostile.underlyingCode != kTimedOut) limits.lowSpeedSeconds = 10;

  const Outcome outcome = fetch(p.layer, server->url("/r"), limits);
  ASSERT_NE(outcome.code, -1) << "no answer within the bound";
  EXPECT_LT(outcome.took, kEndsWithin);
  ASSERT_TRUE(outcome.failed) << "status " << outcome.status;
  if (p.layer == Layer::ResourceManager) {
    EXPECT_EQ(outcome.code, 3002);
    EXPECT_EQ(outcome.message, kOffline);
  } else {
    EXPECT_EQ(outcome.code, NetworkError::kRequestFailed);
    EXPECT_EQ(outcome.domain, kNetworkDomain);
  }
  // The three layers wrap a failure in codes of their own, but the error beneath is expected to be
  // the same, so one value per case serves them all.
  EXPECT_EQ(outcome.underlyingCode, p.hostile.underlyingCode) << outcome.underlyingMessage;
  EXPECT_EQ(outcome.underlyingDomain, kTransferDomain);
  EXPECT_FALSE(outcome.underlyingMessage.empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, TransferLimitsConcurrencyTest,
                         ::testing::ValuesIn(hostileParams()), [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so the parts are joined with an underscore and not with the
                           // slash that PrintTo uses.
                           return std::string(info.param.hostile.name) + "_" +
                                  layerName(info.param.layer) +
                                  (info.param.tls ? "_Tls" : "_Plain");
                         });

// The SDK's own limits end an endless body too, at 50 MiB, and the memory it holds meanwhile
// stays near that (the process's live bytes are followed where the sanitizer's allocator
// knows them; a body without a length once took 516 MiB for 384).
TEST_F(TransferConcurrencyTest, TheDefaultLimitsEndAnEndlessBody) {
  ASSERT_TRUE(heap_allocation_test::installCounter());
  TestHttpsServer server;
  server.setResponse("/r", endlessBody());
  Outcome outcome;
  unsigned long long peak = 0;
  {
    heap_allocation_test::AllocationScope scope;
    // The default limits apply here, so 50 MiB have to come over the loopback interface within the
    // 12 seconds that fetch waits.
    outcome = fetch(Layer::ResourceManager, server.url("/r"), TransferLimits{});
    // Read inside the block because the scope ends with it, and after fetch has returned so that
    // the whole transfer is covered.
    peak = scope.peakBytes();
  }
  ASSERT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.code, 3002);
  EXPECT_EQ(outcome.underlyingCode, kFileSizeExceeded);
  if (heap_allocation_test::kPeakKnown) {
    EXPECT_LT(peak, 160ull << 20);  // 115 MiB measured: the body, its growth and one copy
  }
}

TEST_F(TransferConcurrencyTest, AFileLoadQueuedAfterAStalledDownloadCompletesAtOnce) {
  TestHttpsServer server;
  TestResponse held = stallAfterHeaders();
  // Not even the headers are sent now. This test does not call releaseHeld, so the download stays
  // open until the manager is reset at the end.
  held.held = true;
  server.setResponse("/stalled", held);
  const std::string path = directory_ + "/collection.zip";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the manager is asked to read it.
  std::ofstream(path, std::ios::binary) << "local bytes";
  created_.push_back(path);

  ResourceManagerLimits limits;  // the SDK's: the download would wait 30 s
  ResourceManager& manager = resources(limits);
  RecordingRequester& requester = requester_;
  manager.request(server.url("/stalled"), 1, &requester, 4);
  // The download has to have reached the server before the file load is queued; otherwise the file
  // could come first merely because the download had not started.
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  manager.request("file://" + path, 2, &requester, 2);
  // Ten seconds is well below the 30-second low-speed window of the default limits, so a file load
  // stuck behind the download would miss this wait.
  ASSERT_TRUE(requester.waitFor(1, 10s));
  const ResourceEvent event = requester.events()[0];
  EXPECT_EQ(event.tag, 2u);
  EXPECT_EQ(event.kind, ResourceEvent::Kind::Data);
  EXPECT_EQ(event.text(), "local bytes");
  resources_.reset();  // cancels the stalled download
}

TEST_F(TransferConcurrencyTest, TheCacheKeepsNoEntryAboveItsTiersLimit) {
  TestHttpsServer server;
  TestResponse medium;
  medium.headers = "Content-Type: application/octet-stream\r\n";
  medium.body = std::string(96 * 1024, 'm');  // above the memory tier, within the file tier
  TestResponse large = medium;
  large.body = std::string(200 * 1024, 'l');  // above both
  TestResponse small = medium;
  small.body = "small";
  server.setResponse("/medium", medium);
  server.setResponse("/large", large);
  server.setResponse("/small", small);

  ResourceManagerLimits limits;
  // The transfer bound of 256 KiB lets the large body of 200 KiB through, so the failure expected
  // for it below comes from the cache limits and not from the transfer.
  limits.transfer = smallLimits();
  limits.memoryCacheBytes = 64 * 1024;
  limits.fileCacheBytes = 128 * 1024;
  ResourceManager& manager = resources(limits);
  RecordingRequester& requester = requester_;
  for (const char* path : {"/small", "/medium", "/large"}) {
    // Each round waits for two more events before the next request, so before is 0, 2 and 4, the
    // tags are 1, 3 and 5, and the events stand in pairs in the order of the paths.
    const std::size_t before = requester.count();
    manager.request(server.url(path), before + 1, &requester, 2 | 4);
    ASSERT_TRUE(requester.waitFor(before + 2, kEndsWithin)) << path;
  }
  const std::vector<ResourceEvent> events = requester.events();
  // Each resource arrives as bytes; only the large one cannot be kept as a file.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].kind, ResourceEvent::Kind::Data);
  EXPECT_EQ(events[1].kind, ResourceEvent::Kind::File);
  EXPECT_EQ(events[2].bytes->size(), 96u * 1024);
  EXPECT_EQ(events[3].kind, ResourceEvent::Kind::File);
  EXPECT_EQ(events[4].bytes->size(), 200u * 1024);
  EXPECT_EQ(events[5].kind, ResourceEvent::Kind::Failure);
  EXPECT_EQ(events[5].code, 3006);

  ResourceCache& cache = manager.implementation().cache();
  EXPECT_TRUE(cache.findBytes(server.url("/small")));
  EXPECT_FALSE(cache.findBytes(server.url("/medium")));
  EXPECT_FALSE(cache.findBytes(server.url("/large")));
  EXPECT_TRUE(cache.findFile(server.url("/medium")));
  EXPECT_FALSE(cache.findFile(server.url("/large")));
  // The totals must hold as well as the limit for a single entry. Small and medium together take
  // 96 KiB and 5 bytes, which fits the file tier's 128 KiB, so neither has to make room for the
  // other.
  EXPECT_LE(cache.memoryTotal(), limits.memoryCacheBytes);
  EXPECT_LE(cache.fileTotal(), limits.fileCacheBytes);
}

// ---------------------------------------------------------------------------------------------
// Failure causes, as each layer's user sees them.

enum class Cause { Refused, Certificate, NotFound, ServerError };

struct CauseCase {
  const char* name;
  Cause cause;
  Layer layer;
  bool failed;             // false: a response with `status`
  int status;              // of the response
  int code;                // of the error
  const char* message;     // of the error
  int underlyingCode;      // libcurl's result
  // For a refused connection this is "onnect" without its first letter, so that it matches a
  // capital or a small c.
  const char* mentioning;  // a piece of the underlying message
};
void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kConnectionFailed = "Error executing network connection";
constexpr const char* kSessionFailed = "Error executing network session request";

const CauseCase kCauseCases[] = {
    {"Refused_Connection", Cause::Refused, Layer::Connection, true, 0, 1002, kConnectionFailed,
     kCouldNotConnect, "onnect"},
    {"Refused_Session", Cause::Refused, Layer::Session, true, 0, 1002, kSessionFailed,
     kCouldNotConnect, "onnect"},
    {"Refused_ResourceManager", Cause::Refused, Layer::ResourceManager, true, 0, 3002, kOffline,
     kCouldNotConnect, "onnect"},
    {"Certificate_Connection", Cause::Certificate, Layer::Connection, true, 0, 1002,
     kConnectionFailed, kCertificateProblem, "certificate"},
    {"Certificate_Session", Cause::Certificate, Layer::Session, true, 0, 1002, kSessionFailed,
     kCertificateProblem, "certificate"},
    {"Certificate_ResourceManager", Cause::Certificate, Layer::ResourceManager, true, 0, 3002,
     kOffline, kCertificateProblem, "certificate"},
    // The client layer hands HTTP error statuses over as responses.
    {"NotFound_Connection", Cause::NotFound, Layer::Connection, false, 404, 0, "", 0, ""},
    {"NotFound_Session", Cause::NotFound, Layer::Session, false, 404, 0, "", 0, ""},
    {"NotFound_ResourceManager", Cause::NotFound, Layer::ResourceManager, true, 0, 3002, kOffline,
     kHttpReturnedError, "404"},
    {"ServerError_Connection", Cause::ServerError, Layer::Connection, false, 500, 0, "", 0, ""},
    {"ServerError_Session", Cause::ServerError, Layer::Session, false, 500, 0, "", 0, ""},
    {"ServerError_ResourceManager", Cause::ServerError, Layer::ResourceManager, true, 0, 3002,
     kOffline, kHttpReturnedError, "500"},
};

class FailureCauseConcurrencyTest : public TransferTest,
                                    public ::testing::WithParamInterface<CauseCase> {};

TEST_P(FailureCauseConcurrencyTest, TheUserLearnsTheCause) {
  const CauseCase& c = GetParam();
  // Only the certificate case presents a certificate from the authority that the client does not
  // trust. The others, the refused one included, start a server with a good certificate, so that
  // nothing but the named cause can fail.
  std::unique_ptr<TestHttpsServer> server =
      c.cause == Cause::Certificate
          ? std::make_unique<TestHttpsServer>(certificates_->untrustedIssuer())
          : std::make_unique<TestHttpsServer>(certificates_->trusted());
  TestResponse answer;
  answer.status = c.cause == Cause::ServerError ? 500 : 200;
  answer.headers = "Content-Type: text/html\r\n";
  answer.body = "<html>page</html>";
  // Leaving the path out of the table is what produces the 404, since the server answers unknown
  // paths that way.
  if (c.cause != Cause::NotFound) server->setResponse("/r", answer);
  // The refused case goes to a port that was released again, so the server started above is not
  // contacted at all.
  const std::string url = c.cause == Cause::Refused
                              ? "https://127.0.0.1:" + std::to_string(closedPort()) + "/r"
                              : server->url("/r");

  const Outcome outcome = fetch(c.layer, url, TransferLimits{});
  ASSERT_NE(outcome.code, -1) << "no answer";
  ASSERT_EQ(outcome.failed, c.failed);
  // A response has no error fields to compare, so the checks that follow apply to failures alone.
  if (!c.failed) {
    EXPECT_EQ(outcome.status, c.status);
    return;
  }
  EXPECT_EQ(outcome.code, c.code);
  EXPECT_EQ(outcome.message, c.message);
  EXPECT_EQ(outcome.underlyingCode, c.underlyingCode);
  EXPECT_EQ(outcome.underlyingDomain, kTransferDomain);
  EXPECT_NE(outcome.underlyingMessage.find(c.mentioning), std::string::npos)
      << outcome.underlyingMessage;
}

INSTANTIATE_TEST_SUITE_P(Causes, FailureCauseConcurrencyTest, ::testing::ValuesIn(kCauseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A local file's failure carries the C library's error number, in a domain of its own.
TEST_F(TransferConcurrencyTest, AFileFailureIsAnErrorNumberInItsOwnDomain) {
  ResourceManagerLimits limits;
  // The bound for transfers is expected to hold for local files too: the file below has 17 bytes,
  // one more than allowed, and has to fail with EFBIG.
  limits.transfer.maxBodyBytes = 16;
  const std::string large = directory_ + "/large.zip";
  std::ofstream(large, std::ios::binary) << std::string(17, 'x');
  created_.push_back(large);
  struct Case {
    std::string url;
    int underlyingCode;
  };
  // A missing file, a directory in place of a file and a file above the bound: three ways to fail,
  // told apart only by the error number, as the outer code and message are the same.
  const Case cases[] = {{"file://" + directory_ + "/missing.zip", ENOENT},
                        {"file://" + directory_, EISDIR},
                        {"file://" + large, EFBIG}};
  RecordingRequester& requester = requester_;
  std::size_t answered = 0;
  for (const Case& c : cases) {
    // The manager is created in the first round and reused, so the events of all rounds collect in
    // one requester: request 1 has tag 1 and its event at index 0, request 2 at index 1. Waiting
    // each time keeps that order.
    resources(limits).request(c.url, ++answered, &requester, 2);
    ASSERT_TRUE(requester.waitFor(answered, kEndsWithin)) << c.url;
    const ResourceEvent event = requester.events()[answered - 1];
    EXPECT_EQ(event.code, 3002) << c.url;
    EXPECT_EQ(event.message, "Failed to load requested resource") << c.url;
    EXPECT_EQ(event.underlyingCode, c.underlyingCode) << c.url;
    EXPECT_EQ(event.underlyingDomain, "com.zentavio.file_system") << c.url;
  }
}

}  // namespace
}  // namespace zentavio::universal_sdk
