/*
 * Drives the manager through its public interface against a local HTTPS server and real files, and
 * checks what a recording requester was told. Answers known at once are read straight after
 * request returns; loaded ones are awaited with waitFor. Held or trickled responses keep a load
 * open long enough to join, cancel or destroy it, and the server's request count tells a cache hit
 * from a new download. Block times and stored times are checked by moving the fixture's clock,
 * without real waiting.
 */
#include "sdk/network/resource_manager.h"

#include <gtest/gtest.h>

#include "sdk/network/resource_manager_fixture_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace resource_manager_test;

// A file that cannot be opened gives an empty string, which then fails the comparison with the
// expected content.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Matches by prefix, so a target with a query counts as well: "/r?x" is counted for "/r".
std::size_t getCount(const TestHttpsServer& server, const std::string& path) {
  std::size_t count = 0;
  for (const auto& request : server.requests()) {
    if (request.method == "GET" && request.target.rfind(path, 0) == 0) ++count;
  }
  return count;
}

struct RefusedCase {
  const char* name;
  const char* url;
  int code;
  const char* message;
};
// GoogleTest finds this overload by argument type and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedUrlTest : public ResourceManagerTest,
                       public ::testing::WithParamInterface<RefusedCase> {};

// Follows one URL through its whole block: refused at second 0, blocked at 0 and 2, and examined
// again at 5. The original error must then return, which also shows that the two refusals in
// between did not restart the block.
TEST_P(RefusedUrlTest, FailsAtOnceAndBlocksTheUrlForFiveSeconds) {
  const RefusedCase& c = GetParam();
  RecordingRequester requester;
  manager().request(c.url, 11, &requester, 4);
  // Answered on the calling thread, before request returned.
  auto events = requester.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::Failure);
  EXPECT_EQ(events[0].tag, 11u);
  EXPECT_EQ(events[0].code, c.code);
  EXPECT_EQ(events[0].domain, kDomain);
  EXPECT_EQ(events[0].message, c.message);

  const std::string blocked = std::string("Requested URL (") + c.url +
                              ") is blocked for another 5 seconds because it was previously "
                              "unreachable. Please check previous errors for more information.";
  manager().request(c.url, 12, &requester, 4);
  now_ += 2;
  // Two of the five seconds have passed, so the message must say 3.
  manager().request(c.url, 13, &requester, 4);
  now_ += 3;  // five seconds on: checked again
  manager().request(c.url, 14, &requester, 4);
  events = requester.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].code, 3005);
  EXPECT_EQ(events[1].domain, kDomain);
  EXPECT_EQ(events[1].message, blocked);
  EXPECT_EQ(events[2].code, 3005);
  EXPECT_NE(events[2].message.find("for another 3 seconds"), std::string::npos);
  EXPECT_EQ(events[3].code, c.code);
  EXPECT_EQ(events[3].message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, RefusedUrlTest,
    ::testing::Values(
        RefusedCase{"Ftp", "ftp://host/x", 3004, "Protocol 'ftp' is not supported."},
        RefusedCase{"UpperCase", "HTTP://host/x", 3004, "Protocol 'HTTP' is not supported."},
        RefusedCase{"NoProtocol", "host/x", 3003,
                    "The given URL ('host/x') is missing a protocol definition. The Zentavio SDK "
                    "only supports URLs that have one of the following protocols: 'file', "
                    "'http', 'https', 'www'."}),
    [](const auto& info) { return std::string(info.param.name); });

// Any other URL with this protocol would be answered with 3004 before request returned, so silence
// shows that the address is dropped before the checks.
TEST_F(ResourceManagerTest, TheDummyUrlIsIgnored) {
  RecordingRequester requester;
  manager().request("test://dummy", 1, &requester, 4);
  manager().request("test://dummy", 2, &requester, 2);
  EXPECT_FALSE(requester.waitFor(1, 300ms));
}

