/*
 * Takes resource requests by URL and either refuses them, answers them from the cache or queues
 * them for a loader thread. Both request and requestFinished decide outcomes under mutex_ as a
 * list of calls, each tied to an entry in deliveries_, and deliver then makes those calls with the
 * mutex released. Loaders pull work through takeNextRequest and report back through
 * requestFinished or requestAborted. A requester can therefore be found in two places, among a
 * load's callbacks or among the decided deliveries, and cancelRequest has to look in both.
 */
#include "sdk/network/resource_manager.h"

#include <dirent.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <exception>

#include "common/file_system.h"
#include "engine/foundation/logging/logging.h"
#include "sdk/network/resource_loader.h"

namespace zentavio::universal_sdk {
namespace {

constexpr const char* kDomain = "com.zentavio.resource_manager";
constexpr const char* kCachingDomain = "com.zentavio.resouce_manager";
constexpr const char* kCachingFailedMessage = "Caching to file failed.";
// mkdtemp demands that the template end in six X characters and replaces them with a unique
// suffix.
constexpr const char* kPrivateDirectoryPattern = "zentavio_resources_XXXXXX";

// Option 0 counts as a request for bytes although its bit is not set: 0, 2 and 10 give true, 4 and
// 12 give false.
bool wantsBytes(uint32_t options) {
  return (options & ResourceRequestOption::Bytes) != 0 || options == 0;
}

// Without a colon find returns npos and the whole URL comes back, so a caller that cares must test
// for the colon itself.
std::string protocolOf(const std::string& url) { return url.substr(0, url.find(':')); }

}  // namespace

// A null worker is accepted and simply means no cache directory. The directory is settled first
// because the cache and both loaders receive its path, and cache_ exists before the loaders
// because requestFinished, which they call, stores into it.
ResourceManagerImpl::ResourceManagerImpl(sdk::ResourceManagerWorker* worker, ResourceClock clock,
                                         const ResourceManagerLimits& limits)
    : worker_(worker), clock_(clock ? std::move(clock) : wallClockSeconds) {
  // The worker's folder is shared with other users: the cache lives in a private directory
  // of its own under it, so nobody else can plant a file or a link at a cache file's name.
  const std::string base = worker_ != nullptr ? worker_->cacheDirectory() : std::string();
  if (!base.empty()) {
    // mkdtemp creates just the last path component, so a base folder that does not exist yet has
    // to be made first.
    if (common_code::pathStatus(base) == 2) common_code::makeDirectory(base);
    std::string pattern = base;
    if (pattern.back() != '/') pattern += '/';
    pattern += kPrivateDirectoryPattern;
    // The X characters are overwritten in place, so afterwards pattern holds the real path. Bases
    // "/tmp/c" and "/tmp/c/" both lead to "/tmp/c/zentavio_resources_" plus six characters. On
    // failure cacheDirectory_ stays empty and construction goes on.
    if (::mkdtemp(pattern.data()) != nullptr) {
      cacheDirectory_ = pattern;
    } else {
      velmar::logMessage(velmar::LogLevel::Warning, velmar::LogCategory::Resource,
                         "Resource manager: no cache directory under %s; files are not cached",
                         base.c_str());
    }
  }
  cache_ = std::make_unique<ResourceCache>(cacheDirectory_, clock_, limits.memoryCacheBytes,
                                           limits.fileCacheBytes);
  loaders_.push_back(std::make_unique<ResourceLoader>(
      *this, cacheDirectory_, ResourceLoader::Kind::Files, limits.transfer));
  loaders_.push_back(std::make_unique<ResourceLoader>(
      *this, cacheDirectory_, ResourceLoader::Kind::Downloads, limits.transfer));
}

ResourceManagerImpl::~ResourceManagerImpl() {
  {
    std::lock_guard lock(mutex_);
    // From here on takeNextRequest returns null and requestFinished drops its outcome, so no new
    // delivery is decided by a loader.
    stopping_ = true;
    // A running transfer aborts; nothing more is delivered.
    for (auto& [url, request] : activeRequests_) request->cancelled = true;
    for (Delivery& delivery : deliveries_) delivery.cancelled = true;
  }
  requestAvailable_.notify_all();
  if (worker_ != nullptr) worker_->willShutDown();
  for (auto& loader : loaders_) {
    requestAvailable_.notify_all();
    // The loader threads use mutex_ and cache_ until they end, so both are joined before the cache
    // is destroyed and its directory removed.
    loader->join();
    loader.reset();
  }
  loaders_.clear();
  cache_.reset();
  removeCacheDirectory();
}

void ResourceManagerImpl::removeCacheDirectory() {
  if (cacheDirectory_.empty()) return;
  // Names are collected before anything is deleted, so the directory does not change while readdir
  // walks it. The directory itself goes last, once its entries have been removed.
  std::vector<std::string> names;
  if (common_code::DirectoryHandle listing = common_code::openDirectory(cacheDirectory_)) {
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
  }
  for (const std::string& name : names) common_code::removePath(cacheDirectory_ + "/" + name);
  common_code::removePath(cacheDirectory_);
}

sdk::Error ResourceManagerImpl::failure(int32_t code, const std::string& message,
                                        const std::string& domain) {
  return sdk::Error(code, domain, message);
}

// Pairs the call with a new entry in deliveries_, which carries the URL and tag that cancelRequest
// searches by. The call keeps a list iterator, which stays valid while other entries come and go,
// even after mutex_ is released.
void ResourceManagerImpl::addCall(std::vector<Call>& calls, const std::string& url, Call call) {
  call.url = url;
  Delivery delivery;
  delivery.url = url;
  delivery.tag = call.tag;
  call.delivery = deliveries_.insert(deliveries_.end(), std::move(delivery));
  calls.push_back(std::move(call));
}

// Overwrites an earlier time for the URL, so each new failure starts the block period afresh.
void ResourceManagerImpl::blockUrl(const std::string& url) { blockedUrls_[url] = clock_(); }

void ResourceManagerImpl::request(const std::string& url, uint64_t tag,
                                  ResourceManagerCallbackInterface* callback, uint32_t options) {
  if (callback == nullptr) return;
  std::vector<Call> calls;
  {
    std::lock_guard lock(mutex_);
    // One clock reading serves both the block check and a new block, so a URL refused below is
    // blocked from the very moment it was judged.
    const int64_t now = clock_();
    // Adds a failure to the list but does not leave request; the calls.empty() test further down
    // is what skips the remaining checks.
    const auto fail = [&](int32_t code, const std::string& message) {
      Call call;
      call.kind = Call::Kind::Failure;
      call.tag = tag;
      call.callback = callback;
      call.error = std::make_shared<sdk::Error>(failure(code, message));
      addCall(calls, url, std::move(call));
    };

    const auto blocked = blockedUrls_.find(url);
    if (blocked != blockedUrls_.end()) {
      const double elapsed = static_cast<double>(now - blocked->second);
      if (elapsed < kBlockSeconds) {
        // With a failure at 100 and a request at 102, elapsed is 2 and ceil(5 - 2) reports 3
        // seconds. At 105 elapsed is no longer below 5 and the URL is examined again. A refusal
        // here leaves the stored time alone, so repeated requests do not prolong the block.
        const int remaining = static_cast<int>(std::ceil(kBlockSeconds - elapsed));
        fail(3005, "Requested URL (" + url + ") is blocked for another " +
                       std::to_string(remaining) +
                       " seconds because it was previously unreachable. Please check previous "
                       "errors for more information.");
      }
    }
    if (calls.empty()) {
      // Tested separately because protocolOf returns the whole URL when there is no colon:
      // "host/x" must give 3003, not an unsupported protocol named "host/x".
      const std::size_t colon = url.find(':');
      const std::string protocol = protocolOf(url);
      if (colon == std::string::npos) {
        fail(3003, "The given URL ('" + url +
                       "') is missing a protocol definition. The Zentavio SDK only supports URLs "
                       "that have one of the following protocols: 'file', 'http', 'https', "
                       "'www'.");
        blockedUrls_[url] = now;
      } else if (protocol != "file" && protocol != "http" && protocol != "www" &&
                 protocol != "https") {
        fail(3004, "Protocol '" + protocol + "' is not supported.");
        blockedUrls_[url] = now;
      } else {
        const bool noCache = (options & ResourceRequestOption::NoCache) != 0;
        // Answers from the cache or falls back to a load. The options passed in are those of this
        // one delivery, not of the whole request, and they become the options of the callback
        // entry.
        const auto bytesStep = [&](uint32_t stepOptions) {
          if (!noCache) {
            if (auto hit = cache_->findBytes(url)) {
              Call call;
              call.kind = Call::Kind::Data;
              call.tag = tag;
              call.callback = callback;
              call.bytes = hit->bytes;
              call.time = hit->time;
              addCall(calls, url, std::move(call));
              return;
            }
          }
          enqueue(url, tag, callback, stepOptions);
        };
        const auto fileStep = [&](uint32_t stepOptions) {
          if (!noCache) {
            if (auto hit = cache_->findFile(url)) {
              Call call;
              call.kind = Call::Kind::File;
              call.tag = tag;
              call.callback = callback;
              call.path = hit->path;
              call.time = hit->time;
              addCall(calls, url, std::move(call));
              return;
            }
          }
          enqueue(url, tag, callback, stepOptions);
        };
        const bool bytes = (options & ResourceRequestOption::Bytes) != 0;
        const bool file = (options & ResourceRequestOption::File) != 0;
        if (bytes && file) {
          // A request for both forms is split into two deliveries, bytes first: options 14 become
          // 10 and 12. If both miss the cache, the second enqueue joins the load the first one
          // created, so there is still one transfer.
          bytesStep(options & ~ResourceRequestOption::File);
          fileStep(options & ~ResourceRequestOption::Bytes);
        } else if (bytes) {
          bytesStep(options);
        } else if (file) {
          fileStep(options);
        } else if (options == 0) {
          // Option 0 looks the cache up even though it never stores.
          if (auto hit = cache_->findBytes(url)) {
            Call call;
            call.kind = Call::Kind::Data;
            call.tag = tag;
            call.callback = callback;
            call.bytes = hit->bytes;
            call.time = hit->time;
            addCall(calls, url, std::move(call));
          } else {
            enqueue(url, tag, callback, options);
          }
        }
        // The URL passed the checks, so an entry left here can only be an expired one.
        blockedUrls_.erase(url);
      }
    }
  }
  // Must stay outside the lock's scope: deliver locks mutex_ itself, and a callback may call back
  // into the manager, while std::mutex cannot be locked twice by one thread.
  deliver(calls, false);
}

void ResourceManagerImpl::enqueue(const std::string& url, uint64_t tag,
                                  ResourceManagerCallbackInterface* callback, uint32_t options) {
  auto found = activeRequests_.find(url);
  // A cancelled load may still be queued or winding down in a loader, so a new requester must not
  // join it. Its map entry is replaced instead, which is why the loader-side methods compare
  // pointers before they erase.
  if (found == activeRequests_.end() || found->second->cancelled.load()) {
    auto request = std::make_shared<Request>(url);
    request->callbacks.push_back({tag, callback, options});
    request->options = options;
    request->wantsBytes = wantsBytes(options);
    activeRequests_[url] = request;
    (protocolOf(url) == "file" ? pendingFiles_ : pendingDownloads_).push_back(std::move(request));
    // Two loaders wait on one condition, each for its own queue.
    requestAvailable_.notify_all();
    return;
  }
  Request& request = *found->second;
  request.callbacks.push_back({tag, callback, options});
  // The load collects the options of everyone who joined: 2 followed by 4 makes 6. The sum decides
  // whether the result is stored, while each entry keeps its own options for its own answer.
  request.options |= options;
  if (wantsBytes(options)) request.wantsBytes = true;
}

// Works in three steps under one lock: mark decided deliveries so that deliver skips them, remove
// the entries still waiting for a load, then wait for a matching delivery that is already running.
void ResourceManagerImpl::cancelRequest(const std::string& url, uint64_t tag) {
  std::unique_lock lock(mutex_);
  for (Delivery& delivery : deliveries_) {
    if (delivery.url == url && delivery.tag == tag) delivery.cancelled = true;
  }
  const auto found = activeRequests_.find(url);
  if (found != activeRequests_.end()) {
    auto& callbacks = found->second->callbacks;
    const std::size_t before = callbacks.size();
    std::erase_if(callbacks, [&](const Request::CallbackEntry& entry) { return entry.tag == tag; });
    // The size comparison keeps a tag that matched nothing from cancelling a load. The flag alone
    // is set here; the request stays in its queue and in activeRequests_ until a loader or a newer
    // request replaces it.
    if (callbacks.size() != before && callbacks.empty()) found->second->cancelled = true;
  }
  // A delivery to this requester already running elsewhere ends before the cancel returns;
  // on the delivering thread itself there is nothing to wait for.
  const std::thread::id self = std::this_thread::get_id();
  // Waiting releases mutex_, which the delivering thread needs in endDeliveries to remove its
  // entry and wake this one.
  deliveryEnded_.wait(lock, [&] {
    for (const Delivery& delivery : deliveries_) {
      if (delivery.running && delivery.url == url && delivery.tag == tag &&
          delivery.runner != self) {
        return false;
      }
    }
    return true;
  });
}

// Stopping takes precedence over a filled queue, so requests still pending at shutdown are never
// loaded. One cancelled while queued is still handed out, as nothing removes it from the queue.
std::shared_ptr<Request> ResourceManagerImpl::takeNextRequest(bool files) {
  std::unique_lock lock(mutex_);
  auto& pending = files ? pendingFiles_ : pendingDownloads_;
  requestAvailable_.wait(lock, [&] { return stopping_ || !pending.empty(); });
  if (stopping_) return nullptr;
  std::shared_ptr<Request> request = std::move(pending.front());
  pending.pop_front();
  return request;
}

// Leaves blockedUrls_ alone, so a cancelled URL can be requested again at once.
void ResourceManagerImpl::requestAborted(const std::shared_ptr<Request>& request) {
  std::lock_guard lock(mutex_);
  const auto found = activeRequests_.find(request->url);
  // A newer request of the URL may have taken the entry since this one was cancelled.
  if (found != activeRequests_.end() && found->second == request) activeRequests_.erase(found);
}

void ResourceManagerImpl::requestFinished(const std::shared_ptr<Request>& request) {
  std::vector<Call> calls;
  {
    std::lock_guard lock(mutex_);
    const auto found = activeRequests_.find(request->url);
    // Erased before any callback runs, so a request made from a callback starts a new load or hits
    // the cache instead of joining this finished one.
    if (found != activeRequests_.end() && found->second == request) activeRequests_.erase(found);
    if (request->cancelled.load() || stopping_) return;

    if (request->failed) {
      // Blocking happens before delivery: a callback that immediately asks for the same URL gets
      // 3005 rather than another load.
      blockUrl(request->url);
      std::string message = "Failed to load requested resource";
      if (protocolOf(request->url) != "file") {
        message += " - Your Internet connection appears to be offline.";
      }
      for (const Request::CallbackEntry& entry : request->callbacks) {
        Call call;
        call.kind = Call::Kind::Failure;
        call.tag = entry.tag;
        call.callback = entry.callback;
        call.error = std::make_shared<sdk::Error>(
            3002, kDomain, message,
            std::make_unique<sdk::Error>(request->errorCode, request->errorDomain,
                                         std::string(request->errorText), nullptr, true));
        addCall(calls, request->url, std::move(call));
      }
    } else {
      bool cached = true;
      // Option 0 loads and local files are not stored, and cached stays true for them, so a
      // requester of a local file receives its path and not a caching failure.
      if (request->options != 0 && !request->fromLocalFile) cached = cache_->store(*request);
      for (const Request::CallbackEntry& entry : request->callbacks) {
        Call call;
        call.tag = entry.tag;
        call.callback = entry.callback;
        call.time = request->time;
        const bool entryBytes = (entry.options & ResourceRequestOption::Bytes) != 0;
        const bool entryFile = (entry.options & ResourceRequestOption::File) != 0;
        if (entryFile && !entryBytes) {
          // A failed store concerns only those who asked for a file; requesters of bytes on the
          // same load still get their data.
          if (!cached && (request->options & ResourceRequestOption::File)) {
            call.kind = Call::Kind::Failure;
            call.error =
                std::make_shared<sdk::Error>(failure(3006, kCachingFailedMessage, kCachingDomain));
          } else {
            call.kind = Call::Kind::File;
            call.path = request->localPath;
          }
        } else if (entryBytes || entry.options == 0) {
          call.kind = Call::Kind::Data;
          // Requesters share one vector, so a change made by one of them would be seen by the
          // others.
          call.bytes = request->bytes;
        } else {
          continue;
        }
        addCall(calls, request->url, std::move(call));
      }
    }
  }
  deliver(calls, true);
}

void ResourceManagerImpl::endDeliveries(std::vector<Call>& calls, std::size_t from,
                                        std::size_t to) {
  std::lock_guard lock(mutex_);
  // The iterators of this range are invalid afterwards and must not be touched again.
  for (std::size_t i = from; i < to; ++i) deliveries_.erase(calls[i].delivery);
  deliveryEnded_.notify_all();
}

void ResourceManagerImpl::deliver(std::vector<Call>& calls, bool onLoaderThread) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Call& call = calls[i];
    {
      std::lock_guard lock(mutex_);
      // The flag is checked and running is set under the same lock, so a cancel either comes first
      // and prevents the call, or finds it running and waits. There is no gap between the two.
      if (call.delivery->cancelled) {
        deliveries_.erase(call.delivery);
        continue;
      }
      call.delivery->running = true;
      call.delivery->runner = std::this_thread::get_id();
    }
    try {
      switch (call.kind) {
        case Call::Kind::Data:
          call.callback->didLoadData(call.tag, call.bytes, call.time);
          break;
        case Call::Kind::File:
          call.callback->didLoadFile(call.tag, call.path, call.time);
          break;
        case Call::Kind::Failure:
          call.callback->didFailLoading(call.tag, *call.error);
          break;
      }
    } catch (const std::exception& exception) {
      if (!onLoaderThread) {
        // The caller of request receives the exception, so the remaining calls will not be made.
        // Their entries are removed along with the running one, since a later cancelRequest would
        // otherwise wait for a delivery that never ends.
        endDeliveries(calls, i, calls.size());
        throw;
      }
      velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::Resource,
                         "Resource manager: a callback for %s threw: %s", call.url.c_str(),
                         exception.what());
    } catch (...) {
      endDeliveries(calls, i, calls.size());
      throw;
    }
    endDeliveries(calls, i, i + 1);
  }
}

ResourceManager::ResourceManager(sdk::ResourceManagerWorker* worker, ResourceClock clock,
                                 const ResourceManagerLimits& limits)
    : impl_(std::make_unique<ResourceManagerImpl>(worker, std::move(clock), limits)) {}

ResourceManager::~ResourceManager() = default;

void ResourceManager::request(std::string url, uint64_t tag,
                              ResourceManagerCallbackInterface* callback, uint32_t options) {
  // Returns before the protocol check, which would otherwise answer "test" with 3004 and block the
  // URL.
  if (url == "test://dummy") return;
  impl_->request(url, tag, callback, options);
}

void ResourceManager::cancelRequest(std::string url, uint64_t tag) {
  impl_->cancelRequest(url, tag);
}

uint64_t ResourceManager::newRequestTag() {
  static std::atomic<uint64_t> lastTag{0};
  // The increment is atomic and yields the new value, so the first tag is 1 and concurrent callers
  // get different ones.
  return ++lastTag;
}

}  // namespace zentavio::universal_sdk
