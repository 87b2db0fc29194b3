// Map records, map collections and their ".zto" archives: what is written, what a read does
// with it, and how saving and loading report.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "engine/foundation/compute/random_engine.h"
#include "engine/foundation/serialization/variant.h"
#include "engine/foundation/serialization/zip_bin_stream.h"
#include "engine/map/map_guards.h"
#include "engine/map/object_model_test_support.h"
#include "engine/map/map_test_support.h"
#include "engine/recognition/map_collection.h"
#include "engine/recognition/resource_loader.h"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using Loader = DovrelIrResourceLoader;

std::vector<unsigned char> randomDescriptor(std::mt19937& random) {
  std::vector<unsigned char> bytes(32);
  for (auto& byte : bytes) byte = static_cast<unsigned char>(random() & 0xFF);
  return bytes;
}

// A map of `keyFrames` key frames that all observe `points` points on a grid.
void fillMap(Map& map, int keyFrames, int points, unsigned seed, float offset = 0.0f) {
  std::mt19937 random(seed);
  MapWriter writer(map);
  std::vector<MapPoint> created;
  for (int i = 0; i < points; ++i) {
    MapPoint point;
    point.setWorldPos(TooN::makeVector(offset + 0.1f * static_cast<float>(i % 7),
                                       0.2f * static_cast<float>(i / 7), 2.0f + 0.01f * i));
    point->descriptor = randomDescriptor(random);
    created.push_back(point);
  }
  map.addMapPoints(created);
  for (int k = 0; k < keyFrames; ++k) {
    KeyFrame keyFrame;
    keyFrame.setCamFromWorld(TooN::SE3<float>(TooN::makeVector(0.0f, 0.1f * k, 0.0f, 0.0f, 0.0f, 0.0f)));
    map.addKeyFrame(keyFrame);
    std::vector<Observation> observations;
    for (int i = 0; i < points; ++i) {
      Measurement measurement;
      measurement.rootPos = TooN::makeVector(10.0f * i + k, 5.0f * k);
      measurement.level = i % 3;
      observations.emplace_back(keyFrame, created[static_cast<std::size_t>(i)], measurement);
    }
    map.addObservations(observations);
  }
  map.setUseUnifiedCoordSystem(true);
}

class TempFolder {
 public:
  TempFolder() {
    path_ = fs::temp_directory_path() /
            ("map_persistence_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempFolder() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// --- The map record ---

// --- The collection ---

// --- Archives ---

std::shared_ptr<MapCollection> savedCollection(int maps, unsigned seed) {
  auto collection = std::make_shared<MapCollection>();
  for (int m = 0; m < maps; ++m) {
    fillMap(collection->mapAt(static_cast<std::size_t>(collection->addMap())), 3, 12,
            seed + static_cast<unsigned>(m), 5.0f * static_cast<float>(m));
  }
  return collection;
}

// Training reads every map's descriptors under that map's read hold while a mapper may rewrite
// them under its write hold.
TEST(MapCollectionConcurrency, TrainingWhileAMapperRewritesDescriptors) {
  auto collection = savedCollection(2, 70);
  std::atomic<bool> done{false};
  std::thread mapper([&] {
    std::mt19937 random(3);
    while (!done.load()) {
      {
        MapWriter writer(collection->mapAt(1));
        for (const MapPoint& point : collection->mapAt(1).mapPoints()) {
          point->descriptor = randomDescriptor(random);
        }
      }
      std::this_thread::yield();
    }
  });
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
  status.cancelRequested = 1;
  int callbacks = 0;
  ZipBinInputStream stream(path);
  Loader::loadMapCollection(
      std::make_shared<MapCollection>(), [&](int, const std::string&) { ++callbacks; }, status,
      [&](std::shared_ptr<DatasetBase>, bool) { ++callbacks; }, 0, stream);
  EXPECT_EQ(callbacks, 0);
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
    handle.thread = std::thread([status = handle.status, released] { released.wait(); });
    EXPECT_FALSE(handle.requestCancel());
    EXPECT_TRUE(handle.requestCancel());
  }  // would block forever if it joined
  release.set_value();
  while (!watched.expired()) std::this_thread::yield();
}

TEST(ResourceLoaderTest, HandleDestroyedInItsOwnCallback) {
  TempFolder folder;
  const std::string path = folder.file("model.zto");
  ASSERT_TRUE(Loader::saveDataset(savedCollection(1, 120), path));
  auto handle = std::make_unique<Loader::LoadHandle>();
  std::atomic<bool> done{false};
  std::weak_ptr<Loader::Status> watched;
  std::promise<void> started;
  std::shared_future<void> handleReady = started.get_future().share();
  Loader::loadAsync(
      *handle, path,
      [&](std::shared_ptr<DatasetBase> dataset, bool) {
        handleReady.wait();
        EXPECT_TRUE(dataset);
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
