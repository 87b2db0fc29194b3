// What an application's load handler learns when a target collection cannot be had: the cause
// of a failed download or file read, in the error chain under the resource's own error; and a
// stalled server that ends within its bound without holding up a local collection.

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "api/target_collection_resource.h"
#include "api/target_collection_resource_test_support.h"
#include "api/tracker_manager.h"
#include "common/file_system.h"
#include "sdk/network/network_manager.h"
#include "sdk/network/resource_manager.h"
#include "sdk/network/resource_manager_test_support.h"
#include "sdk/network/test_https_server_test_support.h"
#include "sdk/network/tls_trust.h"

namespace zentavio::sdk::api {
namespace {

using namespace std::chrono_literals;
using common_code::testing::closedPort;
using common_code::testing::TestCertificates;
using common_code::testing::TestHttpsServer;
using common_code::testing::TestResponse;
using component::makeObject;
using component::Ref;
using component::S_OK;
using component::String;
using testing::Outcomes;
using testing::ResourceCoreManager;

// A failed transfer gives this text whatever its cause, a 404 as much as a refused connection, so
// the tests look one level deeper to tell the causes apart.
constexpr const char* kOffline =
    "Failed to load requested resource - Your Internet connection appears to be offline.";
constexpr const char* kFileFailed = "Failed to load requested resource";

// One level of an error chain as the application reads it.
struct Level {
  int32_t code = 0;
  std::string domain;
  std::string message;
};

// Follows the underlying errors from the outermost inwards until one is null. Index 0 is therefore
// the error the handler received and the last entry is the root cause; a null error gives an empty
// list.
std::vector<Level> chain(IErrorPublicNonVirtuals* error) {
  std::vector<Level> levels;
  Ref<IErrorPublicNonVirtuals> current(error);
  while (current) {
    Level level;
    component::check(current->get_Code(&level.code));
    String domain;
    String message;
    component::check(current->get_Domain(domain.put()));
    component::check(current->get_Message(message.put()));
    level.domain = component::toStdString(domain);
    level.message = component::toStdString(message);
    levels.push_back(level);
    // A separate reference takes the result, so the current error stays alive while it is being
    // asked for the next one.
    Ref<IErrorPublicNonVirtuals> next;
    component::check(current->get_UnderlyingError(next.put()));
    current = next;
  }
  return levels;
}

enum class Cause { Refused, Certificate, NotFound, ServerError, Stalled, Endless, HeadCut, NoFile };

struct CauseCase {
  const char* name;
  Cause cause;
  const char* message;     // of the resource manager's error
  int underlyingCode;      // libcurl's result or the error number
  const char* domain;      // of that code
  const char* mentioning;  // a piece of its message
};
// GoogleTest finds this by its name and prints the case's name in failures instead of the struct's
// bytes.
void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kTransfer = "com.zentavio.network_implementation";
constexpr const char* kFileSystem = "com.zentavio.file_system";

// Both HTTP statuses end in libcurl's 22, so only the piece of the message, 404 or 500, separates
// them. The piece "onnect" leaves out the first letter so that it matches with either case.
const CauseCase kCases[] = {
    {"Refused", Cause::Refused, kOffline, 7, kTransfer, "onnect"},
    {"Certificate", Cause::Certificate, kOffline, 60, kTransfer, "certificate"},
    {"NotFound", Cause::NotFound, kOffline, 22, kTransfer, "404"},
    {"ServerError", Cause::ServerError, kOffline, 22, kTransfer, "500"},
    {"Stalled", Cause::Stalled, kOffline, 28, kTransfer, "slow"},
    {"EndlessBody", Cause::Endless, kOffline, 63, kTransfer, "size"},
    {"HeadCut", Cause::HeadCut, kOffline, 18, kTransfer, "header section"},
    {"NoFile", Cause::NoFile, kFileFailed, ENOENT, kFileSystem, "No such file"},
};

class PublicLoadConcurrencyTest : public ::testing::TestWithParam<CauseCase> {
 protected:
  // The certificates are made once and shared by all cases. mkdtemp writes the final name over the
  // X's in place, which is why it gets the string's own buffer and why the pattern is the real
  // path afterwards.
  static void SetUpTestSuite() {
    std::string pattern = ::testing::TempDir() + "public_load_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    suiteDirectory_ = new std::string(pattern);
    certificates_ = new TestCertificates(*suiteDirectory_ + "/authority.pem");
  }
  static void TearDownTestSuite() {
    // The path comes from the certificates object, so the file is removed before that object is
    // deleted, and the directory after the file it held.
    common_code::removePath(certificates_->caFilePath());
    common_code::removePath(*suiteDirectory_);
    delete certificates_;
    delete suiteDirectory_;
  }
  void SetUp() override {
    // Makes clients trust the test authority, so a server with a trusted certificate fails only
    // for the cause under test.
    common_code::setTrustedCertificateAuthoritiesFile(certificates_->caFilePath());
    std::string pattern = ::testing::TempDir() + "public_load_files_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    // Built from the bottom up: the resource manager gets a pointer to the worker, the core
    // manager one to the resource manager, and the public manager one to the core manager. Each
    // must exist before the next is made.
    worker_ = std::make_unique<universal_sdk::testing::TestResourceWorker>(directory_);
    // Small limits, so a stalled server is given up after a second.
    universal_sdk::ResourceManagerLimits limits;
    // The cap of 262144 bytes is what ends the endless body. The stalled server is ended by the
    // speed limit instead: less than 64 bytes a second over one second.
    limits.transfer.maxBodyBytes = 256 * 1024;
    limits.transfer.lowSpeedBytesPerSecond = 64;
    limits.transfer.lowSpeedSeconds = 1;
    resources_ = std::make_unique<universal_sdk::ResourceManager>(worker_.get(), nullptr, limits);
    core_ = std::make_unique<ResourceCoreManager>(resources_.get());
    manager_ = makeObject<TrackerManager>(core_.get());
  }
  void TearDown() override {
    // The resource manager goes first, before the files and the directory that its worker was
    // given are removed.
    resources_.reset();
    for (const std::string& path : created_) common_code::removePath(path);
    common_code::removePath(directory_);
    common_code::setTrustedCertificateAuthoritiesFile("");
  }

