/*
 * Builds the test surroundings in two layers: certificates made once per suite, and a folder,
 * worker and manager per test. The authority file is set before a manager can exist, and the
 * manager itself is made on first use, so a test may replace worker_ beforehand. Time stands still
 * unless a test changes now_.
 */
#pragma once

// The resource manager's test fixture: the trusted test authority, a folder of the test's own
// and a manager over it with a clock moved by hand.

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/file_system.h"
#include "sdk/network/network_manager.h"
#include "sdk/network/resource_manager.h"
#include "sdk/network/resource_manager_test_support.h"
#include "sdk/network/test_https_server_test_support.h"
#include "sdk/network/tls_trust.h"

namespace zentavio::universal_sdk::resource_manager_test {

using namespace std::chrono_literals;
using common_code::testing::closedPort;
using common_code::testing::TestCertificates;
using common_code::testing::TestHttpsServer;
using common_code::testing::TestResponse;
using testing::RecordingRequester;
using testing::ResourceEvent;
using testing::TestResourceWorker;
using Kind = ResourceEvent::Kind;

// These texts are written out instead of taken from the implementation, so a changed domain or
// message there makes tests fail.
inline constexpr const char* kDomain = "com.zentavio.resource_manager";
inline constexpr const char* kOffline =
    "Failed to load requested resource - Your Internet connection appears to be offline.";
inline constexpr int64_t kStart = 1700000000;

inline TestResponse octets(std::string body) {
  TestResponse response;
  response.headers = "Content-Type: application/octet-stream\r\n";
  response.body = std::move(body);
  return response;
}

// The suite's test authority is trusted during every test; each test has a folder of its own
// and a resource manager over it, with a clock it moves by hand.
class ResourceManagerTest : public ::testing::Test {
 protected:
  // GoogleTest runs this pair once for each suite derived from the fixture, so the static pointers
  // are filled and freed again every time.
  static void SetUpTestSuite() {
    std::string pattern = ::testing::TempDir() + "resource_manager_XXXXXX";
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
    common_code::setTrustedCertificateAuthoritiesFile(certificates_->caFilePath());
    std::string pattern = ::testing::TempDir() + "resource_files_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    worker_ = std::make_unique<TestResourceWorker>(directory_);
  }
  void TearDown() override {
    // Destroying the manager first stops its loaders and removes its private directory, which lies
    // inside directory_ and would keep that folder from being empty.
    manager_.reset();
    for (const std::string& path : created_) common_code::removePath(path);
    common_code::removePath(directory_);
    common_code::setTrustedCertificateAuthoritiesFile("");
  }

  ResourceManager& manager() {
    if (!manager_) {
      manager_ = std::make_unique<ResourceManager>(worker_.get(), [this] { return now_.load(); });
    }
    return *manager_;
  }
  std::string makeFile(const std::string& name, const std::string& content) {
    const std::string path = directory_ + "/" + name;
    // The temporary stream is closed at the end of the statement, so the content is written before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    created_.push_back(path);
    return path;
  }

  static inline std::string* suiteDirectory_ = nullptr;
  static inline TestCertificates* certificates_ = nullptr;
  // Declared before manager_ and therefore destroyed after it.
  common_code::NetworkManager network_;  // libcurl's global set-up
  std::string directory_;
  std::vector<std::string> created_;
  // Atomic because the loader threads read the clock while a test moves it.
  std::atomic<int64_t> now_{kStart};
  std::unique_ptr<TestResourceWorker> worker_;
  std::unique_ptr<ResourceManager> manager_;
};

}  // namespace zentavio::universal_sdk::resource_manager_test