struct FailureCase {
  const char* name;
  int status;          // test-server answer; 0: a closed port
  int underlyingCode;  // libcurl's result
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DownloadFailureTest : public ResourceManagerTest,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailureTest, FailsWith3002IsNotCachedAndBlocksTheUrl) {
  const FailureCase& c = GetParam();
  TestHttpsServer server(certificates_->trusted());
  std::string url;
  if (c.status == 0) {
    // Nothing listens on the port, so the connection is refused and libcurl reports 7, its code
    // for a failed connect.
    url = "https://127.0.0.1:" + std::to_string(closedPort()) + "/r";
  } else {
    TestResponse response = octets("<html>not the resource</html>");
    response.status = c.status;
    // The target exists and would answer with 200, so following the redirect would turn the
    // expected failure into a success and show up in the request count.
    if (c.status == 302) response.headers += "Location: /elsewhere\r\n";
    server.setResponse("/r", response);
    server.setResponse("/elsewhere", octets("redirected"));
    url = server.url("/r");
  }
  RecordingRequester requester;
  // Asking for both forms puts two entries on one load, so one failed transfer has to produce two
  // failures, both with tag 5.
  manager().request(url, 5, &requester, 2 | 4);
  ASSERT_TRUE(requester.waitFor(2));
  for (const ResourceEvent& event : requester.events()) {
    EXPECT_EQ(event.kind, Kind::Failure);
    EXPECT_EQ(event.tag, 5u);
    EXPECT_EQ(event.code, 3002);
    EXPECT_EQ(event.domain, kDomain);
    EXPECT_EQ(event.message, kOffline);
    ASSERT_TRUE(event.hasUnderlying);
    EXPECT_EQ(event.underlyingCode, c.underlyingCode);
    EXPECT_EQ(event.underlyingDomain, "com.zentavio.network_implementation");
    // Only a server's answer has a status to mention; the closed port never gets that far.
    if (c.status != 0) {
      EXPECT_NE(event.underlyingMessage.find(std::to_string(c.status)), std::string::npos)
          << event.underlyingMessage;
    }
  }
  manager().request(url, 6, &requester, 4);
  // The count is checked without waiting because a blocked URL is answered on the calling thread.
  ASSERT_EQ(requester.count(), 3u);
  EXPECT_EQ(requester.events()[2].code, 3005);

  // Five seconds on it is fetched again: nothing was cached, and no redirect was followed.
  now_ += 5;
  manager().request(url, 7, &requester, 4);
  ASSERT_TRUE(requester.waitFor(4));
  EXPECT_EQ(requester.events()[3].code, 3002);
  if (c.status != 0) {
    // The request for two forms cost one GET and the retry after the block another, hence 2.
    EXPECT_EQ(getCount(server, "/r"), 2u);
    EXPECT_EQ(getCount(server, "/elsewhere"), 0u);
  }
}

// libcurl reports 22 for an HTTP status treated as an error. The 302 belongs in the same group
// because redirects are not followed.
INSTANTIATE_TEST_SUITE_P(Answers, DownloadFailureTest,
                         ::testing::Values(FailureCase{"ClosedPort", 0, 7},
                                           FailureCase{"NotFound", 404, 22},
                                           FailureCase{"Redirect", 302, 22}),
                         [](const auto& info) { return std::string(info.param.name); });

// The manager accepts "www" and queues it as a download, since it is not "file". The failure
// therefore arrives as 3002 from the load, not as 3004 from the protocol check.
TEST_F(ResourceManagerTest, WwwPassesTheProtocolCheckAndFailsInTheLoader) {
  RecordingRequester requester;
  manager().request("www://host/x", 1, &requester, 4);
  ASSERT_TRUE(requester.waitFor(1));
  const ResourceEvent event = requester.events()[0];
  EXPECT_EQ(event.code, 3002);
  EXPECT_EQ(event.message, kOffline);
  EXPECT_EQ(event.underlyingDomain, "com.zentavio.network_implementation");
  EXPECT_NE(event.underlyingCode, 0);
}

