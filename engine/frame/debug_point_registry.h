#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velmar {

// One tracked point as the trackers' statistics report it for debug display. One record serves
// every tracker; each fills the fields it knows and leaves the others 0.
struct DebugPoint {
  int32_t index = 0;  // model point index, or the index of the point-cloud entry it belongs to
  float x = 0.0f;     // image position in pixels (found, else projected)
  float y = 0.0f;
  int32_t level = 0;  // pyramid level the point was searched on
  int32_t stage = 0;  // patch tracking: 1 coarse, 0 fine
  bool found = false;
  bool inlier = false;
  float worldX = 0.0f;  // position on the target or in the map
  float worldY = 0.0f;
  float worldZ = 0.0f;
  int32_t kind = 0;      // model-based tracking: 2 feature point, 3 edge point
  float normalX = 0.0f;  // image normal of an edge point
  float normalY = 0.0f;
};

// Debug point lists by text key (a tracker's name and number). Trackers replace their list
// while statistics are collected; debug readers may copy a list from any thread. Every access
// to the lists holds pointListsMutex, so a reader never sees a list while it is refilled.
class DebugPointRegistry {
 public:
  // Exclusive access to one list for as long as it lives; take one list at a time.
  class ListAccess {
   public:
    std::vector<DebugPoint>& points() { return *points_; }
    std::vector<DebugPoint>* operator->() { return points_; }
    std::vector<DebugPoint>& operator*() { return *points_; }

   private:
    friend class DebugPointRegistry;
    ListAccess(std::unique_lock<std::mutex> lock, std::vector<DebugPoint>& points)
        : lock_(std::move(lock)), points_(&points) {}

    std::unique_lock<std::mutex> lock_;
    std::vector<DebugPoint>* points_;
  };

  // The list of that key, created empty when missing.
  ListAccess listFor(const std::string& key);
  // A copy of the list of that key; empty when there is none.
  std::vector<DebugPoint> copyOf(const std::string& key) const;

 private:
  mutable std::mutex pointListsMutex;
  std::map<std::string, std::vector<DebugPoint>> pointLists;  // guarded by pointListsMutex
};

// The process-wide registry (created on first use, thread-safe static initialisation).
DebugPointRegistry& debugPointRegistry();

// The process-wide list of that key, created empty when missing: empty it, then append.
DebugPointRegistry::ListAccess debugPointListFor(const std::string& key);

}  // namespace velmar
