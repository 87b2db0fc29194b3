/*
 * Runs the manager, its sessions and its connections against local servers and checks what reaches
 * the callables. A typical test prepares the server's answers, queues requests whose callables
 * record into an Outcomes object, waits for the expected number of outcomes and removes the
 * session, which joins its thread, before reading them. Servers and Outcomes are declared ahead of
 * the manager, so that its destructor ends the threads while the objects they use still exist. The
 * fixture supplies the certificates and the trusted authority.
 */
#include "sdk/network/network_manager.h"

#include <gtest/gtest.h>

#include "sdk/network/network_manager_test_support.h"

namespace zentavio::common_code {
namespace {

using namespace network_manager_test;

using Clock = std::chrono::steady_clock;

// Tries the three single-body types in turn. A null body or another type, such as a multipart one,
// yields an empty string, so an empty result alone does not prove that the body was empty.
std::string bodyText(const HTTPResponse& response) {
  if (const auto* text = dynamic_cast<const TextResponseBody*>(response.body.get())) {
    return text->text;
  }
  if (const auto* binary = dynamic_cast<const BinaryResponseBody*>(response.body.get())) {
    return binary->data;
  }
  if (const auto* json = dynamic_cast<const JSONResponseBody*>(response.body.get())) {
    return json->text;
  }
  return {};
}

// The trusted test authority is made once for the suite and trusted during every test.
class NetworkLayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp overwrites the six X characters in this buffer, so afterwards pattern holds the real
    // directory name; that is why the copy into directory_ comes after it.
    std::string pattern = ::testing::TempDir() + "network_layer_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = new std::string(pattern);
    certificates_ = new TestCertificates(*directory_ + "/authority.pem");
  }
  static void TearDownTestSuite() {
    // The paths are read from the two objects, so both removals come before the deletes, and the
    // authority file goes before the directory it was made in.
    removePath(certificates_->caFilePath());
    removePath(*directory_);
    delete certificates_;
    delete directory_;
  }
  // Set before every test and not once per suite, because TearDown and the SystemStoreAlone case
  // both replace the setting.
  void SetUp() override { setTrustedCertificateAuthoritiesFile(certificates_->caFilePath()); }
  void TearDown() override { setTrustedCertificateAuthoritiesFile(""); }

  // The derived fixtures run as suites of their own and share these two pointers. Each suite fills
  // them in its set-up and deletes the objects in its tear-down before the next suite starts, so
  // the pointers are valid only in between.
  static inline std::string* directory_ = nullptr;
  static inline TestCertificates* certificates_ = nullptr;
};

TEST_F(NetworkLayerTest, AnErrorStatusIsAResponseWithItsBody) {
  TestHttpsServer server(certificates_->trusted());
  server.setResponse("/missing",
                     {404, "Content-Type: text/html\r\nDate: Tue, 15 Nov 1994 08:12:31 GMT\r\n",
                      "<p>no such thing</p>"});
  Outcomes outcomes;
  NetworkManager manager;
  const auto session = manager.createSession();
  session->enqueue(getRequest(server.url("/missing")), outcomes.sessionResponse("session"),
                   outcomes.error("session error"));
  ASSERT_TRUE(outcomes.waitFor(1));
  manager.createConnection(getRequest(server.url("/missing?q=1")),
                           outcomes.connectionResponse("connection"),
                           outcomes.error("connection error"));
  ASSERT_TRUE(outcomes.waitFor(2));
  manager.removeSession(session);

  EXPECT_EQ(outcomes.labels(), (std::vector<std::string>{"session", "connection"}));
  const auto responses = outcomes.responses();
  for (const HTTPResponse& response : responses) {
    EXPECT_EQ(response.statusCode, 404);
    EXPECT_EQ(response.bodyKind, kBodyKindText);
    EXPECT_EQ(bodyText(response), "<p>no such thing</p>");
    // The Date header as Unix seconds: 9084 days from 1970 to 15 November 1994 make 784857600, and
    // 08:12:31 adds 29551.
    EXPECT_EQ(response.date, 784887151);
  }
  EXPECT_GT(responses[0].totalTime, 0.0);  // a session's response knows its time
  EXPECT_EQ(responses[1].totalTime, 0.0);  // a connection's does not
}