TEST_F(ResourceManagerTest, AServerOfAnotherAuthorityFailsVerification) {
  TestHttpsServer server(certificates_->untrustedIssuer());
  server.setResponse("/r", octets("secret"));
  RecordingRequester requester;
  manager().request(server.url("/r"), 1, &requester, 4);
  ASSERT_TRUE(requester.waitFor(1));
  const ResourceEvent event = requester.events()[0];
  EXPECT_EQ(event.code, 3002);
  // 60 is libcurl's code for a peer certificate that could not be verified, so the transfer ended
  // before the body could be delivered.
  EXPECT_EQ(event.underlyingCode, 60);
}

TEST_F(ResourceManagerTest, RequestersOfOneUrlShareOneDownloadAndAreAnsweredInOrder) {
  TestHttpsServer server(certificates_->trusted());
  TestResponse response = octets("collection bytes");
  response.held = true;
  server.setResponse("/c.zip", response);
  RecordingRequester requester;
  manager().request(server.url("/c.zip"), 1, &requester, 2);
  // Waiting for the server to see the request ensures that the later requesters join a running
  // transfer, not one that is still queued.
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  manager().request(server.url("/c.zip"), 2, &requester, 4);
  manager().request(server.url("/c.zip"), 3, &requester, 2);
  // Tags 1 and 2 remain on the load, so removing tag 3 must not cancel it.
  manager().cancelRequest(server.url("/c.zip"), 3);
  manager().cancelRequest(server.url("/c.zip"), 99);  // nobody's tag: nothing changes
  server.releaseHeld();
  ASSERT_TRUE(requester.waitFor(2));
  // A third event within the pause would mean that the cancelled tag was called after all.
  EXPECT_FALSE(requester.waitFor(3, 300ms));
  const auto events = requester.events();
  EXPECT_EQ(getCount(server, "/c.zip"), 1u);
  EXPECT_EQ(events[0].kind, Kind::Data);
  EXPECT_EQ(events[0].tag, 1u);
  EXPECT_EQ(events[0].text(), "collection bytes");
  EXPECT_EQ(events[0].time, kStart);
  EXPECT_EQ(events[1].kind, Kind::File);
  // Tag 2 joined a load begun for bytes alone; its file is available because the options had grown
  // from 2 to 6 by the time the result was stored.
  EXPECT_EQ(events[1].tag, 2u);
  EXPECT_EQ(readFile(events[1].path), "collection bytes");
}

