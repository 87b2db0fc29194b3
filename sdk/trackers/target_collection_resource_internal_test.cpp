/*
 * Takes a resource through its states: loaded, failed, cancelled, loaded again after a cancel, and
 * destroyed while loading. Responses held by the test server keep a load running for as long as a
 * test needs to act on it. The label given to each completion shows which load's completion was
 * called, which matters because a finished resource answers later loads through the completion it
 * already has. Request counts show whether a load reached the network.
 */
#include "sdk/trackers/target_collection_resource_internal.h"

#include <gtest/gtest.h>

#include "sdk/trackers/target_collection_resource_internal_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace target_collection_resource_internal_test;

// Polls every 2 ms until the predicate holds, and returns false once the timeout has passed. The
// predicate is tried before the clock is read, so a condition that already holds returns without a
// sleep.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST_F(TargetCollectionResourceTest, LoadsOnceAndReportsToTheFirstCompletion) {
  const std::string url = heldUrl("/t.zip", "targets");
  auto resource = makeResource(url);
  RecordingObserver early;
  resource->addObserver(&early);
  Completions completions;
  EXPECT_FALSE(resource->isLoading());
  resource->load(completions.make("first"));
  EXPECT_TRUE(resource->isLoading());
  // The held request has reached the server, so the load is certain to be still running when the
  // next one is tried.
  ASSERT_TRUE(server_->waitForRequests(1, 10s));
  resource->load(completions.make("while loading"));  // no request, never called
  server_->releaseHeld();
  ASSERT_TRUE(completions.waitFor(1));
  EXPECT_FALSE(resource->isLoading());
  EXPECT_EQ(resource->getLoadingState(), TargetCollectionResourceInternal::Loaded);
  // No wait is needed: observers are told before the completion runs, and waitFor has seen the
  // completion.
  EXPECT_EQ(early.loaded.load(), 1);
  std::ifstream file(resource->getLocalPath(), std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "targets");

  resource->load(completions.make("after"));  // the first completion hears it again
  ASSERT_TRUE(completions.waitFor(2));
  // The label "after" never shows up: a load on a loaded resource calls the stored completion and
  // drops the one passed in.
  EXPECT_EQ(completions.labels(), (std::vector<std::string>{"first", "first"}));
  for (const auto& outcome : completions.outcomes()) {
    EXPECT_TRUE(outcome.success);
    EXPECT_FALSE(outcome.error.has_value());
  }
  // Both answers came from a single request.
  EXPECT_EQ(getCount("/t.zip"), 1u);

  RecordingObserver late;
  resource->addObserver(&late);  // told at once
  // The observer is told on this thread inside addObserver, so the count can be read directly.
  EXPECT_EQ(late.loaded.load(), 1);
  EXPECT_EQ(late.path, resource->getLocalPath());
  // Both observers are destroyed before the resource, so they must be removed before its
  // destructor notifies those left.
  resource->removeObserver(&early);
  resource->removeObserver(&late);
}

TEST_F(TargetCollectionResourceTest, AFailureReachesTheCompletionAndLaterObservers) {
  // Loads from a port where no connection is expected to succeed; the test server plays no part.
  const std::string url = "https://127.0.0.1:" + std::to_string(closedPort()) + "/gone.zip";
  auto resource = makeResource(url);
  Completions completions;
  resource->load(completions.make("first"));
  ASSERT_TRUE(completions.waitFor(1));
  EXPECT_FALSE(resource->isLoading());
  const std::string message =
      "The target collection resouce is not accessible from the given URL '" + url + "'";
  auto outcome = completions.outcomes()[0];
  EXPECT_FALSE(outcome.success);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->getCode(), 1001);
  EXPECT_EQ(outcome.error->getDomain(), "com.zentavio.target_collection_resource");
  EXPECT_EQ(outcome.error->getMessage(), message);
  // The errors are nested three deep: 1001 from the resource, 3002 beneath it and 7 at the bottom.
  ASSERT_NE(outcome.error->getUnderlyingError(), nullptr);
  EXPECT_EQ(outcome.error->getUnderlyingError()->getCode(), 3002);
  EXPECT_EQ(outcome.error->getUnderlyingError()->getUnderlyingError()->getCode(), 7);

  RecordingObserver late;
  resource->addObserver(&late);
  ASSERT_EQ(late.failed.load(), 1);
  EXPECT_EQ(late.failures[0].getCode(), 1001);
  EXPECT_EQ(late.failures[0].getDomain(), "com.zentavio.target_collection_resource");
  // A late observer gets the resource's code and domain, but the text of the cause instead of the
  // message with the URL that the completion received.
  EXPECT_EQ(late.failures[0].getMessage(),
            "Failed to load requested resource - Your Internet connection appears to be "
            "offline.");

  resource->load(completions.make("again"));  // the stored failure, no new request
  ASSERT_TRUE(completions.waitFor(2));
  outcome = completions.outcomes()[1];
  EXPECT_EQ(completions.labels()[1], "first");
  EXPECT_FALSE(outcome.success);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->getMessage(), message);
  // The repeated answer is built without the cause: it has the same message as the first, but no
  // underlying error.
  EXPECT_EQ(outcome.error->getUnderlyingError(), nullptr);
  resource->removeObserver(&late);
}

