/*
 * Gives the resource tests their surroundings and two recorders. The certificates are made once
 * per suite, while the directory, worker, manager and server are new for each test. A test creates
 * resources with makeResource, passes completions from Completions::make to load, and blocks in
 * waitFor before it compares what was recorded. Resources use the manager without owning it, so
 * they must be destroyed before TearDown; locals of a test body are.
 */
#pragma once

// Target-collection resources over the SDK's resource manager, a test HTTPS server with the
// trusted test authority, and files in a folder of the test's own.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/file_system.h"
#include "sdk/network/network_manager.h"
#include "sdk/network/resource_manager_test_support.h"
#include "sdk/network/test_https_server_test_support.h"
#include "sdk/network/tls_trust.h"
#include "sdk/trackers/target_collection_resource_internal.h"

namespace zentavio::universal_sdk::target_collection_resource_internal_test {

using namespace std::chrono_literals;
using common_code::testing::closedPort;
using common_code::testing::TestCertificates;
using common_code::testing::TestHttpsServer;
using common_code::testing::TestResponse;
using testing::TestResourceWorker;

// An upper limit for waits that should succeed; they return as soon as their condition holds.
inline constexpr auto kWait = 25s;

inline TestResponse octets(std::string body) {
  TestResponse response;
  response.headers = "Content-Type: application/octet-stream\r\n";
  response.body = std::move(body);
  return response;
}

// What completions received, in order.
class Completions {
 public:
  struct Outcome {
    bool success = false;
    std::optional<sdk::Error> error;
  };

  // The returned callback keeps a pointer to this object, so the recorder must outlive every load
  // that can still answer. The label is copied into the callback.
  sdk::TargetCollectionResource::Completion make(std::string label) {
    return [this, label](bool success, std::unique_ptr<sdk::Error> error) {
      std::lock_guard lock(mutex_);
      // Label and outcome are added under one lock, so the same index in labels() and outcomes()
      // belongs to the same call.
      labels_.push_back(label);
      Outcome outcome;
      outcome.success = success;
      // The error dies with the callback's argument, so its value is copied; a null error leaves
      // the optional empty.
      if (error) outcome.error = *error;
      outcomes_.push_back(std::move(outcome));
      changed_.notify_all();
    };
  }
  // Returns true at once if the count is already reached and false on timeout. It waits for at
  // least count outcomes, so a surplus call has to be checked through outcomes().
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return outcomes_.size() >= count; });
  }
  std::vector<std::string> labels() {
    std::lock_guard lock(mutex_);
    return labels_;
  }
  // Returns a copy, since a later completion may grow the vector while the caller reads.
  std::vector<Outcome> outcomes() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> labels_;
  std::vector<Outcome> outcomes_;
};

// Counts each kind of notification in an atomic, so a test can read the counts while another
// thread delivers.
class RecordingObserver : public TargetCollectionResourceInternalObservable {
 public:
  void resourceLoaded(TargetCollectionResourceInternal& resource) override {
    path = resource.getLocalPath();
    ++loaded;
  }
  void resourceFailed(TargetCollectionResourceInternal&, const sdk::Error& error) override {
    std::lock_guard lock(mutex);
    failures.push_back(error);
    // Counted after the error is stored, so a test that has seen the count finds the entry.
    ++failed;
  }
  void resourceReleased() override { ++released; }

  std::atomic<int> loaded{0};
  std::atomic<int> failed{0};
  std::atomic<int> released{0};
  std::string path;  // written on the delivering thread before `loaded` counts up
  std::mutex mutex;
  std::vector<sdk::Error> failures;
};

// Resources over the SDK's resource manager, a test server with the trusted test authority,
// and files in a folder of the test's own.
class TargetCollectionResourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = ::testing::TempDir() + "target_resource_XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    suiteDirectory_ = new std::string(pattern);
    certificates_ = new TestCertificates(*suiteDirectory_ + "/authority.pem");
  }
  static void TearDownTestSuite() {
    // The file goes before its directory, and both paths are read before the objects holding them
    // are deleted.
    common_code::removePath(certificates_->caFilePath());
    common_code::removePath(*suiteDirectory_);
    delete certificates_;
    delete suiteDirectory_;
  }
  void SetUp() override {
    // Set before the manager and the server exist, so no connection of the test is made without
    // the test authority.
    common_code::setTrustedCertificateAuthoritiesFile(certificates_->caFilePath());
    std::string pattern = ::testing::TempDir() + "target_files_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    worker_ = std::make_unique<TestResourceWorker>(directory_);
    // The manager gets a plain pointer to the worker, so worker_ must outlive it. The order of the
    // members and of TearDown both ensure that.
    manager_ = std::make_unique<ResourceManager>(worker_.get());
    server_ = std::make_unique<TestHttpsServer>(certificates_->trusted());
  }
  void TearDown() override {
    server_.reset();
    manager_.reset();
    // Files written by makeFile are removed first, then the directory that held them.
    for (const std::string& path : created_) common_code::removePath(path);
    common_code::removePath(directory_);
    common_code::setTrustedCertificateAuthoritiesFile("");
  }

  std::string makeFile(const std::string& name, const std::string& content) {
    const std::string path = directory_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is written
    // before the path is handed out.
    std::ofstream(path, std::ios::binary) << content;
    created_.push_back(path);
    return path;
  }
  std::unique_ptr<TargetCollectionResourceInternal> makeResource(const std::string& url) {
    // The three flags are accepted by the constructor and ignored.
    return std::make_unique<TargetCollectionResourceInternal>(manager_.get(), url, true, true,
                                                              true);
  }
  std::size_t getCount(const std::string& path) const {
    std::size_t count = 0;
    for (const auto& request : server_->requests()) {
      // Compares the whole target, so a request with a query string does not count for the bare
      // path.
      if (request.target == path) ++count;
    }
    return count;
  }
  // A download the test server holds until released.
  std::string heldUrl(const std::string& path, const std::string& body = "collection") {
    TestResponse response = octets(body);
    response.held = true;
    // The response is in place before the URL is returned, so no request for it can come too
    // early.
    server_->setResponse(path, response);
    return server_->url(path);
  }

  static inline std::string* suiteDirectory_ = nullptr;
  static inline TestCertificates* certificates_ = nullptr;
  // Declared ahead of the worker and the manager, so it is constructed before them and destroyed
  // after them.
  common_code::NetworkManager network_;
  std::string directory_;
  std::vector<std::string> created_;
  std::unique_ptr<TestResourceWorker> worker_;
  std::unique_ptr<ResourceManager> manager_;
  std::unique_ptr<TestHttpsServer> server_;
};

}  // namespace zentavio::universal_sdk::target_collection_resource_internal_test