TEST_F(ResourceManagerTest, CachedUrlsAnswerAtOnceAndOption8LoadsAgain) {
  TestHttpsServer server(certificates_->trusted());
  server.setResponse("/t.ztc", octets("targets"));
  const std::string url = server.url("/t.ztc");
  RecordingRequester requester;
  manager().request(url, 1, &requester, 2 | 4);
  ASSERT_TRUE(requester.waitFor(2));
  auto events = requester.events();
  EXPECT_EQ(events[0].kind, Kind::Data);
  EXPECT_EQ(events[1].kind, Kind::File);
  // Kept for comparison: a later cache hit must name the same file, not a second copy.
  const std::string path = events[1].path;
  // A private directory under the worker's folder holds the cache file.
  EXPECT_EQ(path.rfind(directory_ + "/", 0), 0u) << path;
  struct stat status {};
  ASSERT_EQ(::stat(path.substr(0, path.rfind('/')).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  now_ += 30;
  // Three requests bring four events, because options 2 | 4 are answered twice. With the first two
  // that makes six.
  manager().request(url, 2, &requester, 4);
  manager().request(url, 3, &requester, 2 | 4);
  manager().request(url, 4, &requester, 0);
  events = requester.events();  // all answered before request returned
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[2].kind, Kind::File);
  EXPECT_EQ(events[2].path, path);
  EXPECT_EQ(events[2].time, kStart);  // the stored time, not now
  EXPECT_EQ(events[3].kind, Kind::Data);
  EXPECT_EQ(events[4].kind, Kind::File);
  EXPECT_EQ(events[5].kind, Kind::Data);
  // Compares the pointers and not the contents, so a copied vector would fail here.
  EXPECT_EQ(events[3].bytes, events[5].bytes);  // shared, not copied
  EXPECT_EQ(getCount(server, "/t.ztc"), 1u);

  // NoCache skips the lookup although the entry is still present. The new time, 30 seconds later,
  // and the second GET show that the resource was really fetched again.
  manager().request(url, 5, &requester, 4 | 8);
  ASSERT_TRUE(requester.waitFor(7));
  EXPECT_EQ(requester.events()[6].time, kStart + 30);
  EXPECT_EQ(getCount(server, "/t.ztc"), 2u);
}

TEST_F(ResourceManagerTest, OptionZeroIsAnsweredFromMemoryButNeverStored) {
  TestHttpsServer server(certificates_->trusted());
  server.setResponse("/o", octets("zero"));
  RecordingRequester requester;
  manager().request(server.url("/o"), 1, &requester, 0);
  ASSERT_TRUE(requester.waitFor(1));
  EXPECT_EQ(requester.events()[0].text(), "zero");
  manager().request(server.url("/o"), 2, &requester, 0);
  ASSERT_TRUE(requester.waitFor(2));
  // Had the first load been stored, the second request would have been a cache hit and the count
  // would have stayed at 1.
  EXPECT_EQ(getCount(server, "/o"), 2u);
}

TEST_F(ResourceManagerTest, FileUrlsReadTheDecodedPathUpToTheLastQuery) {
  makeFile("a b.zip", "local collection");
  // Covers two steps at once: "%20" must become a space and "?x=1" must be cut off, leaving "a
  // b.zip" as the name to open.
  const std::string url = "file://" + directory_ + "/a%20b.zip?x=1";
  RecordingRequester requester;
  const uint32_t options[] = {2, 4, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    manager().request(url, i + 1, &requester, options[i]);
    ASSERT_TRUE(requester.waitFor(i + 1));
  }
  for (const ResourceEvent& event : requester.events()) {
    if (event.kind == Kind::File) {
      // The requester gets the original path and not one in the cache directory, because local
      // files are not stored.
      EXPECT_EQ(event.path, directory_ + "/a b.zip");
    } else {
      ASSERT_EQ(event.kind, Kind::Data) << event.message;
      EXPECT_EQ(event.text(), "local collection");
    }
  }
}

TEST_F(ResourceManagerTest, FileUrlsThatNameNoReadableFileFailAtOnce) {
  const std::string fifo = directory_ + "/fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, so a loader that opened it
  // that way would hang and waitFor would fail.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  created_.push_back(fifo);
  ::mkdir((directory_ + "/folder").c_str(), 0700);
  created_.push_back(directory_ + "/folder");
  // Gives the last two cases an existing file to hit by mistake; both must fail with EINVAL and
  // not return its content.
  makeFile("secret", "not this one");
  struct Case {
    std::string url;
    int underlyingCode;
    bool offline;
  };
  // Each case has its own URL, so the block left by one failure does not affect the next.
  const std::vector<Case> cases = {
      {"file://" + directory_ + "/missing.zip", ENOENT, false},
      {"file://" + fifo, EINVAL, false},
      {"file://" + directory_ + "/folder", EISDIR, false},
      // "%00" would cut the path at the system call and open "secret".
      {"file://" + directory_ + "/secret%00.zip", EINVAL, false},
      {"file:" + directory_ + "/secret", EINVAL, false},
  };
  RecordingRequester requester;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    manager().request(cases[i].url, i + 1, &requester, 2);
    ASSERT_TRUE(requester.waitFor(i + 1)) << cases[i].url;
    const ResourceEvent event = requester.events()[i];
    EXPECT_EQ(event.kind, Kind::Failure) << cases[i].url;
    EXPECT_EQ(event.code, 3002) << cases[i].url;
    // Failures of "file" URLs come without the sentence about the Internet connection.
    EXPECT_EQ(event.message, "Failed to load requested resource") << cases[i].url;
    EXPECT_EQ(event.underlyingCode, cases[i].underlyingCode) << cases[i].url;
    EXPECT_EQ(event.underlyingDomain, "com.zentavio.file_system");
  }
}

