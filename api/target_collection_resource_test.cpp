/*
 * Drives the public target-collection resource through a real resource manager, with local files,
 * a closed port and a local HTTPS server as sources. The fixture shares its certificates across
 * the suite and builds a fresh chain of worker, resource manager, core manager and public manager
 * for each test. Completions arrive on another thread, so tests wait on an Outcomes recorder
 * before they check anything. The last test does without the fixture, since a resource with no
 * core answers on the calling thread.
 */
#include "api/target_collection_resource.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/component/delegate.h"
#include "api/error.h"
#include "api/target_collection_resource_test_support.h"
#include "api/tracker_manager.h"
#include "common/file_system.h"
#include "engine/foundation/logging/logging.h"
#include "sdk/network/network_manager.h"
#include "sdk/network/resource_manager.h"
#include "sdk/network/resource_manager_test_support.h"
#include "sdk/network/test_https_server_test_support.h"
#include "sdk/network/tls_trust.h"
#include "sdk/trackers/target_collection_resource_internal.h"

namespace zentavio::sdk::api {
namespace {

using namespace std::chrono_literals;
using common_code::testing::closedPort;
using common_code::testing::TestCertificates;
using common_code::testing::TestHttpsServer;
using common_code::testing::TestResponse;
using component::makeDelegate;
using component::makeObject;
using component::Ref;
using component::S_OK;
using component::String;

using testing::Outcomes;
using testing::ResourceCoreManager;

class PublicResourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X's in this string, so the string must be writable and holds the real
    // directory name afterwards.
    std::string pattern = ::testing::TempDir() + "public_resource_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    suiteDirectory_ = new std::string(pattern);
    certificates_ = new TestCertificates(*suiteDirectory_ + "/authority.pem");
  }
  static void TearDownTestSuite() {
    common_code::removePath(certificates_->caFilePath());
    common_code::removePath(*suiteDirectory_);
    delete certificates_;
    delete suiteDirectory_;
  }
  void SetUp() override {
    // Must name the suite's authority before a test fetches from its HTTPS server, or the
    // certificate would not be accepted.
    common_code::setTrustedCertificateAuthoritiesFile(certificates_->caFilePath());
    std::string pattern = ::testing::TempDir() + "public_files_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    // Each object is handed a raw pointer to the one made before it, so this order matters, and so
    // does the order of the members below.
    worker_ = std::make_unique<universal_sdk::testing::TestResourceWorker>(directory_);
    resources_ = std::make_unique<universal_sdk::ResourceManager>(worker_.get());
    core_ = std::make_unique<ResourceCoreManager>(resources_.get());
    manager_ = makeObject<TrackerManager>(core_.get());
  }
  void TearDown() override {
    // The server goes first, then the resource manager, and only then the files that loads may
    // have been reading.
    server_.reset();
    resources_.reset();
    for (const std::string& path : created_) common_code::removePath(path);
    common_code::removePath(directory_);
    common_code::setTrustedCertificateAuthoritiesFile("");
  }

  Ref<ITargetCollectionResourcePublicNonVirtuals> create(std::u16string_view url) {
    Ref<ITargetCollectionResourcePublicNonVirtuals> resource;
    component::check(manager_->CreateTargetCollectionResource(String(url).get(), resource.put()));
    return resource;
  }
  std::u16string fileUrl(const std::string& name, const std::string& content) {
    const std::string path = directory_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the URL is returned. The path is recorded for TearDown to remove.
    std::ofstream(path, std::ios::binary) << content;
    created_.push_back(path);
    return u"file://" + std::u16string(component::utf8ToUtf16(path));
  }
  static bool loading(ITargetCollectionResourcePublicNonVirtuals* resource) {
    // Starts as true, so a getter that left it unwritten could not pass for an idle resource.
    bool value = true;
    component::check(resource->get_IsLoading(&value));
    return value;
  }

  static inline std::string* suiteDirectory_ = nullptr;
  static inline TestCertificates* certificates_ = nullptr;
  // Declared ahead of the worker and the managers, and so destroyed after them.
  common_code::NetworkManager network_;
  std::string directory_;
  std::vector<std::string> created_;
  std::unique_ptr<universal_sdk::testing::TestResourceWorker> worker_;
  std::unique_ptr<universal_sdk::ResourceManager> resources_;
  std::unique_ptr<ResourceCoreManager> core_;
  Ref<ITrackerManagerPublicNonVirtuals> manager_;
  std::unique_ptr<TestHttpsServer> server_;
};

TEST_F(PublicResourceTest, UrlKeepsNonAsciiText) {
  // The text goes from UTF-16 to the core's UTF-8 and back. The accented letter takes two bytes
  // there and the last two characters before ".zip" three each, so a conversion by single bytes
  // would show.
  const std::u16string url = u"file:///tmp/caf\u00e9/\u4e16\u754c.zip";
  auto resource = create(url);
  String read;
  ASSERT_EQ(resource->get_Url(read.put()), S_OK);
  EXPECT_EQ(read.view(), url);
  // Creating a resource starts no load.
  EXPECT_FALSE(loading(resource.get()));
}

