/*
 * Supplies recognition tests with log capture, a scripted dataset registry, generated images and
 * small collections. Images are drawn from a seed, gathered into a writer with a forest, encoded
 * by the test and read back through readFromBytes into a ZTC, which FakeMapManager can then serve
 * as an active dataset. The classes that register a log listener or create a temporary file undo
 * it in their destructors and cannot be copied. The archive helper reports trouble as a test
 * failure.
 */
#pragma once

#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/compute/random_engine.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/logging/logging.h"
#include "engine/recognition/map_manager.h"
#include "engine/recognition/target_collection.h"
#include "engine/recognition/target_collection_reader.h"
#include "engine/recognition/target_collection_writer.h"

namespace velmar::recognition_test {

// Collects the warnings logged while it lives.
class LoggedWarnings {
 public:
  LoggedWarnings()
      : id_(addLogListener(LogLevel::Warning, [this](const char* line) {
          // Lines may be logged from worker threads while the test thread counts them, hence the
          // lock on both sides.
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.emplace_back(line);
        })) {}
  // Runs before the members are destroyed, so the listener is unregistered while the mutex and the
  // list still exist.
  ~LoggedWarnings() { removeLogListener(id_); }
  // The listener captures this, so a copy would hold the same id and remove a listener that still
  // writes into the first object.
  LoggedWarnings(const LoggedWarnings&) = delete;
  LoggedWarnings& operator=(const LoggedWarnings&) = delete;

  // How many lines hold `text`.
  int count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    int found = 0;
    // Counts a line once however often it holds the text; an empty text matches each line.
    for (const std::string& line : lines_) found += line.find(text) != std::string::npos ? 1 : 0;
    return found;
  }

 private:
  std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
  // Must stay declared last: members are initialised in declaration order, and registering the
  // listener may bring in lines at once, which need the mutex and the list.
  int id_;
};

// A dataset registry with fixed answers, standing in for the engine service's.
class FakeMapManager : public MapManager {
 public:
  // Tests fill this directly. It answers both activeDatasets and dataset, so the two cannot
  // disagree; fill it before other threads use the registry.
  std::map<int, std::shared_ptr<DatasetBase>> active;
  std::map<std::pair<int, std::string>, TargetTrackingProperties> properties;
  std::set<std::string> pyramidTargets;  // targets that ask for the texture pass
  // RecognizerService reads index 1 to decide on the texture pass, so that pass stays off until a
  // test sets it.
  std::array<bool, 3> kindFlags{false, false, false};

  ReturnStatus activateDataset(int) override { return {}; }
  ReturnStatus deactivateDataset(int) override { return {}; }
  ReturnStatus destroyDataset(int) override { return {}; }
  void createMapCollection(int) override {}
  ReturnStatus addDataset(int, const std::shared_ptr<DatasetBase>&) override { return {}; }
  std::map<int, std::shared_ptr<DatasetBase>> activeDatasets() override { return active; }
  std::shared_ptr<DatasetBase> dataset(int id) override {
    auto found = active.find(id);
    return found == active.end() ? nullptr : found->second;
  }
  // The callback is dropped without being called, so a test must not wait for it.
  ReturnStatus changeDatasetPropertiesForTarget(int, const TargetTrackingProperties&,
                                                std::function<void(bool, bool)>) override {
    return {};
  }
  TargetTrackingProperties targetProperties(int id, const std::string& name) override {
    // Indexing creates a default entry for an unknown target, so asking also adds to the map. The
    // name is then overwritten with the one asked for, whatever the test had stored.
    TargetTrackingProperties& entry = properties[{id, name}];
    entry.targetName = name;
    return entry;
  }
  bool isTargetExtended(int, const std::string&) override { return false; }
  bool isPyramidRequired(int, const std::string& name) override {
    return pyramidTargets.count(name) != 0;
  }
  bool mapHasEdgeModel(int, const std::string&) override { return false; }
  TargetInfo targetInformation(int, const std::string&) override { return {}; }
  ReturnStatus resetExtendedCollection(int) override { return {}; }
  // With no extended collection, the recogniser goes by the type of the dataset itself.
  std::shared_ptr<MapCollection> extendedCollection(int) override { return nullptr; }
  std::array<bool, 3> activeKindFlags() override { return kindFlags; }
};