TEST_F(ResourceManagerTest, WithoutACacheDirectoryFileRequestersGet3006AndBytesStillArrive) {
  const std::string blocker = makeFile("plain", "x");
  // The parent of this path is a regular file, so no directory can be created below it and the
  // manager starts without a cache directory. The worker is replaced before the first manager()
  // call because the manager keeps the pointer it is given.
  worker_ = std::make_unique<TestResourceWorker>(blocker + "/cache");
  TestHttpsServer server(certificates_->trusted());
  TestResponse response = octets("payload");
  // Holding the answer puts both requesters on one load, so the failed store and the delivered
  // bytes come from the same result.
  response.held = true;
  server.setResponse("/p", response);
  RecordingRequester requester;
  manager().request(server.url("/p"), 1, &requester, 4);
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  manager().request(server.url("/p"), 2, &requester, 2);
  server.releaseHeld();
  ASSERT_TRUE(requester.waitFor(2));
  const auto events = requester.events();
  EXPECT_EQ(events[0].kind, Kind::Failure);
  EXPECT_EQ(events[0].code, 3006);
  EXPECT_EQ(events[0].domain, "com.zentavio.resouce_manager");
  EXPECT_EQ(events[0].message, "Caching to file failed.");
  EXPECT_EQ(events[1].kind, Kind::Data);
  EXPECT_EQ(events[1].text(), "payload");
}

TEST_F(ResourceManagerTest, ACancelledTrickleEndsSilentlyAndTheNextRequestIsServed) {
  TestHttpsServer server(certificates_->trusted());
  TestResponse slow = octets(std::string(4000, 's'));
  slow.trickleInterval = 5ms;
  server.setResponse("/slow", slow);
  server.setResponse("/fast", octets("fast"));
  RecordingRequester cancelled;
  RecordingRequester next;
  manager().request(server.url("/slow"), 1, &cancelled, 4);
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  // Gives the body time to start arriving, so the cancel meets a transfer in progress.
  std::this_thread::sleep_for(100ms);
  manager().cancelRequest(server.url("/slow"), 1);
  // Both URLs are downloads and share one loader thread, so the second can be served only after
  // the cancelled transfer has ended.
  manager().request(server.url("/fast"), 2, &next, 4);
  ASSERT_TRUE(next.waitFor(1));
  EXPECT_EQ(next.events()[0].kind, Kind::File);
  EXPECT_EQ(cancelled.count(), 0u);
  // Asked again, the URL loads anew (a cancel does not block it).
  server.setResponse("/slow", octets("now quick"));
  // Asks with the requester that was cancelled but a new tag: the cancel applied to tag 1, not to
  // the requester or the URL.
  manager().request(server.url("/slow"), 3, &cancelled, 2);
  ASSERT_TRUE(cancelled.waitFor(1));
  EXPECT_EQ(cancelled.events()[0].text(), "now quick");
}

