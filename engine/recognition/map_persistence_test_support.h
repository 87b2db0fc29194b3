/*
 * Builds repeatable map content in memory and gives tests a scratch directory that disappears with
 * its owner. One seeded generator runs through all points of a map, so equal arguments give equal
 * descriptors, positions and measurements. A collection is filled map by map through the same
 * routine, with the seed and the x offset changing per map.
 */
#pragma once

// Maps for the persistence tests: random descriptors, filled maps and collections, and a
// temporary folder for archives.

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
#include "engine/map/map_test_support.h"
#include "engine/map/object_model_test_support.h"
#include "engine/recognition/map_collection.h"
#include "engine/recognition/resource_loader.h"

namespace velmar::map_persistence_test {

namespace fs = std::filesystem;
using Loader = DovrelIrResourceLoader;

inline std::vector<unsigned char> randomDescriptor(std::mt19937& random) {
  std::vector<unsigned char> bytes(32);
  // Takes the low byte of one draw per element; the generator is passed by reference, so the next
  // descriptor continues the sequence instead of repeating it.
  for (auto& byte : bytes) byte = static_cast<unsigned char>(random() & 0xFF);
  return bytes;
}

// A map of `keyFrames` key frames that all observe `points` points on a grid.
inline void fillMap(Map& map, int keyFrames, int points, unsigned seed, float offset = 0.0f) {
  std::mt19937 random(seed);
  // Stays in scope until the function returns, so it spans every change made to the map below.
  MapWriter writer(map);
  std::vector<MapPoint> created;
  for (int i = 0; i < points; ++i) {
    MapPoint point;
    // Seven columns 0.1 apart, rows 0.2 apart through integer division: i = 11 lands in column 4,
    // row 1, at (offset + 0.4, 0.2, 2.11).
    point.setWorldPos(TooN::makeVector(offset + 0.1f * static_cast<float>(i % 7),
                                       0.2f * static_cast<float>(i / 7), 2.0f + 0.01f * i));
    point->descriptor = randomDescriptor(random);
    created.push_back(point);
  }
  map.addMapPoints(created);
  for (int k = 0; k < keyFrames; ++k) {
    KeyFrame keyFrame;
    keyFrame.setCamFromWorld(
        TooN::SE3<float>(TooN::makeVector(0.0f, 0.1f * k, 0.0f, 0.0f, 0.0f, 0.0f)));
    map.addKeyFrame(keyFrame);
    std::vector<Observation> observations;
    for (int i = 0; i < points; ++i) {
      Measurement measurement;
      // Positions come from the indices alone, not from projecting the point through the pose: i =
      // 2, k = 1 gives (21, 5).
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
    // The process id separates test processes running at once, the counter separates folders
    // within one process.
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

// Nothing is written to disk here. With 12 points a map is 0.6 wide in x, so the step of 5 keeps
// neighbouring maps apart: map 1 spans 5.0 to 5.6.
inline std::shared_ptr<MapCollection> savedCollection(int maps, unsigned seed) {
  auto collection = std::make_shared<MapCollection>();
  for (int m = 0; m < maps; ++m) {
    fillMap(collection->mapAt(static_cast<std::size_t>(collection->addMap())), 3, 12,
            seed + static_cast<unsigned>(m), 5.0f * static_cast<float>(m));
  }
  return collection;
}

}  // namespace velmar::map_persistence_test
