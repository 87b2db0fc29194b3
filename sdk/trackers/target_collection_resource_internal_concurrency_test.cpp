/*
 * Races the delivery of a load against calls that can meet it: adding an observer, destroying the
 * resource, and starting another load from inside a completion. Local file URLs provide the quick
 * loads, and a response the server has already delivered once provides an answer during the
 * request itself. Promises and short sleeps place the threads, and the recorders from the test
 * support count what arrived.
 */
#include "sdk/trackers/target_collection_resource_internal.h"

#include <gtest/gtest.h>

#include "sdk/trackers/target_collection_resource_internal_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace target_collection_resource_internal_test;

class TargetCollectionResourceConcurrencyTest : public TargetCollectionResourceTest {};

TEST_F(TargetCollectionResourceConcurrencyTest, AnObserverAddedWhileTheLoadCompletesIsToldOnce) {
  const std::string path = makeFile("race.zip", "race");
  for (int round = 0; round < 40; ++round) {
    auto resource = makeResource("file://" + path + "?round=" + std::to_string(round));
    RecordingObserver observer;
    Completions completions;
    std::thread adder([&] {
      // The delay runs through 0, 50 and so on up to 350 microseconds, each five times in 40
      // rounds, so the observer is added before, during or after the delivery.
      std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 8)));
      resource->addObserver(&observer);
    });
    resource->load(completions.make("race"));
    adder.join();
    ASSERT_TRUE(completions.waitFor(1));
    // The join proves the observer was added, and the completion runs after the observers are
    // told. Whichever side came first, the count is final here: 0 would be a missed outcome, 2 a
    // double report.
    EXPECT_EQ(observer.loaded.load(), 1) << "round " << round;
    // The observer dies before the resource, whose destructor tells every observer still
    // registered.
    resource->removeObserver(&observer);
  }
}

TEST_F(TargetCollectionResourceConcurrencyTest, AResourceReleasedDuringDeliveryIsNotTouchedAfter) {
  const std::string path = makeFile("deliver.zip", "deliver");
  auto resource = makeResource("file://" + path);
  std::promise<void> entered;
  std::promise<void> leave;
  std::shared_future<void> leaveFuture = leave.get_future().share();
  std::atomic<bool> completionEnded{false};
  resource->load([&](bool, std::unique_ptr<sdk::Error>) {
    // From here the delivery is in progress and stays so until leave is set.
    entered.set_value();
    leaveFuture.wait();
    completionEnded = true;
  });
  entered.get_future().wait();
  std::atomic<bool> destroyed{false};
  std::thread releaser([&] {
    resource.reset();  // waits for the running delivery
    EXPECT_TRUE(completionEnded.load());
    destroyed = true;
  });
  std::this_thread::sleep_for(50ms);
  // The reset must still be blocked while the completion has not returned.
  EXPECT_FALSE(destroyed.load());
  leave.set_value();
  releaser.join();
  EXPECT_TRUE(destroyed.load());
}

TEST_F(TargetCollectionResourceConcurrencyTest, ACompletionThatLoadsASecondResourceReturns) {
  const std::string firstPath = makeFile("first.zip", "first");
  const std::string secondPath = makeFile("second.zip", "second");
  server_->setResponse("/cached.zip", octets("cached"));
  // On the loader thread.
  auto second = makeResource("file://" + secondPath);
  Completions completions;
  auto first = makeResource("file://" + firstPath);
  // This completion records nothing itself; only the load it starts does, so an outcome shows that
  // the nested load got through.
  first->load([&](bool success, std::unique_ptr<sdk::Error>) {
    EXPECT_TRUE(success);
    second->load(completions.make("second"));
  });
  ASSERT_TRUE(completions.waitFor(1));
  EXPECT_TRUE(completions.outcomes()[0].success);

  // On the requesting thread, from a cache hit.
  auto warm = makeResource(server_->url("/cached.zip"));
  warm->load(completions.make("warm"));
  ASSERT_TRUE(completions.waitFor(2));
  // The same URL as warm, so the answer can come during the request. It is kept until the request
  // has returned, and only then does the completion start the third load.
  auto hit = makeResource(server_->url("/cached.zip"));
  auto third = makeResource("file://" + firstPath);
  hit->load([&](bool success, std::unique_ptr<sdk::Error>) {
    EXPECT_TRUE(success);
    third->load(completions.make("third"));
  });
  ASSERT_TRUE(completions.waitFor(3));
  // The entries are second, warm, third; hit adds none of its own.
  EXPECT_EQ(completions.labels()[2], "third");
}

}  // namespace
}  // namespace zentavio::universal_sdk