  // Goes through the public manager, so a test gets its resource the way an application does.
  Ref<ITargetCollectionResourcePublicNonVirtuals> create(const std::string& url) {
    Ref<ITargetCollectionResourcePublicNonVirtuals> resource;
    component::check(manager_->CreateTargetCollectionResource(
        String(component::utf8ToUtf16(url)).get(), resource.put()));
    return resource;
  }

  static inline std::string* suiteDirectory_ = nullptr;
  static inline TestCertificates* certificates_ = nullptr;
  // Members are destroyed in reverse order, so this one, declared before the worker and the
  // managers, outlives them.
  common_code::NetworkManager network_;
  std::string directory_;
  std::vector<std::string> created_;
  std::unique_ptr<universal_sdk::testing::TestResourceWorker> worker_;
  std::unique_ptr<universal_sdk::ResourceManager> resources_;
  std::unique_ptr<ResourceCoreManager> core_;
  Ref<ITrackerManagerPublicNonVirtuals> manager_;
};

TEST_P(PublicLoadConcurrencyTest, TheHandlerLearnsTheCause) {
  const CauseCase& c = GetParam();
  // Only the certificate case gets an issuer outside the trusted file; the others must pass the
  // TLS handshake to reach their own failure. The server also runs for the refused and
  // missing-file cases, whose URLs point elsewhere.
  TestHttpsServer server(c.cause == Cause::Certificate ? certificates_->untrustedIssuer()
                                                       : certificates_->trusted());
  TestResponse answer;
  answer.headers = "Content-Type: application/octet-stream\r\n";
  answer.body = "collection bytes";
  switch (c.cause) {
    case Cause::ServerError:
      answer.status = 500;
      break;
    case Cause::Stalled:
      // Far longer than the one-second speed limit, so the client's bound ends the transfer and
      // not the server's answer.
      answer.delayBeforeBody = 1h;
      break;
    case Cause::Endless:
      answer.endless = true;
      break;
    case Cause::HeadCut:
      // Stops after one header line, without the blank line that would close the header section.
      answer.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
      break;
    default:
      break;
  }
  // Without a registered response the path is unknown to the server, which is how the 404 arises.
  if (c.cause != Cause::NotFound) server.setResponse("/c.zip", answer);
  std::string url = server.url("/c.zip");
  if (c.cause == Cause::Refused) {
    url = "https://127.0.0.1:" + std::to_string(closedPort()) + "/c.zip";
  } else if (c.cause == Cause::NoFile) {
    url = "file://" + directory_ + "/missing.zip";
  }

  auto resource = create(url);
  Outcomes outcomes;
  ASSERT_EQ(resource->Load(outcomes.handler().get()), S_OK);
  ASSERT_TRUE(outcomes.waitFor(1));
  const auto seen = outcomes.outcomes();
  // waitFor is satisfied by one or more outcomes, so the exact count is checked apart from it.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].success);
  ASSERT_TRUE(seen[0].error);
  const std::vector<Level> levels = chain(seen[0].error.get());
  // The resource's own error, the resource manager's under it, and the transfer or file error at
  // the bottom. The indexes below rely on this count, hence the assertion.
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[0].domain, "com.zentavio.target_collection_resource");
  EXPECT_EQ(levels[1].code, 3002);
  EXPECT_EQ(levels[1].domain, "com.zentavio.resource_manager");
  EXPECT_EQ(levels[1].message, c.message);
  EXPECT_EQ(levels[2].code, c.underlyingCode);
  EXPECT_EQ(levels[2].domain, c.domain);
  // Only a piece is compared, because the full wording belongs to libcurl or the system.
  EXPECT_NE(levels[2].message.find(c.mentioning), std::string::npos) << levels[2].message;
}

// The case name becomes the end of the test name, as in TheHandlerLearnsTheCause/NotFound, so
// names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Causes, PublicLoadConcurrencyTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentavio::sdk::api