// A grey image of overlapping flat rectangles of random grey values: plenty of corners for
// the BRISK detector, reproducible from the seed.
inline Image<unsigned char> syntheticTargetImage(int width, int height, uint32_t seed) {
  Image<unsigned char> image(width, height);
  // The order of the draws below is part of the result. The concurrency test calls this again with
  // 168, 120 and 101 to get the very picture of target 1, so both calls must draw alike.
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> x(0, width - 1);
  std::uniform_int_distribution<int> y(0, height - 1);
  // The upper bound of at least 6 keeps the range valid for narrow images; a width of 160 gives
  // sides of 4 to 32.
  std::uniform_int_distribution<int> side(4, std::max(6, width / 5));
  std::uniform_int_distribution<int> grey(0, 255);
  // An image of 160 x 120 gets 128 rectangles. Later ones cover earlier ones, and the loops below
  // clip them at the right and bottom edges.
  for (int i = 0; i < width * height / 150; ++i) {
    const int x0 = x(generator);
    const int y0 = y(generator);
    const int w = side(generator);
    const int h = side(generator);
    const unsigned char value = static_cast<unsigned char>(grey(generator));
    for (int row = y0; row < std::min(height, y0 + h); ++row) {
      for (int column = x0; column < std::min(width, x0 + w); ++column)
        image.row(row)[column] = value;
    }
  }
  return image;
}

// A writer holding `count` targets made from synthetic images, its forest built from a seeded
// engine generator. Target i is named "target<i>", 100 + i millimetres high, with an "image"
// of a few bytes.
inline TargetCollectionWriter smallCollectionWriter(int count, std::size_t maxKeyPoints = 120) {
  TargetCollectionWriter writer;
  writer.maxKeyPoints = maxKeyPoints;
  for (int i = 0; i < count; ++i) {
    // Width and seed both depend on i, so target 1 is 168 pixels wide with seed 101. Tests that
    // redraw a target rely on these formulas.
    const Image<unsigned char> image = syntheticTargetImage(160 + 8 * i, 120, 100 + i);
    writer.targets.push_back(writer.targetFromImage(
        "target" + std::to_string(i), image, 100 + i,
        std::vector<unsigned char>{0xFF, 0xD8, static_cast<unsigned char>(i), 0xFF, 0xD9}));
  }
  // Seeding right before the build keeps numbers drawn earlier from changing the forest.
  engineRandomEngine().seed(321);
  writer.buildForest();
  return writer;
}

inline void readFromBytes(const std::vector<unsigned char>& bytes, ZTC& collection) {
  // The string is built from a range, so zero bytes inside the data are kept.
  std::istringstream stream(std::string(bytes.begin(), bytes.end()));
  readTargetCollection(stream, collection);
}

// A file of the given bytes in the temporary folder, removed with the object.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::vector<unsigned char>& bytes) {
    // mkstemp replaces the X characters in place, so this has to be a writable array, and the path
    // is copied after the call.
    char pattern[] = "/tmp/recognition_test_XXXXXX";
    const int descriptor = mkstemp(pattern);
    path_ = pattern;
    if (descriptor >= 0) {
      const ssize_t written = write(descriptor, bytes.data(), bytes.size());
      (void)written;
      close(descriptor);
    }
  }
  // Two objects with one path would remove the file while the other still uses it.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes a deflated zip archive of (entry name, bytes) pairs.
inline void writeZip(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& entries) {
  zipFile archive = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  // A failed ASSERT returns from this function alone, which is why it returns void; the calling
  // test goes on unless it checks for the failure itself.
  ASSERT_NE(archive, nullptr);
  for (const auto& [name, bytes] : entries) {
    zip_fileinfo info{};
    ASSERT_EQ(zipOpenNewFileInZip(archive, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  Z_DEFLATED, 6),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(archive, bytes.data(), static_cast<unsigned>(bytes.size())),
              ZIP_OK);
    // An entry must be closed before the next is opened, and zipClose at the end writes the
    // directory that makes the archive readable.
    ASSERT_EQ(zipCloseFileInZip(archive), ZIP_OK);
  }
  ASSERT_EQ(zipClose(archive, nullptr), ZIP_OK);
}

}  // namespace velmar::recognition_test