TEST_F(TargetCollectionResourceTest, CancelAnswersTheCompletionOnceAndALaterLoadStartsAgain) {
  const std::string url = heldUrl("/c.zip");
  auto resource = makeResource(url);
  RecordingObserver observer;
  resource->addObserver(&observer);
  Completions completions;
  resource->load(completions.make("cancelled"));
  // Cancelling only after the request has arrived makes sure a download in progress is cancelled,
  // not one still to be sent.
  ASSERT_TRUE(server_->waitForRequests(1, 10s));
  resource->cancelLoading();
  resource->cancelLoading();  // not loading any more: nothing
  // Read without waiting, because cancelLoading calls the completion before it returns. The error
  // is null, which tells a cancel from a failure.
  ASSERT_EQ(completions.outcomes().size(), 1u);
  EXPECT_FALSE(completions.outcomes()[0].success);
  EXPECT_FALSE(completions.outcomes()[0].error.has_value());
  EXPECT_FALSE(resource->isLoading());
  EXPECT_EQ(resource->getLoadingState(), TargetCollectionResourceInternal::Cancelled);

  server_->releaseHeld();  // the cancelled download's answer reaches nobody
  ASSERT_TRUE(eventually([&] { return getCount("/c.zip") >= 1; }));
  // An answer that must not come cannot be waited for, so a wrong one gets 200 ms to show itself.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(completions.outcomes().size(), 1u);
  EXPECT_EQ(observer.loaded.load(), 0);

  resource->load(completions.make("again"));
  ASSERT_TRUE(completions.waitFor(2));
  // After a cancel the new completion takes the place of the old one, unlike after a success or
  // failure, where the first is kept.
  EXPECT_EQ(completions.labels()[1], "again");
  EXPECT_TRUE(completions.outcomes()[1].success);
  // The observer stayed registered through the cancel and hears only the second load.
  EXPECT_EQ(observer.loaded.load(), 1);
  resource->removeObserver(&observer);
}

// Both loads share one request, so a cancel must end only the caller's interest in it and leave
// the download running for the other.
TEST_F(TargetCollectionResourceTest, TwoResourcesOfOneUrlNeverCancelEachOther) {
  const std::string url = heldUrl("/shared.zip");
  auto first = makeResource(url);
  auto second = makeResource(url);
  Completions completions;
  first->load(completions.make("first"));
  second->load(completions.make("second"));
  ASSERT_TRUE(server_->waitForRequests(1, 10s));
  first->cancelLoading();
  server_->releaseHeld();
  ASSERT_TRUE(completions.waitFor(2));
  // The order is fixed: the cancel answers first while the response is still held, and second can
  // finish only after the release.
  EXPECT_EQ(completions.labels(), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(completions.outcomes()[1].success);
  EXPECT_EQ(getCount("/shared.zip"), 1u);
}

TEST_F(TargetCollectionResourceTest, DestroyingALoadingResourceReleasesItsObservers) {
  const std::string url = heldUrl("/released.zip");
  auto resource = makeResource(url);
  RecordingObserver observer;
  resource->addObserver(&observer);
  Completions completions;
  resource->load(completions.make("destroyed"));
  ASSERT_TRUE(server_->waitForRequests(1, 10s));
  resource.reset();
  // The destructor tells the observer on this thread, so the count is there once reset returns. No
  // removeObserver follows, as the resource is gone.
  EXPECT_EQ(observer.released.load(), 1);
  server_->releaseHeld();
  ASSERT_TRUE(eventually([&] { return getCount("/released.zip") >= 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(observer.loaded.load(), 0);
  // Destroying differs from cancelLoading: the completion is dropped without a call, where a
  // cancel would answer it with false and null.
  EXPECT_EQ(completions.outcomes().size(), 0u);
}

TEST_F(TargetCollectionResourceTest, LocalFilesLoadThroughFileUrls) {
  const std::string path = makeFile("local.zip", "local");
  auto resource = makeResource("file://" + path);
  Completions completions;
  resource->load(completions.make("local"));
  ASSERT_TRUE(completions.waitFor(1));
  EXPECT_TRUE(completions.outcomes()[0].success);
  // The path is that of the original file, not of a copy.
  EXPECT_EQ(resource->getLocalPath(), path);
}

}  // namespace
}  // namespace zentavio::universal_sdk
