// Map records, map collections and their ".zto" archives: what is written, what a read does
// with it, and how saving and loading report.
#include <gtest/gtest.h>

#include "engine/recognition/map_persistence_test_support.h"

namespace velmar {
namespace {

using namespace map_persistence_test;

// Training reads every map's descriptors under that map's read hold while a mapper may rewrite
// them under its write hold.
TEST(MapCollectionConcurrency, TrainingWhileAMapperRewritesDescriptors) {
  auto collection = savedCollection(2, 70);
  std::atomic<bool> done{false};
  std::thread mapper([&] {
    std::mt19937 random(3);
    while (!done.load()) {
      {
        // The hold ends with this inner block, before the yield, so training gets a chance to take
        // the map's read hold between two rewrites.
        MapWriter writer(collection->mapAt(1));
        for (const MapPoint& point : collection->mapAt(1).mapPoints()) {
          point->descriptor = randomDescriptor(random);
        }
      }
      std::this_thread::yield();
    }
  });
  // Each training replaces the forest rather than adding to it: after eight runs over two maps of
  // 12 points the count below is 12 + 12 = 24, not 192. The mapper changes descriptors but neither
  // adds nor removes points, so these numbers hold however the threads interleave.
  for (int i = 0; i < 8; ++i) collection->trainForest();
  done = true;
  mapper.join();
  EXPECT_EQ(collection->classification.strengthMap, (std::vector<int32_t>{12, 12}));
  EXPECT_EQ(collection->classification.majorForest.descriptorCount(), 24u);
}

// --- The loader thread ---

TEST(ResourceLoaderTest, BlockingLoads) {
  TempFolder folder;
  const std::string path = folder.file("model.zto");
  ASSERT_TRUE(Loader::saveDataset(savedCollection(1, 100), path));
  std::shared_ptr<DatasetBase> out;
  EXPECT_TRUE(Loader::loadBlocking(path, out, 0));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->kind(), DatasetBase::kMapCollectionKind);
  // The map was saved without a name of its own; saving named it after the file, less its
  // extension.
  EXPECT_EQ(out->targetNames(), std::vector<std::string>{"model"});

  std::shared_ptr<DatasetBase> missing;
  EXPECT_FALSE(Loader::loadBlocking(folder.file("absent.zto"), missing, 0));
  EXPECT_FALSE(missing);
  EXPECT_FALSE(Loader::loadBlocking(folder.file(""), missing, 0));  // a folder
}

// A load has one outcome: a callback that throws is not followed by an error callback, and a
// failed load whose error callback throws ends quietly too.
TEST(ResourceLoaderTest, ThrowingCallbackIsNotReportedAsALoadFailure) {
  TempFolder folder;
  const std::string path = folder.file("model.zto");
  ASSERT_TRUE(Loader::saveDataset(savedCollection(1, 105), path));
  struct Case {
    const char* name;
    std::string path;
    int loaded, errors;
  };
  const Case cases[] = {{"loaded", path, 1, 0}, {"missing", folder.file("absent.zto"), 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted on the loader thread and read here; the handle's inner scope ends before the checks,
    // so both counts are final by then.
    std::atomic<int> loaded{0};
    std::atomic<int> errors{0};
    {
      Loader::LoadHandle handle;
      Loader::loadAsync(
          handle, c.path,
          [&](std::shared_ptr<DatasetBase>, bool) {
            ++loaded;
            throw std::runtime_error("caller's failure");
          },
          [&](int, const std::string&) {
            ++errors;
            throw std::runtime_error("caller's failure");
          },
          0);
    }  // joins the loader thread
    EXPECT_EQ(loaded.load(), c.loaded);
    EXPECT_EQ(errors.load(), c.errors);
  }
}

TEST(ResourceLoaderTest, CancelledLoadCallsNoCallback) {
  TempFolder folder;
  const std::string path = folder.file("model.zto");
  ASSERT_TRUE(Loader::saveDataset(savedCollection(1, 110), path));
  Loader::Status status;
  // Set before the load starts, so the outcome does not depend on timing. The load runs on this
  // thread, which is why a plain int can count the callbacks.
  status.cancelRequested = 1;
  int callbacks = 0;
  ZipBinInputStream stream(path);
  Loader::loadMapCollection(
      std::make_shared<MapCollection>(), [&](int, const std::string&) { ++callbacks; }, status,
      [&](std::shared_ptr<DatasetBase>, bool) { ++callbacks; }, 0, stream);
  EXPECT_EQ(callbacks, 0);
  // A cancelled load leaves running at 1, whereas a load that reports its outcome ends with 0.
  EXPECT_EQ(status.running.load(), 1);
}

TEST(ResourceLoaderTest, CancelledHandleDoesNotWaitForItsThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::weak_ptr<Loader::Status> watched;
  {
    Loader::LoadHandle handle;
    handle.status = std::make_shared<Loader::Status>();
    watched = handle.status;
    // The thread owns a copy of the status and stays blocked until the promise is set, which
    // happens only after the handle is gone. A destructor that joined would therefore never
    // return.
    handle.thread = std::thread([status = handle.status, released] { released.wait(); });
    EXPECT_FALSE(handle.requestCancel());
    EXPECT_TRUE(handle.requestCancel());
  }  // would block forever if it joined
  // Lets the detached thread finish; the status expires once the thread has dropped its copy, so
  // the loop below waits for that without a join.
  release.set_value();
  while (!watched.expired()) std::this_thread::yield();
}

TEST(ResourceLoaderTest, HandleDestroyedInItsOwnCallback) {
  TempFolder folder;
  const std::string path = folder.file("model.zto");
  ASSERT_TRUE(Loader::saveDataset(savedCollection(1, 120), path));
  auto handle = std::make_unique<Loader::LoadHandle>();
  std::atomic<bool> done{false};
  // Expires only when both the handle and the loader thread have let go of the status. Waiting for
  // it as well as for done keeps the locals captured by reference alive until the callback is
  // over.
  std::weak_ptr<Loader::Status> watched;
  std::promise<void> started;
  std::shared_future<void> handleReady = started.get_future().share();
  Loader::loadAsync(
      *handle, path,
      [&](std::shared_ptr<DatasetBase> dataset, bool) {
        // The callback can run before loadAsync returns. Without this wait it could reset the
        // handle while the test thread still reads its status.
        handleReady.wait();
        EXPECT_TRUE(dataset);
        // Runs the handle's destructor on the very thread it holds, where a join would be a thread
        // waiting for itself.
        handle.reset();
        done = true;
      },
      [&](int, const std::string&) { done = true; }, 0);
  watched = handle->status;
  started.set_value();
  while (!done.load() || !watched.expired()) std::this_thread::yield();
  EXPECT_FALSE(handle);
}

TEST(ResourceLoaderTest, ConfigurationDocumentsAreForwarded) {
  std::istringstream broken("{ not json");
  EXPECT_EQ(Loader::loadConfiguration(broken).error.getCode(), 1);
  std::istringstream valid(R"({"Version": 1})");
  EXPECT_TRUE(Loader::loadConfiguration(valid).succeeded());
}

}  // namespace
}  // namespace velmar