TEST_F(PublicResourceTest, AnUnreachableUrlAnswersOnceWithTheCoreError) {
  auto resource = create(component::utf8ToUtf16("https://127.0.0.1:" +
                                                std::to_string(closedPort()) + "/gone.zip"));
  Outcomes outcomes;
  ASSERT_EQ(resource->Load(outcomes.handler().get()), S_OK);
  ASSERT_TRUE(outcomes.waitFor(1));
  // Leaves time for a wrong second answer to arrive; without the pause the count below could pass
  // too early.
  std::this_thread::sleep_for(100ms);
  auto seen = outcomes.outcomes();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].success);
  ASSERT_TRUE(seen[0].error);
  String domain;
  ASSERT_EQ(seen[0].error->get_Domain(domain.put()), S_OK);
  EXPECT_EQ(component::toStdString(domain), "com.zentavio.target_collection_resource");
  Ref<IErrorPublicNonVirtuals> underlying;
  ASSERT_EQ(seen[0].error->get_UnderlyingError(underlying.put()), S_OK);
  // The resource's error wraps the resource manager's, whose code is the one compared below.
  ASSERT_TRUE(underlying);
  int32_t code = 0;
  ASSERT_EQ(underlying->get_Code(&code), S_OK);
  EXPECT_EQ(code, 3002);
  EXPECT_FALSE(loading(resource.get()));
}

TEST_F(PublicResourceTest, CancellingALoadAnswersOnceWithoutError) {
  server_ = std::make_unique<TestHttpsServer>(certificates_->trusted());
  TestResponse response;
  response.headers = "Content-Type: application/octet-stream\r\n";
  response.body = "collection";
  // The server keeps the answer back until releaseHeld, so the load is certain to be unfinished
  // when it is cancelled.
  response.held = true;
  server_->setResponse("/held.zip", response);
  auto resource = create(component::utf8ToUtf16(server_->url("/held.zip")));
  Outcomes outcomes;
  ASSERT_EQ(resource->Load(outcomes.handler().get()), S_OK);
  EXPECT_TRUE(loading(resource.get()));
  // Waits until the request has reached the server, so the cancellation meets a transfer under way
  // and not one still queued.
  ASSERT_TRUE(server_->waitForRequests(1, 10s));
  ASSERT_EQ(resource->CancelLoading(), S_OK);
  ASSERT_TRUE(outcomes.waitFor(1));
  EXPECT_FALSE(loading(resource.get()));
  // The answer is let go only after the cancellation was reported. A late completion would then
  // show as a second outcome within the pause.
  server_->releaseHeld();
  std::this_thread::sleep_for(200ms);
  auto seen = outcomes.outcomes();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].success);
  // A null error is what tells a cancelled load from a failed one, since both report false.
  EXPECT_FALSE(seen[0].error);
}

TEST_F(PublicResourceTest, HandlersThatFailOrLoadAgainLeaveTheLoaderWorking) {
  std::vector<std::string> lines;
  std::mutex linesMutex;
  const int listener =
      velmar::addLogListener(velmar::LogLevel::Error, [&](const char* line) {
        std::lock_guard lock(linesMutex);
        lines.emplace_back(line);
      });
  auto failing = create(fileUrl("failing.zip", "a"));
  Outcomes outcomes;
  ASSERT_EQ(failing->Load(makeDelegate<LoadCompletionHandler>(
                              [&](bool success, IErrorPublicNonVirtuals* error) {
                                // Recorded before the throw, so the wait below sees this outcome
                                // although the handler fails.
                                outcomes.add(success, error);
                                throw component::FailureError();
                              })
                              .get()),
            S_OK);
  ASSERT_TRUE(outcomes.waitFor(1));

  // A handler that loads another resource from the loader thread returns, and that load
  // completes.
  auto second = create(fileUrl("second.zip", "b"));
  auto first = create(fileUrl("first.zip", "c"));
  ASSERT_EQ(first->Load(makeDelegate<LoadCompletionHandler>(
                            [&](bool success, IErrorPublicNonVirtuals* error) {
                              outcomes.add(success, error);
                              component::check(second->Load(outcomes.handler().get()));
                            })
                            .get()),
            S_OK);
  // One outcome from the failing handler, one from the first resource and one from the second make
  // three.
  ASSERT_TRUE(outcomes.waitFor(3));
  velmar::removeLogListener(listener);
  for (const auto& outcome : outcomes.outcomes()) {
    EXPECT_TRUE(outcome.success);
    EXPECT_FALSE(outcome.error);
  }
  std::lock_guard lock(linesMutex);
  bool logged = false;
  for (const std::string& line : lines) {
    // The thrown FailureError reaches the loader as the handler's result 0x80004005, which the
    // resource logs in hexadecimal.
    logged = logged || line.find("0x80004005") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// The answer comes inside Load, so the count is checked without a wait. The last line shows that a
// null handler is still refused when there is no core to load from.
TEST(PublicResourceWithoutCoreTest, AnswersAtOnceAndNeverLoads) {
  Ref<ITargetCollectionResourcePublicNonVirtuals> resource(
      makeObject<TargetCollectionResource>(nullptr));
  Outcomes outcomes;
  ASSERT_EQ(resource->Load(outcomes.handler().get()), S_OK);
  ASSERT_EQ(outcomes.outcomes().size(), 1u);
  EXPECT_FALSE(outcomes.outcomes()[0].success);
  bool isLoading = true;
  ASSERT_EQ(resource->get_IsLoading(&isLoading), S_OK);
  EXPECT_FALSE(isLoading);
  EXPECT_EQ(resource->CancelLoading(), S_OK);
  EXPECT_EQ(resource->Load(nullptr), component::E_POINTER);
}

}  // namespace
}  // namespace zentavio::sdk::api