TEST_F(ResourceManagerTest, DestroyingTheManagerMidTransferCallsNothingAndRemovesItsCache) {
  TestHttpsServer server(certificates_->trusted());
  server.setResponse("/cached", octets("cached"));
  TestResponse slow = octets(std::string(100000, 's'));
  slow.trickleInterval = 5ms;
  server.setResponse("/slow", slow);
  RecordingRequester requester;
  manager().request(server.url("/cached"), 1, &requester, 4);
  ASSERT_TRUE(requester.waitFor(1));
  const std::string cacheFile = requester.events()[0].path;
  const std::string cacheDirectory = cacheFile.substr(0, cacheFile.rfind('/'));
  manager().request(server.url("/slow"), 2, &requester, 4);
  // The query makes it a URL of its own, so it misses the cache and waits behind the slow
  // download. Shutdown thus meets one running and one queued request.
  manager().request(server.url("/cached") + "?queued", 3, &requester, 4);
  // The two requests seen are the finished one and the slow one, which shows that the slow
  // transfer is under way.
  ASSERT_TRUE(server.waitForRequests(2, 10s));
  manager_.reset();
  // The destructor has joined the loaders by now, so no callback can still be on its way and no
  // pause is needed.
  EXPECT_EQ(requester.count(), 1u);
  EXPECT_EQ(worker_->shutDowns.load(), 1);
  EXPECT_EQ(common_code::pathStatus(cacheFile), 2);
  EXPECT_EQ(common_code::pathStatus(cacheDirectory), 2);
}

TEST_F(ResourceManagerTest, CallbacksMayRequestAgainFromTheManager) {
  TestHttpsServer server(certificates_->trusted());
  server.setResponse("/again", octets("again"));
  const std::string offline = "https://127.0.0.1:" + std::to_string(closedPort()) + "/x";
  RecordingRequester inner;
  RecordingRequester outer;
  std::atomic<int> nested{0};
  // Each of the three ways to be called back makes a nested request. If a callback ran while
  // mutex_ was held, that request would lock it a second time and hang.
  outer.onEvent = [&](const ResourceEvent&) {
    ++nested;
    manager().request(server.url("/again"), 100 + nested.load(), &inner, 4);
  };
  manager().request("ftp://host/x", 1, &outer, 4);  // on this thread, at once
  manager().request(offline, 2, &outer, 4);         // on the loader thread
  ASSERT_TRUE(outer.waitFor(2));
  // Two nested answers also mean that "/again" has been stored, so the next request is sure to be
  // a cache hit.
  ASSERT_TRUE(inner.waitFor(2));
  manager().request(server.url("/again"), 3, &outer, 4);  // a cache hit, at once
  ASSERT_TRUE(inner.waitFor(3));
  EXPECT_EQ(nested.load(), 3);
}

TEST_F(ResourceManagerTest, AThrowingCallbackDoesNotStopTheLoader) {
  TestHttpsServer server(certificates_->trusted());
  server.setResponse("/a", octets("a"));
  server.setResponse("/b", octets("b"));
  std::atomic<int> thrown{0};
  RecordingRequester thrower;
  thrower.onEvent = [&](const ResourceEvent&) {
    ++thrown;
    throw std::runtime_error("requester failed");
  };
  RecordingRequester second;
  RecordingRequester after;
  TestResponse held = octets("a");
  held.held = true;
  // Replaces the plain answer for "/a" set above with one that waits for releaseHeld.
  server.setResponse("/a", held);
  manager().request(server.url("/a"), 1, &thrower, 2);
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  // Joins the load of the throwing requester and stands behind it in the same list of calls, so it
  // is reached only if delivery goes on after the exception.
  manager().request(server.url("/a"), 2, &second, 2);
  server.releaseHeld();
  // The requester after the throwing one is still answered, and so is the next request.
  ASSERT_TRUE(second.waitFor(1));
  EXPECT_EQ(thrown.load(), 1);
  // Another URL on the same loader thread shows that the thread outlived the exception.
  manager().request(server.url("/b"), 3, &after, 2);
  ASSERT_TRUE(after.waitFor(1));
  EXPECT_EQ(after.events()[0].text(), "b");
}

TEST(ResourceManagerTagTest, TagsAreFreshAndNeverZero) {
  const uint64_t first = ResourceManager::newRequestTag();
  const uint64_t second = ResourceManager::newRequestTag();
  EXPECT_NE(first, 0u);
  // Checks the order and not exact values, because the counter belongs to the whole process and
  // earlier calls may have advanced it.
  EXPECT_GT(second, first);
}

}  // namespace
}  // namespace zentavio::universal_sdk
