#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sdk/network/resource_cache.h"
#include "sdk/network/resource_manager_callback_interface.h"
#include "sdk/network/resource_manager_worker.h"
#include "sdk/network/resource_request.h"
#include "sdk/network/transfer_guard.h"

namespace zentavio::universal_sdk {

class ResourceLoader;

// What the resource manager lets one resource cost: its transfers' limits (which also bound
// the bytes read from a local file) and the byte limits of the cache's two tiers. The
// defaults are the SDK's; tests set small ones.
struct ResourceManagerLimits {
  common_code::TransferLimits transfer;
  int64_t memoryCacheBytes = ResourceCache::kMemoryLimit;
  int64_t fileCacheBytes = ResourceCache::kFileLimit;
};

// The work behind `ResourceManager`. Requests of one URL share one load; the outcome is
// decided under `mutex_` and delivered after it is released, in request order, so a callback
// may call the manager again. A requester's callbacks never start after `cancelRequest` with
// its tag has returned (on another thread it waits for a delivery to that tag that is already
// running). Addresses that failed are refused for 5 seconds. Local files and downloads have a
// loader thread each, so a slow server never holds up a local file.
class ResourceManagerImpl {
 public:
  static constexpr double kBlockSeconds = 5.0;

  ResourceManagerImpl(sdk::ResourceManagerWorker* worker, ResourceClock clock,
                      const ResourceManagerLimits& limits = {});
  ~ResourceManagerImpl();
  ResourceManagerImpl(const ResourceManagerImpl&) = delete;
  ResourceManagerImpl& operator=(const ResourceManagerImpl&) = delete;

  void request(const std::string& url, uint64_t tag, ResourceManagerCallbackInterface* callback,
               uint32_t options);
  // Removes the requester entries of the URL that carry the tag; a load left without any is
  // cancelled. A tag without an entry changes nothing.
  void cancelRequest(const std::string& url, uint64_t tag);

  // For a loader: the oldest pending request of "file" URLs (`files`) or of the others,
  // waiting for one; null once the manager stops.
  std::shared_ptr<Request> takeNextRequest(bool files);
  // For the loader: delivers the outcome of a finished load.
  void requestFinished(const std::shared_ptr<Request>& request);
  // For the loader: a cancelled transfer ended; nobody is called.
  void requestAborted(const std::shared_ptr<Request>& request);

  int64_t now() const { return clock_(); }
  ResourceCache& cache() { return *cache_; }
  // The manager's private cache directory (mode 0700, removed with the manager); empty when
  // it could not be made, and then file stores fail.
  const std::string& cacheDirectory() const { return cacheDirectory_; }

 private:
  // A callback decided under the mutex, waiting to be made outside it.
  struct Delivery {
    std::string url;
    uint64_t tag = 0;
    bool cancelled = false;
    bool running = false;
    std::thread::id runner;
  };
  struct Call {
    enum class Kind { Data, File, Failure };
    Kind kind = Kind::Failure;
    uint64_t tag = 0;
    ResourceManagerCallbackInterface* callback = nullptr;
    std::shared_ptr<std::vector<char>> bytes;
    std::string path;
    int64_t time = 0;
    std::shared_ptr<sdk::Error> error;
    std::string url;
    std::list<Delivery>::iterator delivery;
  };

  // Under mutex_.
  void addCall(std::vector<Call>& calls, const std::string& url, Call call);
  void enqueue(const std::string& url, uint64_t tag, ResourceManagerCallbackInterface* callback,
               uint32_t options);
  void blockUrl(const std::string& url);
  static sdk::Error failure(int32_t code, const std::string& message,
                            const std::string& domain = "com.zentavio.resource_manager");
  // Without mutex_: makes the calls that were not cancelled meanwhile. On the loader thread a
  // std::exception out of a callback is logged and the next callback made.
  void deliver(std::vector<Call>& calls, bool onLoaderThread);
  void endDeliveries(std::vector<Call>& calls, std::size_t from, std::size_t to);
  void removeCacheDirectory();

  sdk::ResourceManagerWorker* worker_;  // not owned
  const ResourceClock clock_;
  std::string cacheDirectory_;
  std::unique_ptr<ResourceCache> cache_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable requestAvailable_;
  std::condition_variable deliveryEnded_;
  bool stopping_ = false;
  std::unordered_map<std::string, std::shared_ptr<Request>> activeRequests_;
  std::deque<std::shared_ptr<Request>> pendingFiles_;
  std::deque<std::shared_ptr<Request>> pendingDownloads_;
  std::unordered_map<std::string, int64_t> blockedUrls_;  // time of the last failure
  std::list<Delivery> deliveries_;

  std::vector<std::unique_ptr<ResourceLoader>> loaders_;  // one for files, one for downloads
};

// Fetches resources named by "file", "http", "https" or "www" URLs for the SDK, from its
// memory or file cache, from the local file system or by a TLS-verified download, on one
// loader thread. Options (ResourceRequestOption): 2 bytes, 4 a local file, 8 skip the cache
// lookup; 0 bytes from the cache or a load, never stored. A load that stalls or grows past its
// bound fails like any other (3002). Any thread may call it.
class ResourceManager {
 public:
  // The worker is not owned and outlives the manager. Without a clock, the wall clock.
  explicit ResourceManager(sdk::ResourceManagerWorker* worker, ResourceClock clock = {},
                           const ResourceManagerLimits& limits = {});
  virtual ~ResourceManager();
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  // "test://dummy" is ignored; every other URL ends in exactly one callback per requested
  // delivery unless it is cancelled.
  void request(std::string url, uint64_t tag, ResourceManagerCallbackInterface* callback,
               uint32_t options);
  void cancelRequest(std::string url, uint64_t tag);

  // A fresh tag from a process-wide counter: never 0, never handed out twice.
  static uint64_t newRequestTag();

  ResourceManagerImpl& implementation() { return *impl_; }

 private:
  std::unique_ptr<ResourceManagerImpl> impl_;
};

}  // namespace zentavio::universal_sdk