// One answer's header block and the body kind it must lead to. The label becomes part of the
// test's name, so it must be unique and made of letters, digits or underscores.
struct ContentTypeCase {
  const char* label;
  std::string headers;
  int32_t kind;
};

void PrintTo(const ContentTypeCase& c, std::ostream* out) { *out << c.label; }

class ResponseHeaderTest : public NetworkLayerTest,
                           public ::testing::WithParamInterface<ContentTypeCase> {};

// Header names arrive in any case (HTTP/2 sends them in lower case); the first of two
// spellings is the one kept.
TEST_P(ResponseHeaderTest, TheTransfersHeaderMapIgnoresCase) {
  TestHttpsServer server(certificates_->trusted());
  // The body is the same JSON text in every case, so the kind can come only from the headers:
  // FirstSpellingWins expects text although the body would parse as JSON.
  server.setResponse("/answer", {200, GetParam().headers, "{\"a\": 1}"});
  Outcomes outcomes;
  NetworkManager manager;
  const auto session = manager.createSession();
  session->enqueue(getRequest(server.url("/answer")), outcomes.sessionResponse("answer"),
                   outcomes.error("error"));
  ASSERT_TRUE(outcomes.waitFor(1));
  manager.removeSession(session);
  ASSERT_EQ(outcomes.responses().size(), 1u);
  EXPECT_EQ(outcomes.responses()[0].bodyKind, GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ResponseHeaderTest,
    ::testing::Values(
        ContentTypeCase{"Canonical", "Content-Type: application/json\r\n", kBodyKindJson},
        ContentTypeCase{"LowerCase", "content-type: application/json\r\n", kBodyKindJson},
        ContentTypeCase{"FirstSpellingWins",
                        "Content-Type: text/html\r\ncontent-type: application/json\r\n",
                        kBodyKindText},
        ContentTypeCase{"NoContentType", "", kBodyKindNone}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(NetworkLayerTest, AMultipartAnswerArrivesAsNamedParts) {
  TestHttpsServer server(certificates_->trusted());
  // Content-Description becomes the key of a part. The line break inside the JSON part is dropped
  // on the way, and the octet-stream part is Base64: TWFu gives Man and TWE= gives Ma, so eight
  // characters become the five bytes ManMa.
  server.setResponse("/recognize", {200, "Content-Type: multipart/mixed; boundary=frontier\r\n",
                                    "--frontier\n"
                                    "Content-Type: application/json\n"
                                    "Content-Description: result\n"
                                    "\n"
                                    "{\"name\":\n"
                                    "\"poster\"}\n"
                                    "--frontier\n"
                                    "Content-Type: application/octet-stream\n"
                                    "Content-Description: target\n"
                                    "Content-Length: 8\n"
                                    "\n"
                                    "TWFuTWE=\n"
                                    "--frontier--\n"});
  Outcomes outcomes;
  NetworkManager manager;
  const auto session = manager.createSession();
  session->enqueue(getRequest(server.url("/recognize")), outcomes.sessionResponse("answer"),
                   outcomes.error("error"));
  ASSERT_TRUE(outcomes.waitFor(1));
  manager.removeSession(session);
  ASSERT_EQ(outcomes.responses().size(), 1u);
  const auto& body = dynamic_cast<const MultipartFormResponseBody&>(*outcomes.responses()[0].body);
  ASSERT_EQ(body.parts.size(), 2u);
  const std::vector<char>& json = body.parts.at("result").data;
  EXPECT_EQ(std::string(json.begin(), json.end()), "{\"name\":\"poster\"}");
  const std::vector<char>& target = body.parts.at("target").data;
  EXPECT_EQ(std::string(target.begin(), target.end()), "ManMa");
}

TEST_F(NetworkLayerTest, AHandshakeThatNeverCompletesEndsAtTheConnectTimeout) {
  // The listener accepts the TCP connection but does not answer the TLS handshake, so the connect
  // time-out has to end the request.
  SilentListener listener;
  Outcomes outcomes;
  NetworkManager manager;
  const auto session = manager.createSession();
  const auto started = Clock::now();
  session->enqueue(
      std::make_shared<NetworkRequest>("https://127.0.0.1:" + std::to_string(listener.port()) + "/",
                                       0, std::make_shared<HeaderMap>(), nullptr),
      outcomes.sessionResponse("response"), outcomes.error("error"));
  ASSERT_TRUE(outcomes.waitFor(1, 30s));
  const auto elapsed = Clock::now() - started;
  manager.removeSession(session);
  // The lower bound shows that the transfer waited and did not fail at once; the 30 s passed to
  // waitFor is the upper one.
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_GE(listener.acceptedConnections(), 1);
  ASSERT_EQ(outcomes.failures().size(), 1u);
  const Outcomes::Failure failure = outcomes.failures()[0];
  EXPECT_EQ(failure.code, 1002);
  EXPECT_EQ(failure.domain, "com.zentavio.network");
  EXPECT_EQ(failure.message, "Error executing network session request");
  EXPECT_EQ(failure.underlyingCode, 28);  // libcurl's time-out
  EXPECT_EQ(failure.underlyingDomain, "com.zentavio.network_implementation");
  EXPECT_FALSE(failure.underlyingMessage.empty());
}

// No cancel or close stores a reason here, so run() falls back to the connection's default
// message, which differs from the one a session gives. Plain HTTP keeps TLS out of the failure.
TEST_F(NetworkLayerTest, AClosedPortIsRefused) {
  Outcomes outcomes;
  NetworkManager manager;
  manager.createConnection(
      getRequest("http://127.0.0.1:" + std::to_string(testing::closedPort()) + "/"),
      outcomes.connectionResponse("response"), outcomes.error("error"));
  ASSERT_TRUE(outcomes.waitFor(1));
  ASSERT_EQ(outcomes.failures().size(), 1u);
  EXPECT_EQ(outcomes.failures()[0].code, 1002);
  EXPECT_EQ(outcomes.failures()[0].message, "Error executing network connection");
  EXPECT_EQ(outcomes.failures()[0].underlyingCode, 7);  // could not connect
}

struct TrustCase {
  const char* label;
  // A member pointer and not a certificate: the cases are built when the tests are registered,
  // before SetUpTestSuite has made certificates_.
  const TestCertificates::Pair& (TestCertificates::*certificate)() const;
  bool trustTestAuthority;
  int underlyingCode;  // 0: the request succeeds
};

void PrintTo(const TrustCase& c, std::ostream* out) { *out << c.label; }

class TlsTrustTest : public NetworkLayerTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(TlsTrustTest, OnlyAVerifiedPeerAnswers) {
  const TrustCase& c = GetParam();
  // SetUp has just installed the test authority. Taking it away leaves the good certificate
  // without a known issuer, so the same certificate passes in TrustedAuthority and fails in
  // SystemStoreAlone.
  if (!c.trustTestAuthority) setTrustedCertificateAuthoritiesFile("");
  TestHttpsServer server((certificates_->*c.certificate)());
  server.setResponse("/", {200, "Content-Type: text/html\r\n", "hello"});
  Outcomes outcomes;
  NetworkManager manager;
  const auto session = manager.createSession();
  session->enqueue(getRequest(server.url("/")), outcomes.sessionResponse("response"),
                   outcomes.error("error"));
  ASSERT_TRUE(outcomes.waitFor(1));
  manager.removeSession(session);
  if (c.underlyingCode == 0) {
    ASSERT_EQ(outcomes.responses().size(), 1u);
    EXPECT_EQ(bodyText(outcomes.responses()[0]), "hello");
  } else {
    ASSERT_EQ(outcomes.failures().size(), 1u);
    EXPECT_EQ(outcomes.failures()[0].code, 1002);
    EXPECT_EQ(outcomes.failures()[0].underlyingCode, c.underlyingCode);
    EXPECT_TRUE(server.requests().empty());  // nothing was sent to an unverified peer
  }
}

// 60 is libcurl's code for a peer that fails verification. It covers an unknown issuer as well as
// a host name that does not match, so both kinds of case expect the same number.
INSTANTIATE_TEST_SUITE_P(
    Peers, TlsTrustTest,
    ::testing::Values(TrustCase{"TrustedAuthority", &TestCertificates::trusted, true, 0},
                      TrustCase{"UntrustedAuthority", &TestCertificates::untrustedIssuer, true, 60},
                      TrustCase{"OtherHostName", &TestCertificates::otherName, true, 60},
                      TrustCase{"SystemStoreAlone", &TestCertificates::trusted, false, 60}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(NetworkLayerTest, RequestHeadersAndASinglePartBodyReachTheServerUnchanged) {
  TestHttpsServer server(certificates_->trusted());
  server.setResponse("/v4/g/group/i/collection", {200, "Content-Type: application/json\r\n", "{}"});
  // Both requests share this header map, so the X-Token and Content-Type lines are expected on the
  // GET as well as on the POST.
  auto headers = std::make_shared<HeaderMap>();
  headers->emplace("X-Token", "token-123");
  headers->emplace("Content-Type", "image/jpeg");
  std::string bytes = "\xff\xd8 binary \0 data \xff\xd9";
  // A body measured as a C string would lose this last zero byte, and the comparison with the
  // recorded body would fail.
  bytes.push_back('\0');
  auto parts = std::make_shared<std::vector<BodyPart>>(1);
  // A part's own headers do not go out when it is the only part: its bytes become the whole
  // request body. The loop at the end checks that no Content-Disposition line arrives.
  parts->front().headers.emplace("Content-Disposition", "form-data; name=\"image\"");
  parts->front().data.assign(bytes.begin(), bytes.end());
  Outcomes outcomes;
  NetworkManager manager;
  const auto session = manager.createSession();
  session->enqueue(
      request(server.url("/v4/g/group/i/collection"), NetworkRequest::kMethodPost, headers, parts),
      outcomes.sessionResponse("post"), outcomes.error("error"));
  // Method 0 with no parts must arrive as a GET without a body, although the request before it on
  // this session was a POST.
  session->enqueue(request(server.url("/v4/g/group/i/collection?get"), 0, headers, nullptr),
                   outcomes.sessionResponse("get"), outcomes.error("error"));
  ASSERT_TRUE(outcomes.waitFor(2));
  manager.removeSession(session);
  EXPECT_EQ(outcomes.labels(), (std::vector<std::string>{"post", "get"}));

  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v4/g/group/i/collection");
  EXPECT_EQ(requests[0].body, bytes);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/v4/g/group/i/collection?get");
  EXPECT_TRUE(requests[1].body.empty());
  for (const RecordedRequest& request : requests) {
    const auto& lines = request.headerLines;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "X-Token: token-123"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Type: image/jpeg"), lines.end());
    for (const std::string& line : lines)
      EXPECT_EQ(line.find("Content-Disposition"), std::string::npos);
  }
}

TEST_F(NetworkLayerTest, APostWithSeveralPartsIsRefusedWithoutATransfer) {
  TestHttpsServer server(certificates_->trusted());
  server.setResponse("/", {200, "", ""});
  auto parts = std::make_shared<std::vector<BodyPart>>(2);
  Outcomes outcomes;
  NetworkManager manager;
  const auto session = manager.createSession();
  session->enqueue(
      request(server.url("/"), NetworkRequest::kMethodPost, std::make_shared<HeaderMap>(), parts),
      outcomes.sessionResponse("response"), outcomes.error("error"));
  ASSERT_TRUE(outcomes.waitFor(1));
  manager.removeSession(session);
  ASSERT_EQ(outcomes.failures().size(), 1u);
  EXPECT_EQ(outcomes.failures()[0].code, 1002);
  EXPECT_EQ(outcomes.failures()[0].underlyingCode, 43);
  EXPECT_EQ(outcomes.failures()[0].underlyingMessage, "several body parts are not supported");
  // The server had an answer ready; no accepted connection means that the request was refused
  // before a transfer began.
  EXPECT_EQ(server.acceptedConnections(), 0);
}

TEST_F(NetworkLayerTest, RequestsOfOneSessionShareOneConnection) {
  TestHttpsServer server(certificates_->trusted());
  // The sizes fall from 10001 bytes of 'a' for item 0 to 1001 bytes of 'j' for item 9, so bytes
  // left over from an earlier answer would show in a later, shorter one.
  for (int i = 0; i < 10; ++i) {
    // Bodies of different sizes: each response must hold its own bytes only.
    server.setResponse("/item" + std::to_string(i),
                       {200, "Content-Type: application/octet-stream\r\n",
                        std::string(1000 * (10 - i) + 1, static_cast<char>('a' + i))});
  }
  Outcomes outcomes;
  NetworkManager manager;
  const auto session = manager.createSession();
  for (int i = 0; i < 10; ++i) {
    session->enqueue(getRequest(server.url("/item" + std::to_string(i))),
                     outcomes.sessionResponse(std::to_string(i)), outcomes.error("error"));
  }
  ASSERT_TRUE(outcomes.waitFor(10));
  manager.removeSession(session);
  const auto responses = outcomes.responses();
  ASSERT_EQ(responses.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(outcomes.labels()[i], std::to_string(i));
    EXPECT_EQ(bodyText(responses[i]), std::string(1000 * (10 - i) + 1, static_cast<char>('a' + i)));
  }
  EXPECT_EQ(server.acceptedConnections(), 1);
}

TEST_F(NetworkLayerTest, CancelSilencesTheSessionUntilClearCancel) {
  TestHttpsServer server(certificates_->trusted());
  TestResponse slow{200, "Content-Type: text/html\r\n", "slow"};
  slow.delayBeforeBody = 20s;
  server.setResponse("/slow", slow);
  server.setResponse("/fast", {200, "Content-Type: text/html\r\n", "fast"});
  Outcomes outcomes;
  NetworkManager manager;
  const auto session = manager.createSession();
  session->enqueue(getRequest(server.url("/slow")), outcomes.sessionResponse("first"),
                   outcomes.error("first error"));
  session->enqueue(getRequest(server.url("/fast")), outcomes.sessionResponse("second"),
                   outcomes.error("second error"));
  session->enqueue(getRequest(server.url("/fast")), outcomes.sessionResponse("third"),
                   outcomes.error("third error"));
  // Without this wait the cancel could come before the request was sent, and the count of one
  // request below would not hold.
  ASSERT_TRUE(server.waitForRequests(1, kWait));
  const auto cancelled = Clock::now();
  session->cancel();
  session->enqueue(getRequest(server.url("/fast")), outcomes.sessionResponse("afterwards"),
                   outcomes.error("afterwards error"));
  // The aborted transfer ends within a progress interval; then the queue drains silently.
  while (Clock::now() - cancelled < 5s &&
         (session->isWorking() || Clock::now() - cancelled < 1500ms)) {
    // Polls for at least 1.5 s even when the session looks idle, so that a request wrongly taken
    // from the queue has time to show; 5 s is the limit.
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(session->isWorking());
  EXPECT_EQ(outcomes.count(), 0u);
  EXPECT_EQ(server.requests().size(), 1u);  // nothing after the cancel was sent

  // Only requests queued from here on are heard: the single label "cleared" at the end proves that
  // the cancelled ones do not come back.
  session->clearCancel();
  session->enqueue(getRequest(server.url("/fast")), outcomes.sessionResponse("cleared"),
                   outcomes.error("cleared error"));
  ASSERT_TRUE(outcomes.waitFor(1));
  manager.removeSession(session);
  EXPECT_EQ(outcomes.labels(), std::vector<std::string>{"cleared"});
}

TEST_F(NetworkLayerTest, ACallableMayEnqueueOnItsOwnSession) {
  TestHttpsServer server(certificates_->trusted());
  server.setResponse("/first", {200, "Content-Type: text/html\r\n", "first"});
  server.setResponse("/second", {200, "Content-Type: text/html\r\n", "second"});
  Outcomes outcomes;
  NetworkManager manager;
  const auto session = manager.createSession();
  // Made out here because the callable below captures them by reference and runs on the session's
  // thread; removeSession joins that thread before they go out of scope.
  const std::string secondUrl = server.url("/second");
  const auto secondResponse = outcomes.sessionResponse("second");
  const auto firstResponse = outcomes.sessionResponse("first");
  session->enqueue(
      getRequest(server.url("/first")),
      [&](NetworkSession* own, const HTTPResponse& response) {
        // Queued before the first outcome is recorded, yet the labels stay first, second: the
        // session's thread cannot take the new request until this callable has returned.
        own->enqueue(getRequest(secondUrl), secondResponse, outcomes.error("second error"));
        firstResponse(own, response);
      },
      outcomes.error("first error"));
  ASSERT_TRUE(outcomes.waitFor(2));
  manager.removeSession(session);
  EXPECT_EQ(outcomes.labels(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(NetworkLayerTest, ClosingASessionFromItsOwnCallableRaisesResourceDeadlock) {
  TestHttpsServer server(certificates_->trusted());
  server.setResponse("/", {200, "", ""});
  NetworkManager manager;
  const auto session = manager.createSession();
  std::mutex mutex;
  std::condition_variable done;
  // Empty until the callable has run; a close that raises nothing stores the zero errc, so the
  // wait ends either way and the comparison decides.
  std::optional<std::errc> raised;
  session->enqueue(
      getRequest(server.url("/")),
      [&](NetworkSession* own, const HTTPResponse&) {
        std::errc code{};
        // close() joins the session's thread, and a thread cannot join itself: the standard
        // library raises resource_deadlock_would_occur. The exception is caught inside the
        // callable and its code is carried to the test's thread.
        try {
          own->close();
        } catch (const std::system_error& error) {
          code = static_cast<std::errc>(error.code().value());
        }
        std::lock_guard lock(mutex);
        raised = code;
        done.notify_all();
      },
      nullptr);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, kWait, [&] { return raised.has_value(); }));
  }
  // Closes the session from outside, which joins its thread; after that raised can be read without
  // the mutex.
  manager.removeSession(session);
  EXPECT_EQ(*raised, std::errc::resource_deadlock_would_occur);
}

TEST_F(NetworkLayerTest, ASecondStartLeavesTheSessionRunning) {
  TestHttpsServer server(certificates_->trusted());
  server.setResponse("/", {200, "Content-Type: text/html\r\n", "still here"});
  Outcomes outcomes;
  NetworkManager manager;
  const auto session = manager.createSession();
  EXPECT_FALSE(session->start());
  session->enqueue(getRequest(server.url("/")), outcomes.sessionResponse("response"),
                   outcomes.error("error"));
  ASSERT_TRUE(outcomes.waitFor(1));
  // The loop is surely running now: a start must still answer at once.
  EXPECT_FALSE(session->start());
  session->enqueue(getRequest(server.url("/")), outcomes.sessionResponse("second response"),
                   outcomes.error("error"));
  ASSERT_TRUE(outcomes.waitFor(2));
  manager.removeSession(session);
  EXPECT_EQ(outcomes.labels(), (std::vector<std::string>{"response", "second response"}));
}

TEST_F(NetworkLayerTest, ClosingAnIdleSessionCallsNothing) {
  Outcomes outcomes;
  NetworkManager manager;
  const auto session = manager.createSession();
  manager.removeSession(session);
  EXPECT_EQ(outcomes.count(), 0u);
}

TEST_F(NetworkLayerTest, ClosingAWorkingSessionAbortsItsTransferAtOnce) {
  TestHttpsServer server(certificates_->trusted());
  TestResponse trickle{200, "Content-Type: text/html\r\n", std::string(600, 'x')};
  trickle.trickleInterval = 100ms;  // 60 s for the whole body
  server.setResponse("/trickle", trickle);
  Outcomes outcomes;
  NetworkManager manager;
  const auto session = manager.createSession();
  session->enqueue(getRequest(server.url("/trickle")), outcomes.sessionResponse("trickle"),
                   outcomes.error("trickle error"));
  session->enqueue(getRequest(server.url("/trickle")), outcomes.sessionResponse("queued"),
                   outcomes.error("queued error"));
  ASSERT_TRUE(server.waitForRequests(1, kWait));
  std::this_thread::sleep_for(300ms);  // some bytes have arrived
  const auto closing = Clock::now();
  manager.removeSession(session);
  // Far below the 60 s of the full body, so returning in time means that the transfer was aborted.
  EXPECT_LT(Clock::now() - closing, 5s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(outcomes.count(), 0u);
}

TEST_F(NetworkLayerTest, RemovingASessionOfAnotherManagerStillClosesIt) {
  TestHttpsServer server(certificates_->trusted());
  server.setResponse("/", {200, "", ""});
  Outcomes outcomes;
  NetworkManager owner;
  NetworkManager other;
  const auto session = owner.createSession();
  // The session is not in other's list, but removeSession closes before it searches. owner still
  // lists it, so its destructor closes the session a second time.
  other.removeSession(session);
  // A closed session's thread has ended: nothing takes what is queued now.
  session->enqueue(getRequest(server.url("/")), outcomes.sessionResponse("late"),
                   outcomes.error("late error"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(outcomes.count(), 0u);
  EXPECT_EQ(server.acceptedConnections(), 0);
}

TEST_F(NetworkLayerTest, DestroyingTheManagerCancelsItsConnections) {
  TestHttpsServer server(certificates_->trusted());
  TestResponse trickle{200, "Content-Type: text/html\r\n", std::string(600, 'x')};
  trickle.trickleInterval = 100ms;
  server.setResponse("/trickle", trickle);
  Outcomes outcomes;
  // Declared outside the block so that they can be examined after the manager is gone; being weak,
  // they do not keep the connections alive.
  std::weak_ptr<NetworkConnection> connection;
  std::weak_ptr<NetworkConnection> detached;
  {
    NetworkManager manager;
    connection =
        manager.createConnection(getRequest(server.url("/trickle")),
                                 outcomes.connectionResponse("response"), outcomes.error("error"));
    detached = manager.createConnection(getRequest(server.url("/trickle?detached")),
                                        outcomes.connectionResponse("detached response"),
                                        outcomes.error("detached error"));
    ASSERT_TRUE(server.waitForRequests(2, kWait));
    // Detached while its transfer runs: the destructor still cancels and joins it, but run() then
    // skips both callables.
    if (const auto strong = detached.lock()) strong->detach();
  }
  // Before the destructor returned: the cancelled connection reported, the detached did not.
  EXPECT_EQ(outcomes.labels(), std::vector<std::string>{"error"});
  ASSERT_EQ(outcomes.failures().size(), 1u);
  EXPECT_EQ(outcomes.failures()[0].code, 1002);
  // The destructor's cancel() stores this text, the progress callable then returns 1 and ends the
  // transfer, and run() wraps the result in the NetworkError checked here.
  EXPECT_EQ(outcomes.failures()[0].message, "Network connection intentionally canceled");
  EXPECT_EQ(outcomes.failures()[0].underlyingCode, 42);  // aborted by the progress callable
  // The destructor joins the reaper, and the reaper has by then dropped the manager's last
  // references, so both have expired without a wait.
  EXPECT_TRUE(connection.expired());
  EXPECT_TRUE(detached.expired());
}

TEST_F(NetworkLayerTest, AFinishedConnectionIsReleased) {
  TestHttpsServer server(certificates_->trusted());
  server.setResponse("/", {200, "", ""});
  Outcomes outcomes;
  NetworkManager manager;
  const auto connection =
      manager.createConnection(getRequest(server.url("/")), outcomes.connectionResponse("response"),
                               outcomes.error("error"));
  ASSERT_TRUE(outcomes.waitFor(1));
  // The response callable runs before run() tells the manager, and the release follows on the
  // reaper's thread, so the test has to poll for it.
  const auto started = Clock::now();
  while (!connection.expired() && Clock::now() - started < kWait) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(connection.expired());
}

TEST_F(NetworkLayerTest, DestroyingTheManagerClosesSessionsItsUserStillHolds) {
  TestHttpsServer server(certificates_->trusted());
  TestResponse slow{200, "Content-Type: text/html\r\n", "slow"};
  slow.delayBeforeBody = 20s;
  server.setResponse("/slow", slow);
  Outcomes outcomes;
  std::shared_ptr<NetworkSession> working;
  std::shared_ptr<NetworkSession> idle;
  {
    NetworkManager manager;
    working = manager.createSession();
    idle = manager.createSession();
    working->enqueue(getRequest(server.url("/slow")), outcomes.sessionResponse("slow"),
                     outcomes.error("slow error"));
    ASSERT_TRUE(server.waitForRequests(1, kWait));
  }
  EXPECT_FALSE(working->isWorking());
  working->enqueue(getRequest(server.url("/slow")), outcomes.sessionResponse("late"),
                   outcomes.error("late error"));
  std::this_thread::sleep_for(200ms);
  // The sessions are destroyed only here, after the manager they were made with, so their
  // destructors must manage without it.
  working.reset();
  idle.reset();
  EXPECT_EQ(outcomes.count(), 0u);
}

TEST(CurlHandleTest, PercentEncodesText) {
  const CurlHandle handle;
  // The letter ä is two bytes in UTF-8, C3 and A4, and each is encoded by itself; the slash,
  // ampersand, equals sign and space are encoded too, while letters and digits stay.
  EXPECT_EQ(handle.escape("group id/ä&x=1"), "group%20id%2F%C3%A4%26x%3D1");
  EXPECT_EQ(handle.escape(""), "");
}

}  // namespace
}  // namespace zentavio::common_code
