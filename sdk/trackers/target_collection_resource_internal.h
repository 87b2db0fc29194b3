#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/observer_manager.h"
#include "sdk/core/types/error.h"
#include "sdk/network/resource_manager.h"
#include "sdk/network/resource_manager_callback_interface.h"
#include "sdk/trackers/target_collection_resource.h"

namespace zentavio::universal_sdk {

class TargetCollectionResourceInternal;

// The resource manager as resources reach it: the owner detaches it before the manager goes,
// and a resource released later (the application may keep one past the SDK) calls nothing.
class ResourceManagerLink {
 public:
  explicit ResourceManagerLink(ResourceManager* manager) : manager_(manager) {}
  // Waits for calls in progress; afterwards `with` does nothing.
  void detach() {
    std::unique_lock lock(mutex_);
    manager_ = nullptr;
  }
  // False when the manager is gone and nothing was called.
  template <typename F>
  bool with(F&& call) {
    std::shared_lock lock(mutex_);
    if (manager_ == nullptr) return false;
    call(*manager_);
    return true;
  }

 private:
  std::shared_mutex mutex_;
  ResourceManager* manager_;  // not owned; null once detached
};

// How trackers follow a resource. Calls come on the resource manager's loader thread, on the
// thread that adds the observer (for an outcome known already) or on the thread that
// destroys the resource.
class TargetCollectionResourceInternalObservable {
 public:
  virtual ~TargetCollectionResourceInternalObservable() = default;
  // The file is available at getLocalPath().
  virtual void resourceLoaded(TargetCollectionResourceInternal& /*resource*/) {}
  virtual void resourceFailed(TargetCollectionResourceInternal& /*resource*/,
                              const sdk::Error& /*error*/) {}
  // The resource is being destroyed.
  virtual void resourceReleased() {}
};

// The SDK's target-collection resource: fetches its URL as a local file through the resource
// manager once, keeps the path, and reports the outcome to the completion of the `load` that
// started it and to every observer, including observers added afterwards. `cancelLoading`
// ends a running load at once: the completion gets (false, null) and the manager calls
// nothing more. A load once the manager is gone fails at once with the usual error. The state moves by compare-and-exchange from loading (1), so exactly one of a
// delivery and a cancel wins; state, path and message change under the observer list's mutex
// before observers are told, and the completion runs after that mutex is released.
class TargetCollectionResourceInternal
    : public sdk::TargetCollectionResource,
      public ResourceManagerCallbackInterface,
      public common_code::ObserverManager<TargetCollectionResourceInternalObservable> {
 public:
  enum LoadingState : int32_t { Idle = 0, Loading = 1, Loaded = 2, Cancelled = 3, Failed = 4 };
  static constexpr int32_t kErrorCode = 1001;
  static constexpr const char* kErrorDomain = "com.zentavio.target_collection_resource";

  // The resource manager is not owned and outlives the resource. The three flags of the
  // tracker manager's call mean nothing here and are not kept.
  TargetCollectionResourceInternal(ResourceManager* resourceManager, const std::string& url,
                                   bool = true, bool = true, bool = true);
  // Over a manager that may go first: calls after the link's detach do nothing.
  TargetCollectionResourceInternal(std::shared_ptr<ResourceManagerLink> link,
                                   const std::string& url);
  // Cancels a running load and tells every observer resourceReleased; no manager callback
  // reaches the resource once this has begun.
  ~TargetCollectionResourceInternal() override;

  // sdk::TargetCollectionResource
  const std::string& getUrl() const override { return url_; }
  void load(Completion completion) override;
  bool isLoading() const override { return loadingState_.load() == Loading; }
  void cancelLoading() override;

  // The fetched file's path; empty until a load succeeded.
  std::string getLocalPath() const;
  int32_t getLoadingState() const { return loadingState_.load(); }

  // ResourceManagerCallbackInterface
  void didLoadData(uint64_t tag, std::shared_ptr<std::vector<char>> bytes, int64_t time) override;
  void didLoadFile(uint64_t tag, const std::string& path, int64_t time) override;
  void didFailLoading(uint64_t tag, const sdk::Error& error) override;

 protected:
  void didAddObserver(TargetCollectionResourceInternalObservable* observer) override;

 private:
  std::unique_ptr<sdk::Error> notAccessibleError(const sdk::Error* underlying) const;
  Completion storedCompletion() const;
  // An outcome known at once arrives inside the request, where the link's lock is held: its
  // completion (which may close the SDK) runs once the request has returned. True when kept.
  bool keepForTheRequest(bool success, std::unique_ptr<sdk::Error>& error);

  struct Outcome {
    bool success = false;
    std::unique_ptr<sdk::Error> error;
  };

  const std::shared_ptr<ResourceManagerLink> resourceManager_;
  const std::string url_;
  std::string localPath_;     // guarded by observerMutex()
  std::string errorMessage_;  // guarded by observerMutex()
  std::atomic<int32_t> loadingState_{Idle};
  // Guards completion_ and tag_; held by a starting load until its request has been made, so
  // a cancel always names the request it ends.
  mutable std::recursive_mutex loadMutex_;
  Completion completion_;
  uint64_t tag_ = 0;  // of the last request, 0 before the first
  std::thread::id requestingThread_;   // while a load makes its request
  std::optional<Outcome> keptOutcome_;  // the request's own answer, for its load to deliver
};

}  // namespace zentavio::universal_sdk
